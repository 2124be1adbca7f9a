// The project walk against git and fd over a generated tree: 200,000 files in 20,000 folders
// (depth up to 8) plus build and dependency folders holding 50,000 more files, excluded by a
// root ignore file with negations. Prints the median of several warm runs of each and checks
// that the walk and `git ls-files -co --exclude-standard` list the same paths.
//
//   codebase_walk_bench [folder]   (default: a fresh folder under the temporary folder)
#include "zelpar/codebase.hpp"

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
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Starts from a fixed seed, so every generation makes the same tree; each call returns 15 bits of
// the state, a value from 0 to 32767.
unsigned next_random() {
  static unsigned seed = 4242;
  seed = seed * 1103515245u + 12345u;
  return (seed >> 16) & 0x7fff;
}

// Runs `cmd` through the shell and returns all it wrote to standard output; standard error is not
// captured and the exit status is dropped, so a failed command shows only as empty or short
// output.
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

// Writes one byte, so every generated file exists and is not empty; an existing file is truncated
// and rewritten.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// Folder 0 is the root itself (empty prefix, depth 0); each new folder hangs under a randomly
// picked existing one, and a pick already at depth 8 is skipped, so depth never passes 8.
void generate(const fs::path& root) {
  std::vector<std::string> folders{""};
  std::vector<int> depth{0};
  while (folders.size() < 20'000) {
    const std::size_t parent = next_random() * 7919u % folders.size();
    if (depth[parent] >= 8) continue;
    // The folder's own index makes every name distinct, e.g. the 7th folder made under "d3/" is
    // "d3/d7/".
    std::string name = folders[parent] + "d" + std::to_string(folders.size()) + "/";
    fs::create_directories(root / name);
    folders.push_back(name);
    depth.push_back(depth[parent] + 1);
  }
  const char* exts[] = {".cpp", ".hpp", ".py", ".md", ".json", ".txt", ".log", ".tmp"};
  // Files go round-robin over the 20,000 folders, ten per folder, and the extension cycles with i
  // % 8, e.g. file 8 is "f8.cpp" in folders[8] and file 6 is "f6.log" in folders[6].
  for (int i = 0; i < 200'000; ++i)
    touch(root / (folders[static_cast<std::size_t>(i) % folders.size()] + "f" + std::to_string(i) + exts[i % 8]));
  // Three excluded trees of 50 folders with 333 files each, 49,950 files that both listings must
  // leave out.
  for (const char* excluded : {"build", "node_modules", "third_party/vendor"}) {
    for (int d = 0; d < 50; ++d) {
      const fs::path dir = root / excluded / ("p" + std::to_string(d));
      fs::create_directories(dir);
      for (int i = 0; i < 333; ++i) touch(dir / ("o" + std::to_string(i) + ".o"));
    }
  }
  // The negated patterns bring back some of the files that "*.log" and "*.tmp" exclude, so the two
  // listings must also agree on re-included paths.
  std::ofstream(root / ".gitignore") << "# generated\n/build/\nnode_modules/\nthird_party/vendor/\n*.log\n"
                                        "!keep.log\n*.tmp\n!d1*/**/*.tmp\n.git/\n";
}

// Every run counts, the first cold one too; sorting and taking the middle entry keeps one slow run
// from moving the result (with 5 runs, the third fastest).
double median_seconds(const std::function<void()>& fn, int runs = 5) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Splits on newlines into a set, so order and duplicates don't matter; a final newline adds no
// empty entry because the loop stops once start reaches the end.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.insert(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "zelpar-walk-bench";
  const fs::path home = root.string() + "-home";
  // A folder without a root .gitignore counts as not generated: it is deleted and rebuilt, so
  // later runs reuse the tree and time only warm walks.
  if (!fs::exists(root / ".gitignore")) {
    std::cout << "generating " << root << " ..." << std::endl;
    fs::remove_all(root);
    fs::create_directories(root);
    generate(root);
  }
  fs::create_directories(home);
  // Points HOME at an empty folder beside the tree and drops XDG_CONFIG_HOME and system config, so
  // git and fd see no user or system ignore rules, only the tree's own.
  const std::string env = "cd '" + root.string() + "' && env -u XDG_CONFIG_HOME HOME='" + home.string() +
                          "' GIT_CONFIG_NOSYSTEM=1 ";
  // No commit is needed: -co lists untracked files too, filtered by the standard excludes.
  if (!fs::exists(root / ".git")) run(env + "git init -q");

  const nlohmann::ordered_json ignore = nlohmann::ordered_json::array({".gitignore"});
  std::vector<std::string> ours;
  const double t_ours = median_seconds([&] { ours = zelpar::gen_project_files_list(root, ignore); });
  std::string git_out;
  const double t_git = median_seconds([&] { git_out = run(env + "git ls-files -co --exclude-standard"); });

  // Compared as sets of path strings, so the walk must spell paths exactly as git does, relative
  // to the root.
  std::set<std::string> mine(ours.begin(), ours.end());
  const std::set<std::string> gits = lines(git_out);
  std::cout << "files: ours " << mine.size() << ", git " << gits.size()
            << (mine == gits ? " (same set)" : " (DIFFERENT SETS)") << "\n";
  std::printf("gen_project_files_list: %.1f ms\n", t_ours * 1000);
  std::printf("git ls-files -co --exclude-standard: %.1f ms\n", t_git * 1000);
  // `command -v` prints the program's path only when it is found, so empty output means fd is
  // absent; fd's listing is discarded and only its time is kept.
  if (!run("command -v fdfind").empty()) {
    const double t_fd = median_seconds([&] {
      run(env + "fdfind --hidden --no-ignore-vcs --ignore-file .gitignore --type f > /dev/null");
    });
    std::printf("fdfind (parallel, reference): %.1f ms\n", t_fd * 1000);
  } else {
    std::printf("fdfind: not installed (Debian package fd-find)\n");
  }
  // Exits with 1 when the listings differ, so a script running the benchmark fails on a mismatch.
  return mine == gits ? 0 : 1;
}
