// compact_jovrenta_if_needed on a chat history of 400 records totalling about 95,000 tokens,
// below the threshold, so the check counts every record and compacts nothing (target: under
// 40 ms; it runs on the event loop before every chat answer). Prints the median of several runs.
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/trelliva.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace rt = platform::runtime;
using zelpar::Json;

namespace {

// Prose, identifiers and code punctuation, as a conversation about a codebase has them.
std::string message_text(std::mt19937& rng, long tokens) {
  static const std::vector<std::string> words = {
      "the", "function", "returns", "a", "list", "of", "files", "in", "src/zelpar/db.cpp", "because",
      "we", "call", "`open()`", "before", "writing", "index", "summary", "folder", "with", "error",
      "handling;", "for", "(int i = 0; i < n; ++i)", "{", "}", "std::vector<std::string>", "model",
      "answer,", "test", "passes.", "Could", "you", "explain", "why", "this", "fails?", "config",
      "JSON", "\n", "- item", "`read_file`", "42", "2026-12-17", "path/to/module.hpp:120", "and"};
  std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
  std::string out;
  while (zelpar::ai::count_tokens(out) < tokens) out += words[pick(rng)] + " ";
  return out;
}

}  // namespace

int main() {
  std::mt19937 rng(33);
  Json history = Json::array({{{"role", "system"}, {"content", message_text(rng, 2000)}}});
  for (int i = 1; i < 400; ++i) {
    history.push_back({{"role", i % 2 ? "user" : "assistant"}, {"content", message_text(rng, 233)}});
  }
  const long long total = zelpar::_count_history_tokens(history);
  if (total > zelpar::CHAT_TOKEN_THRESHOLD) {
    std::fprintf(stderr, "history of %lld tokens is over the threshold\n", total);
    return 1;
  }
  zelpar::get_chat_state().jovrenta = history;
  std::vector<double> times;
  for (int r = 0; r < 9; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    rt::run(zelpar::compact_jovrenta_if_needed());
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (zelpar::get_chat_state().jovrenta != history) {
    std::fprintf(stderr, "the history changed\n");
    return 1;
  }
  std::sort(times.begin(), times.end());
  std::printf("compact_jovrenta_if_needed, %zu records, %lld tokens (no compaction due): %.1f ms "
              "(median of 9; target under 40 ms)\n",
              history.size(), total, times[4] * 1000);
  return 0;
}
