// The o200k_base encoder's throughput on a corpus and its time on long runs of one
// character. The corpus is the file named by BPE_BENCH_CORPUS (bench/bpe_compare.sh builds
// one from text files on the machine and compares with the reference encoder); without it,
// a built-in mix of code and prose repeated to 10 MB.
#include "platform/bpe/bpe.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string& corpus() {
  static const std::string text = [] {
    if (const char* path = std::getenv("BPE_BENCH_CORPUS")) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream buffer;
      buffer << in.rdbuf();
      return std::move(buffer).str();
    }
    const std::string sample =
        "#include <map>\nint count(const std::map<int, int>& m) {\n  int n = 0;\n"
        "  for (const auto& [k, v] : m) n += k * v;  // weighted\n  return n;\n}\n"
        "The committee's report, published on 3 May 2024, wasn't what they'd expected: "
        "12,345 responses, 67% in favour. Ünïcödé, 中文字符, emoji 😀🎉 and\ttabs.\r\n"
        "def parse(line):\n    key, _, value = line.partition('=')\n"
        "    return key.strip(), value.strip()\n\n";
    std::string out;
    while (out.size() < 10'000'000) out += sample;
    return out;
  }();
  return text;
}

void BM_CountCorpus(benchmark::State& state) {
  const std::string& text = corpus();
  platform::bpe::load();
  std::size_t tokens = 0;
  for (auto _ : state) {
    tokens = platform::bpe::count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CountCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeCorpus(benchmark::State& state) {
  const std::string& text = corpus();
  platform::bpe::load();
  for (auto _ : state) benchmark::DoNotOptimize(platform::bpe::encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeCorpus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// 1 MB of one character: a single piece (or few), the merge's worst case.
void BM_Pathological(benchmark::State& state, char c) {
  const std::string text(1'000'000, c);
  platform::bpe::load();
  std::size_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = platform::bpe::count(text));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK_CAPTURE(BM_Pathological, letter_a, 'a')->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pathological, punctuation_bang, '!')->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pathological, spaces, ' ')->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
