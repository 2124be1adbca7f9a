// The stand-in of the operator's services as its own program (zelpar-operator-stand-in), for
// tests of what only the program does (its command line, its --script file) outside tmux.
// Needs nothing beyond the standard library, POSIX and GoogleTest; the caller names the program
// (its test.cmake defines the path, as tests/zelpar/cloud/test.cmake does with
// ZELPAR_STAND_IN_EXE).
#pragma once

#include "support/processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace test_support {

// Runs the program on a free loopback port with `args` until the object ends (SIGTERM, then
// SIGKILL after 2 s); its output goes to `log`. Throws when it does not accept connections
// within 10 s.
class StandInProgram {
 public:
  StandInProgram(const std::string& exe, std::vector<std::string> args, const std::filesystem::path& log)
      : port_(free_loopback_port()) {
    args.insert(args.begin(), {exe, "--port", std::to_string(port_)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!port_accepts(port_)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the stand-in program exited at start (see " + log.string() + ")");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        stop();
        throw std::runtime_error("the stand-in program did not start listening");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~StandInProgram() { stop(); }
  StandInProgram(const StandInProgram&) = delete;
  StandInProgram& operator=(const StandInProgram&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace test_support
