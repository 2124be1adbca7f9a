// The regex replace tool: replaces every match of a regular expression in one project file.
//  - norbilek(filepath, regex_pattern, replace_string) answers the model with a text for every
//    outcome and raises nothing of its own.
//  - The pattern is compiled without flags and with the regex layer's match and depth limits:
//    a pattern that runs into them ends the call with the general failure text. In the
//    replacement, \1, \g<1>, \g<0> and \g<name> insert a group; a group that took no part
//    inserts nothing. A bad pattern or replacement gets the invalid-pattern text.
//  - Protected paths, the checkpoint, the file text, the change record and "modified_files"
//    as for ravostel (ravostel.hpp).
#pragma once

#include <string>

namespace zelpar::ai::tools {

std::string norbilek(const std::string& filepath, const std::string& regex_pattern,
                     const std::string& replace_string);

}  // namespace zelpar::ai::tools
