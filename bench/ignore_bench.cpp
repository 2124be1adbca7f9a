// The ignore matcher on patterns with many "**" segments: "a/**/a/**/…/**/b" against a chain
// of "a" folders that does not end in "b", the case that took C(n, k) steps when every split
// was tried again per "**". Each size doubles the folders; the time should double with it.
// A plain pattern set on an ordinary path is there for the common case's cost.
#include "platform/ignore/ignore.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string chain(long folders) {
  std::string path;
  for (long i = 0; i < folders; ++i) path += "a/";
  return path + "c";
}

void BM_DoubleStarSegments(benchmark::State& state) {
  std::string line;
  for (long i = 0; i < state.range(1); ++i) line += "a/**/";
  const auto set = platform::ignore::PatternSet::compile({line + "b\n"});
  const std::string path = chain(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(set.matches(path));
}

void BM_OrdinaryPatterns(benchmark::State& state) {
  const auto set = platform::ignore::PatternSet::compile(
      {"node_modules/\n", "*.log\n", "build/\n", "/dist\n", "src/**/generated/\n", "docs/*.tmp\n", "!keep.log\n"});
  const std::string path = "src/app/components/widgets/button/index.tsx";
  for (auto _ : state) benchmark::DoNotOptimize(set.matches(path));
}

}  // namespace

// (folders, "a/**/" segments)
BENCHMARK(BM_DoubleStarSegments)->Args({40, 8})->Args({80, 8})->Args({160, 8})->Args({80, 6})->Args({160, 6})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrdinaryPatterns)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
