#include "zelpar/ai/tools/jaspril.hpp"

#include <utility>

namespace zelpar::ai::tools {

namespace {

// A property map: "type" first, "items" for a list, "description" last.
Json prop(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  if (std::string_view(type) == "array") p["items"] = Json{{"type", "string"}};
  p["description"] = description;
  return p;
}

struct Param {
  const char* name;
  const char* type;
  const char* description;
  bool required = true;
};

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
  if (strict) d["strict"] = true;
  return d;
}

constexpr const char* kCommand =
    "The full shell command to execute as a single string (e.g., 'ls -l').";

}  // namespace

// The descriptions are the texts models have always been given, their slips included.
Json _build_tool_schemas(std::string_view env_os, std::string_view env_shell) {
  const std::string environment =
      "Environment: OS=" + std::string(env_os) + ", shell=" + std::string(env_shell) + ".";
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

}  // namespace zelpar::ai::tools
