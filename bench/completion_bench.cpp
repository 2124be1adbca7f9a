// "@" path completion over a large project. get_repo_path_candidates over a list does the whole
// work (normalising, deriving folders, matching, sorting, copying out); a Tab in the editor
// looks candidates up in the index built once per stored list.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/tui/events.hpp"
#include "platform/tui/text_area.hpp"
#include "zelpar/completions.hpp"
#include "zelpar/sculbarn_completion.hpp"
#include "zelpar/state.hpp"

namespace {

constexpr int FILES = 100'000;

unsigned next_random() {
  static unsigned seed = 12345;
  seed = seed * 1103515245u + 12345u;
  return (seed >> 16) & 0x7fff;
}

const char* const PARTS[] = {"core", "util",  "Components", "net",     "io",
                             "ui",   "model", "api",        "internal"};
const char* const EXTS[] = {".py", ".cpp", ".hpp", ".md", ".json", ".ts", ".txt", ""};

// A project-like tree: about 6,000 folders up to 7 levels deep, files spread over them, some
// capitals, "./" and backslash spellings, the usual extensions; every path distinct. Listed
// folder by folder, as the project walk lists them (folders in the order they were made, not
// sorted); `shuffled` mixes the list, the worst order for the caches.
std::vector<std::string> project_files(bool shuffled) {
  std::vector<std::string> folders = {"src/", "lib/", "tests/", "docs/", "Vendor/", "tools/"};
  while (folders.size() < 6'000) {
    const std::string& parent = folders[next_random() % folders.size()];
    if (std::count(parent.begin(), parent.end(), '/') >= 7) continue;
    folders.push_back(parent + PARTS[next_random() % 9] + std::to_string(next_random() % 20) + "/");
  }
  std::vector<std::size_t> folder_of(FILES);
  for (std::size_t& f : folder_of) f = next_random() % folders.size();
  if (!shuffled) std::sort(folder_of.begin(), folder_of.end());
  std::vector<std::string> files;
  files.reserve(FILES);
  for (int i = 0; i < FILES; ++i) {
    std::string path = (i % 50 == 0 ? "./" : "") + folders[folder_of[static_cast<std::size_t>(i)]];
    if (i % 97 == 0) std::replace(path.begin(), path.end(), '/', '\\');
    path += "file_" + std::to_string(i) + (i % 13 == 0 ? "_Main" : "") + EXTS[next_random() % 8];
    files.push_back(std::move(path));
  }
  return files;
}

// The worst shape: every file at the end of its own chain of up to 5 folders, so nearly
// every folder is distinct (about 170,000 of them).
std::vector<std::string> deep_files() {
  std::vector<std::string> files;
  files.reserve(FILES);
  for (int i = 0; i < FILES; ++i) {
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

const std::vector<std::string>& files() {
  static const std::vector<std::string> list = project_files(false);
  return list;
}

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
  std::size_t found = 0;
  for (auto _ : state) {
    auto candidates = zelpar::get_repo_path_candidates(files(), prefix);
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
    drop(state, candidates);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_RepoPathCandidates, all, std::string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, src, std::string("src"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, main, std::string("MAIN"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepoPathCandidates, one, std::string("file_99999."))
    ->Unit(benchmark::kMillisecond);

void BM_RepoPathCandidatesStress(benchmark::State& state, std::vector<std::string> (*make)()) {
  const std::vector<std::string> list = make();
  std::size_t found = 0;
  for (auto _ : state) {
    auto candidates = zelpar::get_repo_path_candidates(list, "");
    found = candidates.size();
    benchmark::DoNotOptimize(candidates);
    drop(state, candidates);
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_RepoPathCandidatesStress, shuffled, [] {
  return project_files(true);
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RepoPathCandidatesStress, deep, deep_files)->Unit(benchmark::kMillisecond);

// One Tab as the editor handles it: find the "@" token, read the project's file list, compute
// the candidates and insert the first. The session is dropped after every Tab.
void BM_AtTab(benchmark::State& state, std::string typed, std::vector<std::string> (*make)()) {
  zelpar::get_project_state().project_files = make();
  // The walk that stores a list builds its completion index in its worker thread; a Tab only
  // looks candidates up.
  zelpar::repo_path_index_for(zelpar::get_project_state().project_files.get());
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
std::vector<std::string> walk_like() { return files(); }

BENCHMARK_CAPTURE(BM_AtTab, one_letter, std::string("@s"), walk_like)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AtTab, folder, std::string("@src/"), walk_like)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AtTab, deep_one_letter, std::string("@s"), deep_files)->Unit(benchmark::kMillisecond);

// Building the index once for a new list (in the walk's worker thread).
void BM_BuildIndex(benchmark::State& state, std::vector<std::string> (*make)()) {
  const std::vector<std::string> list = make();
  for (auto _ : state) {
    auto index = zelpar::build_repo_path_index(list);
    benchmark::DoNotOptimize(index);
    drop(state, index);
  }
}
BENCHMARK_CAPTURE(BM_BuildIndex, walk_like, walk_like)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BuildIndex, deep, deep_files)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
