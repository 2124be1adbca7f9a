// Test support for the configuration files: a temporary project and home folder, and a capture
// of what the code printed (cout) and logged on the root logger.
#pragma once

#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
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

using LogRecord = test_support::LogLine;

// Printed lines as (style, text).
using Printed = std::vector<std::pair<std::string, std::string>>;

// What the code printed (cout) and logged on the root logger while it lives; the loggers'
// levels are left as they are.
class Capture {
 public:
  // What cout printed (the console writes "[style] text" while no application exists).
  Printed printed() const {
    Printed out;
    for (const auto& r : logs_.lines()) {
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
    for (const auto& r : logs_.lines())
      if (r.logger == spdlog::default_logger()->name()) out.push_back(r);
    return out;
  }

 private:
  test_support::LogCapture logs_{{"", "zelpar.console"}, {.root = false, .level = std::nullopt}};
};

// A folder removed with its contents at the end.
struct TempDir : test_support::TempDir {
  TempDir() : test_support::TempDir("zelpar-config") {}
};

// Writes `bytes` as the whole file. Unlike test_support::write_file it makes no folders.
inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using test_support::mode_of;
using test_support::read_file;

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
