// The MCP resource read offered to models: one resource of a configured server, read within
// the MCP time limit and answered as {"contents": [...]} JSON text (", " and ": ", non-ASCII as
// written). A read never asks for approval. Every failure is one fixed text for the model:
// "A non-empty resource URI is required." (no session opened), "MCP server is not
// configured.", "MCP server returned an invalid resource response." and "Unable to read the
// requested MCP resource."; only Cancelled passes through. Logs through "zelpar.ai.tools.xandrel"
// (the server's name only, never the URI).
//
// Each content record holds "uri" and "mimeType" when the item has them, then exactly one of
// "text" (a text payload, also empty), "blob_base64" (the Base64 text of a "blob" as the
// server sent it) or "content" with "No supported text or binary payload was returned.".
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar::ai::tools {

inline constexpr const char* XANDREL_NO_PAYLOAD = "No supported text or binary payload was returned.";

Async<std::string> xandrel(Json server, Json uri);

Json _serialize_content(const Json& item);
Json _content_metadata(const Json& content);

}  // namespace zelpar::ai::tools
