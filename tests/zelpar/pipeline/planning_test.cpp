// The frame around the planning steps: the files are selected again only after answered
// questions, and the developer-time line of a successful goal with its number formats.
#include "support.hpp"

#include "zelpar/env.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <limits>

namespace pipeline_test {
namespace {

class Planning : public PipelineTest {
 protected:
  // The index of the last relay request holding `marker`, or -1.
  int last_request_holding(const std::string& marker) const {
    // `i` counts only relay requests, so the index is a position among those, and -1 means none
    // held the marker.
    int index = -1, i = 0;
    for (const auto& r : stand.requests()) {
      if (r.service != "functions") continue;
      // A later match overwrites an earlier one, so the last match wins.
      if (r.payload.dump().find(marker) != std::string::npos) index = i;
      ++i;
    }
    return index;
  }
  Task start_goal(const std::string& text) {
    Task task = rt::start_task(zelpar::tarvenel(text), "goal");
    // The run is recorded as the workflow's current goal task before the test awaits it.
    zelpar::get_workflow_state().current_goal_task = task;
    return task;
  }
};

TEST_F(Planning, FilesAreSelectedAgainOnlyAfterAnsweredQuestions) {
  sign_in_with_balance();
  // The first questions request gets one question, and every later one gets none, so no questions
  // follow the rewrite.
  script(kTembrosk, final_answer({{"questions", {"Which page?"}}}), 1);
  script(kTembrosk, final_answer({{"questions", Json::array()}}));
  script(kIlvestra, final_answer({{"clarified_goal", "Add the /login page"}}));
  script_quiet_goal();
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task run = start_goal(std::string("Add a page") + kGemini);
    // The run now waits for the answer to "Which page?".
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    EXPECT_EQ(requests_holding(kObrantis), 1) << "one selection before the questions";
    co_await pilot.type("/login");
    co_await pilot.press("ctrl+s");
    EXPECT_TRUE(co_await wait_for_line("Is there anything else you'd like to add?"));
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::WAITING_FOR_TEXT));
    // A blank answer to the catch-all question is recorded as "No", as `expected` shows.
    co_await pilot.press("ctrl+s");  // left blank
    // The proposal picker; "y" accepts the proposal.
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER));
    co_await pilot.press("y");
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    const Json expected = {{{"question", "Which page?"}, {"answer", "/login"}},
                           {{"question", zelpar::CATCH_ALL_QUESTION}, {"answer", "No"}}};
    EXPECT_EQ(zelpar::get_workflow_state().issue["clarification"], expected);
  });
  EXPECT_EQ(requests_holding(kObrantis), 2);
  // Stage order is compared by relay-request index: rewrite, then the second selection, then the
  // proposal.
  EXPECT_GT(last_request_holding(kObrantis), last_request_holding(kIlvestra))
      << "the second selection follows the rewrite";
  EXPECT_LT(last_request_holding(kObrantis), last_request_holding(kDolvrim));
}

TEST_F(Planning, TheDeveloperTimeLine) {
  sign_in_with_balance();
  // `rate` is Json so that both an integer 100 and a double 100.0 are tried; both show as "100",
  // while a fractional rate shows two decimals.
  struct Case {
    Json rate;
    double dev_time;
    const char* saving;
    const char* rate_shown;
  };
  // The proposal's estimate is in whole hours.
  const Case cases[] = {
      {100, 2, "$200", "100"},
      {100.0, 3, "$300", "100"},
      {87.5, 2, "$175", "87.50"},
      {102.88, 12, "$1,235", "102.88"},  // a saving of 1234.56
      {62.5, 1, "$62", "62.50"},         // half a dollar rounds to even
  };
  script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
  // Each rule answers a single request, so the n-th goal gets the n-th case's estimate.
  for (const Case& c : cases) script(kDolvrim, final_answer(proposal(c.dev_time)), 1);
  script(kPendrall, final_answer({{"deltas", Json::array()}}));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    // The running total starts from what the session held at startup.
    double total = zelpar::get_state().usage.total_dev_time;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.saving + std::string(" at ") + c.rate.dump());
      PrintTap tap;
      // The rate is read from the project config on each run, so changing it between goals takes
      // effect.
      zelpar::get_project_state().project_config["dev_rate"] = c.rate;
      Task run = start_goal(std::string("Add a page #full-auto") + kGemini);
      EXPECT_TRUE(co_await finished(run));
      EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
      const test_support::Prints line = {
          {"\nPS: You saved ~" + zelpar::format_hours_to_h_m(c.dev_time) +
               " of developer time, saving you ~",
           "white"},
          {c.saving, "green"},
          {std::string(" [$") + c.rate_shown + "/h]", "default"}};
      // The three spans must appear next to each other and in this order.
      const auto at = std::search(tap.prints.begin(), tap.prints.end(), line.begin(), line.end());
      EXPECT_NE(at, tap.prints.end()) << testing::PrintToString(tap.prints);
      // Printed after the success line.
      const auto done = std::find(tap.prints.begin(), tap.prints.end(),
                                  std::pair<std::string, std::string>{"\nTask completed! Zel on! 🤘", "green"});
      EXPECT_LT(done, at);
      total += c.dev_time;
      // Each successful goal adds its estimate to the session total, e.g. 2 + 3 + 2 + 12 + 1 = 20
      // hours over the five cases.
      EXPECT_DOUBLE_EQ(zelpar::get_state().usage.total_dev_time, total);
    }
  });
}

// The saving at any size: no conversion to a 64-bit integer, which failed from 2^63 on.
TEST(WholeDollars, RoundedToEvenAndGroupedAtAnySize) {
  // Ties go to the even number (0.5→0, 2.5→2, -1234.5→-1,234), and large doubles print every exact
  // digit.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {0.5, "0"},
      {1.5, "2"},
      {2.5, "2"},
      {999.5, "1,000"},
      {1234.56, "1,235"},
      {-1234.5, "-1,234"},
      {9223372036854775808.0, "9,223,372,036,854,775,808"},  // 2^63
      {1e20, "100,000,000,000,000,000,000"},
      {1e23, "99,999,999,999,999,991,611,392"},  // the double nearest to 1e23, exactly
      {std::numeric_limits<double>::infinity(), "inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(zelpar::format_whole_dollars(amount), text) << amount;
  const std::string largest = zelpar::format_whole_dollars(std::numeric_limits<double>::max());
  EXPECT_EQ(largest.rfind("179,769,313,486,231,570,", 0), 0u) << largest;
  // 309 digits make 103 groups of three, with 102 commas between them: 411 characters.
  EXPECT_EQ(largest.size(), 309u + 102u);  // 309 digits, a comma between each group of three
}


TEST_F(Planning, TheFileListIsRescannedInTheBackgroundAfterASuccess) {
  sign_in_with_balance();
  script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
  script(kDolvrim, final_answer(proposal()));
  // The first code-stage reply writes a new file through the tool; the second reply reports it.
  script(kPendrall,
         test_support::gemini_reply(Json::array({test_support::gemini_call(
             "write_file", {{"filepath", "src/new.py"}, {"contents", "print('new')\n"}})})),
         1);
  script(kPendrall,
         final_answer({{"deltas", {{{"filepath", "src/new.py"}, {"explanation", "Added"}, {"deleted", false}}}}}),
         1);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    Task run = start_goal(std::string("Add a module #full-auto") + kGemini);
    EXPECT_TRUE(co_await finished(run));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success");
    EXPECT_EQ(read_file(project_ / "src" / "new.py"), "print('new')\n");
    // Nothing else adds the new file to the list: the rescan that the run left running does.
    bool listed = false;
    // The loop polls for up to 500 × 0.02 s, about 10 seconds.
    for (int i = 0; i < 500 && !listed; ++i) {
      // The list can be empty before the first scan ends, hence the check before searching it.
      const auto files = zelpar::get_project_state().project_files.get();
      listed = files && std::find(files->begin(), files->end(), "src/new.py") != files->end();
      if (!listed) co_await rt::sleep(0.02);
    }
    EXPECT_TRUE(listed);
  });
}

}  // namespace
}  // namespace pipeline_test
