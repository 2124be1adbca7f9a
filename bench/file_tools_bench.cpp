// The file-changing tools as a model's tool call pays for them: through the tool-call runner
// (worker-thread hop, argument binding), the checkpoint snapshot, the write and the change
// record, on a 10 KB file; the target is a median under 2 ms. And a checkpoint of 200 files
// of 20 KB with its revert, each under 100 ms.
#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using zelpar::Json;

// A temporary project and state folder for the whole run.
struct Session {
  fs::path base;
  fs::path project;
  Session() {
    // mkdtemp replaces the trailing XXXXXX in this buffer and creates the folder, so base is a new
    // folder under the temporary folder.
    std::string tmpl = (fs::temp_directory_path() / "zelpar-bench-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    project = base / "project";
    fs::create_directories(project);
    ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
    // The tool arguments below name files relative to this folder, such as "edit.txt".
    zelpar::get_project_state().project_root = project;
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
  }
  ~Session() {
    // Checkpoints are discarded before the folder that holds the project is removed.
    zelpar::discard_checkpoints();
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};
// Built on first use by whichever benchmark runs first, then shared by all of them and destroyed
// at exit.
Session& session() {
  static Session s;
  return s;
}

// Writes exactly size bytes of 80-byte lines; 10 * 1024 is 128 whole lines and 20 * 1024 is 256,
// so resize trims nothing for the sizes used here.
void put(const fs::path& path, std::size_t size, char fill) {
  std::string line(79, fill);
  line += '\n';
  std::string text;
  while (text.size() < size) text += line;
  text.resize(size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// TOOL_MAPPING.at throws for a name with no tool, so a misspelt name fails the run.
platform::Async<Json> call(std::string name, Json args) {
  zelpar::ai::start_tool_call_session();
  zelpar::ai::ToolFunc tool{name, zelpar::ai::tools::TOOL_MAPPING.at(name)};
  co_return co_await zelpar::ai::mordisk(tool, std::move(args));
}

// A fresh checkpoint per call, so every call takes its snapshot.
void run_tool(benchmark::State& state, const std::string& name, Json a, Json b) {
  // Alternating a and b makes each call undo the one before, so every call starts from the same
  // file: a rename from MARKER_A to MARKER_B, then back.
  bool flip = false;
  for (auto _ : state) {
    // Taking the checkpoint is left out of the time; only the tool call is measured.
    state.PauseTiming();
    zelpar::create_new_checkpoint();
    state.ResumeTiming();
    Json answer = rt::run(call(name, flip ? b : a));
    flip = !flip;
    benchmark::DoNotOptimize(answer);
  }
}

void BM_RavostelOn10KB(benchmark::State& state) {
  Session& s = session();
  put(s.project / "edit.txt", 10 * 1024, 'x');
  { std::ofstream(s.project / "edit.txt", std::ios::app) << "MARKER_A\n"; }
  run_tool(state, "ravostel",
           {{"filepath", "edit.txt"}, {"old_string", "MARKER_A"}, {"new_string", "MARKER_B"}},
           {{"filepath", "edit.txt"}, {"old_string", "MARKER_B"}, {"new_string", "MARKER_A"}});
}
BENCHMARK(BM_RavostelOn10KB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_WriteFileOf10KB(benchmark::State& state) {
  Session& s = session();
  // Two different contents, so each write changes the file.
  std::string one(10 * 1024, 'y');
  std::string two(10 * 1024, 'z');
  put(s.project / "write.txt", 10 * 1024, 'w');
  run_tool(state, "write_file", {{"filepath", "write.txt"}, {"contents", one}},
           {{"filepath", "write.txt"}, {"contents", two}});
}
BENCHMARK(BM_WriteFileOf10KB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

std::vector<std::string> many_files() {
  Session& s = session();
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "many/f" + std::to_string(i) + ".txt";
    fs::create_directories((s.project / name).parent_path());
    // Fill letters cycle: f0 gets 'a', f25 'z', f26 'a' again.
    put(s.project / name, 20 * 1024, 'a' + i % 26);
    names.push_back(name);
  }
  return names;
}

void BM_CheckpointOf200Files(benchmark::State& state) {
  const auto names = many_files();
  for (auto _ : state) {
    // Only taking the checkpoint is timed; discarding it untimed lets each iteration start with no
    // checkpoint.
    zelpar::create_new_checkpoint(names);
    state.PauseTiming();
    zelpar::discard_checkpoints();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CheckpointOf200Files)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RevertOf200Files(benchmark::State& state) {
  const auto names = many_files();
  Session& s = session();
  for (auto _ : state) {
    state.PauseTiming();
    zelpar::discard_checkpoints();
    zelpar::create_new_checkpoint(names);
    // Overwriting every file with '#' gives the revert 200 changed files to restore.
    for (const auto& n : names) put(s.project / n, 20 * 1024, '#');
    state.ResumeTiming();
    zelpar::revert_to_checkpoint();
  }
}
BENCHMARK(BM_RevertOf200Files)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
