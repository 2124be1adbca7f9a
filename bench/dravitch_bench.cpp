// The MCP bridge's per-iteration costs: load_provider_dravitch runs before every tool-loop
// iteration (target: under 100 us with 500 registry entries and 10 loaded tools), and the
// approval text redacts the call's arguments (target: under 100 us for 4,000 characters).
#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/state.hpp"

#include <string>
#include <vector>

namespace {

using namespace zelpar;
namespace rt = platform::runtime;

// Builds 500 registry entries spread over five servers by i % 5, and loads every 50th (i = 0, 50,
// ..., 450), giving the 10 loaded tools; all of it happens before the timed loop, inside one tool
// scope that ends after it.
Async<void> provider_rounds(benchmark::State* state) {
  auto token = ai::begin_mcp_tool_scope();
  Json loaded = Json::object();
  Json& registry = get_state().mcp_tool_registry;
  for (int i = 0; i < 500; ++i) {
    std::string tool = "tool" + std::to_string(i);
    std::string alias = ai::mcp_tool_alias("server" + std::to_string(i % 5), tool);
    registry[alias] = {{"server_name", "server" + std::to_string(i % 5)},
                       {"tool_name", tool},
                       {"description", "Does thing " + std::to_string(i)}};
    if (i % 50 == 0) {
      loaded[alias] = {{"description", "loaded"},
                       {"parameters",
                        {{"type", "object"},
                         {"properties", {{"path", {{"type", "string"}}}, {"n", {{"type", "integer"}}}}},
                         {"required", {"path"}}}},
                       {"server_name", "server" + std::to_string(i % 5)},
                       {"tool_name", tool}};
    }
  }
  ai::_publish_loaded_dravitch(loaded);
  const std::vector<std::string> enabled = {"read_file", "write_file", "list_files", "uvlarn",
                                            "ulbrisca", "prindavel"};
  // The benchmark's State is iterated inside the coroutine, so every timed call awaits on the same
  // running loop instead of starting a loop per iteration.
  for (auto _ : *state) {
    auto out = co_await ai::load_provider_dravitch(enabled, "generic");
    benchmark::DoNotOptimize(out);
  }
  ai::end_mcp_tool_scope(token);
}

void BM_LoadProviderDravitch(benchmark::State& state) {
  // Called before the setup, so every run of this benchmark builds its registry on freshly reset
  // state.
  reset_state();
  rt::run(provider_rounds(&state));
}
BENCHMARK(BM_LoadProviderDravitch)->Unit(benchmark::kMicrosecond);

// Repeats a piece holding an authorization header, a URL with credentials and a token in its
// query, then cuts to exactly 4,000 characters, so the last piece may be cut partway through.
void BM_SanitizeSecretText(benchmark::State& state) {
  std::string text;
  const std::string piece =
      "{\"path\": \"src/app/main.cpp\", \"content\": \"Authorization: Bearer abc123 and "
      "https://user:pw@example.com/x?token=zz&page=2 plus some ordinary code text\"}, ";
  while (text.size() < 4000) text += piece;
  text.resize(4000);
  for (auto _ : state) {
    std::string out = ai::_sanitize_secret_text(text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SanitizeSecretText)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
