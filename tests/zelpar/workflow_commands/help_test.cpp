// "/help" and "/clear" typed into the application: the built-in reference against its golden
// file (spans, styles and the two links, also on the screen's cells), the detail of one command
// from the readme the stand-in serves, and the output log emptied.
#include "support.hpp"

#include "platform/tui/log.hpp"
#include "zelpar/deployment.hpp"

#include <fstream>
#include <sstream>

namespace workflow_test {
namespace {

// One message as a golden line: its spans as `style "text"` (JSON-quoted), joined by " + ".
std::string golden_line(const MessageTap::Spans& spans) {
  std::string out;
  for (const auto& [style, text] : spans) {
    if (!out.empty()) out += " + ";
    out += style + " " + Json(text).dump();
  }
  return out;
}

std::vector<std::string> read_golden(const std::string& name) {
  std::ifstream in(fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/workflow_commands/golden" / name);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// A message of one span (made outside coroutines: g++ 12 mishandles string-literal arrays
// forwarded inside them).
MessageTap::Spans one(std::string style, std::string text) {
  return {{std::move(style), std::move(text)}};
}
std::vector<MessageTap::Spans> messages(std::vector<std::pair<std::string, std::string>> list) {
  std::vector<MessageTap::Spans> out;
  for (auto& [style, text] : list) out.push_back(one(style, text));
  return out;
}

class Help : public WorkflowTest {
 protected:
  // The messages printed by one command line.
  Async<std::vector<MessageTap::Spans>> messages_of(tui::Pilot& pilot, const std::string& line) {
    MessageTap tap;
    co_await command(pilot, line);
    co_return tap.messages;
  }
};

TEST_F(Help, TheReferenceIsTheGoldenOneEveryTime) {
  const auto deployment = zelpar::get_deployment();
  std::vector<std::string> expected = read_golden("help.txt");
  for (std::string& line : expected) {
    replace_all(line, "{readme_url}", deployment->readme_url);
    replace_all(line, "{terms_url}", deployment->terms_url);
  }
  ASSERT_EQ(expected.size(), 47u);
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    for (int call = 0; call < 2; ++call) {
      SCOPED_TRACE(call);
      std::vector<std::string> got;
      for (const auto& spans : co_await messages_of(pilot, "/help")) got.push_back(golden_line(spans));
      EXPECT_EQ(got, expected);
    }

    // On the screen, each address carries its link over every cell, and the lead none.
    const std::vector<std::string> addresses = {deployment->readme_url, deployment->terms_url};
    for (const std::string& address : addresses) {
      SCOPED_TRACE(address);
      bool seen = false;
      for (int y = 0; y < screen().terminal().height(); ++y) {
        const std::string row = screen().row(y);
        const std::size_t at = row.find(address);
        if (at == std::string::npos) continue;
        seen = true;
        const int x = static_cast<int>(at);  // the rows before the address are ASCII
        EXPECT_EQ(screen().cell(x, y).link(), address);
        EXPECT_EQ(screen().cell(x + static_cast<int>(address.size()) - 1, y).link(), address);
        EXPECT_EQ(screen().cell(x - 2, y).link(), "");
      }
      EXPECT_TRUE(seen) << screen().text();
    }
  });
}

TEST_F(Help, OneCommandFromTheReadme) {
  stand.set_document("/docs/README.md",
                     {.body = "# Zelpar\n\n## Command Reference\n\n### /goal\nRuns a **goal** end to end.\n\n"
                              "### /empty\n\n### /Mixed\nWritten with a capital.\n",
                      .content_type = "text/markdown"});
  const std::vector<MessageTap::Spans> expected =
      messages({{"green", "\n/goal"}, {"markdown", "Runs a **goal** end to end."}});
  const std::vector<std::string> lines = {"/help goal", "/help /goal", "/help GOAL", "/help //goal", "/help goal now"};
  const std::vector<std::pair<std::string, std::string>> missing = {
      {"/help nosuch", "\nCommand '/nosuch' not recognized."},
      {"/help /", "\nCommand '/' not recognized."},
      {"/help empty", "\nCommand '/empty' not recognized."},   // an entry with no text
      {"/help Mixed", "\nCommand '/mixed' not recognized."},   // the key keeps its capital
  };
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_TRUE(co_await until([] { return zelpar::get_state().command_ref.contains("/goal"); }));
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      EXPECT_EQ(co_await messages_of(pilot, line), expected);
    }
    // Rendered as Markdown: no asterisks, the strong word in bold.
    const std::string text = log_text();
    EXPECT_NE(text.find("\n/goal\nRuns a goal end to end.\n"), std::string::npos) << text;
    bool bold = false;
    for (int y = 0; y < screen().terminal().height() && !bold; ++y) {
      const std::size_t at = screen().row(y).find("Runs a goal");
      if (at != std::string::npos) bold = screen().cell(static_cast<int>(at) + 7, y).bold();
    }
    EXPECT_TRUE(bold) << screen().text();

    for (const auto& [line, message] : missing) {
      SCOPED_TRACE(line);
      const auto expected_error = messages({{"red", message}});
      EXPECT_EQ(co_await messages_of(pilot, line), expected_error);
    }
  });
}

TEST_F(Help, BeforeAnyReadmeEveryNameIsUnknown) {
  const auto expected = messages({{"red", "\nCommand '/goal' not recognized."}});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_TRUE(zelpar::get_state().command_ref.empty());
    EXPECT_EQ(co_await messages_of(pilot, "/help goal"), expected);
  });
}

// ---- /clear ------------------------------------------------------------------------------

TEST_F(WorkflowTest, ClearEmptiesTheLogWhichTakesTheNextOutput) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    EXPECT_FALSE(log_lines().empty());  // the welcome
    {
      MessageTap tap;
      co_await command(pilot, "/clear");
      EXPECT_TRUE(tap.messages.empty());
    }
    EXPECT_TRUE(log_lines().empty());
    // Again, on the empty log.
    co_await command(pilot, "/clear");
    EXPECT_TRUE(log_lines().empty());
    EXPECT_EQ(screen().row(0), "");

    co_await command(pilot, "/help nosuch");
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"", "Command '/nosuch' not recognized."}));
    // On the screen too: the first row with text.
    std::string first;
    for (int y = 0; y < screen().terminal().height() && first.empty(); ++y) first = screen().row(y);
    EXPECT_NE(first.find("Command '/nosuch' not recognized."), std::string::npos) << screen().text();
    expect_prompt_back();
  });
}

}  // namespace
}  // namespace workflow_test
