#include "platform/sandbox/sandbox.hpp"

#include <unistd.h>

#include <system_error>

namespace platform::sandbox {

namespace fs = std::filesystem;

namespace {

const char* option_of(Mount::Kind kind) {
  switch (kind) {
    case Mount::Kind::READ_ONLY:
      return "--ro-bind";
    case Mount::Kind::READ_WRITE:
      return "--bind";
    case Mount::Kind::SYMLINK:
      return "--symlink";
    case Mount::Kind::TMPFS:
      return "--tmpfs";
    case Mount::Kind::FOLDER:
      return "--dir";
    case Mount::Kind::DEVICES:
      return "--dev";
    case Mount::Kind::PROCESSES:
      return "--proc";
    case Mount::Kind::REMOUNT_READ_ONLY:
      return "--remount-ro";
  }
  return "";
}

bool takes_source(Mount::Kind kind) {
  return kind == Mount::Kind::READ_ONLY || kind == Mount::Kind::READ_WRITE ||
         kind == Mount::Kind::SYMLINK;
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing "/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::vector<std::string> bwrap_arguments(const View& view, const std::vector<std::string>& argv) {
  // Never the "-try" form of the user namespace: without one, root would keep its powers.
  std::vector<std::string> args = {
      "--unshare-user", "--disable-userns", "--cap-drop", "ALL",    "--unshare-ipc",
      "--unshare-uts",  "--unshare-net",    "--unshare-pid", "--unshare-cgroup-try",
      "--die-with-parent"};
  for (const Mount& mount : view.mounts) {
    if (mount.kind == Mount::Kind::TMPFS && mount.size > 0) {
      args.emplace_back("--size");
      args.push_back(std::to_string(mount.size));
    }
    args.emplace_back(option_of(mount.kind));
    if (takes_source(mount.kind)) args.push_back(mount.source.string());
    args.push_back(mount.target.string());
  }
  if (!view.working_directory.empty()) {
    args.emplace_back("--chdir");
    args.push_back(view.working_directory.string());
  }
  args.emplace_back("--");
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

namespace {

// The absolute entries of `path_value` that do not lie inside `untrusted`, in order.
std::vector<std::string_view> trusted_entries(std::string_view path_value,
                                              const std::optional<fs::path>& untrusted) {
  std::optional<fs::path> untrusted_folder;
  if (untrusted) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(*untrusted, ec);
    untrusted_folder = ec ? untrusted->lexically_normal() : canonical;
  }
  std::vector<std::string_view> entries;
  std::size_t begin = 0;
  while (begin <= path_value.size()) {
    std::size_t end = path_value.find(':', begin);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view entry = path_value.substr(begin, end - begin);
    begin = end + 1;
    if (!fs::path(entry).is_absolute()) continue;
    if (untrusted_folder) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(fs::path(entry), ec);
      if (ec || is_within(real, *untrusted_folder)) continue;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value,
                                     const std::optional<fs::path>& untrusted) {
  for (const std::string_view folder : trusted_entries(path_value, untrusted)) {
    const fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.lexically_normal();
  }
  return std::nullopt;
}

std::string confined_path(std::string_view path_value, const std::optional<fs::path>& untrusted) {
  std::string joined;
  for (const std::string_view entry : trusted_entries(path_value, untrusted)) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

}  // namespace platform::sandbox
