// What a tracking call costs its caller: 1,000 track_command calls in a row against a loopback
// server that answers each delivery after 200 ms. Prints the median cost of one call (target:
// under 10 µs) and the event loop's worst lag while the deliveries finish (target: under 20 ms).
// On a loaded machine the wall-clock lag mostly measures the wait for a processor, so the
// most CPU time the loop's thread spent within one lag, and an idle loop's worst lag measured
// first, are printed beside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/deployment.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int CALLS = 1000;
namespace rt = platform::runtime;

// Deliveries the stand-in has answered; shared with its process.
std::atomic<int>* answered = nullptr;

// Accepts connections on 127.0.0.1 and answers each request, on its own thread, after 200 ms.
// It runs in a child process: its thousand threads coming and going would otherwise stall the
// measured loop on the address space they share (stack maps and unmaps).
int start_slow_server() {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) std::exit(1);
  answered = new (shared) std::atomic<int>(0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 2048);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const pid_t child = ::fork();
  if (child < 0) std::exit(1);
  if (child > 0) {
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the benchmark
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread([c] {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      auto head_end = req.find("\r\n\r\n");
      std::size_t want = 0;
      auto cl = req.find("Content-Length: ");
      if (cl == std::string::npos) cl = req.find("content-length: ");
      if (cl != std::string::npos) want = std::strtoul(req.c_str() + cl + 16, nullptr, 10);
      while (head_end != std::string::npos && req.size() < head_end + 4 + want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
          "Connection: close\r\n\r\n{}";
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
      ++*answered;
    }).detach();
  }
}

void use_deployment(int port) {
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  char b64[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const auto path = std::filesystem::temp_directory_path() / "zelpar-analytics-bench.json";
  std::ofstream(path) << R"({"firebase_web_config": {"apiKey": "k", "authDomain": "127.0.0.1",
    "projectId": "p", "storageBucket": "b", "messagingSenderId": "0", "appId": "a",
    "measurementId": "G-BENCH00000"}, "firebase_region": "us-central1",
    "functions_base_url": ")" << base << R"(/functions", "identity_base_url": ")" << base
                      << R"(/identity", "token_base_url": ")" << base
                      << R"(/token", "firestore_base_url": ")" << base
                      << R"(/firestore", "relay_client_key": "bench", "relay_public_key_b64": ")"
                      << b64 << R"(", "ga_measurement_id": "G-BENCH00000",
    "version_lifecycle_url": ")" << base << R"(/v", "readme_url": ")" << base
                      << R"(/r", "terms_url": ")" << base << R"(/t", "guide_url": ")" << base
                      << R"(/g", "package_index_url": ")" << base << R"(/p"})";
  ::setenv("ZELPAR_DEPLOYMENT", path.c_str(), 1);
  zelpar::reload_deployment();
}

// How late 1 ms sleeps wake, until `done` or `seconds` pass: the worst wall-clock lag, and the
// most CPU time the loop's own thread spent inside one of those sleeps (its handlers' work, as
// opposed to waiting for a processor on a loaded machine).
struct Lag {
  double worst_ms = 0;
  double busiest_ms = 0;
};
template <class Done>
platform::Async<Lag> measure_lag(double seconds, Done done) {
  Lag lag;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && Clock::now() < deadline) {
    timespec c0{}, c1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto t0 = Clock::now();
    co_await rt::sleep(0.001);
    const double late = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - 1.0;
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double busy = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
    lag.worst_ms = std::max(lag.worst_ms, late);
    lag.busiest_ms = std::max(lag.busiest_ms, busy);
  }
  co_return lag;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  use_deployment(start_slow_server());
  std::vector<double> costs_us;
  Lag idle, busy;
  double finished_s = 0;
  rt::run([&]() -> platform::Async<void> {
    idle = co_await measure_lag(2.0, [] { return false; });
    const auto start = Clock::now();
    for (int i = 0; i < CALLS; ++i) {
      const auto t0 = Clock::now();
      zelpar::track_command("/help", std::string("bench-user"));
      costs_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    busy = co_await measure_lag(60.0, [] { return *answered >= CALLS; });
    finished_s = std::chrono::duration<double>(Clock::now() - start).count();
  }());
  std::sort(costs_us.begin(), costs_us.end());
  std::printf("track_command: median %.2f us per call (%d calls)\n", costs_us[costs_us.size() / 2],
              CALLS);
  std::printf("loop lag while the deliveries finish: worst %.2f ms, of it the loop busy at most "
              "%.2f ms (an idle loop on this machine: worst %.2f ms)\n",
              busy.worst_ms, busy.busiest_ms, idle.worst_ms);
  std::printf("%d of %d deliveries answered in %.1f s\n", answered->load(), CALLS, finished_s);
  return 0;
}
