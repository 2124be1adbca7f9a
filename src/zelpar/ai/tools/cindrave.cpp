#include "zelpar/ai/tools/cindrave.hpp"

#include "platform/json/writer.hpp"
#include "platform/regex/regex.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "zelpar/ai/tools/cindrave_policy.hpp"
#include "zelpar/ai/tools/shell_glob.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zelpar::ai::tools {

namespace {

void require_list(const Json& tool_schemas, const char* shim) {
  if (!tool_schemas.is_array()) {
    throw std::invalid_argument(std::string(shim) + " takes a list of declarations, not " +
                                tool_schemas.type_name());
  }
}

}  // namespace

std::string shell_error(std::string_view command, std::string_view err_msg) {
  Json record = Json::object();
  record["command"] = std::string(command);
  record["stdout"] = "";
  record["stderr"] = std::string(err_msg);
  record["returncode"] = nullptr;
  record["error"] = true;
  return process_shell_output(record);
}

std::string process_shell_output(const Json& output) {
  if (!output.is_object()) {
    throw std::invalid_argument(std::string("a shell run record must be a map, not ") +
                                output.type_name());
  }
  return platform::json::write_json(output, platform::json::pretty_ascii_style());
}

Json generic_shim(const Json& tool_schemas) {
  require_list(tool_schemas, "generic_shim");
  Json out = Json::array();
  for (const Json& declaration : tool_schemas) {
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = declaration;
    out.push_back(std::move(entry));
  }
  return out;
}

Json _openai_function_tool(const Json& declaration) {
  if (!declaration.is_object()) {
    throw std::invalid_argument(std::string("a tool declaration must be a map, not ") +
                                declaration.type_name());
  }
  Json entry = Json::object();
  entry["type"] = "function";
  for (auto it = declaration.begin(); it != declaration.end(); ++it) entry[it.key()] = it.value();
  return entry;
}

Json openai_shim(const Json& tool_schemas) {
  require_list(tool_schemas, "openai_shim");
  Json out = Json::array();
  for (const Json& declaration : tool_schemas) out.push_back(_openai_function_tool(declaration));
  return out;
}

// ---- the plain word splitter ------------------------------------------------------------------

namespace {

namespace fs = std::filesystem;
using platform::unicode::strip;

bool is_split_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> shell_split(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  std::size_t i = 0;
  const std::size_t n = line.size();
  const auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  while (i < n) {
    const char c = line[i];
    if (is_split_blank(c)) {
      end_word();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ShellSplitError("No escaped character");
      if (line[i + 1] != '\n') {  // a line continuation joins the lines
        in_word = true;
        word += line[i + 1];
      }
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw ShellSplitError("No closing quotation");
      in_word = true;
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      for (++i;; ++i) {
        if (i >= n) throw ShellSplitError("No closing quotation");
        const char d = line[i];
        if (d == '"') break;
        if (d == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          if (e == '\n') {
            ++i;
            continue;
          }
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            word += e;
            ++i;
            continue;
          }
        }
        word += d;
      }
      ++i;
    } else {
      in_word = true;
      word += c;
      ++i;
    }
  }
  end_word();
  return words;
}

// ---- the authorisation check ------------------------------------------------------------------

namespace {

const std::string REDIRECTION_TEXT =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') "
    "are not allowed.";
const std::string FIND_TEXT =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
const std::string SED_TEXT =
    "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
const std::string SUBSTITUTION_TEXT =
    "BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not allowed.";
const std::string CD_HOME_TEXT =
    "BLOCKED: `cd` without a folder goes to the home folder, outside the project.";
const std::string TOO_LONG_TEXT =
    "BLOCKED: The command is longer than " + std::to_string(SHELL_CHECK_BYTES) + " bytes.";
const std::string PATTERN_COST_TEXT =
    "BLOCKED: Matching the command against the allowed patterns costs too much.";
const std::string CD_PLACE_TEXT =
    "BLOCKED: `cd` is allowed only where its failure stops the rest of the line: join what "
    "follows it with `&&`.";

std::atomic<double> check_seconds{SHELL_CHECK_SECONDS};
std::atomic<std::size_t> check_matches{SHELL_CHECK_MATCHES};

BlockAnswer blocked(std::string message) { return {true, std::move(message)}; }
const BlockAnswer ALLOWED{false, std::nullopt};

std::string unauthorised(std::string_view word) {
  return "BLOCKED: Command `" + std::string(word) + "` is not authorised.";
}
std::string outside(std::string_view path) {
  return "BLOCKED: The path `" + std::string(path) + "` leads outside the project.";
}

// A configured command line of the project configuration: the section's entry, stripped; a
// missing section or a falsy entry is the empty text. Anything else is malformed and raises.
std::string configured(const Json& config, const char* section, const char* key) {
  if (config.is_null() || (config.is_object() && config.empty())) return {};
  if (!config.is_object())
    throw std::invalid_argument(std::string("the project configuration is a ") + config.type_name() +
                                ", not a map");
  const auto it = config.find(section);
  if (it == config.end() || it->is_null()) return {};
  if (!it->is_object())
    throw std::invalid_argument(std::string("the project configuration's \"") + section +
                                "\" is a " + it->type_name() + ", not a map");
  const auto entry = it->find(key);
  if (entry == it->end() || !is_truthy(*entry)) return {};
  if (!entry->is_string())
    throw std::invalid_argument(std::string("the project configuration's \"") + section + "\" \"" +
                                key + "\" is a " + entry->type_name() + ", not a text");
  return std::string(strip(entry->get_ref<const std::string&>()));
}

// ---- the path rule ------------------------------------------------------------------------

struct PathContext {
  fs::path root;       // the project root as given, absolute
  fs::path real_root;  // with links resolved
  std::string cwd;     // the folder relative words are taken from, links resolved
  CheckBudget* budget = nullptr;
};

bool inside(const PathContext& ctx, const fs::path& p) {
  ctx.budget->check_time();
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) real = p.lexically_normal();
  auto r = ctx.real_root.begin();
  auto q = real.begin();
  for (; r != ctx.real_root.end(); ++r, ++q) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (q == real.end() || *q != *r) return false;
  }
  return true;
}

bool has_dotdot(std::string_view word) {
  std::size_t pos = 0;
  while (pos <= word.size()) {
    std::size_t end = word.find('/', pos);
    if (end == std::string_view::npos) end = word.size();
    if (word.substr(pos, end - pos) == "..") return true;
    pos = end + 1;
  }
  return false;
}

// Where a word beginning with "~" would lead if a program expanded it; nullopt when it cannot
// be told, which counts as outside.
std::optional<fs::path> expand_tilde(std::string_view word) {
  const std::size_t slash = word.find('/');
  const std::string_view user = word.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : word.substr(slash + 1);
  std::string home;
  if (user.empty()) {
    const char* h = std::getenv("HOME");
    if (!h || !*h) return std::nullopt;
    home = h;
  } else {
    const struct passwd* pw = ::getpwnam(std::string(user).c_str());
    if (!pw || !pw->pw_dir) return std::nullopt;
    home = pw->pw_dir;
  }
  return fs::path(home) / fs::path(rest);
}

// For a relative name without "..": whether it stays inside, walking its components from the
// current folder, so only a link among them costs a full resolution; nullopt when its first
// component names nothing (a word that is no path).
std::optional<bool> relative_inside(std::string_view rel, const PathContext& ctx) {
  std::string p = ctx.cwd;
  bool examined = false;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view component = rel.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    ctx.budget->check_time();
    p += '/';
    p.append(component);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) break;  // the rest names nothing: no link leads out
    examined = true;
    if (S_ISLNK(st.st_mode)) {
      const fs::path full = fs::path(ctx.cwd) / fs::path(rel);
      std::error_code ec;
      if (fs::symlink_status(full, ec).type() == fs::file_type::not_found) return std::nullopt;
      return inside(ctx, full);
    }
  }
  if (!examined) return std::nullopt;
  return true;
}

std::optional<std::string> path_refusal(std::string_view candidate, const PathContext& ctx) {
  if (candidate.empty()) return std::nullopt;
  bool leaves;
  if (candidate.front() == '~') {
    const auto expanded = expand_tilde(candidate);
    leaves = !expanded || !inside(ctx, *expanded);
  } else if (candidate.front() == '/') {
    leaves = !inside(ctx, fs::path(candidate));
  } else if (has_dotdot(candidate)) {
    leaves = !inside(ctx, fs::path(ctx.cwd) / fs::path(candidate));
  } else {
    const auto stays = relative_inside(candidate, ctx);
    if (!stays) return std::nullopt;
    leaves = !*stays;
  }
  if (leaves) return outside(candidate);
  return std::nullopt;
}

// The parts of one word that may name a path: the word itself unless it is an option, the
// value after its first "=", and, in a short option word, what follows each letter ("-fFILE",
// "-T/dir": the value of a letter that takes one).
std::optional<std::string> word_path_refusal(std::string_view w, const PathContext& ctx, bool option) {
  if (!option)
    if (auto r = path_refusal(w, ctx)) return r;
  const std::size_t eq = w.find('=');
  if (eq != std::string_view::npos)
    if (auto r = path_refusal(w.substr(eq + 1), ctx)) return r;
  if (option && !w.starts_with("--"))
    for (std::size_t k = 2; k < w.size(); ++k) {
      if (k % 64 == 0) ctx.budget->check_time();  // each rest is read whole: a long word's square
      if (auto r = path_refusal(w.substr(k), ctx)) return r;
    }
  return std::nullopt;
}

// A refusal names a pattern's match by the pattern as written (`shown`, where given).
std::optional<std::string> words_path_refusal(const std::vector<std::string>& words,
                                              const PathContext& ctx,
                                              const std::vector<bool>& not_paths = {},
                                              const std::vector<const std::string*>& shown = {}) {
  bool options_done = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool option = !options_done && words[i].size() > 1 && words[i][0] == '-';
    if (words[i] == "--") options_done = true;
    if (i < not_paths.size() && not_paths[i]) continue;
    if (auto r = word_path_refusal(words[i], ctx, option)) {
      if (i < shown.size() && shown[i]) return outside(*shown[i]);
      return r;
    }
  }
  return std::nullopt;
}

// ---- cd -------------------------------------------------------------------------------------

std::optional<std::string> cd_refusal(const std::vector<ShellCommand>& commands, std::size_t j,
                                      const std::vector<std::string>& argv, PathContext& ctx) {
  if (argv.size() < 2) return CD_HOME_TEXT;
  const std::string& op = argv[1];
  if (op == "-") return "BLOCKED: The path `-` of `cd` leads outside the project.";
  if (op.empty()) return "BLOCKED: The folder `` of `cd` is not an existing folder of the project.";
  if (argv.size() > 2 || op.starts_with('-')) return "BLOCKED: `cd` takes one folder and no options here.";
  // Where the cd fails, the rest runs in the folder before it, which the check cannot know it
  // will: only a cd whose failure ends the line, or the last command, moves the check's folder.
  if (j + 1 < commands.size()) {
    bool stops = commands[j].joint != Joint::Pipe && commands[j].joint != Joint::Or &&
                 commands[j + 1].joint != Joint::Pipe;
    for (std::size_t k = j + 1; k < commands.size(); ++k)
      stops = stops && (commands[k].joint == Joint::And || commands[k].joint == Joint::Pipe);
    if (!stops) return CD_PLACE_TEXT;
  }
  // With CDPATH set, the shell may find a plain name in another folder first.
  if (const char* cdpath = std::getenv("CDPATH");
      cdpath && *cdpath && !op.starts_with('/') && op != "." && op != ".." &&
      !op.starts_with("./") && !op.starts_with("../"))
    return "BLOCKED: The folder `" + op + "` of `cd` is not judged while CDPATH is set: write `./" +
           op + "`.";
  // The folders below the real root that the shell goes through as it reads the operand; ".."
  // takes the last one back, as the shell's logical path does. With no link on the way, the
  // logical path and the real one are the same folder.
  std::vector<std::string> parts;
  std::string path = op;
  if (op.starts_with('/')) {
    const fs::path target = fs::path(op).lexically_normal();
    bool under = false;
    for (const fs::path& base : {ctx.real_root, ctx.root}) {
      const fs::path rel = target.lexically_relative(base);
      if (!rel.empty() && *rel.begin() != "..") {
        path = rel == "." ? std::string() : rel.string();
        under = true;
        break;
      }
    }
    if (!under) return outside(op);
  } else {
    const fs::path from = fs::path(ctx.cwd).lexically_relative(ctx.real_root);
    for (const auto& part : from)
      if (part != ".") parts.push_back(part.string());
  }
  std::string folder = ctx.real_root.string();
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (parts.empty()) return outside(op);
      parts.pop_back();
      continue;
    }
    parts.push_back(name);
    folder = ctx.real_root.string();
    for (const std::string& p : parts) folder += "/" + p;
    ctx.budget->check_time();
    struct stat st {};
    const bool exists = ::lstat(folder.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode))
      return "BLOCKED: The folder `" + op + "` of `cd` is reached through a link.";
    if (!exists || !S_ISDIR(st.st_mode))
      return "BLOCKED: The folder `" + op + "` of `cd` is not an existing folder of the project.";
  }
  folder = ctx.real_root.string();
  for (const std::string& p : parts) folder += "/" + p;
  ctx.cwd = folder;
  return std::nullopt;
}

// git reads the repository it finds from its folder upwards: a folder below the root that
// holds a ".git" of its own brings that repository's configuration, and the commands it names
// (`diff.external` runs even for `git diff --no-index`). So does a folder that is itself laid out
// as a bare repository (HEAD, objects, refs: plain files a model can write), which git takes
// before looking further up; the root too, when it holds no ".git". A "HEAD" is enough to refuse.
std::optional<std::string> git_folder_refusal(const PathContext& ctx) {
  const auto refusal = [&](const fs::path& folder) {
    return "BLOCKED: `git` is not allowed in `" + folder.lexically_relative(ctx.real_root).string() +
           "`: that folder holds a repository of its own.";
  };
  const auto holds = [](const fs::path& folder, const char* name) {
    struct stat st {};
    return ::lstat((folder / name).c_str(), &st) == 0;
  };
  fs::path folder = ctx.cwd;
  while (folder.has_relative_path()) {
    ctx.budget->check_time();
    const bool root = folder == ctx.real_root;
    if (holds(folder, ".git")) {
      if (root) break;
      return refusal(folder);
    }
    if (holds(folder, "HEAD")) return refusal(folder);
    if (root) break;
    folder = folder.parent_path();
  }
  return std::nullopt;
}

// ---- one line -------------------------------------------------------------------------------

// One command as it will run: the words its program receives (quotes removed, each pattern
// replaced by what it matches, sorted, or kept when it matches nothing), its input files, and
// the segment text the allow-list patterns are searched in (the words with the redirections
// where they stand). In that text a word that is empty or holds white space is put in single
// quotes, so that the patterns' blanks fall only between words: `ruby ' -c' x.rb` runs the
// file " -c" and must not read as `ruby -c x.rb`.
struct Expanded {
  std::vector<std::string> argv;
  std::vector<const std::string*> pattern_of;  // per argv word: the pattern it matched, or null
  std::vector<std::size_t> argv_from;          // per argv word: where its word starts in the line
  std::vector<std::string> inputs;
  std::vector<std::size_t> inputs_from;
  std::string text;
};

std::string as_text_word(const std::string& word) {
  const bool whole = !word.empty() && word.find_first_of(" \t\n\r\v\f") == std::string::npos;
  return whole ? word : "'" + word + "'";
}

Expanded expand(const ShellCommand& command, const PathContext& ctx) {
  ctx.budget->check_time();
  Expanded out;
  for (const ShellWord& w : command.words) {
    if (!out.text.empty()) out.text += ' ';
    if (w.input) {
      out.inputs.push_back(w.text);
      out.inputs_from.push_back(w.start);
      out.text += "< " + as_text_word(w.text);
      continue;
    }
    std::vector<std::string> matches;
    if (w.glob) matches = expand_pattern(w.pattern, ctx.cwd, *ctx.budget);
    const bool matched = !matches.empty();
    if (matches.empty()) matches.push_back(w.text);
    for (std::size_t k = 0; k < matches.size(); ++k) {
      if (k > 0) out.text += ' ';
      out.text += as_text_word(matches[k]);
      out.argv.push_back(std::move(matches[k]));
      out.pattern_of.push_back(matched ? &w.text : nullptr);
      out.argv_from.push_back(w.start);
    }
  }
  out.text = std::string(strip(out.text));
  return out;
}

// The shell puts its own HOME in place of a leading "~": outside the project, or a folder the
// check does not follow.
std::optional<std::string> tilde_refusal(const ShellCommand& command, const PathContext& ctx) {
  for (const ShellWord& w : command.words)
    if (w.tilde) {
      if (auto r = path_refusal(w.text, ctx)) return r;
      return "BLOCKED: The word `" + w.text + "` is not allowed: the shell would expand its `~`.";
    }
  return std::nullopt;
}

struct Judgement {
  BlockAnswer answer = ALLOWED;
  std::vector<JudgedCommand> commands;
};

// Step 7 for one command; may move the check's folder (cd).
std::optional<std::string> command_refusal(const std::vector<ShellCommand>& commands, std::size_t j,
                                           PathContext& ctx, Judgement& out) {
  const ShellCommand& command = commands[j];
  const ShellWord* first = nullptr;
  for (const ShellWord& w : command.words)
    if (!w.input) {
      first = &w;
      break;
    }
  if (!first) return unauthorised("<");  // redirections only
  // The shell sets a variable and runs the next word, which no pattern has judged.
  if (first->assignment) return unauthorised(first->text);
  if (auto r = tilde_refusal(command, ctx)) return r;
  if (first->glob) return unauthorised(first->text);
  for (const ShellWord& w : command.words)
    if (w.input && w.glob)
      return "BLOCKED: The redirection target `" + w.text + "` is a pattern: name one file.";
  Expanded e = expand(command, ctx);
  out.commands.push_back({e.argv, ctx.cwd, command.joint, e.inputs});
  const std::vector<std::string>& argv = e.argv;
  const std::string& command_word = argv.front();
  if (command_word == "find")
    for (const auto& w : argv)
      if (w == "-exec" || w == "-execdir") return FIND_TEXT;
  if (command_word == "sed")
    for (std::size_t i = 1; i < argv.size(); ++i)
      if (argv[i].starts_with("-i") || argv[i] == "--in-place") return SED_TEXT;
  if (auto r = command_policy_refusal(argv)) return r;
  ctx.budget->check_time();
  if (platform::unicode::ascii_lower(command_word) == "git")
    if (auto r = git_folder_refusal(ctx)) return r;
  if (auto r = words_path_refusal(argv, ctx, pattern_words(argv), e.pattern_of)) return r;
  if (auto r = words_path_refusal(e.inputs, ctx)) return r;
  if (command_word == "cd")
    if (auto r = cd_refusal(commands, j, argv, ctx)) return r;
  // A command word with "/" runs that file, not an installed program of that name: neither a
  // list entry nor a pattern (whose word edge falls before the "/") tells what it is.
  if (command_word.find('/') != std::string::npos) return unauthorised(command_word);
  if (is_allowed_shell_command(command_word) &&
      !((command_word == "env" || command_word == "time") && argv.size() > 1))
    return std::nullopt;
  ctx.budget->check_time();
  const bool matched = match_allowed_shell_pattern(e.text).has_value();
  ctx.budget->check_time();
  if (matched) return std::nullopt;
  return unauthorised(command_word);
}

PathContext path_context(const fs::path& project_root, CheckBudget& budget) {
  PathContext ctx;
  ctx.root = fs::absolute(project_root);
  // The root's real path costs a look at each of its folders; it is kept for the next call.
  thread_local fs::path cached_root, cached_real_root;
  if (ctx.root != cached_root) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(ctx.root, ec);
    cached_real_root = ec ? ctx.root.lexically_normal() : real;
    cached_root = ctx.root;
  }
  ctx.real_root = cached_real_root;
  ctx.cwd = ctx.real_root.string();
  ctx.budget = &budget;
  return ctx;
}

Judgement judge(std::string_view command, const Json& project_config, const fs::path& project_root) {
  Judgement out;
  // The clock runs from the start: a long line spends it in the split and the lexer too.
  CheckBudget budget(check_seconds.load(), check_matches.load());
  const std::string_view stripped = strip(command);
  if (stripped.empty()) return out;
  if (stripped.size() > SHELL_CHECK_BYTES) {
    out.answer = blocked(TOO_LONG_TEXT);
    return out;
  }
  try {
    shell_split(stripped);
  } catch (const ShellSplitError& e) {
    out.answer = blocked(std::string("BLOCKED: The command cannot be split into words: ") + e.what() + ".");
    return out;
  }
  if (stripped.find('>') != std::string_view::npos) {
    out.answer = blocked(REDIRECTION_TEXT);
    return out;
  }
  if (stripped.find("$(") != std::string_view::npos || stripped.find('`') != std::string_view::npos ||
      stripped.find("<(") != std::string_view::npos) {
    out.answer = blocked(SUBSTITUTION_TEXT);
    return out;
  }
  // The configured commands run as the developer wrote them, however the shell reads them.
  const std::string lint_check = configured(project_config, "linting", "check");
  const std::string lint_fix = configured(project_config, "linting", "fix");
  const std::string test = configured(project_config, "testing", "command");
  const std::string build = configured(project_config, "building", "command");
  if (stripped == lint_check || stripped == lint_fix || stripped == build || stripped == test)
    return out;

  PathContext ctx = path_context(project_root, budget);
  std::optional<std::string> refusal;
  try {
    const std::vector<ShellCommand> commands = lex_shell_line(stripped, budget);
    const auto after_test = [&](std::size_t at) { return at >= test.size(); };
    if (!test.empty() && stripped.starts_with(test) &&
        (stripped[test.size()] == ' ' || stripped[test.size()] == '\t') &&
        std::none_of(commands.begin(), commands.end(), [&](const ShellCommand& c) {
          return c.joint != Joint::First && after_test(c.joint_at);
        })) {
      // The configured command runs as configured (the blank after it keeps its first word its
      // own: no "pytest=1 rm" or "pytest/x"); the words a model adds after it stay inside the
      // project.
      std::vector<std::string> added, added_inputs;
      for (const ShellCommand& c : commands) {
        Expanded e = expand(c, ctx);
        for (std::size_t k = 0; k < e.argv.size(); ++k)
          if (after_test(e.argv_from[k])) added.push_back(e.argv[k]);
        for (std::size_t k = 0; k < e.inputs.size(); ++k)
          if (after_test(e.inputs_from[k])) added_inputs.push_back(e.inputs[k]);
        out.commands.push_back({std::move(e.argv), ctx.cwd, c.joint, std::move(e.inputs)});
      }
      refusal = words_path_refusal(added, ctx);
      if (!refusal) refusal = words_path_refusal(added_inputs, ctx);
      // The added words get the option policy too, unless the configured words alone already
      // fail it (the developer's own choice of options, which the policy cannot tell apart).
      if (!refusal && !commands.empty()) {
        std::vector<std::string> words = shell_split(test);
        if (!words.empty() && !command_policy_refusal(words)) {
          words.insert(words.end(), added.begin(), added.end());
          refusal = command_policy_refusal(words);
        }
      }
    } else {
      for (std::size_t j = 0; j < commands.size() && !refusal; ++j)
        refusal = command_refusal(commands, j, ctx, out);
    }
  } catch (const UnjudgeableLine& e) {
    refusal = e.what();
  } catch (const CheckOverrun& e) {
    refusal = e.what();
  } catch (const platform::regex::LimitError&) {
    refusal = PATTERN_COST_TEXT;
  }
  if (refusal) {
    out.commands.clear();
    out.answer = blocked(*refusal);
  }
  return out;
}

}  // namespace

void _set_shell_check_limits_for_tests(double seconds, std::size_t matches) {
  check_seconds = seconds > 0 ? seconds : SHELL_CHECK_SECONDS;
  check_matches = matches > 0 ? matches : SHELL_CHECK_MATCHES;
}

BlockAnswer is_command_blocked(std::string_view command, const Json& project_config) {
  return is_command_blocked(command, project_config, get_project_state().project_root);
}

BlockAnswer is_command_blocked(std::string_view command, const Json& project_config,
                               const std::filesystem::path& project_root) {
  return judge(command, project_config, project_root).answer;
}

std::vector<JudgedCommand> judged_segments(std::string_view command, const Json& project_config,
                                           const std::filesystem::path& project_root) {
  Judgement j = judge(command, project_config, project_root);
  if (j.answer.first) return {};
  return std::move(j.commands);
}

platform::Async<BlockAnswer> check_shell_command(std::string command, Json project_config) {
  const fs::path root = get_project_state().project_root;
  auto check = [command = std::move(command), project_config = std::move(project_config), root] {
    return is_command_blocked(command, project_config, root);
  };
  co_return co_await platform::runtime::to_thread(check);
}

}  // namespace zelpar::ai::tools
