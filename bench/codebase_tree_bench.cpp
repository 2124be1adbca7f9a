// build_tree in folders-only mode with summaries over 100,000 paths whose file and folder rows
// sit in a real index database (target: under 300 ms). Prints the median of several runs.
#include "platform/runtime/runtime.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>

namespace fs = std::filesystem;
namespace rt = platform::runtime;

int main() {
  const fs::path root = fs::temp_directory_path() / "zelpar-tree-bench";
  fs::remove_all(root);
  fs::create_directories(root);
  zelpar::get_project_state().project_root = root;
  std::vector<std::string> paths;
  std::set<std::string> folders;
  for (int i = 0; i < 100'000; ++i) {
    std::string dir = "src";
    for (int d = 0, n = i; d < 4; ++d, n /= 10) dir += "/m" + std::to_string(n % 10);
    paths.push_back(dir + "/file" + std::to_string(i) + ".py");
    for (std::string p : zelpar::_directory_prefixes(paths.back())) folders.insert(p);
  }
  zelpar::ensure_zelpar_dir(root);
  rt::run([&]() -> zelpar::Async<void> {
    zelpar::DB db((root / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.start_writer();
    co_await db.enqueue("BEGIN");
    for (const auto& p : paths) {
      zelpar::DbParams params{p, "{}", "c", "summary of " + p, 1, 1};
      co_await db.enqueue("INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES (?, ?, ?, ?, ?, ?)",
                          std::move(params));
    }
    for (const auto& f : folders) {
      zelpar::DbParams params{f, "folder " + f};
      co_await db.enqueue("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)", std::move(params));
    }
    co_await db.enqueue("COMMIT");
    co_await db.flush_and_close();
  }());
  std::vector<double> times;
  std::size_t lines = 0;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    lines = rt::run(zelpar::build_tree(paths, true, true)).size();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("build_tree folders-only with summaries, %zu paths, %zu folders: %.1f ms (median of 5), %zu lines\n",
              paths.size(), folders.size(), times[2] * 1000, lines);
  fs::remove_all(root);
  return 0;
}
