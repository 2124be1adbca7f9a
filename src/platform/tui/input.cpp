/*
 * Turns the raw bytes a terminal sends into key and paste events. InputDecoder is a byte-at-a-time
 * state machine. Ground decodes plain characters, control bytes and UTF-8. Esc decides between
 * Escape, an ESC-prefix Meta and the start of a CSI, SS3 or string sequence. finish_csi and
 * finish_ss3 turn a completed sequence into a key name through the tables above and make_key. A
 * bracketed paste switches to Paste, where feed_paste collects bytes until the end marker. State
 * left pending between calls is resolved by timeout() once the caller has waited
 * pending_timeout().
 */
#include "platform/tui/input.hpp"

#include <array>

#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

namespace uc = platform::unicode;

// The longest CSI parameter string accepted; a longer one is abandoned so that garbage cannot grow
// seq_ without limit.
constexpr std::size_t MAX_SEQUENCE = 64;
constexpr std::string_view PASTE_END = "\x1b[201~";

// Keeps only the known modifier bits and folds MOD_META2 into MOD_META, so both report as "meta".
unsigned canonical(unsigned mods) {
  mods &= MOD_SHIFT | MOD_META | MOD_CTRL | MOD_SUPER | MOD_HYPER | MOD_META2;
  if (mods & MOD_META2) mods = (mods & ~unsigned(MOD_META2)) | MOD_META;
  return mods;
}

// The modifier order is fixed as ctrl, meta, shift, super, hyper, so equal combinations always
// produce the same name.
std::string prefix(unsigned mods) {
  std::string p;
  if (mods & MOD_CTRL) p += "ctrl+";
  if (mods & MOD_META) p += "meta+";
  if (mods & MOD_SHIFT) p += "shift+";
  if (mods & MOD_SUPER) p += "super+";
  if (mods & MOD_HYPER) p += "hyper+";
  return p;
}

std::string utf8(char32_t cp) {
  std::string s;
  uc::append_utf8(s, cp);
  return s;
}

// Fields of a CSI parameter string: "1;5" -> {{1},{5}}, "97:65;2" -> {{97,65},{2}}.
// Missing numbers are -1.
std::vector<std::vector<int>> parse_params(std::string_view p) {
  std::vector<std::vector<int>> fields(1);
  fields.back().push_back(-1);
  for (char c : p) {
    if (c == ';') {
      fields.emplace_back().push_back(-1);
    } else if (c == ':') {
      fields.back().push_back(-1);
    } else if (c >= '0' && c <= '9') {
      int& v = fields.back().back();
      if (v < 0) v = 0;
      // Digits stop accumulating once the value reaches 10,000,000, which keeps the int from
      // overflowing on a runaway parameter.
      if (v < 10'000'000) v = v * 10 + (c - '0');
    }
  }
  return fields;
}

// A missing field or sub-value reads as -1, the same as an empty one.
int field(const std::vector<std::vector<int>>& f, std::size_t i, std::size_t sub = 0) {
  if (i >= f.size() || sub >= f[i].size()) return -1;
  return f[i][sub];
}

// Modifiers are encoded as 1 plus the bit mask, so 5 gives 4, and 1 or a missing parameter (-1)
// gives none.
unsigned mods_from(int param) { return param > 1 ? static_cast<unsigned>(param - 1) : 0u; }

// Kitty's private-use numbers for keys that have no Unicode character.
std::optional<std::string_view> functional_key(int code) {
  // 13, 9, 27, 127 and 8 are the plain codes for Enter, Tab, Escape and Backspace. 57414 is keypad
  // Enter and gets the same name as Enter.
  switch (code) {
    case 13: return "enter";
    case 9: return "tab";
    case 27: return "escape";
    case 127: case 8: return "backspace";
    case 57414: return "enter";
    case 57417: return "left";
    case 57418: return "right";
    case 57419: return "up";
    case 57420: return "down";
    case 57421: return "pageup";
    case 57422: return "pagedown";
    case 57423: return "home";
    case 57424: return "end";
    case 57425: return "insert";
    case 57426: return "delete";
    default: break;
  }
  return std::nullopt;
}

std::optional<char32_t> keypad_character(int code) {
  // 57399–57408 are keypad 0–9. These and the keypad operators become the character they type, so
  // they produce the same events as the main keys.
  if (code >= 57399 && code <= 57408) return U'0' + static_cast<char32_t>(code - 57399);
  switch (code) {
    case 57409: return U'.';
    case 57410: return U'/';
    case 57411: return U'*';
    case 57412: return U'-';
    case 57413: return U'+';
    case 57415: return U'=';
    case 57416: return U',';
    default: return std::nullopt;
  }
}

// Maps the numbers of "CSI n ~" keys: first the editing keys, then the F-keys, whose numbering
// skips 16, 22, 27 and 30. Example: 15 is f5, 24 is f12, 33 is f19.
std::optional<std::string> tilde_key(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pageup";
    case 6: return "pagedown";
    default: break;
  }
  static constexpr std::array<std::pair<int, int>, 17> fkeys = {{
      {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 9},
      {21, 10}, {23, 11}, {24, 12}, {25, 13}, {26, 14}, {28, 15}, {29, 16}, {31, 17}}};
  for (auto [code, f] : fkeys) {
    if (code == n) return "f" + std::to_string(f);
  }
  if (n >= 32 && n <= 34) return "f" + std::to_string(n - 14);
  return std::nullopt;
}

// The key for a code number of CSI u or modifyOtherKeys.
std::optional<KeyEvent> key_for_code(int code, unsigned mods) {
  // The order matters. Named keys and keypad characters are matched first, and 57376–57398 become
  // f13–f35. The rest of the private-use range (lock, media and modifier keys) yields no event,
  // and control codes, surrogates and values beyond Unicode are dropped too.
  if (code < 0) return std::nullopt;
  if (auto name = functional_key(code)) return make_key(*name, mods);
  if (auto ch = keypad_character(code)) return make_key(*ch, mods);
  if (code >= 57376 && code <= 57398) return make_key("f" + std::to_string(code - 57376 + 13), mods);
  if (code >= 57344 && code <= 63743) return std::nullopt;  // lock, media and modifier keys
  if (code < 32 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return make_key(static_cast<char32_t>(code), mods);
}

// Keys for the C0 control bytes and DEL.
KeyEvent control_key(unsigned char c, unsigned mods) {
  // ESC never gets here because ground_byte handles it first. Ctrl+letter bytes map back to the
  // letter: 0x01 is ctrl+a and 0x11 is ctrl+q. 0x0a is ctrl+j, a different key from Enter, while
  // 0x08, 0x09 and 0x0d are backspace, tab and enter.
  switch (c) {
    case 0x00: return make_key(U' ', mods | MOD_CTRL);
    case 0x08: case 0x7f: return make_key("backspace", mods);
    case 0x09: return make_key("tab", mods);
    case 0x0d: return make_key("enter", mods);
    case 0x1c: return make_key(U'\\', mods | MOD_CTRL);
    case 0x1d: return make_key(U']', mods | MOD_CTRL);
    case 0x1e: return make_key(U'^', mods | MOD_CTRL);
    case 0x1f: return make_key(U'_', mods | MOD_CTRL);
    default: return make_key(static_cast<char32_t>('a' + c - 1), mods | MOD_CTRL);
  }
}

// Second-byte ranges that keep a UTF-8 sequence well formed (no overlongs, no surrogates).
bool valid_second(unsigned char lead, unsigned char c) {
  // E0 excludes overlong forms, ED excludes surrogates, F0 excludes overlongs and F4 excludes
  // values above U+10FFFF.
  if (lead == 0xE0) return c >= 0xA0 && c <= 0xBF;
  if (lead == 0xED) return c >= 0x80 && c <= 0x9F;
  if (lead == 0xF0) return c >= 0x90 && c <= 0xBF;
  if (lead == 0xF4) return c >= 0x80 && c <= 0x8F;
  return c >= 0x80 && c <= 0xBF;
}

// Line ends as "\n"; malformed UTF-8 replaced.
std::string normalise_paste(std::string_view raw) {
  // Invalid UTF-8 is replaced first, then CR and CR LF become LF. The copy loop is skipped when
  // there is no CR.
  std::string text = uc::find_invalid_utf8(raw) == uc::npos ? std::string(raw)
                                                            : uc::replace_invalid(raw);
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

KeyEvent KeyEvent::from_name(std::string_view name) {
  // "space" is the only multi-letter name that types a character.
  if (name == "space") return KeyEvent("space", " ");
  if (!name.empty() && uc::length(name) == 1 && static_cast<unsigned char>(name[0]) >= 0x20 &&
      name[0] != 0x7f) {
    return KeyEvent(std::string(name), std::string(name));
  }
  return KeyEvent(std::string(name));
}

KeyEvent make_key(std::string_view base, unsigned modifiers) {
  return KeyEvent(prefix(canonical(modifiers)) + std::string(base));
}

// Without modifiers other than Shift, the key types a character and is named by it, with Shift
// giving the upper-case form: ('a', shift) is "A", typing "A". With Ctrl, Meta, Super or Hyper
// nothing is typed and the name uses the lower-case letter, with an upper-case input adding shift:
// ('A', ctrl) is "ctrl+shift+a". Space is named "space" in both cases.
KeyEvent make_key(char32_t cp, unsigned modifiers) {
  unsigned mods = canonical(modifiers);
  bool plain = (mods & ~unsigned(MOD_SHIFT)) == 0;
  if (cp == U' ') {
    if (plain) return KeyEvent(mods & MOD_SHIFT ? "shift+space" : "space", " ");
    return KeyEvent(prefix(mods) + "space");
  }
  if (plain) {
    char32_t c = (mods & MOD_SHIFT) ? uc::to_upper(cp) : cp;
    std::string s = utf8(c);
    return KeyEvent(s, s);
  }
  char32_t lower = uc::to_lower(cp);
  if (lower != cp) mods |= MOD_SHIFT;
  return KeyEvent(prefix(mods) + utf8(lower));
}

void InputDecoder::reset_to_ground() {
  state_ = State::Ground;
  meta_ = false;
  double_esc_ = false;
  seq_.clear();
  utf8_need_ = 0;
}

// Meta from an ESC prefix applies to exactly one key, so it is cleared as soon as that key is
// emitted.
void InputDecoder::emit_key(KeyEvent key, std::vector<InputEvent>& out) {
  out.emplace_back(std::move(key));
  meta_ = false;
}

// Tells the caller how long to wait for more bytes before calling timeout(). In Ground nothing is
// pending, so there is no timeout.
std::optional<std::chrono::milliseconds> InputDecoder::pending_timeout() const {
  switch (state_) {
    case State::Ground:
      return std::nullopt;
    case State::Paste:
      return PASTE_TIMEOUT;
    default:
      return ESCAPE_TIMEOUT;
  }
}

// Resolves whatever is half-read when no more bytes came in time. A lone ESC is the Escape key,
// and ESC ESC gives two. An unfinished UTF-8 character becomes U+FFFD. Pending string sequences
// are simply dropped.
void InputDecoder::timeout(std::vector<InputEvent>& out) {
  if (state_ == State::Ground) return;
  if (state_ == State::Paste) {
    // The end marker never came: what arrived is still one paste, never keys.
    out.emplace_back(PasteEvent(normalise_paste(paste_)));
    paste_.clear();
    paste_.shrink_to_fit();
    state_ = State::Ground;
    return;
  }
  switch (state_) {
    case State::Esc:
      if (double_esc_) emit_key(make_key("escape", 0), out);
      emit_key(make_key("escape", 0), out);
      break;
    case State::Utf8:
      emit_key(make_key(uc::REPLACEMENT_CHARACTER, meta_ ? unsigned(MOD_META) : 0u), out);
      break;
    case State::Csi:
    case State::Ss3: {
      // ESC followed by characters typed by hand: Meta plus the first, then the rest.
      std::string held = seq_;
      // Example: ESC [ 1 followed by a pause gives meta+[ and then the key "1". The held bytes are
      // all in 0x20–0x3f, so replaying them in Ground only emits keys.
      emit_key(make_key(state_ == State::Csi ? U'[' : U'O', MOD_META), out);
      reset_to_ground();
      for (unsigned char c : held) ground_byte(c, out);
      break;
    }
    default:
      break;
  }
  reset_to_ground();
}

// Called once utf8_need_ continuation bytes have been added. If the decoder stops short of the
// end, the bytes are reported as U+FFFD.
void InputDecoder::finish_utf8(std::vector<InputEvent>& out) {
  std::size_t pos = 0;
  char32_t cp = uc::next_code_point(seq_, pos);
  if (pos != seq_.size()) cp = uc::REPLACEMENT_CHARACTER;
  emit_key(make_key(cp, meta_ ? unsigned(MOD_META) : 0u), out);
  seq_.clear();
  state_ = State::Ground;
}

void InputDecoder::ground_byte(unsigned char c, std::vector<InputEvent>& out) {
  // The ESC-prefix Meta is captured once and applied to whichever key this byte produces.
  unsigned meta = meta_ ? unsigned(MOD_META) : 0u;
  if (c == 0x1b) {
    state_ = State::Esc;
    double_esc_ = false;
    meta_ = false;
    return;
  }
  if (c < 0x20 || c == 0x7f) {
    emit_key(control_key(c, meta), out);
    return;
  }
  if (c < 0x80) {
    emit_key(make_key(static_cast<char32_t>(c), meta), out);
    return;
  }
  // Lead bytes C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte characters. Any other byte of 0x80
  // and above (a stray continuation byte, C0, C1, F5–FF) is reported as U+FFFD at once.
  int need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
  if (need == 0) {
    emit_key(make_key(uc::REPLACEMENT_CHARACTER, meta), out);
    return;
  }
  seq_.assign(1, static_cast<char>(c));
  utf8_need_ = need;
  state_ = State::Utf8;
}

// Each state either consumes the byte (++i) or leaves i unchanged so that the state it switched to
// reads the byte again. This is how a broken sequence hands its last byte back to Ground.
void InputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // In Paste the rest of the chunk goes to feed_paste. It returns how much of the chunk belonged
    // to the paste, so any bytes after the end marker are decoded normally.
    if (state_ == State::Paste) {
      i += feed_paste(bytes.substr(i), out);
      continue;
    }
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::Ground:
        ground_byte(c, out);
        ++i;
        break;
      case State::Utf8: {
        unsigned char lead = static_cast<unsigned char>(seq_[0]);
        // The allowed range for the second byte depends on the lead (valid_second); later bytes
        // may be any continuation byte. Example: C3 followed by 'a' gives U+FFFD and then the key
        // "a".
        bool ok = seq_.size() == 1 ? valid_second(lead, c) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
          // The sequence broke off: report it and read this byte afresh.
          emit_key(make_key(uc::REPLACEMENT_CHARACTER, meta_ ? unsigned(MOD_META) : 0u), out);
          seq_.clear();
          state_ = State::Ground;
          break;
        }
        seq_ += static_cast<char>(c);
        ++i;
        if (--utf8_need_ == 0) finish_utf8(out);
        break;
      }
      case State::Esc:
        ++i;
        // ESC ESC remembers the first ESC. A third ESC reports that first one as Escape and keeps
        // one pending.
        if (c == 0x1b) {
          if (double_esc_) emit_key(make_key("escape", 0), out);
          double_esc_ = true;
          break;
        }
        if (c == '[' || c == 'O') {
          // ESC ESC before a sequence adds Meta to the sequence's key: ESC ESC [ A is "meta+up".
          meta_ = double_esc_;
          double_esc_ = false;
          seq_.clear();
          state_ = c == '[' ? State::Csi : State::Ss3;
          break;
        }
        // OSC, DCS, APC, PM and SOS strings are swallowed up to BEL or ESC \. A doubled ESC before
        // one still counts as one Escape key.
        if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
          if (double_esc_) emit_key(make_key("escape", 0), out);
          double_esc_ = false;
          state_ = State::String;
          break;
        }
        // Meta as an ESC prefix; ESC ESC x is Escape, then Meta+x.
        if (double_esc_) emit_key(make_key("escape", 0), out);
        double_esc_ = false;
        state_ = State::Ground;
        meta_ = true;
        ground_byte(c, out);
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7e) {
          ++i;
          finish_csi(c, out);
        } else if (c >= 0x20 && c <= 0x3f && seq_.size() < MAX_SEQUENCE) {
          seq_ += static_cast<char>(c);
          ++i;
        } else {
          // Not a sequence after all (or an absurd one): drop it and read this byte afresh.
          bool too_long = seq_.size() >= MAX_SEQUENCE;
          reset_to_ground();
          // Hitting the length cap drops the byte that did not fit, while a byte that is merely
          // outside the sequence ranges is read again in Ground. The bytes gathered so far are
          // discarded either way.
          if (too_long) ++i;
        }
        break;
      case State::Ss3:
        // SS3 takes at most eight digits (a modifier number) before its final byte. Anything else
        // aborts the sequence, and the byte is read again in Ground.
        if (c >= '0' && c <= '9' && seq_.size() < 8) {
          seq_ += static_cast<char>(c);
          ++i;
        } else if (c >= 0x40 && c <= 0x7e) {
          ++i;
          finish_ss3(c, out);
        } else {
          reset_to_ground();
        }
        break;
      case State::String:
        ++i;
        if (c == 0x07) reset_to_ground();
        else if (c == 0x1b) state_ = State::StringEsc;
        break;
      case State::StringEsc:
        // A byte other than '\' after ESC ends the string and starts a new escape sequence. The
        // byte is not consumed, so the Esc state reads it.
        if (c == '\\') {
          ++i;
          reset_to_ground();
        } else {
          // ESC ends the string and starts something new.
          reset_to_ground();
          state_ = State::Esc;
        }
        break;
      case State::Paste:
        break;
    }
  }
}

void InputDecoder::finish_csi(unsigned char final_byte, std::vector<InputEvent>& out) {
  // The parameters are copied and meta_ is captured here because reset_to_ground clears both.
  std::string params = seq_;
  unsigned meta = meta_ ? unsigned(MOD_META) : 0u;
  reset_to_ground();
  if (!params.empty() && (params[0] == '<' || params[0] == '=' || params[0] == '>' || params[0] == '?')) {
    return;  // replies and mouse reports
  }
  for (char c : params) {
    if (c >= 0x20 && c <= 0x2f) return;  // intermediates: nothing we asked for
  }
  auto f = parse_params(params);
  auto emit = [&](std::optional<KeyEvent> key) {
    if (key) emit_key(std::move(*key), out);
  };
  switch (final_byte) {
    case 'A': case 'B': case 'C': case 'D': case 'H': case 'F': {
      static constexpr std::string_view names[] = {"up", "down", "right", "left"};
      std::string_view base = final_byte == 'H' ? "home"
                              : final_byte == 'F' ? "end"
                                                  : names[final_byte - 'A'];
      // The modifier is in the second field: ESC [1;5A gives mods_from(5), which is 4.
      emit(make_key(base, mods_from(field(f, 1)) | meta));
      return;
    }
    case 'P': case 'Q': case 'R': case 'S': {
      int first = field(f, 0);
      // ESC [ row;col R is also a cursor-position reply. So a P–S sequence whose first number is
      // above 1 is dropped, and so is an R with a second field and a first number other than 1.
      // Example: ESC [1;5R is f3 with modifiers 4, while ESC [3;10R is ignored.
      if (first > 1 || (final_byte == 'R' && f.size() > 1 && first != 1)) return;  // a report
      emit(make_key("f" + std::to_string(final_byte - 'P' + 1), mods_from(field(f, 1)) | meta));
      return;
    }
    case 'Z':
      // CSI Z is back-tab, always reported with Shift added.
      emit(make_key("tab", mods_from(field(f, 1)) | MOD_SHIFT | meta));
      return;
    case '~': {
      int n = field(f, 0);
      // CSI 200~ opens a bracketed paste. The state is set after reset_to_ground has run, so it
      // sticks.
      if (n == 200) {
        state_ = State::Paste;
        paste_.clear();
        return;
      }
      if (n == 27) {  // modifyOtherKeys
        // The form is ESC [27;modifiers;code~, and the code is looked up the same way as for CSI
        // u.
        emit(key_for_code(field(f, 2), mods_from(field(f, 1)) | meta));
        return;
      }
      if (auto name = tilde_key(n)) emit(make_key(*name, mods_from(field(f, 1)) | meta));
      return;
    }
    case 'u': {
      if (field(f, 1, 1) == 3) return;  // key release
      unsigned mods = mods_from(field(f, 1)) | meta;
      int code = field(f, 0);
      // The kitty form is code[:shifted];modifiers[:event]u. When only Shift is held and the
      // shifted character is given, that character is used without Shift: ESC [97:65;2u becomes
      // "A", typing "A".
      int shifted = field(f, 0, 1);
      if (shifted > 0 && (mods & ~unsigned(MOD_SHIFT)) == 0) {
        code = shifted;
        mods = 0;
      }
      emit(key_for_code(code, mods));
      return;
    }
    default:
      return;  // focus reports and anything we did not ask for
  }
}

void InputDecoder::finish_ss3(unsigned char final_byte, std::vector<InputEvent>& out) {
  unsigned mods = (meta_ ? unsigned(MOD_META) : 0u);
  // The digits are the modifier parameter of ESC O n X. Allowing at most eight digits keeps stoi
  // in range.
  if (!seq_.empty()) mods |= mods_from(std::stoi(seq_));
  reset_to_ground();
  switch (final_byte) {
    case 'A': emit_key(make_key("up", mods), out); return;
    case 'B': emit_key(make_key("down", mods), out); return;
    case 'C': emit_key(make_key("right", mods), out); return;
    case 'D': emit_key(make_key("left", mods), out); return;
    case 'H': emit_key(make_key("home", mods), out); return;
    case 'F': emit_key(make_key("end", mods), out); return;
    // SS3 M is keypad Enter.
    case 'M': emit_key(make_key("enter", mods), out); return;
    case 'P': case 'Q': case 'R': case 'S':
      emit_key(make_key("f" + std::to_string(final_byte - 'P' + 1), mods), out);
      return;
    default:
      return;
  }
}

// Appends the whole chunk first. The end marker is then searched for from a marker's length minus
// one before the old end, so a marker split between two feeds is still found. Returns how much of
// the chunk the paste used. Example: with 10 bytes held and the chunk "xy\x1b[201~z", the marker
// starts at 12, and 12+6-10 = 8 bytes are consumed, leaving "z" for normal decoding.
std::size_t InputDecoder::feed_paste(std::string_view bytes, std::vector<InputEvent>& out) {
  std::size_t before = paste_.size();
  paste_.append(bytes);
  std::size_t from = before >= PASTE_END.size() ? before - (PASTE_END.size() - 1) : 0;
  std::size_t end = paste_.find(PASTE_END, from);
  if (end == std::string::npos) return bytes.size();
  std::size_t consumed = end + PASTE_END.size() - before;
  out.emplace_back(PasteEvent(normalise_paste(std::string_view(paste_).substr(0, end))));
  paste_.clear();
  // Frees the memory held by a large paste.
  paste_.shrink_to_fit();
  state_ = State::Ground;
  return consumed;
}

}  // namespace platform::tui
