// The completions reached through the editor's own key handling, in the application on the
// headless screen: typed keys end sessions, Tab goes to the right completion per mode.
#include "zelpar/editor/support.hpp"

namespace zelpar::editor_testing {
namespace {

namespace uc = platform::unicode;

class EditorTab : public EditorTest {
 protected:
  // The editor's text with "|" at the cursor.
  std::string shown() {
    std::string text = editor().text();
    const std::size_t at =
        uc::byte_offset(text, static_cast<std::size_t>(editor()._cursor_absolute_index()));
    return text.insert(at, "|");
  }
};

TEST_F(EditorTab, CommandsCycleAndTypingEndsTheSession) {
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await pilot.type("/mc");
    co_await pilot.press("tab");
    EXPECT_EQ(shown(), "/mcp |");
    co_await pilot.press("tab", "tab");
    EXPECT_EQ(shown(), "/mcp reload |");
    co_await pilot.press("shift+tab");
    EXPECT_EQ(shown(), "/mcp list |");
    co_await pilot.type("x");
    co_await pilot.press("tab");  // nothing begins "/mcp list x": the text area indents
    EXPECT_EQ(shown(), "/mcp list x |");
    EXPECT_THAT(fakes().calls, ::testing::IsEmpty());
  });
}

TEST_F(EditorTab, DirectivesThenPathsInTheGoalPrompt) {
  get_project_state().project_files = std::vector<std::string>{"src/main.py", "docs/setup.md"};
  drive([&](tui::Pilot& pilot) -> Async<void> {
    mode() = InputMode::WAITING_FOR_GOAL;
    co_await pilot.type("fix @s");
    co_await pilot.press("tab", "tab");
    EXPECT_EQ(shown(), "fix @src/main.py|");
    co_await pilot.type(" #no-");
    co_await pilot.press("tab");
    EXPECT_EQ(shown(), "fix @src/main.py #no-build |");
    co_await pilot.press("tab");
    EXPECT_EQ(shown(), "fix @src/main.py #no-clarify |");
    // The chat offers no directive completion and has no "@" session: the text area indents
    // to the next multiple of four columns.
    mode() = InputMode::CHAT;
    co_await pilot.press("tab");
    EXPECT_EQ(shown(), "fix @src/main.py #no-clarify    |");
  });
}

}  // namespace
}  // namespace zelpar::editor_testing
