// The index refresh of an unchanged project: text files, ten to a folder, whose file and
// folder summary rows are all current. Times the file stage, the folder stage and the whole
// refresh (medians of several warm runs) against `git status --porcelain` on the same tree
// committed to a git repository, and checks that the refresh made no model request (no
// deployment is in force, so one would fail the run) and wrote nothing.
//
//   lindarosk_bench [folder [files]]   (default: a fresh folder under the temporary folder;
//                                       20000 files)
#include "platform/runtime/runtime.hpp"
#include "zelpar/brisolt.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/state.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;

namespace {

unsigned next_random() {
  static unsigned seed = 2207;
  seed = seed * 1103515245u + 12345u;
  return (seed >> 16) & 0x7fff;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void generate(const fs::path& root, int files) {
  const std::size_t folder_count = static_cast<std::size_t>(std::max(files / 10, 1));
  std::vector<std::string> folders{""};
  std::vector<int> depth{0};
  while (folders.size() < folder_count + 1) {  // the root and one folder per ten files
    const std::size_t parent = next_random() * 7919u % folders.size();
    if (depth[parent] >= 6) continue;
    std::string name = folders[parent] + "d" + std::to_string(folders.size()) + "/";
    fs::create_directories(root / name);
    folders.push_back(name);
    depth.push_back(depth[parent] + 1);
  }
  const char* exts[] = {".py", ".md", ".txt", ".cpp", ".json"};
  for (int i = 0; i < files; ++i) {
    const std::string& folder = folders[1 + static_cast<std::size_t>(i) % folder_count];
    std::ofstream(root / (folder + "f" + std::to_string(i) + exts[i % 5])) << "line one of file " << i << "\nline two\n";
  }
}

// Every file and folder row, current.
Async<void> fill_rows(const std::vector<std::string>& files) {
  const fs::path root = zelpar::get_project_state().project_root;
  fs::create_directories(root / zelpar::ZELPAR_DIR);
  zelpar::DB db((root / zelpar::SUMMARIES_DB).string());
  co_await db.open();
  co_await db.start_writer();
  for (std::size_t begin = 0; begin < files.size(); begin += 100) {
    std::string sql =
        "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) VALUES ";
    zelpar::DbParams params;
    for (std::size_t i = begin; i < std::min(files.size(), begin + 100); ++i) {
      auto [size, mtime] = zelpar::_get_file_stats(files[i]);
      sql += i == begin ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      params.push_back(files[i]);
      params.push_back(R"({"summary": "A file."})");
      params.push_back(zelpar::_gen_checksum((root / files[i]).string()).value_or("x"));
      params.push_back("A file.");
      params.push_back(size);
      params.push_back(mtime);
    }
    co_await db.enqueue_and_wait(std::move(sql), std::move(params));
  }
  auto [folders, to_files] = zelpar::_collect_folder_data(files);
  std::vector<std::string> keys;
  for (const auto& f : folders)
    if (auto key = zelpar::_normalize_rel_path_for_db(f)) keys.push_back(*key);
  for (std::size_t begin = 0; begin < keys.size(); begin += 200) {
    std::string sql = "INSERT INTO folder_summaries (rel_path, summary) VALUES ";
    zelpar::DbParams params;
    for (std::size_t i = begin; i < std::min(keys.size(), begin + 200); ++i) {
      sql += i == begin ? "(?, ?)" : ", (?, ?)";
      params.push_back(keys[i]);
      params.push_back("A folder.");
    }
    co_await db.enqueue_and_wait(std::move(sql), std::move(params));
  }
  co_await db.flush_and_close();
}

// What a write would change: the row counts and the latest update time of both tables.
std::string fingerprint() {
  std::string out;
  rt::run([&]() -> Async<void> {
    zelpar::DB db((zelpar::get_project_state().project_root / zelpar::SUMMARIES_DB).string());
    co_await db.open();
    for (const char* table : {"file_summaries", "folder_summaries"}) {
      auto row = co_await db.fetch_one(std::string("SELECT count(*) AS n, max(updated_at) AS t FROM ") + table);
      out += row ? row->dump() : "none";
    }
  }());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zelpar-lindarosk-bench";
  const int count = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 20'000;
  fs::remove_all(root);
  fs::create_directories(root);
  std::cout << "generating " << count << " files in " << std::max(count / 10, 1) << " folders under " << root << "\n";
  generate(root, count);
  zelpar::get_project_state().project_root = root;
  std::vector<std::string> files = zelpar::gen_project_files_list(root);
  zelpar::get_project_state().project_files.set(files);
  rt::run(fill_rows(files));
  std::ofstream(root / ".gitignore") << ".zelpar/\n";
  // No gc: the commit of this many loose objects would start one in the background, which
  // could still be removing object folders when the clean-up below removes the tree.
  if (sh("cd '" + root.string() + "' && git init -q && git config gc.auto 0 && git config gc.autoDetach false && "
         "git add -A && git -c user.name=bench -c user.email=bench@localhost commit -q -m tree") != 0) {
    std::cerr << "git failed\n";
    return 1;
  }
  const std::string before = fingerprint();

  std::vector<double> file_stage, folder_stage, refresh, git;
  bool quiet = true;
  for (int run = 0; run < 7; ++run) {
    zelpar::PlonviaResult files_result;
    file_stage.push_back(seconds([&] { files_result = rt::run(zelpar::plonvia(nullptr)); }));
    std::vector<std::string> folders_result;
    folder_stage.push_back(seconds([&] {
      folders_result = rt::run(zelpar::brisolt(files_result.written, files_result.deleted, nullptr));
    }));
    quiet = quiet && files_result.written.empty() && files_result.deleted.empty() && folders_result.empty();
    refresh.push_back(seconds([&] { rt::run(zelpar::lindarosk()); }));
    git.push_back(seconds([&] { sh("cd '" + root.string() + "' && git status --porcelain > /dev/null"); }));
  }
  const bool unchanged = fingerprint() == before;
  std::printf("file stage (plonvia):    median %.3f s\n", median(file_stage));
  std::printf("folder stage (brisolt):  median %.3f s\n", median(folder_stage));
  std::printf("both (lindarosk):        median %.3f s\n", median(refresh));
  std::printf("git status --porcelain:  median %.3f s\n", median(git));
  std::printf("refresh / git:           %.1fx\n", median(refresh) / median(git));
  std::printf("no model request, no row written or deleted: %s\n", quiet && unchanged ? "yes" : "NO");
  fs::remove_all(root);
  return quiet && unchanged ? 0 : 1;
}
