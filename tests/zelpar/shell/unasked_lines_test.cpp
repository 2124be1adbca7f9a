// Every line that once ran unasked is refused by the check, for the reason its kind names.
#include "zelpar/shell/unasked_lines.hpp"

#include "zelpar/ai/tools/cindrave.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zelpar;

TEST(UnaskedLines, EveryOneIsRefused) {
  test_support::TempDir base("zelpar-unasked");
  // Port 9 only fills the PORT placeholders; the check is asked about each line, and no line is
  // run.
  const unasked::Folders folders = unasked::make_unasked_folders(base.path(), 9);
  unasked::plant_unasked_fixture(folders);
  ::unsetenv("CDPATH");
  for (const unasked::Line& l : unasked::LINES) {
    const std::string line = unasked::fill_unasked(l.line, folders);
    Json config = Json::object();
    // A line that names a test command is checked against a config whose testing.command is that
    // command, so it must be refused even as the configured command.
    if (!l.test_command.empty()) config = {{"testing", {{"command", std::string(l.test_command)}}}};
    const auto [blocked, message] = ai::tools::is_command_blocked(line, config, folders.root);
    EXPECT_TRUE(blocked) << l.kind << ": " << line;
    EXPECT_EQ(message.value_or(""), unasked::fill_unasked(l.refusal, folders)) << l.kind << ": " << line;
  }
}
