// The application object and its start-up sequence on the headless back end.
#include "zelpar/app/support.hpp"

#include "zelpar/config/rembalosk.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

namespace zelpar::app_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(AppTest, FreshApplicationHoldsItsInitialFields) {
  Quimbrel& q = make_app();
  EXPECT_EQ(get_state().tui, &q);
  EXPECT_EQ(q.input, nullptr);
  EXPECT_EQ(q.spinner_message, "Working");
  EXPECT_FALSE(q.spinner_task.valid());
  EXPECT_FALSE(q.spinner_action);
  EXPECT_FALSE(q.current_tip);
  EXPECT_FALSE(q.picker_keys);
  EXPECT_FALSE(q.input_future);
  EXPECT_TRUE(q._background_tasks.empty());
  EXPECT_TRUE(q._mcp_server_sessions.empty());
  EXPECT_FALSE(q._mcp_reload_lock.locked());
  // Printing needs the output log, which exists only once the tree is built.
  EXPECT_THROW(q.print("early"), tui::NoMatches);
  app_.reset();
  EXPECT_EQ(get_state().tui, nullptr);
}

TEST_F(AppTest, OwnedSessionTasksAreTheFilledSlotsOnce) {
  Quimbrel& q = make_app();
  EXPECT_TRUE(q._owned_session_tasks().empty());
  auto main = [&]() -> Async<void> {
    Task shared = rt::start_task(long_job());
    Task finished = rt::start_task(rt::sleep(0));
    co_await rt::wait_for(finished, 1.0);
    get_state().workflow.current_goal_task = shared;
    get_state().tasks.current_init_task = shared;
    get_state().chat.current_chat_task = finished;
    const TaskSet owned = q._owned_session_tasks();
    EXPECT_EQ(owned.size(), 2u);
    EXPECT_TRUE(owned.contains(shared));
    EXPECT_TRUE(owned.contains(finished));
    shared.cancel();
    co_await rt::wait_for(shared, 1.0);
  };
  rt::run(main());
}

TEST_F(AppTest, FirstStartPrintsTheWelcomeWritesTheSettingsAndOpensThePrompt) {
  drive([&](tui::Pilot&) -> Async<void> {
    std::vector<std::string> expected = {
        "Welcome to Zelpar! \U0001F918",
        "(Preview release: v0.1.0)",
        "",
        "Working directory: " + project_.string(),
        "",
        "\U0001F446 Make sure the working directory above is the project root.",
        "",
        "New Features:"};
    for (const auto& f : config::REMBALOSK) expected.push_back("  \u2022 " + f);
    for (const char* line :
         {"", "Steps to start Zelin'! \U0001F918", "", "  1. Log in using /login",
          "  2. Add funds to your account using /add-funds <amount>", "  3. Initialise Zelpar using /init",
          "", "Once ready, tell Zelpar your goal using /goal", "",
          "Chat with Zelpar about your codebase using /chat", "", "Enter /help for instructions.", "",
          "Suggested workflows:", "  \u2022 If you know what you want, e.g. a new feature, use /goal.",
          "  \u2022 If unsure, e.g. debugging, start in /chat to understand the issue, then ask the AI "
          "to launch a goal in the chat."}) {
      expected.push_back(line);
    }
    EXPECT_EQ(log_lines(), expected);

    // Command names in green, the rest in the log's white.
    const auto rows = screen().rows();
    bool checked = false;
    for (int y = 0; y < static_cast<int>(rows.size()); ++y) {
      const auto x = rows[y].find("/login");
      if (x == std::string::npos) continue;
      EXPECT_EQ(screen().cell(static_cast<int>(x), y).fg(), tui::Color::parse("green"));
      EXPECT_EQ(screen().cell(3, y).fg(), tui::Color::parse("#ffffff"));
      checked = true;
    }
    EXPECT_TRUE(checked);

    // The settings file holds every default, for the owner alone.
    const fs::path settings = home_ / ".zelpar.json";
    EXPECT_EQ(read_file(settings),
              "{\n  \"login\": {\n    \"auto\": true\n  },\n  \"balance\": {\n    \"auto_charge\": "
              "true,\n    \"charge_amount\": 10,\n    \"trigger_balance\": 2,\n    "
              "\"charge_cooldown\": 3600\n  }\n}");
    EXPECT_EQ(mode_of(settings), 0600u);
    EXPECT_EQ(get_state().user_settings["login"]["auto"], true);
    EXPECT_TRUE(get_state().project.project_config.is_object());

    // The command prompt is open at once, in the editor, which has the focus.
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
    EXPECT_EQ(app().focused(), app().input);
    EXPECT_FALSE(app().query_one("#output-area").can_focus());
    EXPECT_TRUE(get_state().tasks.current_fintrow_task.valid());
    EXPECT_TRUE(get_state().tasks.auto_login_task.valid());
    // The MCP load reads its file on a worker thread.
    co_await rt::wait_for(get_state().tasks.current_fintrow_task, 5.0);
    EXPECT_TRUE(get_state().fintrow_loaded);
    EXPECT_EQ(app().query_one("#input-container").styles().max_height, tui::Scalar::cells(20));
    EXPECT_EQ(app().input->styles().max_height, tui::Scalar::cells(18));
    co_return;
  });
}

TEST_F(AppTest, InitialisedProjectSkipsTheFirstStepsAndKeepsTheLastGoal) {
  write_file(project_ / ".zelparrc", "{}");
  write_file(project_ / ".zelpar" / "last_goal.md", "add a feature\n");
  drive([&](tui::Pilot&) -> Async<void> {
    const std::string text = log_text();
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Steps to start")));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("/login")));
    EXPECT_THAT(text, HasSubstr("Enter /help for instructions.\n\nSuggested workflows:\n"));
    EXPECT_EQ(get_workflow_state().last_goal, "add a feature\n");
    co_return;
  });
}

// The line on settings of the wrong type is on screen from the start, once.
TEST_F(AppTest, SettingsOfTheWrongTypeAreNamedAtStartUp) {
  write_file(project_ / ".zelparrc", R"({"auto_commit": "false", "ignore_files": "oops"})");
  drive([&](tui::Pilot&) -> Async<void> {
    const std::string line = "`" + (project_ / ".zelparrc").string() +
                             "` has settings of the wrong type, using their defaults: \"auto_commit\" is a text, not "
                             "true or false; \"ignore_files\" is a text, not a list of texts.";
    const std::string text = log_text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(get_state().project.project_config["auto_commit"], false);
    co_return;
  });
}

struct LoginCase {
  const char* settings;
  bool logging_you_in;
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.settings; }
};

class FirstPrompt : public AppTest, public ::testing::WithParamInterface<LoginCase> {};

// The spinner message tells which prompt start-up opened: the automatic sign-in (which fails
// fast against the closed ports of the test deployment) gives the prompt back when it ends,
// and enabling the input keeps the last message.
TEST_P(FirstPrompt, DisabledForASavedLoginWithAutomaticSignIn) {
  write_file(home_ / ".zelpar.json", GetParam().settings);
  drive([&](tui::Pilot&) -> Async<void> {
    EXPECT_TRUE(co_await rt::wait_for(get_state().tasks.auto_login_task, 10.0));
    EXPECT_EQ(app().spinner_message, GetParam().logging_you_in ? "Logging you in" : "Working")
        << GetParam().settings;
    EXPECT_FALSE(app().input->disabled());  // the sign-in ended and gave the prompt back
    co_return;
  });
}

INSTANTIATE_TEST_SUITE_P(
    Logins, FirstPrompt,
    ::testing::Values(LoginCase{R"({"login": {"token": "t"}})", true},
                      LoginCase{R"({"login": {"auto": true, "token": null}})", true},
                      LoginCase{R"({"login": {"auto": false, "token": "t"}})", false},
                      LoginCase{R"({"login": {"auto": true}})", false},
                      LoginCase{R"({"login": "not a map"})", false}));

// The mount handler only schedules: when it returns, no job has run; they then start in the
// order they were scheduled.
class OrderedApp : public Quimbrel {
 public:
  using Quimbrel::Quimbrel;
  std::function<void()> after_mount;
  Async<void> on_mount() override {
    co_await Quimbrel::on_mount();
    after_mount();
  }
};

TEST_F(AppTest, StartUpSchedulesItsJobsAndRunsNoneBeforeTheWelcome) {
  get_state().cli_options["goal"] = "goal.md";
  app_ = std::make_unique<OrderedApp>(get_state());
  LogCapture log({"", "zelpar.analytics", "zelpar.vornace", "zelpar.login", "zelpar.joskivel",
                  "zelpar.bexillor"});
  auto& ordered = static_cast<OrderedApp&>(*app_);
  bool mounted = false;
  ordered.after_mount = [&] {
    mounted = true;
    get_logger("")->info("on_mount returned");
    EXPECT_FALSE(get_state().fintrow_loaded);  // the MCP load has not run yet
    EXPECT_THAT(log_text(), HasSubstr("Suggested workflows:"));
    EXPECT_FALSE(app().input->disabled());
    for (const Task& t : app()._background_tasks) EXPECT_FALSE(t.done());
  };
  drive([&](tui::Pilot&) -> Async<void> {
    EXPECT_TRUE(mounted);
    // The MCP load reads its file on a worker thread.
    co_await rt::wait_for(get_state().tasks.current_fintrow_task, 5.0);
    EXPECT_TRUE(get_state().fintrow_loaded);
  });
  std::vector<std::string> seen;
  for (const auto& text : log.texts()) {
    for (const char* mark :
         {"Zelpar application mounted.", "Queued analytics event 'zc_startup'", "on_mount returned",
          "Current Zelpar version: ", "Checking the Zelpar version lifecycle.", "attempt_auto_login", "joskivel",
          "Error reading CLI goal file"}) {
      if (text.find(mark) != std::string::npos) seen.push_back(mark);
    }
  }
  EXPECT_THAT(seen, ElementsAre("Zelpar application mounted.", "Queued analytics event 'zc_startup'", "on_mount returned",
                                "Current Zelpar version: ", "Checking the Zelpar version lifecycle.",
                                "attempt_auto_login",
                                "joskivel", "Error reading CLI goal file"));
}

// Holds the automatic sign-in's first line until the checkpoint clean-up has logged from its
// worker thread (or 5 s have passed). The clean-up's job can only run meanwhile when it was
// handed to the worker pool before the sign-in started.
class HoldSignInUntilCleanUp : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  bool cleaned_up_first = false;
  bool scanned = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::unique_lock lock(mutex_);
    if (text.starts_with("cleanup_checkpoints_on_startup")) {
      cleaned_up_ = true;
      changed_.notify_all();
    } else if (text.starts_with("set_project_files")) {
      scanned = true;
    } else if (text.starts_with("attempt_auto_login")) {
      cleaned_up_first = changed_.wait_for(lock, std::chrono::seconds(5), [&] { return cleaned_up_; });
    }
  }
  void flush_() override {}

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool cleaned_up_ = false;
};

TEST_F(AppTest, StartUpScansTheProjectAndCleansCheckpointsBeforeTheSignIn) {
  make_app();  // sets the loggers' levels: attach after it
  auto sink = std::make_shared<HoldSignInUntilCleanUp>();
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers;
  for (const char* name : {"zelpar.checkpoints", "zelpar.login", "zelpar.codebase"}) {
    auto logger = get_logger(name);
    loggers.emplace_back(logger, logger->level());
    logger->set_level(spdlog::level::debug);
    logger->sinks().push_back(sink);
  }
  drive([&](tui::Pilot& pilot) -> Async<void> { co_await startup_finished(pilot); });
  for (auto& [logger, level] : loggers) {
    std::erase(logger->sinks(), sink);
    logger->set_level(level);
  }
  EXPECT_TRUE(sink->scanned);
  EXPECT_TRUE(sink->cleaned_up_first);
}

// An unattended run whose goal file is missing: with --exit-after-goal the application ends
// with status 1; without it, it stays open and the status stays 0. (The run's messages are
// tested with the run itself, tests/zelpar/epic_runs.)
TEST_F(AppTest, AnUnattendedRunOfAMissingFileEndsWithStatus1) {
  get_state().cli_options = {{"goal", "g.md"}, {"exit", true}};
  drive([&](tui::Pilot& pilot) -> Async<void> { co_await pilot.wait_for_exit(); });
  EXPECT_EQ(get_state().exit_status, 1);

  app_.reset();
  reset_state();
  get_project_state().project_root = project_;
  get_state().cli_options = {{"goal", "g.md"}};
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_TRUE(pilot.running());
  });
  EXPECT_EQ(get_state().exit_status, 0);
}

TEST_F(AppTest, NoUnattendedRunWithoutAGoalFile) {
  get_state().cli_options["goal"] = "";
  LogCapture log({""});
  drive([&](tui::Pilot&) -> Async<void> { co_return; });
  EXPECT_FALSE(log.contains("CLI goal"));
  EXPECT_TRUE(get_state().stderr_lines.empty());
}

TEST_F(AppTest, LoggingSettingStartsTheToolCallLog) {
  write_file(home_ / ".zelpar.json", R"({"logging": true})");
  drive([&](tui::Pilot&) -> Async<void> {
    tool_call_logger()->info("probe");
    tool_call_logger()->flush();
    EXPECT_TRUE(fs::exists(log_directory() / "tool_call.log"));
    co_return;
  });
  stop_tool_call_logging();
}

TEST(VersionText, FromTheInstalledVersionOrTheDefault) {
  LogCapture log({""});
  EXPECT_EQ(_version_text([] { return std::string("1.2.3"); }), "(Preview release: v1.2.3)");
  EXPECT_EQ(_version_text([]() -> std::string { throw PackageNotFoundError("zelpar"); }),
            "(Preview Release)");
  EXPECT_EQ(_version_text([]() -> std::string { throw std::runtime_error("broken metadata"); }),
            "(Preview Release)");
  EXPECT_THAT(log.texts(spdlog::level::warn),
              ElementsAre("Could not determine current zelpar version for display. Using default "
                          "message.",
                          "An unexpected error occurred while fetching zelpar version for display: "
                          "broken metadata. Using default message."));
  EXPECT_EQ(installed_version(), "0.1.0");
}

}  // namespace
}  // namespace zelpar::app_testing
