/*
 * Builds the JSON declarations of the tools offered to a model, and holds the two allow-lists a
 * shell segment is checked against. _build_tool_schemas assembles each declaration through
 * declaration() and prop(), and splices the OS and shell names into the two shell tools'
 * descriptions. is_allowed_shell_command compares a single word with a fixed list of names.
 * match_allowed_shell_pattern searches a whole segment against ALLOWED_SHELL_PATTERNS and reports
 * which entry matched. On the first call to the matcher, the patterns are joined into one
 * case-insensitive regex that is kept for the life of the process.
 */
#include "zelpar/ai/tools/jaspril.hpp"

#include "platform/regex/regex.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

namespace {

// A property map: "type" first, "items" for a list, "description" last.
Json prop(const char* type, const char* description) {
  // Only the type "array" gets an "items" entry, and its elements are always strings. For example,
  // prop("array", d) gives type array, items {type: string} and description d, while
  // prop("integer", d) gives just the type and the description.
  Json p = Json::object();
  p["type"] = type;
  if (std::string_view(type) == "array") p["items"] = Json{{"type", "string"}};
  p["description"] = description;
  return p;
}

// One tool parameter. A brace list of three values leaves `required` true, so only an optional
// parameter spells out a fourth value, false, as read_file's start_line and end_line do.
struct Param {
  const char* name;
  const char* type;
  const char* description;
  bool required = true;
};

// Each parameter becomes a property through prop(). When it is required, its name is appended to
// "required" in the order of `params`. Setting additionalProperties to false tells the model that
// no argument outside the listed properties is accepted.
Json declaration(const char* name, std::string description, std::initializer_list<Param> params,
                 bool strict) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& p : params) {
    properties[p.name] = prop(p.type, p.description);
    if (p.required) required.push_back(p.name);
  }
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = std::move(required);
  parameters["additionalProperties"] = false;
  Json d = Json::object();
  d["name"] = name;
  d["description"] = std::move(description);
  d["parameters"] = std::move(parameters);
  // "strict" is written only when asked for and never as false. In this file, strict is passed
  // only for declarations whose parameters are all required. The four with an optional parameter
  // (read_file, ravostel, holvane, kestrum) pass false.
  if (strict) d["strict"] = true;
  return d;
}

// Shared by elvorask and uvlarn, so both shell tools describe `command` in the same words.
constexpr const char* kCommand =
    "The full shell command to execute as a single string (e.g., 'ls -l').";

}  // namespace

// The descriptions are the texts models have always been given, their slips included.
Json _build_tool_schemas(std::string_view env_os, std::string_view env_shell) {
  // Spliced into both shell tool descriptions. For example, env_os "Linux" and env_shell "bash"
  // give "Environment: OS=Linux, shell=bash.".
  const std::string environment =
      "Environment: OS=" + std::string(env_os) + ", shell=" + std::string(env_shell) + ".";
  // Seventeen declarations, in the order of the pushes below; the returned array keeps that order.
  Json s = Json::array();
  s.push_back(declaration(
      "ostravik",
      "Retrieves file summaries for each relative filepath provided. The summary will contain a "
      "short description of the file's contents. If the file contains class or function "
      "definitions, the summary will include a list of those definitions with their names and "
      "brief descriptions. Each summary will also inclu de details about any imports or "
      "dependencies the file has.",
      {{"filepaths", "array", "List of relative file paths for which to retrieve summaries."}},
      true));
  s.push_back(declaration(
      "read_file", "Retrieves the contents of a file.",
      {{"filepath", "string", "Relative path of the file to read."},
       {"start_line", "integer", "1-based starting line number for reading; defaults to 1.",
        false},
       {"end_line", "integer",
        "1-based ending line number (inclusive); defaults to 2000. If this exceeds the file's "
        "total lines, it reads to the end.",
        false}},
      false));
  s.push_back(declaration(
      "write_file",
      "Writes content to a file. Creates the file if it doesn't exist (including parent "
      "directories) and overwrites it if it does.",
      {{"filepath", "string", "Relative path of the file to write to."},
       {"contents", "string", "The full content to write to the file."}},
      true));
  s.push_back(declaration("abrunk", "Deletes a file at the specified relative path.",
                          {{"filepath", "string", "Relative path of the file to delete."}}, true));
  s.push_back(declaration(
      "norbilek",
      "Finds and replaces text in a file using a regular expression. All occurences of the "
      "regex pattern will be replaced. This tool modifies the file in place.",
      {{"filepath", "string", "Relative path of the file to modify."},
       {"regex_pattern", "string", "The regular expression pattern to find."},
       {"replace_string", "string", "The string to replace the found pattern with."}},
      true));
  s.push_back(declaration(
      "ravostel",
      "Replaces an exact string in a file with a new string. For precision, the `old_string` "
      "must be a literal string that uniquely identifies the target text, including surrounding "
      "lines for context. By default, it expects exactly one match. Use `expected_replacements` "
      "to handle a specific number of multiple matches. Always use the read_file tool to "
      "examine the file's current content before attempting a text replacement.",
      {{"filepath", "string", "Relative path of the file to modify."},
       {"old_string", "string",
        "The exact literal text to replace, preferably unescaped. For single replacements "
        "(default), include at least 3 lines of context BEFORE and AFTER the target text, "
        "matching whitespace and indentation precisely. For multiple replacements, specify "
        "`expected_replacements` parameter. If this string is not the exact literal text (i.e. "
        "you escaped it) or does not match exactly, the tool will fail."},
       {"new_string", "string",
        "The exact literal text to replace `old_string` with, preferably unescaped. Provide the "
        "EXACT text. Ensure the resulting code is correct and idiomatic."},
       {"expected_replacements", "integer",
        "Optional. The exact number of occurrences to replace. Defaults to 1 if not specified. "
        "Use when you want to replace multiple occurrences.",
        false}},
      false));
  // elvorask takes only the command. uvlarn below also requires a reason, a short note meant for
  // the user.
  s.push_back(declaration("elvorask",
                          "Executes a shell command and returns its output. " + environment +
                              " Not all commands are allowed, you will be informed if you "
                              "attempt to execute a disallowed command.",
                          {{"command", "string", kCommand}}, true));
  s.push_back(declaration(
      "uvlarn",
      "Executes any shell command and returns its output. " + environment +
          " Some commands may require user permission which could could be denied.",
      {{"command", "string", kCommand},
       {"reason", "string",
        "A short note (<150 chars) informing the user about why this command needs to be "
        "executed."}},
      true));
  // The declaration of the fetch tool from holvane.hpp. Its parameters mirror holvane()'s
  // arguments, and only url is required; the other three fall back to the defaults that holvane()
  // itself declares (false, 0 and 10000).
  s.push_back(declaration(
      "holvane",
      "Fetch a URL's content with robust text decoding, a 5 MB pre-conversion cap, optional "
      "HTML->Markdown conversion (when raw=false), in-process caching, and a 30s timeout. "
      "Output always includes a metadata header followed by the content.",
      {{"url", "string", "URL to fetch; if missing a scheme, https:// is assumed."},
       {"raw", "boolean",
        "If true, return raw decoded text; if false, convert HTML to Markdown where possible; "
        "default=false.",
        false},
       {"start_index", "integer", "Start index as Unicode codepoints (characters); default=0",
        false},
       {"num_chars", "integer",
        "Maximum number of Unicode characters to include starting from start_index; "
        "default=10000",
        false}},
      false));
  s.push_back(declaration("olbrech",
                          "Performs a web search using Google Search. Returns a formatted string "
                          "containing the findings and sources.",
                          {{"query", "string", "The search query string."}}, true));
  s.push_back(declaration(
      "kestrum",
      "Lists the immediate contents of a specified directory together with short summaries of "
      "files and folders. It is particularly useful when you need to explore the project "
      "structure or find specific files.",
      {{"folder_path", "string", "Relative path to the folder to list."},
       {"start", "integer", "1-based starting index for listing entries; defaults to 1.", false},
       {"end", "integer", "1-based ending index for listing entries; defaults to 500.", false}},
      false));
  s.push_back(declaration("akvennor", "Informs the system of the estimated developer time in hours",
                          {{"dev_time", "number", "Numeric estimate in hours."}}, true));
  s.push_back(declaration(
      "kivvenar",
      "Initiates a new goal process and prepopulates the input box with a proposed goal in "
      "markdown format. This tool should be used when the user wants you to generate and start "
      "working on a new goal.",
      {{"goal", "string", "The proposed goal text in markdown format."}}, true));
  // prindavel and ulbrisca, like goravine and xandrel, name each other in their descriptions.
  // Renaming either tool of a pair therefore also means editing the other's text.
  s.push_back(declaration(
      "prindavel",
      "Searches configured MCP tool metadata for capabilities matching a natural-language "
      "request. Returns a JSON array of registry-verified metadata entries, not tool schemas. "
      "Use the exact server_name and tool_name values from an entry with ulbrisca to inspect "
      "its schema; loading does not invoke the tool. Invocation is a separate call and may "
      "require approval.",
      {{"query", "string", "A natural-language description of the capability to find."}}, true));
  s.push_back(declaration(
      "ulbrisca",
      "Load one exact MCP tool selected from prindavel results. Returns its full schema and "
      "makes the server-qualified tool available for a subsequent invocation; loading does not "
      "execute the action. Invocation is a separate tool call and may require user approval.",
      {{"server_name", "string", "The exact MCP server name shown during discovery."},
       {"tool_name", "string", "The exact tool name shown for that server."}},
      true));
  s.push_back(declaration(
      "goravine",
      "Searches configured MCP resource metadata for resources relevant to a natural-language "
      "request. Returns verified server_name and uri identifiers. Use those exact identifiers "
      "with xandrel to read a resource.",
      {{"query", "string", "A natural-language description of the resource to find."}}, true));
  s.push_back(declaration(
      "xandrel",
      "Reads a resource from the specified configured MCP server without tool-invocation "
      "approval. Binary contents are returned as base64.",
      {{"server", "string", "The exact configured MCP server name."},
       {"uri", "string", "The exact resource URI returned by that server."}},
      true));
  return s;
}

// ---- the shell allow-list ----------------------------------------------------------------

const std::array<std::string_view, 62> ALLOWED_SHELL_COMMANDS{{
    "grep", "egrep", "fgrep", "tree", "find", "ls", "cat", "head", "wc", "sed", "nl", "true",
    "false", "file", "stat", "echo", "dir", "type", "more", "pwd", "tail", "cut", "tr", "sort",
    "uniq", "which", "env", "printenv", "ps", "uname", "date", "du", "df", "whoami", "id", "less",
    "cd", "rg",
    "Get-ChildItem", "gci", "Get-Content", "gc", "Select-String", "Get-Item", "Get-Command",
    "Get-Module", "Get-Alias", "Measure-Object", "Get-Process", "Get-Date", "Get-Location",
    "Test-Path", "Get-Variable", "$PSVersionTable",
    "findstr", "ver", "where", "path", "set", "tasklist", "vol", "time",
}};

// The building blocks, as pattern texts (raw strings: a backslash is one backslash).
const std::string SAFE_GLOBALS =
    R"re((?:(?:(?-i:-C\s+\S+)|--no-pager|--paginate|--verbose|--progress|--git-dir=\S+|--work-tree=\S+|-(?:p|v|q))\s*)*)re";
const std::string SAFE_PATH = R"re((?![-@])[A-Za-z0-9_./\\:,-]+)re";
// Matches python, python3, python3.11 or py, each with an optional .exe.
const std::string PYTHON_EXECUTABLE = R"re((?:python(?:\d+(?:\.\d+)*)?|py)(?:\.exe)?)re";
// Each source pattern appends a required extension. Because SAFE_PATH also accepts dots, "a.b.py"
// still matches: SAFE_PATH gives back characters until it holds "a.b" and "\.py" takes the rest.
const std::string PYTHON_SOURCE = SAFE_PATH + R"re(\.py)re";
const std::string JAVASCRIPT_SOURCE = SAFE_PATH + R"re(\.(?:c?js|jsx|mjs))re";
const std::string TYPESCRIPT_SOURCE = SAFE_PATH + R"re(\.tsx?)re";
const std::string JAVA_SOURCE = SAFE_PATH + R"re(\.java)re";
const std::string C_SOURCE = SAFE_PATH + R"re(\.(?:c|h|cc|cpp|cxx|hh|hpp))re";
const std::string RUST_SOURCE = SAFE_PATH + R"re(\.rs)re";
const std::string SWIFT_SOURCE = SAFE_PATH + R"re(\.swift)re";
const std::string HASKELL_SOURCE = SAFE_PATH + R"re(\.(?:hs|lhs))re";
const std::string PHP_SOURCE = SAFE_PATH + R"re(\.php)re";
const std::string RUBY_SOURCE = SAFE_PATH + R"re(\.rb)re";
const std::string PERL_SOURCE = SAFE_PATH + R"re(\.(?:pl|pm))re";
const std::string LUA_SOURCE = SAFE_PATH + R"re(\.lua)re";
const std::string SHELL_SOURCE = SAFE_PATH + R"re(\.(?:sh|bash|zsh))re";
const std::string DART_SOURCE = SAFE_PATH + R"re(\.(?:dart|js|mjs))re";
const std::string DENO_SOURCE = SAFE_PATH + R"re(\.(?:js|mjs|ts|tsx))re";

// Every entry starts with ^ and is searched with IGNORECASE, and the (?-i:...) in SAFE_GLOBALS
// makes only a capital -C count. An entry ending in a source pattern with $ accepts a segment only
// when every remaining word is such a file, as in "python -m py_compile a.py b.py". An entry
// ending in \b accepts anything after the tool, as in "pytest -k slow". Positions in this vector
// are what match_allowed_shell_pattern reports, and an earlier entry wins over a later one.
const std::vector<std::string> ALLOWED_SHELL_PATTERNS{
    // Python
    R"re(^\s*)re" + PYTHON_EXECUTABLE + R"re(\s+-m\s+py_compile(?:\s+)re" + PYTHON_SOURCE + R"re()+$)re",
    R"re(^\s*\bpytest(?:\.exe)?\b)re",
    R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+unittest\b)re",
    R"re(^\s*\bpy\s+-m\s+unittest\b)re",
    R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+pytest\b)re",
    R"re(^\s*\bpy\s+-m\s+pytest\b)re",
    R"re(^\s*\bpython(?:\d+(?:\.\d+)*)?\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)\b)re",
    R"re(^\s*\bpy\s+-m\s+(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)\b)re",
    R"re(^\s*\b(?:ruff|black|isort|pylint|flake8|mypy|bandit|safety|pyright|pytype|autopep8|yapf)(?:\.exe)?\b)re",
    R"re(^\s*\btox(?:\.exe)?\b)re",
    R"re(^\s*\bnox(?:\.exe)?\b.*\btest\b)re",
    R"re(^\s*\bnose2?\b)re",
    // JavaScript and TypeScript
    R"re(^\s*\b(?:npm|yarn|pnpm)(?:\.cmd)?\s+(?:run\s+)?(?:test|lint|format)\b)re",
    R"re(^\s*\bjest(?:\.exe)?\b)re",
    R"re(^\s*\bvitest(?:\.exe)?\b)re",
    R"re(^\s*\bmocha(?:\.exe)?\b)re",
    R"re(^\s*\bava(?:\.exe)?\b)re",
    R"re(^\s*\bplaywright(?:\.exe)?\s+test\b)re",
    R"re(^\s*\bcypress(?:\.exe)?\b.*\b(?:run|test)\b)re",
    R"re(^\s*\bwdio(?:\.exe)?\b.*\btest\b)re",
    R"re(^\s*\bnpx(?:\.cmd)?\s+(?:eslint|prettier|stylelint|flow|mocha|ava|playwright|cypress|wdio|jest|vitest)\b)re",
    R"re(^\s*\b(?:eslint|prettier|stylelint|flow)(?:\.cmd)?\b)re",
    R"re(^\s*node(?:\.exe)?\s+--check(?:\s+)re" + JAVASCRIPT_SOURCE + R"re()+$)re",
    R"re(^\s*tsc(?:\.(?:cmd|exe))?\s+--noEmit(?:\s+)re" + TYPESCRIPT_SOURCE + R"re()*$)re",
    // Java and other JVM builds
    R"re(^\s*javac(?:\.exe)?(?:\s+)re" + JAVA_SOURCE + R"re()+$)re",
    R"re(^\s*\bmvn(?:\.cmd)?\b.*\btest\b)re",
    R"re(^\s*\bgradle(?:\.bat)?\b.*\btest\b)re",
    R"re(^\s*\bgradlew(?:\.bat)?\b.*\btest\b)re",
    R"re(^\s*\bsbt\b.*\btest\b)re",
    // Go
    R"re(^\s*\bgo(?:\.exe)?\s+(?:test|fmt|vet)\b)re",
    R"re(^\s*\bgolangci-lint\b)re",
    // Rust
    R"re(^\s*rustc(?:\.exe)?\s+--emit=metadata(?:\s+)re" + RUST_SOURCE + R"re()+$)re",
    R"re(^\s*\bcargo(?:\.exe)?\s+check$)re",
    R"re(^\s*\bcargo(?:\.exe)?\s+(?:test|clippy|fmt)\b)re",
    // C and C++, CMake, Meson, Ninja, Bazel
    R"re(^\s*(?:gcc|cc|clang)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" + C_SOURCE + R"re()+$)re",
    R"re(^\s*(?:g\+\+|c\+\+|clang\+\+)(?:\.exe)?\s+-fsyntax-only(?:\s+)re" + C_SOURCE + R"re()+$)re",
    R"re(^\s*(?:cl|clang-cl)(?:\.exe)?\s+/Zs(?:\s+)re" + C_SOURCE + R"re()+$)re",
    R"re(^\s*\bctest(?:\.exe)?\b)re",
    R"re(^\s*\bmeson(?:\.exe)?\b.*\btest\b)re",
    R"re(^\s*\bninja(?:\.exe)?\b.*\btest\b)re",
    R"re(^\s*\bcmake(?:\.exe)?\b.*(?:--build|--target)\s+.*\btest\b)re",
    R"re(^\s*\bbazel(?:\.exe)?\b.*\btest\b)re",
    // JavaScript test runners through npx
    R"re(^\s*\bnpx(?:\.cmd)?\s+jest\b)re",
    R"re(^\s*\bnpx(?:\.cmd)?\s+vitest(?:\s+run)?\b)re",
    // .NET
    R"re(^\s*\bdotnet(?:\.exe)?\s+(?:test|format)\b)re",
    // Swift and Xcode
    R"re(^\s*swiftc(?:\.exe)?\s+-typecheck(?:\s+)re" + SWIFT_SOURCE + R"re()+$)re",
    R"re(^\s*\bswift\s+(?:test|lint)\b)re",
    R"re(^\s*\bxcodebuild\b.*\btest\b)re",
    // Android
    R"re(^\s*\bgradle(?:\.bat)?\b.*\bconnectedAndroidTest\b)re",
    R"re(^\s*\bgradlew(?:\.bat)?\b.*\bconnectedAndroidTest\b)re",
    // PHP
    R"re(^\s*php(?:\.exe)?\s+-l(?:\s+)re" + PHP_SOURCE + R"re()+$)re",
    R"re(^\s*\bphpunit\b)re",
    R"re(^\s*\bpest\b)re",
    R"re(^\s*\bcomposer\s+(?:lint|check-style)\b)re",
    // Ruby
    R"re(^\s*ruby(?:\.exe)?\s+-c(?:\s+)re" + RUBY_SOURCE + R"re()+$)re",
    R"re(^\s*\brspec\b)re",
    R"re(^\s*\brake\s+(?:test|lint)\b)re",
    R"re(^\s*\bbundle\s+exec\s+(?:rspec|rake\s+(?:test|lint))\b)re",
    // Elixir and Erlang
    R"re(^\s*\bmix\s+(?:test|format)\b)re",
    R"re(^\s*\brebar3\s+(?:eunit|ct)\b)re",
    // Haskell
    R"re(^\s*ghc(?:\.exe)?\s+-fno-code(?:\s+)re" + HASKELL_SOURCE + R"re()+$)re",
    R"re(^\s*\b(?:stack|cabal)\s+test\b)re",
    // Dart and Flutter
    R"re(^\s*dart(?:\.exe)?\s+analyze(?:\s+)re" + DART_SOURCE + R"re()*$)re",
    R"re(^\s*flutter(?:\.bat|\.exe)?\s+analyze(?:\s+)re" + DART_SOURCE + R"re()*$)re",
    R"re(^\s*\bdart\s+(?:test|format)\b)re",
    R"re(^\s*\bflutter\s+(?:test|format)\b)re",
    // R, MATLAB and Octave
    R"re(^\s*\bdevtools::test\b)re",
    R"re(^\s*\bR\s+CMD\s+check\b)re",
    R"re(^\s*\bmatlab\b.*runtests)re",
    R"re(^\s*\boctave\b.*runtests)re",
    // Shell scripts
    R"re(^\s*(?:bash|sh|dash|zsh)(?:\.exe)?\s+-n(?:\s+)re" + SHELL_SOURCE + R"re()+$)re",
    R"re(^\s*\bbats\b)re",
    R"re(^\s*\bshunit2\b)re",
    R"re(^\s*\bshellcheck\b)re",
    // Perl
    R"re(^\s*perl(?:\.exe)?\s+-c(?:\s+)re" + PERL_SOURCE + R"re()+$)re",
    R"re(^\s*\bprove\b)re",
    // Make
    R"re(^\s*\bmake\s+test\b)re",
    // Lua
    R"re(^\s*luac(?:\.exe)?\s+-p(?:\s+)re" + LUA_SOURCE + R"re()+$)re",
    R"re(^\s*\bbusted\b)re",
    // OCaml
    R"re(^\s*ocamlc(?:\.exe)?\s+-i\s+)re" + SAFE_PATH + R"re(\.(?:ml|mli)$)re",
    R"re(^\s*\bdune\b.*runtest)re",
    // Clojure
    R"re(^\s*\b(?:clojure|lein)\b.*\btest\b)re",
    R"re(^\s*\bkaocha\b)re",
    // Julia
    R"re(^\s*\bjulia(?:\.exe)?\b.*\bPkg\.test\()re",
    R"re(^\s*\bjulia(?:\.exe)?\b.*\b-e\s+[\'"].*Pkg\.test\()re",
    // SQL
    R"re(^\s*\bpg_prove(?:\.exe)?\b)re",
    R"re(^\s*\bpsql(?:\.exe)?\b.*\b-f\b.*\.sql\b)re",
    R"re(^\s*sqlfluff(?:\.exe)?\s+lint(?:\s+)re" + SAFE_PATH + R"re(\.sql)+$)re",
    // Infrastructure, container and file-format linters
    R"re(^\s*tflint(?:\.exe)?$)re",
    R"re(^\s*hadolint(?:\.exe)?\s+)re" + SAFE_PATH + R"re($)re",
    R"re(^\s*checkov(?:\.exe)?\s+-d\s+)re" + SAFE_PATH + R"re($)re",
    R"re(^\s*terrascan(?:\.exe)?\s+scan$)re",
    R"re(^\s*markdownlint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.(?:md|markdown)$)re",
    R"re(^\s*yamllint(?:\.exe)?\s+)re" + SAFE_PATH + R"re(\.(?:yaml|yml)$)re",
    R"re(^\s*csslint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.css$)re",
    R"re(^\s*jsonlint(?:\.cmd|\.exe)?\s+)re" + SAFE_PATH + R"re(\.json$)re",
    // Deno and Bun
    R"re(^\s*deno(?:\.exe)?\s+check(?:\s+)re" + DENO_SOURCE + R"re()+$)re",
    R"re(^\s*\bdeno\s+(?:lint|fmt)\b)re",
    R"re(^\s*\bbun\s+lint\b)re",
    // Generic task runners
    R"re(^\s*\bpre-commit\s+run\b)re",
    R"re(^\s*\bmake\s+lint\b)re",
    R"re(^\s*\binvoke\s+(?:lint|build|test)\b)re",
    R"re(^\s*\bjust\s+lint\b)re",
    // Security scanners
    R"re(^\s*\b(?:snyk|trivy)\b)re",
    // Nim, Zig and Crystal
    R"re(^\s*nim(?:\.exe)?\s+check\s+)re" + SAFE_PATH + R"re(\.nim$)re",
    R"re(^\s*\bzig(?:\.exe)?\s+ast-check\s+)re" + SAFE_PATH + R"re(\.zig$)re",
    R"re(^\s*crystal(?:\.exe)?\s+tool\s+format\s+--check\s+)re" + SAFE_PATH + R"re(\.cr$)re",
    R"re(^\s*\bnimble\s+test\b)re",
    R"re(^\s*\bzig\s+(?:build\s+)?test\b)re",
    R"re(^\s*\bcrystal\s+spec\b)re",
    // PostgreSQL tests
    R"re(^\s*\bpg_prove\b)re",
    // PowerShell tests
    R"re(^\s*\b[Ii]nvoke-[Pp]ester\b)re",
    // Read-only git
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re((status|log|show|diff|branch|tag|remote|describe|reflog|rev-parse|rev-list)\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re((cat-file|ls-tree|grep|blame|check-ignore)\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re(shortlog\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re(log\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re((ls-remote|remote\s+show)\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re(fetch\s+--dry-run\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re((help|version|fsck|verify-(commit|tag))\b)re",
    R"re(^git\s+)re" + SAFE_GLOBALS + R"re(config\s+(--list|--get|--show-origin)\b)re",
};

namespace {

// The valid patterns as one alternation, each alternative in a group of its own: one search
// instead of up to 120, and since every pattern anchors itself at the start, the leftmost
// alternative that matches is the first pattern in table order that does.
struct CompiledPatterns {
  // Left empty when the engine refused every pattern; the matcher then matches nothing.
  std::optional<platform::regex::Regex> combined;
  // Kept in ascending group order, which is also table order. A refused pattern gets no entry, so
  // table indices may skip numbers while group numbers do not.
  std::vector<std::pair<std::size_t, std::size_t>> groups;  // (group in `combined`, table index)
};

// Compiled on first use; a pattern the engine refuses is left out, without a word.
const CompiledPatterns& compiled_patterns() {
  // Built once, by the first caller; C++ initialises a function-local static only once, even with
  // concurrent callers.
  static const CompiledPatterns compiled = [] {
    CompiledPatterns out;
    std::string alternation;
    std::size_t next_group = 1;
    for (std::size_t i = 0; i < ALLOWED_SHELL_PATTERNS.size(); ++i) {
      // Each pattern is first compiled alone with the same flag. This keeps a refused pattern out
      // of the combined text, where it would break the whole alternation, and yields the number of
      // capture groups it holds.
      std::size_t inner = 0;
      try {
        inner = platform::regex::Regex(ALLOWED_SHELL_PATTERNS[i], platform::regex::IGNORECASE)
                    .groups();
      } catch (const platform::regex::Error&) {
        continue;
      }
      // The "|" goes only between alternatives. A leading one would add an empty alternative,
      // which matches at the start of every segment.
      if (!alternation.empty()) alternation += '|';
      alternation += "(" + ALLOWED_SHELL_PATTERNS[i] + ")";
      // `i` is recorded rather than a running count, so a reported index always refers to
      // ALLOWED_SHELL_PATTERNS even after a refused pattern was skipped.
      out.groups.emplace_back(next_group, i);
      // Groups are numbered by their opening parentheses: the wrapper takes one number and the
      // pattern's own groups follow it. For example, a first pattern with no groups is group 1; a
      // git pattern after it with one group of its own is group 2 and uses group 3 inside, so the
      // next wrapper is group 4.
      next_group += 1 + inner;
    }
    // A few patterns hold two ".*": on a long segment that fails them the search costs the
    // square of its length, so each search is bounded (about 50 ms of work here).
    platform::regex::Limits limits;
    limits.match_limit = 1'000'000;
    // Not built when every pattern was refused, since an empty alternation would match everything.
    if (!out.groups.empty()) out.combined.emplace(alternation, platform::regex::IGNORECASE, limits);
    return out;
  }();
  return compiled;
}

}  // namespace

// The comparison is against the whole word, exact and case-sensitive: "ls" passes, while "LS" and
// "ls -l" do not. The check is a linear scan of the list.
bool is_allowed_shell_command(std::string_view word) {
  for (std::string_view name : ALLOWED_SHELL_COMMANDS)
    if (name == word) return true;
  return false;
}

std::optional<std::size_t> match_allowed_shell_pattern(std::string_view segment_text) {
  const CompiledPatterns& patterns = compiled_patterns();
  // With no compiled pattern, no segment is matched.
  if (!patterns.combined) return std::nullopt;
  const auto match = patterns.combined->search(segment_text);
  // A segment that fits no entry ends here. For example, "cargo check --all" fails the "cargo
  // check$" entry because of the trailing word, and it fails the entry for cargo test, clippy and
  // fmt as well.
  if (!match) return std::nullopt;
  // In an alternation only one top-level alternative takes part in a match, so exactly one wrapper
  // group is set. Scanning in group order finds that group and maps it back to its table index.
  for (const auto& [group, index] : patterns.groups)
    if (match->matched(group)) return index;
  return std::nullopt;
}

}  // namespace zelpar::ai::tools
