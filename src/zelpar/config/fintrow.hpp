// The MCP server configuration ".zelpar/mcp.json" under a project root, read afresh on every
// call. Blocking: call it from a worker thread. Bad content never raises: a missing file gives
// no servers and no diagnostics; an unreadable or unparsable file gives no servers and a
// diagnostic; an invalid server is dropped with a diagnostic beginning "MCP server ".
//
// What callers may rely on:
//  - The servers come in file order, each as a normalised record with a fixed set of keys:
//    {"type": "stdio", "command", "args", "env"} or {"type": "http", "url", "headers"}. The
//    "env" and "headers" values have had their ${NAME} references replaced from the process
//    environment of this call; nothing else is changed. Two records are equal exactly when
//    the file and the referenced variables are.
//  - A fatal diagnostic (the file as a whole rejected) is then the only diagnostic and begins
//    with "Unable to read .zelpar/mcp.json", ".zelpar/mcp.json contains malformed JSON",
//    ".zelpar/mcp.json must contain a JSON object" or "The 'mcpServers' value in
//    .zelpar/mcp.json must be an object". Other diagnostics begin "Ignoring unsupported MCP
//    configuration field(s): " (always first) or "MCP server ".
//  - The file is read as strict UTF-8 JSON that also accepts NaN, Infinity and -Infinity,
//    refuses a byte-order mark, and lets the later of two equal member names win at the
//    first one's place. A document nested deeper than the JSON layer allows is malformed.
//  - Only a regular file (a link to one included) of at most MAX_CONFIG_FILE_BYTES is read;
//    anything else is unreadable, at once.
//  - Diagnostics never show a variable's value or the file's absolute path.
#pragma once

#include "zelpar/json.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::config {

inline constexpr char _CONFIG_LOCATION[] = ".zelpar/mcp.json";

struct LoadedFintrow {
  Json servers = Json::object();         // server name -> normalised definition
  std::vector<std::string> diagnostics;  // complete sentences for the developer
  // Every server valid as written, with its ${NAME} references untouched: what the developer
  // is shown and trusts before any server starts.
  Json written = Json::object();
  bool expanded = true;  // false: `servers` is `written` and no variable was read
  // What expand_fintrow needs to give the diagnostics in file order.
  std::vector<std::string> _root_diagnostics;
  // Every server in file order with why it is invalid as written ("" when it is not).
  std::vector<std::pair<std::string, std::string>> _entries;
};

// With `expand` false no environment variable is read: `servers` holds the records as
// written and a reference to an unset variable is no diagnostic yet.
LoadedFintrow load_fintrow(const std::filesystem::path& project_root, bool expand = true);
// What load_fintrow(root, true) would have given for the same file. Cheap: no file access.
// The servers named in `left_off` are dropped unread: no variable of theirs is looked up, and
// they get no diagnostic.
LoadedFintrow expand_fintrow(const LoadedFintrow& written,
                             const std::set<std::string>& left_off = {});

// Trust: "~/.zelpar.json" records under "mcp_trust", per canonical project root, each trusted
// server's name and the SHA-256 (hex) of its record as written, so an edited server, or the
// same one in another project, is not trusted. Earlier versions recorded one digest of all the
// servers in place of the map; such a record still trusts exactly that configuration.
std::string fintrow_trust_key(const std::filesystem::path& project_root);
// The SHA-256 (hex) of a value dumped compact with sorted keys: member order does not count.
std::string fintrow_trust_digest(const Json& written);

// From the most trusted to the least.
enum class ServerTrust {
  TRUSTED,       // trusted here as written
  CHANGED,       // trusted here when it was written otherwise
  FILE_CHANGED,  // the earlier version's whole-file record no longer matches: new or changed
  NEW,           // never trusted here (or nothing recorded for this project)
};
// What the user settings' record for this project says of each server of `written_servers`, in
// their order.
std::vector<ServerTrust> fintrow_server_trust(const Json& user_settings,
                                              const std::filesystem::path& project_root,
                                              const Json& written_servers);
// Records the trust of every server of `written_servers` (the record of earlier trust for this
// project is replaced).
void record_fintrow_trust(Json& user_settings, const std::filesystem::path& project_root,
                          const Json& written_servers);

// The parts the loader is made of, for tests.
LoadedFintrow _parse_fintrow(std::string_view config_text, bool expand = true);
// An http or https URL with a host and a valid port, by the generic URL syntax; never throws.
bool _is_http_url(std::string_view url);
// A server name as the diagnostics show it: in single quotes (double quotes when it holds a
// single quote and no double quote), backslash, the quote and non-printable characters
// escaped.
std::string _quote_name(std::string_view name);

}  // namespace zelpar::config
