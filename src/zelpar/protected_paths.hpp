// The one rule for what, inside a project, neither a model's file tool nor a command that runs
// unasked may change: every version-control entry named ".git" at any depth (a nested
// repository's config runs commands of its choosing the next time git runs there), and
// Zelpar's own ".zelpar" folder and ".zelparrc" file at the project root. Names compare in any
// letter case, so a case-insensitive file system cannot lead around the rule.
//  - is_protected_key(key): for a project-relative POSIX path key ("a/b/c", lexically normal,
//    no leading "/"): true when a segment is ".git", or the first segment is ".zelpar", or the
//    key is ".zelparrc".
//  - find_protected_entries(root): every entry under `root` that the rule protects, as
//    absolute paths under `root`: each entry (folder, file or link) named ".git" at any depth,
//    not descended into, and ".zelpar" and ".zelparrc" at the root. Links are listed, never
//    followed; unreadable folders are skipped. Plain and safe from any thread; it walks the
//    whole tree, so call it off the event loop.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zelpar {

bool is_protected_key(std::string_view key);
std::vector<std::filesystem::path> find_protected_entries(const std::filesystem::path& root);

}  // namespace zelpar
