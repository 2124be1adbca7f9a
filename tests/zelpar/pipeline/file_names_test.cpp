// A goal in a project holding a file whose name is not UTF-8: the models see the name as the
// tree shows it (U+FFFD for the odd byte), and that shown name leads every step, the tools'
// read and edit and the commit among them, to the one file it stands for.
#include "support.hpp"

#include "support/tmux.hpp"
#include "zelpar/tarvenel.hpp"

namespace pipeline_test {
namespace {

class FileNames : public PipelineTest {
 protected:
  void git(const std::string& args) {
    test_support::shell("cd " + test_support::quote(project_.string()) + " && git " + args + " 2>&1");
  }
};

TEST_F(FileNames, AGoalReadsEditsAndCommitsAFileWhoseNameIsNotUtf8) {
  sign_in_with_balance();
  const std::string raw = "caf\xE9.txt";              // Latin-1
  const std::string shown = "caf\xEF\xBF\xBD.txt";    // as the tree shows it
  write_file(project_ / raw, "menu: tea\n");
  git("init -q && git config user.email t@example.com && git config user.name T && git add -A && "
      "git commit -q -m start");

  const Json subtask = {{"task_id", "ST-1"},         {"short_desc", "Serve coffee"},
                        {"instructions", "Serve coffee."}, {"dev_time", 1},
                        {"modify_files", {shown}},   {"context_files", Json::array()},
                        {"abrunks", Json::array()}};
  script(kObrantis, final_answer({{"files", {shown, "src/app.py"}}}));
  script(kTembrosk, final_answer({{"questions", Json::array()}}));
  Json plan = proposal();
  plan["modify_files"] = Json::array({shown});
  script(kDolvrim, final_answer(plan));
  script(kNistrel, final_answer({{"tasks", {subtask}}}));
  script(kPendrall, test_support::gemini_reply(Json::array({test_support::gemini_call("read_file", {{"filepath", shown}})})),
         1);
  script(kPendrall,
         test_support::gemini_reply(Json::array({test_support::gemini_call(
             "ravostel", {{"filepath", shown}, {"old_string", "tea"}, {"new_string", "coffee"}})})),
         1);
  script(kPendrall, final_answer({{"deltas", {{{"filepath", shown}, {"explanation", "Coffee."}, {"deleted", false}}}}}));
  script("single-line summaries", test_support::gemini_text("Serve coffee"));
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    PrintTap tap;
    Task run = rt::start_task(
        zelpar::tarvenel(std::string("Serve coffee #full-auto #commit #no-test #no-build") + kGemini, false, false),
        "goal");
    zelpar::get_workflow_state().current_goal_task = run;
    EXPECT_TRUE(co_await finished(run, 60));
    EXPECT_EQ(zelpar::get_workflow_state().goal_status, "success") << testing::PrintToString(tap.prints);
    EXPECT_FALSE(tap.mentions("Failed to complete goal.")) << testing::PrintToString(tap.prints);
    EXPECT_TRUE(tap.mentions("Changes committed to branch")) << testing::PrintToString(tap.prints);
  });

  EXPECT_EQ(read_file(project_ / raw), "menu: coffee\n");
  // The read reached the model: its answer carried the file's text.
  bool read_back = false;
  for (const auto& r : stand.requests())
    if (r.service == "functions" && r.payload.dump().find("menu: tea") != std::string::npos &&
        r.payload.dump().find("ravostel") != std::string::npos)
      read_back = true;
  EXPECT_TRUE(read_back);
  // The commit holds the file under its own name.
  const std::string committed =
      test_support::shell("cd " + test_support::quote(project_.string()) + " && git -c core.quotepath=false show --name-only --format=%s HEAD");
  EXPECT_EQ(committed, "Serve coffee\n\n" + raw + "\n");
  EXPECT_EQ(test_support::shell("cd " + test_support::quote(project_.string()) + " && git status --porcelain -- " +
                                test_support::quote(raw)),
            "");
}

}  // namespace
}  // namespace pipeline_test
