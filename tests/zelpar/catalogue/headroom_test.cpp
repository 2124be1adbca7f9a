// The context headroom check: its boundaries, the mirrored-size rule and its log lines.
#include "zelpar/ai/headroom.hpp"

#include "support.hpp"
#include "zelpar/ai/llm.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace zelpar::ai {
namespace {

// A prompt of exactly n tokens: "a" then " a" repeated, one token each.
std::string prompt_of(std::int64_t n) {
  // For n of zero the empty string is returned, because the code below always emits a leading "a",
  // which is already one token.
  if (n == 0) return "";
  std::string text = "a";
  // "a" plus n-1 copies of " a" is 2n-1 characters, so one reservation of 2n covers the whole
  // prompt. For n = 700001 that is 1400002 bytes.
  text.reserve(static_cast<std::size_t>(2 * n));
  // The loop starts at 1 because the first token was written before it.
  for (std::int64_t i = 1; i < n; ++i) text += " a";
  return text;
}

// Captures what the root logger writes while it lives.
class RootLogCapture {
 public:
  // The current default logger is saved first so that the destructor can put it back after the
  // capture ends.
  RootLogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // "%l|%v" writes the level name, a bar and the message, so a captured line reads
    // "info|Skipping ...". The tests compare those lines character for character, including the
    // trailing newline.
    sink->set_pattern("%l|%v");
    auto logger = std::make_shared<spdlog::logger>("", sink);
    // Trace level lets every record through, so an unexpected line of any level shows up in
    // text().
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  // Restoring on scope exit means each braced block in a test sees only the lines written inside
  // it.
  ~RootLogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

// Stand-in members for shapes the catalogue itself lacks.
const LlmModelEntry NO_SIZE{"TEST_NO_SIZE", {.id = "test-none", .family = LlmFamily::QWEN}};
// No context_size of its own, so the effective size comes from the named member: 500000, as
// EffectiveContextSize asserts.
const LlmModelEntry MIRROR_WITHOUT_SIZE{
    "TEST_MIRROR", {.id = "test/mirror", .family = LlmFamily::OPENROUTER,
                    .replica_of = "GROK_4_6_MEDIUM"}};
// Its own size of 1000 wins over the mirrored member's size.
const LlmModelEntry MIRROR_WITH_SIZE{
    "TEST_MIRROR_SIZED", {.id = "test/mirror-sized", .family = LlmFamily::OPENROUTER,
                          .replica_of = "GROK_4_6_MEDIUM", .context_size = 1000}};
// The named member does not exist, so no size can be resolved.
const LlmModelEntry MIRROR_OF_NOTHING{
    "TEST_MIRROR_NOTHING", {.id = "test/orphan", .family = LlmFamily::OPENROUTER,
                            .replica_of = "NO_SUCH_MEMBER"}};
// A size of zero is treated like no size: _ctx_from gives nullopt.
const LlmModelEntry ZERO_SIZE{
    "TEST_ZERO", {.id = "test-zero", .family = LlmFamily::QWEN, .context_size = 0}};

// A 1000000-token window gives a threshold of 700000. Up to 700000 tokens the prompt passes with
// no log line. Above that, and up to the window, the log line names the threshold. Above the
// window, the log line says "exceeds context" instead.
TEST(Headroom, BoundariesAtOneMillionTokens) {
  const LlmModel model = LlmModel::CLAUDE_HAIKU_5_5;  // 1000000
  // Every boundary below relies on prompt_of producing exact counts, so that is confirmed first.
  ASSERT_EQ(count_tokens(prompt_of(700001)), 700001);
  {
    RootLogCapture log;
    EXPECT_FALSE(_should_skip_for_headroom(prompt_of(700000), model));
    EXPECT_EQ(log.text(), "");
  }
  {
    RootLogCapture log;
    EXPECT_TRUE(_should_skip_for_headroom(prompt_of(700001), model));
    EXPECT_EQ(log.text(),
              "info|Skipping model CLAUDE_HAIKU_5_5: prompt 700001 > threshold 700000 "
              "(context 1000000, Headroom: 30%)\n");
  }
  {
    // Exactly the window: caught by the threshold, not by "exceeds context".
    RootLogCapture log;
    // 1000000 is not greater than the window, so the context check stays silent. 1000000 > 700000,
    // so the threshold check fires.
    EXPECT_TRUE(_should_skip_for_headroom(prompt_of(1000000), model));
    EXPECT_EQ(log.text(),
              "info|Skipping model CLAUDE_HAIKU_5_5: prompt 1000000 > threshold 700000 "
              "(context 1000000, Headroom: 30%)\n");
  }
  {
    RootLogCapture log;
    // Once past the window, the message drops the threshold and names the context instead.
    EXPECT_TRUE(_should_skip_for_headroom(prompt_of(1000001), model));
    EXPECT_EQ(log.text(),
              "info|Skipping model CLAUDE_HAIKU_5_5: prompt 1000001 exceeds context 1000000 "
              "(Headroom: 30%)\n");
  }
}

// The threshold is 70% of the window, rounded down. For example, 1001 * 0.7 = 700.7 becomes 700,
// the same threshold as for 1000.
TEST(Headroom, ThresholdIsSeventyPercentRoundedDown) {
  // 500000 -> 350000; 1048000 -> 733600; 1050000 -> 735000; 1000 -> 700; 1001 -> 700.
  const LlmModel grok = LlmModel::GROK_4_6_MEDIUM;
  EXPECT_FALSE(_should_skip_for_headroom(prompt_of(350000), grok));
  EXPECT_TRUE(_should_skip_for_headroom(prompt_of(350001), grok));
  EXPECT_FALSE(_should_skip_for_headroom(prompt_of(733600), LlmModel::GEMINI_3_8_FLASH_HIGH));
  EXPECT_TRUE(_should_skip_for_headroom(prompt_of(733601), LlmModel::GEMINI_3_8_FLASH_HIGH));
  EXPECT_FALSE(_should_skip_for_headroom(prompt_of(735000), LlmModel::GPT_6_LUNA_HIGH));
  EXPECT_TRUE(_should_skip_for_headroom(prompt_of(735001), LlmModel::GPT_6_LUNA_HIGH));
  // An LlmModel built from an entry; its log name is the entry's label.
  const LlmModel sized{MIRROR_WITH_SIZE};
  EXPECT_FALSE(_should_skip_for_headroom(prompt_of(700), sized));
  RootLogCapture log;
  EXPECT_TRUE(_should_skip_for_headroom(prompt_of(701), sized));
  EXPECT_EQ(log.text(),
            "info|Skipping model TEST_MIRROR_SIZED: prompt 701 > threshold 700 (context 1000, "
            "Headroom: 30%)\n");
}

// OR_CLAUDE_HAIKU_5_5 resolves to the same 1000000 as its direct twin.
TEST(Headroom, EffectiveContextSize) {
  EXPECT_EQ(_get_effective_context_size(LlmModel::OR_CLAUDE_HAIKU_5_5), 1000000);
  EXPECT_EQ(_get_effective_context_size(LlmModel{NO_SIZE}), std::nullopt);
  // A mirror without a size takes the named member's; one with a size keeps its own.
  EXPECT_EQ(_get_effective_context_size(LlmModel{MIRROR_WITHOUT_SIZE}), 500000);
  EXPECT_EQ(_get_effective_context_size(LlmModel{MIRROR_WITH_SIZE}), 1000);
  EXPECT_EQ(_get_effective_context_size(LlmModel{MIRROR_OF_NOTHING}), std::nullopt);
  // _ctx_from accepts either a model or its value and gives the same answer for both.
  EXPECT_EQ(_ctx_from(LlmModel::GROK_4_3_LOW), 1000000);
  EXPECT_EQ(_ctx_from(LlmModel::GROK_4_3_LOW.value()), 1000000);
  EXPECT_EQ(_ctx_from(ZERO_SIZE.value), std::nullopt);
  EXPECT_EQ(_ctx_from(NO_SIZE.value), std::nullopt);
}

TEST(Headroom, ModelsWithoutASizeAreNeverSkipped) {
  // 1200000 tokens is above every size used in this file.
  const std::string huge = prompt_of(1200000);
  RootLogCapture log;
  EXPECT_FALSE(_should_skip_for_headroom(huge, LlmModel{NO_SIZE}));
  EXPECT_FALSE(_should_skip_for_headroom(huge, LlmModel{MIRROR_OF_NOTHING}));
  // Only the mirror inherits a size (500000), so only it is skipped.
  EXPECT_TRUE(_should_skip_for_headroom(huge, LlmModel{MIRROR_WITHOUT_SIZE}));
  // A find is used rather than an exact compare, so any other lines the two unsized calls may log
  // do not affect the check.
  EXPECT_NE(log.text().find("Skipping model TEST_MIRROR: prompt 1200000 exceeds context 500000"),
            std::string::npos);
}

}  // namespace
}  // namespace zelpar::ai
