#include "zelpar/ai/tools/abrunk.hpp"

#include "zelpar/ai/tools/file_edits.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelpar::ai::tools {

namespace fs = std::filesystem;

const platform::runtime::ContextVar<AuthorizedPaths> _GOAL_DELETE_AUTHORIZATION{
    "goal_delete_authorization"};

DeletionAuthorizationScope::DeletionAuthorizationScope(AuthorizedPaths value)
    : token_(_GOAL_DELETE_AUTHORIZATION.set(std::move(value))) {}
DeletionAuthorizationScope::~DeletionAuthorizationScope() { _GOAL_DELETE_AUTHORIZATION.reset(token_); }

DeletionAuthorizationScope goal_deletion_authorization(
    const std::optional<std::vector<std::string>>& filepaths) {
  AuthorizedPaths value;
  if (filepaths) value = std::make_shared<const std::set<std::string>>(_normalize_authorized_paths(*filepaths));
  return DeletionAuthorizationScope(std::move(value));
}

std::set<std::string> _normalize_authorized_paths(const std::vector<std::string>& filepaths) {
  const fs::path root = get_project_state().project_root;
  std::set<std::string> keys;
  for (const std::string& entry : filepaths) {
    if (auto valid = _validate_project_filepath(root, entry)) keys.insert(valid->first);
  }
  return keys;
}

bool _deletion_is_authorized(const std::string& key) {
  const AuthorizedPaths allowed = _GOAL_DELETE_AUTHORIZATION.get();
  return !allowed || allowed->contains(key);
}

bool _requested_project_path_is_symlink(const fs::path& project_root, const std::string& filepath) {
  try {
    const fs::path request(filepath);
    if (request.is_absolute()) return false;
    const fs::path root = fs::weakly_canonical(fs::absolute(project_root));
    fs::path normal = (root / request).lexically_normal();
    // "link/" names the link too; with the separator the system would follow it.
    while (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
    auto r = root.begin();
    auto n = normal.begin();
    for (; r != root.end(); ++r, ++n) {
      if (r->empty()) continue;
      if (n == normal.end() || *n != *r) return false;
    }
    return fs::is_symlink(fs::symlink_status(normal));
  } catch (const std::exception&) {
    return false;
  }
}

// Every request without a key gets this one answer, whatever the reason.
constexpr char _OUTSIDE[] = "path is outside the project root or unsafe.";

std::string abrunk(const std::string& filepath) {
  spdlog::info("[TOOL] abrunk('{}')", _loggable(filepath));
  const std::string prefix = "Error deleting file '" + filepath + "': ";
  try {
    const fs::path root = get_project_state().project_root;
    const bool is_link = _requested_project_path_is_symlink(root, filepath);
    auto valid = _validate_project_filepath(root, filepath);
    if (!valid) return prefix + (is_link ? "symlinks cannot be deleted." : _OUTSIDE);
    const std::string& key = valid->first;
    if (is_link) return prefix + "symlinks cannot be deleted.";
    if (auto refusal = _protected_path_refusal(root, filepath)) return *refusal;
    // The entry itself, never a link's target: the folder it lies in stays open from here on,
    // so the removal happens there whatever is swapped in on the way meanwhile.
    std::optional<platform::json::BeneathEntry> file;
    try {
      file = _open_project_file(root, filepath, /*follow_last=*/false);
      if (!file->missing.empty()) file.reset();
    } catch (const ProjectPathError& e) {
      if (e.code != ENOENT && e.code != ENOTDIR) throw;
    }
    struct stat st {};
    auto look = [&] {
      return file && ::fstatat(file->folder.fd(), file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    };
    // An absolute request naming a link is no exception: the checkpoint keeps what a link
    // points to, so a revert could not bring the link itself back.
    if (look() && S_ISLNK(st.st_mode)) return prefix + "symlinks cannot be deleted.";
    if (!_deletion_is_authorized(key)) return _UNAUTHORIZED_DELETE_MESSAGE;
    add_file_to_checkpoint(key);
    if (!look() || !S_ISREG(st.st_mode)) return "Error: File not found at '" + filepath + "'";
    if (::unlinkat(file->folder.fd(), file->name.c_str(), 0) != 0) {
      if (errno == ENOENT) throw ZelparError("the file vanished before it could be removed");
      throw ZelparError(std::strerror(errno));
    }
    try {
      _add_to_modified_files(key);
    } catch (const std::exception& e) {
      spdlog::error("[TOOL] abrunk : '{}' was deleted but not recorded: {}", _loggable(filepath),
                    _loggable(e.what()));
    }
    const std::string answer = "Successfully deleted file: " + filepath;
    spdlog::info("[TOOL] abrunk : {}", _loggable(answer));
    return answer;
  } catch (const ProtectedPathRefusal& refusal) {
    return refusal.what();
  } catch (const ProjectPathError& e) {
    // Led outside since the validation (a folder swapped for a link): the validation's answer.
    if (e.code == EXDEV) return prefix + _OUTSIDE;
    const std::string answer = prefix + e.what();
    spdlog::error("[TOOL] abrunk : {}", _loggable(answer));
    return answer;
  } catch (const std::exception& e) {
    const std::string answer = prefix + e.what();
    spdlog::error("[TOOL] abrunk : {}", _loggable(answer));
    return answer;
  }
}

}  // namespace zelpar::ai::tools
