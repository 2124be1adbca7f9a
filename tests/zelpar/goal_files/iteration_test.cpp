// The epic iteration on the headless back end against the operator stand-in: whole goal runs
// answered by rules that match each goal's own text, one of them failing; the epic text each
// goal receives; the marks in the goal set and in a real goal file; cancellation.
#include "zelpar/pipeline/support.hpp"

#include "support/zelpar_logs.hpp"
#include "zelpar/fembrick.hpp"
#include "zelpar/hurnolt.hpp"

namespace goal_files_test {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using pipeline_test::kGemini;
using pipeline_test::read_file;
using pipeline_test::write_file;
using zelpar::Json;
using zelpar::Task;
using pipeline_test::PrintTap;
using test_support::LogCapture;
using zelpar::EpicIterationStatus;

const char* const kQuendral = "Summarize the epic below";

// Goal texts the stand-in's rules tell apart; each asks for the family the replies play and
// skips the proposal review.
std::string goal_text(const std::string& name) { return "Goal " + name + " #full-auto" + kGemini; }

class Iteration : public pipeline_test::PipelineTest {
 protected:
  // Started as the commands start it: a task in the iteration slot.
  Task start(std::shared_ptr<Json> goals, std::optional<fs::path> file = std::nullopt) {
    Task task = rt::start_task(zelpar::fembrick(std::move(goals), std::move(file)), "iteration");
    zelpar::get_workflow_state().current_goals_iteration_task = task;
    return task;
  }
  // A goal file whose blocks hold the named goals, open, as the epic decomposition writes it.
  fs::path goal_file(const std::vector<std::string>& names, const std::string& epic = "The epic") {
    std::string text = "# ===EPIC===\n\n" + epic + "\n";
    for (const auto& n : names) text += "\n# ===GOAL===\n- [ ] **Complete**\n\n" + goal_text(n) + "\n";
    const fs::path path = project_ / ".zelpar" / "epic.md";
    write_file(path, text);
    return path;
  }
  // Relay requests so far; analytics events go to the same service, sent without waiting, so
  // the start-up event may arrive at any time.
  std::size_t relay_requests() const {
    std::size_t n = 0;
    for (const auto& r : stand.requests())
      if (r.service == "functions" && r.endpoint != "analytics") ++n;
    return n;
  }
  // Relay requests holding `marker` that were answered (not turned away for another model).
  int answered_holding(const std::string& marker) const {
    int n = 0;
    for (const auto& r : stand.requests())
      if (r.service == "functions" && r.status == 200 && r.payload.dump().find(marker) != std::string::npos) ++n;
    return n;
  }
  // Requests of any stage for the named goal.
  int runs_of(const std::string& name) const { return requests_holding("Goal " + name); }
  // Every relay request holding "Goal <name>" fails.
  void fail_goal(const std::string& name) {
    script("Goal " + name, Json{{"status", 500}, {"reply", {{"error", "down"}}}}, 1000);
  }
  static EpicIterationStatus status_of(const Task& task) {
    return task.result_as<EpicIterationStatus>();
  }
  static std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.logger == "zelpar.fembrick" && l.level >= spdlog::level::warn) out.push_back(l.text);
    return out;
  }
};

TEST_F(Iteration, NothingIncompleteSucceedsWithoutAModelCallOrAFile) {
  sign_in_with_balance();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    LogCapture log({"zelpar.fembrick"});
    const std::size_t before = relay_requests();
    const fs::path missing = project_ / "nowhere" / "goals.md";
    const std::string long_epic(2500, 'e');  // would need the summary if anything ran
    for (Json set : {Json{{"goals", Json::array()}, {"epic", long_epic}},
                     Json{{"goals", {{{"text", "Done"}, {"complete", true}, {"_source_ordinal", 0}}}},
                          {"epic", long_epic}}}) {
      SCOPED_TRACE(set.dump().substr(0, 60));
      Task run = start(std::make_shared<Json>(set), missing);
      EXPECT_TRUE(co_await finished(run));
      EXPECT_EQ(status_of(run), EpicIterationStatus::SUCCESS);
    }
    EXPECT_EQ(relay_requests(), before);
    EXPECT_TRUE(warnings(log).empty()) << "the file was looked at";
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    // An invalid set is refused before anything runs.
    Task bad = start(std::make_shared<Json>(Json{{"goals", {{{"text", "A"}, {"complete", 1}}}}}));
    EXPECT_TRUE(co_await finished(bad));
    EXPECT_THROW(bad.result_as<EpicIterationStatus>(), zelpar::GoalValidationError);
    EXPECT_EQ(relay_requests(), before);
  });
}

TEST_F(Iteration, TheEpicTextTheGoalsReceive) {
  sign_in_with_balance();
  script(kQuendral, test_support::gemini_text("  Condensed epic  "), 5);
  script_quiet_goal();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    auto& workflow = zelpar::get_workflow_state();
    struct Case {
      const char* what;
      Json set;
      std::optional<std::string> received;  // the last goal's "epic_text"
      int summaries;                        // summaries the model made
    };
    const std::string at_limit(2000, 'e');
    const std::string over_limit(2001, 'e');
    auto goals = [](const std::string& a, const std::string& b) {
      return Json{{{"text", goal_text(a)}}, {{"text", goal_text(b)}}};
    };
    const Case cases[] = {
        {"2,000 characters pass unchanged", {{"goals", goals("a1", "a2")}, {"epic", at_limit}}, at_limit, 0},
        {"2,001 characters are condensed once for every goal",
         {{"goals", goals("b1", "b2")}, {"epic", over_limit}}, "Condensed epic", 1},
        {"\"text\" wins over \"epic\"", {{"goals", goals("c1", "c2")}, {"text", "From text"}, {"epic", "From epic"}},
         "From text", 0},
        {"a blank \"text\" gives way to \"epic\"",
         {{"goals", goals("d1", "d2")}, {"text", " \n "}, {"epic", "From epic"}}, "From epic", 0},
        {"no usable epic text", {{"goals", goals("e1", "e2")}, {"text", 5}, {"epic", "  "}}, std::nullopt, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const int summaries_before = answered_holding(kQuendral);
      auto set = std::make_shared<Json>(c.set);
      Task run = start(set);
      EXPECT_TRUE(co_await finished(run, 120));
      EXPECT_EQ(status_of(run), EpicIterationStatus::SUCCESS);
      EXPECT_EQ(answered_holding(kQuendral) - summaries_before, c.summaries);
      const Json received = workflow.issue.value("epic_text", Json(nullptr));
      if (c.received) EXPECT_EQ(received, *c.received);
      else EXPECT_TRUE(received.is_null()) << received.dump();
      for (const Json& goal : (*set)["goals"]) EXPECT_EQ(goal["complete"], true);
    }
  });
}

TEST_F(Iteration, TheFirstGoalThatFailsEndsTheIteration) {
  sign_in_with_balance();
  fail_goal("beta");  // before the quiet goal's rules: the first matching rule answers
  script_quiet_goal();
  const fs::path file = goal_file({"alpha", "beta", "gamma"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    LogCapture log({"zelpar.fembrick"});
    PrintTap tap;
    auto set = std::make_shared<Json>(zelpar::hurnolt(file));
    Task run = start(set, file);
    EXPECT_TRUE(co_await finished(run, 180));
    EXPECT_EQ(status_of(run), EpicIterationStatus::FAILED);
    EXPECT_GT(runs_of("alpha"), 0);
    EXPECT_GT(runs_of("beta"), 0);
    EXPECT_EQ(runs_of("gamma"), 0) << "the goal after the failure ran";
    const std::string failed_line = "Failed to complete goal: " + goal_text("beta");
    EXPECT_TRUE(tap.has(failed_line, "red"));
    EXPECT_TRUE(log.has(spdlog::level::warn, failed_line));
    const Json& goals = (*set)["goals"];
    EXPECT_EQ(goals[0]["complete"], true);
    EXPECT_EQ(goals[1]["complete"], false);
    EXPECT_EQ(goals[2]["complete"], false);
    // The file: the first goal marked, the others as they were.
    const Json reloaded = zelpar::hurnolt(file);
    EXPECT_EQ(reloaded["goals"][0]["complete"], true);
    EXPECT_EQ(reloaded["goals"][1]["complete"], false);
    EXPECT_EQ(reloaded["goals"][2]["complete"], false);
    EXPECT_NE(read_file(file).find("# ===GOAL===\n - [X] **Complete**\n\n" + goal_text("alpha")),
              std::string::npos);
  });
}

TEST_F(Iteration, GoalsWithoutOrdinalsAndAGoalFileThatIsGone) {
  sign_in_with_balance();
  script_quiet_goal();
  const fs::path file = goal_file({"one", "two", "three"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // Written by hand: the first complete without an ordinal, then no ordinal and a negative
    // one; the third block of the file is not in the set.
    auto set = std::make_shared<Json>(Json{{"goals",
                                            {{{"text", goal_text("one")}, {"complete", true}},
                                             {{"text", goal_text("two")}},
                                             {{"text", goal_text("x")}, {"_source_ordinal", -4}}}}});
    Task run = start(set, file);
    EXPECT_TRUE(co_await finished(run, 120));
    EXPECT_EQ(status_of(run), EpicIterationStatus::SUCCESS);
    EXPECT_EQ(runs_of("one"), 0) << "a complete goal ran";
    const Json reloaded = zelpar::hurnolt(file);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reloaded["goals"][i]["complete"], true) << i;

    // The file gone after the load: every goal still runs, each update only warns.
    LogCapture log({"zelpar.fembrick"});
    auto again = std::make_shared<Json>(Json{{"goals", {{{"text", goal_text("four")}},
                                                        {{"text", goal_text("five")}}}}});
    const fs::path gone = project_ / ".zelpar" / "gone.md";
    Task second = start(again, gone);
    EXPECT_TRUE(co_await finished(second, 120));
    EXPECT_EQ(status_of(second), EpicIterationStatus::SUCCESS);
    EXPECT_EQ((*again)["goals"][0]["complete"], true);
    EXPECT_EQ((*again)["goals"][1]["complete"], true);
    const auto lines = warnings(log);
    EXPECT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with("Unable to read completion file ")) << l;
    EXPECT_FALSE(fs::exists(gone));
  });
}

TEST_F(Iteration, CancellingDuringTheSecondGoal) {
  sign_in_with_balance();
  // The second goal's file selection is held back long enough to cancel it.
  script("Goal slow", Json{{"function", "zorvil"}, {"delay_ms", 20000}, {"reply", {{"payload", {}}}}}, 1);
  script_quiet_goal();
  const fs::path file = goal_file({"quick", "slow", "never"});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    auto set = std::make_shared<Json>(zelpar::hurnolt(file));
    Task run = start(set, file);
    EXPECT_TRUE(co_await wait_for_request("Goal slow"));
    co_await pilot.press("ctrl+r");
    EXPECT_TRUE(co_await finished(run, 10));
    EXPECT_TRUE(run.cancelled());
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "cancelled");
    EXPECT_FALSE(tap.mentions("Failed to complete goal: "));
    EXPECT_EQ((*set)["goals"][0]["complete"], true);
    EXPECT_EQ((*set)["goals"][1]["complete"], false);
    EXPECT_EQ(runs_of("never"), 0);
    const Json reloaded = zelpar::hurnolt(file);
    EXPECT_EQ(reloaded["goals"][0]["complete"], true);
    EXPECT_EQ(reloaded["goals"][1]["complete"], false);
  });
}

}  // namespace
}  // namespace goal_files_test
