// The first index of a fresh project, as /init builds it: the project walk (with the "@"
// completion index), then the index refresh over a database without rows, so every file and
// every folder gets its summary. The models are played in this process by the adapter table:
// a group request is answered with a record of realistic size for every file its prompt holds,
// a folder request with a line of text, each after a short wait. Prints go into an output log
// widget, as the application's do (with its bound on the entries kept). Reports the resident
// memory (the peak, and what stays once the run has ended, against the 60 MB it should stay
// under at 100,000 files), the load average, and checks that every file and folder got its row.
//
//   lindarosk_first_index_bench [folder [files [answer_ms]]]
//       (default: a fresh folder under the temporary folder; 100000 files; 5 ms)
// Profile it with `heaptrack lindarosk_first_index_bench …` or valgrind's massif.
#include "platform/runtime/runtime.hpp"
#include "platform/tui/log.hpp"
#include "platform/tui/style.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;

namespace {

// kB of a field of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  return -1;
}

// 100 top folders of 20 sub-folders each (2,100 folders at 100,000 files), files of a few
// hundred bytes.
void generate(const fs::path& root, int count) {
  const char* exts[] = {".py", ".ts", ".go", ".rs", ".md"};
  for (int i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 1000) + "/s" + std::to_string((i / 50) % 20);
    fs::create_directories(root / folder);
    std::ofstream(root / (folder + "/f" + std::to_string(i) + exts[i % 5]))
        << "import helpers\n\ndef handle_" << i << "(request):\n    \"\"\"Answers request " << i
        << ".\"\"\"\n    value = helpers.parse(request)\n    return helpers.render(value, " << i % 17
        << ")\n\n\nclass Model" << i << ":\n    def __init__(self):\n        self.count = " << i << "\n";
  }
}

// The paths of a group prompt's file blocks ("<path>\n```\n<contents>\n```\n\n").
std::vector<std::string> prompt_paths(const std::string& prompt) {
  std::vector<std::string> out;
  const std::string start = "FILE CONTENTS\n=============\n\n";
  std::size_t pos = prompt.find(start);
  if (pos == std::string::npos) return out;
  pos += start.size();
  for (;;) {
    const std::size_t fence = prompt.find("\n```\n", pos);
    if (fence == std::string::npos) break;
    out.push_back(prompt.substr(pos, fence - pos));
    const std::size_t end = prompt.find("\n```\n\n", fence + 5);
    if (end == std::string::npos) break;
    pos = end + 6;
  }
  return out;
}

// About what a model writes for a small file: a paragraph of some 150 words, a line, three
// functions, two imports.
Json file_record(const std::string& path) {
  return {{"summary", "The file " + path +
                          " defines a request handler that parses an incoming request with the shared "
                          "helpers module and renders the parsed value with a fixed style number, and a "
                          "small model class whose constructor sets a counter. It has no side effects at "
                          "import time and is used by the routing layer, which looks handlers up by name. "
                          "The handler returns whatever the renderer gives back and raises nothing itself; "
                          "errors of the parser reach the caller unchanged, so the routing layer decides "
                          "how a malformed request is answered. The model class keeps no reference to the "
                          "request and can be built without one, which the tests of the routing layer rely "
                          "on when they construct it directly. Nothing in the file reads the environment, "
                          "the file system or the network, and it holds no state at module level apart from "
                          "the imported helpers, so it can be loaded in any order with its neighbours."},
          {"short_summary", "Request handler and a small model class for " + path + "."},
          {"dependencies", Json::array({"helpers", "routing"})},
          {"functions", Json::array({{{"name", "handle"}, {"summary", "Parses a request and renders the result."}},
                                     {{"name", "Model"}, {"summary", "A small model with a counter."}},
                                     {{"name", "Model.__init__"}, {"summary", "Sets the counter to its start value."}}})}};
}

Async<zelpar::ai::AdapterResult> answer(std::string prompt, Json params, int answer_ms) {
  if (answer_ms > 0) co_await rt::sleep(answer_ms / 1000.0);
  const std::string format = params.is_object() ? params.value("response_format", "") : "";
  Json answers = Json::array();
  if (format == "Summaries") {
    Json summaries = Json::array();
    for (const auto& path : prompt_paths(prompt)) {
      Json record = file_record(path);
      record["filepath"] = path;
      summaries.push_back(std::move(record));
    }
    answers.push_back({{"summaries", std::move(summaries)}});
  } else if (format == "FileSummaryModel") {
    answers.push_back(file_record("this file"));
  } else {
    answers.push_back("A folder of request handlers and their models, grouped by feature, each file one handler "
                      "with the model it fills in.");
  }
  co_return zelpar::ai::AdapterResult{std::move(answers), Json{{"input_tokens", 1000}, {"output_tokens", 200}}};
}

long count_rows(const fs::path& root, const char* table) {
  long n = -1;
  rt::run([&]() -> Async<void> {
    zelpar::DB db((root / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    auto row = co_await db.fetch_one(std::string("SELECT count(*) AS n FROM ") + table);
    if (row) n = row->value("n", -1L);
  }());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zelpar-first-index-bench";
  const int count = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 100'000;
  const int answer_ms = argc > 3 ? std::max(std::atoi(argv[3]), 0) : 5;
  fs::remove_all(root);
  fs::create_directories(root);
  std::cout << "generating " << count << " files under " << root << std::endl;
  generate(root, count);

  // What the application's output log holds of the run's prints.
  platform::tui::Log output("output-area");
  static int app_stand_in = 0;
  zelpar::get_state().tui = reinterpret_cast<zelpar::Quimbrel*>(&app_stand_in);
  zelpar::ConsoleHooks hooks;
  hooks.print = [&output](std::string_view text, std::string_view style) {
    output.write(platform::tui::Text(text, platform::tui::parse_style(style)));
  };
  hooks.print_styled = [&output](const platform::tui::Text& text) { output.write(text); };
  zelpar::set_console_hooks(std::move(hooks));
  auto& table = zelpar::ai::_adapter_table();
  auto play = [answer_ms](zelpar::LlmModel, std::string prompt, Json params, std::optional<double>,
                          zelpar::MCPAccessPolicy) { return answer(std::move(prompt), std::move(params), answer_ms); };
  table.call_openai_llm = play;
  table.call_gemini_llm = play;
  table.call_generic_llm = play;

  zelpar::get_project_state().project_root = root;
  const long rss_start = status_kb("VmRSS");
  zelpar::set_project_files();
  const std::size_t files = zelpar::get_project_state().project_files.get()->size();
  const long rss_walked = status_kb("VmRSS");

  const auto t0 = std::chrono::steady_clock::now();
  rt::run(zelpar::lindarosk());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rss_after = status_kb("VmRSS");
  const long peak = status_kb("VmHWM");
  const struct mallinfo2 heap = mallinfo2();

  const long file_rows = count_rows(root, "file_summaries");
  const long folder_rows = count_rows(root, "folder_summaries");
  std::ifstream loadavg("/proc/loadavg");
  std::string load[3];
  loadavg >> load[0] >> load[1] >> load[2];
  std::printf("%zu files, %ld file rows, %ld folder rows, %.1f s (load average %s %s %s)\n", files, file_rows,
              folder_rows, seconds, load[0].c_str(), load[1].c_str(), load[2].c_str());
  std::printf("output log: %zu entries kept, %zu dropped\n", output.entry_count(), output.dropped_count());
  std::printf("resident: %.0f MB at start, %.0f MB after the walk, peak %.0f MB, %.0f MB after the run "
              "(goal: under 60 MB at 100,000 files, where an unbounded log kept 86 MB: %s)\n",
              rss_start / 1024.0, rss_walked / 1024.0, peak / 1024.0, rss_after / 1024.0,
              rss_after < 60 * 1024 ? "yes" : "NO");
  std::printf("peak above the walk: %.2f kB per file; after the run %.0f MB of the heap in use, %.0f MB free in it\n",
              double(peak - rss_walked) / double(files), double(heap.uordblks + heap.hblkhd) / 1048576.0,
              double(heap.fordblks) / 1048576.0);
  fs::remove_all(root);
  return file_rows == static_cast<long>(files) ? 0 : 1;
}
