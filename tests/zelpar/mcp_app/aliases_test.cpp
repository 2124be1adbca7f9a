// MCP tool aliases, the registry's alias list, provider declaration names and the field rule.
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace zelpar;
using namespace zelpar::ai;

namespace {

struct AliasCase {
  std::string server, tool, alias;
};

TEST(McpToolAlias, EncodesAndDecodesTheKnownPairs) {
  const std::vector<AliasCase> cases = {
      {"a", "b", "mcp__WyJhIiwiYiJd"},
      {"files", "read", "mcp__WyJmaWxlcyIsInJlYWQiXQ"},
      {"\u00fc", "\u00df", "mcp__WyJcdTAwZmMiLCJcdTAwZGYiXQ"},
      // The URL-safe alphabet: "-" where standard Base64 has "+".
      {"srv", "tool?>~", "mcp__WyJzcnYiLCJ0b29sPz5-Il0"},
      // Quote, backslash, the five short escapes, other controls and U+007F as \u00xx, a
      // character above U+FFFF as its surrogate pair.
      {"q\"\\\b\f\n\r\t\x01\x7f", "\U0001F600/\u00e9",
       "mcp__WyJxXCJcXFxiXGZcblxyXHRcdTAwMDFcdTAwN2YiLCJcdWQ4M2RcdWRlMDAvXHUwMGU5Il0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    EXPECT_EQ(mcp_tool_alias(c.server, c.tool), c.alias);
    auto decoded = _decode_mcp_alias(c.alias);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::pair(c.server, c.tool));
  }
}

TEST(McpToolAlias, DifferentPairsGiveDifferentAliases) {
  // A naive "server_tool" join would make these two the same name.
  EXPECT_NE(mcp_tool_alias("a_b", "c"), mcp_tool_alias("a", "b_c"));
  EXPECT_NE(mcp_tool_alias("a", "b"), mcp_tool_alias("b", "a"));
}

TEST(McpToolAlias, DecodesWithoutThePrefix) {
  EXPECT_EQ(_decode_mcp_alias("WyJhIiwiYiJd"), std::optional(std::pair<std::string, std::string>("a", "b")));
}

TEST(McpToolAlias, MalformedAliasesDecodeToNothing) {
  const std::vector<std::string> bad = {
      "mcp__abc",            // bytes that are not UTF-8
      "mcp__abcde",          // a length of the form 4k+1
      "mcp__WyJhIiwiYiJ",    // the last character cut off
      "mcp__WyJhIiwiIl0",    // ["a",""]
      "mcp__WyJhIl0",        // ["a"]
      "mcp__WyJhIiwxXQ",     // ["a",1]
      "mcp__WzEsImIiXQ",     // [1,"b"]
      "mcp__eyJhIjoiYiJ9",   // {"a":"b"}
      "mcp__WyJhIiwiYiIsImMiXQ",  // three elements
      "mcp__ImFiIg",         // a string
      "mcp__WyJhIiwiYiJd==",  // padding that makes the length 4k+1 after filling
      "mcp__WyJh+iwiYiJd",   // a character of the standard alphabet only
      "mcp__WyJh IiwiYiJd",  // a space
      "mcp__",               // nothing
      "",
  };
  for (const auto& alias : bad) {
    SCOPED_TRACE(alias);
    EXPECT_FALSE(_decode_mcp_alias(alias).has_value());
  }
}

TEST(McpRegistry, RegisteredAliasesFollowRegistryOrder) {
  auto& state = reset_state();
  state.mcp_tool_registry = Json::object();
  for (const auto& [server, tool] : std::vector<std::pair<std::string, std::string>>{
           {"z", "last"}, {"a", "first"}, {"m", "middle"}}) {
    state.mcp_tool_registry[mcp_tool_alias(server, tool)] = {{"server_name", server},
                                                            {"tool_name", tool}};
  }
  EXPECT_EQ(registered_mcp_tool_aliases(),
            (std::vector<std::string>{mcp_tool_alias("z", "last"), mcp_tool_alias("a", "first"),
                                      mcp_tool_alias("m", "middle")}));
  state.mcp_tool_registry = Json::object();
  EXPECT_TRUE(registered_mcp_tool_aliases().empty());
  reset_state();
}

TEST(McpRegistry, SchemasAliasesReadTheProvidersNamePlace) {
  Json generic = Json::array({{{"type", "function"}, {"function", {{"name", "mcp__x"}}}},
                              {{"type", "function"}, {"function", {{"name", "mcp__y"}}}}});
  Json top = Json::array({{{"name", "mcp__y"}}, {{"name", "mcp__x"}}});
  EXPECT_EQ(schemas_aliases(generic, "generic"), (std::vector<std::string>{"mcp__x", "mcp__y"}));
  EXPECT_EQ(schemas_aliases(top, "gemini"), (std::vector<std::string>{"mcp__y", "mcp__x"}));
  EXPECT_EQ(schemas_aliases(top, "anything"), (std::vector<std::string>{"mcp__y", "mcp__x"}));
  EXPECT_TRUE(schemas_aliases(Json::array(), "generic").empty());
  EXPECT_ANY_THROW(schemas_aliases(top, "generic"));
  EXPECT_ANY_THROW(schemas_aliases(generic, "gemini"));
}

TEST(McpRegistry, FieldRuleAndTruthiness) {
  Json record = {{"name", "t"}, {"empty", ""}};
  EXPECT_EQ(_field(record, "name"), "t");
  EXPECT_TRUE(_field(record, "missing").is_null());
  EXPECT_TRUE(_field(nullptr, "name").is_null());
  EXPECT_TRUE(_field(Json::array({1}), "name").is_null());
  EXPECT_TRUE(_field("text", "name").is_null());

  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(),
                        Json::object()}) {
    EXPECT_FALSE(_truthy(v)) << v.dump();
  }
  for (const Json& v : {Json(true), Json(1), Json(-1), Json(0.5), Json("x"), Json::array({0}),
                        Json({{"a", nullptr}})}) {
    EXPECT_TRUE(_truthy(v)) << v.dump();
  }
}

TEST(McpRegistry, SessionContextHasTheRecordAndNoLoaderWithoutApplication) {
  auto& state = reset_state();
  auto context = _session_context();
  EXPECT_EQ(context.cuvlandre, &state);
  EXPECT_FALSE(static_cast<bool>(context.load_session));
}

}  // namespace
