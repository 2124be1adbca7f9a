// The test-command discovery: its prompt (golden file), the "NONE" rule, and the answer as the
// goal's test command only when it is one line that the shell tool's decision lets run.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/frolbane.hpp"

namespace verification_test {
namespace {

using zelpar::LlmFamily;
using zelpar::LlmPurpose;

// The scripted replies for the discovery call are filed under this text, so script(kDiscovery,
// ...) decides what the model answers when frolbane() asks.
const char* const kDiscovery = "single most likely command";

// Every test starts from the value project, a configured test command and other.sh, which leaves
// ran.txt behind if it ever runs, so the last test can show that discovery executes nothing it
// returns.
class Frolbane : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    value_project();
    script_file("other.sh", "touch ran.txt\n");
    set_config("testing", {{"enabled", true}, {"command", "sh run_tests.sh"}});
  }
  std::optional<std::string> discover(Json reply) {
    // Clearing the recorded requests first makes prompt_sent() describe only this discovery, which
    // matters when one test discovers several times in a row.
    stand.clear_requests();
    script(kDiscovery, {std::move(reply)});
    return run(zelpar::frolbane());
  }
};

TEST_F(Frolbane, ThePromptTheToolsAndTheLogLines) {
  index({{"run_tests.sh", "Runs the tests"}, {"tests/a_test.sh", "A test"}},
        {{"tests/", "The tests"}});
  // An allowed answer comes back unchanged as the command.
  EXPECT_EQ(discover(gemini_text("sh run_tests.sh")), "sh run_tests.sh");
  expect_golden("frolbane.txt", prompt_sent());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(tool_names(calls[0]),
            (std::vector<std::string>{"kestrum", "ostravik", "read_file", "elvorask"}));
  EXPECT_EQ(calls[0].policy, zelpar::MCPAccessPolicy::READ_ONLY);
  // The model is the first entry that get_crundel lists for DISCOVER_TESTS with no thinking level
  // and the Gemini family.
  EXPECT_EQ(calls[0].model, std::string(zelpar::ai::get_crundel(LlmPurpose::DISCOVER_TESTS,
                                                                std::nullopt, LlmFamily::GEMINI)
                                            .front()
                                            .name()));
  EXPECT_TRUE(log_.has(spdlog::level::info, "==FROLBANE=="));
  // The debug log holds the whole prompt on one line, its line breaks written as a backslash and
  // n.
  EXPECT_TRUE(log_.has(spdlog::level::debug, "\\n# Task\\nYou are an agent that must determine"));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Testing command: sh run_tests.sh"));
  EXPECT_TRUE(prints().empty());

  // A project without files: the tree is empty.
  index({});
  // With an empty index, the prompt ends on the folder-structure heading and its blank lines, so
  // the tree adds no text.
  discover(gemini_text("NONE"));
  const std::string prompt = prompt_sent();
  const std::string end = "\n\n# Codebase Folder Structure\n\n";
  EXPECT_EQ(prompt.substr(prompt.size() - end.size()), end);
}

TEST_F(Frolbane, NoneAnywhereInAnyCaseMeansNoCommand) {
  // "none" counts in any case and anywhere in the answer, even inside a word: "sh run_tests.sh -k
  // nonempty" also gives no command.
  for (const char* answer : {"NONE", "none", "`NONE`", "NONE.", "sh run_tests.sh -k nonempty"}) {
    EXPECT_EQ(discover(gemini_text(answer)), std::nullopt) << answer;
  }
  EXPECT_TRUE(log_.has(spdlog::level::info, "Testing command: `NONE`"));
}

TEST_F(Frolbane, TheAnswerMustBeOneLineTheShellDecisionAllows) {
  struct Case {
    const char* what;
    Json flags;
    Json reply;
    std::optional<std::string> result;
  };
  // A trailing line break alone is kept and accepted, but any text after a break is refused, even
  // under yolo. An empty reply gives "" rather than no command. Only the flags decide whether sh
  // other.sh passes.
  const std::vector<Case> cases = {
      {"allowed, returned as it came", Json::object(), gemini_text(" sh run_tests.sh \n"),
       " sh run_tests.sh \n"},
      {"an empty answer is the empty text", Json::object(), gemini_text(""), ""},
      {"no answer text is the empty text", Json::object(), gemini_reply(Json::array()), ""},
      {"two lines are refused", {{"yolo", true}}, gemini_text("sh run_tests.sh\nsh other.sh"),
       std::nullopt},
      {"a line break inside is refused", {{"yolo", true}}, gemini_text("sh other.sh\r\n; ls"),
       std::nullopt},
      {"blocked in a fully automatic goal", {{"full_auto", true}}, gemini_text("sh other.sh"),
       std::nullopt},
      {"blocked when unattended", {{"unattended", true}}, gemini_text("sh other.sh"), std::nullopt},
      {"yolo allows it", {{"yolo", true}}, gemini_text("sh other.sh"), "sh other.sh"},
  };
  for (const auto& c : cases) {
    // The issue is rebuilt for each case so flags don't carry over. unattended lives in the
    // workflow state instead, so it is set on every pass and cleared after the loop.
    issue() = base_issue("Make the value right");
    auto& wf = zelpar::get_workflow_state();
    wf.unattended = c.flags.contains("unattended");
    if (c.flags.contains("full_auto")) issue()["full_auto"] = true;
    if (c.flags.contains("yolo")) issue()["yolo"] = true;
    EXPECT_EQ(discover(c.reply), c.result) << c.what;
  }
  zelpar::get_workflow_state().unattended = false;
  // ran.txt is still absent after the yolo case that returned sh other.sh.
  EXPECT_FALSE(exists("ran.txt"));  // the stage runs nothing itself
}

}  // namespace
}  // namespace verification_test
