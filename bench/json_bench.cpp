// Reading outside JSON: one wide object, a long flat array. "Library" is nlohmann's own DOM
// reader on our object type (what the readers did before), for comparison.
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds one flat object whose `members` keys are all distinct. A comma goes before every member
// except the first, so 3 gives {"member0":0,"member1":1,"member2":2}.
std::string wide_object(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i) text += ",";
    text += "\"member" + std::to_string(i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// Items take the values i % 1000, so each number has at most three digits however long the array
// grows. For example, 1002 items end with ...,998,999,0,1].
std::string long_array(int items) {
  std::string text = "[";
  for (int i = 0; i < items; ++i) {
    if (i) text += ",";
    text += std::to_string(i % 1000);
  }
  return text + "]";
}

template <typename Read>
void run(benchmark::State& state, const std::string& text, Read read) {
  // The text is built by the caller before this loop, so only the read is timed. DoNotOptimize
  // keeps the parsed result from being dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(read(text));
}

void BM_WideObjectStrict(benchmark::State& s) {
  run(s, wide_object(static_cast<int>(s.range(0))), [](const std::string& t) { return platform::json::parse_strict(t); });
}
void BM_WideObjectLenient(benchmark::State& s) {
  run(s, wide_object(static_cast<int>(s.range(0))), [](const std::string& t) { return platform::json::parse_lenient(t); });
}
void BM_WideObjectLibrary(benchmark::State& s) {
  run(s, wide_object(static_cast<int>(s.range(0))), [](const std::string& t) { return platform::json::Json::parse(t); });
}
void BM_LongArrayStrict(benchmark::State& s) {
  run(s, long_array(static_cast<int>(s.range(0))), [](const std::string& t) { return platform::json::parse_strict(t); });
}
void BM_LongArrayLibrary(benchmark::State& s) {
  run(s, long_array(static_cast<int>(s.range(0))), [](const std::string& t) { return platform::json::Json::parse(t); });
}

BENCHMARK(BM_WideObjectStrict)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideObjectLenient)->Arg(80000)->Unit(benchmark::kMillisecond);
// The library reader gets a single timed read at each of two sizes. Comparing 20000 with 80000
// members shows how its time grows with the member count.
BENCHMARK(BM_WideObjectLibrary)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LongArrayStrict)->Arg(4000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongArrayLibrary)->Arg(4000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
