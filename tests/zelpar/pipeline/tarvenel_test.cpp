// The goal pipeline's frame on the headless back end against the operator stand-in: the
// sign-in and balance stops, the clarification rules, the order of the steps, the success,
// failure and cancellation paths with their statuses, events and the withdrawn permissions,
// the developer-time line, and the preparation of the issue record.
#include "support.hpp"

#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>

namespace pipeline_test {
namespace {

using test_support::AnalyticsWatch;
using test_support::LogCapture;

class Tarvenel : public PipelineTest {
 protected:
  // Runs the pipeline as the goal command does: the task in the goal slot.
  Task start_goal(const std::string& text, bool continue_previous = false, bool epic = false) {
    Task task = rt::start_task(zelpar::tarvenel(text, continue_previous, epic), "goal");
    zelpar::get_workflow_state().current_goal_task = task;
    return task;
  }
  // Waits for the run's end, accepting the proposal review whenever it asks.
  Async<bool> finished_accepting(const Task& run, tui::Pilot& pilot, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!run.done()) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      if (zelpar::get_workflow_state().input_mode == InputMode::PICKER && app().input_future &&
          !app().input_future->done()) {
        co_await pilot.press("y");
      }
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
};

// Runs the same goal twice, first with nobody signed in and then with only a user id set, and
// expects both runs to stop at the sign-in check. The user id set for the second pass is never
// cleared inside the loop.
TEST_F(Tarvenel, SignInStopsTheRunBeforeAnythingElse) {
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    for (bool with_user_id : {false, true}) {
      SCOPED_TRACE(with_user_id ? "a user id without an ID token" : "nobody signed in");
      if (with_user_id) zelpar::get_state().auth.user_id = "someone";
      // Each pass first grants permissions and sets the status to "success", so the later checks
      // show that the stopped run withdrew the permissions and cleared the status itself.
      grant_permissions();
      zelpar::get_workflow_state().goal_status = "success";
      Task run = start_goal("Add a login page\n#focus(src)");
      EXPECT_TRUE(co_await finished(run));
      EXPECT_FALSE(run.cancelled());
      EXPECT_TRUE(tap.has("\nYou must be logged in to use Zelpar.", "red"));
      EXPECT_EQ(zelpar::get_workflow_state().goal_status, std::nullopt);
      // The typed goal, including its directive line, is written to the last-goal file before the
      // sign-in check stops the run.
      EXPECT_EQ(read_file(project_ / zelpar::LAST_GOAL_FILE), "Add a login page\n#focus(src)");
      expect_permissions_withdrawn();
      expect_prompt_back();
    }
    // Neither pass prints the goal heading, so the sign-in stop comes before the goal is
    // announced.
    EXPECT_FALSE(tap.mentions("Working on the following"));
  });
  // A sign-in stop sends no success, failure or low-balance event.
  EXPECT_EQ(events.count("zc_goal_success") + events.count("zc_goal_fail") + events.count("zc_low_balance"), 0);
}

TEST_F(Tarvenel, ALowBalanceStopsTheRunThroughTheRealGate) {
  // Signs in with a small balance, so the real balance gate is the one that refuses the run, not a
  // scripted answer.
  const std::string uid = sign_in_with_balance(0.10);
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task run = start_goal("Add a login page");
    EXPECT_TRUE(co_await finished(run));
    // This guard keeps prints.back() from being called on an empty vector when nothing was
    // printed.
    if (tap.prints.empty()) {
      ADD_FAILURE() << "nothing printed";
      co_return;
    }
    // The refusal must be the very last print, coming after whatever the gate itself printed.
    EXPECT_EQ(tap.prints.back(), (std::pair<std::string, std::string>{
                                     "\nInsufficient balance, unable to continue.", "red"}));
    EXPECT_GT(tap.prints.size(), 1u) << "the balance gate prints its own lines first";
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, std::nullopt);
    EXPECT_EQ(read_file(project_ / zelpar::LAST_GOAL_FILE), "Add a login page");
    expect_prompt_back();
  });
  // Exactly one low-balance event is expected, and its payload must hold the signed-in user's id.
  const auto low = events.of("zc_low_balance");
  ASSERT_EQ(low.size(), 1u);
  EXPECT_NE(low[0].dump().find(uid), std::string::npos);
  EXPECT_EQ(events.count("zc_goal_success") + events.count("zc_goal_fail"), 0);
}

// Goes through six directive combinations. #clarify turns clarification back on over either skip
// directive. When #full-auto and #no-clarify are both given, only the full-auto skip line is
// printed.
TEST_F(Tarvenel, ClarificationRules) {
  sign_in_with_balance();
  script_quiet_goal();
  const std::string full_auto_line = "\n#full-auto directive detected. Skipping clarification step.";
  const std::string no_clarify_line = "\n#no-clarify directive detected. Skipping clarification step.";
  struct Case {
    const char* directives;
    bool clarifies;
    const char* line;  // the yellow skip line, or none
  };
  // For example, " #full-auto #no-clarify" gives no kTembrosk request and only the "full" yellow
  // line.
  const Case cases[] = {
      {"", true, nullptr},
      {" #full-auto", false, "full"},
      {" #full-auto #clarify", true, nullptr},
      {" #no-clarify", false, "no"},
      {" #no-clarify #clarify", true, nullptr},
      {" #full-auto #no-clarify", false, "full"},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.directives);
      // Requests are cleared for each case, so requests_holding counts only that case's run.
      stand.clear_requests();
      PrintTap tap;
      // A goal that is not full-auto waits for the proposal review: accept it.
      Task run = start_goal(std::string("Add a page") + c.directives + kGemini);
      // Waits with finished_accepting because runs that are not full-auto stop at the proposal
      // review.
      EXPECT_TRUE(co_await finished_accepting(run, pilot));
      EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
      // Clarification counts as having run exactly when some request held kTembrosk.
      EXPECT_EQ(requests_holding(kTembrosk) > 0, c.clarifies);
      // When c.line is null, the && stops before std::string(c.line) is built from a null pointer,
      // so that case expects neither skip line.
      EXPECT_EQ(tap.has(full_auto_line, "yellow"), c.line && std::string(c.line) == "full");
      EXPECT_EQ(tap.has(no_clarify_line, "yellow"), c.line && std::string(c.line) == "no");
      // No answers were recorded, so the files were selected once.
      EXPECT_EQ(requests_holding(kObrantis), 1);
    }
  });
}

TEST_F(Tarvenel, AGoalRunsItsStepsInOrderAndEndsInSuccess) {
  const std::string uid = sign_in_with_balance();
  // With an estimate of 0, no savings line is printed and the developer-time total must not move.
  script_quiet_goal(0);  // no estimate worth a line
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    grant_permissions();
    const double dev_time_before = zelpar::get_state().usage.total_dev_time;
    const std::string typed = std::string("Add a page #full-auto #no-test #no-build #no-commit") + kGemini;
    // The goal is padded with blank lines and spaces, yet the heading shows the bare typed text,
    // so the run trims surrounding whitespace before echoing it.
    Task run = start_goal("  \n " + typed + "\n\n");
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_EQ(zelpar::get_workflow_state().workflow_mode, "goal");
    // The heading, the typed text between rules, then the steps after the code in their order,
    // then the success line.
    const test_support::Prints in_order = {
        {"\nWorking on the following goal:\n", "green"},
        {"---\n\n" + typed + "\n\n---", "markdown"},
        {"\nSkipping codebase indexing due to --no-index flag.", "yellow"},
        {"\nSaved goal context to .zelpar/prev_goal_context.md", "blue"},
        {"\n#no-test directive detected; skipping testing.", "yellow"},
        {"\nLinting not enabled (enable with /linting).", "yellow"},
        {"\n#no-build directive detected; skipping build.", "yellow"},
        {"\nno-commit directive detected, skipping commit.", "yellow"},
        {"\nTask completed! Zel on! 🤘", "green"}};
    // Each search starts at the previous match, so the listed lines must come in this order while
    // other prints may fall between them.
    auto at = tap.prints.begin();
    for (const auto& line : in_order) {
      at = std::find(at, tap.prints.end(), line);
      EXPECT_NE(at, tap.prints.end()) << line.first << "\n" << testing::PrintToString(tap.prints);
      // Stops at the first missing line, because searching on from end() would report every later
      // line as missing too.
      if (at == tap.prints.end()) break;
    }
    EXPECT_TRUE(fs::exists(project_ / zelpar::PREV_GOAL_CONTEXT_FILE));
    EXPECT_FALSE(tap.mentions("You saved"));
    // An estimate of 0 adds nothing to total_dev_time.
    EXPECT_EQ(zelpar::get_state().usage.total_dev_time, dev_time_before);
    EXPECT_FALSE(tap.mentions("Failed to complete goal."));
    EXPECT_FALSE(tap.mentions("Epic goals"));
    expect_permissions_withdrawn();
    expect_prompt_back();
    // The file list was rescanned for this run.
    const auto files = zelpar::get_project_state().project_files.get();
    EXPECT_TRUE(files);
    // Returns early so that an empty result is not dereferenced after the non-fatal check above
    // fails.
    if (!files) co_return;
    EXPECT_NE(std::find(files->begin(), files->end(), "src/app.py"), files->end());
  });
  // Exactly one success event is sent, carrying the user id, and no failure event is sent.
  const auto success = events.of("zc_goal_success");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_NE(success[0].dump().find(uid), std::string::npos);
  EXPECT_EQ(events.count("zc_goal_fail"), 0);
}

TEST_F(Tarvenel, AFailingStepEndsTheRunAsAFailure) {
  const std::string uid = sign_in_with_balance();
  // A saved previous-goal context plus continue_previous=true makes the run condense that context
  // through kDusperin before anything else.
  write_file(project_ / zelpar::PREV_GOAL_CONTEXT_FILE, "## Goal\nAdd the signup page\n");
  // The condensing call fails (no model answers); the first attempt is held back a little so
  // that the run can be given permissions while it waits.
  stand.load_script(Json{{"replies", Json::array({{{"match", kDusperin},
                                                   {"status", 500},
                                                   {"delay_ms", 500},
                                                   {"reply", {{"error", "busy"}}}}})}});
  AnalyticsWatch events(stand);
  std::optional<LogCapture> log;  // made after the start-up, which sets the loggers' levels
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    log.emplace(std::vector<std::string>{"zelpar.tarvenel"});
    PrintTap tap;
    // The second argument, true, makes this run continue the previous goal.
    Task run = start_goal(std::string("Continue the signup work") + kGemini, true);
    // Waits until the condensing request has reached the relay, so the spinner message can be
    // checked while that call is still pending.
    EXPECT_TRUE(co_await wait_for_request(kDusperin));
    EXPECT_EQ(app().spinner_message, "Summarising previous goal context");
    // Permissions are granted during the 500 ms hold, so the check below shows that the failure
    // path withdraws them.
    grant_permissions();
    EXPECT_TRUE(co_await finished(run));
    EXPECT_FALSE(run.cancelled());
    EXPECT_NO_THROW(run.result());  // a failure is reported, not raised
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "failure");
    EXPECT_TRUE(tap.has("\nFailed to complete goal.", "red"));
    EXPECT_FALSE(tap.mentions("Working on the following"));
    EXPECT_FALSE(tap.mentions("Task completed!"));
    expect_permissions_withdrawn();
    expect_prompt_back();
  });
  // The failure line is also logged at error level, using the same text that was printed.
  EXPECT_TRUE(log->has(spdlog::level::err, "\nFailed to complete goal."));
  const auto fail = events.of("zc_goal_fail");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_NE(fail[0].dump().find(uid), std::string::npos);
  // The failure event carries a "reason" field alongside the user id.
  EXPECT_NE(fail[0].dump().find("\"reason\""), std::string::npos) << fail[0].dump();
  EXPECT_EQ(events.count("zc_goal_success"), 0);
  EXPECT_EQ(requests_holding(kObrantis), 0) << "no step after the preparation ran";
}

// The preparation's index refresh meets a database that refuses the rows (as a full disk
// does): the run ends as a failure, the reason in red before the failure line, and no stage
// after the preparation asks its model.
TEST_F(Tarvenel, AnIndexThatCannotBeStoredFailsThePreparationWithItsReason) {
  sign_in_with_balance();
  // Removing no_index makes the preparation refresh the index, where other tests see the skip line
  // instead.
  zelpar::get_state().cli_options.erase("no_index");
  // Before the app starts, a trigger is put on file_summaries that aborts every insert with the
  // full-disk message, so storing any summary fails.
  rt::run([this]() -> Async<void> {
    // The folder must exist before the database file inside it can be opened.
    fs::create_directories(project_ / zelpar::ZELPAR_DIR);
    zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.fetch_all(
        "CREATE TRIGGER full_disk BEFORE INSERT ON file_summaries BEGIN SELECT RAISE(ABORT, 'database or disk is "
        "full'); END");
  }());
  const Json summary = test_support::openai_marquelin({{"summary", "Summary: a project file."},
                                                       {"short_summary", "A project file."},
                                                       {"dependencies", Json::array()},
                                                       {"functions", Json::array()}});
  // Summary requests are matched by their "Filepath: " text and answered with a well-formed
  // summary, so the failure can only come from storing it.
  stand.load_script(Json{{"replies", Json::array({test_support::matching(summary, "Filepath: ", 20)})}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task run = start_goal(std::string("Add a page") + kGemini);
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "failure");
    // rfind with position 0 tests for a prefix. The reason line must start with the store-failure
    // text and carry the database's own message.
    const auto reason = std::find_if(tap.prints.begin(), tap.prints.end(), [](const auto& p) {
      return p.second == "red" && p.first.rfind("\nCould not store the summary of ", 0) == 0 &&
             p.first.find("database or disk is full") != std::string::npos;
    });
    const auto failed = std::find(tap.prints.begin(), tap.prints.end(),
                                  std::pair<std::string, std::string>{"\nFailed to complete goal.", "red"});
    EXPECT_NE(reason, tap.prints.end()) << testing::PrintToString(tap.prints);
    EXPECT_NE(failed, tap.prints.end());
    // Both iterators point into the same vector, so this checks that the reason is printed before
    // the failure line.
    EXPECT_LT(reason, failed);
    EXPECT_FALSE(tap.mentions("Task completed!"));
    expect_prompt_back();
  });
  EXPECT_EQ(requests_holding(kObrantis), 0) << "no step after the preparation ran";
}

TEST_F(Tarvenel, CtrlRCancelsTheRunAndPassesTheCancellationOn) {
  sign_in_with_balance();
  write_file(project_ / zelpar::PREV_GOAL_CONTEXT_FILE, "## Goal\nAdd the signup page\n");
  // The condensing reply is held for 5000 ms, longer than the 10 s wait below allows for the reply
  // path, so the run can only end by being cancelled while it is pending.
  script(kDusperin, Json{{"function", "zorvil"}, {"delay_ms", 5000}, {"reply", {{"payload", {}}}}}, 1);
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task run = start_goal(std::string("Continue the signup work") + kGemini, true);
    EXPECT_TRUE(co_await wait_for_request(kDusperin));
    grant_permissions();
    // Ctrl+R is pressed while the condensing call is still waiting.
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(run, 10));
    // The task ends as cancelled rather than returning, so the cancellation reaches the run's
    // caller.
    EXPECT_TRUE(run.cancelled());
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
    EXPECT_TRUE(co_await wait_for_line("Zelpar has been reset, enter a command to continue."));
    EXPECT_FALSE(tap.mentions("Failed to complete goal."));
    expect_permissions_withdrawn();
    expect_prompt_back();
  });
  // A cancelled run sends neither a success nor a failure event.
  EXPECT_EQ(events.count("zc_goal_success") + events.count("zc_goal_fail"), 0);
}

// A stop reverts nothing; one yellow line names the files the goal had changed by then. Before
// the preparation the issue record is still the previous goal's: its files are not named.
TEST_F(Tarvenel, CtrlRNamesTheFilesTheStoppedGoalHadChanged) {
  const std::string uid = sign_in_with_balance();
  const std::string line = "\nThe stopped goal had already changed these files, which are left as they are: ";
  // Each window scripts the relay, names the point at which Ctrl+R is pressed, and gives the file
  // list the stop line should show, or no line at all.
  struct Window {
    const char* name;
    std::function<void()> script_it;
    std::function<Async<bool>()> reached;
    std::optional<std::string> files;  // the line's list, or no line
  };
  const std::vector<Window> windows = {
      {"during the code writing, after two edits",
       [&] {
         script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
         script(kDolvrim, final_answer(proposal()));
         script(kNistrel, final_answer({{"tasks", Json::array()}}));
         // kPendrall's first reply carries two tool calls: one writes src/new.py and one edits
         // src/app.py with ravostel.
         script(kPendrall,
                test_support::gemini_reply(Json::array(
                    {test_support::gemini_call("write_file", {{"filepath", "src/new.py"}, {"contents", "NEW = 1\n"}}),
                     test_support::gemini_call("ravostel", {{"filepath", "src/app.py"},
                                                            {"old_string", "'hi'"},
                                                            {"new_string", "'hello'"}})})),
                1);
         Json held = final_answer({{"deltas", Json::array()}});
         held["delay_ms"] = 20000;
         // The second kPendrall reply is held for 20 s, so the run is still writing code when the
         // stop comes.
         script(kPendrall, held, 1);
       },
       [&]() -> Async<bool> {
         // The second kPendrall request follows the first reply's edits, so both files are in the
         // record when Ctrl+R lands.
         co_return co_await until([&] { return requests_holding(kPendrall) >= 2; });
       },
       "src/new.py, src/app.py"},
      {"during the balance check",
       [&] {
         // The issue record still holds a previous goal's file, and the stop line must not name
         // it.
         zelpar::get_workflow_state().issue["modified_files"] = Json::array({"src/earlier.py"});
         // This billing record, together with the auto_charge setting, sends the balance check to
         // take_payment, which is held for 20 s so the run is stopped inside the check.
         stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "1500000"}}},
                                               {"stripe_customer_id", {{"stringValue", "cus_123"}}},
                                               {"stripe_payment_method_id", {{"stringValue", "pm_456"}}}});
         zelpar::get_state().user_settings = {{"balance", {{"auto_charge", true}}}};
         stand.load_script({{"overrides", {{"take_payment", Json::array({{{"delay_ms", 20000},
                                                                          {"reply", {{"success", true}}}}})}}}});
       },
       [&]() -> Async<bool> {
         // This window is reached as soon as any take_payment request has been seen.
         co_return co_await until([&] {
           for (const auto& r : stand.requests())
             if (r.endpoint == "take_payment") return true;
           return false;
         });
       },
       std::nullopt},
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (const Window& w : windows) {
      SCOPED_TRACE(w.name);
      // Each window scripts its replies before its run starts.
      w.script_it();
      PrintTap tap;
      Task run = start_goal(std::string("Add a module #full-auto") + kGemini);
      EXPECT_TRUE(co_await w.reached());
      co_await pilot.press("ctrl+r");
      EXPECT_TRUE(co_await finished(run, 10));
      EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
      if (w.files) {
        EXPECT_TRUE(tap.has(line + *w.files, "yellow")) << testing::PrintToString(tap.prints);
      } else {
        EXPECT_FALSE(tap.mentions("The stopped goal")) << testing::PrintToString(tap.prints);
      }
      expect_prompt_back();
    }
  });
  // Left as the model made them.
  EXPECT_EQ(read_file(project_ / "src" / "new.py"), "NEW = 1\n");
  EXPECT_EQ(read_file(project_ / "src" / "app.py"), "print('hello')\n");
}

TEST_F(Tarvenel, AnEpicRunStopsAfterItsDecomposition) {
  sign_in_with_balance();
  script_quiet_goal();
  // The kFarlusk reply gives a slug of "shop" and a single goal.
  script(kFarlusk, final_answer({{"slug", "shop"},
                                 {"goals", {{{"short_desc", "Cart"}, {"text", "Add a cart."}, {"dev_time", 3}}}}}));
  AnalyticsWatch events(stand);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    // The epic record is seeded with old values so the checks below show that the run replaced
    // them.
    zelpar::get_workflow_state().epic = Json{{"text", "an earlier epic"}, {"file", "old.md"}};
    Task run = start_goal(std::string("Build the shop #full-auto") + kGemini, false, true);
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_EQ(zelpar::get_workflow_state().workflow_mode, "epic");
    const Json& epic = zelpar::get_workflow_state().epic;
    EXPECT_NE(epic.value("text", ""), "an earlier epic");
    // The default "old.md" makes this check fail when the new record has no "file" key at all.
    EXPECT_NE(epic.value("file", "old.md"), "old.md");
    EXPECT_EQ(epic.value("slug", ""), "shop");
    EXPECT_TRUE(tap.has("\nWorking on the following epic:\n", "green"));
    EXPECT_TRUE(tap.has("\nEpic goals created and saved. Zel on! 🤘", "green"));
    EXPECT_FALSE(tap.mentions("Task completed!"));
    EXPECT_FALSE(tap.mentions("Saved goal context"));
    EXPECT_FALSE(tap.mentions("You saved"));
    expect_prompt_back();
  });
  // An epic run stops after its decomposition, so it sends no proposal or code requests and saves
  // no goal context.
  EXPECT_EQ(requests_holding(kDolvrim) + requests_holding(kPendrall), 0) << "no proposal, no code";
  EXPECT_FALSE(fs::exists(project_ / zelpar::PREV_GOAL_CONTEXT_FILE));
  // Expects exactly 1 from count_once("zc_goal_success", 1).
  EXPECT_EQ(events.count_once("zc_goal_success", 1), 1);
}

// With epic_input_restoration_owned set, the run leaves the prompt disabled. The flag is reset at
// the end so that later code sees the default.
TEST_F(Tarvenel, AnEpicOwningThePromptKeepsIt) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    zelpar::get_workflow_state().epic_input_restoration_owned = true;
    Task run = start_goal("Add a page");  // stops at the sign-in check
    EXPECT_TRUE(co_await finished(run));
    EXPECT_TRUE(app().input->disabled()) << "the run gave the prompt back";
    zelpar::get_workflow_state().epic_input_restoration_owned = false;
  });
}

// Removing .zelparrc makes the run initialise the project first. The run continues the previous
// goal while no previous context file exists.
TEST_F(Tarvenel, FirstUseInitialisesTheProjectAndContinuingWithoutContextStoresNone) {
  sign_in_with_balance();
  script_quiet_goal();
  fs::remove(project_ / ".zelparrc");
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task run = start_goal(std::string("Add a page #full-auto") + kGemini, true);
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_TRUE(tap.has("\nZelpar has not been initialised for this codebase.", "default"));
    EXPECT_TRUE(tap.has("Initialisation will now begin which might take some time, please be patient, "
                        "this only needs to be done once.",
                        "default"));
    EXPECT_TRUE(tap.has("\nCodebase initialised successfully!", "green"));
    EXPECT_TRUE(fs::exists(project_ / ".zelparrc"));
    // Once by the initialisation, once by the preparation.
    EXPECT_EQ(std::count(tap.prints.begin(), tap.prints.end(),
                         std::pair<std::string, std::string>{
                             "\nSkipping codebase indexing due to --no-index flag.", "yellow"}),
              2);
    const Json& issue = zelpar::get_workflow_state().issue;
    // Continuing with no saved context stores the key with a null value.
    EXPECT_TRUE(issue.contains("prev_goal_context") && issue["prev_goal_context"].is_null());

    // Initialised now, and not continuing: neither line again, and no context key.
    tap.prints.clear();
    run = start_goal(std::string("Add another page #full-auto") + kGemini);
    EXPECT_TRUE(co_await finished(run));
    EXPECT_FALSE(tap.mentions("has not been initialised"));
    // A run that does not continue the previous goal leaves no prev_goal_context key at all.
    EXPECT_FALSE(zelpar::get_workflow_state().issue.contains("prev_goal_context"));
  });
}

}  // namespace
}  // namespace pipeline_test
