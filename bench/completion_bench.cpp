// "@" path completion over a large project. get_repo_path_candidates over a list does the whole
// work (normalising, deriving folders, matching, sorting, copying out); a Tab in the editor
// looks candidates up in the index built once per stored list. Each benchmark runs at two
// project sizes (the argument: number of files), so the growth shows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/tui/events.hpp"
#include "platform/tui/text_area.hpp"
#include "zelpar/completions.hpp"
#include "zelpar/sculbarn_completion.hpp"
#include "zelpar/state.hpp"

namespace {

unsigned seed = 12345;
unsigned next_random() {
  seed = seed * 1103515245u + 12345u;
  return (seed >> 16) & 0x7fff;
}

const char* const PARTS[] = {"core", "util",  "Components", "net",     "io",
                             "ui",   "model", "api",        "internal"};
const char* const EXTS[] = {".py", ".cpp", ".hpp", ".md", ".json", ".ts", ".txt", ""};

// A project-like tree: one folder for about 17 files (6,000 for 100,000 files) up to 7 levels
// deep, files spread over them, some capitals, "./" and backslash spellings, the usual
// extensions; every path distinct. Listed folder by folder, as the project walk lists them
// (folders in the order they were made, not sorted); `shuffled` mixes the list, the worst
// order for the caches.
std::vector<std::string> project_files(int count, bool shuffled) {
  const std::size_t folder_count = static_cast<std::size_t>(count) * 6 / 100;
  std::vector<std::string> folders = {"src/", "lib/", "tests/", "docs/", "Vendor/", "tools/"};
  while (folders.size() < folder_count) {
    const std::string& parent = folders[next_random() % folders.size()];
    if (std::count(parent.begin(), parent.end(), '/') >= 7) continue;
    folders.push_back(parent + PARTS[next_random() % 9] + std::to_string(next_random() % 20) + "/");
  }
  std::vector<std::size_t> folder_of(static_cast<std::size_t>(count));
  for (std::size_t& f : folder_of) f = next_random() % folders.size();
  if (!shuffled) std::sort(folder_of.begin(), folder_of.end());
  std::vector<std::string> files;
  files.reserve(folder_of.size());
  for (int i = 0; i < count; ++i) {
    std::string path = (i % 50 == 0 ? "./" : "") + folders[folder_of[static_cast<std::size_t>(i)]];
    if (i % 97 == 0) std::replace(path.begin(), path.end(), '/', '\\');
    path += "file_" + std::to_string(i) + (i % 13 == 0 ? "_Main" : "") + EXTS[next_random() % 8];
    files.push_back(std::move(path));
  }
  return files;
}

// The worst shape: every file at the end of its own chain of up to 5 folders, so nearly
// every folder is distinct (about 130,000 of them for 100,000 files).
std::vector<std::string> deep_files(int count) {
  std::vector<std::string> files;
  files.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string path = "src";
    const int depth = 1 + static_cast<int>(next_random() % 5);
    for (int d = 0; d < depth; ++d) {
      path += "/";
      path += PARTS[next_random() % 9];
      path += std::to_string(next_random() % 12);
    }
    path += "/file_" + std::to_string(i) + EXTS[next_random() % 8];
    files.push_back(std::move(path));
  }
  return files;
}

std::vector<std::string> walk_like(int count) { return project_files(count, false); }
std::vector<std::string> shuffled(int count) { return project_files(count, true); }

// One list per shape and size, made once and the same whichever benchmarks run.
const std::vector<std::string>& files(std::vector<std::string> (*make)(int), int count) {
  static std::map<std::pair<std::vector<std::string> (*)(int), int>, std::vector<std::string>> made;
  auto [it, added] = made.try_emplace({make, count});
  if (added) {
    seed = 12345;
    it->second = make(count);
  }
  return it->second;
}

int size_of(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// Frees what a Tab produced outside the timing: the list lives on in the session and is freed
// by the key that ends it, not by the Tab.
template <class T>
void drop(benchmark::State& state, T& value) {
  state.PauseTiming();
  value = T{};
  state.ResumeTiming();
}

// The candidate list alone, for prefixes from "everything matches" to "almost nothing".
void BM_RepoPathCandidates(benchmark::State& state, std::string prefix) {
  const std::vector<std::string>& list = files(walk_like, size_of(state));
  std::size_t found = 0;
  for (auto _ : state) {
    auto candidates = zelpar::get_repo_path_candidates(list, prefix);
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
    drop(state, candidates);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
// The two project sizes of every benchmark.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_RepoPathCandidates, all, std::string())->Apply(sizes);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, src, std::string("src"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, main, std::string("MAIN"))->Apply(sizes);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, one, std::string("file_99999."))->Apply(sizes);

void BM_RepoPathCandidatesStress(benchmark::State& state, std::vector<std::string> (*make)(int)) {
  const std::vector<std::string>& list = files(make, size_of(state));
  std::size_t found = 0;
  for (auto _ : state) {
    auto candidates = zelpar::get_repo_path_candidates(list, "");
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
    drop(state, candidates);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_RepoPathCandidatesStress, shuffled, shuffled)->Apply(sizes);
BENCHMARK_CAPTURE(BM_RepoPathCandidatesStress, deep, deep_files)->Apply(sizes);

// One Tab as the editor handles it: find the "@" token, read the project's file list, compute
// the candidates and insert the first. The session is dropped after every Tab.
void BM_AtTab(benchmark::State& state, std::string typed, std::vector<std::string> (*make)(int)) {
  zelpar::get_project_state().project_files = files(make, size_of(state));
  // The walk that stores a list builds its completion index in its worker thread; a Tab only
  // looks candidates up.
  const auto index = zelpar::repo_path_index_for(zelpar::get_project_state().project_files.get());
  state.counters["candidates"] = static_cast<double>(
      zelpar::get_repo_path_candidates(*index, typed.substr(typed.find('@') + 1)).size());
  platform::tui::TextArea editor("input");
  for (auto _ : state) {
    state.PauseTiming();
    zelpar::CompletionSessions sessions;
    editor.set_text("please look at " + typed);
    platform::tui::KeyEvent event("tab");
    state.ResumeTiming();
    const bool consumed = zelpar::_start_at_tab_session_from_cursor(
        editor, sessions, zelpar::InputMode::WAITING_FOR_GOAL, event, false);
    if (!consumed) state.SkipWithError("Tab not consumed");
    benchmark::DoNotOptimize(editor.text());
    drop(state, sessions);
  }
}

BENCHMARK_CAPTURE(BM_AtTab, one_letter, std::string("@s"), walk_like)->Apply(sizes);
BENCHMARK_CAPTURE(BM_AtTab, folder, std::string("@src/"), walk_like)->Apply(sizes);
BENCHMARK_CAPTURE(BM_AtTab, deep_one_letter, std::string("@s"), deep_files)->Apply(sizes);

// Building the index once for a new list (in the walk's worker thread).
void BM_BuildIndex(benchmark::State& state, std::vector<std::string> (*make)(int)) {
  const std::vector<std::string>& list = files(make, size_of(state));
  for (auto _ : state) {
    auto index = zelpar::build_repo_path_index(list);
    benchmark::DoNotOptimize(index);
    drop(state, index);
  }
}
BENCHMARK_CAPTURE(BM_BuildIndex, walk_like, walk_like)->Apply(sizes);
BENCHMARK_CAPTURE(BM_BuildIndex, deep, deep_files)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
