// The caps on an MCP server's tool listing name the server in their warning on every way the
// listing is used: a tool's load, an invocation's schema check and the definitions loader.
#include "support/zelpar_logs.hpp"
#include "zelpar/ai/dravitch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace zelpar;
using namespace zelpar::ai;
namespace rt = platform::runtime;

// One page of `tools` tools ("t0" first) when `endless` is false; otherwise pages of one tool
// each ("t0" first) with a new cursor every time, without end.
ToolPages listing(std::size_t tools, bool endless) {
  return [tools, endless](std::optional<std::string> cursor) -> Async<Json> {
    Json page = {{"tools", Json::array()}};
    if (endless) {
      page["tools"].push_back({{"name", cursor ? "t" + *cursor : "t0"}});
      page["nextCursor"] = "c" + cursor.value_or("");
      co_return page;
    }
    for (std::size_t i = 0; i < tools; ++i) page["tools"].push_back({{"name", "t" + std::to_string(i)}});
    co_return page;
  };
}

TEST(ToolListCaps, EachWarningNamesTheServer) {
    using Use = std::function<Async<Json>(ToolPages)>;
  const std::string server = "srv", tool = "t0";
  const std::vector<std::pair<std::string, Use>> uses = {
      {"a tool's load and an invocation's schema check",
       [&](ToolPages pages) { return _find_server_tool(std::move(pages), server, tool); }},
      {"the definitions loader",
       [&](ToolPages pages) { return _load_server_definitions(Json{{"mcp__srv__t0", tool}}, std::move(pages), server); }},
  };
  const std::vector<std::pair<ToolPages, std::string>> listings = {
      {listing(MAX_SERVER_TOOLS + 1, false),
       "MCP server 'srv' lists more than 10000 tools; only the first 10000 are used."},
      {listing(0, true), "MCP server 'srv' lists its tools in more than 100 pages; only the first 100 are used."},
  };
  for (const auto& [what, use] : uses) {
    for (const auto& [pages, warning] : listings) {
      SCOPED_TRACE(what + ": " + warning);
      test_support::LogCapture log({"zelpar.ai.dravitch"});
      rt::run(use(pages));
      EXPECT_EQ(log.at(spdlog::level::warn), std::vector<std::string>{warning});
    }
  }
}

}  // namespace
