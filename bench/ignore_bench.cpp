// The ignore matcher:
//  - many patterns times many paths: 100,000 project paths against none, 1,000 and 100,000
//    patterns of a real-looking mix (names, "*.ext", "dir/", anchored paths, globs below a
//    literal folder, negations, and twenty globs of the common templates, once each as in a
//    real file; numbered lines make up the rest), in memory (target for 100,000 patterns:
//    under 5 s) and in a walk of a tree of 100,000 files on disk that lists each folder once
//    and asks the matcher about every entry, as the project walk does (target: the walk with
//    1,000 patterns within 1.2x of the walk with none);
//  - patterns with many "**" segments: "a/**/a/**/…/**/b" against a chain of "a" folders that
//    does not end in "b", the case that took C(n, k) steps when every split was tried again per
//    "**". Each size doubles the folders; the time should double with it;
//  - a plain pattern set on an ordinary path, for the common case's cost.
//
//   ignore_bench [benchmark flags]   (the tree goes to a fresh folder under the temporary folder)
#include "platform/ignore/ignore.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::ignore::PatternSet;

namespace {

std::string chain(long folders) {
  std::string path;
  for (long i = 0; i < folders; ++i) path += "a/";
  return path + "c";
}

void BM_DoubleStarSegments(benchmark::State& state) {
  std::string line;
  for (long i = 0; i < state.range(1); ++i) line += "a/**/";
  const auto set = PatternSet::compile({line + "b\n"});
  const std::string path = chain(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(set.matches(path));
}

void BM_OrdinaryPatterns(benchmark::State& state) {
  const auto set = PatternSet::compile(
      {"node_modules/\n", "*.log\n", "build/\n", "/dist\n", "src/**/generated/\n", "docs/*.tmp\n", "!keep.log\n"});
  const std::string path = "src/app/components/widgets/button/index.tsx";
  for (auto _ : state) benchmark::DoNotOptimize(set.matches(path));
}

// ---- many patterns times many paths ---------------------------------------------------------

constexpr std::size_t FILES = 100'000;

// `count` pattern lines: what a large project's ignore file holds, numbered so that no two
// are the same. Some name folders and files of the tree below, most name nothing in it.
std::vector<std::string> pattern_mix(std::size_t count) {
  static const char* const names[] = {"node_modules", ".DS_Store", "__pycache__", ".cache", "coverage",
                                      ".idea", "Thumbs.db", ".env.local", "npm-debug.log", ".vscode"};
  static const char* const exts[] = {"log", "tmp", "swp", "bak", "pyc", "class", "orig", "rej"};
  // As the common templates write them.
  static const char* const globs[] = {"*.py[cod]", "*~", ".#*", "*.sw[a-p]", "npm-debug.log*", "yarn-error.log*",
                                      "*.min.*", "core.[0-9]*", "src/**/generated/", "**/fixtures/**/*.snap",
                                      "[Dd]ebug/", "[Rr]elease/", "[Bb]in/", "[Oo]bj/", "*.[Cc]ache", "~$*",
                                      "*.log.[0-9]*", ".env.*", "*$py.class", "**/.terraform/*"};
  std::vector<std::string> lines;
  lines.reserve(count + 1);
  lines.push_back("# generated and local files\n");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string line;
    switch (i % 20) {
      case 0: case 1: case 2: line = i < 30 ? names[i % 10] : "generated_" + n + ".json"; break;
      case 3: case 4: line = i < 80 ? std::string("*.") + exts[i % 8] : "*.gen" + n; break;
      case 5: case 6: line = i < 100 ? (i % 2 ? "build/" : "dist/") : "cache_" + n + "/"; break;
      case 7: line = "/services/svc" + n + "/build/"; break;
      case 8: line = "/docs/generated/page" + n + ".html"; break;
      case 9: line = "src/legacy/mod" + n + ".c"; break;
      case 10: line = "/tools/bin/tool" + n; break;
      case 11: line = "/m" + n + "/m" + std::to_string(i + 1) + "/"; break;
      case 12: line = "src/mod" + n + "/*.gen.ts"; break;
      case 13: line = "/packages/p" + n + "/dist/**"; break;
      case 14: line = "**/tmp" + n + "/"; break;
      case 15: line = "!keep" + n + ".log"; break;
      case 16: line = "!src/legacy/mod" + std::to_string(i - 7) + ".c"; break;
      case 17: line = "!/packages/p" + std::to_string(i - 4) + "/dist/README.md"; break;
      default:
        if (i < 200) line = globs[i / 20 * 2 + i % 2];
        else line = i % 2 ? "/tmp/" + n + "-*" : "/vendor/v" + n + "/";
        break;
    }
    lines.push_back(line + "\n");
  }
  return lines;
}

// The relative folders and files of a tree of FILES files in 10,000 folders up to 8 deep, as
// sources are laid out: a few top folders, then numbered ones; every 1,000th file is an object
// file in a "build" folder, which "build/" keeps out.
struct Tree {
  std::vector<std::string> folders;  // with a trailing "/"
  std::vector<std::string> files;
};

const Tree& tree() {
  static const Tree t = [] {
    Tree t;
    std::vector<int> depth;
    const char* tops[] = {"src/", "docs/", "services/", "packages/", "tools/", "tests/", "lib/", "m1/"};
    for (const char* top : tops) t.folders.push_back(top), depth.push_back(1);
    unsigned seed = 4242;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0x7fff; };
    while (t.folders.size() < 10'000) {
      const std::size_t parent = next() * 7919u % t.folders.size();
      if (depth[parent] >= 8) continue;
      t.folders.push_back(t.folders[parent] + "m" + std::to_string(t.folders.size()) + "/");
      depth.push_back(depth[parent] + 1);
    }
    const char* exts[] = {".cpp", ".hpp", ".py", ".md", ".json", ".ts", ".c", ".h"};
    for (std::size_t i = 0; t.files.size() < FILES; ++i) {
      const std::string& folder = t.folders[i % t.folders.size()];
      if (i % 1000 == 0) {
        t.files.push_back(folder + "build/x" + std::to_string(i) + ".o");
        continue;
      }
      t.files.push_back(folder + "f" + std::to_string(i) + exts[i % 8]);
    }
    // Each folder's files together, as a walk lists them.
    std::sort(t.files.begin(), t.files.end());
    return t;
  }();
  return t;
}

const PatternSet& patterns_of(std::size_t count) {
  static const PatternSet none, thousand = PatternSet::compile(pattern_mix(1'000)),
                                hundred_thousand = PatternSet::compile(pattern_mix(100'000));
  return count == 0 ? none : count == 1'000 ? thousand : hundred_thousand;
}

// Every file and folder of the tree against the patterns.
void BM_TreePathsAgainstPatterns(benchmark::State& state) {
  const Tree& t = tree();
  const PatternSet& set = patterns_of(static_cast<std::size_t>(state.range(0)));
  std::size_t ignored = 0;
  for (auto _ : state) {
    ignored = 0;
    for (const std::string& p : t.folders) ignored += set.matches(p);
    for (const std::string& p : t.files) ignored += set.matches(p);
  }
  state.counters["paths"] = static_cast<double>(t.folders.size() + t.files.size());
  state.counters["ignored"] = static_cast<double>(ignored);
}
BENCHMARK(BM_TreePathsAgainstPatterns)->Arg(0)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
    ->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CompilePatterns(benchmark::State& state) {
  const std::vector<std::string> lines = pattern_mix(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(PatternSet::compile(lines));
}
BENCHMARK(BM_CompilePatterns)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

const fs::path& tree_on_disk() {
  static const fs::path root = [] {
    const fs::path r = fs::temp_directory_path() / ("ignore-bench-tree-" + std::to_string(::getpid()));
    fs::remove_all(r);
    for (const std::string& f : tree().folders) fs::create_directories(r / f);
    for (const std::string& f : tree().files) {
      fs::create_directories((r / f).parent_path());
      std::ofstream(r / f).put('x');
    }
    return r;
  }();
  return root;
}

struct RemoveAtExit {
  fs::path path;
  ~RemoveAtExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The project walk's way: each folder listed once, every entry's type from the listing, a
// file kept unless it matches, a folder entered unless it matches with a trailing "/".
std::size_t walk(const fs::path& root, const PatternSet& set) {
  struct Pending {
    std::string abs, rel;
  };
  std::vector<Pending> stack{{root.string(), ""}};
  std::size_t listed = 0;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.abs.c_str());
    if (!d) continue;
    while (const dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      std::string rel = dir.rel.empty() ? std::string(name) : dir.rel + "/" + name;
      if (e->d_type == DT_REG) {
        if (!set.matches(rel)) ++listed;
      } else if (e->d_type == DT_DIR && !set.matches(rel + "/")) {
        stack.push_back({dir.abs + "/" + name, std::move(rel)});
      }
    }
    ::closedir(d);
  }
  return listed;
}

// Walks with no patterns and with range(0) patterns in turn, so both see the same load; the
// ratio is the median of the pairs' ratios.
void BM_WalkAgainstWalkWithNone(benchmark::State& state) {
  const fs::path& root = tree_on_disk();
  static const RemoveAtExit remove_at_exit{root};
  const PatternSet& set = patterns_of(static_cast<std::size_t>(state.range(0)));
  std::vector<double> none_ms, with_ms, ratios;
  std::size_t listed_none = 0, listed_with = 0;
  auto timed = [&root](const PatternSet& s, std::size_t& listed) {
    const auto t0 = std::chrono::steady_clock::now();
    listed = walk(root, s);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    none_ms.push_back(timed(patterns_of(0), listed_none));
    with_ms.push_back(timed(set, listed_with));
    ratios.push_back(with_ms.back() / none_ms.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["none_ms"] = median(none_ms);
  state.counters["with_ms"] = median(with_ms);
  state.counters["ratio"] = median(ratios);
  state.counters["listed_none"] = static_cast<double>(listed_none);
  state.counters["listed_with"] = static_cast<double>(listed_with);
}
BENCHMARK(BM_WalkAgainstWalkWithNone)->Arg(1'000)->Arg(100'000)->Iterations(11)->Unit(benchmark::kMillisecond);

}  // namespace

// (folders, "a/**/" segments)
BENCHMARK(BM_DoubleStarSegments)->Args({40, 8})->Args({80, 8})->Args({160, 8})->Args({80, 6})->Args({160, 6})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrdinaryPatterns)->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();
