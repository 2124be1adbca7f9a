// The web fetch tool's costs on documentation-like HTML pages (headings, paragraphs with links
// and emphasis, lists, a table and code blocks, repeated) of 4 KiB, 1.9 MB and 5 MiB:
//  - converting each to Markdown in this process, gumbo's parse alone for comparison, and the
//    bounded conversion the tool makes (in a child process with a CPU budget);
//  - the bounded conversion of two pages gumbo takes minutes on (unclosed formatting
//    elements), stopped at their budget (target: under 1 s each);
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
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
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

// Documentation pages of 4 KiB (the size most fetches bring: a conversion's fixed costs),
// 1.9 MB and 5 MiB (the byte cap), made once.
const std::string& page_of(std::int64_t bytes) {
  static std::map<std::int64_t, std::string> made;
  auto [it, added] = made.try_emplace(bytes);
  if (added) it->second = test_support::documentation_page(static_cast<std::size_t>(bytes));
  return it->second;
}

void page_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(1'900'000)->Arg(zelpar::ai::tools::MAX_BYTES);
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
  for (auto _ : state) {
    std::string md = platform::runtime::run(platform::html2md::convert_bounded(html));
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_ConvertBounded)->Apply(page_sizes);

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Unbounded, gumbo takes about two minutes on the first and one on the second.
void BM_ConvertBoundedHostile(benchmark::State& state, std::string text) {
  const auto html = std::make_shared<const std::string>(std::move(text));
  for (auto _ : state) {
    try {
      platform::runtime::run(platform::html2md::convert_bounded(html));
      state.SkipWithError("the conversion was not stopped");
    } catch (const platform::html2md::ConvertError&) {
    }
  }
  state.counters["html_bytes"] = static_cast<double>(html->size());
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
