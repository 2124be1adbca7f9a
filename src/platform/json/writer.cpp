/*
 * Turns a JSON value into text under a WriteStyle, usually one of a few presets. write_json
 * instantiates one Writer for ordered or plain nlohmann values. Writer::value recurses through
 * containers, passing down the depth that sets indentation, and appends everything to a single
 * output string. Strings are checked for valid UTF-8 and escaped a run at a time, and _float_text
 * lays out floats. A value with no JSON form, or an invalid string, either throws WriteError or,
 * under text_fallback, is written as replaced text.
 */
#include "platform/json/writer.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform::json {

// Indent 2 with "," as the item separator, so lines end without a trailing space; the other fields
// keep WriteStyle's defaults.
WriteStyle pretty_ascii_style() {
  WriteStyle s;
  s.indent = 2;
  s.item_separator = ",";
  return s;
}

WriteStyle pretty_ascii_fallback_style() {
  WriteStyle s = pretty_ascii_style();
  s.text_fallback = true;
  return s;
}

WriteStyle compact_raw_style() {
  WriteStyle s;
  s.ensure_ascii = false;
  return s;
}

// Sorted keys, separators with no spaces and raw UTF-8; non-finite numbers are refused with
// WriteError.
WriteStyle canonical_style() {
  WriteStyle s;
  s.item_separator = ",";
  s.key_separator = ":";
  s.ensure_ascii = false;
  s.allow_nan = false;
  s.sort_keys = true;
  return s;
}

namespace {

const char HEX[] = "0123456789abcdef";

void _append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += HEX[(v >> 12) & 0xF];
  out += HEX[(v >> 8) & 0xF];
  out += HEX[(v >> 4) & 0xF];
  out += HEX[v & 0xF];
}


// The shortest digits that read back to `d` (nlohmann's), laid out as Python writes floats:
// positional between 1e-4 and 1e16 with at least one decimal, else d.ddde+XX.
std::string _float_text(double d) {
  // Trace of 123.0: raw "123.0" gives digits "1230" and point 3. The trailing zero goes, exp10 is
  // 3, equal to the digit count, so the text is "123.0".
  const std::string raw = nlohmann::json(d).dump();
  std::string sign, digits;
  int exp10 = 0;  // value = 0.DIGITS * 10^exp10 once parsed
  std::size_t i = 0;
  if (raw[i] == '-') sign = "-", ++i;
  int point = -1;
  for (; i < raw.size() && raw[i] != 'e' && raw[i] != 'E'; ++i) {
    if (raw[i] == '.') point = static_cast<int>(digits.size());
    else digits += raw[i];
  }
  if (point < 0) point = static_cast<int>(digits.size());
  // An exponent moves the point: "1.5e-05" gives digits "15" and point 1 - 5 = -4, so sci is -5
  // and the result is 1.5e-05.
  if (i < raw.size()) point += std::stoi(raw.substr(i + 1));
  // Drop leading zeros (each moves the point) and trailing zeros.
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  // 0.0001 arrives as digits "00001" with point 1. Dropping four zeros leaves "1" with point -3,
  // written as 0.0001. The last digit is always kept, so zero stays "0".
  digits.erase(0, lead);
  point -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // Zero keeps its sign: -0.0 is written as -0.0.
  if (digits == "0") return sign + "0.0";
  exp10 = point;
  const int sci = exp10 - 1;  // exponent of d.ddd form
  std::string out = sign;
  // 1e16 arrives with point 17, so sci is 16 and it takes the exponent form 1e+16. The exponent
  // always has at least two digits.
  if (sci < -4 || sci >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += sci < 0 ? "e-" : "e+";
    const int a = sci < 0 ? -sci : sci;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp10 <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-exp10), '0') + digits;
  } else if (static_cast<std::size_t>(exp10) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(exp10) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp10)) + "." +
           digits.substr(static_cast<std::size_t>(exp10));
  }
  return out;
}

template <class J>
class Writer {
 public:
  Writer(const WriteStyle& style, std::string& out) : style_(style), out_(out) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::object: object(v, depth); break;
      case nlohmann::detail::value_t::array: array(v, depth); break;
      case nlohmann::detail::value_t::string: string(v.template get_ref<const std::string&>()); break;
      case nlohmann::detail::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; break;
      case nlohmann::detail::value_t::null: out_ += "null"; break;
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float: number(v.template get<double>()); break;
      case nlohmann::detail::value_t::binary:
      case nlohmann::detail::value_t::discarded:
      default:
        // Without text_fallback, a binary or discarded value stops the whole write. _write hands
        // out its string only on return, so no partial text escapes.
        if (!style_.text_fallback) throw WriteError("value has no JSON form");
        // nlohmann's own text of the value is its plain text form.
        string(unicode::replace_invalid(v.dump(-1, ' ', false, J::error_handler_t::replace)));
        break;
    }
  }

 private:
  // Depth 2 with indent 2 starts the line with four spaces; indent 0 still breaks lines but adds
  // no spaces.
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * static_cast<std::size_t>(style_.indent), ' ');
  }

  // Empty objects and arrays stay on one line as {} and [], even when indenting. Sorting works on
  // iterators, so the members themselves are not moved.
  void object(const J& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<typename J::const_iterator> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
    // Byte order of UTF-8 is code-point order.
    if (style_.sort_keys)
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.key() < b.key(); });
    out_ += '{';
    bool first = true;
    for (const auto& it : items) {
      // The separator goes before the line break, so with indent 2 each item line ends in ",". A
      // negative indent keeps everything on one line.
      if (!first) out_ += style_.item_separator;
      first = false;
      if (style_.indent >= 0) newline(depth + 1);
      string(it.key());
      out_ += style_.key_separator;
      value(it.value(), depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += '}';
  }

  void array(const J& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out_ += style_.item_separator;
      first = false;
      if (style_.indent >= 0) newline(depth + 1);
      value(e, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += ']';
  }

  // NaN and the infinities are written as the bare words that the lenient reader accepts, and only
  // when allow_nan is set.
  void number(double d) {
    if (std::isnan(d) || std::isinf(d)) {
      if (!style_.allow_nan) throw WriteError("non-finite number has no JSON form");
      out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
      return;
    }
    out_ += _float_text(d);
  }

  // DEL (0x7F) is copied raw unless both ensure_ascii and escape_del are set.
  bool _plain_ascii(unsigned char c) const {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
           !(c == 0x7F && style_.ensure_ascii && style_.escape_del);
  }

  void string(const std::string& s) {
    // With text_fallback, the string is rewritten through replace_invalid and written again;
    // otherwise nothing of it is written.
    if (unicode::find_invalid_utf8(s) != unicode::npos) {
      if (!style_.text_fallback) throw WriteError("string is not valid UTF-8");
      string(unicode::replace_invalid(s));
      return;
    }
    out_ += '"';
    std::size_t pos = 0;
    while (pos < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c < 0x80) {
        // A run of characters written as they are goes in at once (prompts carry megabytes).
        std::size_t end = pos;
        while (end < s.size() && _plain_ascii(static_cast<unsigned char>(s[end]))) ++end;
        if (end > pos) {
          out_.append(s, pos, end - pos);
          pos = end;
          continue;
        }
        ++pos;
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          default:
            if (c < 0x20 || (c == 0x7F && style_.ensure_ascii && style_.escape_del))
              _append_u_escape(out_, c);
            else
              out_ += static_cast<char>(c);
        }
        continue;
      }
      const std::size_t start = pos;
      const char32_t cp = unicode::next_code_point(s, pos);
      // Without ensure_ascii, the bytes of the sequence are copied as they are.
      if (!style_.ensure_ascii) {
        out_.append(s, start, pos - start);
      } else if (cp > 0xFFFF) {
        const unsigned v = static_cast<unsigned>(cp) - 0x10000;
        _append_u_escape(out_, 0xD800 + (v >> 10));
        _append_u_escape(out_, 0xDC00 + (v & 0x3FF));
      } else {
        _append_u_escape(out_, static_cast<unsigned>(cp));
      }
    }
    out_ += '"';
  }

  const WriteStyle& style_;
  std::string& out_;
};

template <class J>
std::string _write(const J& value, const WriteStyle& style) {
  std::string out;
  Writer<J>(style, out).value(value, 0);
  return out;
}

}  // namespace

// Both overloads share the template. A plain nlohmann::json object already iterates in key order;
// an ordered one keeps insertion order unless sort_keys is set.
std::string write_json(const nlohmann::ordered_json& value, const WriteStyle& style) {
  return _write(value, style);
}

std::string write_json(const nlohmann::json& value, const WriteStyle& style) {
  return _write(value, style);
}

}  // namespace platform::json
