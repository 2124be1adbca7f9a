// The web fetch tool's costs on documentation-like HTML pages (headings, paragraphs with links
// and emphasis, lists, a table and code blocks, repeated) of 4 KiB, 2 MB and 5 MiB:
//  - converting each to Markdown in this process, whole and in pieces on up to eight threads
//    (with the number of pieces), gumbo's parse alone for comparison, and the bounded
//    conversion the tool makes (in a child process with a CPU budget, in pieces), counting the
//    conversions it refused;
//  - the budget's headroom: the CPU budget against the CPU time a new child took and the one
//    kept warm (target: at least 8x on a quiet machine for 2 MB and 5 MiB);
//  - the bounded conversion against html2text (the Debian package; skipped when it is not
//    installed), whole process against whole process, in turn so that both see the same load
//    (target: at most 0.25x for 2 MB and 5 MiB), by the child kept warm and, for comparison,
//    each by a new child ("First"), with the load average;
//  - the bounded conversion of two pages gumbo takes minutes on (unclosed formatting
//    elements), stopped at their budget (target: under 5 s each on a quiet machine);
//  - the first holvane call for the 5 MiB page against a loopback server: download, decoding,
//    title, conversion and the first slice;
//  - a later call for the same address, answered from the cache (target: under 1 ms).
#include <benchmark/benchmark.h>

#include "platform/html2md/bounded.hpp"
#include "platform/html2md/html2md.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/holvane.hpp"

#include "support/documentation_page.hpp"

#include <gumbo.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string& page() {
  static const std::string p = test_support::documentation_page(zelpar::ai::tools::MAX_BYTES);
  return p;
}

// Answers every connection with the page, then closes it.
class PageServer {
 public:
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                              "Content-Length: " + std::to_string(page().size()) +
                              "\r\nConnection: close\r\n\r\n" + page();
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < reply.size()) {
        ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Documentation pages of 4 KiB (the size most fetches bring: a conversion's fixed costs),
// 2 MB and 5 MiB (the byte cap), made once.
const std::string& page_of(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> made;
  auto [it, added] = made.try_emplace(bytes);
  if (added) it->second = test_support::documentation_page(static_cast<std::size_t>(bytes));
  return it->second;
}

void page_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(2'000'000)->Arg(zelpar::ai::tools::MAX_BYTES);
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

void BM_Convert(benchmark::State& state) {
  const std::string& html = page_of(state.range(0));
  std::size_t out = 0;
  for (auto _ : state) {
    std::string md = platform::html2md::convert(html);
    out = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.counters["html_bytes"] = static_cast<double>(html.size());
  state.counters["markdown_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_Convert)->Apply(page_sizes);

void BM_ConvertInPieces(benchmark::State& state) {
  const std::string& html = page_of(state.range(0));
  const platform::html2md::Pieces pieces{platform::html2md::MAX_PIECES};
  platform::html2md::KeptRoom kept;
  for (auto _ : state) {
    std::string md = platform::html2md::convert(html, kept, pieces);
    benchmark::DoNotOptimize(md);
  }
  state.counters["pieces"] = platform::html2md::count_pieces(html, pieces);
}
BENCHMARK(BM_ConvertInPieces)->Apply(page_sizes);

// gumbo's parse alone, for comparison.
void BM_ParseOnly(benchmark::State& state) {
  const std::string& html = page_of(state.range(0));
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  for (auto _ : state) {
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    gumbo_destroy_output(&options, out);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseOnly)->Apply(page_sizes);

void BM_ConvertBounded(benchmark::State& state) {
  const auto html = std::make_shared<const std::string>(page_of(state.range(0)));
  int refused = 0;
  for (auto _ : state) {
    try {
      std::string md = platform::runtime::run(platform::html2md::convert_bounded(html));
      benchmark::DoNotOptimize(md);
    } catch (const platform::html2md::ConvertError&) {
      ++refused;  // the tool would hand the model the decoded text
    }
  }
  state.counters["refused"] = refused;
}
BENCHMARK(BM_ConvertBounded)->Apply(page_sizes);

// This process's children that are not reaped yet.
std::vector<int> children() {
  std::vector<int> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    int pid;
    while (list >> pid) pids.push_back(pid);
  }
  return pids;
}

// CPU time of this process's children, in seconds: the reaped ones and the one kept warm.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  double seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  for (int pid : children()) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    double nanos = 0;
    if (sched >> nanos) seconds += nanos / 1e9;
  }
  return seconds;
}

// The load average of the last minute, beside each paired figure.
double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bounded conversion of `html`: its wall time in seconds, or a negative number when it
// was refused.
double timed_bounded(const std::shared_ptr<const std::string>& html) {
  const auto t0 = std::chrono::steady_clock::now();
  try {
    std::string md = platform::runtime::run(platform::html2md::convert_bounded(html));
    benchmark::DoNotOptimize(md);
  } catch (const platform::html2md::ConvertError&) {
    return -1.0;
  }
  return since(t0);
}

// The CPU time of a conversion by a new child (the first of a while, the one the budget must
// fit) and by the child kept from the one before.
void BM_BudgetHeadroom(benchmark::State& state) {
  const auto html = std::make_shared<const std::string>(page_of(state.range(0)));
  std::vector<double> cpu, cpu_warm;
  int refused = 0;
  auto measure = [&](std::vector<double>& into) {
    const double before = children_cpu_seconds();
    if (timed_bounded(html) < 0) ++refused;
    into.push_back(children_cpu_seconds() - before);
  };
  for (auto _ : state) {
    platform::html2md::end_warm_worker();
    while (!children().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    measure(cpu);
    measure(cpu_warm);
  }
  const double budget = platform::html2md::cpu_budget(html->size());
  state.counters["child_cpu_ms"] = median(cpu) * 1e3;
  state.counters["warm_cpu_ms"] = median(cpu_warm) * 1e3;
  state.counters["budget_ms"] = budget * 1e3;
  state.counters["budget_x"] = budget / median(cpu);
  state.counters["budget_x_warm"] = budget / median(cpu_warm);
  state.counters["refused"] = refused;
  state.counters["load"] = load_average();
}
BENCHMARK(BM_BudgetHeadroom)->Arg(2'000'000)->Arg(zelpar::ai::tools::MAX_BYTES)
    ->Unit(benchmark::kMillisecond)->Iterations(9);

// html2text on `file`, output thrown away: its wall time in seconds, or a negative number
// when it could not be run.
double timed_html2text(const std::string& file) {
  const auto t0 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string prog = "html2text", utf8 = "-utf8";
  std::string input = file;
  char* argv[] = {prog.data(), utf8.data(), input.data(), nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, "html2text", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1.0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return since(t0);
}

// `first`: every conversion in a new child, as the first one of a while is.
void against_html2text(benchmark::State& state, bool first) {
  const auto html = std::make_shared<const std::string>(page_of(state.range(0)));
  char name[] = "/tmp/holvane-bench-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0 || ::write(fd, html->data(), html->size()) != static_cast<ssize_t>(html->size())) {
    state.SkipWithError("cannot write the page");
    return;
  }
  ::close(fd);
  struct Unlink {
    const char* path;
    ~Unlink() { ::unlink(path); }
  } unlink_page{name};
  if (timed_html2text(name) < 0) {
    state.SkipWithError("html2text is not installed (Debian package html2text)");
    return;
  }
  std::vector<double> ours, theirs, ratios;
  int refused = 0;
  for (auto _ : state) {
    const double t_theirs = timed_html2text(name);
    if (first) platform::html2md::end_warm_worker();
    const double t_ours = timed_bounded(html);
    if (t_ours < 0) {
      ++refused;
      continue;
    }
    ours.push_back(t_ours);
    theirs.push_back(t_theirs);
    ratios.push_back(t_ours / t_theirs);
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["html2text_ms"] = median(theirs) * 1e3;
  state.counters["ratio"] = median(ratios);
  state.counters["refused"] = refused;
  state.counters["load"] = load_average();
}
void BM_AgainstHtml2text(benchmark::State& state) { against_html2text(state, false); }
void BM_AgainstHtml2textFirst(benchmark::State& state) { against_html2text(state, true); }
BENCHMARK(BM_AgainstHtml2text)->Arg(2'000'000)->Arg(zelpar::ai::tools::MAX_BYTES)
    ->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_AgainstHtml2textFirst)->Arg(2'000'000)->Arg(zelpar::ai::tools::MAX_BYTES)
    ->Unit(benchmark::kMillisecond)->Iterations(9);

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Unbounded, gumbo takes about two minutes on the first and one on the second.
void BM_ConvertBoundedHostile(benchmark::State& state, std::string text) {
  const auto html = std::make_shared<const std::string>(std::move(text));
  for (auto _ : state) {
    if (timed_bounded(html) >= 0) state.SkipWithError("the conversion was not stopped");
  }
  state.counters["html_bytes"] = static_cast<double>(html->size());
  state.counters["budget_ms"] = platform::html2md::cpu_budget(html->size()) * 1e3;
}
BENCHMARK_CAPTURE(BM_ConvertBoundedHostile, unclosed_bold, repeat("<b>t", 600'000))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ConvertBoundedHostile, formatting_then_paragraphs,
                  repeat("<b><i><u><s><font>", 100'000) + repeat("<p>", 100'000))
    ->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true);

PageServer& server() {
  static PageServer s;
  return s;
}

void BM_FirstFetch(benchmark::State& state) {
  static int n = 0;
  for (auto _ : state) {
    // A new address each time, so nothing comes from the cache.
    std::string url = server().url("/first/" + std::to_string(n++));
    std::string out = platform::runtime::run(zelpar::ai::tools::holvane(url));
    if (out.find("Title: Bench page") == std::string::npos) state.SkipWithError("unexpected answer");
  }
}
BENCHMARK(BM_FirstFetch)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_CachedFetch(benchmark::State& state) {
  const std::string url = server().url("/cached");
  platform::runtime::run([&]() -> platform::Async<void> {
    co_await zelpar::ai::tools::holvane(url);  // fills the cache
    std::int64_t start = 0;
    for (auto _ : state) {
      // Paging through the page, as a model reading it would.
      std::string out = co_await zelpar::ai::tools::holvane(url, false, start, 10000);
      benchmark::DoNotOptimize(out);
      start = (start + 10000) % 4000000;
    }
  }());
}
BENCHMARK(BM_CachedFetch)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
