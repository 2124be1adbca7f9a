/*
 * Connects MCP servers' tools to the model. Discovery pages through each server's tool list and
 * records every tool in a registry under an alias built from its server and tool names. A
 * request-scoped map, loaded_dravitch, holds the definitions loaded during the current request.
 * load_selected_mcp_tool checks a requested tool against the registry and the server's listing
 * before publishing a new map, and load_provider_dravitch turns that map into vendor function
 * declarations. invoke_mcp_tool rechecks identity and input schema around each wait, asks for
 * approval unless it is waived, calls the server, and turns the result's text blocks into a
 * message; displayed, logged or error text is passed through secret redaction.
 */
#include "zelpar/ai/dravitch.hpp"

#include "platform/json/writer.hpp"
#include "platform/mcp/mcp.hpp"
#include "platform/regex/regex.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/env.hpp"
#include "zelpar/config/fintrow.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace zelpar::ai {

namespace regex = platform::regex;
namespace unicode = platform::unicode;

namespace {

auto log() { return get_logger("zelpar.ai.dravitch"); }

// The MCP tools loaded for the current model request ("loaded_dravitch"); unset outside a
// request's scope.
const platform::runtime::ContextVar<Json> loaded_dravitch("loaded_dravitch", nullptr);

// Every alias begins with this prefix; _decode_mcp_alias strips it when present.
constexpr std::string_view ALIAS_PREFIX = "mcp__";
// The URL-safe Base64 alphabet, indexed by 6-bit value; base64url_value is its inverse.
constexpr char BASE64_URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 input bytes become 4 characters, and a tail of 1 or 2 bytes becomes 2 or 3 characters
// with no "=" padding, so 9 bytes give 12 characters and 10 bytes give 14. The reserve is the
// padded length, an upper bound.
std::string base64url_unpadded(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += BASE64_URL[(n >> 18) & 63];
    out += BASE64_URL[(n >> 12) & 63];
    out += BASE64_URL[(n >> 6) & 63];
    out += BASE64_URL[n & 63];
  }
  // The missing low bytes stay zero, so the last character emitted carries only the real bits.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += BASE64_URL[(n >> 18) & 63];
    out += BASE64_URL[(n >> 12) & 63];
    if (rest == 2) out += BASE64_URL[(n >> 6) & 63];
  }
  return out;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes padded URL-safe Base64; characters outside the alphabet, "=" anywhere but in the
// last two places of the text, and a group of one character make it fail.
std::optional<std::string> base64url_decode(std::string_view text) {
  // The input must already be padded to a multiple of 4; _decode_mcp_alias pads before calling.
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits, and a byte is emitted whenever 8 are available. The 2 or 4 bits
  // left after the last character are dropped. Only the low bits + 8 bits of acc are ever read, so
  // high bits shifted out of the 32-bit accumulator do not matter.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = base64url_value(text[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The server names of a server map (its keys) or of a list of names.
std::vector<std::string> server_names(const Json& servers) {
  // Any other value, null included, gives no names.
  std::vector<std::string> names;
  if (servers.is_object()) {
    for (const auto& [name, definition] : servers.items()) names.push_back(name);
  } else if (servers.is_array()) {
    for (const auto& name : servers) names.push_back(name.get<std::string>());
  }
  return names;
}

// The application's session loader; empty without an application.
SessionLoader _application_session_loader(Quimbrel* tui) {
  // The loader captures the raw pointer, so it relies on that application outliving every call
  // made through it.
  if (!tui) return {};
  return [tui](std::string server_name) { return tui->acquire_mcp_session(std::move(server_name)); };
}

// Awaits the application's own readiness; false when there is no application to ask.
Async<bool> _await_application_readiness(Quimbrel* tui) {
  if (!tui) co_return false;
  co_await tui->ensure_dravitch_ready();
  co_return true;
}

// A failure to load the session propagates, and _discover_dravitch counts the server as failed.
Async<ToolPages> pages_of_session(SessionLoader load_session, std::string server_name) {
  MCPSession session = co_await load_session(std::move(server_name));
  co_return session_tool_pages(std::move(session));
}

// An empty cursor asks for the first page.
Async<Json> list_tools_page(MCPSession session, std::optional<std::string> cursor) {
  co_return co_await session->list_tools(std::move(cursor));
}

}  // namespace

// ---- aliases and registry ----------------------------------------------------------------

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name) {
  // The two names go into a JSON array, so the alias encodes exactly where one name ends and the
  // other begins. For server "s" and tool "t", the 9 bytes of ["s","t"] become 12 Base64
  // characters after the prefix.
  Json pair = Json::array({std::string(server_name), std::string(tool_name)});
  // Compact and pure ASCII, so the alias depends on nothing but the two names; bytes that are
  // not UTF-8 become U+FFFD rather than an error.
  std::string text = pair.dump(-1, ' ', true, Json::error_handler_t::replace);
  return std::string(ALIAS_PREFIX) + base64url_unpadded(text);
}

// Reverses mcp_tool_alias. It returns nothing unless the text is valid Base64, is strict JSON, and
// holds an array of exactly two non-empty strings. _tool_identity uses it as a last resort when no
// loaded record or registry entry names the tool.
std::optional<std::pair<std::string, std::string>> _decode_mcp_alias(std::string_view alias) {
  if (alias.starts_with(ALIAS_PREFIX)) alias.remove_prefix(ALIAS_PREFIX.size());
  // Padding is restored because mcp_tool_alias writes none; a length of 1 modulo 4 gets three "="
  // and is then rejected by base64url_decode.
  std::string padded(alias);
  while (padded.size() % 4 != 0) padded += '=';
  auto bytes = base64url_decode(padded);
  if (!bytes) return std::nullopt;
  Json value;
  try {
    value = platform::json::parse_strict(*bytes);
  } catch (const platform::json::ParseError&) {
    return std::nullopt;
  }
  if (!value.is_array() || value.size() != 2) return std::nullopt;
  for (const auto& part : value) {
    if (!part.is_string() || part.get_ref<const std::string&>().empty()) return std::nullopt;
  }
  return std::pair{value[0].get<std::string>(), value[1].get<std::string>()};
}

// Aliases that collide with built-in tool names are left out. There are none without application
// state or with a registry that is not an object.
std::vector<std::string> registered_mcp_tool_aliases() {
  auto context = _session_context();
  std::vector<std::string> aliases;
  if (!context.cuvlandre) return aliases;
  const Json& registry = context.cuvlandre->mcp_tool_registry;
  if (!registry.is_object()) return aliases;
  for (const auto& [alias, entry] : registry.items()) {
    if (!_is_builtin_tool_name(alias)) aliases.push_back(alias);
  }
  return aliases;
}

// Reads each name from the shape _provider_schema builds: under "function" for "generic" and at
// the top level for every other provider. at() throws when a declaration lacks that member.
std::vector<std::string> schemas_aliases(const Json& schemas, std::string_view provider) {
  std::vector<std::string> names;
  for (const auto& declaration : schemas) {
    const Json& name =
        provider == "generic" ? declaration.at("function").at("name") : declaration.at("name");
    names.push_back(name.get<std::string>());
  }
  return names;
}

// When get_state throws runtime_error there is no application state, and the context comes back
// with neither state nor session loader, which callers test for before going on.
SessionContext _session_context() {
  SessionContext context;
  try {
    context.cuvlandre = &get_state();
  } catch (const std::runtime_error&) {
    return context;
  }
  context.load_session = _application_session_loader(context.cuvlandre->tui);
  return context;
}

// Returns a copy of the member, or null when the value is not an object or the member is absent,
// so chained calls such as _field(_field(tool, "annotations"), "readOnlyHint") never throw.
Json _field(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? Json(nullptr) : *it;
}

bool _truthy(const Json& value) { return is_truthy(value); }

// ---- discovery ---------------------------------------------------------------------------

// Adds or replaces entries without a search of the whole registry per entry.
static void _merge_tools(Json& registry, Json tools) {
  // A registry that is not an object becomes an empty one, and tools that are not an object add
  // nothing.
  if (!registry.is_object()) registry = Json::object();
  if (!tools.is_object()) return;
  platform::json::detail::ObjectBuilder members(registry);
  for (auto& member : tools.get_ref<Json::object_t&>())
    members.slot(member.first) = std::move(member.second);
}

ToolPages session_tool_pages(MCPSession session) {
  // An empty session gives an empty page function, which _all_server_tools rejects with a
  // runtime_error.
  if (!session) return {};
  return [session](std::optional<std::string> cursor) {
    return list_tools_page(session, std::move(cursor));
  };
}

// Collects a server's tool listings across pages. It stops normally when a page carries no cursor,
// and stops early with a warning at MAX_SERVER_TOOLS tools or MAX_TOOL_PAGES pages. It throws when
// a page has no tool list or a cursor is not text or repeats. page_count counts the page just
// fetched, starting at 1.
Async<std::vector<Json>> _all_server_tools(ToolPages pages, std::string server_name) {
  if (!pages) throw std::runtime_error("MCP session is not available.");
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (std::size_t page_count = 1;; ++page_count) {
    Json page = co_await pages(cursor);
    Json listed = _field(page, "tools");
    if (!listed.is_array()) fail("MCP tool response has no tool list.");
    for (auto& tool : listed) {
      // Checked before each push, so exactly MAX_SERVER_TOOLS tools are kept even partway through
      // a page. A page that fills the limit exactly warns only when a later page brings another
      // tool.
      if (tools.size() == MAX_SERVER_TOOLS) {
        log()->warn("MCP server {} lists more than {} tools; only the first {} are used.",
                    config::_quote_name(server_name), MAX_SERVER_TOOLS, MAX_SERVER_TOOLS);
        co_return tools;
      }
      tools.push_back(std::move(tool));
    }
    Json next = _field(page, "nextCursor");
    // Both cursor spellings are accepted; a cursor that is not truthy ends the listing.
    if (!_truthy(next)) next = _field(page, "next_cursor");
    if (!_truthy(next)) co_return tools;
    // Without the repeat check, a server that keeps returning the same cursor would be asked for
    // the same page forever.
    if (!next.is_string() || seen.contains(next.get_ref<const std::string&>())) {
      fail("MCP tool pagination cursor is invalid or repeated.");
    }
    // Tested after the cursor checks, so a final page without a cursor at exactly MAX_TOOL_PAGES
    // returns the tools without a warning.
    if (page_count == MAX_TOOL_PAGES) {
      log()->warn("MCP server {} lists its tools in more than {} pages; only the first {} are used.",
                  config::_quote_name(server_name), MAX_TOOL_PAGES, MAX_TOOL_PAGES);
      co_return tools;
    }
    // Only cursors actually sent are recorded, so the check above catches a server pointing back
    // to any earlier page.
    seen.insert(next.get<std::string>());
    cursor = next.get<std::string>();
  }
}

Async<std::vector<Json>> _all_server_tools(MCPSession session, std::string server_name) {
  co_return co_await _all_server_tools(session_tool_pages(std::move(session)), std::move(server_name));
}

// Turns one server's listing into registry entries keyed by alias, each holding server_name,
// tool_name, a description (empty when not truthy) and read_only_hint when the listing's
// annotations give one. A single tool without a non-empty text name fails the whole server.
Async<Json> _discover_server_tools(std::string server_name, ToolPages pages) {
  std::vector<Json> listed = co_await _all_server_tools(std::move(pages), server_name);
  Json discovered = Json::object();
  platform::json::detail::ObjectBuilder discovered_members(discovered);
  for (const Json& tool : listed) {
    Json name = _field(tool, "name");
    if (!name.is_string() || name.get_ref<const std::string&>().empty()) {
      fail("MCP tool response contains an invalid name.");
    }
    const auto& tool_name = name.get_ref<const std::string&>();
    std::string alias = mcp_tool_alias(server_name, tool_name);
    // A tool whose alias equals a built-in tool name is skipped so it can never shadow that tool.
    if (_is_builtin_tool_name(alias)) continue;
    Json description = _field(tool, "description");
    Json entry = {{"server_name", server_name},
                  {"tool_name", tool_name},
                  {"description", _truthy(description) ? description : Json("")}};
    Json hint = _field(_field(tool, "annotations"), "readOnlyHint");
    if (!hint.is_null()) entry["read_only_hint"] = hint;
    // A name listed twice keeps its first place with the later listing's entry.
    discovered_members.slot(std::move(alias)) = std::move(entry);
  }
  co_return discovered;
}

// Servers are processed in order. A server whose pages cannot be loaded or whose listing is
// rejected is added to failures and contributes no tools, while the others still merge. Aliases
// from different servers differ because each alias encodes its server name.
Async<DiscoveredDravitch> _discover_dravitch(Json servers, ToolPagesLoader load_pages) {
  DiscoveredDravitch result;
  for (const std::string& name : server_names(servers)) {
    Json tools;
    try {
      ToolPages pages = co_await load_pages(name);
      tools = co_await _discover_server_tools(name, std::move(pages));
    } catch (const std::exception&) {
      result.failures.push_back(name);
      continue;
    }
    _merge_tools(result.tools, std::move(tools));
  }
  co_return result;
}

// Adapts a session loader to the page-loader form that _discover_dravitch expects.
Async<DiscoveredDravitch> discover_dravitch(Json servers, SessionLoader load_session) {
  ToolPagesLoader load_pages = [load_session](std::string server_name) {
    return pages_of_session(load_session, std::move(server_name));
  };
  co_return co_await _discover_dravitch(std::move(servers), load_pages);
}

Async<std::vector<std::string>> _refresh_mcp_tool_registry(Json& registry, Json servers,
                                                           ToolPagesLoader load_pages) {
  // Discovery finishes before the registry is touched, so servers that failed lose their old
  // entries because the registry is rebuilt only from what was discovered.
  DiscoveredDravitch discovered = co_await _discover_dravitch(std::move(servers), load_pages);
  // One step without a wait: the old content stays visible until the new one is complete.
  registry = Json::object();
  _merge_tools(registry, std::move(discovered.tools));
  co_return discovered.failures;
}

Async<std::vector<std::string>> refresh_mcp_tool_registry(Json& registry, Json servers,
                                                          SessionLoader load_session) {
  ToolPagesLoader load_pages = [load_session](std::string server_name) {
    return pages_of_session(load_session, std::move(server_name));
  };
  co_return co_await _refresh_mcp_tool_registry(registry, std::move(servers), load_pages);
}

Async<bool> _refresh_mcp_server_tools(Json& registry, std::string server_name, ToolPages pages) {
  // The server's old entries are removed before the wait, so after a failure the server has no
  // tools and false is returned, while other servers' entries stay as they were.
  _remove_server_tools(registry, server_name);
  Json tools;
  try {
    tools = co_await _discover_server_tools(server_name, std::move(pages));
  } catch (const std::exception&) {
    co_return false;
  }
  if (!registry.is_object()) registry = Json::object();
  _merge_tools(registry, std::move(tools));
  co_return true;
}

Async<bool> refresh_mcp_server_tools(Json& registry, std::string server_name,
                                     MCPSession session) {
  co_return co_await _refresh_mcp_server_tools(registry, std::move(server_name),
                                               session_tool_pages(std::move(session)));
}

// Matches entries by their server_name field rather than by alias. Entries that are not objects,
// or that lack a text server_name, are always kept.
void _remove_server_tools(Json& registry, const std::string& server_name) {
  if (!registry.is_object()) return;
  // One pass that keeps the others in order: erasing one alias at a time is quadratic.
  auto& members = registry.get_ref<Json::object_t&>();
  Json kept = Json::object();
  auto& kept_members = kept.get_ref<Json::object_t&>();
  kept_members.reserve(members.size());
  // Members are moved into kept, and the registry is replaced in one assignment at the end.
  for (auto& member : members) {
    const Json& entry = member.second;
    bool of_server = false;
    if (entry.is_object()) {
      auto it = entry.find("server_name");
      of_server = it != entry.end() && it->is_string() && *it == server_name;
    }
    if (!of_server) kept_members.emplace_back(member.first, std::move(member.second));
  }
  registry = std::move(kept);
}

// Returns at once without application state. With an application, it waits for the application's
// own readiness. Otherwise it waits for the current fintrow task when one is running.
Async<void> ensure_dravitch_ready() {
  auto context = _session_context();
  if (!context.cuvlandre) co_return;
  if (co_await _await_application_readiness(context.cuvlandre->tui)) co_return;
  Task load = context.cuvlandre->tasks.current_fintrow_task;
  if (!load.valid()) co_return;
  co_await load.wait_shielded();
}

// Starts a request's scope with an empty map; load_selected_mcp_tool refuses to load while the map
// is unset or null. Pass the returned token to end_mcp_tool_scope to restore what was there
// before.
McpToolScopeToken begin_mcp_tool_scope() { return loaded_dravitch.set(Json::object()); }

void end_mcp_tool_scope(const McpToolScopeToken& token) { loaded_dravitch.reset(token); }

// ==== the tool bridge: loading, declarations, invocation, redaction, result texts =========

namespace {

[[noreturn]] void type_error(const std::string& message) { throw TypeError(message); }
[[noreturn]] void value_error(const std::string& message) { throw ValueError(message); }
[[noreturn]] void runtime_error(const std::string& message) {
  throw std::runtime_error(message);
}

// A text's content, or "" for anything else (names read from registry entries).
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Only a JSON true counts; "true" or 1 do not, so loosely typed metadata never waives a check.
bool is_exactly_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

// The input schema a tool lists: "inputSchema" when truthy, else "input_schema" when truthy.
Json listed_input_schema(const Json& tool) {
  Json schema = _field(tool, "inputSchema");
  if (_truthy(schema)) return schema;
  schema = _field(tool, "input_schema");
  if (_truthy(schema)) return schema;
  return nullptr;
}

// Null, or a pointer to a null value, outside a request's scope.
std::shared_ptr<Json> loaded_map_ptr() { return loaded_dravitch.get_ptr(); }

// The loaded definition of `alias` in the current request, null when there is none.
Json loaded_definition(const std::string& alias) {
  auto map = loaded_map_ptr();
  if (!map || !map->is_object()) return nullptr;
  auto it = map->find(alias);
  return it == map->end() ? Json(nullptr) : *it;
}

// Returns a copy of the registry entry, or null without state, with a non-object registry, or for
// an unknown alias.
Json registry_entry(Cuvlandre* state, const std::string& alias) {
  if (!state || !state->mcp_tool_registry.is_object()) return nullptr;
  auto it = state->mcp_tool_registry.find(alias);
  return it == state->mcp_tool_registry.end() ? Json(nullptr) : *it;
}

// ---- redaction rules ----

struct TextRule {
  // Applied with sub(), where \1 in a replacement brings back the first group, such as a URL
  // scheme or a "token=" prefix.
  regex::Regex pattern;
  std::string replacement;
};

const std::vector<TextRule>& secret_text_patterns() {
  static const std::vector<TextRule> rules = [] {
    std::vector<TextRule> r;
    r.push_back({regex::Regex(R"((?i)bearer\s+[a-z0-9._~+/-]+=*)"), "Bearer [REDACTED]"});
    r.push_back({regex::Regex(R"((?i)basic\s+[a-z0-9+/]+=*)"), "Basic [REDACTED]"});
    r.push_back({regex::Regex(R"((?i)(https?://)[^/@\s]+:[^/@\s]+@)"), R"(\1[REDACTED]@)"});
    r.push_back({regex::Regex(
                     R"((?i)\b((?:access[_-]?token|api[_-]?key|client[_-]?secret|password|secret|token|authorization)\s*[:=]\s*["']?)[^&\s,;"']+)"),
                 R"(\1[REDACTED])"});
    r.push_back({regex::Regex(
                     R"((?i)([?&](?:token|access_token|api_key|apikey|password|secret|client_secret|key)=)[^&#\s]+)"),
                 R"(\1[REDACTED])"});
    r.push_back({regex::Regex(
                     R"(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]{8,}|github_pat_[A-Za-z0-9_]{8,}|xox[baprs]-[A-Za-z0-9-]{8,}|ya29\.[A-Za-z0-9_-]{8,}|AKIA[A-Z0-9]{16})\b)"),
                 "[REDACTED]"});
    r.push_back({regex::Regex(
                     R"(\beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b)"),
                 "[REDACTED]"});
    return r;
  }();
  return rules;
}

// Searched anywhere in a key without regard to case, so "user_password" and "X-Api-Key" both
// match; a matching key has its whole value replaced, whatever its type.
const regex::Regex& sensitive_argument_key() {
  static const regex::Regex key(
      "(?:token|secret|password|credential|authorization|api[_-]?key|access[_-]?key)",
      regex::IGNORECASE);
  return key;
}

// Single-quotes the text with escapes. Other control bytes and 0x7f become \xNN, and bytes from
// 0x80 upward pass through unchanged so UTF-8 text stays readable: a tab in a<TAB>b gives 'a\tb'.
void append_literal_text(const std::string& text, std::string& out) {
  out += '\'';
  for (unsigned char c : text) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '\'';
}

// Renders JSON in Python-style literal spelling for the log line: {"a":[1,null,true]} becomes
// {'a': [1, None, True]}, with object keys quoted like strings.
void write_literal(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::string:
      append_literal_text(value.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "True" : "False";
      return;
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "None";
      return;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // JSON text has no spelling for these, so bare words are written instead.
      if (std::isnan(d)) out += "nan";
      else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
      else out += value.dump();
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : value) {
        if (!first) out += ", ";
        first = false;
        write_literal(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_literal_text(it.key(), out);
        out += ": ";
        write_literal(*it, out);
      }
      out += '}';
      return;
    }
    // Integers and any remaining types use the JSON text, with invalid UTF-8 replaced instead of
    // throwing.
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// ---- invocation steps ----

const char* const UNLOADED = "tool is unloaded or invalidated";

// Any failure to connect becomes an invocation error reading "could not connect: <reason>", with
// the original exception kept as its cause.
Async<MCPSession> _load_invocation_session(SessionLoader loader, std::string server_name,
                                           std::string tool_name) {
  std::exception_ptr failure;
  std::string message;
  try {
    MCPSession session = co_await loader(server_name);
    co_return session;
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
  }
  throw _invocation_error(server_name, tool_name, "could not connect: " + message, failure);
}

Async<Json> _call_mcp_server(MCPSession session, std::string tool_name, Json arguments,
                             std::string server_name) {
  // Logged before the call, with redaction, so an attempt shows in the log even when it fails.
  _log_mcp_tool_call(server_name, tool_name, arguments);
  std::exception_ptr failure;
  std::string detail;
  try {
    if (!session) throw std::runtime_error("MCP session is not available.");
    // The timeout is read at call time, so a change made through _mcp_call_timeout_seconds applies
    // to the next call.
    Json result = co_await session->call_tool(tool_name, arguments, _mcp_call_timeout_seconds());
    co_return result;
  } catch (const platform::mcp::TimeoutError&) {
    failure = std::current_exception();
    detail = "timed out; the action outcome is uncertain and was not retried";
  } catch (const std::exception& e) {
    failure = std::current_exception();
    detail = std::string("invocation failed: ") + e.what();
  }
  throw _invocation_error(server_name, tool_name, detail, failure);
}

// The last point where a cancelled request stops before the server is asked to act.
Async<void> _raise_if_invocation_cancelled() { co_await platform::runtime::check_cancelled(); }

}  // namespace

// One value for the whole process, starting at MCP_TIMEOUT_SECONDS; assigning through the returned
// reference changes it for every later call.
double& _mcp_call_timeout_seconds() {
  static double seconds = MCP_TIMEOUT_SECONDS;
  return seconds;
}

// False when the adapter provides no tool mapping.
bool _is_builtin_tool_name(std::string_view name) {
  const tools::ToolMapping* mapping = _adapter_tool_tables().tool_mapping;
  return mapping && mapping->find(name) != mapping->end();
}

// The three writer styles are built once. CANONICAL gives approval signatures, so equal arguments
// always produce equal text. DISPLAY is compact with text_fallback set, for showing arguments.
// STRICT disallows NaN and clears text_fallback, and _validate_input_schema treats its WriteError
// as a malformed schema.
std::string _json_text(const Json& value, JsonTextForm form) {
  namespace pj = platform::json;
  static const pj::WriteStyle canonical = pj::canonical_style();
  static const pj::WriteStyle display = [] {
    pj::WriteStyle style = pj::compact_raw_style();
    style.text_fallback = true;
    return style;
  }();
  static const pj::WriteStyle strict = [] {
    pj::WriteStyle style = pj::compact_raw_style();
    style.allow_nan = false;
    style.text_fallback = false;
    return style;
  }();
  switch (form) {
    case JsonTextForm::CANONICAL: return pj::write_json(value, canonical);
    case JsonTextForm::DISPLAY: return pj::write_json(value, display);
    case JsonTextForm::STRICT: break;
  }
  return pj::write_json(value, strict);
}

// Compares structure rather than text: object members are matched by key in any order and arrays
// element by element, so {"a":1,"b":2} equals {"b":2,"a":1}. It decides whether a tool's input
// schema has changed since loading.
bool _json_value_equal(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !_json_value_equal(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!_json_value_equal(a[i], b[i])) return false;
    }
    return true;
  }
  // An object or array against any other kind of value is unequal.
  if (a.is_object() || b.is_object() || a.is_array() || b.is_array()) return false;
  return a == b;  // scalars: numbers by value
}

// ---- definition records ----

Json _definition_record(const Json& tool) {
  // The record holds only description (empty when not truthy) and parameters (an empty object when
  // no schema is listed). Loading and revalidation both build from it, so both sides of the schema
  // comparison follow the same rule.
  Json description = _field(tool, "description");
  Json schema = listed_input_schema(tool);
  Json record = Json::object();
  record["description"] = _truthy(description) ? description : Json("");
  record["parameters"] = schema.is_null() ? Json::object() : schema;  // Json copies are deep
  return record;
}

Json _raw_tool_definition(const Json& tool) {
  // A listing that is already an object is returned whole, with every field it has.
  if (tool.is_object()) return tool;
  // Not a record: the named fields that are not null (none, for a scalar).
  Json raw = Json::object();
  for (const char* key :
       {"name", "title", "description", "inputSchema", "outputSchema", "annotations", "_meta"}) {
    Json value = _field(tool, key);
    if (!value.is_null()) raw[key] = std::move(value);
  }
  return raw;
}

Async<Json> _load_server_definitions(Json requested, ToolPages pages, std::string server_name) {
  std::vector<Json> listed = co_await _all_server_tools(std::move(pages), std::move(server_name));
  std::map<std::string, const Json*> by_name;
  // For a name listed twice, the later listing replaces the earlier in the index. The pointers
  // stay valid because listed is not changed after this loop.
  for (const Json& tool : listed) {
    Json name = _field(tool, "name");
    // The index takes names as listed; a name that is not a text cannot be requested.
    if (name.is_string()) by_name[name.get<std::string>()] = &tool;
  }
  Json result = Json::object();
  // requested maps alias to tool name; an alias whose tool is no longer listed is left out of the
  // result.
  for (auto it = requested.begin(); it != requested.end(); ++it) {
    auto found = by_name.find(text_of(*it));
    if (found != by_name.end()) result[it.key()] = _definition_record(*found->second);
  }
  co_return result;
}

Async<Json> _load_server_definitions(Json requested, MCPSession session, std::string server_name) {
  co_return co_await _load_server_definitions(std::move(requested),
                                              session_tool_pages(std::move(session)),
                                              std::move(server_name));
}

// Returns a copy of the loaded map, or null outside a request's scope.
Json current_loaded_dravitch() {
  auto map = loaded_map_ptr();
  return map ? *map : Json(nullptr);
}

// The token is dropped: the new map stays for the rest of the current context, and
// end_mcp_tool_scope's reset later restores the value from before the scope.
void _publish_loaded_dravitch(Json map) { (void)loaded_dravitch.set(std::move(map)); }

// ---- loading ----

Async<Json> _find_server_tool(ToolPages pages, std::string server_name, std::string tool_name) {
  // Requires exactly one listing under the name, because with none the tool is gone and with two
  // the server could run either.
  std::vector<Json> listed = co_await _all_server_tools(std::move(pages), server_name);
  std::vector<const Json*> kept;
  for (const Json& tool : listed) {
    Json name = _field(tool, "name");
    if (name.is_string() && name.get_ref<const std::string&>() == tool_name) kept.push_back(&tool);
  }
  if (kept.empty()) {
    value_error("Tool '" + tool_name + "' is no longer listed by MCP server '" + server_name +
                "'. Refresh discovery and choose an available tool.");
  }
  if (kept.size() > 1) {
    value_error("MCP server '" + server_name + "' lists '" + tool_name +
                "' more than once; its identity is ambiguous.");
  }
  co_return *kept.front();
}

Async<Json> _find_server_tool(MCPSession session, std::string server_name, std::string tool_name) {
  co_return co_await _find_server_tool(session_tool_pages(std::move(session)),
                                       std::move(server_name), std::move(tool_name));
}

// Lists the server again and compares its current parameters with those recorded at load time. A
// failed listing throws "could not revalidate: <reason>", and any difference throws "loaded input
// schema has changed".
Async<void> _verify_loaded_schema(ToolPages pages, Json loaded, std::string server_name,
                                  std::string tool_name) {
  Json current;
  std::exception_ptr failure;
  std::string message;
  try {
    Json tool = co_await _find_server_tool(std::move(pages), server_name, tool_name);
    current = _definition_record(tool)["parameters"];
  } catch (const std::exception& e) {
    failure = std::current_exception();
    message = e.what();
  }
  if (failure) {
    throw _invocation_error(server_name, tool_name, "could not revalidate: " + message, failure);
  }
  // _field gives null when the loaded record is null, so a tool never loaded fails here unless the
  // identity check has already stopped it.
  if (!_json_value_equal(current, _field(loaded, "parameters"))) {
    throw _invocation_error(server_name, tool_name, "loaded input schema has changed");
  }
}

Async<void> _verify_loaded_schema(MCPSession session, Json loaded, std::string server_name,
                                  std::string tool_name) {
  co_await _verify_loaded_schema(session_tool_pages(std::move(session)), std::move(loaded),
                                 std::move(server_name), std::move(tool_name));
}

Async<Json> load_selected_mcp_tool(Json server_name_value, Json tool_name_value) {
  // 1. Only inside a request's scope.
  auto before = loaded_map_ptr();
  // A null pointer and a null value both mean no scope has been opened; begin_mcp_tool_scope sets
  // an empty object.
  if (!before || before->is_null()) {
    runtime_error("MCP tools can only be loaded during an active zandrop request.");
  }
  // Waits for readiness before reading the registry.
  co_await ensure_dravitch_ready();
  if (!server_name_value.is_string() || !tool_name_value.is_string() ||
      server_name_value.get_ref<const std::string&>().empty() ||
      tool_name_value.get_ref<const std::string&>().empty()) {
    value_error("Provide the exact non-empty MCP server_name and tool_name from discovery.");
  }
  const std::string server_name = server_name_value.get<std::string>();
  const std::string tool_name = tool_name_value.get<std::string>();
  SessionContext context = _session_context();
  // The alias is computed from the names, so the registry entry found under it must also name this
  // very server and tool to pass the next check.
  const std::string alias = mcp_tool_alias(server_name, tool_name);
  Json entry = registry_entry(context.cuvlandre, alias);
  if (!_registry_matches_identity(entry, server_name, tool_name)) {
    value_error("Unknown MCP tool '" + tool_name + "' on server '" + server_name +
                "'. Refresh MCP discovery and select a listed tool.");
  }
  if (_is_builtin_tool_name(alias)) {
    value_error("MCP tool identity '" + alias +
                "' conflicts with a built-in tool and cannot be loaded.");
  }
  // A longer function name would make the vendor refuse the request's next iteration whole.
  if (alias.size() > _MAX_MODEL_TOOL_NAME) {
    // The length is measured in bytes of the alias, which is pure ASCII.
    value_error("MCP tool '" + tool_name + "' on server '" + server_name +
                "' has a name too long to offer to models.");
  }
  if (!context.load_session) {
    runtime_error("MCP server '" + server_name +
                  "' is unavailable. Reconnect or reload its configuration.");
  }
  MCPSession session;
  std::exception_ptr failure;
  // A connection failure is rethrown after the handler as a LinkedError that keeps the original
  // exception as its cause.
  try {
    session = co_await context.load_session(server_name);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    throw LinkedError("Unable to connect to MCP server '" + server_name +
                          "'. Reconnect or reload its configuration.",
                      failure);
  }
  // Throws when the tool is no longer listed or is listed twice. _complete_tool_definition then
  // validates the schema and description, so nothing is published for a malformed tool.
  Json tool = co_await _find_server_tool(session, server_name, tool_name);
  Json definition = _complete_tool_definition(tool, server_name, tool_name, alias);
  // The record also carries the names, which _validate_registry_identity compares at invocation
  // time.
  Json loaded = _definition_record(tool);
  loaded["server_name"] = server_name;
  loaded["tool_name"] = tool_name;

  // The waits above let other tasks refresh the registry.
  SessionContext now = _session_context();
  if (!_registry_matches_identity(registry_entry(now.cuvlandre, alias), server_name, tool_name)) {
    runtime_error("MCP tool '" + tool_name + "' on server '" + server_name +
                  "' changed while loading.");
  }
  // A new map: one a reader already holds never changes under it.
  Json published = before->is_object() ? *before : Json::object();
  // Loading the same alias again replaces its record with the newer listing.
  published[alias] = std::move(loaded);
  _publish_loaded_dravitch(std::move(published));
  co_return definition;
}

// Keeps the aliases known to the registry in first-seen order; unknown and repeated aliases are
// skipped.
Json _requested_tools(const Json& registry, const std::vector<std::string>& aliases) {
  Json requested = Json::object();
  if (!registry.is_object()) return requested;
  for (const std::string& alias : aliases) {
    if (requested.contains(alias)) continue;
    auto it = registry.find(alias);
    if (it != registry.end()) requested[alias] = *it;
  }
  return requested;
}

// Produces {server: {alias: tool_name}}; entries without a text server_name are grouped under the
// empty name.
Json _group_requested_tools(const Json& requested) {
  Json grouped = Json::object();
  for (auto it = requested.begin(); it != requested.end(); ++it) {
    const std::string server = text_of(_field(*it, "server_name"));
    grouped[server][it.key()] = text_of(_field(*it, "tool_name"));
  }
  return grouped;
}

// Opens one session and fetches one listing per server. A server that fails leaves its aliases
// out, and the result maps each remaining alias to {description, parameters}.
Async<Json> ulbrisca_definitions(Json registry, std::vector<std::string> aliases,
                                 SessionLoader load_session) {
  Json grouped = _group_requested_tools(_requested_tools(registry, aliases));
  Json result = Json::object();
  for (auto it = grouped.begin(); it != grouped.end(); ++it) {
    Json definitions;
    try {
      MCPSession session = co_await load_session(it.key());
      definitions = co_await _load_server_definitions(*it, session, it.key());
    } catch (const std::exception&) {
      continue;  // that server's aliases stay out
    }
    for (auto d = definitions.begin(); d != definitions.end(); ++d) result[d.key()] = *d;
  }
  co_return result;
}

// ---- schemas and declarations ----

void _validate_input_schema(const Json& schema, const std::string& server_name,
                            const std::string& tool_name) {
  // The schema must be an object typed "object"; when none is listed, schema is null and the tool
  // is rejected. A schema such as {"type":"object","required":"x"} also fails because "required"
  // is not an array.
  bool valid = schema.is_object() && schema.contains("type") && schema["type"] == "object";
  if (valid) {
    Json properties = _field(schema, "properties");
    if (!properties.is_null()) {
      valid = properties.is_object();
      // valid && keeps the first false, so one property that is not an object fails the whole
      // schema.
      for (const Json& p : properties) valid = valid && p.is_object();
    }
  }
  if (valid) {
    auto it = schema.find("required");
    if (it != schema.end()) {
      valid = it->is_array();
      for (const Json& name : *it) valid = valid && name.is_string();
    }
  }
  if (valid) {
    auto it = schema.find("additionalProperties");
    if (it != schema.end()) valid = it->is_boolean() || it->is_object();
  }
  // Runs even after an earlier check has failed; either way the same ValueError follows.
  try {
    (void)_json_text(schema, JsonTextForm::STRICT);
  } catch (const platform::json::WriteError&) {
    valid = false;
  }
  if (!valid) {
    value_error("MCP tool '" + tool_name + "' on server '" + server_name +
                "' has a malformed input schema; refresh the server definition before loading it.");
  }
}

// Starts from the raw listing and overwrites name and callable_name with the alias, so the model
// calls the tool by alias. The listing's own name stays available as tool_name. A description that
// is truthy but not text throws TypeError.
Json _complete_tool_definition(const Json& tool, const std::string& server_name,
                               const std::string& tool_name, const std::string& alias) {
  Json definition = _raw_tool_definition(tool);
  Json schema = listed_input_schema(tool);
  _validate_input_schema(schema, server_name, tool_name);
  Json description = _field(tool, "description");
  if (!_truthy(description)) description = "";
  if (!description.is_string()) {
    type_error("MCP tool '" + tool_name + "' on '" + server_name + "' has an invalid description.");
  }
  definition["name"] = alias;
  definition["callable_name"] = alias;
  definition["server_name"] = server_name;
  definition["tool_name"] = tool_name;
  definition["description"] = std::move(description);
  definition["inputSchema"] = std::move(schema);
  return definition;
}

// Built once, and mirrors _validate_mcp_rationale: the pattern \S demands a non-blank text, and
// maxLength matches its character limit.
const Json& _mcp_rationale_schema() {
  static const Json schema = {
      {"type", "string"},
      {"description", "Explain why this MCP tool call is needed in 1 to " +
                          std::to_string(MCP_RATIONALE_MAX_LENGTH) +
                          " characters in imperative mood."},
      {"minLength", 1},
      {"maxLength", MCP_RATIONALE_MAX_LENGTH},
      {"pattern", "\\S"}};
  return schema;
}

// Wraps the tool's own schema under "arguments" beside the rationale, both required;
// parse_mcp_tool_call unwraps the same shape.
Json _provider_arguments_schema(const Json& input_schema) {
  Json properties = Json::object();
  properties["rationale"] = _mcp_rationale_schema();
  properties["arguments"] = input_schema;
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Json::array({"rationale", "arguments"});
  return schema;
}

// The description comes from the loaded definition, or from the registry metadata when that is not
// truthy. "generic" nests the declaration under "function", "gemini" takes it bare, and every
// other provider gets it flat with type "function".
Json _provider_schema(const std::string& alias, const Json& metadata, const Json& definition,
                      std::string_view provider) {
  Json description = _field(definition, "description");
  if (!_truthy(description)) description = _field(metadata, "description");
  Json base = Json::object();
  base["name"] = alias;
  base["description"] = std::move(description);
  base["parameters"] = _provider_arguments_schema(_field(definition, "parameters"));
  if (provider == "generic") {
    Json wrapped = Json::object();
    wrapped["type"] = "function";
    wrapped["function"] = std::move(base);
    return wrapped;
  }
  if (provider == "gemini") return base;
  Json flat = Json::object();
  flat["type"] = "function";
  for (auto it = base.begin(); it != base.end(); ++it) flat[it.key()] = std::move(*it);
  return flat;
}

// With no enabled list, no tools and no schemas are offered.
Async<ProviderDravitch> load_provider_dravitch(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  ProviderDravitch out;
  if (!enabled_tools) co_return out;
  SessionContext context = _session_context();
  static const Json empty = Json::object();
  const Json& registry = context.cuvlandre && context.cuvlandre->mcp_tool_registry.is_object()
                             ? context.cuvlandre->mcp_tool_registry
                             : empty;
  auto loaded_ptr = loaded_map_ptr();
  const Json& loaded = loaded_ptr && loaded_ptr->is_object() ? *loaded_ptr : empty;

  std::set<std::string, std::less<>> seen;
  for (std::string& name : *enabled_tools) {
    // Registry aliases named in the enabled list are dropped, so MCP tools are offered only after
    // being loaded; seen keeps one copy of each name, so ["read", "read"] gives ["read"].
    if (!_is_builtin_tool_name(name) && registry.contains(name)) continue;
    if (seen.insert(name).second) out.tool_names.push_back(std::move(name));
  }
  // A loaded alias that has left the registry, or that collides with a built-in name, gets neither
  // a schema nor a name.
  for (auto it = loaded.begin(); it != loaded.end(); ++it) {
    const std::string& alias = it.key();
    auto entry = registry.find(alias);
    if (entry == registry.end() || _is_builtin_tool_name(alias)) continue;
    out.provider_schemas.push_back(_provider_schema(alias, *entry, *it, provider));
    if (seen.insert(alias).second) out.tool_names.push_back(alias);
  }
  co_return out;
}

// ---- parsing and identity ----

std::string _validate_mcp_rationale(const Json& rationale) {
  // Length is counted in characters rather than bytes, and a text of only white space is blank.
  if (!rationale.is_string()) type_error("MCP tool call requires a string model rationale.");
  const std::string& text = rationale.get_ref<const std::string&>();
  if (unicode::strip(text).empty()) value_error("MCP tool call rationale must not be blank.");
  if (unicode::length(text) > MCP_RATIONALE_MAX_LENGTH) {
    value_error("MCP tool call rationale must be at most " +
                std::to_string(MCP_RATIONALE_MAX_LENGTH) + " characters.");
  }
  return text;
}

// Unwraps the shape from _provider_arguments_schema, returning a copy of the arguments object
// together with the validated rationale.
McpToolCall parse_mcp_tool_call(const Json& payload) {
  if (!payload.is_object()) {
    type_error("MCP tool arguments must be an object containing rationale and arguments.");
  }
  std::string rationale = _validate_mcp_rationale(_field(payload, "rationale"));
  auto it = payload.find("arguments");
  if (it == payload.end() || !it->is_object()) {
    type_error("MCP tool arguments must contain an arguments object.");
  }
  return McpToolCall{*it, std::move(rationale)};
}

// Names the tool for checks and messages. It prefers the loaded record, then the registry
// metadata, then the decoded alias; a missing server falls back to "unknown" and a missing tool to
// the alias. A value that is not text is shown as its JSON text.
std::pair<std::string, std::string> _tool_identity(const std::string& alias, const Json& loaded,
                                                   const Json& metadata) {
  const Json* source = _truthy(loaded) ? &loaded : _truthy(metadata) ? &metadata : nullptr;
  if (source) {
    Json server = _field(*source, "server_name");
    Json tool = _field(*source, "tool_name");
    auto as_text = [](const Json& v, const std::string& fallback) {
      if (v.is_null()) return fallback;
      return v.is_string() ? v.get<std::string>() : v.dump();
    };
    return {as_text(server, "unknown"), as_text(tool, alias)};
  }
  if (auto decoded = _decode_mcp_alias(alias)) return *decoded;
  return {"unknown", alias};
}

// True only for an object whose server_name and tool_name both equal the given texts; a number or
// missing field never matches.
bool _registry_matches_identity(const Json& metadata, const std::string& server_name,
                                const std::string& tool_name) {
  return metadata.is_object() && _field(metadata, "server_name") == server_name &&
         _field(metadata, "tool_name") == tool_name;
}

// Proceeds only when the loaded record, the alias recomputed from the names, and the current
// registry entry all agree on the same server and tool. A tool not loaded in this request has a
// null record and always fails with UNLOADED.
Json _validate_registry_identity(const std::string& alias, const Json& loaded,
                                 const Json& metadata, const std::string& server_name,
                                 const std::string& tool_name) {
  const bool ok = loaded.is_object() && _field(loaded, "server_name") == server_name &&
                  _field(loaded, "tool_name") == tool_name &&
                  alias == mcp_tool_alias(server_name, tool_name) &&
                  _registry_matches_identity(metadata, server_name, tool_name);
  if (!ok) throw _invocation_error(server_name, tool_name, UNLOADED);
  return metadata;
}

// Each part is redacted, giving "MCP tool 't' on server 's': <detail>.", with cause kept for the
// caller.
LinkedError _invocation_error(std::string_view server_name, std::string_view tool_name,
                              std::string_view detail, std::exception_ptr cause) {
  return LinkedError("MCP tool '" + _sanitize_secret_text(tool_name) + "' on server '" +
                         _sanitize_secret_text(server_name) +
                         "': " + _sanitize_secret_text(detail) + ".",
                     std::move(cause));
}

// ---- authorisation ----

McpInvocation _mcp_invocation_signature(const std::string& server_name,
                                        const std::string& tool_name, const Json& arguments) {
  // Canonical text makes the signature independent of key order and spacing, so a "g" approval
  // covers only the same server, tool and arguments.
  return {server_name, tool_name, _json_text(arguments, JsonTextForm::CANONICAL)};
}

// Returns nothing to let the call proceed, or a denial text. The checks run in order: both
// read-only flags set to true, the issue's yolo flag, refusal when unattended, an earlier "g"
// approval of the same signature, and finally a prompt. The choice "y" sets yolo for every later
// call on the issue, "g" remembers this signature, "r" denies with the given reason, and anything
// else denies.
Async<std::optional<std::string>> _authorize_mcp_invocation(Cuvlandre& state, Json metadata,
                                                            Json arguments,
                                                            std::string rationale) {
  // Only the server's own hint may waive the prompt: a classification guessed from the
  // server's descriptions could otherwise be steered by the server itself.
  if (is_exactly_true(_field(metadata, "read_only")) &&
      is_exactly_true(_field(metadata, "read_only_hint"))) {
    co_return std::nullopt;
  }
  Json& issue = state.workflow.issue;
  if (issue.is_object() && _truthy(_field(issue, "yolo"))) co_return std::nullopt;
  if (state.workflow.unattended) {
    runtime_error("MCP approval is unavailable; the tool cannot be executed without explicit approval.");
  }
  const std::string server_name = text_of(_field(metadata, "server_name"));
  const std::string tool_name = text_of(_field(metadata, "tool_name"));
  McpInvocation signature = _mcp_invocation_signature(server_name, tool_name, arguments);
  if (state.workflow.approved_mcp_invocations.contains(signature)) co_return std::nullopt;
  Quimbrel* tui = state.tui;
  if (!tui) {
    runtime_error(
        "MCP action approval is unavailable; the tool cannot be executed without explicit approval.");
  }
  std::string text = format_mcp_invocation(server_name, tool_name, arguments, rationale);
  auto [choice, reason] = co_await tui->request_mcp_tool_approval(std::move(text));
  if (choice == "y") {
    if (!state.workflow.issue.is_object()) state.workflow.issue = Json::object();
    state.workflow.issue["yolo"] = true;
    co_return std::nullopt;
  }
  if (choice == "g") {
    state.workflow.approved_mcp_invocations.insert(std::move(signature));
    co_return std::nullopt;
  }
  if (choice == "r") {
    std::string given = reason ? std::string(unicode::strip(*reason)) : std::string();
    co_return "MCP action denied by user. Reason: " + (given.empty() ? "No reason provided." : given);
  }
  co_return std::string("MCP action denied by user.");
}

// ---- invocation ----

Async<std::string> invoke_mcp_tool(std::string alias, Json arguments, std::string rationale,
                                   MCPAccessPolicy mcp_access_policy) {
  // Validation runs before any wait or lookup, so a bad rationale or non-object arguments throw at
  // once.
  _validate_mcp_rationale(Json(rationale));
  if (!arguments.is_object()) type_error("MCP tool arguments must be an object.");
  Json loaded = loaded_definition(alias);
  SessionContext context = _session_context();
  Json metadata = registry_entry(context.cuvlandre, alias);
  auto [server_name, tool_name] = _tool_identity(alias, loaded, metadata);
  // Holds when the loaded record, the registry and the alias agree; nothing has waited yet.
  metadata = _validate_registry_identity(alias, loaded, metadata, server_name, tool_name);

  // Under any other policy, only tools whose metadata has read_only set to true may run, and the
  // denial comes back as text rather than an exception.
  if (mcp_access_policy != MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION &&
      !is_exactly_true(_field(metadata, "read_only"))) {
    co_return std::string("MCP tool invocation denied: policy permits read-only tools only.");
  }
  if (!context.load_session) throw _invocation_error(server_name, tool_name, "server is unavailable");
  if (context.cuvlandre && context.cuvlandre->tui) {
    // Shown while the session loads and the call runs.
    context.cuvlandre->tui->spinner_action = "executing " + server_name + "." + tool_name;
  }
  MCPSession session = co_await _load_invocation_session(context.load_session, server_name, tool_name);
  co_await _verify_loaded_schema(session, loaded, server_name, tool_name);

  // The registry is read again after the session wait, so a refresh in the meantime that dropped
  // or renamed the tool stops the call here.
  metadata = _validate_registry_identity(alias, loaded,
                                         registry_entry(_session_context().cuvlandre, alias),
                                         server_name, tool_name);
  // Any failure inside approval, including refusal when unattended or without an application, is
  // wrapped as "approval failed: <reason>".
  std::optional<std::string> denial;
  {
    std::exception_ptr failure;
    std::string message;
    try {
      if (!context.cuvlandre) runtime_error("MCP action approval is unavailable; the tool cannot be executed without explicit approval.");
      denial = co_await _authorize_mcp_invocation(*context.cuvlandre, metadata, arguments, rationale);
    } catch (const std::exception& e) {
      failure = std::current_exception();
      message = e.what();
    }
    if (failure) throw _invocation_error(server_name, tool_name, "approval failed: " + message, failure);
  }
  // A denial goes back to the model as the tool's text instead of an error.
  if (denial) co_return *denial;

  (void)_validate_registry_identity(alias, loaded,
                                    registry_entry(_session_context().cuvlandre, alias),
                                    server_name, tool_name);
  // The identity and schema are checked again after approval, which can wait on the developer for
  // a long time, so the call runs only against what was approved.
  co_await _verify_loaded_schema(session, loaded, server_name, tool_name);
  co_await _raise_if_invocation_cancelled();
  Json result = co_await _call_mcp_server(session, tool_name, arguments, server_name);
  co_return _tool_result_text(result, server_name, tool_name);
}

// ---- redaction, approval text, log line ----

std::string _sanitize_secret_text(std::string_view text) {
  // Each rule works on the previous rule's output.
  std::string out(text);
  for (const TextRule& rule : secret_text_patterns()) {
    out = rule.pattern.sub(rule.replacement, out);
  }
  return out;
}

// A value under a sensitive key is replaced whole, objects included. Array elements carry no key,
// so only the text rules apply to them. {"password":"x","q":"Bearer abc"} becomes
// {"password":"[REDACTED]","q":"Bearer [REDACTED]"}.
Json _sanitize_invocation_value(const Json& value, std::string_view key) {
  if (!key.empty() && sensitive_argument_key().search(key)) return "[REDACTED]";
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      out[it.key()] = _sanitize_invocation_value(*it, it.key());
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(_sanitize_invocation_value(e, ""));
    return out;
  }
  if (value.is_string()) return _sanitize_secret_text(value.get_ref<const std::string&>());
  return value;
}

// Redacts before cutting, so the cut cannot split a secret into pieces the rules no longer match.
// The cut counts characters.
std::string _bounded_rationale_display(std::string_view rationale) {
  std::string redacted = _sanitize_secret_text(rationale);
  return std::string(unicode::slice(redacted, 0, std::ptrdiff_t(MCP_RATIONALE_MAX_LENGTH)));
}

std::string format_mcp_invocation(const std::string& server_name, const std::string& tool_name,
                                  const Json& arguments, const std::string& rationale) {
  // Arguments are redacted twice: first by key, and then the written JSON text passes through the
  // text rules.
  const std::string json =
      _json_text(_sanitize_invocation_value(arguments), JsonTextForm::DISPLAY);
  // Escape sequences in a name or a rationale could hide what the developer approves.
  std::string text = "Server: " + escape_control_characters(_sanitize_secret_text(server_name)) +
                     "\nTool: " + escape_control_characters(_sanitize_secret_text(tool_name)) +
                     "\nArguments: " + escape_control_characters(_sanitize_secret_text(json)) +
                     "\n\nReason: " +
                     escape_control_characters(_bounded_rationale_display(rationale));
  // The whole text is cut to _INVOCATION_DISPLAY_LIMIT characters, with a marker added to show the
  // cut.
  if (unicode::length(text) > _INVOCATION_DISPLAY_LIMIT) {
    text = std::string(unicode::slice(text, 0, std::ptrdiff_t(_INVOCATION_DISPLAY_LIMIT))) +
           "\u2026 [truncated]";
  }
  return text;
}

std::string _literal_form(const Json& value) {
  std::string out;
  write_literal(value, out);
  return out;
}

// Arguments {"q":"x"} for server "srv" and tool "find" give "[TOOL] srv.find(q='x')". Arguments
// that are not an object give empty parentheses.
std::string _mcp_tool_call_line(const std::string& server_name, const std::string& tool_name,
                                const Json& arguments) {
  Json redacted = _sanitize_invocation_value(arguments);
  std::string entries;
  bool first = true;
  for (auto it = redacted.begin(); redacted.is_object() && it != redacted.end(); ++it) {
    if (!first) entries += ", ";
    first = false;
    entries += escape_control_characters(_sanitize_secret_text(it.key()));
    entries += '=';
    entries += _literal_form(*it);
  }
  return "[TOOL] " + escape_control_characters(_sanitize_secret_text(server_name)) + "." +
         escape_control_characters(_sanitize_secret_text(tool_name)) + "(" + entries + ")";
}

void _log_mcp_tool_call(const std::string& server_name, const std::string& tool_name,
                        const Json& arguments) {
  log()->info("{}", _mcp_tool_call_line(server_name, tool_name, arguments));
}

// ---- result text ----

TextBlocks _extract_text_blocks(const Json& content) {
  // Only blocks typed "text" count, and other blocks are skipped silently, including non-objects,
  // whose type reads as null. A text block whose text is not a string sets malformed instead.
  TextBlocks out;
  for (const Json& block : content) {
    if (_field(block, "type") != "text") continue;
    Json text = _field(block, "text");
    if (text.is_string()) out.texts.push_back(text.get<std::string>());
    else out.malformed = true;
  }
  return out;
}

// Error results get a prefix naming the tool and server. Statements starting with "returned "
// become a sentence naming them, and any other non-error text is returned as it stands.
std::string _format_result_message(const std::string& text, const std::string& server_name,
                                   const std::string& tool_name, bool is_error) {
  const std::string server = _sanitize_secret_text(server_name);
  const std::string tool = _sanitize_secret_text(tool_name);
  if (is_error) {
    return "MCP server reported an error for tool '" + tool + "' on server '" + server + "': " + text;
  }
  if (text.starts_with("returned ")) {
    return "MCP tool '" + tool + "' on server '" + server + "' " + text + ".";
  }
  return text;
}

// Blocks are joined by newlines, and the note about a malformed block follows on its own line.
std::string _format_text_blocks(const std::vector<std::string>& text_blocks, bool malformed_text,
                                const std::string& server_name, const std::string& tool_name,
                                bool is_error) {
  std::string joined;
  for (std::size_t i = 0; i < text_blocks.size(); ++i) {
    if (i) joined += '\n';
    joined += text_blocks[i];
  }
  std::string message = _format_result_message(joined, server_name, tool_name, is_error);
  if (malformed_text) {
    message += '\n';
    message += _format_result_message(
        "returned malformed text content; malformed block was omitted", server_name, tool_name,
        is_error);
  }
  return message;
}

// Either isError or is_error marks an error. Content [{"type":"image"}] yields "MCP tool 't' on
// server 's' returned no text content (non-text and structured content is unsupported)."
std::string _tool_result_text(const Json& result, const std::string& server_name,
                              const std::string& tool_name) {
  Json content = _field(result, "content");
  const bool is_error = _truthy(_field(result, "isError")) || _truthy(_field(result, "is_error"));
  auto message = [&](const char* statement) {
    return _format_result_message(statement, server_name, tool_name, is_error);
  };
  if (content.is_null()) return message("returned no text content; result content is unavailable");
  if (!content.is_array()) return message("returned malformed content; expected a list of content blocks");
  TextBlocks blocks = _extract_text_blocks(content);
  if (!blocks.texts.empty()) {
    return _format_text_blocks(blocks.texts, blocks.malformed, server_name, tool_name, is_error);
  }
  if (blocks.malformed) return message("returned malformed text content");
  return message("returned no text content (non-text and structured content is unsupported)");
}

}  // namespace zelpar::ai
