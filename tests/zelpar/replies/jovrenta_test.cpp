/*
 * Tests the history helpers of jovrenta. build_provider_history checks a message list and appends
 * the prompt as a user message unless the last message is already that exact user prompt.
 * copy_canonical_history keeps only role and content. Bad input raises std::invalid_argument with
 * one of three fixed messages. Results are compared as dump() text, so member order and element
 * order are both part of each check.
 */
#include "zelpar/ai/jovrenta.hpp"

#include <gtest/gtest.h>

#include <string>

using zelpar::Json;
using zelpar::ai::build_provider_history;
using zelpar::ai::copy_canonical_history;

namespace {

// Builds a message object with role before content, matching the order the helpers produce.
Json msg(const char* role, const char* content) { return {{"role", role}, {"content", content}}; }

// Gives "ok" when the history is accepted, or else the invalid_argument text; any other exception
// type escapes and fails the test.
std::string error_of(const Json& messages) {
  try {
    build_provider_history(messages, "p");
    return "ok";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

}  // namespace

// The prompt is checked only against the last message, and both role and text must match exactly.
// So "hi " with a trailing blank, or an assistant "hi", still gets a new user "hi" appended.
TEST(CanonicalHistory, PromptIsAppendedUnlessTheHistoryEndsWithIt) {
  struct Case {
    const char* what;
    Json messages;
    const char* prompt;
    Json expected;
  };
  const Case cases[] = {
      {"null", nullptr, "hi", Json::array({msg("user", "hi")})},
      {"empty list", Json::array(), "hi", Json::array({msg("user", "hi")})},
      {"ends with the prompt", Json::array({msg("system", "s"), msg("user", "hi")}), "hi",
       Json::array({msg("system", "s"), msg("user", "hi")})},
      {"prompt plus a blank", Json::array({msg("user", "hi ")}), "hi",
       Json::array({msg("user", "hi "), msg("user", "hi")})},
      {"assistant with the same text", Json::array({msg("assistant", "hi")}), "hi",
       Json::array({msg("assistant", "hi"), msg("user", "hi")})},
      {"prompt earlier, reply last", Json::array({msg("user", "hi"), msg("assistant", "a")}), "hi",
       Json::array({msg("user", "hi"), msg("assistant", "a"), msg("user", "hi")})},
      {"empty prompt appended", Json::array({msg("user", "x")}), "",
       Json::array({msg("user", "x"), msg("user", "")})},
      {"empty prompt already there", Json::array({msg("user", "")}), "",
       Json::array({msg("user", "")})},
      {"system messages stay in place",
       Json::array({msg("system", "a"), msg("user", "u"), msg("system", "b")}), "q",
       Json::array({msg("system", "a"), msg("user", "u"), msg("system", "b"), msg("user", "q")})},
  };
  for (const Case& c : cases) {
    // Comparing the dump() text also checks member order; c.what names the failing case.
    EXPECT_EQ(build_provider_history(c.messages, c.prompt).dump(), c.expected.dump()) << c.what;
  }
}

TEST(CanonicalHistory, CopyDropsOtherKeysAndLeavesTheInputAlone) {
  Json in = Json::array({Json{{"content", "c"}, {"name", "x"}, {"role", "user"}}});
  Json before = in;
  // The copy must come back with role first, even though the input holds content first and carries
  // an extra name key.
  Json out = copy_canonical_history(in);
  EXPECT_EQ(out.dump(), R"([{"role":"user","content":"c"}])");  // role first, always
  EXPECT_EQ(in, before);
  // A null history copies to an empty array, not to null.
  EXPECT_EQ(copy_canonical_history(nullptr), Json::array());
}

// Checks run in order. A non-array list gives bad_list, a non-object element gives bad_item, and
// an object whose role is not one of the three lowercase names, or whose content is not a string,
// gives bad_msg.
TEST(CanonicalHistory, RefusesWhatIsNotCanonical) {
  const std::string bad_list = "messages must be a list of message dictionaries";
  const std::string bad_item = "every history message must be a dictionary";
  const std::string bad_msg =
      "history messages must contain only text system, user, or assistant messages";
  // A single message object, not wrapped in an array, is refused as a list.
  EXPECT_EQ(error_of(msg("user", "p")), bad_list);
  EXPECT_EQ(error_of("text"), bad_list);
  EXPECT_EQ(error_of(Json::array({"text"})), bad_item);
  EXPECT_EQ(error_of(Json::array({nullptr})), bad_item);
  EXPECT_EQ(error_of(Json::array({msg("tool", "x")})), bad_msg);
  // Role names are matched case-sensitively.
  EXPECT_EQ(error_of(Json::array({msg("User", "x")})), bad_msg);
  EXPECT_EQ(error_of(Json::array({Json{{"content", "x"}}})), bad_msg);
  // Null or numeric content counts as non-text, just like a missing role.
  EXPECT_EQ(error_of(Json::array({Json{{"role", "user"}, {"content", nullptr}}})), bad_msg);
  EXPECT_EQ(error_of(Json::array({Json{{"role", "user"}, {"content", 5}}})), bad_msg);
  EXPECT_EQ(error_of(Json::array({Json{{"role", 1}, {"content", "x"}}})), bad_msg);
  // The first bad element ends the call even when a later one is bad in another way.
  EXPECT_EQ(error_of(Json::array({msg("user", "ok"), msg("tool", "x"), 5})), bad_msg);
}
