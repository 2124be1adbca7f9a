// The real zelpar binary in tmux against the operator stand-in: a fixture for end-to-end runs.
//
// Each test gets a temporary folder with a project, a HOME and the stand-in program
// (zelpar-operator-stand-in) serving on a free loopback port, with its deployment file, one
// seeded user and, by default, a balance above the top-up trigger. zelpar runs in a tmux pane
// with ZELPAR_DEPLOYMENT naming that file and BROWSER naming the fake browser
// (zelpar-fake-browser), its standard error captured to a file and its exit status recorded.
// write_saved_login() puts the user's saved login into HOME's ".zelpar.json" before the start.
//
// Needs only GoogleTest and POSIX. The test executable's test.cmake must define ZELPAR_EXE and
// ZELPAR_STAND_IN_EXE, and ZELPAR_FAKE_BROWSER_EXE for BROWSER (see tests/e2e/login/test.cmake);
// without that last one BROWSER stays unset unless E2EOptions names a browser.
#pragma once

#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/tmux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#ifndef ZELPAR_FAKE_BROWSER_EXE
#define ZELPAR_FAKE_BROWSER_EXE ""
#endif

namespace test_support {

// What one end-to-end run is made of; every field has a default that suits most tests.
struct E2EOptions {
  std::string email = "dev@example.com";
  std::string password = "dev-password";
  long long balance_musd = 10000000;  // $10, above the top-up trigger
  std::vector<std::string> stand_in_args;  // more arguments for the stand-in program
  std::string zelpar_args;                 // more arguments for zelpar (shell words)
  std::vector<std::pair<std::string, std::string>> env;  // more variables for zelpar
  std::optional<std::string> path;     // zelpar's PATH (default /usr/bin:/bin)
  std::optional<std::string> browser;  // BROWSER (default the fake browser; "" leaves it unset)
  int width = 120;
  int height = 40;
};

// A raw HTTP/1.0 GET on 127.0.0.1:`port`; the body, or nothing when there is no reply.
inline std::optional<std::string> loopback_get(int port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  return reply.substr(end + 4);
}

class ZelparE2E : public ::testing::Test {
 protected:
  // The refresh token of the saved login that write_saved_login() writes.
  static constexpr const char* SAVED_LOGIN_TOKEN = "AMf-saved-login-of-the-e2e-tests";

  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    dir_ = make_temp_dir("zelpar-e2e");
    home_ = dir_ / "home";
    project_ = dir_ / "project";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(project_);
  }

  void TearDown() override {
    tmux_.reset();
    stop_stand_in();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Starts the stand-in with the seeded user (whose saved-login token is SAVED_LOGIN_TOKEN);
  // start() calls it when it has not run yet.
  void start_stand_in(const E2EOptions& o = {}) {
    stand_in_port_ = free_loopback_port();
    std::vector<std::string> args = {ZELPAR_STAND_IN_EXE,
                                     "--port", std::to_string(stand_in_port_),
                                     "--deployment", deployment_path().string(),
                                     "--user", o.email + ":" + o.password + ":" + SAVED_LOGIN_TOKEN,
                                     "--balance-musd", std::to_string(o.balance_musd)};
    args.insert(args.end(), o.stand_in_args.begin(), o.stand_in_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "stand-in.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "cannot start " << argv[0];
    stand_in_pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(deployment_path()) && port_accepts(stand_in_port_))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stand-in did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop_stand_in() {
    if (stand_in_pid_ <= 0) return;
    ::kill(stand_in_pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(stand_in_pid_, nullptr, WNOHANG) == stand_in_pid_) {
        stand_in_pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(stand_in_pid_, SIGKILL);
    ::waitpid(stand_in_pid_, nullptr, 0);
    stand_in_pid_ = -1;
  }

  // HOME's ".zelpar.json" with the saved login (automatic sign-in on), mode 0600.
  void write_saved_login(const std::string& token = SAVED_LOGIN_TOKEN) {
    const auto path = home_ / ".zelpar.json";
    std::ofstream(path) << "{\n  \"login\": {\n    \"auto\": true,\n    \"token\": \"" << token
                        << "\"\n  }\n}";
    ::chmod(path.c_str(), 0600);
  }

  // Runs zelpar in a new pane (a second call replaces the first run's pane and keeps the
  // stand-in, HOME and project): its standard error goes to stderr_text(), its exit status to
  // exit_status().
  void start(const E2EOptions& o = {}) {
    if (stand_in_pid_ <= 0) start_stand_in(o);
    ++runs_;
    std::error_code ec;
    std::filesystem::remove(status_path(), ec);
    std::ostringstream script;
    script << "cd " << quote(project_.string()) << "\n"
           << "env -i PATH=" << quote(o.path.value_or("/usr/bin:/bin")) << " TERM=\"$TERM\" HOME="
           << quote(home_.string()) << " ZELPAR_DEPLOYMENT=" << quote(deployment_path().string());
    const std::string browser = o.browser.value_or(ZELPAR_FAKE_BROWSER_EXE);
    if (!browser.empty()) script << " BROWSER=" << quote(browser);
    for (const auto& [name, value] : o.env) script << " " << name << "=" << quote(value);
    script << " " << quote(ZELPAR_EXE) << " " << o.zelpar_args << " 2> " << quote(stderr_path().string())
           << "\n"
           << "echo $? > " << quote((dir_ / "status.tmp").string()) << "\n"
           << "mv " << quote((dir_ / "status.tmp").string()) << " " << quote(status_path().string()) << "\n"
           << "sleep 60\n";
    const auto run = dir_ / ("run" + std::to_string(runs_) + ".sh");
    std::ofstream(run) << script.str();
    tmux_ = std::make_unique<Tmux>("e2e");
    tmux_->start("sh " + quote(run.string()), o.width, o.height);
  }

  bool wait_for_text(const std::string& needle, double seconds = 10) {
    return tmux_->wait_for_text(needle, seconds, &rows_);
  }
  // The prompt is open when the editor's placeholder shows.
  std::string screen_text() const { return join(tmux_->screen()); }

  // zelpar's exit status once it has exited (waiting up to `seconds`), else nothing.
  std::optional<int> exit_status(double seconds = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      std::ifstream in(status_path());
      int status;
      if (in >> status) return status;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  std::string stderr_text() const { return read_file(stderr_path()); }
  // The stand-in's record of the requests it received (JSON text).
  std::string stand_in_requests() const {
    return loopback_get(stand_in_port_, "/_stand_in/requests").value_or("");
  }
  // That record parsed: one JSON object per request, in the order received.
  std::vector<nlohmann::ordered_json> received() const {
    auto all = nlohmann::ordered_json::parse(stand_in_requests(), nullptr, false);
    std::vector<nlohmann::ordered_json> out;
    if (all.is_array())
      for (auto& r : all) out.push_back(r);
    return out;
  }
  // The payload of the first analytics `event` the stand-in received, waiting up to `seconds`.
  std::optional<nlohmann::ordered_json> wait_for_event(const std::string& event, double seconds = 15) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
      for (const auto& r : received())
        if (r.value("endpoint", "") == "analytics" && r["payload"].is_object() &&
            r["payload"]["events"][0].value("name", "") == event)
          return r["payload"];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

  std::filesystem::path deployment_path() const { return dir_ / "deployment.json"; }
  std::filesystem::path stderr_path() const { return dir_ / "zelpar.stderr"; }
  std::filesystem::path status_path() const { return dir_ / "zelpar.status"; }

  std::filesystem::path dir_, home_, project_;
  std::unique_ptr<Tmux> tmux_;
  std::vector<std::string> rows_;  // the pane at the last wait
  int stand_in_port_ = 0;
  pid_t stand_in_pid_ = -1;
  int runs_ = 0;
};

}  // namespace test_support
