// The prompt helpers of utils: change records and clarification rounds as prompt text, and
// the project's AGENTS.md read only when it is a regular file inside the project.
#include "zelpar/utils.hpp"

#include "zelpar/exceptions.hpp"
#include "zelpar/state.hpp"

#include "support/files.hpp"
#include "support/zelpar_logs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using zelpar::Json;

// Each record becomes a line "- path: explanation", with " (deleted)" after the path when deleted
// is true. Non-object entries are skipped, and a missing explanation leaves nothing after the
// colon. Lines are joined by newlines with no trailing newline.
TEST(PromptTexts, ChangeRecordsOneLineEach) {
  const Json deltas = Json::array({
      {{"filepath", "src/a.py"}, {"explanation", "Added the parser."}, {"deleted", false}},
      {{"filepath", "old.txt"}, {"explanation", "No longer used."}, {"deleted", true}},
      "not a record",
      {{"filepath", "b.py"}},
  });
  EXPECT_EQ(zelpar::collate_deltas(deltas),
            "- src/a.py: Added the parser.\n- old.txt (deleted): No longer used.\n- b.py: ");
  // Both an empty array and null give an empty string.
  EXPECT_EQ(zelpar::collate_deltas(Json::array()), "");
  EXPECT_EQ(zelpar::collate_deltas(nullptr), "");
}

// Rounds are numbered from 1 in list order, each as a Q line and an A line, with a blank line
// between rounds and none at the end.
TEST(PromptTexts, ClarificationRoundsNumberedInOrder) {
  const Json rounds = Json::array({{{"question", "Which page?"}, {"answer", "Login"}},
                                   {{"question", "Tests?"}, {"answer", "Yes"}}});
  EXPECT_EQ(zelpar::print_clarification(rounds),
            "Q1: Which page?\nA1: Login\n\nQ2: Tests?\nA2: Yes");
  EXPECT_EQ(zelpar::print_clarification(Json::array()), "");
  // A round without an answer throws instead of printing a partial round.
  EXPECT_THROW(zelpar::print_clarification(Json::array({{{"question", "Only?"}}})),
               std::exception);
}

// Each test gets two fresh folders, one as the project root and one outside it, and both are
// removed afterwards.
class AgentsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::fresh_test_dir("zelpar-agents");
    outside = test_support::fresh_test_dir("zelpar-agents-outside");
  }
  void TearDown() override {
    fs::remove_all(root);
    fs::remove_all(outside);
  }
  fs::path root, outside;
};

TEST_F(AgentsFile, ReadsOnlyARegularFileInsideTheProject) {
  // With no AGENTS.md the result is nullopt, not an empty string.
  EXPECT_EQ(zelpar::get_agents_file_contents(root), std::nullopt);

  test_support::write_file(root / "AGENTS.md", "Use tabs.\n");
  EXPECT_EQ(zelpar::get_agents_file_contents(root), "Use tabs.\n");

  // A link to another file inside the project is followed.
  fs::remove(root / "AGENTS.md");
  test_support::write_file(root / "docs/agents.md", "Inside.");
  // The relative target resolves against the link's folder, so it points at root/docs/agents.md,
  // which stays inside the project.
  fs::create_symlink("docs/agents.md", root / "AGENTS.md");
  EXPECT_EQ(zelpar::get_agents_file_contents(root), "Inside.");

  // Bytes that are not UTF-8 are replaced, so the prompt stays valid JSON text.
  fs::remove(root / "AGENTS.md");
  test_support::write_file(root / "AGENTS.md", std::string("a\xff" "b"));
  // The invalid byte is replaced by U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(zelpar::get_agents_file_contents(root), "a\xef\xbf\xbd" "b");
}

TEST_F(AgentsFile, ALinkOutOfTheProjectAFolderOrAFifoCountAsNone) {
  // The rejection reasons are logged on the zelpar.utils logger, which the capture collects for
  // the checks below.
  test_support::LogCapture log({"zelpar.utils"});
  test_support::write_file(outside / "secret.txt", "do not send");
  // An absolute link to a file in the sibling folder.
  fs::create_symlink(outside / "secret.txt", root / "AGENTS.md");
  EXPECT_EQ(zelpar::get_agents_file_contents(root), std::nullopt);
  EXPECT_TRUE(log.contains("leads outside the project folder"));

  fs::remove(root / "AGENTS.md");
  fs::create_directory(root / "AGENTS.md");
  // A folder named AGENTS.md is also refused.
  EXPECT_EQ(zelpar::get_agents_file_contents(root), std::nullopt);

  fs::remove(root / "AGENTS.md");
  // ASSERT, because the check below means nothing unless the FIFO really exists.
  ASSERT_EQ(::mkfifo((root / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(zelpar::get_agents_file_contents(root), std::nullopt);  // returns, never blocks
  EXPECT_TRUE(log.contains("not a regular file"));
}

}  // namespace
