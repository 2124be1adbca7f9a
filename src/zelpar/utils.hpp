// Small shared services: printing to the output log, giving the command prompt back,
// starting background tasks, and a few project facts.
//
// cout and receive_command reach the application through hooks it installs when it exists
// (set_console_hooks); while the session record's `tui` is null, or no hook is installed,
// cout writes the text to the log ("zelpar.console") and receive_command only sets the
// input mode. Both return at once and never throw. Called from another thread than the one
// that installed the hooks (the event loop's), they hand their work to the loop, in order.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/json.hpp"

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace platform::tui {
class Text;  // styled text (spans, each with its own style)
}

namespace zelpar {

// What the application offers the console functions. Any of them may be empty.
struct ConsoleHooks {
  // Quimbrel::print(text, style) for a plain text.
  std::function<void(std::string_view text, std::string_view style)> print;
  // Quimbrel::print for a ready styled text, written with its own styles.
  std::function<void(const platform::tui::Text& text)> print_styled;
  // Empties, enables and focuses the editor for a command (Quimbrel::enable_input).
  std::function<void()> enable_command_input;
};
// Installs the hooks (the application's constructor, on the event loop's thread); returns the
// previous ones.
ConsoleHooks set_console_hooks(ConsoleHooks hooks);

// Prints `text` in `style` ("red", "yellow", "markdown", ...) to the output log. Adds nothing
// to the text: a leading "\n" shows as an empty line.
void cout(std::string_view text, std::string_view style = "default");
void cout(const char* text, std::string_view style = "default");
// A ready styled text keeps its own styles; `style` is ignored.
void cout(const platform::tui::Text& text, std::string_view style = "default");

// Gives the command prompt back: input mode COMMAND and an empty, enabled editor. Calling it
// twice does no harm.
void receive_command();

// Starts `call` as a task on the event loop; nothing of it runs before the caller next
// yields. The handle can be cancelled, awaited, given a done callback and kept in a set. An
// error that ends the task is logged (with the task's name); a cancellation is not.
platform::runtime::Task background_task(platform::Async<void> call, std::string name = {});
template <class T>
  requires(!std::is_void_v<T>)
platform::runtime::Task background_task(platform::Async<T> call, std::string name = {});

// True when the project in the session's project root has been set up (its ".zelparrc"
// exists).
bool is_initialised();

// The product readme (Markdown) from the deployment's readme_url: followed through redirects,
// at most README_MAX_BYTES, within README_TIMEOUT seconds. Answers an empty text, with a
// warning in the log, when it cannot be had (no setting, a transfer failure, a status other
// than 2xx, a cut body). Cancellation passes through.
inline constexpr double README_TIMEOUT = 10.0;
inline constexpr std::size_t README_MAX_BYTES = 2 * 1024 * 1024;
platform::Async<std::string> download_readme();

// The last goal saved for the project (".zelpar/last_goal.md" under the project root), or
// nullopt when there is none, it is empty or it cannot be read.
std::optional<std::string> load_last_goal();

// Store the text as the last goal (LAST_GOAL_FILE) and as the last shown proposal
// (LAST_PROPOSAL_FILE), replacing what was there. ".zelpar" is made when missing; a write that
// would leave the project, or fails, is logged and nothing is raised.
void save_last_goal(const std::string& text);
void save_last_proposal(const std::string& text);

// A slash-command line split into its command word and the words after it.
struct ParsedCommand {
  std::string command;              // the first word, "/" included, case as typed
  std::vector<std::string> params;  // the further words, possibly none
};
// Splits `text` into words at runs of white space; a phrase in double or single quotes is
// one word, without its quotes (quoted and unquoted parts that touch make one word, and a
// quote left open runs to the end of the text). Nothing else is special: a backslash is an
// ordinary character. nullopt when there is no word or the first does not begin with "/".
std::optional<ParsedCommand> parse_command(std::string_view text);

// ---- shell commands ------------------------------------------------------------------------

// Runs `command` with /bin/sh -c in the project root, with our environment, in a session of
// its own with standard input on /dev/null (a program asking for a password on the terminal
// fails at once). The record holds "returncode", "stdout" and "stderr" in this order:
// "returncode" is the exit status, minus the signal number when a signal ended the shell, or
// -1 when it never started; each output is decoded as UTF-8 with replacement and kept up to
// SHELL_OUTPUT_CAP bytes, with a note at its end when cut. A time-out adds a non-empty
// "error" and "timed_out": true (and "returncode" is then never 0); a shell that could not
// start adds "error". A non-zero exit is no error. At the time limit or on cancellation the
// command's whole process group gets SIGTERM, then SIGKILL after a short grace; the call
// returns, or passes the cancellation on, only once the group is gone.
// The default time-out is the shell tools' SHELL_TIMEOUT (jaspril.hpp), which is kept out of
// this widely included header.
inline constexpr std::size_t SHELL_OUTPUT_CAP = 8 * 1024 * 1024;
platform::Async<Json> run_shell_command(std::string command, double timeout = 300);

// The same run inside the sandbox of `sandbox` (prepare_sandbox, sandbox.hpp), for commands
// that run without the developer's say-so: the same record, time limit and cancellation, which
// end the whole sandbox. Differences: the environment is the sandbox's; a signal that ends the
// shell shows as 128 plus its number (bwrap reports it so), while one that ends the sandbox
// (the time limit) stays negative; a sandbox that fails to set itself up answers with status 1
// and bwrap's message on standard error.
struct SandboxPlan;
platform::Async<Json> run_sandboxed_shell_command(std::string command, const SandboxPlan& sandbox,
                                                  double timeout = 300);

// The key under which a command line is granted: the trimmed line with every run of blanks
// (spaces, tabs) outside quotes turned into one space. Quotes and backslash escapes are kept
// as written, so differently quoted lines stay different keys.
std::string canonicalize_command(std::string_view command);

// `defaults` with `loaded` laid over it: every key `loaded` sets keeps its value, every key of
// `defaults` it lacks is added (nested objects are merged the same way, so a file that lacks a
// nested key gains it). Keys keep `loaded`'s order, missing ones follow in `defaults`' order.
// Both arguments are consumed; a non-object `loaded` yields `defaults`.
Json apply_defaults(Json loaded, Json defaults);

// Outside text made safe to show or log on one line: C0 controls (LF, CR and ESC included),
// DEL and the C1 controls become "\n", "\r", "\t" or "\xNN" ("\x1b", "\x00", "\x7f", "\x85");
// a byte that is not part of valid UTF-8 becomes "\xNN" too. A backslash stays as it is;
// with `keep_tab` a tab is kept as a tab. Everything else passes unchanged.
std::string escape_control_characters(std::string_view text, bool keep_tab = false);

// The absolute location of `path` (project-relative, or absolute inside the project) under
// the session's project root, lexically normalised. Throws ZelparError when that location,
// or its real path with links resolved, lies outside the real project root, or when a name
// on the way is too long for the file system or the links on it loop (path_failure_text).
// Safe on worker threads (it only reads `project_root`, which never changes after start).
// It checks paths; code that opens what it checked while another process may change the
// tree reaches it beneath the root instead (open_project_entry in checkpoints.hpp).
std::filesystem::path resolve_abs_path(const std::filesystem::path& path);
// The same containment test against an explicit root.
std::filesystem::path resolve_abs_path(const std::filesystem::path& root,
                                       const std::filesystem::path& path);
// The answer for a path that names no place in the project, by the errno of the step that
// failed: EXDEV for one that leads outside the project folder, EISDIR for the project folder
// itself, ENAMETOOLONG, ENOENT, ENOTDIR, EACCES, ELOOP, EILSEQ (a NUL byte) each in its own
// words. The path is shown with its control characters escaped.
std::string path_failure_text(std::string_view path, int err);

// `root`/.zelpar, created (0755) when missing. Throws ZelparError when it exists as anything
// but a folder, or as a link whose target is not a folder inside the root: a link planted in
// a repository must not make Zelpar write elsewhere. Every writer into ".zelpar" calls it.
std::filesystem::path ensure_zelpar_dir(const std::filesystem::path& root);

// Whether a MIME type counts as text: "text/*", any type with a "+xml" or "+json" suffix,
// and the structured text types (JSON, XML, YAML, TOML, JavaScript, shell scripts, SQL and
// the like). Case and parameters ("; charset=...") do not matter.
bool is_text_mime(std::string_view mime);

// A file's whole text as the summaries read it: UTF-8 with undecodable bytes dropped, and
// CR LF and lone CR read as LF (universal newlines; no other character ends a line). Blocks.
// Throws std::filesystem::filesystem_error: errc::no_such_file_or_directory for a missing
// file (or a dangling link), errc::is_a_directory for a folder, the open's or read's own code
// otherwise. At most `max_bytes` are read; a longer file throws errc::file_too_large.
std::string read_text_file(const std::filesystem::path& path,
                           std::uintmax_t max_bytes = std::uintmax_t(1) << 31);
// CR LF and lone CR as LF.
std::string normalise_newlines(std::string text);

// The host's operating system and shell, for the shell tools' descriptions: the kernel name
// ("Linux") and the base name of the login shell in SHELL ("sh" when none is set).
std::pair<std::string, std::string> detect_environment();

// ---- texts for the stage prompts ----------------------------------------------------------

// The code changes of a goal for a prompt: one line per change record, "- <filepath>: <explanation>"
// (" (deleted)" after the path for a deleted file), joined by "\n". Records that are not maps
// are skipped; a missing field reads as empty text (false for "deleted").
std::string collate_deltas(const Json& deltas);

// The clarification rounds for a prompt: per {"question", "answer"} record "Q<n>: <question>\n
// A<n>: <answer>", records joined by "\n\n", n counting from 1; the empty text for an empty
// list. A record without "question" or "answer" throws (nlohmann's out_of_range).
std::string print_clarification(const Json& clarification);

// The largest AGENTS.md text a prompt takes; the rest is cut with a log line.
inline constexpr std::size_t MAX_AGENTS_FILE_BYTES = 1024 * 1024;

// The text of "AGENTS.md" in the project root, or nullopt when there is none there. Only a
// regular file whose real location lies inside the root is read (a link leading out of the
// project, a folder or a FIFO count as none, with a log line for the first and the last); bytes
// that are not UTF-8 become U+FFFD. Other read failures throw ZelparError. Plain and quick: a
// stage calls it on the loop.
std::optional<std::string> get_agents_file_contents(const std::filesystem::path& project_root);

// ---- truth and money -----------------------------------------------------------------------

// The truth of a value read from a settings file or a reply: false, null, 0, "", [] and {}
// are false, everything else is true.
bool is_truthy(const Json& value);

// Dollars as shown on screen: "$" and two decimals ("$0.20"), a negative amount with its sign
// after the "$" ("$-1.50"); with `thousands` a comma between groups of three digits before
// the point ("$1,234.50").
std::string format_money(double dollars, bool thousands = false);

// Dollars cut to whole cents toward zero, as the cents times 0.01 (1999 cents give
// 19.990000000000002). The 1e-9 guard keeps a stored 19.99, whose product with 100 falls just
// short of 1999, at 19.99. A finite amount stays finite: one too large to count in cents has
// no fraction of a cent and comes back as it is.
double cut_to_cents(double dollars);

// The largest amount in dollars that "/add-funds" charges and "/auto-charge" stores (our
// limit): nobody tops up more at once, so a larger one is a typing mistake.
inline constexpr double MAX_AMOUNT = 1'000'000;

// Rounded to two decimals from the exact stored value, ties to even: 2.675 gives 2.67 (it is
// stored just below), 0.125 gives 0.12, 0.375 gives 0.38. A value that is not finite comes back
// unchanged.
double round_to_two_decimals(double value);

// ---- numbers typed as words --------------------------------------------------------------

// A word read as a decimal number: white space around it, an optional sign, digits with an
// optional point (at least one digit in all), an optional exponent, single underscores
// between two digits. With `special_words`, also inf, infinity and nan in any case, with a
// sign. nullopt for anything else (hexadecimal, "$", ",", units). A value too large for a
// double comes back as infinity, so callers that need a finite number test for it.
std::optional<double> parse_number_word(std::string_view word, bool special_words = false);

// A developer rate as shown: a whole number without decimals ("50"), otherwise two decimals
// ("62.50"), never a thousands separator.
std::string format_rate(double rate);

// Hours as a short text, to the nearest minute (half a minute rounds up): "2h", "1h 30m",
// "45m", "0m". A negative or non-finite value shows as "0m".
std::string format_hours_to_h_m(double hours);

// The developer's hourly rate: the project configuration's "dev_rate" when it holds a positive
// finite number (or a text of one), else DEV_RATE.
double get_dev_rate();

// ---- implementation ----------------------------------------------------------------------

namespace detail {
void log_background_failure(const platform::runtime::Task& task);
}

template <class T>
  requires(!std::is_void_v<T>)
platform::runtime::Task background_task(platform::Async<T> call, std::string name) {
  auto task = platform::runtime::start_task(std::move(call), std::move(name));
  task.add_done_callback(detail::log_background_failure);
  return task;
}

}  // namespace zelpar
