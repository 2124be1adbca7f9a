// Terminal input decoding: bytes in, key and paste events out.
//
// What callers may rely on:
//  - feed() takes any split of the byte stream: a sequence cut between two reads decodes
//    exactly as if it had arrived whole.
//  - Understood: UTF-8 text (each malformed byte becomes U+FFFD), C0 control keys, Meta as
//    an ESC prefix, CSI and SS3 cursor/function keys with xterm modifiers, xterm
//    modifyOtherKeys (CSI 27;mod;code~), CSI u / the kitty keyboard protocol (CSI code;mod u,
//    release events ignored) and bracketed paste (CSI 200~ … CSI 201~), which becomes one
//    PasteEvent and never keys. Terminal replies, focus and mouse reports are dropped.
//  - A lone ESC, or a sequence cut short, waits: pending_timeout() says how long the caller
//    should wait for more bytes before calling timeout(), which then reports what is held
//    ("escape", "meta+[", U+FFFD, …). Pasted text is never turned into keys; a paste that
//    stays silent for PASTE_TIMEOUT (its end marker lost) ends there: timeout() delivers what
//    arrived as one PasteEvent and goes back to keys.
//  - Time and I/O are the caller's: the decoder is a pure state machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/tui/events.hpp"

namespace platform::tui {

using InputEvent = std::variant<KeyEvent, PasteEvent>;

// Modifier bits as the kitty protocol numbers them (xterm's parameter minus one).
enum Modifier : unsigned {
  MOD_SHIFT = 1,
  MOD_META = 2,  // Alt
  MOD_CTRL = 4,
  MOD_SUPER = 8,
  MOD_HYPER = 16,
  MOD_META2 = 32,  // the kitty protocol's separate Meta: also named "meta"
};

// The key name for a base key and modifiers: "enter" + ctrl = "ctrl+enter"; a printable
// code point with at most shift becomes that (shifted) character.
KeyEvent make_key(std::string_view base, unsigned modifiers);
KeyEvent make_key(char32_t code_point, unsigned modifiers);

class InputDecoder {
 public:
  static constexpr std::chrono::milliseconds ESCAPE_TIMEOUT{100};
  // A terminal sends a paste without pauses; this much silence means its end will not come.
  static constexpr std::chrono::milliseconds PASTE_TIMEOUT{2000};

  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  std::vector<InputEvent> feed(std::string_view bytes) {
    std::vector<InputEvent> out;
    feed(bytes, out);
    return out;
  }
  // How long to wait for the rest of a held sequence or paste; none when nothing is held.
  std::optional<std::chrono::milliseconds> pending_timeout() const;
  // The wait ran out: report whatever is held.
  void timeout(std::vector<InputEvent>& out);
  std::vector<InputEvent> timeout() {
    std::vector<InputEvent> out;
    timeout(out);
    return out;
  }
  bool in_paste() const { return state_ == State::Paste; }

 private:
  enum class State : std::uint8_t { Ground, Utf8, Esc, Csi, Ss3, String, StringEsc, Paste };

  void ground_byte(unsigned char c, std::vector<InputEvent>& out);
  void emit_key(KeyEvent key, std::vector<InputEvent>& out);
  void finish_csi(unsigned char final_byte, std::vector<InputEvent>& out);
  void finish_ss3(unsigned char final_byte, std::vector<InputEvent>& out);
  void finish_utf8(std::vector<InputEvent>& out);
  std::size_t feed_paste(std::string_view bytes, std::vector<InputEvent>& out);
  void reset_to_ground();

  State state_ = State::Ground;
  bool meta_ = false;         // an ESC prefix is held
  bool double_esc_ = false;   // ESC ESC held
  std::string seq_;           // bytes of the sequence being collected
  int utf8_need_ = 0;
  std::string paste_;
};

}  // namespace platform::tui
