#include "zelpar/ai/tools/cindrave.hpp"

#include "platform/json/writer.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/tools/jaspril.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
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

// ---- the word splitter and the authorisation check ----------------------------------------

namespace {

namespace fs = std::filesystem;
using platform::unicode::strip;

const std::string REDIRECTION_TEXT =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') "
    "are not allowed.";
const std::string FIND_TEXT =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
const std::string SED_TEXT =
    "BLOCKED: The '-i' (in-place) option is not allowed for the 'sed' command.";
const std::string SUBSTITUTION_TEXT =
    "BLOCKED: Command substitution ('$(', '`') and process substitution ('<(') are not allowed.";

bool is_shell_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_separator(char c) { return c == '|' || c == '&' || c == ';' || c == '\n'; }

// One word as the shell will see it, quotes and escapes removed, with what the checks need to
// know of its spelling.
struct Word {
  std::string text;
  std::size_t start = 0;          // byte offset of its first character in the line
  bool dollar = false;            // a "$" outside single quotes
  bool glob = false;              // "*", "?" or "[" outside quotes
  std::size_t redirect = std::string::npos;  // offset in `text` of an unquoted "<"
};

struct Lexed {
  std::vector<std::vector<Word>> segments;  // with `separators`; else one list of all words
  std::vector<std::size_t> separator_offsets;
};

// Reads `line` by POSIX quoting rules. With `separators`, "|", "&", ";" and line breaks outside
// quotes end a segment; without, they are ordinary characters (the plain word splitter).
Lexed lex(std::string_view line, bool separators) {
  Lexed out;
  out.segments.emplace_back();
  Word word;
  bool in_word = false;
  auto begin_word = [&](std::size_t at) {
    if (!in_word) {
      word = Word{};
      word.start = at;
      in_word = true;
    }
  };
  auto end_word = [&] {
    if (in_word) out.segments.back().push_back(std::move(word));
    in_word = false;
  };
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (separators && is_separator(c)) {
      end_word();
      out.separator_offsets.push_back(i);
      if (!out.segments.back().empty()) out.segments.emplace_back();
      ++i;
    } else if (is_shell_blank(c)) {
      end_word();
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ShellSplitError("No escaped character");
      if (line[i + 1] == '\n') {  // a line continuation joins the lines
        i += 2;
        continue;
      }
      begin_word(i);
      if (line[i + 1] == '$') word.dollar = true;
      word.text += line[i + 1];
      i += 2;
    } else if (c == '\'') {
      begin_word(i);
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) throw ShellSplitError("No closing quotation");
      word.text.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      begin_word(i);
      ++i;
      for (;;) {
        if (i >= n) throw ShellSplitError("No closing quotation");
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '$') word.dollar = true;
        if (d == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          if (e == '\n') {
            i += 2;
            continue;
          }
          if (e == '"' || e == '\\' || e == '$' || e == '`') {
            if (e == '$') word.dollar = true;
            word.text += e;
            i += 2;
            continue;
          }
        }
        word.text += d;
        ++i;
      }
    } else {
      begin_word(i);
      if (c == '$') word.dollar = true;
      if (c == '*' || c == '?' || c == '[') word.glob = true;
      if (c == '<' && word.redirect == std::string::npos) word.redirect = word.text.size();
      word.text += c;
      ++i;
    }
  }
  end_word();
  if (out.segments.back().empty() && out.segments.size() > 1) out.segments.pop_back();
  return out;
}

std::string segment_text(const std::vector<Word>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i].text;
  }
  return std::string(strip(text));
}

BlockAnswer blocked(std::string message) { return {true, std::move(message)}; }
const BlockAnswer ALLOWED{false, std::nullopt};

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

bool is_short_cluster(std::string_view w) { return w.size() > 1 && w[0] == '-' && w[1] != '-'; }

// The long option's name ("--name" before any "=") is an abbreviation getopt accepts of `full`,
// at least `min_len` characters long.
bool abbreviates(std::string_view word, std::string_view full, std::size_t min_len) {
  if (!word.starts_with("--")) return false;
  const std::string_view name = word.substr(0, word.find('='));
  return name.size() >= min_len && full.starts_with(name);
}

// ---- the path rule ------------------------------------------------------------------------

struct PathContext {
  fs::path root;       // the project root as given, absolute
  fs::path real_root;  // with links resolved
  fs::path cwd;        // where relative words are taken from (moves with "cd")
};

bool inside(const fs::path& real_root, const fs::path& p) {
  std::error_code ec;
  fs::path real = fs::weakly_canonical(p, ec);
  if (ec) real = p.lexically_normal();
  auto r = real_root.begin();
  auto q = real.begin();
  for (; r != real_root.end(); ++r, ++q) {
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

// Where a word beginning with "~" leads, as the shell expands it; nullopt when it cannot be
// told (no HOME, an unknown user), which counts as outside.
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
// (real) current folder, so only a link among them costs a full resolution; nullopt when its
// first component names nothing (a word that is no path).
std::optional<bool> relative_inside(std::string_view rel, const PathContext& ctx) {
  fs::path p = ctx.cwd;
  bool examined = false;
  std::size_t pos = 0;
  while (pos < rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view component = rel.substr(pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    p /= component;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) break;  // the rest names nothing: no link leads out
    examined = true;
    if (S_ISLNK(st.st_mode)) {
      const fs::path full = ctx.cwd / fs::path(rel);
      std::error_code ec;
      if (fs::symlink_status(full, ec).type() == fs::file_type::not_found) return std::nullopt;
      return inside(ctx.real_root, full);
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
    leaves = !expanded || !inside(ctx.real_root, *expanded);
  } else if (candidate.front() == '/') {
    leaves = !inside(ctx.real_root, fs::path(candidate));
  } else if (has_dotdot(candidate)) {
    leaves = !inside(ctx.real_root, ctx.cwd / fs::path(candidate));
  } else {
    const auto stays = relative_inside(candidate, ctx);
    if (!stays) return std::nullopt;
    leaves = !*stays;
  }
  if (leaves) return "BLOCKED: The path `" + std::string(candidate) + "` leads outside the project.";
  return std::nullopt;
}

// The parts of one word that may name a path: the word, an option value after "=", and the
// target of an input redirection; an unquoted pattern also by what it matches.
std::optional<std::string> word_path_refusal(const Word& w, const PathContext& ctx,
                                             const Word* next, bool option) {
  // An option is no file name (its value after "=" may be one).
  if (!option)
    if (auto r = path_refusal(w.text, ctx)) return r;
  const std::size_t eq = w.text.find('=');
  if (eq != std::string::npos)
    if (auto r = path_refusal(std::string_view(w.text).substr(eq + 1), ctx)) return r;
  if (w.redirect != std::string::npos) {
    const std::string_view before = std::string_view(w.text).substr(0, w.redirect);
    const bool fd_digits = before.find_first_not_of("0123456789") == std::string_view::npos;
    const std::string_view target = std::string_view(w.text).substr(w.redirect + 1);
    if (fd_digits && !target.starts_with('<') && !target.starts_with('&')) {
      if (!target.empty()) {
        if (auto r = path_refusal(target, ctx)) return r;
      } else if (next) {  // "< file": the next word is the target (examined as a word too)
        if (auto r = path_refusal(next->text, ctx)) return r;
      }
    }
  }
  if (w.glob && !w.text.starts_with('/') && !w.text.starts_with('~')) {
    glob_t matches{};
    const std::string prefix = ctx.cwd.string() + "/";
    const std::string pattern = prefix + w.text;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
      std::optional<std::string> refusal;
      for (std::size_t i = 0; i < matches.gl_pathc && !refusal; ++i) {
        const std::string_view match(matches.gl_pathv[i]);
        const bool stays = match.starts_with(prefix) && !has_dotdot(match)
                               ? relative_inside(match.substr(prefix.size()), ctx).value_or(true)
                               : inside(ctx.real_root, fs::path(match));
        if (!stays) refusal = "BLOCKED: The path `" + w.text + "` leads outside the project.";
      }
      ::globfree(&matches);
      if (refusal) return refusal;
    } else {
      ::globfree(&matches);
    }
  }
  return std::nullopt;
}

std::optional<std::string> words_path_refusal(const std::vector<Word>& words, std::size_t from,
                                              const PathContext& ctx,
                                              const std::vector<bool>& not_paths = {}) {
  bool options_done = false;
  for (std::size_t i = from; i < words.size(); ++i) {
    const bool option = !options_done && words[i].text.size() > 1 && words[i].text[0] == '-';
    if (words[i].text == "--") options_done = true;
    if (i < not_paths.size() && not_paths[i]) continue;
    if (auto r = word_path_refusal(words[i], ctx, i + 1 < words.size() ? &words[i + 1] : nullptr,
                                   option))
      return r;
  }
  return std::nullopt;
}

// The words a search or edit command reads as its pattern or script, not as a path: sed's
// script (the first operand, or the -e values), the pattern of grep and rg (the first operand,
// or the -e values). "/api/" or "/start/,/end/p" must not count as absolute paths; sed's
// scripts are checked by their own rule.
std::vector<bool> pattern_words(const std::vector<Word>& words) {
  std::vector<bool> marks(words.size(), false);
  const std::string& command = words.front().text;
  std::string_view valued;  // short options whose value may be the next word
  if (command == "sed") valued = "el";
  else if (command == "grep" || command == "egrep" || command == "fgrep") valued = "efABCmdD";
  else if (command == "rg") valued = "efABCmgtTjM";
  else return marks;
  bool explicit_pattern = false;
  std::size_t first_operand = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    if (w == "--") {
      if (!first_operand && i + 1 < words.size()) first_operand = i + 1;
      break;
    }
    if (w.starts_with("--")) {
      const bool has_value = w.find('=') != std::string_view::npos;
      if (abbreviates(w, "--expression", 3) || abbreviates(w, "--regexp", 3)) {
        explicit_pattern = true;
        if (!has_value && i + 1 < words.size()) marks[++i] = true;
      } else if (abbreviates(w, "--file", 4)) {
        explicit_pattern = true;
      }
      continue;
    }
    if (is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (valued.find(w[k]) == std::string_view::npos) continue;
        if (w[k] == 'e' || w[k] == 'f') explicit_pattern = true;
        if (k + 1 == w.size() && i + 1 < words.size()) {
          ++i;
          if (w[k] == 'e') marks[i] = true;
        }
        break;
      }
      continue;
    }
    if (!first_operand) first_operand = i;
  }
  if (!explicit_pattern && first_operand) marks[first_operand] = true;
  return marks;
}

// "cd" moves the folder later relative words are taken from; leaving the project (also to the
// home folder, without an operand, or back with "-") is refused.
std::optional<std::string> cd_refusal(const std::vector<Word>& words, PathContext& ctx) {
  const Word* operand = nullptr;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].text == "--") {
      if (i + 1 < words.size()) operand = &words[i + 1];
      break;
    }
    if (words[i].text.starts_with('-') && words[i].text != "-") continue;
    operand = &words[i];
    break;
  }
  if (!operand) return "BLOCKED: `cd` without a folder goes to the home folder, outside the project.";
  const std::string& op = operand->text;
  if (op == "-") return "BLOCKED: The path `-` of `cd` leads outside the project.";
  fs::path target;
  if (op.starts_with('~')) {
    auto expanded = expand_tilde(op);
    if (!expanded) return "BLOCKED: The path `" + op + "` leads outside the project.";
    target = *expanded;
  } else if (op.starts_with('/')) {
    target = op;
  } else {
    target = ctx.cwd / op;
  }
  if (!inside(ctx.real_root, target))
    return "BLOCKED: The path `" + op + "` leads outside the project.";
  std::error_code ec;
  fs::path real = fs::weakly_canonical(target, ec);
  ctx.cwd = ec ? target.lexically_normal() : real;
  return std::nullopt;
}

// ---- commands that run code or write files --------------------------------------------------

std::string option_refusal(std::string_view word, std::string_view command) {
  return "BLOCKED: The `" + std::string(word) + "` option is not allowed for the `" +
         std::string(command) + "` command.";
}

std::optional<std::string> find_refusal(const std::vector<Word>& words) {
  static constexpr std::string_view WRITERS[] = {"-delete", "-ok",      "-okdir", "-fprint",
                                                 "-fprint0", "-fprintf", "-fls"};
  for (std::size_t i = 1; i < words.size(); ++i)
    for (std::string_view option : WRITERS)
      if (words[i].text == option) return option_refusal(option, "find");
  return std::nullopt;
}

// What a sed script does that cannot be allowed: "e" (runs a command), "w"/"W" (writes a
// file), "r"/"R" (reads a file the script names, which the path rules never see), the "e" or
// "w" flag of "s", or "?" when the script cannot be read.
std::optional<std::string> sed_script_problem(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto skip_blanks = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto skip_delimited = [&](char delim) -> bool {  // past the next unescaped delimiter
    while (i < n) {
      if (s[i] == '\\') {
        i += 2;
        continue;
      }
      if (s[i] == '\n' && delim != '\n') return false;
      if (s[i++] == delim) return true;
    }
    return false;
  };
  auto skip_to_line_end = [&] {
    while (i < n && s[i] != '\n') {
      if (s[i] == '\\' && i + 1 < n) ++i;
      ++i;
    }
  };
  auto skip_label = [&] {
    while (i < n && s[i] != '\n' && s[i] != ';') ++i;
  };
  auto address = [&]() -> bool {
    if (i >= n) return true;
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      while (i < n && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '~')) ++i;
    } else if (s[i] == '$') {
      ++i;
    } else if (s[i] == '/' || s[i] == '\\') {
      char delim = '/';
      if (s[i] == '\\') {
        if (i + 1 >= n) return false;
        delim = s[i + 1];
        ++i;
      }
      ++i;
      if (!skip_delimited(delim)) return false;
      while (i < n && (s[i] == 'I' || s[i] == 'M')) ++i;
    } else if (s[i] == '+' || s[i] == '~') {
      ++i;
      while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    }
    return true;
  };
  while (i < n) {
    while (i < n && (is_shell_blank(s[i]) || s[i] == ';')) ++i;
    if (i >= n) break;
    if (s[i] == '#') {
      skip_to_line_end();
      continue;
    }
    if (!address()) return "?";
    skip_blanks();
    if (i < n && s[i] == ',') {
      ++i;
      skip_blanks();
      if (!address()) return "?";
    }
    skip_blanks();
    while (i < n && (s[i] == '!' || s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) return "?";
    const char cmd = s[i++];
    switch (cmd) {
      case '{':
        continue;  // a block's first command may follow at once
      case '}': case '=': case 'd': case 'D': case 'g': case 'G': case 'h': case 'H':
      case 'n': case 'N': case 'p': case 'P': case 'x': case 'z': case 'F':
        break;
      case 'l': case 'L': case 'q': case 'Q':
        skip_blanks();
        while (i < n && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        break;
      case ':': case 'b': case 't': case 'T': case 'v':
        skip_blanks();
        skip_label();
        break;
      case 'a': case 'i': case 'c':
        skip_to_line_end();  // the text is the rest of the line
        break;
      case 'r':
        return "r";
      case 'R':
        return "R";
      case 'e':
        return "e";
      case 'w':
        return "w";
      case 'W':
        return "W";
      case 's': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return "?";
        const char delim = s[i++];
        if (!skip_delimited(delim) || !skip_delimited(delim)) return "?";
        while (i < n && s[i] != ';' && s[i] != '\n' && s[i] != '}' && s[i] != '#' &&
               !is_shell_blank(s[i])) {
          const char flag = s[i++];
          if (flag == 'e') return "s///e";
          if (flag == 'w') return "s///w";
          if (!(flag == 'g' || flag == 'p' || flag == 'i' || flag == 'I' || flag == 'm' ||
                flag == 'M' || std::isdigit(static_cast<unsigned char>(flag))))
            return "?";
        }
        break;
      }
      case 'y': {
        if (i >= n || s[i] == '\n' || s[i] == '\\') return "?";
        const char delim = s[i++];
        if (!skip_delimited(delim) || !skip_delimited(delim)) return "?";
        break;
      }
      default:
        return "?";
    }
    skip_blanks();
    if (i < n && !(s[i] == ';' || s[i] == '\n' || s[i] == '}' || s[i] == '#')) return "?";
  }
  return std::nullopt;
}

std::optional<std::string> sed_refusal(const std::vector<Word>& words) {
  std::vector<std::string_view> scripts;
  std::optional<std::string_view> first_operand;
  bool options_done = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    if (options_done || w == "-" || !w.starts_with('-')) {
      if (!first_operand) first_operand = w;
      continue;
    }
    if (w == "--") {
      options_done = true;
      continue;
    }
    if (w.starts_with("--")) {
      if (abbreviates(w, "--in-place", 3))
        return "BLOCKED: The in-place option `" + std::string(w) +
               "` is not allowed for the `sed` command.";
      if (abbreviates(w, "--file", 4))
        return "BLOCKED: The `" + std::string(w) +
               "` option is not allowed for the `sed` command: a script file cannot be checked.";
      const bool has_value = w.find('=') != std::string_view::npos;
      if (abbreviates(w, "--expression", 3)) {
        if (has_value)
          scripts.push_back(w.substr(w.find('=') + 1));
        else if (i + 1 < words.size())
          scripts.push_back(words[++i].text);
      } else if (abbreviates(w, "--line-length", 3) && !has_value) {
        ++i;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      const char c = w[k];
      if (c == 'i')
        return "BLOCKED: The in-place option `" + std::string(w) +
               "` is not allowed for the `sed` command.";
      if (c == 'f')
        return "BLOCKED: The `" + std::string(w) +
               "` option is not allowed for the `sed` command: a script file cannot be checked.";
      if (c == 'e' || c == 'l') {
        std::string_view value = w.substr(k + 1);
        if (value.empty() && i + 1 < words.size()) value = words[++i].text;
        if (c == 'e') scripts.push_back(value);
        break;
      }
    }
  }
  if (scripts.empty() && first_operand) scripts.push_back(*first_operand);
  for (std::string_view script : scripts) {
    const auto problem = sed_script_problem(script);
    if (!problem) continue;
    const std::string quoted = "BLOCKED: The sed script `" + std::string(script) + "` ";
    if (*problem == "?") return quoted + "cannot be checked.";
    if (*problem == "e") return quoted + "is not allowed: its `e` command runs a shell command.";
    if (*problem == "s///e")
      return quoted + "is not allowed: the `e` flag of its `s` command runs a shell command.";
    if (*problem == "s///w")
      return quoted + "is not allowed: the `w` flag of its `s` command writes a file.";
    if (*problem == "r" || *problem == "R")
      return quoted + "is not allowed: its `" + *problem + "` command reads a file.";
    return quoted + "is not allowed: its `" + *problem + "` command writes a file.";
  }
  return std::nullopt;
}

std::optional<std::string> sort_refusal(const std::vector<Word>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    if (w == "--") break;
    if (abbreviates(w, "--output", 3) || abbreviates(w, "--compress-program", 4))
      return option_refusal(w, "sort");
    if (!is_short_cluster(w)) continue;
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (w[k] == 'o') return option_refusal(w, "sort");
      if (w[k] == 'k' || w[k] == 't' || w[k] == 'S' || w[k] == 'T') {
        if (k + 1 == w.size()) ++i;  // the value is the next word
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> uniq_refusal(const std::vector<Word>& words) {
  std::size_t operands = 0;
  bool options_done = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    if (!options_done && w == "--") {
      options_done = true;
      continue;
    }
    if (!options_done && w.starts_with("--")) {
      if (w.find('=') == std::string_view::npos &&
          (abbreviates(w, "--skip-fields", 7) || abbreviates(w, "--skip-chars", 7) ||
           abbreviates(w, "--check-chars", 4)))
        ++i;
      continue;
    }
    if (!options_done && is_short_cluster(w)) {
      for (std::size_t k = 1; k < w.size(); ++k) {
        if (w[k] == 'f' || w[k] == 's' || w[k] == 'w') {
          if (k + 1 == w.size()) ++i;
          break;
        }
      }
      continue;
    }
    if (++operands == 2)
      return "BLOCKED: The output operand `" + std::string(w) +
             "` is not allowed for the `uniq` command.";
  }
  return std::nullopt;
}

std::optional<std::string> tree_refusal(const std::vector<Word>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    // -o writes the listing to a file; -R writes one into every folder it walks.
    if (is_short_cluster(w) && w.find_first_of("oR") != std::string_view::npos)
      return option_refusal(w, "tree");
  }
  return std::nullopt;
}

std::optional<std::string> rg_refusal(const std::vector<Word>& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    if (w == "--") break;
    if (w == "--pre" || w.starts_with("--pre=")) return option_refusal(w, "rg");
  }
  return std::nullopt;
}

// git only in its read-only forms: no option that writes a file or runs a program, and
// branch, tag, remote and reflog only as listings.
std::optional<std::string> git_refusal(const std::vector<Word>& words) {
  std::size_t i = 1;
  while (i < words.size()) {  // the global options the patterns admit
    const std::string_view w = words[i].text;
    if (w == "-C") {
      i += 2;
    } else if (w == "--no-pager" || w == "--paginate" || w == "--verbose" || w == "--progress" ||
               w == "-p" || w == "-v" || w == "-q" || w.starts_with("--git-dir=") ||
               w.starts_with("--work-tree=")) {
      ++i;
    } else {
      break;
    }
  }
  if (i >= words.size()) return std::nullopt;
  const std::string sub = platform::unicode::ascii_lower(words[i].text);
  const auto git_option = [](std::string_view w) {
    return "BLOCKED: The `" + std::string(w) + "` option is not allowed for `git`.";
  };
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    const std::string_view w = words[k].text;
    if (w == "--") break;
    if (w.starts_with("--output") || abbreviates(w, "--output", 4) ||
        abbreviates(w, "--ext-diff", 5) || abbreviates(w, "--upload-pack", 4) ||
        abbreviates(w, "--open-files-in-pager", 4) || w.starts_with("-O") ||
        (sub == "grep" && is_short_cluster(w) && w.find('O') != std::string_view::npos) ||
        (sub == "ls-remote" && w.starts_with("-u")))
      return git_option(w);
  }
  const auto not_listing = [&](std::string_view w) {
    return "BLOCKED: The word `" + std::string(w) + "` is not allowed for `git " + sub +
           "`: only its listings run unasked.";
  };
  if (sub == "branch" || sub == "tag") {
    const bool branch = sub == "branch";
    static constexpr std::string_view LIST_MODE[] = {"--contains", "--no-contains", "--merged",
                                                     "--no-merged", "--points-at"};
    static constexpr std::string_view FLAGS[] = {
        "--all", "--remotes", "--verbose", "--no-color", "--no-column", "--show-current",
        "--no-abbrev", "--ignore-case", "--omit-empty", "--color", "--column", "--abbrev",
        "--sort", "--format", "--list"};
    bool list_mode = false;
    std::optional<std::string_view> positional;
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      const std::string_view w = words[k].text;
      const std::string_view name = w.substr(0, w.find('='));
      bool known = false;
      for (auto m : LIST_MODE)
        if (name == m) known = list_mode = true;
      if (name == "--list") known = list_mode = true;
      for (auto f : FLAGS)
        if (name == f) known = true;
      if (known) {
        if ((name == "--sort" || name == "--format" || name == "--points-at") &&
            w.find('=') == std::string_view::npos)
          ++k;  // the value is the next word
        continue;
      }
      if (is_short_cluster(w)) {
        const std::string_view letters = branch ? "arvli" : "li";
        if (!branch && w.starts_with("-n") &&
            w.find_first_not_of("0123456789", 2) == std::string_view::npos) {
          list_mode = true;
          continue;
        }
        if (w.find_first_not_of(letters, 1) != std::string_view::npos) return not_listing(w);
        if (w.find('l') != std::string_view::npos) list_mode = true;
        continue;
      }
      if (w.starts_with('-')) return not_listing(w);
      if (!positional) positional = w;
    }
    if (positional && !list_mode) return not_listing(*positional);
  } else if (sub == "remote") {
    std::size_t k = i + 1;
    while (k < words.size() && (words[k].text == "-v" || words[k].text == "--verbose")) ++k;
    if (k < words.size() && words[k].text != "show" && words[k].text != "get-url")
      return not_listing(words[k].text);
  } else if (sub == "reflog") {
    for (std::size_t k = i + 1; k < words.size(); ++k) {
      const std::string_view w = words[k].text;
      if (w.starts_with('-')) continue;
      if (w == "expire" || w == "delete" || w == "drop") return not_listing(w);
      break;
    }
  }
  return std::nullopt;
}

// The test runners of the patterns that take code on their command line.
std::optional<std::string> inline_code_refusal(const std::vector<Word>& words) {
  std::string program = platform::unicode::ascii_lower(words.front().text);
  if (program.ends_with(".exe")) program.resize(program.size() - 4);
  std::vector<std::string_view> options;
  if (program == "julia") options = {"-e", "--eval", "-E", "--print"};
  else if (program == "octave") options = {"--eval"};
  else if (program == "matlab") options = {"-r", "-batch"};
  else if (program == "clojure") options = {"-e", "--eval"};
  else return std::nullopt;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i].text;
    for (std::string_view option : options) {
      const bool short_option = option.size() == 2;
      if (w == option || w.starts_with(std::string(option) + "=") ||
          (short_option && w.starts_with(option)))
        return "BLOCKED: The `" + std::string(option) + "` option is not allowed for `" +
               words.front().text + "`: it runs inline code.";
    }
  }
  return std::nullopt;
}

// The environment rule: commands that show the environment, and words the shell would expand.
std::optional<std::string> dollar_refusal(const std::vector<Word>& words, std::size_t from) {
  for (std::size_t i = from; i < words.size(); ++i)
    if (words[i].dollar)
      return "BLOCKED: The word `" + words[i].text +
             "` is not allowed: the shell would expand its `$`.";
  return std::nullopt;
}

std::optional<std::string> tightened_refusal(const std::vector<Word>& words, PathContext& ctx) {
  const std::string& command = words.front().text;
  static constexpr std::string_view ENVIRONMENT[] = {"env",    "printenv", "set",
                                                     "export", "declare",  "typeset"};
  for (std::string_view name : ENVIRONMENT)
    if (command == name)
      return "BLOCKED: The `" + command + "` command is not allowed: it shows environment variables.";
  if (auto r = dollar_refusal(words, 0)) return r;
  std::optional<std::string> r;
  if (command == "find") r = find_refusal(words);
  else if (command == "sed") r = sed_refusal(words);
  else if (command == "sort") r = sort_refusal(words);
  else if (command == "uniq") r = uniq_refusal(words);
  else if (command == "tree") r = tree_refusal(words);
  else if (command == "rg") r = rg_refusal(words);
  else if (platform::unicode::ascii_lower(command) == "git") r = git_refusal(words);
  else r = inline_code_refusal(words);
  if (r) return r;
  if (auto p = words_path_refusal(words, 0, ctx, pattern_words(words))) return p;
  if (command == "cd") return cd_refusal(words, ctx);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> shell_split(std::string_view command) {
  auto lexed = lex(command, false);
  std::vector<std::string> words;
  for (auto& w : lexed.segments.front()) words.push_back(std::move(w.text));
  return words;
}

BlockAnswer is_command_blocked(std::string_view command, const Json& project_config) {
  return is_command_blocked(command, project_config, get_project_state().project_root);
}

platform::Async<BlockAnswer> check_shell_command(std::string command, Json project_config) {
  const fs::path root = get_project_state().project_root;
  auto check = [command = std::move(command), project_config = std::move(project_config), root] {
    return is_command_blocked(command, project_config, root);
  };
  co_return co_await platform::runtime::to_thread(check);
}

BlockAnswer is_command_blocked(std::string_view command, const Json& project_config,
                               const std::filesystem::path& project_root) {
  const std::string_view stripped = strip(command);
  if (stripped.empty()) return ALLOWED;

  Lexed lexed;
  try {
    lexed = lex(stripped, true);
  } catch (const ShellSplitError& e) {
    return blocked(std::string("BLOCKED: The command cannot be split into words: ") + e.what() +
                   ".");
  }

  if (stripped.find('>') != std::string_view::npos) return blocked(REDIRECTION_TEXT);
  if (stripped.find("$(") != std::string_view::npos ||
      stripped.find('`') != std::string_view::npos ||
      stripped.find("<(") != std::string_view::npos)
    return blocked(SUBSTITUTION_TEXT);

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
  ctx.cwd = ctx.real_root;

  const std::string lint_check = configured(project_config, "linting", "check");
  const std::string lint_fix = configured(project_config, "linting", "fix");
  const std::string test = configured(project_config, "testing", "command");
  const std::string build = configured(project_config, "building", "command");
  if (stripped == lint_check || stripped == lint_fix) return ALLOWED;
  if (!test.empty() && stripped.starts_with(test) &&
      (stripped.size() == test.size() || is_shell_blank(stripped[test.size()]))) {
    const bool separated =
        std::any_of(lexed.separator_offsets.begin(), lexed.separator_offsets.end(),
                    [&](std::size_t at) { return at >= test.size(); });
    if (!separated) {
      // The configured command runs as configured; what a model adds after it stays inside
      // the project and expands nothing.
      std::vector<Word> tail;
      for (const auto& segment : lexed.segments)
        for (const auto& w : segment)
          if (w.start >= test.size()) tail.push_back(w);
      if (auto r = dollar_refusal(tail, 0)) return blocked(*r);
      if (auto r = words_path_refusal(tail, 0, ctx)) return blocked(*r);
      return ALLOWED;
    }
  }
  if (stripped == build) return ALLOWED;

  for (const auto& words : lexed.segments) {
    if (words.empty()) continue;
    const std::string& command_word = words.front().text;
    if (command_word == "find") {
      for (const auto& w : words)
        if (w.text == "-exec" || w.text == "-execdir") return blocked(FIND_TEXT);
    }
    if (command_word == "sed") {
      for (std::size_t i = 1; i < words.size(); ++i)
        if (words[i].text.starts_with("-i") || words[i].text == "--in-place")
          return blocked(SED_TEXT);
    }
    if (auto r = tightened_refusal(words, ctx)) return blocked(*r);
    if (is_allowed_shell_command(command_word) &&
        !((command_word == "env" || command_word == "time") && words.size() > 1))
      continue;
    if (match_allowed_shell_pattern(segment_text(words))) continue;
    return blocked("BLOCKED: Command `" + command_word + "` is not authorised.");
  }
  return ALLOWED;
}

}  // namespace zelpar::ai::tools
