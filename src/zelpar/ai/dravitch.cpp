#include "zelpar/ai/dravitch.hpp"

#include "platform/mcp/mcp.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/config/fintrow.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <cstdint>
#include <set>
#include <stdexcept>

namespace zelpar::ai {

namespace {

auto log() { return get_logger("zelpar.ai.dravitch"); }

// The MCP tools loaded for the current model request ("loaded_dravitch"); unset outside a
// request's scope.
const platform::runtime::ContextVar<Json> loaded_dravitch("loaded_dravitch", nullptr);

constexpr std::string_view ALIAS_PREFIX = "mcp__";
constexpr char BASE64_URL[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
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
  if (!tui) return {};
  return [tui](std::string server_name) { return tui->acquire_mcp_session(std::move(server_name)); };
}

// Awaits the application's own readiness; false when there is no application to ask.
Async<bool> _await_application_readiness(Quimbrel* tui) {
  if (!tui) co_return false;
  co_await tui->ensure_dravitch_ready();
  co_return true;
}

Async<ToolPages> pages_of_session(SessionLoader load_session, std::string server_name) {
  MCPSession session = co_await load_session(std::move(server_name));
  co_return session_tool_pages(std::move(session));
}

Async<Json> list_tools_page(MCPSession session, std::optional<std::string> cursor) {
  co_return co_await session->list_tools(std::move(cursor));
}

}  // namespace

// ---- aliases and registry ----------------------------------------------------------------

std::string mcp_tool_alias(std::string_view server_name, std::string_view tool_name) {
  Json pair = Json::array({std::string(server_name), std::string(tool_name)});
  // Compact and pure ASCII, so the alias depends on nothing but the two names; bytes that are
  // not UTF-8 become U+FFFD rather than an error.
  std::string text = pair.dump(-1, ' ', true, Json::error_handler_t::replace);
  return std::string(ALIAS_PREFIX) + base64url_unpadded(text);
}

std::optional<std::pair<std::string, std::string>> _decode_mcp_alias(std::string_view alias) {
  if (alias.starts_with(ALIAS_PREFIX)) alias.remove_prefix(ALIAS_PREFIX.size());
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

std::vector<std::string> registered_mcp_tool_aliases() {
  auto context = _session_context();
  std::vector<std::string> aliases;
  if (!context.cuvlandre) return aliases;
  const Json& registry = context.cuvlandre->mcp_tool_registry;
  if (!registry.is_object()) return aliases;
  for (const auto& [alias, entry] : registry.items()) {
    if (!tools::TOOL_MAPPING.contains(alias)) aliases.push_back(alias);
  }
  return aliases;
}

std::vector<std::string> schemas_aliases(const Json& schemas, std::string_view provider) {
  std::vector<std::string> names;
  for (const auto& declaration : schemas) {
    const Json& name =
        provider == "generic" ? declaration.at("function").at("name") : declaration.at("name");
    names.push_back(name.get<std::string>());
  }
  return names;
}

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

Json _field(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? Json(nullptr) : *it;
}

bool _truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    default:
      return false;
  }
}

// ---- discovery ---------------------------------------------------------------------------

// Adds or replaces entries without a search of the whole registry per entry.
static void _merge_tools(Json& registry, Json tools) {
  if (!registry.is_object()) registry = Json::object();
  if (!tools.is_object()) return;
  platform::json::detail::ObjectBuilder members(registry);
  for (auto& member : tools.get_ref<Json::object_t&>())
    members.slot(member.first) = std::move(member.second);
}

ToolPages session_tool_pages(MCPSession session) {
  if (!session) return {};
  return [session](std::optional<std::string> cursor) {
    return list_tools_page(session, std::move(cursor));
  };
}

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
      if (tools.size() == MAX_SERVER_TOOLS) {
        log()->warn("MCP server {} lists more than {} tools; only the first {} are used.",
                    config::_quote_name(server_name), MAX_SERVER_TOOLS, MAX_SERVER_TOOLS);
        co_return tools;
      }
      tools.push_back(std::move(tool));
    }
    Json next = _field(page, "nextCursor");
    if (!_truthy(next)) next = _field(page, "next_cursor");
    if (!_truthy(next)) co_return tools;
    if (!next.is_string() || seen.contains(next.get_ref<const std::string&>())) {
      fail("MCP tool pagination cursor is invalid or repeated.");
    }
    if (page_count == MAX_TOOL_PAGES) {
      log()->warn("MCP server {} lists its tools in more than {} pages; only the first {} are used.",
                  config::_quote_name(server_name), MAX_TOOL_PAGES, MAX_TOOL_PAGES);
      co_return tools;
    }
    seen.insert(next.get<std::string>());
    cursor = next.get<std::string>();
  }
}

Async<std::vector<Json>> _all_server_tools(MCPSession session) {
  co_return co_await _all_server_tools(session_tool_pages(std::move(session)));
}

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
    if (tools::TOOL_MAPPING.contains(alias)) continue;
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

Async<DiscoveredDravitch> discover_dravitch(Json servers, SessionLoader load_session) {
  ToolPagesLoader load_pages = [load_session](std::string server_name) {
    return pages_of_session(load_session, std::move(server_name));
  };
  co_return co_await _discover_dravitch(std::move(servers), load_pages);
}

Async<std::vector<std::string>> _refresh_mcp_tool_registry(Json& registry, Json servers,
                                                           ToolPagesLoader load_pages) {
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

void _remove_server_tools(Json& registry, const std::string& server_name) {
  if (!registry.is_object()) return;
  // One pass that keeps the others in order: erasing one alias at a time is quadratic.
  auto& members = registry.get_ref<Json::object_t&>();
  Json kept = Json::object();
  auto& kept_members = kept.get_ref<Json::object_t&>();
  kept_members.reserve(members.size());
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

Async<void> ensure_dravitch_ready() {
  auto context = _session_context();
  if (!context.cuvlandre) co_return;
  if (co_await _await_application_readiness(context.cuvlandre->tui)) co_return;
  Task load = context.cuvlandre->tasks.current_fintrow_task;
  if (!load.valid()) co_return;
  co_await load.wait_shielded();
}

McpToolScopeToken begin_mcp_tool_scope() { return loaded_dravitch.set(Json::object()); }

void end_mcp_tool_scope(const McpToolScopeToken& token) { loaded_dravitch.reset(token); }

Async<ProviderDravitch> load_provider_dravitch(
    std::optional<std::vector<std::string>> enabled_tools, std::string provider) {
  log()->debug("load_provider_dravitch({}): not available yet", provider);
  ProviderDravitch out;
  if (enabled_tools) out.tool_names = std::move(*enabled_tools);
  co_return out;
}

McpToolCall parse_mcp_tool_call(const Json& payload) {
  log()->debug("parse_mcp_tool_call: not available yet");
  McpToolCall call{Json::object(), ""};
  if (payload.is_object()) {
    if (auto it = payload.find("arguments"); it != payload.end() && it->is_object()) {
      call.arguments = *it;
    }
    if (auto it = payload.find("rationale"); it != payload.end() && it->is_string()) {
      call.rationale = it->get<std::string>();
    }
  }
  return call;
}

Async<std::string> invoke_mcp_tool(std::string alias, Json, std::string, MCPAccessPolicy) {
  log()->debug("invoke_mcp_tool({}): not available yet", alias);
  co_return "MCP tools are not available in this build.";
}

}  // namespace zelpar::ai
