// Test support for the configuration files: a temporary project and home folder, and a capture
// of what the code printed (cout) and logged on the root logger.
#pragma once

#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelpar::testing_support {

namespace fs = std::filesystem;

struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string text;
};

// Printed lines as (style, text).
using Printed = std::vector<std::pair<std::string, std::string>>;

class Capture {
 public:
  Capture() : sink_(std::make_shared<Sink>()) {
    loggers_ = {spdlog::default_logger(), get_logger("zelpar.console")};
    for (auto& l : loggers_) l->sinks().push_back(sink_);
  }
  ~Capture() {
    for (auto& l : loggers_) {
      auto& sinks = l->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // What cout printed (the console writes "[style] text" while no application exists).
  Printed printed() const {
    Printed out;
    for (const auto& r : records()) {
      if (r.logger != "zelpar.console") continue;
      const auto close = r.text.find("] ");
      if (r.text.empty() || r.text[0] != '[' || close == std::string::npos) continue;
      out.emplace_back(r.text.substr(1, close - 1), r.text.substr(close + 2));
    }
    return out;
  }
  // Records of the root logger.
  std::vector<LogRecord> root() const {
    std::vector<LogRecord> out;
    for (const auto& r : records())
      if (r.logger == spdlog::default_logger()->name()) out.push_back(r);
    return out;
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> records;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                         std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  // The tests log from one thread; the sink's own lock covers the writes.
  std::vector<LogRecord> records() const { return sink_->records; }
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zelpar-config-XXXXXX").string();
    path_ = fs::path(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A fresh session whose project root is a new temporary folder, and a temporary HOME.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_state();
    get_project_state().project_root = project_.path();
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  const fs::path& root() const { return project_.path(); }
  const fs::path& home() const { return home_.path(); }
  fs::path rc() const { return root() / ".zelparrc"; }
  fs::path settings() const { return home() / ".zelpar.json"; }

  TempDir project_;
  TempDir home_;
  TempDir outside_;
  Capture capture_;
  std::optional<std::string> old_home_;
};

}  // namespace zelpar::testing_support
