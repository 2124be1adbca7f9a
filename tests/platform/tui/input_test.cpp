/*
 * Tests the input decoder that turns raw terminal bytes into key and paste events. `describe`
 * flattens events into short strings, and `decode` feeds a whole input and then forces the
 * timeout. The table test runs every encoding twice: once in one piece, and once a byte at a time.
 * This proves that a partial escape sequence or UTF-8 character survives across `feed` calls. The
 * remaining tests cover what `pending_timeout` reports, paste end markers split over several
 * reads, a paste that never ends, a one-mebibyte paste, and `KeyEvent::from_name`.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tui/input.hpp"

namespace platform::tui {
namespace {

// "key" for a key event, "key=char" when it types a character, "paste:<text>" for a paste.
std::vector<std::string> describe(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* k = std::get_if<KeyEvent>(&e)) {
      // A key that types something prints as key=char, so the space key with character " " becomes
      // "space= ", while Enter has no character and stays "enter".
      out.push_back(k->character ? k->key + "=" + *k->character : k->key);
    } else {
      // Anything that is not a KeyEvent is read as a PasteEvent; std::get throws
      // std::bad_variant_access if the variant holds some other alternative.
      out.push_back("paste:" + std::get<PasteEvent>(e).text);
    }
  }
  return out;
}

std::vector<std::string> decode(std::string_view bytes) {
  InputDecoder d;
  auto events = d.feed(bytes);
  // Flushing at once stands for a pause after the input, so held bytes such as a lone ESC or a
  // truncated UTF-8 sequence come out. The "lone escape" and "escape bracket timeout" cases depend
  // on this.
  auto rest = d.timeout();
  events.insert(events.end(), rest.begin(), rest.end());
  return describe(events);
}

struct Case {
  const char* name;
  std::string bytes;
  std::vector<std::string> keys;
  // Printing only the name keeps gtest from dumping raw control bytes in failure messages.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class DecoderTable : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderTable, DecodesWholeAndByteByByte) {
  const Case& c = GetParam();
  EXPECT_EQ(decode(c.bytes), c.keys) << c.name;
  // The same bytes split at every position decode the same way.
  InputDecoder d;
  std::vector<InputEvent> events;
  // The appending overload of feed collects events across calls, so a sequence like ESC [ 1 ; 5 C
  // sent as six one-byte feeds must still yield a single "ctrl+right".
  for (char b : c.bytes) d.feed(std::string_view(&b, 1), events);
  // The trailing timeout here matches the flush in decode, so both runs can only differ by how the
  // bytes were split.
  d.timeout(events);
  EXPECT_EQ(describe(events), c.keys) << c.name << " (byte by byte)";
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, DecoderTable,
    ::testing::Values(
        // text and UTF-8
        Case{"ascii", "aZ/", {"a=a", "Z=Z", "/=/"}},
        Case{"space", " ", {"space= "}},
        Case{"utf8", "é€😀", {"é=é", "€=€", "😀=😀"}},
        Case{"invalid lead", "\xff" "a", {"\xEF\xBF\xBD=\xEF\xBF\xBD", "a=a"}},
        Case{"overlong", "\xC0\xAF", {"\xEF\xBF\xBD=\xEF\xBF\xBD", "\xEF\xBF\xBD=\xEF\xBF\xBD"}},
        Case{"surrogate", "\xED\xA0\x80", {"\xEF\xBF\xBD=\xEF\xBF\xBD", "\xEF\xBF\xBD=\xEF\xBF\xBD", "\xEF\xBF\xBD=\xEF\xBF\xBD"}},
        Case{"truncated then ascii", "\xE2\x82" "x", {"\xEF\xBF\xBD=\xEF\xBF\xBD", "x=x"}},
        Case{"truncated at end", "\xE2\x82", {"\xEF\xBF\xBD=\xEF\xBF\xBD"}},
        // legacy control keys
        Case{"enter vs ctrl+j", "\r\n", {"enter", "ctrl+j"}},
        Case{"tab, backspace", "\t\x7f\x08", {"tab", "backspace", "backspace"}},
        Case{"flow control and signals arrive", "\x13\x11\x03\x1a\x12", {"ctrl+s", "ctrl+q", "ctrl+c", "ctrl+z", "ctrl+r"}},
        Case{"ctrl+space and punctuation", std::string("\x00\x1c\x1d\x1f", 4), {"ctrl+space", "ctrl+\\", "ctrl+]", "ctrl+_"}},
        // Meta as ESC prefix
        Case{"meta+q", "\x1bq", {"meta+q"}},
        Case{"meta+enter", "\x1b\r", {"meta+enter"}},
        Case{"meta+upper", "\x1bQ", {"meta+shift+q"}},
        Case{"meta+ctrl", "\x1b\x01", {"ctrl+meta+a"}},
        Case{"meta+utf8", "\x1b\xc3\xa9", {"meta+é"}},
        Case{"lone escape", "\x1b", {"escape"}},
        Case{"double escape", "\x1b\x1b", {"escape", "escape"}},
        Case{"escape then meta", "\x1b\x1bx", {"escape", "meta+x"}},
        // CSI and SS3 keys
        Case{"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
        Case{"ss3 arrows and keys", "\x1bOA\x1bOH\x1bOP\x1bOM", {"up", "home", "f1", "enter"}},
        Case{"modified arrows", "\x1b[1;5C\x1b[1;2A\x1b[1;3D", {"ctrl+right", "shift+up", "meta+left"}},
        Case{"meta via double escape", "\x1b\x1b[A", {"meta+up"}},
        Case{"tilde keys", "\x1b[2~\x1b[3~\x1b[5~\x1b[6~\x1b[1~\x1b[4~", {"insert", "delete", "pageup", "pagedown", "home", "end"}},
        Case{"function keys", "\x1b[15~\x1b[24~\x1b[1;5P", {"f5", "f12", "ctrl+f1"}},
        Case{"f2 legacy", "\x1bOQ", {"f2"}},
        Case{"shift+tab", "\x1b[Z", {"shift+tab"}},
        Case{"modified delete", "\x1b[3;5~", {"ctrl+delete"}},
        // xterm modifyOtherKeys
        Case{"mok ctrl+enter", "\x1b[27;5;13~", {"ctrl+enter"}},
        Case{"mok shift+enter", "\x1b[27;2;13~", {"shift+enter"}},
        Case{"mok meta+enter", "\x1b[27;3;13~", {"meta+enter"}},
        Case{"mok shift+tab", "\x1b[27;2;9~", {"shift+tab"}},
        Case{"mok ctrl+letter", "\x1b[27;5;115~", {"ctrl+s"}},
        // CSI u / kitty keyboard protocol
        Case{"kitty ctrl+enter", "\x1b[13;5u", {"ctrl+enter"}},
        Case{"kitty shift+enter", "\x1b[13;2u", {"shift+enter"}},
        Case{"kitty meta+enter", "\x1b[13;3u", {"meta+enter"}},
        Case{"kitty shift+tab", "\x1b[9;2u", {"shift+tab"}},
        Case{"kitty escape", "\x1b[27u", {"escape"}},
        Case{"kitty ctrl+q", "\x1b[113;5u", {"ctrl+q"}},
        Case{"kitty meta+q", "\x1b[113;3u", {"meta+q"}},
        Case{"kitty ctrl+shift", "\x1b[97;6u", {"ctrl+shift+a"}},
        Case{"kitty shift only types", "\x1b[97;2u", {"A=A"}},
        Case{"kitty super", "\x1b[115;9u", {"super+s"}},
        Case{"kitty release ignored", "\x1b[97;5:3u", {}},
        Case{"kitty keypad enter", "\x1b[57414u", {"enter"}},
        Case{"kitty modifier key ignored", "\x1b[57441;2u", {}},
        // replies and reports are dropped
        Case{"replies dropped", "\x1b[?1u\x1b[?62;4c\x1b]11;rgb:0/0/0\x07" "a", {"a=a"}},
        Case{"focus and mouse dropped", "\x1b[I\x1b[<0;3;4M" "b", {"b=b"}},
        Case{"unknown csi dropped", "\x1b[99x" "c", {"c=c"}},
        // typed by hand: ESC [ then a pause
        Case{"escape bracket timeout", "\x1b[", {"meta+["}},
        // bracketed paste
        Case{"paste", "\x1b[200~hello\x1b[201~", {"paste:hello"}},
        Case{"paste keeps escapes and keys inside", "\x1b[200~a\x1b[Ab\r\x03\x1b[201~x", {"paste:a\x1b[Ab\n\x03", "x=x"}},
        Case{"paste line ends", "\x1b[200~1\r\n2\r3\n\x1b[201~", {"paste:1\n2\n3\n"}},
        Case{"paste invalid utf8", "\x1b[200~a\xffz\x1b[201~", {"paste:a\xEF\xBF\xBDz"}},
        Case{"empty paste", "\x1b[200~\x1b[201~", {"paste:"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // gtest accepts only letters, digits and underscores in parameter names, so "enter vs
      // ctrl+j" becomes "enter_vs_ctrl_j"; names must still differ after this mapping.
      std::string n = info.param.name;
      for (auto& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(Decoder, PendingTimeoutOnlyWhileSomethingIsHeld) {
  InputDecoder d;
  // With nothing held, pending_timeout reports nothing.
  EXPECT_FALSE(d.pending_timeout());
  EXPECT_TRUE(d.feed("\x1b").empty());
  // A lone ESC may start a sequence or be the Escape key, so it is held and the short escape
  // timeout is asked for.
  EXPECT_EQ(d.pending_timeout(), InputDecoder::ESCAPE_TIMEOUT);
  // These bytes continue the held ESC as an incomplete CSI sequence, so nothing is emitted yet.
  auto e = d.feed("[1;5");
  EXPECT_TRUE(e.empty());
  EXPECT_TRUE(d.pending_timeout());
  // The final byte completes ESC [ 1 ; 5 A, which gives "ctrl+up" and leaves nothing held.
  EXPECT_EQ(describe(d.feed("A")), std::vector<std::string>{"ctrl+up"});
  EXPECT_FALSE(d.pending_timeout());
}

TEST(Decoder, PasteAcceptsEndMarkerSplitAnywhere) {
  InputDecoder d;
  d.feed("\x1b[200~first part ");
  // Paste text waits for the end marker, and the longer paste timeout applies meanwhile.
  EXPECT_TRUE(d.in_paste());
  EXPECT_EQ(d.pending_timeout(), InputDecoder::PASTE_TIMEOUT);
  // The trailing ESC [ 2 could begin the end marker, so it is held back rather than added to the
  // paste text.
  EXPECT_TRUE(d.feed("second\x1b[2").empty());
  EXPECT_TRUE(d.feed("01").empty());
  auto e = d.feed("~q");
  // The marker finishes in the third feed, and the "q" after it decodes as an ordinary key in the
  // same batch.
  EXPECT_EQ(describe(e), (std::vector<std::string>{"paste:first part second", "q=q"}));
  EXPECT_FALSE(d.in_paste());
}

// A lost end marker (or text injected into the terminal) must not swallow every later key.
TEST(Decoder, APasteThatFallsSilentEndsAndKeysFollow) {
  InputDecoder d;
  // The dangling ESC [ 2 0 might still grow into the end marker, so nothing is emitted.
  EXPECT_TRUE(d.feed("\x1b[200~no end \x1b[20").empty());
  EXPECT_EQ(d.pending_timeout(), InputDecoder::PASTE_TIMEOUT);
  EXPECT_EQ(InputDecoder::PASTE_TIMEOUT, std::chrono::milliseconds(2000));
  // On timeout the held partial marker becomes part of the paste text, and the paste is closed.
  EXPECT_EQ(describe(d.timeout()), std::vector<std::string>{"paste:no end \x1b[20"});
  EXPECT_FALSE(d.in_paste());
  EXPECT_FALSE(d.pending_timeout());
  // After the forced end, input decodes as keys again, so Ctrl+Q is not absorbed into a paste.
  EXPECT_EQ(describe(d.feed("\x11")), std::vector<std::string>{"ctrl+q"});
}

TEST(Decoder, LargePasteIsOneEvent) {
  std::string body(1 << 20, 'x');
  // Each '\r' here is followed by 'x', and the paste turns it into '\n' one for one, so the text
  // length must equal the body length.
  for (std::size_t i = 0; i < body.size(); i += 80) body[i] = '\r';
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b[200~", out);
  // There are 256 chunks of 4096 bytes each. The paste must remain open across all of them and
  // still yield exactly one event.
  for (std::size_t i = 0; i < body.size(); i += 4096) d.feed(std::string_view(body).substr(i, 4096), out);
  d.feed("\x1b[201~", out);
  ASSERT_EQ(out.size(), 1u);
  const auto& text = std::get<PasteEvent>(out[0]).text;
  EXPECT_EQ(text.size(), body.size());
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Single characters and "space" type text; named keys and modified combinations carry no
// character.
TEST(KeyNames, FromNameTypesOnlyCharacters) {
  EXPECT_EQ(KeyEvent::from_name("a").character, "a");
  EXPECT_EQ(KeyEvent::from_name("é").character, "é");
  EXPECT_EQ(KeyEvent::from_name("space").character, " ");
  EXPECT_FALSE(KeyEvent::from_name("ctrl+q").character);
  EXPECT_FALSE(KeyEvent::from_name("enter").character);
}

}  // namespace
}  // namespace platform::tui
