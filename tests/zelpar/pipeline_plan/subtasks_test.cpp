// The subtask split of a large plan and the list the code-writing step announces it with.
#include "support.hpp"

namespace pipeline_plan_test {
namespace {

// short_desc is left out when given null, so a missing description can be tested. An empty string
// is kept.
Json subtask(const std::string& id, Json short_desc) {
  Json task = {{"task_id", id},
               {"instructions", "Steps of " + id},
               {"modify_files", {"src/app.py"}},
               {"context_files", Json::array()},
               {"abrunks", Json::array()},
               {"dev_time", 8}};
  if (!short_desc.is_null()) task["short_desc"] = std::move(short_desc);
  return task;
}

TEST_F(PlanTest, OnlyAnEstimateAboveSixteenHoursIsSplit) {
  // Captures only the zelpar.tarvenel logger, so the error count below concerns that logger alone.
  test_support::LogCapture logs({"zelpar.tarvenel"}, {.root = false});
  const Json tasks = {subtask("t1", "Add the parser"), subtask("t2", "Wire it up")};
  // Three cases ask but only two answers exist: 16.5 gets the two tasks, 17 gets the empty list,
  // and 40 finds none left.
  script({answer_for(kNistrel, {{"tasks", tasks}}), answer_for(kNistrel, {{"tasks", Json::array()}})});
  struct Case {
    const char* name;
    Json proposal;  // null: none in the issue
    Json dev_time;  // null: none in the issue
    bool asks;
  };
  const Json plan = {{"text", "1. Plan."}};
  // Traced: no proposal, an empty one, no estimate, or exactly 16 make no request. 16.5 is above
  // the limit and asks.
  const Case cases[] = {
      {"no proposal", nullptr, 40, false},
      {"an empty proposal", Json::object(), 40, false},
      {"no estimate", plan, nullptr, false},
      {"exactly sixteen hours", plan, 16, false},
      {"sixteen and a half", plan, 16.5, true},
      {"the stage has no subtasks", plan, 17, true},
      {"the stage fails", plan, 40, true},
  };
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each round clears the keys it sets, so one case's list or estimate cannot leak into the
      // next.
      issue().erase("task_sequence");
      issue().erase("proposal");
      issue().erase("dev_time");
      if (!c.proposal.is_null()) issue()["proposal"] = c.proposal;
      if (!c.dev_time.is_null()) issue()["dev_time"] = c.dev_time;
      // The spinner message reads "Before" until a request replaces it with "Generating subtasks".
      // It stays "Before" when no split is asked for.
      app().disable_input("Before");
      const int before = calls_of(kNistrel);
      Task step = start_goal(zelpar::run_nistrel());
      EXPECT_TRUE(co_await finished(step, 60));
      EXPECT_EQ(outcome_of(step), "ok");
      EXPECT_EQ(calls_of(kNistrel) > before, c.asks);
      EXPECT_EQ(app().spinner_message, c.asks ? "Generating subtasks" : "Before");
    }
    // None of the cases prints, whether it splits, skips or fails.
    EXPECT_TRUE(printed.empty());
  });
  // The last case found no answer left: logged, not raised, no list.
  EXPECT_FALSE(issue().contains("task_sequence"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "nistrel failed"));
  // Only the case left without an answer logs an error.
  EXPECT_EQ(logs.at(spdlog::level::err).size(), 1u);
}

TEST_F(PlanTest, TheSplitStoresTheListAsTheModelWroteIt) {
  const Json tasks = {subtask("t1", "Add the parser"), subtask("t2", "Wire it up")};
  script({answer_for(kNistrel, {{"tasks", tasks}}), answer_for(kNistrel, {{"tasks", Json::array()}})});
  issue()["proposal"] = {{"text", "1. Plan."}};
  issue()["dev_time"] = 16.5;
  run_app([&](tui::Pilot& pilot) -> Async<void> {
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_nistrel())));
    EXPECT_EQ(issue()["task_sequence"], tasks);
    EXPECT_EQ(calls_of(kNistrel), 1);

    // The second answer is an empty list, stored as an empty list rather than left absent.
    issue()["dev_time"] = 17;
    EXPECT_TRUE(co_await finished(start_goal(zelpar::run_nistrel())));
    EXPECT_EQ(issue()["task_sequence"], Json::array());

    // An estimate that is no number is the pipeline's to handle.
    issue()["dev_time"] = "lots";
    Task step = start_goal(zelpar::run_nistrel());
    EXPECT_TRUE(co_await finished(step));
    EXPECT_NE(outcome_of(step), "ok");
    EXPECT_FALSE(step.cancelled());
    EXPECT_EQ(calls_of(kNistrel), 2);
  });
}

TEST_F(PlanTest, TheSubtaskListOneOrSeveral) {
  // Plain prints, no application needed.
  zelpar::set_console_hooks(test_support::print_into(printed));
  const std::string heading = "\nZelpar will now work through the following subtasks:";
  struct Case {
    const char* name;
    Json tasks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"one subtask", Json::array({subtask("t1", "Add the parser")}), {"Add the parser"}},
      {"several, one without a description",
       Json::array({subtask("t1", "Add parser"), subtask("t2", nullptr), subtask("t3", "Update docs"), subtask("t4", "")}),
       {"Add parser", "Update docs"}},
      {"none described", Json::array({subtask("t1", nullptr), subtask("t2", nullptr)}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printed.clear();
    // The return value counts the printed lines. t2 (no short_desc) and t4 (empty) are skipped,
    // and the heading prints even when no line follows.
    EXPECT_EQ(zelpar::_list_tasks(c.tasks), static_cast<int>(c.lines.size()));
    Prints expected = {{heading, "green"}};
    // Each line is two spaces, a box-drawing horizontal line and the description.
    for (const auto& l : c.lines) expected.push_back({"  \u2500 " + l, "default"});
    EXPECT_EQ(printed, expected);
  }
  // An element that is no record is its caller's error.
  EXPECT_THROW(zelpar::_list_tasks(Json::array({subtask("t1", "A"), "t2"})), std::exception);
}

}  // namespace
}  // namespace pipeline_plan_test
