/*
 * Tests logging set-up: the log directory taken from XDG_STATE_HOME or HOME, files created only
 * once setup_logging is called, level names, a tool-call log that receives "[TOOL]" lines and its
 * own logger's lines, owner-only file modes, log_quote's escaping and cutting, and logging while
 * the process exits. The first test runs the whole global life of logging in one order, because
 * set-up and stopping change process-wide state.
 */
#include "zelpar/logger.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace zelpar;

namespace {

using test_support::read_file;

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  // Each search resumes one past the last hit, so overlapping matches count.
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps only the permission bits, dropping the file-type bits.
  return st.st_mode & 07777;
}

}  // namespace

// Logging is process-wide state, so its whole life is one test.
TEST(Logger, FilesLevelsAndToolCallLog) {
  std::string tmpl = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
  // mkdtemp fills in the X's of the buffer in place, giving a unique folder.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path tmp = tmpl;
  ::setenv("XDG_STATE_HOME", (tmp / "state").c_str(), 1);
  const fs::path dir = tmp / "state" / "zelpar";
  EXPECT_EQ(log_directory(), dir);

  // Before set-up nothing reaches the terminal (nor any file).
  auto log = get_logger("zelpar.test");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log->warn("before setup");
  spdlog::error("root before setup");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // An unknown level name throws and creates nothing.
  EXPECT_THROW(setup_logging("verbose"), std::invalid_argument);
  EXPECT_FALSE(fs::exists(dir));

  setup_logging("DEBUG");
  setup_logging("debug");  // again: no second file sink
  EXPECT_EQ(get_logger("zelpar.test"), log);
  EXPECT_EQ(get_logger(""), spdlog::default_logger());
  log->debug("debug line");
  spdlog::warn("root line");
  get_logger("zelpar.late")->info("late logger line");

  // Set-up and stop are each called twice. Each tool line still appears once in tool_call.log, and
  // after the stop "[TOOL]" lines reach only zelpar.log.
  setup_tool_call_logging();
  setup_tool_call_logging();
  spdlog::info("[TOOL] norbilek('a.txt', 'x', 'y')");
  get_logger("zelpar.dovrelin")->info("[TOOL] srv.tool({})");
  log->info("not a tool line");
  tool_call_logger()->info("via the tool-call logger");
  stop_tool_call_logging();
  stop_tool_call_logging();
  spdlog::info("[TOOL] after stop");

  // At warning level an info line is dropped.
  setup_logging("warning");
  log->info("hidden at warning level");

  const std::string main_log = read_file(dir / "zelpar.log");
  const std::string tool_log = read_file(dir / "tool_call.log");
  EXPECT_EQ(main_log.find("before setup"), std::string::npos);
  EXPECT_EQ(count(main_log, "debug line"), 1u) << main_log;
  EXPECT_NE(main_log.find(" - zelpar.test - debug - debug line"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find(" - root - warning - root line"), std::string::npos) << main_log;
  EXPECT_NE(main_log.find("late logger line"), std::string::npos);
  EXPECT_NE(main_log.find("[TOOL] norbilek('a.txt', 'x', 'y')"), std::string::npos);
  EXPECT_NE(main_log.find("[TOOL] after stop"), std::string::npos);
  EXPECT_EQ(main_log.find("hidden at warning level"), std::string::npos);

  EXPECT_EQ(count(tool_log, "[TOOL] norbilek('a.txt', 'x', 'y')"), 1u) << tool_log;
  EXPECT_NE(tool_log.find("[TOOL] srv.tool({})"), std::string::npos);
  EXPECT_NE(tool_log.find("via the tool-call logger"), std::string::npos);
  EXPECT_EQ(tool_log.find("not a tool line"), std::string::npos);
  EXPECT_EQ(tool_log.find("after stop"), std::string::npos);

  // The folders are owner-only (0700) and the log files owner read/write (0600).
  EXPECT_EQ(mode_of(tmp / "state"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "zelpar.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "tool_call.log"), 0600u);

  // A relative XDG_STATE_HOME is ignored, as the XDG rules say.
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_STATE_HOME", "relative/state", 1);
  ::setenv("HOME", (tmp / "home").c_str(), 1);
  // With a relative XDG_STATE_HOME the path falls back to HOME/.local/state/zelpar.
  EXPECT_EQ(log_directory(), tmp / "home" / ".local" / "state" / "zelpar");
  ::setenv("HOME", saved_home.c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  fs::remove_all(tmp);
}

// Outside text quoted in a log line: one line, no control characters, bounded.
TEST(Logger, QuotedOutsideTextIsEscapedAndCut) {
  const std::string x4000(4000, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> full_bytes;
    std::string logged;
  };
  // The limit is 4000 characters of escaped output; beyond it comes "... [cut; N bytes in all]".
  // Tab is kept, while ESC, CR, NUL and newline are escaped. 4000 x plus é is 4002 bytes, so it is
  // cut. 3999 x plus é is 4000 characters, so it is kept whole. 3998 x plus ESC escapes to 4002
  // characters and is cut after "\x", with 3999 bytes in all. A given full_bytes marks even short
  // text as cut.
  const Case cases[] = {
      {"plain", "just text", std::nullopt, "just text"},
      {"controls", std::string("a\x1b[2Jb\rc\0d\te\n", 13), std::nullopt, "a\\x1b[2Jb\\rc\\x00d\te\\n"},
      {"at the limit", x4000, std::nullopt, x4000},
      {"one over", x4000 + "yz", std::nullopt, x4000 + "... [cut; 4002 bytes in all]"},
      {"characters, not bytes", std::string(4000, 'x') + "\u00e9", std::nullopt,
       x4000 + "... [cut; 4002 bytes in all]"},
      {"wide characters", std::string(3999, 'x') + "\u00e9", std::nullopt,
       std::string(3999, 'x') + "\u00e9"},
      {"escapes count", std::string(3998, 'x') + "\x1b", std::nullopt,
       std::string(3998, 'x') + "\\x... [cut; 3999 bytes in all]"},
      {"a leading part", "head", 10000, "head... [cut; 10000 bytes in all]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log_quote(c.text, c.full_bytes), c.logged);
  }
}

// A thread still logging while the process exits (a background server thread winding down,
// say) must not crash it: the loggers outlive spdlog's own registry.
TEST(Logger, LoggingWhileTheProcessExitsIsSafe) {
  // Twenty runs, since the crash would depend on timing.
  for (int run = 0; run < 20; ++run) {
    // EXPECT_EXIT runs the block in a child process, which must exit with code 0 whatever it
    // writes to standard error.
    EXPECT_EXIT(
        {
          static std::atomic<bool> logging{false};
          std::thread([] {
            for (;;) {
              get_logger("zelpar.exit_test")->info("named");
              get_logger("")->info("root");
              spdlog::info("default");
              // The main thread calls exit only after the logging thread has logged once, so exit
              // overlaps with live logging through all three paths.
              logging = true;
            }
          }).detach();
          while (!logging) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
