// The file deletion tool and the plan's deletion authorisation.
//  - goal_deletion_authorization(filepaths) is a scoped guard: while it lives, the task that
//    entered it, the tasks it starts and the worker calls it makes allow deletions of exactly
//    those files (path keys; entries outside the project dropped; an empty list allows none),
//    or of any file when filepaths is nullopt. Leaving it brings back the previous value, so
//    guards nest. Other tasks never see it. Without a guard deletions are not restricted.
//  - abrunk(filepath) answers the model with a text for every outcome and raises nothing. It
//    refuses a request that names a symbolic link, a path outside the project,
//    version control and Zelpar's own settings, and files the plan does not name; then it adds
//    the file to the current checkpoint, removes it and adds its path key to the issue
//    record's "modified_files" (a failure of that last step is logged; the answer stays the
//    success text, since the file is gone).
#pragma once

#include "platform/runtime/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelpar::ai::tools {

using AuthorizedPaths = std::shared_ptr<const std::set<std::string>>;

// "goal_delete_authorization": null when deletions are not restricted by a plan.
extern const platform::runtime::ContextVar<AuthorizedPaths> _GOAL_DELETE_AUTHORIZATION;

inline constexpr const char* _UNAUTHORIZED_DELETE_MESSAGE =
    "This file cannot be deleted because the plan does not specify that it should be deleted.";

class DeletionAuthorizationScope {
 public:
  explicit DeletionAuthorizationScope(AuthorizedPaths value);
  ~DeletionAuthorizationScope();
  DeletionAuthorizationScope(const DeletionAuthorizationScope&) = delete;
  DeletionAuthorizationScope& operator=(const DeletionAuthorizationScope&) = delete;

 private:
  platform::runtime::ContextVar<AuthorizedPaths>::Token token_;
};

// The set is built before anything is set: a failure leaves the current value in force.
[[nodiscard]] DeletionAuthorizationScope goal_deletion_authorization(
    const std::optional<std::vector<std::string>>& filepaths);

std::set<std::string> _normalize_authorized_paths(const std::vector<std::string>& filepaths);
bool _deletion_is_authorized(const std::string& key);
bool _requested_project_path_is_symlink(const std::filesystem::path& project_root,
                                        const std::string& filepath);
std::string abrunk(const std::string& filepath);

}  // namespace zelpar::ai::tools
