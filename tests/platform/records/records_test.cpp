/*
 * Exercises a records layer in which constexpr Field arrays wrapped in RecordType descriptors
 * drive two operations. json_schema emits a JSON Schema object. validate converts a Json input
 * into a new Json in declaration order, or throws a ValidationError listing every Issue. The
 * descriptors cover a flat record holding a list of Item, a type extending All through its base
 * pointer, a loose type that ignores unknown keys, a doubly nested type and a self-referencing
 * one. The tests pin exact schema layout, which inputs convert and to what, and the code, location
 * and input of each rejection.
 */
#include "platform/records/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rec = platform::records;
using rec::Json;

namespace {

constexpr rec::Field kItemFields[] = {
    rec::text("label", "The label."),
    rec::boolean("done", "Whether it is done."),
};
// Item has no nested records of its own; used inside All, it makes All's schema need a $defs
// entry.
constexpr rec::RecordType Item{"Item", kItemFields};

constexpr rec::Field kAllFields[] = {
    rec::text("name", "A name."),
    rec::integer("count", "A count."),
    rec::boolean("flag", "A flag."),
    rec::text_list("tags", "Some tags."),
    rec::record_list("items", Item, "Some items."),
};
constexpr rec::RecordType All{"All", kAllFields};

constexpr rec::Field kExtraFields[] = {rec::text("note", "A note.")};
// The third argument is the base type: Derived's own fields follow All's, both in properties and
// in the required list.
constexpr rec::RecordType Derived{"Derived", kExtraFields, &All};

constexpr rec::Field kLooseFields[] = {rec::integer("n", "A number.")};
// Extra::ignore makes unknown keys be dropped instead of reported, and its schema then omits
// additionalProperties.
constexpr rec::RecordType Loose{"Loose", kLooseFields, nullptr, rec::Extra::ignore};

constexpr rec::Field kOuterFields[] = {rec::record_list("alls", All, "Nested twice.")};
constexpr rec::RecordType Outer{"Outer", kOuterFields};

// Recursive type: still yields a schema (it only refers to itself by name).
extern const rec::RecordType Tree;
// Tree is declared extern above so its own field list can refer to it before its definition.
constexpr rec::Field kTreeFields[] = {rec::record_list("children", Tree, "Subtrees.")};
constexpr rec::RecordType Tree{"Tree", kTreeFields};

// A fully valid All input. Each validation case copies it and changes one field, so any issue
// comes from that single value.
Json good_all() {
  return Json::parse(R"({"name": "n", "count": 3, "flag": true, "tags": ["a"],
                         "items": [{"label": "x", "done": false}]})");
}

}  // namespace

TEST(RecordSchema, FlatAndNestedLayout) {
  Json expected = Json::parse(R"({
    "type": "object",
    "properties": {
      "name": {"description": "A name.", "type": "string"},
      "count": {"description": "A count.", "type": "integer"},
      "flag": {"description": "A flag.", "type": "boolean"},
      "tags": {"description": "Some tags.", "type": "array", "items": {"type": "string"}},
      "items": {"description": "Some items.", "type": "array", "items": {"$ref": "#/$defs/Item"}}
    },
    "required": ["name", "count", "flag", "tags", "items"],
    "additionalProperties": false,
    "$defs": {
      "Item": {
        "type": "object",
        "properties": {
          "label": {"description": "The label.", "type": "string"},
          "done": {"description": "Whether it is done.", "type": "boolean"}
        },
        "required": ["label", "done"],
        "additionalProperties": false
      }
    }
  })");
  // ordered_json compares member order too, so this pins the layout byte for byte.
  EXPECT_EQ(rec::json_schema(All).dump(2), expected.dump(2));
}

TEST(RecordSchema, DeepNestingGathersAllDefinitionsAtTheTop) {
  // Outer nests All, which nests Item. Both definitions must sit in one flat $defs at the top, All
  // before Item, with none left inside All. The inner reference must still point to the top.
  Json s = rec::json_schema(Outer);
  ASSERT_TRUE(s.contains("$defs"));
  std::vector<std::string> names;
  for (auto& [k, v] : s["$defs"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Item"}));
  EXPECT_FALSE(s["$defs"]["All"].contains("$defs"));
  EXPECT_EQ(s["$defs"]["All"]["properties"]["items"]["items"]["$ref"], "#/$defs/Item");
}

TEST(RecordSchema, DerivedLooseAndRecursiveTypes) {
  Json d = rec::json_schema(Derived);
  EXPECT_EQ(d["required"], Json::parse(R"(["name","count","flag","tags","items","note"])"));
  // back() is the last property, showing the derived field is appended after the inherited ones.
  EXPECT_EQ(d["properties"].back(), Json::parse(R"({"description":"A note.","type":"string"})"));
  EXPECT_TRUE(Derived.is_a(All));
  EXPECT_FALSE(All.is_a(Derived));

  Json l = rec::json_schema(Loose);
  EXPECT_FALSE(l.contains("additionalProperties"));
  EXPECT_FALSE(l.contains("$defs"));

  Json t = rec::json_schema(Tree);
  // The self-reference becomes a $ref into $defs instead of an endless expansion, and the
  // definition refers to itself the same way.
  EXPECT_EQ(t["properties"]["children"]["items"]["$ref"], "#/$defs/Tree");
  EXPECT_EQ(t["$defs"]["Tree"]["properties"]["children"]["items"]["$ref"], "#/$defs/Tree");
}

TEST(RecordSchema, MalformedDescriptorsAreRefused) {
  // Two refusals. A derived type must not redeclare an inherited field name. Two different record
  // types sharing the title Item must not both be used, since they would collide in $defs.
  static constexpr rec::Field dup[] = {rec::text("name", "again")};
  static constexpr rec::RecordType Dup{"Dup", dup, &All};
  EXPECT_THROW(rec::json_schema(Dup), std::invalid_argument);

  static constexpr rec::Field other_item[] = {rec::text("x", "x")};
  static constexpr rec::RecordType Item2{"Item", other_item};
  static constexpr rec::Field clash[] = {rec::record_list("a", Item, "a"),
                                         rec::record_list("b", Item2, "b")};
  static constexpr rec::RecordType Clash{"Clash", clash};
  EXPECT_THROW(rec::json_schema(Clash), std::invalid_argument);
}

// ---- validation ---------------------------------------------------------------------------

struct Accepted {
  const char* field;
  const char* input;
  const char* converted;
};

TEST(RecordValidation, AcceptedConversions) {
  // Each row sets one field and gives the JSON the converted value must dump as. Integers take
  // whole floats (-0.0 becomes 0) and signed decimal strings across the full 64-bit range.
  // Booleans take true and false, the numbers 0 and 1, and the words true, yes, on, false, no and
  // off in any case.
  const Accepted cases[] = {
      {"count", "3", "3"},
      {"count", "-7", "-7"},
      {"count", "3.0", "3"},
      {"count", "-0.0", "0"},
      {"count", R"("42")", "42"},
      {"count", R"("+5")", "5"},
      {"count", R"("-9223372036854775808")", "-9223372036854775808"},
      {"count", "9223372036854775807", "9223372036854775807"},
      {"flag", "true", "true"},
      {"flag", "false", "false"},
      {"flag", "1", "true"},
      {"flag", "0", "false"},
      {"flag", "1.0", "true"},
      {"flag", R"("TRUE")", "true"},
      {"flag", R"("Yes")", "true"},
      {"flag", R"("on")", "true"},
      {"flag", R"("1")", "true"},
      {"flag", R"("fAlSe")", "false"},
      {"flag", R"("NO")", "false"},
      {"flag", R"("Off")", "false"},
      {"flag", R"("0")", "false"},
      {"name", R"("")", R"("")"},
      {"tags", "[]", "[]"},
      {"items", "[]", "[]"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.input);
    Json in = good_all();
    in[c.field] = Json::parse(c.input);
    Json before = in;
    Json out = rec::validate(All, in);
    // Comparing dumps rather than Json values tells an integer 3 from a float 3.0 and true from 1.
    EXPECT_EQ(out[c.field].dump(), Json::parse(c.converted).dump());
    EXPECT_EQ(in, before);  // the input is never changed
  }
}

TEST(RecordValidation, ConvertedRecordKeepsDeclarationOrderAndConvertsNestedValues) {
  // Keys arrive out of order and unconverted. The output follows the field declarations and also
  // converts values inside the nested items.
  Json in = Json::parse(R"({"items": [{"done": "yes", "label": "x"}], "tags": [],
                            "flag": 0, "count": "8", "name": "z"})");
  EXPECT_EQ(rec::validate(All, in).dump(),
            R"({"name":"z","count":8,"flag":false,"tags":[],"items":[{"label":"x","done":true}]})");
}

struct Rejected {
  const char* field;
  const char* input;
  const char* kind;
};

TEST(RecordValidation, RejectedValues) {
  // Each row must yield exactly one Issue: its type code, a loc naming only the field, the
  // unconverted input and a non-empty message. A fractional float is int_from_float, but a
  // fractional string is int_parsing. A value beyond the 64-bit range is int_range, whether given
  // as a number or a string. Leading spaces, a bare sign and hex are refused.
  const Rejected cases[] = {
      {"count", "2.5", "int_from_float"},
      {"count", R"("2.5")", "int_parsing"},
      {"count", R"(" 3")", "int_parsing"},
      {"count", R"("")", "int_parsing"},
      {"count", R"("-")", "int_parsing"},
      {"count", R"("0x10")", "int_parsing"},
      {"count", "true", "int_type"},
      {"count", "null", "int_type"},
      {"count", "[1]", "int_type"},
      {"count", "9223372036854775808", "int_range"},
      {"count", "1e30", "int_range"},
      {"count", R"("9223372036854775808")", "int_range"},
      {"count", R"("-9223372036854775809")", "int_range"},
      {"flag", "2", "bool_parsing"},
      {"flag", "0.5", "bool_parsing"},
      {"flag", R"("y")", "bool_parsing"},
      {"flag", R"(" true")", "bool_parsing"},
      {"flag", "null", "bool_type"},
      {"flag", "{}", "bool_type"},
      {"name", "5", "string_type"},
      {"name", "null", "string_type"},
      {"name", "true", "string_type"},
      {"tags", R"("a")", "list_type"},
      {"tags", "{}", "list_type"},
      {"items", "null", "list_type"},
  };
  for (const Rejected& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.input);
    Json in = good_all();
    in[c.field] = Json::parse(c.input);
    try {
      rec::validate(All, in);
      ADD_FAILURE() << "accepted";
    } catch (const rec::ValidationError& e) {
      ASSERT_EQ(e.issues().size(), 1u);
      const rec::Issue& i = e.issues()[0];
      EXPECT_EQ(i.type, c.kind);
      EXPECT_EQ(i.loc, Json::array({c.field}));
      EXPECT_EQ(i.input, Json::parse(c.input));
      EXPECT_FALSE(i.msg.empty());
      EXPECT_EQ(e.title(), "All");
    }
  }
}

TEST(RecordValidation, ReportsEveryFailureWithLocations) {
  // Validation continues past each failure. Issues come in field declaration order, then extra
  // top-level keys in their input order (zzz before aaa). Nested issues carry list indexes and key
  // names in loc.
  Json in = Json::parse(R"({"name": 1, "flag": true, "tags": ["a", 2, null],
                            "items": [{"label": "ok", "done": true},
                                      {"label": "x", "done": "maybe", "extra": 1},
                                      "not an object"],
                            "zzz": 1, "aaa": 2})");
  try {
    rec::validate(All, in);
    FAIL() << "accepted";
  } catch (const rec::ValidationError& e) {
    Json expected = Json::parse(R"([
      {"type": "string_type", "loc": ["name"], "msg": "Input should be a string", "input": 1},
      {"type": "missing", "loc": ["count"], "msg": "Field required", "input": null},
      {"type": "string_type", "loc": ["tags", 1], "msg": "Input should be a string", "input": 2},
      {"type": "string_type", "loc": ["tags", 2], "msg": "Input should be a string", "input": null},
      {"type": "bool_parsing", "loc": ["items", 1, "done"],
       "msg": "Input should be a boolean; the value is not one of the accepted forms",
       "input": "maybe"},
      {"type": "extra_forbidden", "loc": ["items", 1, "extra"],
       "msg": "Extra inputs are not permitted", "input": 1},
      {"type": "object_type", "loc": ["items", 2], "msg": "Input should be an object of type Item",
       "input": "not an object", "ctx": {"record_type": "Item"}},
      {"type": "extra_forbidden", "loc": ["zzz"], "msg": "Extra inputs are not permitted",
       "input": 1},
      {"type": "extra_forbidden", "loc": ["aaa"], "msg": "Extra inputs are not permitted",
       "input": 2}
    ])");
    expected[1]["input"] = in;  // a missing field reports the object that lacks it
    EXPECT_EQ(e.errors().dump(2), expected.dump(2));
    std::string what = e.what();
    // what() starts with the title and the issue count, then lists each issue under a dotted path
    // with indexes in brackets.
    EXPECT_EQ(what.rfind("All: 9 validation errors\n", 0), 0u) << what;
    EXPECT_NE(what.find("\n  items[1].done: Input should be a boolean"), std::string::npos) << what;
  }
}

TEST(RecordValidation, TopLevelShapeDerivedAndLooseTypes) {
  try {
    // A non-object at the top gives one object_type issue with an empty loc, which what() prints
    // as (top level).
    rec::validate(All, Json::array());
    FAIL();
  } catch (const rec::ValidationError& e) {
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].type, "object_type");
    EXPECT_EQ(e.issues()[0].loc, Json::array());
    EXPECT_NE(std::string(e.what()).find("(top level)"), std::string::npos);
  }

  Json d = good_all();
  EXPECT_THROW(rec::validate(Derived, d), rec::ValidationError);  // lacks "note"
  d["note"] = "n";
  // The converted Derived record holds the five inherited fields plus note.
  EXPECT_EQ(rec::validate(Derived, d).size(), 6u);
  EXPECT_THROW(rec::validate(All, d), rec::ValidationError);  // "note" is extra for the base

  Json l = Json::parse(R"({"n": "4", "other": true})");
  // The loose type converts n from a string and drops the unknown key.
  EXPECT_EQ(rec::validate(Loose, l).dump(), R"({"n":4})");
}
