// Chat history compaction against the stand-in's summary model: the threshold (at it nothing
// happens, one token over it compacts), the tool traffic removed, the block chosen step by
// step (the worked examples), the summary record in place of the block, the failure paths, and
// records whose content is not text.
#include "support.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/env.hpp"

namespace chat_test {
namespace {

using zelpar::CHAT_TOKEN_THRESHOLD;
using zelpar::ai::count_tokens;

// A text of exactly `tokens` tokens (" cat" is one token, and so is each repeat of it).
std::string text_of_tokens(long tokens) {
  std::string out;
  out.reserve(static_cast<std::size_t>(tokens) * 4);
  for (long i = 0; i < tokens; ++i) out += " cat";
  return out;
}

// system, the greeting, then user and assistant alternating from index 2; the last is a user
// record when n is odd.
Json worked_history(int n) {
  Json h = Json::array({record("system", "S"), record("assistant", "How can I help?")});
  for (int i = 2; i < n; ++i) h.push_back(record(i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i)));
  return h;
}

// Pads record `at` of `h` so that the history counts exactly `total` tokens.
void pad_to(Json& h, std::size_t at, long total) {
  const long rest = zelpar::_count_history_tokens(h) - count_tokens(h[at]["content"].get<std::string>());
  h[at]["content"] = h[at]["content"].get<std::string>() + text_of_tokens(total - rest - count_tokens(h[at]["content"].get<std::string>()));
  ASSERT_EQ(zelpar::_count_history_tokens(h), total);
}

TEST(CompactionBlock, TheWorkedExamplesAndTheEmptyAnswers) {
  using zelpar::_select_compaction_block;
  using Block = zelpar::CompactionBlock;
  EXPECT_EQ(count_tokens(text_of_tokens(1000)), 1000);
  // n = 13: start 6 stays, end 8 (a user record) moves forward to 9.
  EXPECT_EQ(_select_compaction_block(worked_history(13), 3), Block(6L, 9L));
  // n = 15: start 7 (an assistant record) moves back to 6, end 9 stays.
  EXPECT_EQ(_select_compaction_block(worked_history(15), 3), Block(6L, 9L));

  const Block none{std::nullopt, std::nullopt};
  EXPECT_EQ(_select_compaction_block(Json::array({record("system", "a"), record("system", "b")}), 2), none);
  EXPECT_EQ(_select_compaction_block(Json::array(), 0), none);
  Json users = Json::array({record("system", "s")});
  for (int i = 0; i < 12; ++i) users.push_back(record("user", "u"));
  EXPECT_EQ(_select_compaction_block(users, 3), none);
  // No assistant record after the first user record.
  Json late = Json::array({record("system", "s")});
  for (int i = 0; i < 6; ++i) late.push_back(record("assistant", "a"));
  for (int i = 0; i < 6; ++i) late.push_back(record("user", "u"));
  EXPECT_EQ(_select_compaction_block(late, 3), none);
  // The start moves forward past the greeting when nothing before the middle is a user record.
  Json forward = Json::array({record("system", "s"), record("assistant", "g"), record("assistant", "a"),
                              record("user", "u"), record("assistant", "a"), record("user", "u")});
  EXPECT_EQ(_select_compaction_block(forward, 1), Block(3L, 4L));
  // A record without a role is an error of the caller's history.
  EXPECT_THROW(_select_compaction_block(Json::array({Json{{"content", "x"}}}), 1), std::exception);
}

class Compaction : public planning_test::StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    logs.emplace(std::vector<std::string>{}, test_support::LogCaptureOptions{true, spdlog::level::debug});
  }
  void TearDown() override {
    logs.reset();
    StageTest::TearDown();
  }
  void compact() { run(zelpar::compact_jovrenta_if_needed()); }
  Json& history() { return zelpar::get_chat_state().jovrenta; }
  std::size_t summary_requests() const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.prompt.rfind(kSummary, 0) == 0;
    return n;
  }
  std::optional<test_support::LogCapture> logs;
};

TEST_F(Compaction, AtTheThresholdNothingHappensAndOneTokenMoreCompacts) {
  script(kSummary, Json::array({answer_text("- they talked")}));
  Json h = worked_history(13);
  pad_to(h, 3, CHAT_TOKEN_THRESHOLD);
  history() = h;
  compact();
  EXPECT_EQ(history(), h);
  EXPECT_EQ(summary_requests(), 0u);

  // One token more: records 6 to 9 become the summary.
  h[3]["content"] = h[3]["content"].get<std::string>() + " cat";
  ASSERT_EQ(zelpar::_count_history_tokens(h), CHAT_TOKEN_THRESHOLD + 1);
  history() = h;
  zelpar::get_chat_state().visible_jovrenta = Json::array({record("user", "seen")});
  compact();
  Json expected = h;
  expected.erase(expected.begin() + 6, expected.begin() + 10);
  expected.insert(expected.begin() + 6,
                  record("assistant", "### Conversation Summary (4 messages summarized)\n\n- they talked"));
  EXPECT_EQ(history(), expected);
  EXPECT_EQ(history().size(), 10u);
  EXPECT_EQ(zelpar::get_chat_state().visible_jovrenta, Json::array({record("user", "seen")}));
  EXPECT_TRUE(logs->has(spdlog::level::info, "Compacting chat history due to token limit exceedance."));

  // The request: the block's records, role in capitals, one line each, with every default.
  ASSERT_EQ(summary_requests(), 1u);
  EXPECT_EQ(calls.back().prompt,
            std::string(kSummary) + " of the following conversation segment:\n\n"
                                    "USER: m6\nASSISTANT: m7\nUSER: m8\nASSISTANT: m9");
  EXPECT_FALSE(calls.back().params.contains("tools"));
  EXPECT_EQ(calls.back().policy, zelpar::MCPAccessPolicy::READ_ONLY);
}

TEST_F(Compaction, TheSecondWorkedExampleReplacesTheBlockInPlace) {
  script(kSummary, Json::array({answer_text("- summary")}));
  Json h = worked_history(15);
  pad_to(h, 2, CHAT_TOKEN_THRESHOLD + 50);
  history() = h;
  compact();
  ASSERT_EQ(history().size(), 12u);
  EXPECT_EQ(history()[5], h[5]);
  EXPECT_EQ(history()[6], record("assistant", "### Conversation Summary (4 messages summarized)\n\n- summary"));
  EXPECT_EQ(history()[7], h[10]);
  EXPECT_EQ(history().back(), h.back());  // the new user message is never summarised
}

TEST_F(Compaction, ToolTrafficGoesEvenWhenNothingIsSummarised) {
  // Over the threshold with only 6 user and assistant records: tool traffic removed, no summary.
  Json h = Json::array({record("system", "S"), record("assistant", "How can I help?"), record("user", "q")});
  h.push_back(Json{{"role", "assistant"}, {"content", "calling"}, {"tool_calls", Json::array({{{"id", "1"}}})}});
  h.push_back(Json{{"role", "tool"}, {"content", text_of_tokens(CHAT_TOKEN_THRESHOLD)}});
  h.push_back(Json{{"role", "assistant"}, {"content", "kept"}, {"tool_calls", Json::array()}});
  h.push_back(Json{{"role", "assistant"}, {"content", "kept too"}});
  h.push_back(record("user", text_of_tokens(CHAT_TOKEN_THRESHOLD)));
  history() = h;
  compact();
  EXPECT_EQ(history(), Json::array({h[0], h[1], h[2], h[5], h[6], h[7]}));
  EXPECT_EQ(summary_requests(), 0u);
}

TEST_F(Compaction, ContentThatIsNotTextCountsAsEmpty) {
  script(kSummary, Json::array({answer_text("- short")}));
  Json h = worked_history(13);
  h[6]["content"] = nullptr;
  h[7]["content"] = Json::array({{{"type", "text"}, {"text", "parts"}}});
  h[8].erase("content");
  EXPECT_EQ(zelpar::_count_history_tokens(h), zelpar::_count_history_tokens(worked_history(13)) -
                                                  count_tokens("m6") - count_tokens("m7") - count_tokens("m8"));
  pad_to(h, 2, CHAT_TOKEN_THRESHOLD + 1);
  history() = h;
  compact();
  ASSERT_EQ(history().size(), 10u);
  EXPECT_EQ(history()[6]["content"], "### Conversation Summary (4 messages summarized)\n\n- short");
  EXPECT_EQ(calls.back().prompt, std::string(kSummary) + " of the following conversation segment:\n\n"
                                                         "USER: \nASSISTANT: \nUSER: \nASSISTANT: m9");
}

TEST_F(Compaction, AFailedOrEmptySummaryLeavesTheHistory) {
  Json h = worked_history(13);
  h.insert(h.begin() + 3, Json{{"role", "tool"}, {"content", "x"}});
  pad_to(h, 2, CHAT_TOKEN_THRESHOLD + 10);
  Json without_tool = h;
  without_tool.erase(without_tool.begin() + 3);

  // An empty answer: nothing logged, nothing summarised (the tool record stays removed).
  script(kSummary, Json::array({answer_text("")}));
  history() = h;
  compact();
  EXPECT_EQ(history(), without_tool);
  EXPECT_TRUE(logs->at(spdlog::level::err).empty());

  // Every model failing (no reply left): one error line, without a traceback.
  history() = h;
  compact();
  EXPECT_EQ(history(), without_tool);
  std::vector<std::string> errors;
  for (const auto& t : logs->at(spdlog::level::err))
    if (t.rfind("Error generating compaction summary: ", 0) == 0) errors.push_back(t);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("Traceback"), std::string::npos);
}

TEST_F(Compaction, AnEmptyOrAbsentHistoryIsLeftAlone) {
  history() = nullptr;
  compact();
  EXPECT_TRUE(history().is_null());
  history() = Json::array();
  compact();
  EXPECT_EQ(history(), Json::array());
}

}  // namespace
}  // namespace chat_test
