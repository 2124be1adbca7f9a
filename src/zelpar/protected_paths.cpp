#include "zelpar/protected_paths.hpp"

#include <dirent.h>

#include <string>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

bool equals_lower(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_git_name(std::string_view name) { return equals_lower(name, ".git"); }

bool is_root_protected_name(std::string_view name) {
  return equals_lower(name, ".zelpar") || equals_lower(name, ".zelparrc");
}

// Depth-first with readdir's entry types, so the walk stats only entries of unknown type.
void collect(const std::string& folder, std::vector<fs::path>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> subfolders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + std::string(name);
    if (is_git_name(name)) {
      out.emplace_back(std::move(path));
      continue;
    }
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      std::error_code ec;
      is_dir = fs::symlink_status(path, ec).type() == fs::file_type::directory;
    }
    if (is_dir) subfolders.push_back(std::move(path));
  }
  ::closedir(dir);
  for (const std::string& sub : subfolders) collect(sub, out);
}

}  // namespace

bool is_protected_key(std::string_view key) {
  if (equals_lower(key.substr(0, key.find('/')), ".zelpar") || equals_lower(key, ".zelparrc"))
    return true;
  std::size_t pos = 0;
  while (pos <= key.size()) {
    std::size_t end = key.find('/', pos);
    if (end == std::string_view::npos) end = key.size();
    if (is_git_name(key.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

std::vector<fs::path> find_protected_entries(const fs::path& root) {
  std::vector<fs::path> out;
  const std::string base = root.lexically_normal().string();
  const std::string top = base.size() > 1 && base.back() == '/' ? base.substr(0, base.size() - 1) : base;
  if (DIR* dir = ::opendir(top.c_str())) {
    while (const dirent* entry = ::readdir(dir))
      if (is_root_protected_name(entry->d_name)) out.emplace_back(top + "/" + entry->d_name);
    ::closedir(dir);
  }
  collect(top, out);
  return out;
}

}  // namespace zelpar
