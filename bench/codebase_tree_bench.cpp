// build_tree in folders-only mode with summaries, over paths whose file and folder rows sit in
// a real index database (target: under 150 ms at 100,000 paths). Each 100,000 paths form one
// tree of four levels of ten folders (11,111 folders), so a size of 200,000 doubles both the
// paths and the folders. Prints the median of several runs per size.
//
//   codebase_tree_bench [paths ...]   (default: 100000 200000)
#include "platform/runtime/runtime.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

void measure(const fs::path& root, int count) {
  fs::remove_all(root);
  fs::create_directories(root);
  zelpar::get_project_state().project_root = root;
  std::vector<std::string> paths;
  std::set<std::string> folders;
  for (int i = 0; i < count; ++i) {
    std::string dir = i < 100'000 ? "src" : "src" + std::to_string(i / 100'000);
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
  for (int r = 0; r < 7; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    lines = rt::run(zelpar::build_tree(paths, true, true)).size();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf("build_tree folders-only with summaries, %zu paths, %zu folders: %.1f ms (median of 7), %zu lines\n",
              paths.size(), folders.size(), times[3] * 1000, lines);
  std::fflush(stdout);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = fs::temp_directory_path() / "zelpar-tree-bench";
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100'000, 200'000};
  for (int count : sizes) measure(root, count);
  return 0;
}
