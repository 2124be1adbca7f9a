/*
 * Implements Tab completion for the input editor in three kinds: a slash command line, a "#" word
 * and an "@" path word, each tracked in CompletionSessions. A first press finds the token at the
 * cursor, computes its candidates and applies the first one, or the last when going backwards. A
 * later press steps the stored index with wrap-around and rewrites the range the last press
 * inserted, using the end that the session stored. Text arrives as UTF-8 and is turned into code
 * points, so the cursor, the token positions and the replacement ranges all count code points of
 * the whole text. Every applied completion consumes the key event, and sessions persist until a
 * reset function clears them.
 */
#include "zelpar/sculbarn_completion.hpp"

#include <algorithm>
#include <span>

#include "platform/unicode/unicode.hpp"
#include "zelpar/chat_command_handlers/imbrovel.hpp"
#include "zelpar/completions.hpp"
#include "zelpar/env.hpp"
#include "zelpar/sculbarn.hpp"
#include "zelpar/state.hpp"

namespace zelpar {
namespace {

namespace tui = platform::tui;
namespace unicode = platform::unicode;

// ---- text as code points ------------------------------------------------------------------
// The completions index the text by code point; the text area hands out UTF-8.

std::u32string _code_points(std::string_view text) {
  std::u32string out;
  // The byte count bounds the code-point count from above, so one reservation is enough.
  out.reserve(text.size());
  // The loop relies on next_code_point moving pos past the code point it reads, and ends once pos
  // reaches the byte length.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(unicode::next_code_point(text, pos));
  return out;
}

std::string _utf8(std::u32string_view text) {
  std::string out;
  // Each code point takes at least one byte, so this is a lower bound and the string may still
  // grow.
  out.reserve(text.size());
  for (char32_t cp : text) unicode::append_utf8(out, cp);
  return out;
}

int _size(std::u32string_view text) { return static_cast<int>(text.size()); }

// The cursor as an absolute index: its row and column limited to the text.
int _cursor_index(const tui::TextArea& editor, std::u32string_view text) {
  const tui::Location location = editor.cursor_location();
  int start = 0;
  // Walks newline by newline to the start of the cursor's line; a row past the last line leaves
  // start on the last line. Example: in "ab\ncd" with the cursor at row 1, column 5, start becomes
  // 3, the line length is 2, the column clamps to 2, and the result is 5.
  for (int row = 0; row < location.row; ++row) {
    std::size_t newline = text.find(U'\n', static_cast<std::size_t>(start));
    if (newline == std::u32string_view::npos) break;
    start = static_cast<int>(newline) + 1;
  }
  std::size_t line_end = text.find(U'\n', static_cast<std::size_t>(start));
  const int length =
      (line_end == std::u32string_view::npos ? _size(text) : static_cast<int>(line_end)) - start;
  // Clamping keeps a column past the line's end from reaching into the next line.
  return start + std::clamp(location.column, 0, length);
}

tui::Location _location_from_index(std::u32string_view text, int index) {
  // This is the inverse of _cursor_index: the row counts the newlines before the index, and the
  // column counts the code points after the last one. Example: in "ab\ncd", index 4 gives before
  // "ab\nc", so row 1 and column 4-2-1 = 1.
  const std::size_t bound = static_cast<std::size_t>(std::clamp(index, 0, _size(text)));
  const std::u32string_view before = text.substr(0, bound);
  const int row = static_cast<int>(std::count(before.begin(), before.end(), U'\n'));
  const std::size_t newline = before.rfind(U'\n');
  const int column = newline == std::u32string_view::npos ? static_cast<int>(bound)
                                                          : static_cast<int>(bound - newline - 1);
  return {row, column};
}

int _next_whitespace(std::u32string_view text, int start) {
  // A negative start counts from 0. With no whitespace at or after start, the text's size is
  // returned, so a token may run to the end of the text.
  for (int i = std::max(start, 0); i < _size(text); ++i) {
    if (unicode::is_space(text[static_cast<std::size_t>(i)])) return i;
  }
  return _size(text);
}

// Replaces [start, end) of the editor's text, both limited to its end, and puts the cursor
// right behind the replacement. Returns the replacement's length.
int _replace_range(tui::TextArea& editor, int start, int end, std::string_view replacement) {
  // Works on code points so that start and end match the indexes the callers computed. Example: on
  // a text of two code points, start 5 and end 9 both clamp to 2, and the replacement is appended.
  const std::u32string text = _code_points(editor.text());
  start = std::clamp(start, 0, _size(text));
  // End is clamped up to start, so a reversed range becomes an empty one and nothing is removed.
  end = std::clamp(end, start, _size(text));
  const std::u32string inserted = _code_points(replacement);
  std::u32string updated = text.substr(0, static_cast<std::size_t>(start));
  updated += inserted;
  updated += text.substr(static_cast<std::size_t>(end));
  editor.set_text(_utf8(updated));
  // The location is computed from the text the editor holds after set_text, at start plus the
  // code-point length of the inserted text.
  editor.set_cursor_location(
      _location_from_index(_code_points(editor.text()), start + _size(inserted)));
  // Callers add this to start to get the new token end, which the next press of a session replaces
  // up to.
  return _size(inserted);
}

void _consume(tui::KeyEvent& event) {
  // Marks the event handled in both ways, as every applying function needs after it edits the
  // text.
  event.prevent_default();
  event.stop();
}

// One step through `count` candidates, wrapping at both ends.
int _step(int index, int count, bool backwards) {
  // Adding count before the second modulo turns C++'s negative remainder into a wrap. Backwards
  // from index 0 of 3 gives (-1 % 3 + 3) % 3 = 2, and forwards from index 2 gives 0. Count must be
  // positive; every caller first checks that its list is non-empty.
  return ((index + (backwards ? -1 : 1)) % count + count) % count;
}

// The "#" that opens the word before the cursor, on the cursor's line.
std::optional<int> _hash_position(std::u32string_view text, int cursor_abs) {
  // The view ends at the cursor, clamped into the text, so a "#" after the cursor never counts.
  const std::u32string_view before =
      text.substr(0, static_cast<std::size_t>(std::clamp(cursor_abs, 0, _size(text))));
  const std::size_t newline = before.rfind(U'\n');
  const std::size_t start = newline == std::u32string_view::npos ? 0 : newline + 1;
  // Only the last "#" of the line counts; an earlier one is never tried instead.
  const std::size_t hash = before.rfind(U'#');
  if (hash == std::u32string_view::npos || hash < start) return std::nullopt;
  // The "#" must open the line or follow whitespace. In "a #go" it sits at 2 after a blank and is
  // returned; in "a#go" the "a" before it gives none.
  if (hash > start && !unicode::is_space(before[hash - 1])) return std::nullopt;
  return static_cast<int>(hash);
}

bool _tab_session_active(const CompletionSessions& sessions) {
  // A session cleared by _reset_tab_completion has neither field, so the next press starts afresh.
  return sessions._tab_prefix && !sessions._tab_prefix->empty() && sessions._tab_candidates &&
         !sessions._tab_candidates->empty();
}

}  // namespace

// ---- command completion ----------------------------------------------------------------------

bool _handle_tab_key(tui::TextArea& editor, CompletionSessions& sessions, InputMode mode,
                     tui::KeyEvent& event, bool backwards) {
  // Other modes never complete commands; returning false lets the caller's other handlers take the
  // key.
  if (mode != InputMode::COMMAND && mode != InputMode::CHAT) return false;
  const std::string text = editor.text();
  // At the end of the whole text: a text of several lines never is.
  if (editor.cursor_location().column != static_cast<int>(unicode::length(text))) return false;
  const std::string_view current_text = unicode::strip(text);
  // The stripped text, not the raw one, must start with "/" and becomes the prefix.
  if (!current_text.starts_with('/')) return false;
  std::string p_lower = unicode::lower(current_text);
  // A running session goes on whatever slash text stands there now.
  if (_tab_session_active(sessions)) {
    _advance_tab_session_and_apply(editor, sessions, event, backwards);
    return true;
  }
  // The prefix is lower-cased so matching ignores case. With no candidate, the key is left to
  // others and no session starts.
  std::vector<std::string> candidates = _compute_candidates_for_prefix(p_lower, mode);
  if (candidates.empty()) return false;
  _start_tab_session(editor, sessions, std::move(p_lower), std::move(candidates), event, backwards);
  return true;
}

std::vector<std::string> _compute_candidates_for_prefix(std::string_view prefix_lower,
                                                        InputMode mode) {
  // Lowered again so that a caller passing mixed case still matches case-insensitively; the
  // candidates keep their table spelling.
  const std::string prefix_l = unicode::lower(prefix_lower);
  std::vector<std::string> found;
  auto add = [&](std::string candidate) {
    if (unicode::lower(candidate).starts_with(prefix_l)) found.push_back(std::move(candidate));
  };
  // Second words are tried even when the command itself does not match: "/mcp l" is not a
  // beginning of "/mcp" but is one of "/mcp list".
  auto consider = [&](std::string_view command, std::span<const SubcommandEntry> table) {
    // Besides the bare command, each table entry whose command equals this one adds a "command
    // sub" candidate for each of its second words.
    add(std::string(command));
    for (const SubcommandEntry& entry : table) {
      if (entry.command != command) continue;
      for (std::string_view sub : entry.subcommands) {
        add(std::string(command) + " " + std::string(sub));
      }
    }
  };
  if (mode == InputMode::CHAT) {
    // Chat mode draws on the chat command table and its second-word map; every other mode reaching
    // here uses VALID_COMMANDS and SUBCOMMAND_MAP.
    for (const auto& entry : chat_command_handlers::CHAT_COMMANDS) {
      consider(entry.command, CHAT_SUBCOMMAND_MAP);
    }
  } else {
    for (std::string_view command : VALID_COMMANDS) consider(command, SUBCOMMAND_MAP);
  }
  // Plain code-point order puts a command right before its own "command word" forms.
  std::sort(found.begin(), found.end());
  // std::unique removes only adjacent repeats, so it must follow the sort; a repeat arises, for
  // example, when a table lists the same second word twice.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void _start_tab_session(tui::TextArea& editor, CompletionSessions& sessions,
                        std::string prefix_lower, std::vector<std::string> candidates,
                        tui::KeyEvent& event, bool backwards) {
  sessions._tab_prefix = std::move(prefix_lower);
  sessions._tab_candidates = std::move(candidates);
  const int count = static_cast<int>(sessions._tab_candidates->size());
  // Backwards starts at the last candidate and forwards at the first; callers pass a non-empty
  // list, so the index is in range.
  sessions._tab_index = backwards ? count - 1 : 0;
  _apply_completion(
      editor, (*sessions._tab_candidates)[static_cast<std::size_t>(sessions._tab_index)], event);
}

void _advance_tab_session_and_apply(tui::TextArea& editor, CompletionSessions& sessions,
                                    tui::KeyEvent& event, bool backwards) {
  // Without a stored list there is nothing to step through, and the text and the event are left as
  // they are.
  if (!sessions._tab_candidates || sessions._tab_candidates->empty()) return;
  const auto& candidates = *sessions._tab_candidates;
  sessions._tab_index = _step(sessions._tab_index, static_cast<int>(candidates.size()), backwards);
  _apply_completion(editor, candidates[static_cast<std::size_t>(sessions._tab_index)], event);
}

void _apply_completion(tui::TextArea& editor, std::string_view command, tui::KeyEvent& event) {
  // The whole text is replaced, not just the typed part, and the trailing blank readies the next
  // word.
  const std::string text = std::string(command) + " ";
  editor.set_text(text);
  // The cursor goes to row 0 at the completion's length, which keeps the end-of-text test in
  // _handle_tab_key true for the next press.
  editor.set_cursor_location(0, static_cast<int>(unicode::length(text)));
  _consume(event);
}

void _reset_tab_completion(CompletionSessions& sessions) {
  // The index goes back to 0, so a later session starts from a clean record.
  sessions._tab_prefix.reset();
  sessions._tab_candidates.reset();
  sessions._tab_index = 0;
}

// ---- "#" directive completion ------------------------------------------------------------------

bool _handle_goal_directive_tab_key(tui::TextArea& editor, CompletionSessions& sessions,
                                    tui::KeyEvent& event, bool backwards) {
  // A running session wins over the text at the cursor, so repeated presses cycle instead of
  // recomputing from the name just inserted.
  if (_continue_dir_tab_session(editor, sessions, event, backwards)) return true;
  return _start_dir_tab_session_from_cursor(editor, sessions, event, backwards);
}

bool _continue_dir_tab_session(tui::TextArea& editor, CompletionSessions& sessions,
                               tui::KeyEvent& event, bool backwards) {
  // An empty prefix (a lone "#") is a session too.
  if (!sessions._dir_tab_prefix || !sessions._dir_tab_candidates ||
      sessions._dir_tab_candidates->empty()) {
    return false;
  }
  _advance_dir_tab_session_and_apply(editor, sessions, event, backwards);
  return true;
}

bool _start_dir_tab_session_from_cursor(tui::TextArea& editor, CompletionSessions& sessions,
                                        tui::KeyEvent& event, bool backwards) {
  // With no "#" word ending at the cursor, or no matching directive, this returns false without
  // touching the sessions or the event.
  std::optional<CompletionContext> context = _directive_prefix_at_cursor(editor);
  if (!context) return false;
  auto& [prefix_lower, hash_abs, token_end] = *context;
  std::vector<std::string> candidates = _compute_directive_candidates_for_prefix(prefix_lower);
  if (candidates.empty()) return false;
  _start_dir_tab_session(editor, sessions, std::move(prefix_lower), std::move(candidates), hash_abs,
                         token_end, event, backwards);
  return true;
}

void _start_dir_tab_session(tui::TextArea& editor, CompletionSessions& sessions,
                            std::string prefix_lower, std::vector<std::string> candidates,
                            int hash_abs_index, int token_end_abs_index, tui::KeyEvent& event,
                            bool backwards) {
  sessions._dir_tab_prefix = std::move(prefix_lower);
  sessions._dir_tab_candidates = std::move(candidates);
  const auto& stored = *sessions._dir_tab_candidates;
  // Same start choice as the command session; the list is non-empty because the caller checked.
  sessions._dir_tab_index = backwards ? static_cast<int>(stored.size()) - 1 : 0;
  sessions._dir_tab_hash_index = hash_abs_index;
  // The returned new token end is stored as the range end for the next press.
  sessions._dir_tab_token_end =
      _apply_directive_completion(editor, stored[static_cast<std::size_t>(sessions._dir_tab_index)],
                                  hash_abs_index, token_end_abs_index, event);
}

void _advance_dir_tab_session_and_apply(tui::TextArea& editor, CompletionSessions& sessions,
                                        tui::KeyEvent& event, bool backwards) {
  // A missing token end means no start stored one, so nothing is applied.
  if (!sessions._dir_tab_candidates || sessions._dir_tab_candidates->empty() ||
      !sessions._dir_tab_token_end) {
    return;
  }
  const auto& candidates = *sessions._dir_tab_candidates;
  sessions._dir_tab_index =
      _step(sessions._dir_tab_index, static_cast<int>(candidates.size()), backwards);
  // The stored range, not a fresh look at the text: it is exactly what the last press put in.
  sessions._dir_tab_token_end = _apply_directive_completion(
      editor, candidates[static_cast<std::size_t>(sessions._dir_tab_index)],
      sessions._dir_tab_hash_index.value_or(0), *sessions._dir_tab_token_end, event);
}

std::optional<CompletionContext> _directive_prefix_at_cursor(const tui::TextArea& editor) {
  const std::u32string text = _code_points(editor.text());
  // The cursor's row and column become one code-point index into the same text the "#" search
  // uses.
  const int cursor_abs = _cursor_index(editor, text);
  const std::optional<int> hash_abs = _hash_position(text, cursor_abs);
  if (!hash_abs) return std::nullopt;
  const int token_end = _next_whitespace(text, *hash_abs + 1);
  // The cursor must stand at the end of the "#" word. In "run #pl" with the cursor at 7, the word
  // runs to 7 and the typed part is "pl". With the cursor inside the word, the next whitespace
  // lies beyond it and nothing is offered.
  if (cursor_abs != token_end) return std::nullopt;
  const std::u32string_view typed =
      std::u32string_view(text).substr(static_cast<std::size_t>(*hash_abs + 1),
                                       static_cast<std::size_t>(cursor_abs - *hash_abs - 1));
  // The context holds the lower-cased typed part without the "#", the index of the "#", and the
  // end of the word.
  return CompletionContext{unicode::lower(_utf8(typed)), *hash_abs, token_end};
}

std::optional<int> _hash_candidate_position(std::string_view text, int cursor_abs) {
  // Converts the UTF-8 text so that cursor_abs is read as a code-point index, as the other
  // positions are.
  return _hash_position(_code_points(text), cursor_abs);
}

std::vector<std::string> _compute_directive_candidates_for_prefix(
    std::optional<std::string_view> prefix) {
  // No prefix matches every name. The prefix is compared as given, so callers pass it lower-cased.
  const std::string_view prefix_lower = prefix.value_or(std::string_view());
  std::vector<std::pair<std::string, std::string>> matches;  // (lower-cased, name)
  for (const CliDirective& directive : CLI_DIRECTIVES) {
    std::string lower = unicode::lower(directive.name);
    if (lower.starts_with(prefix_lower)) matches.emplace_back(std::move(lower), directive.name);
  }
  // Sorting by the lower-cased name ignores case, and the stable sort keeps the CLI_DIRECTIVES
  // order among names that are equal once lowered.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(matches.size());
  for (auto& match : matches) names.push_back(std::move(match.second));
  return names;
}

int _apply_directive_completion(tui::TextArea& editor, std::string_view directive_name,
                                int hash_abs_index, int token_end_abs_index, tui::KeyEvent& event) {
  const CliDirective* directive = find_cli_directive(directive_name);
  // A directive that takes a value gets "(" to open it and any other gets a blank; a name that
  // find_cli_directive does not find also gets the blank.
  const std::string replacement =
      "#" + std::string(directive_name) + (directive && directive->accept_value ? "(" : " ");
  const int inserted = _replace_range(editor, hash_abs_index, token_end_abs_index, replacement);
  _consume(event);
  // Example: "#pl" at index 4, ending at 7, completed to "plan" with no value: "#plan " replaces
  // [4, 7), and the result is 10, the end the next press replaces up to.
  return hash_abs_index + inserted;
}

void _reset_dir_tab_session(CompletionSessions& sessions) {
  sessions._dir_tab_prefix.reset();
  sessions._dir_tab_candidates.reset();
  sessions._dir_tab_index = 0;
  // Clearing all five fields keeps a stale range from being reused by a later session.
  sessions._dir_tab_hash_index.reset();
  sessions._dir_tab_token_end.reset();
}

void _maybe_reset_dir_tab_session(const tui::TextArea& editor, CompletionSessions& sessions) {
  if (!sessions._dir_tab_prefix) return;
  std::optional<CompletionContext> context = _directive_prefix_at_cursor(editor);
  // The session survives only while the "#" word at the cursor still reads as the prefix it began
  // with. After a completion the cursor sits behind "#plan " or "#plan(", which yields no context
  // or the prefix "plan(", so the next editing key ends it.
  if (!context || std::get<0>(*context) != *sessions._dir_tab_prefix) {
    _reset_dir_tab_session(sessions);
  }
}

// ---- "@" path completion -----------------------------------------------------------------------

std::optional<CompletionContext> _at_prefix_at_cursor(const tui::TextArea& editor) {
  const std::u32string text = _code_points(editor.text());
  // Unlike the "#" search, this one is not limited to the cursor's line.
  const int cursor_abs = _cursor_index(editor, text);
  const std::u32string_view before =
      std::u32string_view(text).substr(0, static_cast<std::size_t>(cursor_abs));
  // Only the last "@" before the cursor counts; an earlier one is never tried instead.
  const std::size_t at = before.rfind(U'@');
  if (at == std::u32string_view::npos) return std::nullopt;
  // "name@host" is no reference.
  if (at > 0 && unicode::is_word(text[at - 1])) return std::nullopt;
  const int at_abs = static_cast<int>(at);
  const int token_end = _next_whitespace(text, at_abs + 1);
  // As with "#", the cursor must sit at the end of the word. "see @src/ma" with the cursor at 11
  // gives the "@" at 4, a word end of 11 and the prefix "src/ma".
  if (cursor_abs != token_end) return std::nullopt;
  const std::u32string_view prefix = before.substr(at + 1);
  // A lone "@" offers nothing, unlike a lone "#".
  if (prefix.empty()) return std::nullopt;
  return CompletionContext{unicode::lower(_utf8(prefix)), at_abs, token_end};
}

RepoPathMatches _compute_repo_candidates_for_prefix(std::string_view prefix_lower) {
  // Held for the call: a rescan may replace the list meanwhile.
  const std::shared_ptr<const std::vector<std::string>> project_files =
      get_project_state().project_files.get();
  // No list, or an empty one, yields empty matches, and the caller then declines the key.
  if (!project_files || project_files->empty()) return {};
  // Built once per stored list (by the walk that stored it), not on every key.
  return match_repo_paths(repo_path_index_for(project_files), prefix_lower);
}

int _apply_at_completion(tui::TextArea& editor, std::string_view path, int at_abs_index,
                         int token_end_abs_index, tui::KeyEvent& event) {
  const std::string formatted = format_path_for_insertion(path);
  // The range starts after the "@", so the "@" stays and only the path part is replaced.
  const int inserted = _replace_range(editor, at_abs_index + 1, token_end_abs_index, formatted);
  _consume(event);
  // This is the new end of the inserted path, which the session stores as the range end for the
  // next press.
  return at_abs_index + 1 + inserted;
}

bool _start_at_tab_session(tui::TextArea& editor, CompletionSessions& sessions, InputMode mode,
                           std::string prefix_lower, RepoPathMatches candidates,
                           int at_abs_index, int token_end_abs_index, tui::KeyEvent& event,
                           bool backwards) {
  // The candidates are non-empty here because the caller checked; backwards picks the last one.
  const int idx = backwards ? static_cast<int>(candidates.size()) - 1 : 0;
  // Each of the five maps gets an entry for this mode, and other modes' entries stay as they are.
  sessions._at_tab_prefix_by_mode[mode] = std::move(prefix_lower);
  // The reference into the map stays valid across the later map writes, since std::map insertions
  // leave references to existing elements intact.
  const auto& stored = sessions._at_tab_candidates_by_mode[mode] = std::move(candidates);
  sessions._at_tab_index_by_mode[mode] = idx;
  sessions._at_tab_at_abs_by_mode[mode] = at_abs_index;
  sessions._at_tab_token_end_by_mode[mode] = _apply_at_completion(
      editor, stored[static_cast<std::size_t>(idx)], at_abs_index, token_end_abs_index, event);
  // Always true: a start that gets this far has applied a completion.
  return true;
}

bool _start_at_tab_session_from_cursor(tui::TextArea& editor, CompletionSessions& sessions,
                                       InputMode mode, tui::KeyEvent& event, bool backwards) {
  std::optional<CompletionContext> context = _at_prefix_at_cursor(editor);
  if (!context) return false;
  auto& [prefix_lower, at_abs, token_end] = *context;
  RepoPathMatches candidates = _compute_repo_candidates_for_prefix(prefix_lower);
  if (candidates.empty()) return false;
  return _start_at_tab_session(editor, sessions, mode, std::move(prefix_lower),
                               std::move(candidates), at_abs, token_end, event, backwards);
}

bool _advance_at_tab_session_and_apply(tui::TextArea& editor, CompletionSessions& sessions,
                                       InputMode mode, tui::KeyEvent& event, bool backwards) {
  auto found = sessions._at_tab_candidates_by_mode.find(mode);
  // No stored list for this mode means no session, and false leaves the key to the next handler.
  if (found == sessions._at_tab_candidates_by_mode.end() || found->second.empty()) return false;
  const RepoPathMatches& candidates = found->second;
  // A missing entry reads as 0.
  auto value_or_zero = [mode](const std::map<InputMode, int>& by_mode) {
    auto it = by_mode.find(mode);
    return it == by_mode.end() ? 0 : it->second;
  };
  const int new_index = _step(value_or_zero(sessions._at_tab_index_by_mode),
                              static_cast<int>(candidates.size()), backwards);
  sessions._at_tab_index_by_mode[mode] = new_index;
  // The stored end bounds the range, so backquotes the last step added go as well.
  const int at_abs = value_or_zero(sessions._at_tab_at_abs_by_mode);
  const int token_end = value_or_zero(sessions._at_tab_token_end_by_mode);
  sessions._at_tab_token_end_by_mode[mode] = _apply_at_completion(
      editor, candidates[static_cast<std::size_t>(new_index)], at_abs, token_end, event);
  return true;
}

bool _continue_at_tab_session(tui::TextArea& editor, CompletionSessions& sessions, InputMode mode,
                              tui::KeyEvent& event, bool backwards) {
  auto found = sessions._at_tab_candidates_by_mode.find(mode);
  // Returns false when this mode has no session, so the caller can go on to start one from the
  // cursor.
  if (found == sessions._at_tab_candidates_by_mode.end() || found->second.empty()) return false;
  return _advance_at_tab_session_and_apply(editor, sessions, mode, event, backwards);
}

void _reset_at_tab_session_for_mode(CompletionSessions& sessions, InputMode mode) {
  // Only this mode's entries are erased; the sessions of other modes stay.
  sessions._at_tab_prefix_by_mode.erase(mode);
  sessions._at_tab_candidates_by_mode.erase(mode);
  sessions._at_tab_index_by_mode.erase(mode);
  sessions._at_tab_at_abs_by_mode.erase(mode);
  sessions._at_tab_token_end_by_mode.erase(mode);
}

}  // namespace zelpar
