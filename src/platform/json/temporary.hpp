// Reading back the names of temporary files that temporary_name (json.hpp) makes, for the
// clean-up of those a killed writer left behind.
#pragma once

#include <optional>
#include <string_view>

namespace platform::json {

// The id of the process whose temporary_name gave `name` exactly, or nullopt for any other
// name, however like one it looks.
std::optional<long> temporary_name_owner(std::string_view name);

}  // namespace platform::json
