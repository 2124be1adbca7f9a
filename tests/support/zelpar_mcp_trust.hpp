// Trusting a project's MCP servers the way the developer's "Y" does, for tests that start
// servers from a project's ".zelpar/mcp.json". Needs zelpar_core.
#pragma once

#include "platform/json/json.hpp"
#include "zelpar/config/fintrow.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace test_support {

// Records in "$HOME/.zelpar.json" (created 0600 when missing, other settings kept) the trust
// for the servers that `project_root`'s ".zelpar/mcp.json" names now. Call it after writing
// the file (and again after changing it); HOME must already point at the test's home folder.
inline void trust_project_mcp_servers(const std::filesystem::path& project_root) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home != nullptr && *home != '\0') << "HOME is not set";
  const std::filesystem::path settings_path = std::filesystem::path(home) / ".zelpar.json";
  zelpar::Json settings = zelpar::Json::object();
  if (std::ifstream in(settings_path, std::ios::binary); in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty()) settings = platform::json::parse_strict(text);
  }
  const auto loaded = zelpar::config::load_fintrow(project_root, /*expand=*/false);
  zelpar::config::record_fintrow_trust(settings, project_root, loaded.written);
  platform::json::atomic_write(settings_path, platform::json::dump_file(settings),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace test_support
