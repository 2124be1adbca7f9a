// The MCP tool search against the operator stand-in's scripted search model, over registries
// put into the session record: the fixed answers, the prompt, verification of the candidates,
// the classification and its persistence, and failures that change nothing.
#include "zelpar/mcp_search/support.hpp"

#include "zelpar/ai/tools/prindavel.hpp"
#include "zelpar/ai/tools/tools.hpp"

#include <gmock/gmock.h>

namespace mcp_search_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using zelpar::ai::mcp_tool_alias;
using zelpar::ai::tools::prindavel;
namespace pm = zelpar::ai::tools::prindavel_module;

class Prindavel : public SearchTest {
 protected:
  // Entries are keyed by the alias of their server and tool names, so adding the same pair again
  // replaces the earlier entry.
  Json& registry() { return zelpar::get_state().mcp_tool_registry; }
  void add(const Json& e) {
    registry()[mcp_tool_alias(e["server_name"].get<std::string>(), e["tool_name"].get<std::string>())] = e;
  }
  std::string search(const std::string& query) { return run(prindavel(Json(query))); }
};

TEST_F(Prindavel, FixedAnswersWithoutAModel) {
  // A blank request waits for nothing: a configuration load that never ends stays unawaited.
  std::string blank = run([]() -> Async<std::string> {
    // The load sleeps 600 s; it is cancelled and the current task cleared so that later searches
    // do not wait for it.
    Task load = rt::start_task([]() -> Async<void> { co_await rt::sleep(600); }(), "load");
    zelpar::get_state().tasks.current_fintrow_task = load;
    std::string reply = co_await prindavel(Json(" \t\n "));
    load.cancel();
    zelpar::get_state().tasks.current_fintrow_task = Task();
    co_return reply;
  }());
  EXPECT_EQ(blank, "Describe the capability you want to find.");
  // An empty registry gives a fixed reply, and a non-string query gives the failure text; none of
  // the three replies reaches a model.
  EXPECT_EQ(search("read a file"), "No MCP tools are currently available.");
  EXPECT_EQ(run(prindavel(Json(42))), pm::SEARCH_FAILURE);
  EXPECT_EQ(model_requests(), 0);

  // Only unusable entries: the model is still asked, with an empty list.
  registry()["odd"] = {{"server_name", "fk"}, {"tool_name", 7}};
  // A non-object entry and one with a numeric tool name are both left out of the metadata.
  registry()["text"] = "not a map";
  answer("case-unusable", Json::array());
  EXPECT_EQ(search("case-unusable"), pm::NO_MATCHES);
  const auto prompts = prompts_holding("case-unusable");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_THAT(prompts[0], HasSubstr("\nRegistered tool metadata: []"));
}

TEST_F(Prindavel, PromptCutsWhatItShowsAndTheReplyKeepsItWhole) {
  // 499 'd' plus "é" is 500 characters, and the prompt's cut lands right after "é", so the cut
  // counts characters, not the two UTF-8 bytes of "é".
  const std::string description = std::string(499, 'd') + "é" + std::string(100, 'z');  // 600
  add(entry("fk", "reader", description, true));
  add(entry("fk", "other", "", nullptr));
  // 10 + 1490 = 1,500 characters; the prompt shows only the first 1,000.
  const std::string query = "case-long " + std::string(1490, 'q');  // 1,500 characters
  answer("case-long", Json::array({tool_candidate("fk", "reader", false)}));
  test_support::LogCapture log({"zelpar.ai.tools.prindavel"}, {.root = false});
  // The surrounding spaces are trimmed from the query before it goes into the prompt, but the log
  // line keeps the argument as given.
  const std::string reply = search("  " + query + "  ");

  const auto prompts = prompts_holding("case-long");
  ASSERT_EQ(prompts.size(), 1u);
  const std::string& prompt = prompts[0];
  EXPECT_THAT(prompt, HasSubstr("Select up to 10 MCP tools that can accomplish the requested capability."));
  EXPECT_THAT(prompt, HasSubstr("\nCapability request: " + query.substr(0, 1000) + "\nRegistered tool metadata: "));
  EXPECT_THAT(prompt, HasSubstr(R"([{"server_name": "fk", "tool_name": "reader", "description": ")" +
                                std::string(499, 'd') + "é\"}, "));
  EXPECT_THAT(prompt, Not(HasSubstr("read_only_hint")));
  // The reply carries the whole 600-character description and the hint, and marks the tool
  // read-only although the guess said false.
  EXPECT_EQ(reply, R"([{"server_name": "fk", "tool_name": "reader", "description": ")" + description +
                       R"(", "read_only_hint": true, "read_only": true}])");
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].text, "[TOOL] prindavel('  " + query + "  ')");
}

TEST_F(Prindavel, OnlyRegisteredCandidatesAmongTheFirstTenCount) {
  for (int i = 1; i <= 12; ++i) add(entry("fk", "t" + std::to_string(i), "Tool " + std::to_string(i)));
  auto names = [](const std::string& reply) {
    std::vector<std::string> out;
    // A reply that is not a JSON array, such as the no-match text, yields an empty list instead of
    // a parse error.
    if (reply.empty() || reply[0] != '[') return out;
    for (const auto& m : Json::parse(reply)) out.push_back(m["tool_name"].get<std::string>());
    return out;
  };
  struct Case {
    const char* marker;
    Json candidates;
    std::vector<std::string> tools;  // empty: NO_MATCHES
  };
  Json twelve = Json::array(), ten_unregistered = Json::array();
  for (int i = 1; i <= 12; ++i) twelve.push_back(tool_candidate("fk", "t" + std::to_string(i), true));
  for (int i = 1; i <= 10; ++i) ten_unregistered.push_back(tool_candidate("fk", "nope" + std::to_string(i), true));
  ten_unregistered.push_back(tool_candidate("fk", "t1", true));
  // Names are matched exactly, so "zz", "FK" and "t3 " miss and only t4 counts; a repeated
  // candidate keeps its first guess; only the first ten candidates are looked at, so a registered
  // eleventh after ten unknown ones gives no match.
  const std::vector<Case> cases = {
      {"case-unregistered",
       Json::array({tool_candidate("zz", "t1", true), tool_candidate("FK", "t2", true),
                    tool_candidate("fk", "t3 ", true), tool_candidate("fk", "t4", true)}),
       {"t4"}},
      {"case-repeated",
       Json::array({tool_candidate("fk", "t2", true), tool_candidate("fk", "t2", false)}), {"t2"}},
      {"case-twelve", twelve, {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10"}},
      {"case-eleventh", ten_unregistered, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    answer(c.marker, c.candidates);
    const std::string reply = search(c.marker);
    if (c.tools.empty()) EXPECT_EQ(reply, pm::NO_MATCHES);
    else EXPECT_EQ(names(reply), c.tools);
  }
  // The repeated candidate's second guess changed nothing; t11 and t12 were never classified.
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "t2")]["read_only"], true);
  EXPECT_FALSE(registry()[mcp_tool_alias("fk", "t11")].contains("read_only"));
  // The unknown candidate left no entry behind.
  EXPECT_FALSE(registry()[mcp_tool_alias("zz", "nope1")].is_object());
}

TEST_F(Prindavel, ServerHintWinsAndTheClassificationIsKeptInTheEntry) {
  add(entry("fk", "hinted", "Reads.", true));
  add(entry("fk", "hinted_no", "Writes.", false));
  add(entry("fk", "plain", "Does things."));
  // The hint is the string "true", not a Boolean, so the guess false decides and the string stays
  // in the entry.
  registry()[mcp_tool_alias("fk", "texty")] = entry("fk", "texty", "", "true");  // not a Boolean
  answer("case-hint", Json::array({tool_candidate("fk", "hinted", false), tool_candidate("fk", "hinted_no", true),
                                   tool_candidate("fk", "plain", true), tool_candidate("fk", "texty", false)}));
  const Json matches = Json::parse(search("case-hint"));
  ASSERT_EQ(matches.size(), 4u);
  EXPECT_EQ(matches[0], (Json{{"server_name", "fk"}, {"tool_name", "hinted"}, {"description", "Reads."},
                              {"read_only_hint", true}, {"read_only", true}}));
  // Guessed read-only, but the server's hint false wins.
  EXPECT_EQ(matches[1]["read_only"], false);
  EXPECT_EQ(matches[2], (Json{{"server_name", "fk"}, {"tool_name", "plain"}, {"description", "Does things."},
                              {"read_only", true}}));
  EXPECT_EQ(matches[3], (Json{{"server_name", "fk"}, {"tool_name", "texty"}, {"description", ""},
                              {"read_only", false}}));
  // The entry gets "read_only"; its own hint stays as the server gave it.
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "hinted")],
            (Json{{"server_name", "fk"}, {"tool_name", "hinted"}, {"description", "Reads."},
                  {"read_only_hint", true}, {"read_only", true}}));
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "plain")]["read_only"], true);
  EXPECT_FALSE(registry()[mcp_tool_alias("fk", "plain")].contains("read_only_hint"));
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "texty")]["read_only_hint"], "true");

  // A later search classifies the tool again.
  answer("case-again", Json::array({tool_candidate("fk", "plain", false)}));
  // Without a hint each search overwrites the stored classification with the new guess.
  EXPECT_THAT(search("case-again"), HasSubstr(R"("read_only": false)"));
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "plain")]["read_only"], false);
  answer("case-third", Json::array({tool_candidate("fk", "plain", true)}));
  search("case-third");
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "plain")]["read_only"], true);

  // Two entries with one identity: the last gives the record and gets the classification.
  registry()["second"] = entry("fk", "plain", "The later one.");
  answer("case-twin", Json::array({tool_candidate("fk", "plain", false)}));
  EXPECT_THAT(search("case-twin"), HasSubstr("The later one."));
  EXPECT_EQ(registry()["second"]["read_only"], false);
  // The alias-keyed entry keeps the true from the third search; only the later twin was
  // classified.
  EXPECT_EQ(registry()[mcp_tool_alias("fk", "plain")]["read_only"], true);
}

TEST_F(Prindavel, EveryFailureIsOneTextAndChangesNoEntry) {
  add(entry("fk", "plain", "Does things."));
  const Json before = registry();
  // A model that fails and a candidate holding only the two names both give the single failure
  // text, and the registry stays equal to the snapshot.
  fail_models("case-down");
  EXPECT_EQ(search("case-down"), pm::SEARCH_FAILURE);
  answer_raw("case-invalid", {{"candidates", Json::array({{{"server_name", "fk"}, {"tool_name", "plain"}}})}});
  EXPECT_EQ(search("case-invalid"), pm::SEARCH_FAILURE);
  EXPECT_EQ(registry(), before);

  // The configuration load that readiness waits for failed.
  std::string reply = run([]() -> Async<std::string> {
    // The load throws after 10 ms; the search waits for it, fails, and never sends a prompt.
    Task load = rt::start_task([]() -> Async<void> {
      co_await rt::sleep(0.01);
      throw std::runtime_error("load failed");
    }(), "load");
    zelpar::get_state().tasks.current_fintrow_task = load;
    co_return co_await prindavel(Json("case-ready"));
  }());
  // Cleared outside the coroutine so later tests see no finished load with an error.
  zelpar::get_state().tasks.current_fintrow_task = Task();
  EXPECT_EQ(reply, pm::SEARCH_FAILURE);
  EXPECT_TRUE(prompts_holding("case-ready").empty());
  EXPECT_EQ(registry(), before);
}

TEST_F(Prindavel, NonAsciiIsWrittenAsItIsThroughTheToolTable) {
  add(entry("fk", "café", "Liest Dateien – schnell ☕"));
  answer("case-ascii", Json::array({tool_candidate("fk", "café", true)}));
  // Called through the tool table with an object argument; the reply is a JSON string.
  const Json reply = run(zelpar::ai::tools::TOOL_MAPPING.at("prindavel").async(Json{{"query", "case-ascii"}}));
  // Non-ASCII text is written as it is, not as escapes, and the reply uses ", " and ": " as
  // separators.
  EXPECT_EQ(reply, R"([{"server_name": "fk", "tool_name": "café", "description": "Liest Dateien – schnell ☕", "read_only": true}])");
  EXPECT_THAT(prompts_holding("case-ascii").at(0), HasSubstr("\"tool_name\": \"café\""));
}

}  // namespace
}  // namespace mcp_search_test
