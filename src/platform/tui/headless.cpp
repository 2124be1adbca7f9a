/*
 * Emulates just enough of a terminal to turn the bytes an application writes into a screen of
 * cells, and drives an App through scripted input for tests. VirtualTerminal::feed splits the byte
 * stream into escape sequences, control bytes and UTF-8 characters. Sequences go to csi (and from
 * there to sgr); characters go to print, which writes into the active main or alternate buffer
 * using the current pen style and cursor. HeadlessScreen is the Backend the App writes to: each
 * write is recorded and fed to the emulator, and its row, text and cell readers look at the
 * emulator's visible buffer. Pilot runs the App as a task and, after each queued action, waits
 * until the App is idle so the screen reflects it.
 */
#include "platform/tui/headless.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace platform::tui {
namespace {

namespace uc = platform::unicode;

// Splits a CSI parameter string into numbers, with ':' treated like ';' so colon sub-parameters
// come out flat, and an empty field as -1. Any other byte is ignored. Example: "1;;38:5:9" gives
// {1, -1, 38, 5, 9}, and "" gives {-1}, which callers read as one defaulted parameter.
std::vector<int> numbers(std::string_view params) {
  std::vector<int> out{-1};
  for (char c : params) {
    if (c == ';' || c == ':') {
      out.push_back(-1);
    } else if (c >= '0' && c <= '9') {
      if (out.back() < 0) out.back() = 0;
      out.back() = out.back() * 10 + (c - '0');
    }
  }
  return out;
}

// Returns the i-th parameter, or `fallback` when it is past the end or empty (-1). So "\x1b[H" and
// "\x1b[;H" both move to row 1, column 1.
int arg(const std::vector<int>& v, std::size_t i, int fallback) {
  return i < v.size() && v[i] >= 0 ? v[i] : fallback;
}

// Indexes 0–255 map directly; the cast keeps only the low eight bits of larger values.
Color sgr_palette(int n) { return Color::indexed(static_cast<std::uint8_t>(n)); }

}  // namespace

VirtualTerminal::VirtualTerminal(int width, int height) : main_(width, height), alt_(width, height) {}

// Both buffers are rebuilt at the new size with their overlapping top-left region copied, so
// content beyond the new edges is lost and new area is blank default cells. The cursor is pulled
// inside the new bounds and any deferred wrap is dropped, because it referred to the old right
// edge.
void VirtualTerminal::resize(int width, int height) {
  auto keep = [&](CellBuffer& b) {
    CellBuffer n(width, height);
    for (int y = 0; y < std::min(height, b.height()); ++y) {
      for (int x = 0; x < std::min(width, b.width()); ++x) n.at(x, y) = b.at(x, y);
    }
    b = std::move(n);
  };
  keep(main_);
  keep(alt_);
  cursor_.x = std::min(cursor_.x, std::max(0, width - 1));
  cursor_.y = std::min(cursor_.y, std::max(0, height - 1));
  pending_wrap_ = false;
}

// Moves the cursor down one row. On the last row the whole active buffer scrolls up instead: the
// top row is lost and the new bottom row is blank in the current pen style. The column is left
// unchanged.
void VirtualTerminal::line_feed() {
  CellBuffer& b = active();
  if (cursor_.y + 1 < b.height()) {
    ++cursor_.y;
    return;
  }
  // Scroll up by one row.
  for (int y = 1; y < b.height(); ++y) {
    for (int x = 0; x < b.width(); ++x) b.at(x, y - 1) = b.at(x, y);
  }
  for (int x = 0; x < b.width(); ++x) b.at(x, b.height() - 1) = Cell{" ", 1, pen_};
}

// Writes one character at the cursor using the deferred-wrap rule: printing into the last column
// leaves the cursor there with pending_wrap_ set, and only the next printed character moves to the
// start of the next line. Example on 80 columns: a width-1 character at x=78 leaves x=79; one at
// x=79 stays at 79 with a pending wrap; a width-2 character at x=79 does not fit, so it wraps
// first and lands at x=0 of the next row.
void VirtualTerminal::print(std::string_view cluster, int width) {
  CellBuffer& b = active();
  // A zero-sized screen has no cell to write.
  if (b.width() == 0 || b.height() == 0) return;
  // Combining marks join the last character printed, which after a wrap may be on the previous
  // row. Marks that arrive before any character has been printed are dropped.
  if (width == 0) {
    if (last_x_ >= 0) b.attach(last_x_, last_y_, cluster);
    return;
  }
  if (pending_wrap_ || cursor_.x + width > b.width()) {
    // A character wider than the whole row would not fit on a fresh line either, so it is written
    // at the current column without wrapping.
    if (pending_wrap_ || width <= b.width()) {
      cursor_.x = 0;
      line_feed();
    }
    pending_wrap_ = false;
  }
  b.put(cursor_.x, cursor_.y, cluster, width, pen_);
  // Remembered so that a following zero-width cluster can be attached to this character.
  last_x_ = cursor_.x;
  last_y_ = cursor_.y;
  if (cursor_.x + width >= b.width()) {
    cursor_.x = b.width() - 1;
    pending_wrap_ = true;
  } else {
    cursor_.x += width;
  }
}

// Applies an SGR parameter list to pen_ left to right, so later parameters override earlier ones:
// "1;22" ends with neither bold nor dim. An empty parameter counts as 0, so "\x1b[m" resets.
void VirtualTerminal::sgr(std::string_view params) {
  auto v = numbers(params);
  for (std::size_t i = 0; i < v.size(); ++i) {
    int n = v[i] < 0 ? 0 : v[i];
    // Extended colour: "5;n" selects palette entry n and "2;r;g;b" a direct colour, and i skips
    // the consumed parameters. Example: "38;2;255;0;0" sets fg to rgb(255,0,0) and resumes after
    // the last 0. Any other mode consumes nothing, so its number is read as the next parameter.
    auto color = [&](Color& target) {
      int mode = arg(v, i + 1, -1);
      if (mode == 5) {
        target = sgr_palette(arg(v, i + 2, 0));
        i += 2;
      } else if (mode == 2) {
        target = Color::rgb(static_cast<std::uint8_t>(arg(v, i + 2, 0)), static_cast<std::uint8_t>(arg(v, i + 3, 0)),
                            static_cast<std::uint8_t>(arg(v, i + 4, 0)));
        i += 4;
      }
    };
    // A reset (0) keeps the open hyperlink, because links are opened and closed by OSC 8, not by
    // SGR.
    std::uint16_t link = pen_.link;
    switch (n) {
      case 0: pen_ = CellStyle{}; pen_.link = link; break;
      case 1: pen_.attrs |= ATTR_BOLD; break;
      case 2: pen_.attrs |= ATTR_DIM; break;
      case 3: pen_.attrs |= ATTR_ITALIC; break;
      case 4: pen_.attrs |= ATTR_UNDERLINE; break;
      case 7: pen_.attrs |= ATTR_REVERSE; break;
      case 9: pen_.attrs |= ATTR_STRIKE; break;
      case 22: pen_.attrs &= static_cast<std::uint16_t>(~(ATTR_BOLD | ATTR_DIM)); break;
      case 23: pen_.attrs &= static_cast<std::uint16_t>(~ATTR_ITALIC); break;
      case 24: pen_.attrs &= static_cast<std::uint16_t>(~ATTR_UNDERLINE); break;
      case 27: pen_.attrs &= static_cast<std::uint16_t>(~ATTR_REVERSE); break;
      case 29: pen_.attrs &= static_cast<std::uint16_t>(~ATTR_STRIKE); break;
      case 38: color(pen_.fg); break;
      case 39: pen_.fg = Color{}; break;
      case 48: color(pen_.bg); break;
      case 49: pen_.bg = Color{}; break;
      // The base colours 30–37/40–47 are palette 0–7 and the bright ranges 90–97/100–107 are
      // palette 8–15; other numbers are ignored.
      default:
        if (n >= 30 && n <= 37) pen_.fg = sgr_palette(n - 30);
        else if (n >= 40 && n <= 47) pen_.bg = sgr_palette(n - 40);
        else if (n >= 90 && n <= 97) pen_.fg = sgr_palette(n - 90 + 8);
        else if (n >= 100 && n <= 107) pen_.bg = sgr_palette(n - 100 + 8);
        break;
    }
  }
}

// Handles one CSI sequence. A '?' prefix sets or resets private modes. '>' and '<' push and pop
// the kitty keyboard flags stack, of which only the depth is kept, and ">4;n m" records the
// modifyOtherKeys level. Other prefixed sequences are ignored; unprefixed ones move the cursor,
// erase or set the style.
void VirtualTerminal::csi(char f, std::string_view params, char prefix) {
  CellBuffer& b = active();
  auto v = numbers(params);
  if (prefix == '?') {
    bool on = f == 'h';
    if (f != 'h' && f != 'l') return;
    for (int mode : v) {
      switch (mode) {
        case 25: cursor_visible_ = on; break;
        case 2004: bracketed_paste_ = on; break;
        case 2026: synchronized_ = on; break;
        // Entering the alternate screen clears it, but a repeated enable while already there keeps
        // its content; leaving shows the main buffer as it was.
        case 1049:
          if (on && !alternate_) {
            alt_.clear();
            alternate_ = true;
          } else if (!on) {
            alternate_ = false;
          }
          break;
        default: break;
      }
    }
    return;
  }
  if (prefix == '>') {
    if (f == 'u') ++kitty_depth_;
    if (f == 'm' && arg(v, 0, -1) == 4) modify_other_keys_ = arg(v, 1, 0);
    return;
  }
  if (prefix == '<') {
    if (f == 'u') kitty_depth_ = std::max(0, kitty_depth_ - 1);
    return;
  }
  if (prefix) return;
  // Any cursor move or erase cancels a deferred wrap.
  pending_wrap_ = false;
  switch (f) {
    case 'H': case 'f':
      // Row and column are 1-based with 1 as the default and are clamped to the screen:
      // "\x1b[5;200H" on 80x24 puts the cursor at x=79, y=4.
      cursor_.y = std::clamp(arg(v, 0, 1) - 1, 0, std::max(0, b.height() - 1));
      cursor_.x = std::clamp(arg(v, 1, 1) - 1, 0, std::max(0, b.width() - 1));
      break;
    case 'A': cursor_.y = std::max(0, cursor_.y - arg(v, 0, 1)); break;
    case 'B': cursor_.y = std::min(b.height() - 1, cursor_.y + arg(v, 0, 1)); break;
    case 'C': cursor_.x = std::min(b.width() - 1, cursor_.x + arg(v, 0, 1)); break;
    case 'D': cursor_.x = std::max(0, cursor_.x - arg(v, 0, 1)); break;
    case 'G': cursor_.x = std::clamp(arg(v, 0, 1) - 1, 0, b.width() - 1); break;
    case 'm': sgr(params); break;
    // Erase in line: mode 0 erases from the cursor to the end, 1 from the start through the
    // cursor, 2 the whole row. Erased cells keep the pen's colours but lose attributes and link.
    // They go through put() so that a wide character cut by the erase is repaired.
    case 'K': {
      int mode = arg(v, 0, 0);
      int from = mode == 0 ? cursor_.x : 0;
      int to = mode == 1 ? cursor_.x + 1 : b.width();
      CellStyle blank = pen_;
      blank.attrs = 0;
      blank.link = 0;
      for (int x = from; x < to; ++x) b.put(x, cursor_.y, " ", 1, blank);
      break;
    }
    // Erase in display, with the same blank style as K, applied cell by cell. Mode 3 is handled
    // like 2 because this buffer keeps no scrollback.
    case 'J': {
      int mode = arg(v, 0, 0);
      CellStyle blank = pen_;
      blank.attrs = 0;
      blank.link = 0;
      for (int y = 0; y < b.height(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
          bool after = y > cursor_.y || (y == cursor_.y && x >= cursor_.x);
          if (mode == 2 || mode == 3 || (mode == 0 && after) || (mode == 1 && !after)) b.put(x, y, " ", 1, blank);
        }
      }
      break;
    }
    default:
      break;
  }
}

// Bytes left from the previous call (an unfinished escape sequence or UTF-8 character) are
// prepended, so input may be split at any byte. Each branch that cannot complete stores the rest,
// from i on, in partial_ and returns.
void VirtualTerminal::feed(std::string_view input) {
  std::string data;
  std::string_view bytes = input;
  if (!partial_.empty()) {
    data = std::move(partial_);
    partial_.clear();
    data.append(input);
    bytes = data;
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b) {
      if (i + 1 >= bytes.size()) {
        partial_.assign(bytes.substr(i));
        return;
      }
      char k = bytes[i + 1];
      if (k == '[') {
        std::size_t j = i + 2;
        char prefix = 0;
        // A private-marker byte right after '[' is passed to csi() separately. The parameter bytes
        // run until the first byte outside 0x20–0x3f, which is taken as the final byte.
        if (j < bytes.size() && (bytes[j] == '?' || bytes[j] == '>' || bytes[j] == '<' || bytes[j] == '=')) prefix = bytes[j++];
        std::size_t start = j;
        while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) >= 0x20 && static_cast<unsigned char>(bytes[j]) <= 0x3f) ++j;
        if (j >= bytes.size()) {
          partial_.assign(bytes.substr(i));
          return;
        }
        csi(bytes[j], bytes.substr(start, j - start), prefix);
        i = j + 1;
        continue;
      }
      // OSC strings end at BEL or at ESC \. Only OSC 8 is acted on: "8;params;URI" opens a link by
      // interning URI into pen_, and an empty URI closes it (id 0). Other OSCs are skipped.
      if (k == ']') {
        std::size_t j = i + 2;
        std::size_t end = std::string_view::npos, after = 0;
        for (; j < bytes.size(); ++j) {
          if (bytes[j] == '\x07') {
            end = j;
            after = j + 1;
            break;
          }
          if (bytes[j] == '\x1b' && j + 1 < bytes.size() && bytes[j + 1] == '\\') {
            end = j;
            after = j + 2;
            break;
          }
        }
        if (end == std::string_view::npos) {
          partial_.assign(bytes.substr(i));
          return;
        }
        std::string_view body = bytes.substr(i + 2, end - i - 2);
        if (body.starts_with("8;")) {
          auto semi = body.find(';', 2);
          std::string_view target = semi == std::string_view::npos ? std::string_view{} : body.substr(semi + 1);
          pen_.link = target.empty() ? 0 : intern_link(target);
        }
        i = after;
        continue;
      }
      i += 2;  // ESC 7, ESC 8 and the like: nothing we show
      continue;
    }
    // Other C0 controls and DEL are swallowed. LF moves down without returning to column 0, so a
    // new line needs CR too. TAB goes to the next multiple of 8, at most the last column.
    if (c < 0x20 || c == 0x7f) {
      switch (c) {
        case '\r': cursor_.x = 0; pending_wrap_ = false; break;
        case '\n': line_feed(); pending_wrap_ = false; break;
        case '\b': cursor_.x = std::max(0, cursor_.x - 1); pending_wrap_ = false; break;
        case '\t': cursor_.x = std::min(width() - 1, (cursor_.x / 8 + 1) * 8); break;
        default: break;
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      ++i;
    } else {
      // Keep a character cut between two feeds for the next one.
      int need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      // The length is judged from the lead byte alone (a stray continuation byte counts as one),
      // and decoding waits until that many bytes are present.
      if (i + static_cast<std::size_t>(need) > bytes.size()) {
        partial_.assign(bytes.substr(i));
        return;
      }
      cp = uc::next_code_point(bytes, i);
    }
    print(bytes.substr(start, i - start), uc::char_width(cp));
  }
}

HeadlessScreen::HeadlessScreen(int width, int height) : term_(width, height), size_{width, height} {}

void HeadlessScreen::start(App& app) { app_ = &app; }
void HeadlessScreen::stop() { app_ = nullptr; }

// Each write is both recorded for output() and applied to the emulated screen, in the order the
// application issued them.
void HeadlessScreen::write(std::string_view bytes) {
  output_.append(bytes);
  term_.feed(bytes);
}

// Changes the size reported by size() and the emulator's size without telling the application;
// Pilot::resize sends the matching event.
void HeadlessScreen::set_size(int width, int height) {
  size_ = {width, height};
  term_.resize(width, height);
}

std::string HeadlessScreen::row(int y) const {
  std::string s = term_.screen().row_text(y);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> HeadlessScreen::rows() const {
  std::vector<std::string> out;
  for (int y = 0; y < term_.height(); ++y) out.push_back(row(y));
  return out;
}

// Rows are trimmed separately, so blank rows in the middle stay as empty lines while trailing ones
// are dropped.
std::string HeadlessScreen::text() const {
  auto r = rows();
  while (!r.empty() && r.back().empty()) r.pop_back();
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (i) out += '\n';
    out += r[i];
  }
  return out;
}

// Searches each row on its own, so text wrapped across two rows is not found.
bool HeadlessScreen::contains(std::string_view text) const {
  for (const auto& r : rows()) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

// Outside the screen a default ScreenCell (empty text, default style) is returned instead of
// indexing out of range.
ScreenCell HeadlessScreen::cell(int x, int y) const {
  const auto& b = term_.screen();
  if (!b.contains(x, y)) return {};
  const Cell& c = b.at(x, y);
  return {c.text, c.style};
}

// ---- Pilot -------------------------------------------------------------------------------

Pilot::~Pilot() {
  // A run still in progress is cancelled so the task does not go on after its Pilot is gone.
  if (task_.valid() && !task_.done()) task_.cancel();
}

bool Pilot::running() const { return task_.valid() && !task_.done(); }

// Waits for the App to handle everything queued. If the run has ended, it calls result() so that
// an error that ended it is rethrown here, as every action promises.
Async<void> Pilot::settle() {
  co_await app_.wait_idle();
  if (task_.valid() && task_.done()) task_.result();
}

// Starts the run as a task and yields until the App is mounted or the task has already ended, for
// example by failing at start-up. This keeps a failed start from looping forever, and settle()
// then rethrows that failure.
Async<void> Pilot::start() {
  task_ = runtime::start_task(app_.run_async(screen_), "tui-pilot");
  while (!task_.done() && !app_.is_mounted()) co_await runtime::yield();
  co_await settle();
}

Async<void> Pilot::feed(std::string_view bytes) {
  app_.feed_input(bytes);
  co_await settle();
}

// Each code point becomes one key event, all queued before a single settle(). Example: "a b\n"
// queues "a", "space", "b", "enter". Multi-byte characters are passed as their UTF-8 bytes, which
// from_name types as that character.
Async<void> Pilot::type(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = uc::next_code_point(text, pos);
    if (cp == '\n') app_.feed_key(KeyEvent::from_name("enter"));
    else if (cp == ' ') app_.feed_key(KeyEvent::from_name("space"));
    else if (cp == '\t') app_.feed_key(KeyEvent::from_name("tab"));
    else app_.feed_key(KeyEvent::from_name(text.substr(start, pos - start)));
  }
  co_await settle();
}

Async<void> Pilot::paste(std::string_view text) {
  app_.feed_paste(std::string(text));
  co_await settle();
}

// The screen is resized before the event is fed. That way the App already sees the new size from
// the back end when it handles the event, and it draws into an emulator of that size.
Async<void> Pilot::resize(int width, int height) {
  screen_.set_size(width, height);
  app_.feed_resize(Size{width, height});
  co_await settle();
}

Async<void> Pilot::flush() {
  app_.flush_input();
  co_await settle();
}

Async<void> Pilot::idle() { co_await settle(); }

// Without a started run there is nothing to stop. Otherwise exit() asks the App to end, and the
// wait covers the writes it makes while shutting down.
Async<void> Pilot::stop() {
  if (!task_.valid()) co_return;
  app_.exit();
  co_await task_.wait();
}

// Unlike stop(), this does not ask the App to exit, so it returns only once the App ends by
// itself.
Async<void> Pilot::wait_for_exit() {
  if (!task_.valid()) co_return;
  co_await task_.wait();
}

}  // namespace platform::tui
