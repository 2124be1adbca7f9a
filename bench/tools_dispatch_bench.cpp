// The dispatch cost of the built-in tools, as the tool-call runner pays it for a model: one
// table entry run through mordisk (argument binding, spinner step, worker-thread hop for a
// plain tool, the tool itself, the output-cap check). Each iteration runs a fresh attempt so
// the repeat check never blocks the call.
//  - read_file on a 2,000-line file (target: median under 1 ms);
//  - kestrum on a folder of 5,000 entries, all with summaries in a real index database
//    (target: under 50 ms).
#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using zelpar::Json;

fs::path make_project() {
  std::string tmpl = (fs::temp_directory_path() / "zelpar-tools-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return fs::path(tmpl);
}

void run_tool(benchmark::State& state, const std::string& name, const Json& args) {
  const zelpar::ai::tools::Tool& tool = zelpar::ai::tools::TOOL_MAPPING.at(name);
  platform::runtime::run([&]() -> platform::Async<void> {
    for (auto _ : state) {
      zelpar::ai::start_tool_call_session();
      zelpar::ai::ToolFunc f{name, tool};
      auto call = zelpar::ai::mordisk(std::move(f), args);
      Json out = co_await std::move(call);
      benchmark::DoNotOptimize(out);
    }
  }());
}

void BM_ReadFile2000Lines(benchmark::State& state) {
  const fs::path root = make_project();
  {
    std::ofstream out(root / "big.py");
    for (int i = 0; i < 2000; ++i) out << "    value_" << i << " = compute(value_" << i - 1 << ")\n";
  }
  zelpar::get_project_state().project_root = root;
  run_tool(state, "read_file", Json{{"filepath", "big.py"}});
  fs::remove_all(root);
}
BENCHMARK(BM_ReadFile2000Lines)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// 5,000 files in one folder, each with a stored short summary; ignore files as the defaults
// name them, with a few patterns.
void BM_Kestrum5000Entries(benchmark::State& state) {
  const fs::path root = make_project();
  fs::create_directories(root / "big");
  for (int i = 0; i < 5000; ++i) std::ofstream(root / "big" / ("module_" + std::to_string(i) + ".py")) << "x\n";
  std::ofstream(root / ".gitignore") << "__pycache__/\n*.pyc\nbuild/\n!keep.pyc\n";
  zelpar::get_project_state().project_root = root;
  zelpar::get_project_state().project_config =
      Json{{"ignore_files", Json::array({".zelparignore", ".gitignore"})}};
  platform::runtime::run([&]() -> platform::Async<void> {
    zelpar::ensure_zelpar_dir(root);
    zelpar::DB db((root / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.start_writer();
    for (int i = 0; i < 5000; ++i) {
      const std::string rel = "big/module_" + std::to_string(i) + ".py";
      std::vector<Json> params = {rel, "Module number " + std::to_string(i) + ".", "{}"};
      co_await db.enqueue(
          "INSERT INTO file_summaries (rel_path, short_summary, data_json) VALUES (?, ?, ?)",
          params);
    }
    co_await db.flush_and_close();
  }());
  run_tool(state, "kestrum", Json{{"folder_path", "big"}, {"end", state.range(0)}});
  fs::remove_all(root);
}
// The default page (500 entries) and the whole folder.
BENCHMARK(BM_Kestrum5000Entries)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
