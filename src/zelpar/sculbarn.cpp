/*
 * Routes slash commands to their handlers and drives the input editor's keys, paste folding,
 * cursor arithmetic and command history. Each key goes through _on_key, which tests it in a fixed
 * order: reset, clipboard, last goal, history, picker, ending completion sessions, Tab, and
 * submission. handle_enter and handle_ctrl_enter first expand folded pastes. They then either pass
 * the parsed command to dispatch_command or resolve the owning Quimbrel's pending prompt future.
 * The workflow state's input_mode is read at every step and set back to COMMAND once a text, goal
 * or picker prompt is answered. The paste map and history live on the widget, and each is reset
 * when a submission is accepted.
 */
#include "zelpar/sculbarn.hpp"

#include <algorithm>

#include "platform/clipboard/clipboard.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tui/app.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/blaskor.hpp"
#include "zelpar/chat_command_handlers/imbrovel.hpp"
#include "zelpar/command_handlers/command_handlers.hpp"
#include "zelpar/login.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/vornace.hpp"

namespace zelpar {

namespace tui = platform::tui;
namespace uc = platform::unicode;

namespace {

// The leading newline puts the message on its own line. It is printed both for text outside the
// command table and when no handler row lists a valid command.
constexpr char NOT_RECOGNISED[] = "\nCommand not recognised. Type '/help' for a list of commands.";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view command) {
  // A linear, exact, byte-for-byte search, so "/Help" is not found; callers lower-case first.
  return std::find(table.begin(), table.end(), command) != table.end();
}

// Read afresh on each call rather than cached, so a handler that changes the mode is seen by the
// next test.
InputMode current_mode() { return get_workflow_state().input_mode; }

// Plain "enter" is not in this set; it goes to handle_enter instead.
bool is_submit_key(std::string_view key) {
  return key == "ctrl+j" || key == "ctrl+s" || key == "ctrl+enter" || key == "ctrl+return" ||
         key == "meta+s" || key == "meta+enter";
}

// Decodes UTF-8 into code points so that indexes match cursor columns; "é" is two bytes but one
// element here. Reserving the byte count is enough, because there are never more code points than
// bytes.
std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(uc::next_code_point(text, pos));
  return out;
}

// Counts code points, not bytes, to match cursor columns.
int length_of(std::string_view text) { return static_cast<int>(uc::length(text)); }

// Python's str.replace(old, new): every non-overlapping occurrence, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern returns the text unchanged; otherwise find would match at the same position
  // forever.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t hit = text.find(from, start);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(start, hit - start));
    out.append(to);
    // Resuming after the whole match keeps matches non-overlapping: replacing "aa" with "b" in
    // "aaa" gives "ba".
    start = hit + from.size();
  }
  out.append(text.substr(start));
  return out;
}

// ---- the handler table -----------------------------------------------------------------

namespace ch = command_handlers;

// std::get throws if the variant holds another alternative. Each lambda below calls this only for
// a row whose argument kind produces that alternative.
const std::optional<std::string>& first_word_of(const HandlerValue& value) {
  return std::get<std::optional<std::string>>(value);
}
const CommandWords& words_of(const HandlerValue& value) { return std::get<CommandWords>(value); }

// Only the direct callable is filled; dispatch_command chooses the callable by `runs`, so the
// empty one is never called.
CommandHandler direct(std::vector<std::string> commands, std::string name, HandlerArgument argument,
                      std::function<void(const HandlerValue&)> fn) {
  return CommandHandler{
      std::move(commands), std::move(name), HandlerRuns::DIRECT, argument, std::move(fn), {}};
}

// Only the background callable is filled. It returns the operation without starting it.
CommandHandler background(std::vector<std::string> commands, std::string name,
                          HandlerArgument argument,
                          std::function<Async<void>(const HandlerValue&)> fn) {
  return CommandHandler{std::move(commands), std::move(name), HandlerRuns::BACKGROUND, argument, {},
                        std::move(fn)};
}

// Each of the 25 valid commands has exactly one row, with "/quit" and "/exit" sharing one. The
// not-recognised fallback at the end of dispatch_command is therefore reached only if the table is
// changed.
std::vector<CommandHandler> make_handler_table() {
  using A = HandlerArgument;
  using V = HandlerValue;
  std::vector<CommandHandler> t;
  t.push_back(background({"/init"}, "klavimor", A::NONE, [](const V&) { return ch::klavimor(); }));
  t.push_back(
      background({"/reindex"}, "harquent", A::NONE, [](const V&) { return ch::harquent(); }));
  t.push_back(direct({"/quit", "/exit"}, "ostrevan", A::NONE, [](const V&) { ch::ostrevan(); }));
  t.push_back(direct({"/help"}, "yarbitt", A::FIRST_WORD,
                     [](const V& v) { ch::yarbitt(first_word_of(v)); }));
  t.push_back(background({"/mcp"}, "wombrel", A::PARAMS,
                         [](const V& v) { return ch::wombrel(words_of(v)); }));
  // The only LINES row. Enter passes no lines, so "/login" receives its lines only through the
  // submit keys.
  t.push_back(background({"/login"}, "umbravel", A::LINES,
                         [](const V& v) { return ch::umbravel(words_of(v)); }));
  t.push_back(direct({"/logout"}, "lusvandor", A::NONE, [](const V&) { ch::lusvandor(); }));
  t.push_back(background({"/usage"}, "hulvane", A::NONE, [](const V&) { return ch::hulvane(); }));
  t.push_back(
      background({"/feedback"}, "pelvorn", A::NONE, [](const V&) { return ch::pelvorn(); }));
  t.push_back(
      background({"/payment-details"}, "zestrum", A::NONE, [](const V&) { return ch::zestrum(); }));
  t.push_back(background({"/add-funds"}, "lumbrask", A::FIRST_WORD,
                         [](const V& v) { return ch::lumbrask(first_word_of(v)); }));
  t.push_back(background({"/chat"}, "gastrovel", A::PARAMS,
                         [](const V& v) { return ch::gastrovel(words_of(v)); }));
  t.push_back(direct({"/clear"}, "nevlumir", A::NONE, [](const V&) { ch::nevlumir(); }));
  t.push_back(background({"/goal"}, "cravunt", A::PARAMS,
                         [](const V& v) { return ch::cravunt(words_of(v)); }));
  t.push_back(background({"/epic"}, "quasterv", A::PARAMS,
                         [](const V& v) { return ch::quasterv(words_of(v)); }));
  t.push_back(background({"/hurnolt"}, "nerrowin", A::PARAMS,
                         [](const V& v) { return ch::nerrowin(words_of(v)); }));
  t.push_back(direct({"/auto-charge"}, "arvendil", A::PARAMS,
                     [](const V& v) { ch::arvendil(words_of(v)); }));
  t.push_back(direct({"/dev-rate"}, "sembrivok", A::PARAMS,
                     [](const V& v) { ch::sembrivok(words_of(v)); }));
  t.push_back(direct({"/auto-commit"}, "dornavik", A::PARAMS,
                     [](const V& v) { ch::dornavik(words_of(v)); }));
  t.push_back(
      direct({"/linting"}, "pirvallon", A::PARAMS, [](const V& v) { ch::pirvallon(words_of(v)); }));
  t.push_back(
      direct({"/logging"}, "tivornal", A::PARAMS, [](const V& v) { ch::tivornal(words_of(v)); }));
  t.push_back(
      direct({"/testing"}, "yavrelin", A::PARAMS, [](const V& v) { ch::yavrelin(words_of(v)); }));
  t.push_back(
      direct({"/building"}, "zumbrolt", A::PARAMS, [](const V& v) { ch::zumbrolt(words_of(v)); }));
  t.push_back(
      background({"/upgrade"}, "mevrastin", A::NONE, [](const V&) { return ch::mevrastin(); }));
  return t;
}

// Builds the value each handler kind expects. For example, params {"goal", "extra"} give
// FIRST_WORD the value "goal".
HandlerValue argument_for(HandlerArgument argument, const CommandWords& lines,
                          const CommandWords& params) {
  switch (argument) {
    case HandlerArgument::NONE:
      return std::monostate{};
    case HandlerArgument::FIRST_WORD:
      // Both absent params and an empty word list give an empty optional rather than an empty
      // string.
      if (params && !params->empty()) return std::optional<std::string>(params->front());
      return std::optional<std::string>();
    case HandlerArgument::PARAMS:
      return params;
    case HandlerArgument::LINES:
      return lines;
  }
  // Reached only for a value outside the enumeration.
  return std::monostate{};
}

}  // namespace

// ---- command tables --------------------------------------------------------------------

bool is_valid_command(std::string_view command) { return contains(VALID_COMMANDS, command); }
bool is_login_required(std::string_view command) {
  return contains(LOGIN_REQUIRED_COMMANDS, command);
}
bool is_single_line_command(std::string_view command) {
  return contains(SINGLE_LINE_COMMANDS, command);
}

// ---- the router ------------------------------------------------------------------------

std::vector<CommandHandler>& _command_handlers() {
  // A function-local static built on first use. Every dispatch then reads this same vector, so a
  // change made through the reference affects all later commands.
  static std::vector<CommandHandler> table = make_handler_table();
  return table;
}

// By default this forwards to track_command; it is held in a replaceable std::function so a test
// can swap it.
std::function<void(const std::string&, const UserId&)>& _command_tracker() {
  static std::function<void(const std::string&, const UserId&)> tracker =
      [](const std::string& command, const UserId& user_id) { track_command(command, user_id); };
  return tracker;
}

// The gates run in order: known command, then end of life, then sign-in. A signed-out user on a
// release at end of life therefore sees the end-of-life message. A refusal still returns true, so
// the callers clear the editor and record the text in history.
bool dispatch_command(const std::string& command, const CommandWords& lines,
                      const CommandWords& params) {
  if (!is_valid_command(command)) {
    cout(NOT_RECOGNISED, "red");
    return false;
  }
  if (is_login_required(command) && get_state().is_eol) {
    cout(std::string("\n") + EOL_DEACTIVATION_MESSAGE, "red");
    return true;
  }
  if (is_login_required(command) && !is_logged_in()) {
    cout("\nYou must be logged in before you can run the " + command +
             " command. Log in using /login",
         "red");
    return true;
  }
  // The command is tracked only after every gate has passed and before its handler runs.
  _command_tracker()(command, get_state().auth.user_id);
  for (const CommandHandler& row : _command_handlers()) {
    if (std::find(row.commands.begin(), row.commands.end(), command) == row.commands.end()) {
      continue;
    }
    // The argument is built per matching row, from that row's argument kind.
    const HandlerValue value = argument_for(row.argument, lines, params);
    if (row.runs == HandlerRuns::BACKGROUND) {
      // The operation is handed over and not awaited, so this function returns before the handler
      // finishes.
      background_task(row.background(value));
    } else {
      row.direct(value);
    }
    return true;
  }
  cout(NOT_RECOGNISED, "red");
  return false;
}

// ---- the editor: owner and prompt ------------------------------------------------------

Quimbrel* Sculbarn::_owner() const { return dynamic_cast<Quimbrel*>(app()); }

// False when the host is not a Quimbrel, when it has no future, or when the future is already
// done.
bool Sculbarn::_has_pending_prompt() const {
  Quimbrel* owner = _owner();
  return owner && owner->input_future && !owner->input_future->done();
}

// Checking first ensures set_result is never called on a future that is already resolved.
bool Sculbarn::_resolve_pending_prompt(std::string value) {
  if (!_has_pending_prompt()) return false;
  _owner()->input_future->set_result(std::move(value));
  return true;
}

// ---- keys ------------------------------------------------------------------------------

Async<void> Sculbarn::_on_key(tui::KeyEvent& event) {
  const std::string key = event.key;

  // 1. Reset, in every mode.
  if (key == "ctrl+r" || key == "meta+r") {
    // Default handling and propagation are stopped before the await, so the key has no other
    // effect while the abort runs. Being the first test, this also works in picker mode.
    event.prevent_default();
    event.stop();
    co_await abort_process();
    co_return;
  }

  // 2. The system clipboard, read in a worker thread so the loop keeps running.
  if (key == "f2" && current_mode() != InputMode::PICKER) {
    event.prevent_default();
    std::optional<std::string> clipboard_content;
    try {
      auto read = [] { return platform::clipboard::read_text(); };
      // The blocking read runs on a worker thread. An unavailable clipboard is treated like having
      // no content.
      clipboard_content = co_await platform::runtime::to_thread(read);
    } catch (const platform::clipboard::ClipboardUnavailable&) {
      clipboard_content.reset();
    }
    // No content prints the yellow note. An empty clipboard string changes nothing.
    if (!clipboard_content) {
      cout("\nClipboard functionality is not available.", "yellow");
    } else if (!clipboard_content->empty()) {
      // The clipboard text is appended at the end of the text, not inserted at the cursor.
      set_text(text() + *clipboard_content);
      set_cursor_location(0, length_of(text()));
    }
    co_return;
  }

  // 3. The last goal, into an empty goal prompt.
  if (key == "up" && current_mode() == InputMode::WAITING_FOR_GOAL && text().empty()) {
    if (auto last_goal = load_last_goal(); last_goal && !last_goal->empty()) set_text(*last_goal);
    // Prevented even when no goal was saved, so an empty prompt stays as it is.
    event.prevent_default();
    co_return;
  }

  // 4. History, in command mode.
  if ((key == "up" || key == "down") && app() && app()->is_running() &&
      current_mode() == InputMode::COMMAND) {
    const bool consumed =
        key == "up" ? _navigate_history_up(*this, event) : _navigate_history_down(*this, event);
    // An unconsumed key, such as Down when not browsing, continues to the later steps.
    if (consumed) co_return;
  }

  // 5. A choice prompt takes every key.
  if (current_mode() == InputMode::PICKER) {
    handle_picker(event);
    co_return;
  }

  // 6. Editing and cursor keys end the completion sessions, before the key takes effect.
  bool should_reset = key == "left" || key == "right" || key == "home" || key == "end" ||
                      key == "backspace" || key == "delete";
  if (!should_reset && uc::length(key) == 1) {
    std::size_t pos = 0;
    should_reset = !uc::is_space(uc::next_code_point(key, pos));
  }
  // This runs before the key edits the text, so sessions built on the old text end first. Paste
  // entries whose placeholder is no longer whole are dropped.
  if (should_reset) {
    _reset_tab_completion();
    _maybe_reset_dir_tab_session();
    _reset_at_tab_session_for_mode(current_mode());
    _clear_pasted_content_if_modified();
  }

  // 7. Tab completion: directives, then "@" paths, then commands.
  if (key == "tab" || key == "shift+tab") {
    const bool backwards = key == "shift+tab";
    InputMode mode = current_mode();
    if (mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::WAITING_FOR_TEXT) {
      if (_handle_goal_directive_tab_key(event, backwards)) co_return;
    }
    // Re-read after the directive handler, so any mode it leaves behind is what the next test
    // sees.
    mode = current_mode();
    if (mode == InputMode::WAITING_FOR_GOAL || mode == InputMode::CHAT ||
        mode == InputMode::WAITING_FOR_TEXT) {
      // An open "@" session is continued before a new one is started from the cursor.
      if (_continue_at_tab_session(event, backwards)) co_return;
      if (_start_at_tab_session_from_cursor(event, backwards)) co_return;
    }
    if (_handle_tab_key(event, backwards)) co_return;
  }

  // 8, 9. Submission.
  if (key == "enter") {
    handle_enter(event);
    co_return;
  }
  if (is_submit_key(key)) {
    handle_ctrl_enter(event);
    co_return;
  }
  co_return;
}

void Sculbarn::handle_enter(tui::KeyEvent& event) {
  // Folded pastes are expanded before the text is parsed, so a command sees the full pasted text.
  const std::string user_input = _maybe_restore_pasted_content(text());
  const InputMode mode = current_mode();
  // In chat mode Enter answers the prompt only when the first word is a chat command. Any other
  // chat text leaves the event untouched.
  if (mode == InputMode::CHAT) {
    const std::string trimmed(uc::strip(user_input));
    const auto words = chat_command_handlers::split_words(trimmed);
    const std::string first_token = words.empty() ? std::string() : uc::lower(words.front());
    // The trimmed text, with its original case, goes to the prompt; only the lookup word is
    // lower-cased.
    if (chat_command_handlers::is_chat_command(first_token) && _resolve_pending_prompt(trimmed)) {
      set_text("");
      _reset_paste_state();
      event.prevent_default();
    }
    return;
  }
  // Text, goal and picker modes are not handled by Enter.
  if (mode != InputMode::COMMAND) return;

  const std::string stripped(uc::strip(user_input));
  const auto parsed = parse_command(stripped);
  if (!parsed) return;
  // Lower-cased because the command tables are case-sensitive and hold lower-case words.
  const std::string command = uc::lower(parsed->command);
  // SINGLE_LINE_COMMANDS holds the same 25 commands as VALID_COMMANDS, so any valid command runs
  // on Enter. On false the event is left alone.
  if (is_single_line_command(command) && dispatch_command(command, std::nullopt, parsed->params)) {
    _append_to_history(*this, stripped);
    set_text("");
    _reset_paste_state();
    event.prevent_default();
  }
}

// Trims the whole input once. Line splitting and history then use that trimmed, paste-expanded
// text.
void Sculbarn::handle_ctrl_enter(tui::KeyEvent& event) {
  const std::string user_input(uc::strip(_maybe_restore_pasted_content(text())));
  const InputMode mode = current_mode();
  if (mode == InputMode::COMMAND) {
    // Empty input returns without preventing the key.
    if (user_input.empty()) return;
    std::vector<std::string> lines;
    for (std::string_view line : uc::splitlines(user_input)) lines.emplace_back(line);
    const std::string first_line(uc::strip(lines.front()));
    const auto parsed = parse_command(first_line);
    // Unknown commands are reported here and the key is prevented. Dispatch is not called, so the
    // message is printed only once.
    if (!parsed || !is_valid_command(uc::lower(parsed->command))) {
      cout(NOT_RECOGNISED, "red");
      event.prevent_default();
      return;
    }
    const std::string command = uc::lower(parsed->command);
    if (dispatch_command(command, lines, parsed->params)) {
      _append_to_history(*this, user_input);
      set_text("");
      _reset_paste_state();
      event.prevent_default();
    }
    return;
  }
  // Answering a text or goal prompt returns the editor to command mode. With no pending prompt
  // nothing changes.
  if (mode == InputMode::WAITING_FOR_TEXT || mode == InputMode::WAITING_FOR_GOAL) {
    if (_resolve_pending_prompt(user_input)) {
      set_text("");
      _reset_paste_state();
      get_workflow_state().input_mode = InputMode::COMMAND;
      event.prevent_default();
    }
    return;
  }
  // Chat answers keep the editor in chat mode.
  if (mode == InputMode::CHAT) {
    if (_resolve_pending_prompt(user_input)) {
      set_text("");
      _reset_paste_state();
      event.prevent_default();
    }
  }
}

void Sculbarn::handle_picker(tui::KeyEvent& event) {
  // Lower-cased, so "Y" matches a picker key "y".
  const std::string key = uc::lower(event.key);
  Quimbrel* owner = _owner();
  if (owner && owner->picker_keys &&
      std::find(owner->picker_keys->begin(), owner->picker_keys->end(), key) !=
          owner->picker_keys->end()) {
    // The result is not checked: a matching key switches back to command mode even when no prompt
    // is pending.
    _resolve_pending_prompt(key);
    get_workflow_state().input_mode = InputMode::COMMAND;
  }
  // Every key in picker mode clears the editor and is prevented, so nothing typed stays in it.
  set_text("");
  _reset_paste_state();
  event.prevent_default();
}

// ---- cursor and text ranges ------------------------------------------------------------

bool Sculbarn::_get_cursor_at_end() const { return cursor_location().column == length_of(text()); }

// Converts (row, column) into a code-point index with "\n" counted as one.
int Sculbarn::_cursor_absolute_index() const {
  const std::string whole = text();
  const tui::Location cursor = cursor_location();
  // Holds one length per line, excluding its newline.
  std::vector<int> segments{0};
  for (std::size_t pos = 0; pos < whole.size();) {
    if (uc::next_code_point(whole, pos) == U'\n')
      segments.push_back(0);
    else
      ++segments.back();
  }
  const int last = static_cast<int>(segments.size()) - 1;
  const int safe_row = std::max(std::min(cursor.row, last), 0);
  // Starting from the row number adds one for each newline before the row. For "ab\ncde" at (1,2):
  // segments {2,3}, start 1+2=3, column 2, index 5, which is "e".
  int start = safe_row;
  for (int r = 0; r < safe_row; ++r) start += segments[static_cast<std::size_t>(r)];
  const int safe_col = std::min(cursor.column, segments[static_cast<std::size_t>(safe_row)]);
  return start + safe_col;
}

// The inverse of _cursor_absolute_index. The index is clamped to [0, length].
tui::Location Sculbarn::_cursor_location_from_index(int index) const {
  const std::u32string whole = to_u32(text());
  const int bound = std::max(std::min(index, static_cast<int>(whole.size())), 0);
  int row = 0;
  int prev_newline = -1;
  for (int i = 0; i < bound; ++i) {
    if (whole[static_cast<std::size_t>(i)] == U'\n') {
      ++row;
      prev_newline = i;
    }
  }
  // The column is the distance past the last newline before the index. Index 5 in "ab\ncde" has
  // its newline at 2, giving (1, 5-2-1=2).
  const int col = prev_newline == -1 ? bound : bound - prev_newline - 1;
  return {row, col};
}

// A negative start is treated as 0. For "ab cd" from 1 the result is 2; from 3 it is 5.
int Sculbarn::_next_whitespace_index(std::string_view text, int start) {
  const std::u32string chars = to_u32(text);
  const int size = static_cast<int>(chars.size());
  for (int i = std::max(start, 0); i < size; ++i) {
    if (uc::is_space(chars[static_cast<std::size_t>(i)])) return i;
  }
  return size;
}

// Works on code points so that multi-byte characters are never split.
void Sculbarn::_replace_text_range(int start, int end, std::string_view replacement) {
  const std::u32string whole = to_u32(text());
  const std::size_t size = whole.size();
  // Both ends are clamped into [0, size], so an out-of-range end only cuts at the text's end.
  const std::size_t from = std::min(static_cast<std::size_t>(std::max(start, 0)), size);
  const std::size_t to = std::min(static_cast<std::size_t>(std::max(end, 0)), size);
  std::u32string joined = whole.substr(0, from);
  joined += to_u32(replacement);
  if (to < size) joined += whole.substr(to);
  set_text(uc::encode(joined));
  // The cursor goes to start plus the replacement's length. Replacing [6,11) of "hello world" with
  // "there" puts it at (0,11).
  set_cursor_location(_cursor_location_from_index(start + length_of(replacement)));
}

// ---- paste folding ---------------------------------------------------------------------

void Sculbarn::on_paste(tui::PasteEvent& event) {
  // Pastes with up to PASTE_THRESHOLD_LINES lines return without stopping the event, so the text
  // area inserts them as usual.
  const std::string& pasted = event.text;
  if (pasted.empty()) return;
  const int line_count = static_cast<int>(uc::splitlines(pasted).size());
  // With the default of 20, a 21-line paste is folded and a 20-line paste is not.
  if (line_count <= PASTE_THRESHOLD_LINES) return;
  const std::string placeholder = "[paste #" + std::to_string(_next_paste_number) + ", " +
                                  std::to_string(line_count) + " lines]";
  // The third fold of a 45-line paste is stored as "[paste #3, 45 lines]". Numbers increase until
  // a reset, so placeholders in one draft differ.
  _pastes_map.emplace_back(placeholder, pasted);
  ++_next_paste_number;
  insert(placeholder);
  // Stopped and prevented so the raw text is not inserted as well as the placeholder.
  event.stop();
  event.prevent_default();
}

// Entries are not removed here, so the same draft expands the same way each time.
std::string Sculbarn::_maybe_restore_pasted_content(std::string_view user_input) const {
  std::string restored_input(user_input);
  // Entries are expanded in folding order. Later placeholders are searched in text that already
  // contains earlier pastes.
  for (const auto& [placeholder, content] : _pastes_map) {
    if (restored_input.find(placeholder) != std::string::npos) {
      restored_input = replace_all(restored_input, placeholder, content);
    }
  }
  return restored_input;
}

// Called after each accepted submission, so numbering restarts at 1 for the next draft.
void Sculbarn::_reset_paste_state() {
  _pastes_map.clear();
  _next_paste_number = 1;
}

// Drops entries whose placeholder no longer appears whole, for example after a backspace inside
// it. What remains of that placeholder is then sent literally.
void Sculbarn::_clear_pasted_content_if_modified() {
  const std::string current = text();
  std::erase_if(_pastes_map,
                [&](const auto& entry) { return current.find(entry.first) == std::string::npos; });
}

// ---- Tab completion --------------------------------------------------------------------
// The completions work on this editor's text, cursor and sessions (sculbarn_completion).

bool Sculbarn::_handle_tab_key(tui::KeyEvent& event, bool backwards) {
  // Each member below forwards to the free function of the same name. Where this object is passed
  // twice, it fills both of that function's first two arguments as a TextArea and a
  // CompletionSessions.
  return zelpar::_handle_tab_key(*this, *this, current_mode(), event, backwards);
}

void Sculbarn::_reset_tab_completion() { zelpar::_reset_tab_completion(*this); }

bool Sculbarn::_handle_goal_directive_tab_key(tui::KeyEvent& event, bool backwards) {
  return zelpar::_handle_goal_directive_tab_key(*this, *this, event, backwards);
}

void Sculbarn::_reset_dir_tab_session() { zelpar::_reset_dir_tab_session(*this); }

void Sculbarn::_maybe_reset_dir_tab_session() {
  zelpar::_maybe_reset_dir_tab_session(*this, *this);
}

bool Sculbarn::_continue_at_tab_session(tui::KeyEvent& event, bool backwards) {
  return zelpar::_continue_at_tab_session(*this, *this, current_mode(), event, backwards);
}

bool Sculbarn::_start_at_tab_session_from_cursor(tui::KeyEvent& event, bool backwards) {
  return zelpar::_start_at_tab_session_from_cursor(*this, *this, current_mode(), event,
                                                   backwards);
}

void Sculbarn::_reset_at_tab_session_for_mode(InputMode mode) {
  zelpar::_reset_at_tab_session_for_mode(*this, mode);
}

// ---- input history ---------------------------------------------------------------------

std::vector<std::string>& _ensure_history_for_widget(Sculbarn& widget) {
  // Drops a browsing index that points past the end, so the index arithmetic and .at calls below
  // stay in range.
  if (widget._history_index && *widget._history_index >= widget._command_history.size()) {
    widget._history_index.reset();
  }
  return widget._command_history;
}

void _append_to_history(Sculbarn& widget, std::string_view entry) {
  auto& history = _ensure_history_for_widget(widget);
  // Only the newest entry is compared. "/help" then "/HELP" keeps one entry, but "/help",
  // "/clear", "/help" keeps three.
  if (history.empty() || uc::lower(history.back()) != uc::lower(entry)) {
    history.emplace_back(entry);
  }
  widget._history_index.reset();
}

void _apply_history_entry(Sculbarn& widget, std::size_t idx, tui::KeyEvent& event) {
  // .at throws for an index past the end.
  const std::string entry = _ensure_history_for_widget(widget).at(idx);
  widget.set_text(entry);
  widget.set_cursor_location(0, length_of(entry));
  event.prevent_default();
  event.stop();
}

// Up while not browsing starts at the newest entry.
std::optional<std::size_t> _compute_up_index(Sculbarn& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty()) return std::nullopt;
  if (!widget._history_index) return history.size() - 1;
  // At the oldest entry Up stays at index 0 and shows it again.
  return *widget._history_index == 0 ? 0 : *widget._history_index - 1;
}

// Down gives nothing while not browsing or when already at the newest entry.
std::optional<std::size_t> _compute_down_index(Sculbarn& widget) {
  const auto& history = _ensure_history_for_widget(widget);
  if (history.empty() || !widget._history_index) return std::nullopt;
  const std::size_t next = *widget._history_index + 1;
  if (next < history.size()) return next;
  return std::nullopt;
}

// Up is consumed whenever the history is not empty.
bool _navigate_history_up(Sculbarn& widget, tui::KeyEvent& event) {
  const auto idx = _compute_up_index(widget);
  if (!idx) return false;
  widget._history_index = *idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

bool _navigate_history_down(Sculbarn& widget, tui::KeyEvent& event) {
  const auto& history = _ensure_history_for_widget(widget);
  // Down is not consumed while not browsing, so _on_key passes it on.
  if (history.empty() || !widget._history_index) return false;
  const auto idx = _compute_down_index(widget);
  // Moving past the newest entry ends browsing and empties the editor. With history {a, b} at
  // index 1, the next index 2 is not below 2, so the editor is cleared.
  if (!idx) {
    widget._history_index.reset();
    widget.set_text("");
    event.prevent_default();
    event.stop();
    return true;
  }
  widget._history_index = *idx;
  _apply_history_entry(widget, *idx, event);
  return true;
}

}  // namespace zelpar
