// Test support for the application: a fresh session in a temporary project and home folder,
// the application run on the headless back end, and a capture of log lines.
#pragma once

#include "platform/tui/tui.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zelpar::app_testing {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;

struct LogLine {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Collects what the named loggers write (at debug level and above) while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names) : sink_(std::make_shared<Sink>()) {
    for (const auto& n : names) {
      auto logger = get_logger(n);
      loggers_.push_back({logger, logger->level()});
      logger->set_level(spdlog::level::debug);
      logger->sinks().push_back(sink_);
    }
  }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      std::erase(logger->sinks(), sink_);
      logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex_);
    return sink_->lines;
  }
  // The texts at `level` and above, from any captured logger.
  std::vector<std::string> texts(spdlog::level::level_enum level = spdlog::level::debug) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level >= level) out.push_back(l.text);
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    friend class LogCapture;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
};

inline fs::path make_temp_dir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return fs::path(::mkdtemp(tmpl.data()));
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline double seconds_between(std::chrono::steady_clock::time_point a,
                              std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Lets tasks just started take their first steps, then waits for the application to be idle.
inline Async<void> settle(tui::Pilot& pilot) {
  for (int i = 0; i < 5; ++i) co_await rt::yield();
  co_await pilot.idle();
}

// A job that runs until cancelled.
inline Async<void> long_job() { co_await rt::sleep(600); }

// A job that shrugs off cancellation until `seconds` have passed.
inline Async<void> stubborn_job(double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    try {
      co_await rt::sleep(0.02);
    } catch (const Cancelled&) {
    }
  }
}

// A fresh session in a temporary project, with HOME (and the log folder) in a temporary
// folder, and an application for it.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const fs::path state_home = make_temp_dir("zelpar-app-state");
    ::setenv("XDG_STATE_HOME", state_home.c_str(), 1);
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = make_temp_dir("zelpar-app-home");
    project_ = make_temp_dir("zelpar-app-project");
    ::setenv("HOME", home_.c_str(), 1);
    reset_state();
    get_project_state().project_root = project_;
  }
  void TearDown() override {
    app_.reset();
    reset_state();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
    fs::remove_all(project_, ec);
  }

  Quimbrel& make_app() {
    app_ = std::make_unique<Quimbrel>(get_state());
    return *app_;
  }

  // Runs the application on a headless screen: start-up, then `body`, then the exit (unless
  // the body ended the run itself).
  void drive(std::function<Async<void>(tui::Pilot&)> body, int width = 100, int height = 40) {
    Quimbrel& app = app_ ? *app_ : make_app();
    tui::HeadlessScreen screen(width, height);
    screen_ = &screen;
    auto main = [&]() -> Async<void> {
      tui::Pilot pilot(app, screen);
      co_await pilot.start();
      co_await body(pilot);
      if (pilot.running()) co_await pilot.stop();
    };
    rt::run(main());
    screen_ = nullptr;
  }

  // The output log as plain lines, unwrapped.
  std::vector<std::string> log_lines() {
    return app_->query_one<tui::Log>("#output-area").lines(10000);
  }
  std::string log_text() {
    std::string out;
    for (const auto& l : log_lines()) out += l + "\n";
    return out;
  }

  Quimbrel& app() { return *app_; }
  tui::HeadlessScreen& screen() { return *screen_; }

  fs::path home_;
  fs::path project_;
  std::optional<std::string> old_home_;
  std::unique_ptr<Quimbrel> app_;
  tui::HeadlessScreen* screen_ = nullptr;
};

}  // namespace zelpar::app_testing
