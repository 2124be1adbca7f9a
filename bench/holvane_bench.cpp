// The web fetch tool's costs on a 5 MiB HTML page (a documentation-like page: headings,
// paragraphs with links and emphasis, lists, a table and code blocks, repeated):
//  - converting it to Markdown (target: median under 300 ms), and a 4 KiB page (fixed costs);
//    the fast reader's parse alone and gumbo's parse alone (what a page the fast reader gives
//    up on costs);
//  - the first holvane call for it against a loopback server: download, decoding, title,
//    conversion and the first slice;
//  - a later call for the same address, answered from the cache (target: under 1 ms).
#include <benchmark/benchmark.h>

#include "platform/html2md/fast_reader.hpp"
#include "platform/html2md/html2md.hpp"
#include "platform/runtime/runtime.hpp"
#include "zelpar/ai/tools/holvane.hpp"

#include "support/documentation_page.hpp"

#include <gumbo.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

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

void BM_ConvertFiveMiB(benchmark::State& state) {
  const std::string& html = page();
  std::size_t out = 0;
  for (auto _ : state) {
    std::string md = platform::html2md::convert(html);
    out = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.counters["html_bytes"] = static_cast<double>(html.size());
  state.counters["markdown_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_ConvertFiveMiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A page of the size most fetches bring: the fixed costs of a conversion.
void BM_ConvertFourKiB(benchmark::State& state) {
  const std::string html = test_support::documentation_page(4096);
  for (auto _ : state) benchmark::DoNotOptimize(platform::html2md::convert(html));
}
BENCHMARK(BM_ConvertFourKiB)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_FastReadOnlyFiveMiB(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    platform::html2md::FastTree tree;
    if (!platform::html2md::read_fast(html, tree)) state.SkipWithError("the fast reader gave up");
    benchmark::DoNotOptimize(tree.document);
  }
}
BENCHMARK(BM_FastReadOnlyFiveMiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// gumbo's parse alone, for comparison.
void BM_ParseOnlyFiveMiB(benchmark::State& state) {
  const std::string& html = page();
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
BENCHMARK(BM_ParseOnlyFiveMiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
