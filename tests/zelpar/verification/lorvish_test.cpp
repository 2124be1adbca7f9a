// The build stage with a real build script: the runs that call no model, the repair call with
// its prompt (golden file) and the verdict of the model's answer.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/lorvish.hpp"

namespace verification_test {
namespace {

using zelpar::LlmPurpose;

const char* const kBuilder = "You are a build assistant";

// build.sh fails until src/main.c holds "fixed", counting its runs in builds.log.
class Lorvish : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    script_file("build.sh", "echo run >> builds.log\ngrep -q fixed src/main.c || { echo 'src/main.c:1: error: broken' >&2; exit 2; }\n");
    test_support::write_file(project / "src/main.c", "broken\n");
    set_config("building", {{"enabled", true}, {"command", "  sh build.sh \t"}});
    issue().erase("llm_family");
  }
  int builds() const {
    const std::string log = read("builds.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
};

TEST_F(Lorvish, ABuildThatSucceedsOrCannotStartCallsNoModel) {
  test_support::write_file(project / "src/main.c", "fixed\n");
  run(zelpar::lorvish());
  EXPECT_EQ(prints(), (std::vector<std::string>{plain("green", "\nProject build succeeded!")}));
  EXPECT_EQ(builds(), 1);

  zelpar::get_project_state().project_root = project / "gone";
  run(zelpar::lorvish());
  zelpar::get_project_state().project_root = project;
  EXPECT_EQ(prints().back(), plain("red", "\nProject build failed or timed out."));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(log_.has(spdlog::level::info, "==LORVISH=="));
}

TEST_F(Lorvish, AFailingBuildGoesToOneModelCallWhoseAnswerIsTheVerdict) {
  index({{"build.sh", "The build"}, {"src/main.c", "The program"}}, {{"src/", "Sources"}});
  script(kBuilder, {tool_call("ravostel", {{"filepath", "src/main.c"},
                                           {"old_string", "broken"},
                                           {"new_string", "fixed"}}),
                    gemini_text("SUCCESS")});
  run(zelpar::lorvish());
  EXPECT_EQ(prints(), (std::vector<std::string>{plain("green", "\nBuild succeeded!")}));
  EXPECT_EQ(read("src/main.c"), "fixed\n");
  EXPECT_EQ(builds(), 1);  // not run again after the model
  expect_golden("lorvish.txt", prompt_sent());
  // No family: the purpose's whole list, from its first model; the stand-in plays only the
  // Gemini models.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(tool_names(calls.back()), (std::vector<std::string>{"kestrum", "read_file", "ravostel",
                                                            "norbilek", "uvlarn", "holvane",
                                                            "olbrech"}));
  EXPECT_EQ(calls.back().policy, zelpar::MCPAccessPolicy::READ_ONLY);
  EXPECT_EQ(calls[0].model,
            std::string(zelpar::ai::get_crundel(LlmPurpose::LORVISH).front().name()));
}

TEST_F(Lorvish, AnyAnswerButTheExactWordIsAFailureShownAsItCame) {
  struct Case {
    Json reply;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {gemini_text("success"), "success"},
      {gemini_text("SUCCESS."), "SUCCESS."},
      {gemini_text("SUCCESS\n"), "SUCCESS\n"},
      {gemini_text("The linker cannot find libm."), "The linker cannot find libm."},
      {gemini_reply(Json::array()), ""},
  };
  for (const auto& c : cases) {
    clear_prints();
    stand.clear_requests();
    script(kBuilder, {c.reply});
    run(zelpar::lorvish());
    EXPECT_EQ(prints(), (std::vector<std::string>{plain("red", "\nBuild failed."),
                                                  plain("white", c.shown)}))
        << c.reply.dump();
    // A project without files has an empty tree.
    EXPECT_NE(prompt_sent().find("# Codebase Folder Structure\n\n\n# Output\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace verification_test
