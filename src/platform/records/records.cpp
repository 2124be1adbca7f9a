/*
 * Turns record descriptors into JSON Schema documents and checks decoded JSON against them.
 * RecordType::fields flattens the base chain into one ordered list, which both the schema walk and
 * the checker use. SchemaBuilder walks fields depth first and collects every nested record type
 * once in a shared definitions table. Checker walks a value alongside its descriptor, converts
 * scalars and records an Issue with a location path for each failure instead of stopping. validate
 * throws a single ValidationError built from those issues, and summary formats its text.
 */
#include "platform/records/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace platform::records {

// ---- descriptors -------------------------------------------------------------------------

std::vector<const Field*> RecordType::fields() const {
  std::vector<const Field*> out;
  // Recursion puts the whole base chain first, so for C derived from B derived from A the order is
  // A's fields, then B's, then C's. A name repeated anywhere in the chain also throws, because
  // each own field is compared with everything already collected.
  if (base) out = base->fields();
  for (const Field& f : own_fields) {
    for (const Field* seen : out) {
      if (seen->name == f.name) {
        throw std::invalid_argument("record type " + std::string(name) + " declares the field " +
                                    std::string(f.name) + " twice");
      }
    }
    out.push_back(&f);
  }
  return out;
}

bool RecordType::is_a(const RecordType& other) const {
  // Walks up the base pointers comparing addresses, so identity is by object and not by name, and
  // a type is_a itself.
  for (const RecordType* t = this; t; t = t->base) {
    if (t == &other) return true;
  }
  return false;
}

// ---- schema ------------------------------------------------------------------------------

namespace {

// RFC 6901 escaping of one reference token.
std::string pointer_token(std::string_view name) {
  // Example: the name a/b~c becomes a~1b~0c. Only the $ref text is escaped; the $defs key keeps
  // the plain name.
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

struct SchemaBuilder {
  // Definitions in the order first met; each is filled once its name is claimed, so a type that
  // (directly or not) contains itself still ends.
  std::vector<std::pair<const RecordType*, Json>> defs;

  // A second visit to the same object returns at once, which stops the recursion for a type that
  // contains itself. A different object with an equal name throws, since both would need the same
  // $defs key.
  void claim(const RecordType& type) {
    for (auto& [t, _] : defs) {
      if (t == &type) return;
      if (t->name == type.name) {
        throw std::invalid_argument("two different record types are named " +
                                    std::string(type.name));
      }
    }
    // The placeholder goes in before the body is built, so a nested reference back to this type
    // finds it already claimed.
    defs.emplace_back(&type, Json());
    // The slot is kept by index and written after object_schema returns. Claims made while
    // building the body append to defs and may reallocate it, so a reference taken earlier would
    // dangle.
    std::size_t slot = defs.size() - 1;
    Json body = object_schema(type);
    defs[slot].second = std::move(body);
  }

  Json field_schema(const Field& f) {
    Json s = Json::object();
    s["description"] = std::string(f.description);
    switch (f.type) {
      case FieldType::text:
        s["type"] = "string";
        break;
      case FieldType::integer:
        s["type"] = "integer";
        break;
      case FieldType::boolean:
        s["type"] = "boolean";
        break;
      case FieldType::text_list:
        s["type"] = "array";
        s["items"] = Json{{"type", "string"}};
        break;
      case FieldType::record_list:
        if (!f.items) {
          throw std::invalid_argument("list field " + std::string(f.name) +
                                      " names no record type");
        }
        s["type"] = "array";
        s["items"] = Json{{"$ref", "#/$defs/" + pointer_token(f.items->name)}};
        // claim descends into the nested type before this field's schema is returned, which gives
        // $defs its depth-first order; it may throw on a name clash.
        claim(*f.items);
        break;
    }
    return s;
  }

  // Every field is listed under required. additionalProperties is set only for Extra::forbid, so
  // for Extra::ignore the key is absent.
  Json object_schema(const RecordType& type) {
    Json s = Json::object();
    s["type"] = "object";
    Json props = Json::object();
    Json required = Json::array();
    // fields() throws std::invalid_argument here if a name is declared twice.
    for (const Field* f : type.fields()) {
      props[std::string(f->name)] = field_schema(*f);
      required.push_back(std::string(f->name));
    }
    s["properties"] = std::move(props);
    s["required"] = std::move(required);
    if (type.extra == Extra::forbid) s["additionalProperties"] = false;
    return s;
  }
};

}  // namespace

Json json_schema(const RecordType& type) {
  SchemaBuilder b;
  // The top-level type is built directly and is not placed in $defs, unless some field refers back
  // to it and claims it like any nested type.
  Json s = b.object_schema(type);
  if (!b.defs.empty()) {
    Json defs = Json::object();
    for (auto& [t, body] : b.defs) defs[std::string(t->name)] = std::move(body);
    s["$defs"] = std::move(defs);
  }
  return s;
}

// ---- validation --------------------------------------------------------------------------

namespace {

// Names are joined by dots and list positions go in brackets, so ["items", 2, "name"] renders as
// items[2].name.
std::string loc_text(const Json& loc) {
  if (loc.empty()) return "(top level)";
  std::string out;
  for (const Json& part : loc) {
    if (part.is_number_integer()) {
      out += "[" + std::to_string(part.get<std::int64_t>()) + "]";
    } else {
      if (!out.empty()) out += ".";
      out += part.get<std::string>();
    }
  }
  return out;
}

std::string input_text(const Json& input) {
  constexpr std::size_t kMax = 80;
  // Dumps compactly, escapes non-ASCII and replaces invalid UTF-8 instead of throwing. It then
  // cuts at 80 bytes and appends ..., so one input adds at most 83 characters to the message.
  std::string s = input.dump(-1, ' ', true, Json::error_handler_t::replace);
  if (s.size() > kMax) s = s.substr(0, kMax) + "...";
  return s;
}

// Builds the exception text: a header such as Order: 2 validation errors, then one indented line
// per issue with its location, message, kind and shortened input.
std::string summary(const std::string& title, const std::vector<Issue>& issues) {
  std::string out = title + ": " + std::to_string(issues.size()) +
                    (issues.size() == 1 ? " validation error" : " validation errors");
  for (const Issue& i : issues) {
    out += "\n  " + loc_text(i.loc) + ": " + i.msg + " [" + i.type +
           ", input: " + input_text(i.input) + "]";
  }
  return out;
}

// Case-insensitive only for ASCII A to Z; all other bytes must match exactly. The boolean words
// are compared with it.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Each as_ method returns the converted value, or nullopt after a recorded failure. Callers keep
// going after a failure, so issues gathers every problem in one pass.
struct Checker {
  std::vector<Issue> issues;

  void fail(std::string type, const Json& loc, std::string msg, const Json& input,
            Json ctx = nullptr) {
    issues.push_back({std::move(type), loc, std::move(msg), input, std::move(ctx)});
  }

  // Returns an extended copy, so loc stays untouched and sibling fields share the same prefix.
  static Json at(const Json& loc, const Json& part) {
    Json l = loc;
    l.push_back(part);
    return l;
  }

  std::optional<Json> as_text(const Json& v, const Json& loc) {
    if (v.is_string()) return v;
    fail("string_type", loc, "Input should be a string", v);
    return std::nullopt;
  }

  std::optional<Json> as_integer(const Json& v, const Json& loc) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    const char* range_msg = "Input should be an integer that fits in 64 bits";
    // Signed integers pass as they are. nlohmann stores non-negative literals as unsigned, so
    // those take the next branch and are narrowed when they fit.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v;
    if (v.is_number_unsigned()) {
      // 9223372036854775807 fits; 9223372036854775808 fails with int_range.
      if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)) {
        return Json(static_cast<std::int64_t>(v.get<std::uint64_t>()));
      }
      fail("int_range", loc, range_msg, v);
      return std::nullopt;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // NaN and infinities count as the wrong type, not as out of range.
      if (!std::isfinite(d)) {
        fail("int_type", loc, "Input should be an integer", v);
        return std::nullopt;
      }
      // 3.0 passes; 2.5 differs from its truncation and fails.
      if (d != std::trunc(d)) {
        fail("int_from_float", loc, "Input should be an integer, not a number with a fraction", v);
        return std::nullopt;
      }
      // -2^63 is exact as a double; 2^63 is the first value past the range.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        fail("int_range", loc, range_msg, v);
        return std::nullopt;
      }
      return Json(static_cast<std::int64_t>(d));
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      std::size_t i = 0;
      bool negative = false;
      // An optional sign is consumed first. ok then needs at least one character left, all of them
      // ASCII digits, so "", "+", " 1" and "1.0" each fail with int_parsing.
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
      bool ok = i < s.size();
      for (std::size_t j = i; j < s.size(); ++j) ok = ok && s[j] >= '0' && s[j] <= '9';
      if (!ok) {
        fail("int_parsing", loc, "Input should be an integer; the text does not hold one", v);
        return std::nullopt;
      }
      // Accumulate as a negative number so that the most negative value fits.
      std::int64_t acc = 0;
      for (; i < s.size(); ++i) {
        int digit = s[i] - '0';
        // acc*10 - digit must stay at or above kMin, which holds exactly when acc >= (kMin +
        // digit) / 10, with the division rounding toward zero. For -9223372036854775808 the last
        // step has acc -922337203685477580 and digit 8. The bound is -922337203685477580, so the
        // step passes and lands on kMin; with digit 9 the bound is -922337203685477579 and it
        // fails.
        if (acc < (kMin + digit) / 10) {
          fail("int_range", loc, range_msg, v);
          return std::nullopt;
        }
        acc = acc * 10 - digit;
      }
      if (!negative) {
        // Unsigned text 9223372036854775808 accumulates to kMin, which has no positive
        // counterpart, so it is out of range.
        if (acc == kMin) {
          fail("int_range", loc, range_msg, v);
          return std::nullopt;
        }
        acc = -acc;
      }
      return Json(acc);
    }
    fail("int_type", loc, "Input should be an integer", v);
    return std::nullopt;
  }

  std::optional<Json> as_boolean(const Json& v, const Json& loc) {
    const char* parse_msg = "Input should be a boolean; the value is not one of the accepted forms";
    if (v.is_boolean()) return v;
    // Any JSON number is compared as a double, so 1, 1.0 and an unsigned 1 all give true. 2 or 0.5
    // fail with bool_parsing, not bool_type.
    if (v.is_number()) {
      double d = v.get<double>();
      if (d == 1.0) return Json(true);
      if (d == 0.0) return Json(false);
      fail("bool_parsing", loc, parse_msg, v);
      return std::nullopt;
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      for (const char* t : {"true", "yes", "on", "1"}) {
        if (iequals(s, t)) return Json(true);
      }
      for (const char* f : {"false", "no", "off", "0"}) {
        if (iequals(s, f)) return Json(false);
      }
      fail("bool_parsing", loc, parse_msg, v);
      return std::nullopt;
    }
    fail("bool_type", loc, "Input should be a boolean", v);
    return std::nullopt;
  }

  template <class Item>
  std::optional<Json> as_list(const Json& v, const Json& loc, Item item) {
    if (!v.is_array()) {
      fail("list_type", loc, "Input should be a list", v);
      return std::nullopt;
    }
    Json out = Json::array();
    bool ok = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::optional<Json> e = item(v[i], at(loc, static_cast<std::int64_t>(i)));
      if (e) {
        out.push_back(std::move(*e));
      } else {
        ok = false;
      }
    }
    if (!ok) return std::nullopt;
    return out;
  }

  std::optional<Json> as_field(const Field& f, const Json& v, const Json& loc) {
    switch (f.type) {
      case FieldType::text:
        return as_text(v, loc);
      case FieldType::integer:
        return as_integer(v, loc);
      case FieldType::boolean:
        return as_boolean(v, loc);
      case FieldType::text_list:
        return as_list(v, loc, [this](const Json& e, const Json& l) { return as_text(e, l); });
      case FieldType::record_list:
        // A record_list with no element type is a descriptor error, so it throws instead of
        // becoming an issue.
        if (!f.items) {
          throw std::invalid_argument("list field " + std::string(f.name) +
                                      " names no record type");
        }
        return as_list(v, loc, [this, &f](const Json& e, const Json& l) {
          return as_record(*f.items, e, l);
        });
    }
    return std::nullopt;
  }

  std::optional<Json> as_record(const RecordType& type, const Json& v, const Json& loc) {
    if (!v.is_object()) {
      fail("object_type", loc, "Input should be an object of type " + std::string(type.name), v,
           Json{{"record_type", std::string(type.name)}});
      return std::nullopt;
    }
    // Fields are checked in declaration order and the loop continues past failures. The result
    // holds only declared fields, which is how Extra::ignore drops unknown keys.
    std::vector<const Field*> fields = type.fields();
    Json out = Json::object();
    bool ok = true;
    for (const Field* f : fields) {
      std::string key(f->name);
      auto it = v.find(key);
      if (it == v.end()) {
        // The issue points at the field's path but carries the enclosing object as its input.
        fail("missing", at(loc, key), "Field required", v);
        ok = false;
        continue;
      }
      std::optional<Json> value = as_field(*f, *it, at(loc, key));
      if (value) {
        out[key] = std::move(*value);
      } else {
        ok = false;
      }
    }
    if (type.extra == Extra::forbid) {
      // Extra keys are reported after all field issues, in input order, each with the unexpected
      // value as input.
      for (auto it = v.begin(); it != v.end(); ++it) {
        bool declared = false;
        for (const Field* f : fields) declared = declared || f->name == it.key();
        if (!declared) {
          fail("extra_forbidden", at(loc, it.key()), "Extra inputs are not permitted", it.value());
          ok = false;
        }
      }
    }
    if (!ok) return std::nullopt;
    return out;
  }
};

}  // namespace

// The summary is built from the arguments before they are moved into the members, since the base
// class is initialised first.
ValidationError::ValidationError(std::string title, std::vector<Issue> issues)
    : std::runtime_error(summary(title, issues)),
      title_(std::move(title)),
      issues_(std::move(issues)) {}

Json ValidationError::errors() const {
  Json out = Json::array();
  for (const Issue& i : issues_) {
    Json e = Json::object();
    e["type"] = i.type;
    e["loc"] = i.loc;
    e["msg"] = i.msg;
    e["input"] = i.input;
    // ctx is written only when set, so most entries have just four keys.
    if (!i.ctx.is_null()) e["ctx"] = i.ctx;
    out.push_back(std::move(e));
  }
  return out;
}

Json validate(const RecordType& type, const Json& value) {
  Checker c;
  // Starting from an empty path makes top-level failures read (top level). The converted record is
  // returned only when as_record succeeded.
  std::optional<Json> out = c.as_record(type, value, Json::array());
  if (!out) throw ValidationError(std::string(type.name), std::move(c.issues));
  return std::move(*out);
}

}  // namespace platform::records
