// Loopback servers for tests of HTTP clients: a cpp-httplib server with routes of the test's
// choosing (plain, or TLS with a certificate of the test's making), and a raw one-shot server
// that keeps the request's bytes as sent and answers bytes of the test's making. The test
// executable links cpp-httplib (PkgConfig::HTTPLIB in its test.cmake).
#pragma once

#include <httplib.h>

#include "support/httplib_bind.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace test_support {

// A cpp-httplib server on 127.0.0.1; routes are set up before start(). `Server` is
// httplib::Server, or httplib::SSLServer (built with a certificate and key file).
template <class Server>
class BasicLoopback {
 public:
  template <class... Args>
  explicit BasicLoopback(Args&&... args) : server(std::forward<Args>(args)...) {}

  Server server;

  void start() {
    port_ = bind_loopback(server);
    if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost, and the thread would never end.
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BasicLoopback() {
    release();
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(std::is_same_v<Server, httplib::Server> ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Handlers that hold a response back wait here; false when released early.
  bool hold(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, at_most, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

using Loopback = BasicLoopback<httplib::Server>;

// A key and a self-signed certificate for 127.0.0.1 (IP and CN), valid for a day, written by
// the openssl program as `dir`/cert.pem and `dir`/key.pem. False when openssl failed. Nothing
// trusts it, which is what a test of certificate checks needs.
inline bool make_self_signed_certificate(const std::string& dir) {
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                    " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
                    " -keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
using TlsLoopback = BasicLoopback<httplib::SSLServer>;
#endif

// Accepts one connection, keeps the request's bytes (head and Content-Length body), answers
// `reply` and closes.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request as received; waits for the server thread.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (true) {
      auto head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos && need == std::string::npos) {
        need = head_end + 4;
        auto cl = received_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) need += std::stoul(received_.substr(cl + 16));
      }
      if (need != std::string::npos && received_.size() >= need) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string received_;
};

}  // namespace test_support
