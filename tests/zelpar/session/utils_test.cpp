/*
 * Exercises the console, background-task, project-file, path and text helpers against global
 * session state. The Utils fixture resets that state, gives each test a fresh project folder as
 * project_root, and afterwards clears the console hooks and deletes the folder. Console tests
 * install print, styled-print and command-input callbacks through `set_console_hooks` and check
 * what reaches them, with or without `get_state().tui` set, and from the loop thread or a worker.
 * Task tests drive coroutines with `rt::run`; path tests build symbolic links around the root to
 * see which paths are refused.
 */
#include "zelpar/utils.hpp"

#include "platform/tui/text.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <unistd.h>
#include <vector>

using namespace zelpar;
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

class Utils : public ::testing::Test {
 protected:
  // The reset comes first so that the project_root set here is not wiped; the path helpers resolve
  // relative to it.
  void SetUp() override {
    reset_state();
    root_ = test_support::fresh_test_dir("zelpar-utils");
    get_project_state().project_root = root_;
  }
  void TearDown() override {
    // Hooks are cleared before the state reset because a test's hooks capture locals of the test
    // body that has already finished.
    set_console_hooks({});
    reset_state();
    fs::remove_all(root_);
  }
  fs::path root_;
};

using test_support::fake_app;

// Captures what one named logger writes (its last 32 lines), for the life of the object.
struct LogCapture : test_support::LoggerTail {
  explicit LogCapture(const std::string& logger) : LoggerTail(logger, 32) {}
};

using test_support::write_file;

}  // namespace

// With no application in `get_state().tui`, cout writes only to the zelpar.console log as "[style]
// text", using "default" when no style is given. receive_command still switches to COMMAND without
// calling the hook.
TEST_F(Utils, ConsoleWithoutApplicationOnlyLogsAndSetsTheMode) {
  int printed = 0, enabled = 0;
  set_console_hooks({.print = [&](std::string_view, std::string_view) { ++printed; },
                     .print_styled = {},
                     .enable_command_input = [&] { ++enabled; }});
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  LogCapture log("zelpar.console");
  cout("\nhello", "red");
  cout(std::string("plain"));
  cout(platform::tui::Text("styled", "green"));
  receive_command();
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(enabled, 0);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("[red] \nhello"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[default] plain"), std::string::npos) << logged;
  // A Text object is logged by its content; only its presence is checked here.
  EXPECT_NE(logged.find("styled"), std::string::npos) << logged;
}

TEST_F(Utils, ConsoleHandsTextAndStyleToTheApplicationUnchanged) {
  std::vector<std::pair<std::string, std::string>> printed;
  std::vector<std::string> styled;
  int enabled = 0;
  set_console_hooks(
      {.print = [&](std::string_view t, std::string_view s) { printed.emplace_back(t, s); },
       .print_styled = [&](const platform::tui::Text& t) { styled.push_back(t.plain()); },
       .enable_command_input = [&] { ++enabled; }});
  // Once an application is set, cout delivers to the hooks instead of only the log.
  get_state().tui = fake_app();
  get_workflow_state().input_mode = InputMode::PICKER;

  cout("\nFailed to complete goal.", "red");
  cout("no style");
  // A Text goes to print_styled, not print, even when a style argument is passed.
  cout(platform::tui::Text("a", "white") + platform::tui::Text("b", "green"), "red");
  receive_command();
  receive_command();  // a second call does no harm

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(printed, (std::vector<P>{{"\nFailed to complete goal.", "red"},
                                     {"no style", "default"}}));
  EXPECT_EQ(styled, (std::vector<std::string>{"ab"}));
  // Each receive_command call invokes the hook, so the two calls count 2.
  EXPECT_EQ(enabled, 2);
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

// Exceptions thrown by the hooks are contained inside cout and receive_command, and the mode still
// changes to COMMAND.
TEST_F(Utils, ConsoleSurvivesAFailingApplication) {
  set_console_hooks({.print = [](std::string_view, std::string_view) {
                       throw std::runtime_error("log widget gone");
                     },
                     .print_styled = {},
                     .enable_command_input = [] { throw std::runtime_error("no editor"); }});
  get_state().tui = fake_app();
  EXPECT_NO_THROW(cout("x", "red"));
  EXPECT_NO_THROW(receive_command());
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
}

// Widgets live on the loop's thread: output from a worker thread is handed to the loop.
TEST_F(Utils, ConsoleFromAWorkerThreadIsDeliveredOnTheLoop) {
  std::vector<std::pair<std::string, std::thread::id>> printed;
  int enabled_on_loop = 0;
  const auto loop_thread = std::this_thread::get_id();
  set_console_hooks({.print = [&](std::string_view t,
                                  std::string_view) {
                       printed.emplace_back(t, std::this_thread::get_id());
                     },
                     .print_styled = {},
                     .enable_command_input =
                         [&] { enabled_on_loop += std::this_thread::get_id() == loop_thread; }});
  get_state().tui = fake_app();
  // cout and receive_command run on a worker through to_thread, yet the hooks must run on the loop
  // thread, in call order.
  rt::run([&]() -> platform::Async<void> {
    co_await rt::to_thread([] {
      cout("first");
      cout(std::string("second"), "red");
      receive_command();
    });
    // Delivery happens only when the loop gets a turn, so the coroutine yields. The limit of 10
    // turns stops the test from waiting forever if the call never arrives.
    for (int i = 0; i < 10 && enabled_on_loop == 0; ++i) co_await rt::yield();
  }());
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].first, "first");
  EXPECT_EQ(printed[1].first, "second");
  EXPECT_EQ(printed[0].second, loop_thread);
  EXPECT_EQ(printed[1].second, loop_thread);
  EXPECT_EQ(enabled_on_loop, 1);
}

// background_task schedules the coroutine without running any of it, so the caller's push lands
// first.
TEST_F(Utils, BackgroundTaskRunsNothingBeforeTheCallerYields) {
  std::vector<std::string> order;
  auto body = [&]() -> platform::Async<void> {
    order.push_back("task");
    co_return;
  };
  auto with_value = []() -> platform::Async<int> { co_return 7; };
  auto failing = []() -> platform::Async<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  auto forever = []() -> platform::Async<void> { co_await rt::sleep(3600); };

  rt::run([&]() -> platform::Async<void> {
    rt::Task t = background_task(body());
    order.push_back("caller");
    EXPECT_FALSE(t.done());
    co_await t.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"caller", "task"}));

    // The second argument names the task; that name is what appears in the failure log below.
    rt::Task v = background_task(with_value(), "value");
    co_await v.wait_shielded();
    EXPECT_EQ(v.result_as<int>(), 7);

    // An error ends the task and is logged; the handle still reports it.
    {
      LogCapture log("zelpar.utils");
      rt::Task f = background_task(failing(), "failing");
      // wait_for returns true once the task finishes within 5 seconds. The extra yield gives
      // completion handling a loop turn before exception() and the log are read.
      EXPECT_TRUE(co_await rt::wait_for(f, 5.0));
      co_await rt::yield();
      EXPECT_NE(f.exception(), nullptr);
      EXPECT_NE(log.text().find("error Background task failing failed: boom"),
                std::string::npos)
          << log.text();
    }

    LogCapture log_after_cancel("zelpar.utils");
    // A task that only sleeps is cancelled here. Hashing two copies of one handle with TaskHash
    // leaves one set entry.
    rt::Task s = background_task(forever());
    std::unordered_set<rt::Task, rt::TaskHash> kept{s, s};
    EXPECT_EQ(kept.size(), 1u);
    bool called = false;
    s.add_done_callback([&](const rt::Task&) { called = true; });
    co_await rt::yield();
    EXPECT_TRUE(s.cancel());
    EXPECT_TRUE(co_await rt::wait_for(s, 5.0));
    EXPECT_TRUE(s.cancelled());
    co_await rt::yield();
    EXPECT_TRUE(called);
    // Cancellation is not logged as a background-task failure.
    EXPECT_EQ(log_after_cancel.text().find("Background task"), std::string::npos);
  }());
}

// is_initialised depends only on PROJECT_RC_FILE existing under the project root; the content "{}"
// is enough.
TEST_F(Utils, InitialisedOnceTheProjectHasItsConfigurationFile) {
  EXPECT_FALSE(is_initialised());
  write_file(root_ / PROJECT_RC_FILE, "{}");
  EXPECT_TRUE(is_initialised());
}

// load_last_goal gives nullopt for a missing file, an empty file, or a folder at that path.
// Otherwise the text comes back byte for byte, trailing newline included.
TEST_F(Utils, LastGoalIsReadBackAsSaved) {
  EXPECT_EQ(load_last_goal(), std::nullopt);
  write_file(root_ / LAST_GOAL_FILE, "");
  EXPECT_EQ(load_last_goal(), std::nullopt);
  write_file(root_ / LAST_GOAL_FILE, "Add a login page\n#focus(src/*)\n");
  EXPECT_EQ(load_last_goal(), "Add a login page\n#focus(src/*)\n");
  fs::remove(root_ / LAST_GOAL_FILE);
  fs::create_directories(root_ / LAST_GOAL_FILE);  // a folder in its place
  EXPECT_EQ(load_last_goal(), std::nullopt);
}

// Control characters become backslash escapes: carriage return, newline and tab as letters, others
// as \xNN, and a tab stays when keep_tab is true. Valid multibyte characters pass through
// unchanged. A control character encoded in two bytes is escaped once by its code, and bytes that
// are not valid UTF-8 are escaped one by one. A backslash already in the text is not doubled.
TEST(EscapeControlCharacters, Table) {
  struct Case {
    std::string text;
    bool keep_tab;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain text", false, "plain text"},
      {"\x1b[2Jclear", false, "\\x1b[2Jclear"},
      {"a\rb\nc", false, "a\\rb\\nc"},
      {std::string("nul\0end", 7), false, "nul\\x00end"},
      {"del\x7f", false, "del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b", false, "c1 \\x85 \\x9b"},
      {"back\\slash", false, "back\\slash"},
      {"tab\there", false, "tab\\there"},
      {"tab\there", true, "tab\there"},
      {"caf\xc3\xa9 \xe2\x82\xac", false, "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3", false, "bad \\xff\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.text, c.keep_tab), c.expected) << c.text;
  }
}

// Relative paths are joined to the project root and normalised; absolute paths are kept if they
// lie inside. A link inside the root is not followed in the result, so inner/x stays root/inner/x,
// and a dangling link is judged by where it would point.
TEST_F(Utils, ResolveAbsPathKeepsPathsInsideTheProject) {
  fs::create_directories(root_ / "src");
  const fs::path outside = test_support::fresh_test_dir("zelpar-utils-outside");
  fs::create_directory_symlink(outside, root_ / "out");
  fs::create_directory_symlink(root_ / "src", root_ / "inner");
  fs::create_symlink(outside / "none.txt", root_ / "dangling-out");      // points to nothing
  fs::create_directory_symlink(outside / "gone", root_ / "dangling-dir");  // likewise
  fs::create_symlink(root_ / "src" / "later.txt", root_ / "dangling-in");

  EXPECT_EQ(resolve_abs_path("src/a.cpp"), root_ / "src/a.cpp");
  EXPECT_EQ(resolve_abs_path("./src/../b.txt"), root_ / "b.txt");
  EXPECT_EQ(resolve_abs_path(root_ / "src/a.cpp"), root_ / "src/a.cpp");
  EXPECT_EQ(resolve_abs_path("inner/x"), root_ / "inner/x");
  EXPECT_EQ(resolve_abs_path("dangling-in"), root_ / "dangling-in");
  // Each path would end outside the root, lexically through .., as an absolute path, or through a
  // link or dangling link whose target lies outside, so each must raise ZelparError.
  for (const fs::path& bad : {fs::path("../x"), fs::path("/etc/passwd"), fs::path("out/secret"),
                             fs::path("src/../../x"), fs::path("dangling-out"),
                             fs::path("dangling-dir/x"), fs::path("inner/../../x")}) {
    EXPECT_THROW(resolve_abs_path(bad), ZelparError) << bad;
  }
  fs::remove_all(outside);
}

// ensure_zelpar_dir returns root/.zelpar, creating the folder when absent and accepting one that
// already exists.
TEST_F(Utils, ZelparDirIsCreatedButNeverThroughALinkLeavingTheRoot) {
  EXPECT_EQ(ensure_zelpar_dir(root_), root_ / ".zelpar");
  EXPECT_TRUE(fs::is_directory(root_ / ".zelpar"));
  EXPECT_EQ(ensure_zelpar_dir(root_), root_ / ".zelpar");  // existing folder accepted

  const fs::path other = test_support::fresh_test_dir("zelpar-utils-other");
  const fs::path outside = test_support::fresh_test_dir("zelpar-utils-outside");
  // A .zelpar link to an outside folder is refused and nothing is written there; a plain file with
  // that name is refused as well.
  fs::create_directory_symlink(outside, other / ".zelpar");
  EXPECT_THROW(ensure_zelpar_dir(other), ZelparError);
  EXPECT_TRUE(fs::is_empty(outside));
  fs::remove(other / ".zelpar");
  write_file(other / ".zelpar", "not a folder");
  EXPECT_THROW(ensure_zelpar_dir(other), ZelparError);
  fs::remove_all(other);
  fs::remove_all(outside);
}

TEST(IsTextMime, TextStructuredAndBinaryTypes) {
  const std::pair<const char*, bool> cases[] = {
      {"text/plain", true},
      {"text/x-python", true},
      {"TEXT/HTML; charset=utf-8", true},
      {"application/json", true},
      {"application/xml", true},
      {"application/javascript", true},
      {"application/x-sh", true},
      {"application/yaml", true},
      {"application/toml", true},
      {"image/svg+xml", true},
      {"application/manifest+json", true},
      {"application/ld+json; charset=utf-8", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"application/pdf", false},
      {"application/zip", false},
      {"application/jsonx", false},
      {"video/mp4", false},
      {"text", false},
      {"", false},
  };
  for (auto [mime, text] : cases) EXPECT_EQ(is_text_mime(mime), text) << mime;
}
