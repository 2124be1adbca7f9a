/*
 * Tests xelbronna, which turns a response-format record type into the marquelin tool schema for a
 * model family, and the two helpers it exposes. OPENAI and GEMINI each get their own golden shape;
 * every other family, or no family, gets the wrapped shape. _remove_defs returns a new document
 * with local references inlined and $defs dropped, and it refuses missing, external, recursive or
 * too deep input. _inject_add_props edits a schema in place. Results must hold no $ref or $defs
 * and must leave the record layer's schema unchanged.
 */
#include "zelpar/ai/xelbronna.hpp"
#include "zelpar/vintrosk.hpp"

#include "golden_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using zelpar::Json;
using zelpar::LlmFamily;
using zelpar::ai::_inject_add_props;
using zelpar::ai::_remove_defs;
using zelpar::ai::xelbronna;
namespace rec = platform::records;

TEST(FinalAnswerTool, ThreeShapesMatchTheirGoldenFiles) {
  struct Case {
    const char* format;
    const rec::RecordType& type;
  };
  const Case formats[] = {{"Summaries", zelpar::Summaries}, {"Proposal", zelpar::Proposal}};
  for (const Case& f : formats) {
    SCOPED_TRACE(f.format);
    std::string stem = std::string("marquelin_") + f.format + "_";
    EXPECT_EQ(xelbronna(f.type, LlmFamily::OPENAI).dump(2),
              replies_test::golden(stem + "openai.json").dump(2));
    EXPECT_EQ(xelbronna(f.type, LlmFamily::GEMINI).dump(2),
              replies_test::golden(stem + "gemini.json").dump(2));
    // The wrapped golden file serves both the call with no family and the four other families
    // below.
    Json wrapped = replies_test::golden(stem + "wrapped.json");
    EXPECT_EQ(xelbronna(f.type).dump(2), wrapped.dump(2));
    for (LlmFamily other : {LlmFamily::ANTHROPIC, LlmFamily::XAI, LlmFamily::QWEN,
                            LlmFamily::OPENROUTER}) {
      EXPECT_EQ(xelbronna(f.type, other).dump(2), wrapped.dump(2));
    }
  }
}

TEST(FinalAnswerTool, EveryFormatInlinesToASelfContainedSchema) {
  for (const rec::RecordType* t :
       {&zelpar::McpToolSearchResponse, &zelpar::McpResourceSearchResponse, &zelpar::Summaries,
        &zelpar::EpicGoals, &zelpar::TaskSequence, &zelpar::GoalDeltas,
        &zelpar::FailedTestFilesList, &zelpar::Selections}) {
    // A text search over the compact dump catches a leftover key at any depth.
    std::string text = xelbronna(*t).dump();
    EXPECT_EQ(text.find("$ref"), std::string::npos) << t->name;
    EXPECT_EQ(text.find("$defs"), std::string::npos) << t->name;
  }
  // The layer's schema is untouched, and two calls give equal but separate results.
  Json before = rec::json_schema(zelpar::GoalDeltas);
  Json a = xelbronna(zelpar::GoalDeltas);
  Json b = xelbronna(zelpar::GoalDeltas);
  EXPECT_EQ(a, b);
  // Editing one result leaves the other as it was built, so each call returns its own document.
  a["function"]["name"] = "changed";
  EXPECT_EQ(b["function"]["name"], "marquelin");
  EXPECT_EQ(rec::json_schema(zelpar::GoalDeltas), before);
}

TEST(FinalAnswerTool, InliningFollowsPointersAndDropsSiblings) {
  Json doc = Json::parse(R"({
    "type": "object",
    "properties": {
      "opt": {"anyOf": [{"$ref": "#/$defs/A"}, {"type": "null"}]},
      "chain": {"$ref": "#/$defs/B", "description": "dropped"},
      "esc": {"$ref": "#/$defs/a~1b~0c"},
      "pct": {"$ref": "#/%24defs/A"},
      "idx": {"$ref": "#/$defs/L/1"},
      "notref": {"$ref": 5}
    },
    "$defs": {
      "A": {"type": "string", "$defs": {"inner": {}}},
      "B": {"$ref": "#/$defs/A"},
      "a/b~c": {"type": "integer"},
      "L": [{"type": "x"}, {"type": "y"}]
    }
  })");
  Json before = doc;
  // The input must still compare equal after the call.
  Json out = _remove_defs(doc);
  EXPECT_EQ(doc, before);
  // The anyOf branch and the two-hop chain B to A both resolve, and the description beside the
  // $ref is dropped. ~1 and ~0 become / and ~ as in JSON Pointer, and %24 is percent-decoded to $.
  // A numeric token indexes an array, and a non-string $ref is left as it is. All $defs, including
  // A's own nested one, disappear.
  EXPECT_EQ(out.dump(), Json::parse(R"({
    "type": "object",
    "properties": {
      "opt": {"anyOf": [{"type": "string"}, {"type": "null"}]},
      "chain": {"type": "string"},
      "esc": {"type": "integer"},
      "pct": {"type": "string"},
      "idx": {"type": "y"},
      "notref": {"$ref": 5}
    }
  })").dump());
}

TEST(FinalAnswerTool, InliningRefusesBadReferences) {
  auto error = [](const char* doc) -> std::string {
    try {
      _remove_defs(Json::parse(doc));
      return "ok";
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
  };
  EXPECT_EQ(error(R"({"a": {"$ref": "#/$defs/Nope"}, "$defs": {}})"),
            "JSON reference names nothing in the schema: #/$defs/Nope");
  // A leading zero is not an array index under JSON Pointer, so 01 names nothing even though the
  // list has two items.
  EXPECT_EQ(error(R"({"a": {"$ref": "#/$defs/L/01"}, "$defs": {"L": [1, 2]}})"),
            "JSON reference names nothing in the schema: #/$defs/L/01");
  EXPECT_EQ(error(R"({"a": {"$ref": "#/$defs/bad~2"}, "$defs": {}})"),
            "JSON reference names nothing in the schema: #/$defs/bad~2");
  EXPECT_EQ(error(R"({"a": {"$ref": "other.json#/x"}})"),
            "only references inside the schema can be inlined: other.json#/x");
  EXPECT_EQ(error(R"({"a": {"$ref": "#/$defs/T"},
                      "$defs": {"T": {"properties": {"kid": {"$ref": "#/$defs/T"}}}}})"),
            "recursive JSON reference cannot be inlined: #/$defs/T");
  // # names the whole document, which contains this reference, so it is a cycle.
  EXPECT_EQ(error(R"({"a": {"$ref": "#"}})"), "recursive JSON reference cannot be inlined: #");
  EXPECT_EQ(error(R"({"$defs": {"X": {"$ref": "#/$defs/Y"}, "Y": {"$ref": "#/$defs/X"}},
                      "a": {"$ref": "#/$defs/X"}})"),
            "recursive JSON reference cannot be inlined: #/$defs/X");

  // A reference used twice side by side is not a cycle.
  EXPECT_EQ(error(R"({"a": {"$ref": "#/$defs/S"}, "b": {"$ref": "#/$defs/S"},
                      "$defs": {"S": {"type": "string"}}})"),
            "ok");

  // The chain of nested k objects is five levels deeper than kMaxInlineDepth. It holds no
  // references at all, yet passing the limit still throws.
  Json deep = Json::object();
  Json* node = &deep;
  for (int i = 0; i < zelpar::ai::kMaxInlineDepth + 5; ++i) node = &((*node)["k"] = Json::object());
  EXPECT_THROW(_remove_defs(deep), std::invalid_argument);
}

TEST(FinalAnswerTool, ClosingRuleLooksAtKeysOnly) {
  Json data = Json::parse(R"({
    "properties": {"properties": {"type": "object"}, "x": {"type": "string"}},
    "additionalProperties": true,
    "items": [{"properties": {}}, {"additionalProperties": {"type": "string"}}]
  })");
  // Any object with a properties key gets additionalProperties false, and this overwrites the true
  // at the top. The properties map here has a member named properties, so the map itself gains the
  // key. items[0] gains it too, though its properties are empty. items[1] has no properties key,
  // so its schema-valued additionalProperties stays.
  _inject_add_props(data);
  EXPECT_EQ(data.dump(), Json::parse(R"({
    "properties": {"properties": {"type": "object"}, "x": {"type": "string"},
                   "additionalProperties": false},
    "additionalProperties": false,
    "items": [{"properties": {}, "additionalProperties": false},
              {"additionalProperties": {"type": "string"}}]
  })").dump());
}
