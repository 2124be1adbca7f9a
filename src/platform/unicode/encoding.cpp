#include "platform/unicode/encoding.hpp"

#include "platform/unicode/unicode.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace platform::unicode {

namespace {

// The label as iconv spells names: upper case, "_" and " " as "-"; nothing when it holds a
// character no encoding name has (iconv reads "//" suffixes as conversion options).
std::optional<std::string> _canonical(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') {
      out += static_cast<char>(u - 'a' + 'A');
    } else if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
               c == ':') {
      out += c;
    } else if (c == '_' || c == ' ') {
      out += '-';
    } else {
      return std::nullopt;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

enum class Fast { NONE, UTF8, LATIN1 };

Fast _fast_path(const std::string& name) {
  if (name == "UTF-8" || name == "UTF8" || name == "U8" || name == "UTF") return Fast::UTF8;
  if (name == "LATIN-1" || name == "LATIN1" || name == "L1" || name == "ISO-8859-1" ||
      name == "ISO8859-1" || name == "ISO-8859-1:1987" || name == "ISO-IR-100" ||
      name == "CP819" || name == "IBM819" || name == "8859" || name == "ISO8859" ||
      name == "CSISOLATIN1")
    return Fast::LATIN1;
  return Fast::NONE;
}

struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~Converter() {
    if (ok()) ::iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// iconv knows most names in both spellings; for the rest try the other one ("SHIFT_JIS").
void _open(Converter& c, const std::string& name) {
  c.cd = ::iconv_open("UTF-8", name.c_str());
  if (c.ok()) return;
  std::string alt = name;
  for (char& ch : alt) ch = ch == '-' ? '_' : ch;
  if (alt != name) c.cd = ::iconv_open("UTF-8", alt.c_str());
}

}  // namespace

Decoded decode_bytes(std::string_view bytes, std::string_view label) {
  auto name = _canonical(label);
  if (!name) return {DecodeOutcome::UNKNOWN_LABEL, {}};
  switch (_fast_path(*name)) {
    case Fast::UTF8:
      if (!is_valid_utf8(bytes)) return {DecodeOutcome::INVALID_BYTES, {}};
      return {DecodeOutcome::OK, std::string(bytes)};
    case Fast::LATIN1: {
      std::string out;
      out.reserve(bytes.size() + bytes.size() / 4);
      for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
      return {DecodeOutcome::OK, std::move(out)};
    }
    case Fast::NONE: break;
  }
  Converter c;
  _open(c, *name);
  if (!c.ok()) return {DecodeOutcome::UNKNOWN_LABEL, {}};

  std::string out;
  std::vector<char> buf(64 * 1024);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (true) {
    char* o = buf.data();
    std::size_t o_left = buf.size();
    // With in == nullptr this flushes a stateful decoder's pending shift state.
    std::size_t r = in_left ? ::iconv(c.cd, &in, &in_left, &o, &o_left)
                            : ::iconv(c.cd, nullptr, nullptr, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      return {DecodeOutcome::INVALID_BYTES, {}};  // EILSEQ, or EINVAL: cut off at the end
    }
    // glibc counts characters it converted "irreversibly" (transliterated); none may be.
    if (r != 0) return {DecodeOutcome::INVALID_BYTES, {}};
    if (in_left == 0) {
      char* f = buf.data();
      std::size_t f_left = buf.size();
      if (::iconv(c.cd, nullptr, nullptr, &f, &f_left) == static_cast<std::size_t>(-1))
        return {DecodeOutcome::INVALID_BYTES, {}};
      out.append(buf.data(), buf.size() - f_left);
      break;
    }
  }
  // A decoder that let a surrogate or other ill-formed sequence through would break callers
  // that take the text as UTF-8.
  if (!is_valid_utf8(out)) return {DecodeOutcome::INVALID_BYTES, {}};
  return {DecodeOutcome::OK, std::move(out)};
}

bool is_known_encoding(std::string_view label) {
  auto name = _canonical(label);
  if (!name) return false;
  if (_fast_path(*name) != Fast::NONE) return true;
  Converter c;
  _open(c, *name);
  return c.ok();
}

}  // namespace platform::unicode
