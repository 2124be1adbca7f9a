// The input editor `Sculbarn` and the slash-command router.
//
// Callers may rely on:
//  - The command tables are constants; every command is "/" followed by lower-case letters
//    and "-". is_valid_command, is_login_required and is_single_line_command are exact,
//    case-sensitive membership tests of the whole text.
//  - dispatch_command(command, lines, params) is synchronous and keeps no state. It prints
//    the red "not recognised" line and answers false for a command it does not know; for a
//    command that needs sign-in it refuses (red line, true) on a release at end of life, then
//    when nobody is signed in; otherwise it records the command for analytics and runs its
//    handler: long ones are started with background_task and run after it has returned,
//    short ones run to their end inside it. It catches nothing.
//  - Sculbarn is a TextArea (construct it with the widget id "input"); its owning
//    application is the Quimbrel whose `input_future` and `picker_keys` it answers. It reads
//    the input mode from the workflow state at every key. Enter in COMMAND mode runs a
//    single-line command at once, the submit keys ("ctrl+j", "ctrl+s", "ctrl+enter",
//    "ctrl+return", "meta+s", "meta+enter") send the text to the command router or the
//    pending prompt, PICKER mode takes only the prompt's keys, "ctrl+r" and "meta+r" reset
//    in every mode, "f2" appends the system clipboard's text. Submitted text always carries
//    folded pastes in full; the history keeps only commands the router accepted, in memory.
//  - Everything runs on the event loop's thread.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/tui/text_area.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/sculbarn_completion.hpp"

namespace zelpar {

class Quimbrel;

// ---- command tables --------------------------------------------------------------------

inline constexpr std::array<std::string_view, 25> VALID_COMMANDS{
    "/init",        "/reindex",         "/quit",        "/exit",   "/help",  "/login",   "/usage",
    "/feedback",    "/payment-details", "/add-funds",   "/logout", "/goal",  "/epic",    "/hurnolt",
    "/auto-charge", "/dev-rate",        "/auto-commit", "/chat",   "/clear", "/linting", "/logging",
    "/testing",     "/building",        "/upgrade",     "/mcp"};

inline constexpr std::array<std::string_view, 11> LOGIN_REQUIRED_COMMANDS{
    "/init", "/reindex", "/usage",       "/feedback", "/payment-details", "/add-funds", "/goal",
    "/epic", "/hurnolt", "/auto-charge", "/chat"};

inline constexpr std::array<std::string_view, 25> SINGLE_LINE_COMMANDS{
    "/init",     "/reindex",     "/quit",     "/exit",
    "/help",     "/mcp",         "/usage",    "/payment-details",
    "/login",    "/logout",      "/feedback", "/add-funds",
    "/goal",     "/epic",        "/hurnolt",  "/auto-charge",
    "/dev-rate", "/auto-commit", "/chat",     "/clear",
    "/linting",  "/logging",     "/testing",  "/building",
    "/upgrade"};

// One entry of a subcommand map: a command and the second words Tab completion offers.
struct SubcommandEntry {
  std::string_view command;
  std::span<const std::string_view> subcommands;
};

inline constexpr std::array<std::string_view, 3> _ON_OFF_STATUS{"on", "off", "status"};
inline constexpr std::array<std::string_view, 5> _ON_OFF_SET_CLEAR_STATUS{"on", "off", "set",
                                                                          "clear", "status"};
inline constexpr std::array<std::string_view, 1> _CONTINUE{"continue"};
inline constexpr std::array<std::string_view, 2> _MCP_WORDS{"list", "reload"};
inline constexpr std::array<std::string_view, 4> _THINKING_WORDS{"more", "fast", "max", "default"};

// Every input mode but chat, in insertion order.
inline constexpr std::array<SubcommandEntry, 9> SUBCOMMAND_MAP{{
    {"/auto-charge", _ON_OFF_STATUS},
    {"/auto-commit", _ON_OFF_STATUS},
    {"/building", _ON_OFF_SET_CLEAR_STATUS},
    {"/linting", _ON_OFF_SET_CLEAR_STATUS},
    {"/testing", _ON_OFF_SET_CLEAR_STATUS},
    {"/logging", _ON_OFF_STATUS},
    {"/goal", _CONTINUE},
    {"/chat", _CONTINUE},
    {"/mcp", _MCP_WORDS},
}};

// Chat mode, whose commands are the keys of CHAT_COMMANDS.
inline constexpr std::array<SubcommandEntry, 1> CHAT_SUBCOMMAND_MAP{{
    {"/thinking", _THINKING_WORDS},
}};

bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// ---- the router ------------------------------------------------------------------------

// The words after a command, or none.
using CommandWords = std::optional<std::vector<std::string>>;

// `command`: the command word alone, already lower-cased. `lines`: the submitted lines (only
// "/login" uses them). `params`: the words after the command. True when the handler was run
// or started, or a gate refused the command; false when the command is not recognised.
bool dispatch_command(const std::string& command, const CommandWords& lines = std::nullopt,
                      const CommandWords& params = std::nullopt);

// One row of the router's handler table.
enum class HandlerRuns { BACKGROUND, DIRECT };
// What the handler is given: nothing, the first word after the command (none when there is
// none), the words after the command, or the submitted lines.
enum class HandlerArgument { NONE, FIRST_WORD, PARAMS, LINES };
using HandlerValue = std::variant<std::monostate, std::optional<std::string>, CommandWords>;

struct CommandHandler {
  std::vector<std::string> commands;
  std::string name;  // the handler's name
  HandlerRuns runs;
  HandlerArgument argument;
  // DIRECT rows: runs the handler to its end.
  std::function<void(const HandlerValue&)> direct;
  // BACKGROUND rows: the handler's operation, not yet started.
  std::function<Async<void>(const HandlerValue&)> background;
};

// The handler table in the order the router tests it, and the analytics call it makes. A
// test may replace rows or the call and must put them back.
std::vector<CommandHandler>& _command_handlers();
std::function<void(const std::string& command, const UserId& user_id)>& _command_tracker();

// ---- the editor ------------------------------------------------------------------------

class Sculbarn : public platform::tui::TextArea, public CompletionSessions {
 public:
  // The arguments go to the text area unchanged (the application gives only the id).
  template <class... Args>
  explicit Sculbarn(Args&&... args) : TextArea(std::forward<Args>(args)...) {
    add_type_name("Sculbarn");
  }

  // ---- fields, in the order they are made ----
  // The Tab completion sessions (_tab_*, _dir_tab_*, _at_tab_*_by_mode) come from
  // CompletionSessions.
  // Input history: oldest first; the entry shown while browsing, none when not browsing.
  std::vector<std::string> _command_history;
  std::optional<std::size_t> _history_index;
  // Paste folding: placeholder -> pasted text, in the order folded.
  std::vector<std::pair<std::string, std::string>> _pastes_map;
  int _next_paste_number = 1;
  int PASTE_THRESHOLD_LINES = 20;

  // ---- keys ----
  Async<void> on_key(platform::tui::KeyEvent& event) override { return _on_key(event); }
  Async<void> _on_key(platform::tui::KeyEvent& event);
  void handle_enter(platform::tui::KeyEvent& event);
  void handle_ctrl_enter(platform::tui::KeyEvent& event);
  void handle_picker(platform::tui::KeyEvent& event);

  // ---- cursor and text ranges (absolute indexes count code points, "\n" as one) ----
  bool _get_cursor_at_end() const;
  int _cursor_absolute_index() const;
  platform::tui::Location _cursor_location_from_index(int index) const;
  // The index of the first white space at or after `start` (>= 0) in `text`, or its length.
  static int _next_whitespace_index(std::string_view text, int start);
  // Replaces [start, end) (0 <= start <= end) and puts the cursor behind the replacement.
  void _replace_text_range(int start, int end, std::string_view replacement);

  // ---- paste folding ----
  void on_paste(platform::tui::PasteEvent& event) override;
  void _reset_paste_state();
  std::string _maybe_restore_pasted_content(std::string_view user_input) const;
  void _clear_pasted_content_if_modified();

  // ---- Tab completion: each returns true when it consumed the key ----
  bool _handle_tab_key(platform::tui::KeyEvent& event, bool backwards);
  void _reset_tab_completion();
  bool _handle_goal_directive_tab_key(platform::tui::KeyEvent& event, bool backwards);
  void _reset_dir_tab_session();
  void _maybe_reset_dir_tab_session();
  bool _continue_at_tab_session(platform::tui::KeyEvent& event, bool backwards);
  bool _start_at_tab_session_from_cursor(platform::tui::KeyEvent& event, bool backwards);
  void _reset_at_tab_session_for_mode(InputMode mode);

 private:
  // The hosting application, when it is a Quimbrel.
  Quimbrel* _owner() const;
  // The owner's prompt future when it is set and not yet resolved; resolves it with `value`.
  bool _resolve_pending_prompt(std::string value);
  bool _has_pending_prompt() const;
};

// ---- input history (any Sculbarn) ------------------------------------------------------

std::vector<std::string>& _ensure_history_for_widget(Sculbarn& widget);
// Appends `entry` unless it repeats the newest entry up to letter case; ends browsing.
void _append_to_history(Sculbarn& widget, std::string_view entry);
void _apply_history_entry(Sculbarn& widget, std::size_t idx, platform::tui::KeyEvent& event);
std::optional<std::size_t> _compute_up_index(Sculbarn& widget);
std::optional<std::size_t> _compute_down_index(Sculbarn& widget);
// True when the history consumed the key (its default handling and propagation stopped).
bool _navigate_history_up(Sculbarn& widget, platform::tui::KeyEvent& event);
bool _navigate_history_down(Sculbarn& widget, platform::tui::KeyEvent& event);

}  // namespace zelpar
