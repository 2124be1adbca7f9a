// JSON text in the forms prompts, tool results and stored records need, which nlohmann's
// dump cannot produce: chosen separators, ASCII escaping with or without U+007F, NaN and
// Infinity, keys sorted by code point, and a text fallback for values with no JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace platform::json {

struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct WriteStyle {
  // Negative: everything on one line. Otherwise each member or element on its own line,
  // indented by this many spaces per level; empty containers stay "{}" and "[]".
  int indent = -1;
  // Written between members; on indented output it is followed by the line break.
  std::string item_separator = ", ";
  std::string key_separator = ": ";
  // Characters outside ASCII as \u escapes (surrogate pairs beyond U+FFFF).
  bool ensure_ascii = true;
  // With ensure_ascii, U+007F (DEL) is escaped too.
  bool escape_del = true;
  // Non-finite floats as NaN, Infinity and -Infinity; when false they throw WriteError.
  bool allow_nan = true;
  // Object keys sorted by code point at every level instead of kept in member order.
  bool sort_keys = false;
  // A value with no JSON form (a string that is not valid UTF-8, a binary value, a discarded
  // value) is written as a string of its plain text form instead of throwing WriteError.
  bool text_fallback = false;
};

// Indent 2, "," and ": ", pure ASCII (U+007F escaped), NaN and Infinity: tool results.
WriteStyle pretty_ascii_style();
// As pretty_ascii_style, with the text fallback: prompt sections built from stored values.
WriteStyle pretty_ascii_fallback_style();
// One line, ", " and ": ", non-ASCII written raw: stored summary records and tool replies.
WriteStyle compact_raw_style();
// One line, "," and ":", non-ASCII raw, keys sorted, non-finite numbers refused: a canonical
// form for comparing and hashing values.
WriteStyle canonical_style();

// No final line break in any style. Floats are the shortest text that reads back to the same
// double, always with a decimal point or an exponent (3.0, 1e+16, 1e-05).
std::string write_json(const nlohmann::ordered_json& value, const WriteStyle& style = {});
std::string write_json(const nlohmann::json& value, const WriteStyle& style = {});

}  // namespace platform::json
