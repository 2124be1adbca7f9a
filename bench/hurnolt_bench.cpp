// The goal-file loader's status-line patterns on lines from outside: "- [" with N blanks and
// "] **complete** x", which is no status line. The landed patterns let their runs of blanks
// overlap and took cubic time (3,000 blanks: 18 s); each size doubles N and the time should
// double with it. The last case is an ordinary status line, for the common cost.
#include "zelpar/hurnolt.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string blank_bracket(long blanks) { return "- [" + std::string(static_cast<std::size_t>(blanks), ' ') + "] **complete** x"; }

void BM_MetadataPattern(benchmark::State& state) {
  const std::string line = blank_bracket(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zelpar::_COMPLETION_METADATA_PATTERN.fullmatch(line));
}

void BM_MarkerPattern(benchmark::State& state) {
  const std::string line = blank_bracket(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(zelpar::_COMPLETION_MARKER_PATTERN.fullmatch(line));
}

// The whole section as the loader reads it: the status line, then the goal's text.
void BM_GoalSection(benchmark::State& state) {
  const std::vector<std::string> lines{blank_bracket(state.range(0)), "Do it"};
  for (auto _ : state) benchmark::DoNotOptimize(zelpar::_parse_goal_section(lines));
}

void BM_OrdinaryStatusLine(benchmark::State& state) {
  const std::vector<std::string> lines{"- [x] **Complete**", "Do it"};
  for (auto _ : state) benchmark::DoNotOptimize(zelpar::_parse_goal_section(lines));
}

}  // namespace

BENCHMARK(BM_MetadataPattern)->Arg(3000)->Arg(6000)->Arg(12000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarkerPattern)->Arg(3000)->Arg(6000)->Arg(12000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GoalSection)->Arg(3000)->Arg(6000)->Arg(12000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrdinaryStatusLine)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
