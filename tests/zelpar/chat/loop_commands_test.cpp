// Chat commands as the loop hands them over: the first input prepares the chat even when it is
// a chat command, chat commands in any case reach their handlers and are neither echoed nor
// recorded, and "/end", "/quit" and "/exit" end chat mode only.
#include "support.hpp"

#include "support/files.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"

#include <gmock/gmock.h>

namespace chat_test {
namespace {

const Json kGreeting = record("assistant", "How can I help?");

class ChatLoopCommands : public ChatTest {};

TEST_F(ChatLoopCommands, AFirstSaveSavesOnlyTheGreeting) {
  auto& chat = zelpar::get_chat_state();
  chat.jovrenta = Json::array({record("system", "old"), record("user", "earlier")});
  chat.visible_jovrenta = Json::array({record("user", "earlier")});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    const std::size_t before = printed.size();
    EXPECT_TRUE(co_await exchange(pilot, "/SAVE first"));
    EXPECT_EQ(test_support::read_file(project / zelpar::ZELPAR_DIR / "first.md"), "### Zelpar\nHow can I help?\n");
    EXPECT_EQ(chat.visible_jovrenta, Json::array({kGreeting}));
    EXPECT_EQ(chat.jovrenta.size(), 2u);
    for (const auto& p : printed_since(before)) EXPECT_NE(p.second, "blue") << p.first;  // no echo

    // "/thinking" in capitals too; the level is shown, nothing recorded.
    EXPECT_TRUE(co_await exchange(pilot, "/Thinking MAX"));
    EXPECT_EQ(chat.thinking_level, zelpar::ThinkingLevel::MAX);
    EXPECT_EQ(chat.jovrenta.size(), 2u);
    EXPECT_EQ(requests_holding(kChat), 0u);

    // "/end" ends chat mode with the conversation kept.
    EXPECT_TRUE(co_await exchange_until_done(pilot, "/end now"));
    EXPECT_EQ(printed.back(), Print("\nChat session ended.", "yellow"));
    EXPECT_EQ(chat.thinking_level, zelpar::ThinkingLevel::DEFAULT);
    EXPECT_EQ(chat.visible_jovrenta, Json::array({kGreeting}));
    expect_prompt_back();
  });
}

TEST_F(ChatLoopCommands, AFirstEndPreparesTheChatAndQuitAndExitEndOnlyTheChat) {
  auto& chat = zelpar::get_chat_state();
  chat.jovrenta = Json::array({record("system", "old"), record("user", "earlier")});
  drive([&](tui::Pilot& pilot) -> Async<void> {
    co_await startup_finished(pilot);
    start_chat();
    EXPECT_TRUE(co_await chat_waits());
    EXPECT_TRUE(co_await exchange_until_done(pilot, "/end"));
    EXPECT_THAT(chat.jovrenta[0]["content"].get<std::string>(), ::testing::HasSubstr(kChat));
    EXPECT_EQ(chat.jovrenta.size(), 2u);
    expect_prompt_back();

    for (const char* word : {"/quit", "/EXIT"}) {
      start_chat(true);
      EXPECT_TRUE(co_await chat_waits());
      EXPECT_TRUE(co_await exchange_until_done(pilot, word)) << word;
      EXPECT_EQ(printed.back(), Print("\nChat session ended.", "yellow"));
      EXPECT_TRUE(pilot.running()) << word;
      expect_prompt_back();
    }
  });
}

}  // namespace
}  // namespace chat_test
