// The index refresh of an unchanged project: text files, ten to a folder, whose file and
// folder summary rows are all current, on trees of the sizes given. For each tree it prints
//  - the stages in this process (medians of warm runs): the project walk (which starts the "@"
//    index on a thread of its own), the file stage and the folder stage;
//  - the whole process against the whole process of `git status --porcelain` on the same tree
//    committed to a git repository: this program started again with --refresh, which does what
//    "/reindex" does (the walk, then the refresh beside the "@" index's build) and exits once
//    both are done; the two run in turn, and the ratio is the median of the ratios of the pairs;
//  - the load average at the time, as the figures move with it;
// and checks that no refresh made a model request (no deployment is in force, so one would
// fail the run) or wrote a row.
//
//   lindarosk_bench [folder [files ...]]   (default: a folder under the temporary folder, its
//                                           trees kept for reruns; 100000 250000 files)
//   lindarosk_bench --refresh folder       one refresh of that tree, as a process of its own
#include "platform/runtime/runtime.hpp"
#include "zelpar/brisolt.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/state.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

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

extern char** environ;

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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The wall time of one process from its start to its end, its output thrown away; negative
// when it could not start or failed.
double run_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

// The ignore files of the default project configuration, as the application publishes them.
void publish_default_ignore_files() {
  zelpar::publish_ignore_files(Json{{"ignore_files", Json::array({zelpar::PROJECT_IGNORE_FILE, ".gitignore"})}});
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
  std::ofstream(root / ".gitignore") << ".zelpar/\n";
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
      auto [size, mtime] = zelpar::_get_file_stats((root / files[i]).string());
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

// The tree of `count` files with current rows, committed to git; kept between runs of the
// benchmark (made again when it is not complete).
bool prepare(const fs::path& root, int count) {
  const fs::path ready = root / ".zelpar" / "bench-ready";
  zelpar::get_project_state().project_root = root;
  if (fs::exists(ready)) return true;
  fs::remove_all(root);
  fs::create_directories(root);
  std::cout << "generating " << count << " files in " << std::max(count / 10, 1) << " folders under " << root
            << std::endl;
  generate(root, count);
  rt::run(fill_rows(zelpar::gen_project_files_list(root, Json::array({zelpar::PROJECT_IGNORE_FILE, ".gitignore"}))));
  // No gc: the commit of this many loose objects would start one in the background, which
  // could still be removing object folders when the clean-up below removes the tree.
  if (sh("cd '" + root.string() + "' && git init -q && git config gc.auto 0 && git config gc.autoDetach false && "
         "git add -A && git -c user.name=bench -c user.email=bench@localhost commit -q -m tree && "
         "git status --porcelain > /dev/null") != 0)
    return false;
  std::ofstream(ready) << count << "\n";
  return true;
}

struct Figures {
  int files = 0;
  std::size_t folders = 0;
  double walk = 0, file_stage = 0, folder_stage = 0;
  double process = 0, git = 0, ratio = 0;
  std::string load_before, load_after;
  bool quiet = true;
};

bool measure(const fs::path& root, int count, const std::string& self, Figures& out) {
  if (!prepare(root, count)) {
    std::cerr << "git failed\n";
    return false;
  }
  out.files = count;
  out.load_before = load_average();
  const std::string before = fingerprint();
  std::vector<double> walk, file_stage, folder_stage;
  for (int run = 0; run < 5; ++run) {
    walk.push_back(seconds([] { zelpar::set_project_files(); }));
    zelpar::PlonviaResult files_result;
    file_stage.push_back(seconds([&] { files_result = rt::run(zelpar::plonvia(nullptr)); }));
    std::vector<std::string> folders_result;
    folder_stage.push_back(seconds([&] {
      folders_result = rt::run(zelpar::brisolt(files_result.written, files_result.deleted, nullptr));
    }));
    out.quiet = out.quiet && files_result.written.empty() && files_result.deleted.empty() && folders_result.empty();
  }
  out.folders = zelpar::_collect_folder_data(*zelpar::get_project_state().project_files.get()).first.size() - 1;
  out.walk = median(walk);
  out.file_stage = median(file_stage);
  out.folder_stage = median(folder_stage);

  std::vector<double> process, git, ratio;
  run_process({self, "--refresh", root.string()});  // warm-up of both
  run_process({"git", "-C", root.string(), "status", "--porcelain"});
  for (int pair = 0; pair < 7; ++pair) {
    const double a = run_process({self, "--refresh", root.string()});
    const double b = run_process({"git", "-C", root.string(), "status", "--porcelain"});
    if (a < 0 || b < 0) {
      std::cerr << (a < 0 ? "the refresh process failed\n" : "git status failed\n");
      return false;
    }
    process.push_back(a);
    git.push_back(b);
    ratio.push_back(a / b);
  }
  out.process = median(process);
  out.git = median(git);
  out.ratio = median(ratio);
  out.load_after = load_average();
  out.quiet = out.quiet && fingerprint() == before;
  return true;
}

// "/reindex" in a process of its own: the walk on a worker, then the refresh while the "@"
// index is built; the process ends when both have.
int refresh_once(const fs::path& root) {
  spdlog::set_level(spdlog::level::warn);
  zelpar::get_project_state().project_root = root;
  publish_default_ignore_files();
  try {
    rt::run([]() -> Async<void> {
      co_await rt::to_thread([] { zelpar::set_project_files(); });
      co_await zelpar::lindarosk();
    }());
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--refresh") return refresh_once(argv[2]);
  spdlog::set_level(spdlog::level::warn);
  publish_default_ignore_files();
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zelpar-lindarosk-bench";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::max(std::atoi(argv[i]), 1));
  if (sizes.empty()) sizes = {100'000, 250'000};
  const std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<Figures> all;
  bool quiet = true;
  for (int count : sizes) {
    Figures f;
    if (!measure(folder / ("tree-" + std::to_string(count)), count, self, f)) return 1;
    std::printf("%d files in %zu folders (load average %s at the start, %s at the end)\n", f.files, f.folders,
                f.load_before.c_str(), f.load_after.c_str());
    std::printf("  in this process: walk %.3f s, file stage %.3f s, folder stage %.3f s\n",
                f.walk, f.file_stage, f.folder_stage);
    quiet = quiet && f.quiet;
    all.push_back(f);
  }
  std::printf("\nwhole process, medians of 7 pairs run in turn (goal: the refresh at most 1.00x git):\n");
  std::printf("%10s  %16s  %22s  %14s\n", "files", "refresh process", "git status --porcelain", "refresh / git");
  for (const auto& f : all)
    std::printf("%10d  %14.3f s  %20.3f s  %13.2fx\n", f.files, f.process, f.git, f.ratio);
  std::printf("no model request, no row written or deleted: %s\n", quiet ? "yes" : "NO");
  return quiet ? 0 : 1;
}
