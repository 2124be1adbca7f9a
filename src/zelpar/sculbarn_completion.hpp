// Tab completion in the input editor (Sculbarn): slash commands and their second words, "#"
// goal directives, and "@" project paths. The editor owns one CompletionSessions record and
// hands it, with itself (its text and cursor), the current input mode and the key event, to
// these functions from its key handling: a Tab goes first to _handle_goal_directive_tab_key
// (goal and free-text prompts), then to _continue_at_tab_session and
// _start_at_tab_session_from_cursor (those and chat), last to _handle_tab_key; an editing or
// cursor key first calls _reset_tab_completion, _maybe_reset_dir_tab_session and
// _reset_at_tab_session_for_mode.
//
// What callers may rely on:
//  - Positions ("absolute indexes") count code points of the whole text, each "\n" as one.
//  - A function that completes replaces text, puts the cursor right behind the inserted text,
//    and marks the key event: default handling prevented, propagation stopped. One that
//    declines (returns false) leaves the text, the cursor, the sessions and the event alone.
//  - Sessions end only through the reset functions. The command and the directive session
//    exist once per record; the "@" session once per input mode, and a mode's session waits
//    untouched while other modes are current.
//  - Command completion offers the commands (and "command second-word" forms) of the mode's
//    tables that begin with the typed text, ignoring case, sorted by code point, each shown
//    followed by one blank. Directive completion offers CLI_DIRECTIVES names, inserted as "#"
//    + name + "(" (takes a value) or " ". "@" completion offers get_repo_path_candidates
//    over the project's file list, computed once per session start as positions in the
//    list's completion index (which the session keeps alive, so a rescan leaves it alone).
//  - Every function runs synchronously on the event loop; none caches between sessions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/tui/events.hpp"
#include "platform/tui/text_area.hpp"
#include "zelpar/completions.hpp"
#include "zelpar/enums.hpp"

namespace zelpar {

// The three completion sessions of one editor; a new record has none. Indexes are ints, as
// the text area's rows and columns are.
struct CompletionSessions {
  // Command Tab session.
  std::optional<std::string> _tab_prefix{};
  std::optional<std::vector<std::string>> _tab_candidates{};
  int _tab_index = 0;
  // "#" directive Tab session.
  std::optional<std::string> _dir_tab_prefix{};
  std::optional<std::vector<std::string>> _dir_tab_candidates{};
  int _dir_tab_index = 0;
  std::optional<int> _dir_tab_hash_index{};
  std::optional<int> _dir_tab_token_end{};
  // "@" path Tab sessions, one per input mode; a mode has an entry in all five or in none.
  std::map<InputMode, std::string> _at_tab_prefix_by_mode{};
  std::map<InputMode, RepoPathMatches> _at_tab_candidates_by_mode{};
  std::map<InputMode, int> _at_tab_index_by_mode{};
  std::map<InputMode, int> _at_tab_at_abs_by_mode{};
  std::map<InputMode, int> _at_tab_token_end_by_mode{};
};

// A token at the cursor: its lower-cased typed part, the index of its "#" or "@", its end.
using CompletionContext = std::tuple<std::string, int, int>;

// ---- command completion ----------------------------------------------------------------------

bool _handle_tab_key(platform::tui::TextArea& editor, CompletionSessions& sessions, InputMode mode,
                     platform::tui::KeyEvent& event, bool backwards = false);
std::vector<std::string> _compute_candidates_for_prefix(std::string_view prefix_lower,
                                                        InputMode mode);
void _start_tab_session(platform::tui::TextArea& editor, CompletionSessions& sessions,
                        std::string prefix_lower, std::vector<std::string> candidates,
                        platform::tui::KeyEvent& event, bool backwards);
void _advance_tab_session_and_apply(platform::tui::TextArea& editor, CompletionSessions& sessions,
                                    platform::tui::KeyEvent& event, bool backwards);
void _apply_completion(platform::tui::TextArea& editor, std::string_view command,
                       platform::tui::KeyEvent& event);
void _reset_tab_completion(CompletionSessions& sessions);

// ---- "#" directive completion ------------------------------------------------------------------

bool _handle_goal_directive_tab_key(platform::tui::TextArea& editor, CompletionSessions& sessions,
                                    platform::tui::KeyEvent& event, bool backwards = false);
bool _continue_dir_tab_session(platform::tui::TextArea& editor, CompletionSessions& sessions,
                               platform::tui::KeyEvent& event, bool backwards);
bool _start_dir_tab_session_from_cursor(platform::tui::TextArea& editor,
                                        CompletionSessions& sessions,
                                        platform::tui::KeyEvent& event, bool backwards);
void _start_dir_tab_session(platform::tui::TextArea& editor, CompletionSessions& sessions,
                            std::string prefix_lower, std::vector<std::string> candidates,
                            int hash_abs_index, int token_end_abs_index,
                            platform::tui::KeyEvent& event, bool backwards);
void _advance_dir_tab_session_and_apply(platform::tui::TextArea& editor,
                                        CompletionSessions& sessions,
                                        platform::tui::KeyEvent& event, bool backwards);
std::optional<CompletionContext> _directive_prefix_at_cursor(const platform::tui::TextArea& editor);
// The "#" opening the word before `cursor_abs` on the cursor's line, or none.
std::optional<int> _hash_candidate_position(std::string_view text, int cursor_abs);
std::vector<std::string> _compute_directive_candidates_for_prefix(
    std::optional<std::string_view> prefix);
int _apply_directive_completion(platform::tui::TextArea& editor, std::string_view directive_name,
                                int hash_abs_index, int token_end_abs_index,
                                platform::tui::KeyEvent& event);
void _reset_dir_tab_session(CompletionSessions& sessions);
void _maybe_reset_dir_tab_session(const platform::tui::TextArea& editor,
                                  CompletionSessions& sessions);

// ---- "@" path completion -----------------------------------------------------------------------

std::optional<CompletionContext> _at_prefix_at_cursor(const platform::tui::TextArea& editor);
// From the project state's file list; empty when it is empty or none.
RepoPathMatches _compute_repo_candidates_for_prefix(std::string_view prefix_lower);
int _apply_at_completion(platform::tui::TextArea& editor, std::string_view path, int at_abs_index,
                         int token_end_abs_index, platform::tui::KeyEvent& event);
bool _start_at_tab_session(platform::tui::TextArea& editor, CompletionSessions& sessions,
                           InputMode mode, std::string prefix_lower,
                           RepoPathMatches candidates, int at_abs_index,
                           int token_end_abs_index, platform::tui::KeyEvent& event, bool backwards);
bool _start_at_tab_session_from_cursor(platform::tui::TextArea& editor,
                                       CompletionSessions& sessions, InputMode mode,
                                       platform::tui::KeyEvent& event, bool backwards);
bool _advance_at_tab_session_and_apply(platform::tui::TextArea& editor,
                                       CompletionSessions& sessions, InputMode mode,
                                       platform::tui::KeyEvent& event, bool backwards);
bool _continue_at_tab_session(platform::tui::TextArea& editor, CompletionSessions& sessions,
                              InputMode mode, platform::tui::KeyEvent& event, bool backwards);
void _reset_at_tab_session_for_mode(CompletionSessions& sessions, InputMode mode);

}  // namespace zelpar
