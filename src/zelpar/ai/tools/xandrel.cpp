/*
 * Reads one resource from a configured MCP server for the model and answers with compact JSON.
 * xandrel checks the URI, opens the server's session and calls read_resource with the MCP call
 * timeout. It then maps each item of the response's "contents" through _serialize_content. That
 * function keeps the metadata from _content_metadata plus one payload: the text, else the Base64
 * blob, else XANDREL_NO_PAYLOAD. Failures answer with fixed sentences instead of raising.
 */
#include "zelpar/ai/tools/xandrel.hpp"

#include "platform/json/writer.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/tools/yorbick.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace zelpar::ai::tools {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("zelpar.ai.tools.xandrel"); }

// Each row gives the output key and the names response_field searches for it; mimeType is also
// found under "mime_type".
constexpr std::array<FieldSources, 2> CONTENT_METADATA_FIELDS = {{
    {"uri", {"uri", ""}},
    {"mimeType", {"mimeType", "mime_type"}},
}};

std::string shown(const Json& value) {
  return escape_control_characters(value.is_string() ? value.get<std::string>() : value.dump());
}

}  // namespace

Json _content_metadata(const Json& content) {
  Json record = Json::object();
  for (const FieldSources& row : CONTENT_METADATA_FIELDS) {
    Json found = response_field(content, row.sources);
    // A field the item lacks is left out rather than written as null.
    if (!found.is_null()) record[std::string(row.key)] = std::move(found);
  }
  return record;
}

Json _serialize_content(const Json& item) {
  Json record = _content_metadata(item);
  const Json text = response_field(item, {"text"});
  const Json blob = response_field(item, {"blob"});
  // When an item has both a text and a blob, only the text is kept.
  if (text.is_string()) {
    record["text"] = text;
  } else if (blob.is_string()) {
    // The MCP client hands results over as JSON: a blob is already the server's Base64 text.
    record["blob_base64"] = blob;
  } else {
    record["content"] = XANDREL_NO_PAYLOAD;
  }
  return record;
}

Async<std::string> xandrel(Json server, Json uri) {
  log()->info("[TOOL] xandrel('{}')", shown(server));
  // A URI that is not a string, or holds only whitespace, is answered before any session is
  // opened; the server value is not checked here.
  if (!uri.is_string() || platform::unicode::strip(uri.get_ref<const std::string&>()).empty()) {
    co_return std::string("A non-empty resource URI is required.");
  }
  try {
    MCPSession session = co_await configured_mcp_session(std::move(server));
    Json result = co_await session->read_resource(uri.get<std::string>(), _mcp_call_timeout_seconds());
    const Json contents = response_field(result, {"contents"});
    // Any shape of "contents" other than an array gets this answer, including when it is missing.
    if (!contents.is_array()) co_return std::string("MCP server returned an invalid resource response.");
    Json records = Json::array();
    for (const Json& item : contents) records.push_back(_serialize_content(item));
    co_return platform::json::write_json(Json{{"contents", std::move(records)}},
                                         platform::json::compact_raw_style());
  } catch (const UnconfiguredMCPServerError&) {
    co_return std::string("MCP server is not configured.");
  } catch (const std::exception&) {
    co_return std::string("Unable to read the requested MCP resource.");
  }
}

}  // namespace zelpar::ai::tools
