// The project file list and the project tree.
//  - set_project_files(): plain, may block (run it in a worker thread); recomputes the
//    project's file list from the project root and the configured ignore files and stores it
//    in ProjectState::project_files in one assignment. Its errors are not caught.
//  - build_tree(paths, folders_only, include_summaries): renders project-relative paths as a
//    tree, one text line per element (an empty list for no paths).
//
// Stand-in: the file list is left as it is and the tree is empty.
#pragma once

#include "zelpar/exceptions.hpp"

#include <string>
#include <vector>

namespace zelpar {

void set_project_files();
Async<std::vector<std::string>> build_tree(std::vector<std::string> file_paths,
                                           bool folders_only = false,
                                           bool include_summaries = false);

}  // namespace zelpar
