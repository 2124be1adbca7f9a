// The file stage of an incremental refresh on an unchanged project: plonvia over text files
// whose rows are current makes no model request and no write, so its time is change detection
// (a status query, a MIME sniff and a row comparison per file), one read of all keys and the
// closing. Timed against `git status --porcelain` on the same tree committed to a git
// repository (git's own unchanged-file check), in the same run, on trees of the sizes given
// (files of 1,000 bytes, 100 to a folder). Prints the medians of warm runs and the time per
// file.
//
//   plonvia_bench [folder [files ...]]   (default: a folder under the temporary folder, kept
//                                         for reruns; 20000 100000 250000 files)
#include "platform/runtime/runtime.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1 << 16];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

double median_seconds(const std::function<void()>& fn, int runs = 7) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// `count` source-like text files of about `bytes` each, 100 to a folder.
std::vector<std::string> generate(const fs::path& root, int count, std::size_t bytes) {
  std::vector<std::string> files;
  const char* exts[] = {".py", ".cpp", ".md", ".json", ".txt", ".ts", ".rs", ".go"};
  std::string line = "def function_name(argument): return argument * 2  # a comment\n";
  std::string body;
  while (body.size() < bytes) body += line;
  for (int i = 0; i < count; ++i) {
    std::string rel = "pkg" + std::to_string(i / 100) + "/mod" + std::to_string(i) + exts[i % 8];
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << "# file " << i << "\n" << body;
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Rows that match the files as they are: what a completed earlier run leaves.
void write_current_rows(const fs::path& root, const std::vector<std::string>& files) {
  zelpar::ensure_zelpar_dir(root);
  rt::run([&]() -> platform::Async<void> {
    zelpar::DB db((root / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    co_await db.start_writer();
    for (const auto& rel : files) {
      struct stat st {};
      ::stat((root / rel).c_str(), &st);
      std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      auto checksum = zelpar::_gen_checksum((root / rel).string());
      // Named first: g++ 12 cannot hold a braced list across a co_await.
      zelpar::DbParams params{rel, std::string("{\"summary\": \"s\", \"short_summary\": \"s\"}"),
                              *checksum, std::string("s"), static_cast<std::int64_t>(st.st_size), mtime};
      co_await db.enqueue(
          "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          std::move(params));
    }
    co_await db.flush_and_close();
  }());
}

struct Tree {
  fs::path root;
  std::vector<std::string> files;
};

Tree prepare(const fs::path& base, int count, std::size_t bytes) {
  Tree tree{base / ("files-" + std::to_string(count)), {}};
  const fs::path marker = tree.root / ".bench-ready";
  if (fs::exists(marker)) {
    for (const auto& e : fs::recursive_directory_iterator(tree.root)) {
      if (!e.is_regular_file()) continue;
      auto rel = fs::relative(e.path(), tree.root).generic_string();
      if (rel.rfind(".git/", 0) == 0 || rel.rfind(".zelpar/", 0) == 0 || rel == ".bench-ready" ||
          rel == ".gitignore")
        continue;
      tree.files.push_back(rel);
    }
    std::sort(tree.files.begin(), tree.files.end());
    return tree;
  }
  std::cout << "generating " << tree.root << " (" << count << " files) ..." << std::endl;
  fs::remove_all(tree.root);
  fs::create_directories(tree.root);
  tree.files = generate(tree.root, count, bytes);
  std::ofstream(tree.root / ".gitignore") << ".zelpar/\n.bench-ready\n";
  const std::string git = "cd '" + tree.root.string() + "' && GIT_CONFIG_NOSYSTEM=1 git -c user.name=b -c user.email=b@b ";
  // No gc: one started in the background by the commit would pack the objects while the
  // timed runs read them, and could still be removing folders at a rerun's clean-up.
  run(git + "init -q && " + git + "config gc.auto 0 && " + git + "config gc.autoDetach false && " + git +
      "add -A && " + git + "commit -qm tree");
  write_current_rows(tree.root, tree.files);
  std::ofstream(marker) << "ready\n";
  return tree;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zelpar-plonvia-bench";
  fs::create_directories(base);
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {20'000, 100'000, 250'000};
  std::printf("MAX_AI_WORKERS %d\n", zelpar::MAX_AI_WORKERS);
  int status = 0;
  for (int count : sizes) {
    Tree tree = prepare(base, count, 1'000);
    auto& project = zelpar::get_project_state();
    project.project_root = tree.root;
    project.project_files = tree.files;
    zelpar::PlonviaResult result;
    const double t_ours = median_seconds([&] { result = rt::run(zelpar::plonvia()); });
    const std::string git = "cd '" + tree.root.string() + "' && GIT_CONFIG_NOSYSTEM=1 git status --porcelain";
    std::string git_out = run(git);  // warm the index
    const double t_git = median_seconds([&] { git_out = run(git); });
    std::uintmax_t total_bytes = 0;
    for (const auto& rel : tree.files) total_bytes += fs::file_size(tree.root / rel);
    std::printf("%d files (%.0f MB): plonvia %.1f ms (%.1f us/file), git status --porcelain %.1f ms "
                "(%.1f us/file), ratio %.2f; written %zu, deleted %zu, git lines %zu\n",
                count, total_bytes / 1e6, t_ours * 1000, t_ours * 1e6 / count, t_git * 1000,
                t_git * 1e6 / count, t_ours / t_git, result.written.size(), result.deleted.size(),
                static_cast<std::size_t>(std::count(git_out.begin(), git_out.end(), '\n')));
    std::fflush(stdout);
    if (!result.written.empty() || !result.deleted.empty()) status = 1;
  }
  return status;
}
