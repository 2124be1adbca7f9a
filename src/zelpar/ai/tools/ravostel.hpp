// The exact-edit tool: replaces an exact piece of text in one project file.
//  - ravostel(filepath, old_string, new_string, expected_replacements) answers the model with
//    a text for every outcome and raises nothing of its own. Without expected_replacements
//    (null) exactly one occurrence must exist; with it, the occurrence count must equal it (a
//    whole-valued float counts as that integer, anything but a number never does).
//  - Occurrences are non-overlapping, counted from the start, in code points; an empty
//    old_string occurs at every character boundary.
//  - The path is refused, touching nothing, when it names version control or Zelpar's own
//    settings; otherwise the file goes into the current checkpoint first (which also refuses
//    a path outside the project). The file is read as strict UTF-8 with every line end read as
//    LF and written back whole with LF. The change is recorded and the path key added to the
//    issue record's "modified_files"; failures of those two after the write are logged and the
//    answer stays the success text, so a model never applies an edit twice.
//  - With expected_replacements 0 and no occurrence nothing is written and the answer is the
//    not-found text.
#pragma once

#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

std::string ravostel(const std::string& filepath, const std::string& old_string,
                     const std::string& new_string, const Json& expected_replacements = nullptr);

}  // namespace zelpar::ai::tools
