// What the sandbox tests share (needs zelpar_core): a line run in the sandbox with the check
// skipped, git run on the host, a loopback listener that counts the connections it was offered, a snapshot of a folder
// tree, processes of the machine found by an argument, and bwrap hidden from PATH.
#pragma once

#include "zelpar/sandbox.hpp"
#include "zelpar/utils.hpp"

#include "support/files.hpp"
#include "support/processes.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

// Runs `command` in the sandbox of the session's project as the shell tools run a command the
// check allowed, whatever the check would say of it.
inline zelpar::Json run_in_sandbox(const std::string& command, double timeout = 60) {
  return platform::runtime::run([&]() -> platform::Async<zelpar::Json> {
    const zelpar::SandboxPlan plan = co_await zelpar::prepare_sandbox();
    co_return co_await zelpar::run_sandboxed_shell_command(command, plan, timeout);
  }());
}

// git with `args` in `dir` on the host, as a test user; it must succeed.
inline void git(const fs::path& dir, const std::string& args) {
  const std::string command = "git -C '" + dir.string() +
                              "' -c user.name=t -c user.email=t@example.com " + args +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A TCP listener on 127.0.0.1 that nobody ever accepts from: connections() takes what reached
// its queue.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  int connections() {
    int n = 0;
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every entry under `root` (itself included) with its type, mode and content or link text,
// links not followed: two equal snapshots mean nothing under `root` changed.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  auto describe = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::ostringstream text;
    text << std::oct << st.st_mode << " ";
    if (S_ISLNK(st.st_mode))
      text << "-> " << fs::read_symlink(path).string();
    else if (S_ISREG(st.st_mode))
      text << test_support::read_file(path);
    out[path.lexically_relative(root.parent_path()).string()] = text.str();
  };
  describe(root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    describe(it->path());
  return out;
}

// True when a process of the machine (not a zombie) has `argument` among its arguments.
inline bool process_with_argument(const std::string& argument) {
  for (const auto& [pid, args] : process_arguments())
    for (const auto& arg : args)
      if (arg == argument) return true;
  return false;
}

// While it lives, PATH is `path` and the sandbox is looked for again at its next use (and
// again once PATH is back).
class SandboxPath {
 public:
  explicit SandboxPath(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    ::setenv("PATH", path.c_str(), 1);
    zelpar::forget_sandbox_probe();
  }
  ~SandboxPath() {
    if (old_)
      ::setenv("PATH", old_->c_str(), 1);
    else
      ::unsetenv("PATH");
    zelpar::forget_sandbox_probe();
  }
  SandboxPath(const SandboxPath&) = delete;
  SandboxPath& operator=(const SandboxPath&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace test_support
