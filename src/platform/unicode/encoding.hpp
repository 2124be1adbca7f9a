// Strict decoding of bytes by charset label (as found in a Content-Type header or a meta tag),
// through glibc's iconv for everything but UTF-8 and Latin-1.
//
// What callers may rely on:
//  - Labels are matched without regard to case, and "_" and " " count as "-" ("UTF8",
//    "utf_8", "Latin 1" all work). Every name iconv knows is a label, with the usual aliases
//    ("utf8", "latin1", "iso-8859-1", "l1", "cp1252", "windows-1252", "ascii", "shift_jis",
//    "euc-jp", "gbk", "koi8-r", …). A label that holds anything but letters, digits and
//    "-", "_", ".", ":", " " is unknown: iconv's "//TRANSLIT" and "//IGNORE" suffixes never
//    reach it.
//  - Decoding is strict: an invalid or incomplete byte sequence fails the whole call; nothing
//    is replaced, transliterated or skipped. UTF-8 rejects surrogates and overlong forms.
//    Latin-1 ("iso-8859-1" and its aliases) maps each byte to the code point of that value.
//  - A byte-order mark is kept as U+FEFF (as a "utf-8" decoder keeps it).
//  - Safe to call from several threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::unicode {

enum class DecodeOutcome { OK, UNKNOWN_LABEL, INVALID_BYTES };

struct Decoded {
  DecodeOutcome outcome = DecodeOutcome::OK;
  std::string text;  // UTF-8; empty unless OK
};

// `bytes` in the encoding named by `label`, as UTF-8.
Decoded decode_bytes(std::string_view bytes, std::string_view label);

// Whether `label` names an encoding decode_bytes knows.
bool is_known_encoding(std::string_view label);

}  // namespace platform::unicode
