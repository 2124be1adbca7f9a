// Test support for the verification stages: the planning stages' signed-in session against the
// operator stand-in (scripted relay replies play the models), what the stages print (read back
// from the console logger, since no application runs while tools run), shell scripts written
// into the temporary project, and golden prompt files of this folder.
#pragma once

#include "zelpar/planning/support.hpp"

#include <sys/stat.h>

namespace verification_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using planning_test::AdapterCall;
using planning_test::final_answer;
using planning_test::StageTest;
using planning_test::tool_call;
using planning_test::tool_names;
using platform::Async;
using test_support::gemini_reply;
using test_support::gemini_text;
using zelpar::Json;
using test_support::LogCapture;

// One print as the console logger records it without an application: "[style] text" for a
// plain print, the plain text for a styled one.
inline std::string plain(const std::string& style, const std::string& text) {
  return "[" + style + "] " + text;
}

class VerificationTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    issue() = base_issue("Make the value right");
    index({});
  }

  // A shell script in the project, run as "sh <name>".
  void script_file(const std::string& name, const std::string& body) {
    test_support::write_file(project / name, "#!/bin/sh\n" + body);
    ::chmod((project / name).c_str(), 0755);
  }
  // A project whose tests run with "sh run_tests.sh [files]": tests/a_test.sh fails until
  // src/value.txt holds 42, tests/b_test.sh until src/other.txt holds "ok".
  void value_project() {
    script_file("run_tests.sh",
                "status=0\nfiles=\"$*\"\n[ -n \"$files\" ] || files=$(ls tests/*_test.sh)\n"
                "for f in $files; do\n  if sh \"$f\"; then echo \"PASS $f\"; else echo \"FAIL $f\"; "
                "status=1; fi\ndone\nexit $status\n");
    script_file("tests/a_test.sh",
                "[ \"$(cat src/value.txt)\" = 42 ] || { echo 'expected 42' >&2; exit 1; }\n");
    script_file("tests/b_test.sh",
                "[ \"$(cat src/other.txt)\" = ok ] || { echo 'expected ok' >&2; exit 1; }\n");
    test_support::write_file(project / "src/value.txt", "41");
    test_support::write_file(project / "src/other.txt", "no");
  }
  std::string read(const std::string& name) const { return test_support::read_file(project / name); }
  bool exists(const std::string& name) const { return fs::exists(project / name); }

  // What the stages printed, in order, since the last clear_prints().
  std::vector<std::string> prints() const {
    std::vector<std::string> out;
    const auto lines = console_.lines();
    for (std::size_t i = prints_from_; i < lines.size(); ++i) out.push_back(lines[i].text);
    return out;
  }
  void clear_prints() { prints_from_ = console_.lines().size(); }

  void set_config(const char* section, Json value) {
    zelpar::get_project_state().project_config[section] = std::move(value);
  }

  LogCapture console_{{"zelpar.console"}, {.root = false}};
  LogCapture log_{{}, {.root = true}};
  std::size_t prints_from_ = 0;
};

// Compares `actual` with golden/<name> of this folder. With ZELPAR_UPDATE_GOLDEN set the file
// is written instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  test_support::expect_golden_file(fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/verification/golden", name, actual);
}

}  // namespace verification_test
