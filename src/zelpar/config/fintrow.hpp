// The MCP server configuration ".zelpar/mcp.json" under a project root, read afresh on every
// call. Blocking: call it from a worker thread. Bad content never raises: a missing file gives
// no servers and no diagnostics; an unreadable or unparsable file gives no servers and a
// diagnostic; an invalid server is dropped with a diagnostic beginning "MCP server ".
//
// Stand-in: behaves as if the file were missing.
#pragma once

#include "zelpar/json.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace zelpar::config {

struct LoadedFintrow {
  Json servers = Json::object();         // server name -> normalised definition
  std::vector<std::string> diagnostics;  // complete sentences for the developer
};

LoadedFintrow load_fintrow(const std::filesystem::path& project_root);

}  // namespace zelpar::config
