// Typed records for structured model replies: a record type is a constant descriptor (named,
// required fields, each with a description), it yields a JSON Schema, and it validates decoded
// JSON, reporting every failed check.
//
// What callers may rely on:
//  - Descriptors are literal types: a RecordType and its fields can be `constexpr` objects, so a
//    catalogue of types is constant-initialised and safe to use from any static initialiser.
//    A RecordType refers to its nested and base types by pointer; they must outlive it.
//  - Every field is required and none may be null. A derived type has its base's fields first,
//    then its own. With Extra::forbid (the default) an object with any other key fails; with
//    Extra::ignore other keys are dropped from the converted record.
//  - json_schema() returns a fresh document, in this member order:
//      {"type": "object", "properties": {...}, "required": [...],
//       "additionalProperties": false   (only for Extra::forbid),
//       "$defs": {...}                  (only when nested types are used)}
//    Each property is {"description": ..., "type": ...} plus "items" for lists; a list of records
//    has "items": {"$ref": "#/$defs/<name>"}. All nested types, however deep, sit in the one
//    top-level "$defs" table under their names, in the order they are first met (depth first).
//    No titles or other annotations are added.
//  - validate() never stops at the first failure: it checks every field of every element and
//    throws one ValidationError listing them all, fields in declaration order, then extra keys in
//    input order. On success it returns the converted record (fields in declaration order).
//
// Conversions (the layer's one, non-strict mode):
//   | field type      | accepted                                                          |
//   |-----------------|-------------------------------------------------------------------|
//   | text            | a JSON string only                                                |
//   | integer         | a JSON integer; a JSON number with no fractional part (3.0 -> 3); |
//   |                 | a string of ASCII digits with an optional leading + or - ("42"),  |
//   |                 | nothing else in it (no blanks, no fraction); the value must fit a |
//   |                 | signed 64-bit integer. Booleans fail. 2.5 and "2.5" fail.          |
//   | boolean         | true/false; the numbers 1 and 0 (1.0 and 0.0 too); the strings    |
//   |                 | "true" "false" "yes" "no" "on" "off" "1" "0" in any ASCII case     |
//   | list of text    | a JSON array whose every item passes as text                      |
//   | list of records | a JSON array whose every item passes as the nested record type    |
//   | record          | a JSON object                                                     |
//
// Failure kinds: "object_type" (ctx {"record_type": name}), "missing", "extra_forbidden",
// "string_type", "int_type", "int_from_float", "int_parsing", "int_range", "bool_type",
// "bool_parsing", "list_type".
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::records {

using Json = nlohmann::ordered_json;

enum class FieldType { text, integer, boolean, text_list, record_list };

enum class Extra { forbid, ignore };

struct RecordType;

struct Field {
  std::string_view name;
  FieldType type = FieldType::text;
  std::string_view description;
  const RecordType* items = nullptr;  // the element type of a record_list
};

struct RecordType {
  std::string_view name;
  std::span<const Field> own_fields;  // after the base's fields
  const RecordType* base = nullptr;
  Extra extra = Extra::forbid;

  // Every field, the base's first. Throws std::invalid_argument when a name appears twice.
  std::vector<const Field*> fields() const;
  // True when this is `other` or derives from it.
  bool is_a(const RecordType& other) const;
};

constexpr Field text(std::string_view name, std::string_view description) {
  return {name, FieldType::text, description, nullptr};
}
constexpr Field integer(std::string_view name, std::string_view description) {
  return {name, FieldType::integer, description, nullptr};
}
constexpr Field boolean(std::string_view name, std::string_view description) {
  return {name, FieldType::boolean, description, nullptr};
}
constexpr Field text_list(std::string_view name, std::string_view description) {
  return {name, FieldType::text_list, description, nullptr};
}
constexpr Field record_list(std::string_view name, const RecordType& items,
                            std::string_view description) {
  return {name, FieldType::record_list, description, &items};
}

// The schema document described above. Throws std::invalid_argument for a malformed
// descriptor (a record_list without its type, two different nested types of one name).
Json json_schema(const RecordType& type);

// One failed check.
struct Issue {
  std::string type;  // the failure kind
  Json loc;          // array of field names (strings) and list positions (integers)
  std::string msg;
  Json input;        // the offending value; for "missing" the object that lacks the field
  Json ctx;          // the check's parameters, or null when it has none
};

class ValidationError : public std::runtime_error {
 public:
  ValidationError(std::string title, std::vector<Issue> issues);

  // The record type's name.
  const std::string& title() const { return title_; }
  const std::vector<Issue>& issues() const { return issues_; }
  // The issues as a JSON list of {"type", "loc", "msg", "input"} (+ "ctx" when present).
  Json errors() const;

 private:
  std::string title_;
  std::vector<Issue> issues_;
};

// Checks `value` against `type` (see the conversion table); returns the converted record or
// throws ValidationError. `value` is never changed.
Json validate(const RecordType& type, const Json& value);

}  // namespace platform::records
