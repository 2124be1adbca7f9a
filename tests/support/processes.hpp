// Child processes, programs and loopback ports as tests see them: this process's children (from
// /proc), the arguments of the machine's processes, whether a process has ended, node on PATH, a free loopback port, and a PATH made of
// one temporary folder of stand-in programs. Needs only the standard library, POSIX and
// GoogleTest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace test_support {

// The direct children of this process, from /proc.
inline std::set<int> child_pids() {
  std::set<int> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    int pid;
    while (in >> pid) pids.insert(pid);
  }
  return pids;
}

// The arguments of each process of the machine, by process id. A process that ends while /proc
// is read has none, as a zombie has.
inline std::vector<std::pair<int, std::vector<std::string>>> process_arguments() {
  std::vector<std::pair<int, std::vector<std::string>>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = read_file(entry.path() / "cmdline");
    std::vector<std::string> args;
    std::istringstream in(cmdline);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    found.emplace_back(std::stoi(name), std::move(args));
  }
  return found;
}

// True when `pid` is gone (or only a zombie that init is about to reap), waiting up to 2 s.
inline bool process_gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The machine's node, or empty.
inline std::string find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A loopback port nobody listened on a moment ago.
inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A socket connected to 127.0.0.1:`port`, or -1 when nothing accepts there. The caller closes it.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool port_accepts(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// While it lives, PATH is one new temporary folder that holds the stand-in programs written with
// program(). At the end PATH gets back the value it had (left as is when it had none) and the
// folder goes.
class StandInPath {
 public:
  explicit StandInPath(const std::string& stem) : dir_(make_temp_dir(stem)) {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  ~StandInPath() {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // An executable `name` in the folder running `body` under /bin/sh.
  void program(const std::string& name, const std::string& body) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

}  // namespace test_support
