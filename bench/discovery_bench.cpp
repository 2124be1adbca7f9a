// Discovery of one server's tools into the registry, on the loop: 100 pages of 100 tools.
// "Naive" is the insertion the registry had before (operator[] per entry), for comparison.
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/dravitch.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using zelpar::Json;

// Tool names carry the page number, so they are unique across pages; the cursor to the next page
// is set only while page + 1 < pages, so the last page (page 99 of 100) has none and discovery
// stops there.
Json page_of(int page, int per_page, int pages) {
  Json tools = Json::array();
  for (int i = 0; i < per_page; ++i)
    tools.push_back({{"name", "tool_" + std::to_string(page) + "_" + std::to_string(i)},
                     {"description", "A tool."},
                     {"inputSchema", {{"type", "object"}}}});
  Json out = {{"tools", tools}};
  if (page + 1 < pages) out["nextCursor"] = "c" + std::to_string(page + 1);
  return out;
}

platform::Async<Json> serve_page(int page, int per_page, int count) {
  co_return page_of(page, per_page, count);
}

zelpar::ai::ToolPages pages(int per_page, int count) {
  // The cursor is parsed by dropping its first character, e.g. "c7" gives page 7; no cursor means
  // the first page.
  return [per_page, count](std::optional<std::string> cursor) {
    return serve_page(cursor ? std::stoi(cursor->substr(1)) : 0, per_page, count);
  };
}

void BM_DiscoverTenThousandTools(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh registry each iteration, so every run inserts all 10,000 tools into an empty object.
    Json registry = Json::object();
    platform::runtime::run(zelpar::ai::_refresh_mcp_server_tools(registry, "server", pages(100, 100)));
    benchmark::DoNotOptimize(registry);
  }
}

void BM_NaiveInsertTenThousand(benchmark::State& state) {
  for (auto _ : state) {
    Json registry = Json::object();
    for (int i = 0; i < 10000; ++i)
      registry[zelpar::ai::mcp_tool_alias("server", "tool_" + std::to_string(i))] = {{"server_name", "server"}};
    benchmark::DoNotOptimize(registry);
  }
}

BENCHMARK(BM_DiscoverTenThousandTools)->Unit(benchmark::kMillisecond);
// Fixed at three iterations: 10,000 insertions into one object per run.
BENCHMARK(BM_NaiveInsertTenThousand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
