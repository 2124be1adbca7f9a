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
  std::vector<std::string> args = {"--unshare-net", "--unshare-pid", "--die-with-parent"};
  for (const Mount& mount : view.mounts) {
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

std::optional<fs::path> find_program(std::string_view name, std::string_view path_value,
                                     const std::optional<fs::path>& untrusted) {
  std::optional<fs::path> untrusted_folder;
  if (untrusted) {
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(*untrusted, ec);
    untrusted_folder = ec ? untrusted->lexically_normal() : canonical;
  }
  std::size_t begin = 0;
  while (begin <= path_value.size()) {
    std::size_t end = path_value.find(':', begin);
    if (end == std::string_view::npos) end = path_value.size();
    const fs::path folder(path_value.substr(begin, end - begin));
    begin = end + 1;
    if (!folder.is_absolute()) continue;
    if (untrusted_folder) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(folder, ec);
      if (ec || is_within(real, *untrusted_folder)) continue;
    }
    const fs::path candidate = folder / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace platform::sandbox
