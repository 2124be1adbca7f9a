// The string-keyed map of the program: member order is kept.
#pragma once

#include "platform/json/json.hpp"

namespace zelpar {
using Json = platform::json::Json;
}
