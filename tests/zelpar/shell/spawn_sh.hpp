// What the shell check's differential tests share: starting /bin/sh, and reading the logs their
// stand-ins write.
#pragma once

#include <fcntl.h>
#include <spawn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace shell_tests {

// /bin/sh with standard input and output on /dev/null, standard error into `err`, in `cwd`, in a
// process group of its own (so that what a line leaves in the background can be killed with
// it). The pid, or -1.
inline pid_t spawn_sh(std::vector<std::string> args, std::vector<std::string> env,
                      const std::filesystem::path& cwd, const std::filesystem::path& err = "/dev/null") {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// The fields of a log whose every field ends in a NUL byte; an unended last field is dropped.
inline std::vector<std::string> nul_fields(const std::string& bytes) {
  std::vector<std::string> fields;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t end = bytes.find('\0', start);
    if (end == std::string::npos) break;
    fields.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace shell_tests
