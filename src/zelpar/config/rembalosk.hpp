// The new-features notice that the welcome prints at every start, one line per element.
#pragma once

#include <string>
#include <vector>

namespace zelpar::config {

extern const std::vector<std::string> REMBALOSK;

}  // namespace zelpar::config
