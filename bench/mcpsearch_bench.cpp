// The MCP searches' own work around their model call (the call itself scripted and
// immediate): the resource search over cached catalogues of 5 servers with 1,000 resources
// each (target: under 20 ms) and the tool search over 1,000 registry entries (target: under
// 10 ms): prompt built, the answer parsed, candidates verified and classifications written.
#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/tools/goravine.hpp"
#include "zelpar/ai/tools/prindavel.hpp"
#include "zelpar/state.hpp"

#include <string>

namespace {

using namespace zelpar;
namespace rt = platform::runtime;
namespace gm = ai::tools::goravine_module;
namespace pm = ai::tools::prindavel_module;

// The setup stays outside the timed loop. It registers five stdio servers and caches 1000
// resources for each. Each iteration then reloads the catalogues, builds the prompt from their
// metadata, and parses and verifies the candidates.
Async<void> resource_rounds(benchmark::State* state) {
  Cuvlandre& s = get_state();
  for (int server = 0; server < 5; ++server) {
    const std::string name = "server" + std::to_string(server);
    s.mcp_servers[name] = {{"type", "stdio"}, {"command", "unused"}};
    Json records = Json::array();
    for (int i = 0; i < 1000; ++i) {
      records.push_back({{"server_name", name},
                         {"uri", "file:///project/docs/" + name + "/page" + std::to_string(i) + ".md"},
                         {"name", "page" + std::to_string(i)},
                         {"title", "Page " + std::to_string(i) + " of the handbook"},
                         {"description", "A section of the handbook about topic " + std::to_string(i) +
                                             ", with examples and references."},
                         {"mimeType", "text/markdown"},
                         {"size", 4096 + i}});
    }
    // The cache key is the same name that mcp_servers uses, so each server has a catalogue to
    // load.
    s.mcp_resource_cache[name] = std::move(records);
  }
  Json candidates = Json::array();
  // i % 5 covers all five servers twice. The page numbers are i * 97, from 0 to 873, all below
  // 1000, so every URI names a cached resource. For example, i=3 gives server3/page291.md.
  for (int i = 0; i < 10; ++i) {
    candidates.push_back({{"server_name", "server" + std::to_string(i % 5)},
                          {"uri", "file:///project/docs/server" + std::to_string(i % 5) + "/page" +
                                      std::to_string(i * 97) + ".md"}});
  }
  // The reply is built once, as an array holding one object with the candidates, and no model is
  // called. Only its parsing is repeated in the loop.
  const Json answer = Json::array({Json{{"candidates", candidates}}});
  for (auto _ : *state) {
    // Catalogue loading counts toward each iteration's time.
    gm::ResourceCatalogs catalogs = co_await gm::_load_resource_catalogs();
    std::string prompt = gm::_build_search_prompt("find the handbook pages about deployment",
                                                  gm::_metadata_text(gm::_catalog_lists(catalogs)));
    Json matches = gm::_verified_matches(gm::_parse_candidates(answer), gm::_catalog_lists(catalogs));
    benchmark::DoNotOptimize(prompt);
    benchmark::DoNotOptimize(matches);
  }
}

void BM_GoravineAroundTheModelCall(benchmark::State& state) {
  reset_state();
  // The whole timing loop runs inside this single rt::run, since the coroutine drives the
  // benchmark state through a pointer.
  rt::run(resource_rounds(&state));
}
BENCHMARK(BM_GoravineAroundTheModelCall)->Unit(benchmark::kMillisecond);

void BM_PrindavelAroundTheModelCall(benchmark::State& state) {
  reset_state();
  Json& registry = get_state().mcp_tool_registry;
  for (int i = 0; i < 1000; ++i) {
    const std::string server = "server" + std::to_string(i % 5);
    const std::string tool = "tool" + std::to_string(i);
    Json entry = {{"server_name", server},
                  {"tool_name", tool},
                  {"description", "Does thing " + std::to_string(i) + " with files, issues or tickets."}};
    // Every third entry gets read_only_hint. The hint is true when i is also even (0, 6, 12) and
    // false when i is odd (3, 9). The other entries have no hint, so verification meets both
    // cases.
    if (i % 3 == 0) entry["read_only_hint"] = i % 2 == 0;
    registry[ai::mcp_tool_alias(server, tool)] = std::move(entry);
  }
  Json candidates = Json::array();
  // The tool numbers are i * 101, from 0 to 909, so each one was registered. The server (i * 101)
  // % 5 matches the registration's rule for that tool. For example, i=2 gives tool202 on server2.
  for (int i = 0; i < 10; ++i) {
    candidates.push_back({{"server_name", "server" + std::to_string((i * 101) % 5)},
                          {"tool_name", "tool" + std::to_string(i * 101)},
                          {"read_only_guess", i % 2 == 0}});
  }
  const Json answer = Json::array({Json{{"candidates", candidates}}});
  for (auto _ : state) {
    // The prompt is rebuilt from all 1000 registry entries on every iteration.
    std::string prompt = pm::_build_search_prompt("open a ticket for the failing build", registry);
    Json matches = pm::_verified_matches(pm::_parse_candidates(answer), registry);
    benchmark::DoNotOptimize(prompt);
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BM_PrindavelAroundTheModelCall)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
