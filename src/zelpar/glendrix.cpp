#include "zelpar/glendrix.hpp"

#include "platform/browser/browser.hpp"
#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quorvint.hpp"
#include "zelpar/utils.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern "C" {
// The page's bytes run from the first symbol up to, but not including, the second.
extern const char zelpar_login_page_html[];
extern const char zelpar_login_page_html_end[];
}

namespace zelpar {

namespace rt = platform::runtime;

// A view over the embedded bytes without a copy; serve_page copies it before replacing the
// markers.
const std::string_view HTML_TEMPLATE(zelpar_login_page_html,
                                     static_cast<std::size_t>(zelpar_login_page_html_end -
                                                              zelpar_login_page_html));

namespace {

// Every line of the sign-in goes to the root logger.
spdlog::logger& root() { return *get_logger(""); }

// JSON text as the page and the replies carry it: ", " between items, ": " after keys,
// non-ASCII escaped; "<" escaped too, so a value can never close the page's script.
std::string spaced_json(const Json& value) {
  std::string out;
  if (value.is_object()) {
    out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // Keys go through Json(...).dump so quotes and non-ASCII in a key are escaped the same way
      // as in values.
      out += Json(it.key()).dump(-1, ' ', true) + ": " + spaced_json(it.value());
    }
    out += "}";
  } else if (value.is_array()) {
    out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ", ";
      out += spaced_json(value[i]);
    }
    out += "]";
  } else {
    out = value.dump(-1, ' ', true);
  }
  std::string safe;
  for (char c : out) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  return safe;
}

// The "message" key is present only when a message is given.
std::string reply_json(const char* status, std::optional<std::string> message = std::nullopt) {
  Json body = Json::object();
  body["status"] = status;
  if (message) body["message"] = *message;
  return spaced_json(body);
}

// Replaces the five characters that HTML gives meaning to; every other byte, non-ASCII included,
// passes unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

// The standard error page: the status code and the message, escaped for HTML.
void error_page(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  const std::string code = std::to_string(status);
  res.set_content("<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
                  "        <title>Error response</title>\n    </head>\n    <body>\n"
                  "        <h1>Error response</h1>\n        <p>Error code: " + code +
                      "</p>\n        <p>Message: " + html_escape(message) + ".</p>\n    </body>\n</html>\n",
                  "text/html;charset=utf-8");
}

// Texts for error_page and the access log; any status not listed, 500 included, reads "Server
// Error".
std::string reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Unsupported method";
    default: return "Server Error";
  }
}

void json_reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// A callback refused before it could reach the credentials future.
void refuse(httplib::Response& res, int status, const std::string& message) {
  root().warn("Refused a sign-in callback: {}", message);
  json_reply(res, status, reply_json("error", message));
}

constexpr char kTooLarge[] = "The request body is too large.";

// Returns 32 random bytes as 64 hex characters. Calling sodium_init on every call is allowed,
// since it returns 1 without effect once initialised.
std::string random_nonce() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

// The comparison time does not depend on where the bytes differ. A length mismatch is false at
// once, so an absent or empty header never matches the 64-character nonce.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the media type before any ';', trims blanks and compares case-insensitively.
// "Application/JSON; charset=utf-8" passes; "application/json-patch" does not.
bool is_json_type(const std::string& content_type) {
  std::string t = lower(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
  return t == "application/json";
}

// "['user_id', 'email']": the key names only, never a value.
std::string key_list(const Json& value) {
  // A non-object gives only its type name, e.g. "a JSON array", so the log shows the shape of the
  // body and no credential.
  if (!value.is_object()) return std::string("a JSON ") + value.type_name();
  std::string out = "[";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += "'" + escape_control_characters(it.key()) + "'";
  }
  return out + "]";
}

}  // namespace

// ---- the credentials future ------------------------------------------------------------

bool CredentialsFuture::set_result(Json value) {
  // Each settle method checks done() first, so only the first result, exception or cancel wins and
  // later ones return false. settled_ is raised before the underlying future is set.
  if (future_.done()) return false;
  settled_->store(true);
  return future_.set_result(std::move(value));
}

bool CredentialsFuture::set_exception(std::exception_ptr error) {
  if (future_.done()) return false;
  settled_->store(true);
  return future_.set_exception(std::move(error));
}

bool CredentialsFuture::cancel() {
  if (future_.done()) return false;
  settled_->store(true);
  return future_.cancel();
}

Async<Json> CredentialsFuture::wait() const { return future_.wait(); }

// The shared handles are copied into the posted task so it can run on the loop later. The done()
// check is repeated there, on the loop, so a value posted after a cancel or an earlier settle is
// dropped.
void CredentialsFuture::post_result(Json value) {
  auto future = future_;
  auto settled = settled_;
  rt::post([future, settled, value = std::move(value)]() mutable {
    if (future.done()) return;
    settled->store(true);
    future.set_result(std::move(value));
  });
}

void CredentialsFuture::post_exception(std::exception_ptr error) {
  auto future = future_;
  auto settled = settled_;
  rt::post([future, settled, error]() mutable {
    if (future.done()) return;
    settled->store(true);
    future.set_exception(error);
  });
}

// ---- the server --------------------------------------------------------------------------

namespace {

// Atomic because the server thread reads it for each connection while tests may set it from
// another thread.
std::atomic<double> _request_deadline{REQUEST_DEADLINE_SECONDS};

using Clock = std::chrono::steady_clock;

// One connection's bytes for the library, read against one deadline for the whole request:
// the library's own read time-out starts again at every byte, so a client sending a byte now
// and then held the one server thread as long as it liked. Reads end, too, once the request
// has sent MAX_REQUEST_BYTES, since the library keeps every header line it is sent.
class RequestStream final : public httplib::Stream {
 public:
  // The deadline is fixed once, when the connection starts processing, and covers every read of
  // that request.
  RequestStream(socket_t sock, double deadline_seconds)
      : sock_(sock),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(deadline_seconds))) {}

  // The remaining time is rounded up to whole milliseconds, so a sub-millisecond remainder still
  // polls for 1 ms. Zero or less means the request is out of time.
  bool is_readable() const override {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return left > 0 && wait(POLLIN, left);
  }
  // Every write gets a fresh REQUEST_DEADLINE_SECONDS wait, independent of the read deadline.
  bool is_writable() const override { return wait(POLLOUT, static_cast<long>(REQUEST_DEADLINE_SECONDS * 1000)); }

  // Serves bytes from the 4096-byte buffer and refills only when it is empty. Each refill asks for
  // no more than what remains of MAX_REQUEST_BYTES, so the total never exceeds it. Once the cap is
  // reached or the deadline passes, read returns -1.
  ssize_t read(char* ptr, size_t size) override {
    if (start_ == end_) {
      if (received_ >= MAX_REQUEST_BYTES || !is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, std::min(sizeof buffer_, MAX_REQUEST_BYTES - received_), 0);
      } while (n < 0 && errno == EINTR);
      // 0 means the peer closed and a negative value means an error; both pass to the library
      // unchanged.
      if (n <= 0) return n;
      received_ += static_cast<std::size_t>(n);
      start_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - start_);
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // With MSG_NOSIGNAL, a peer that has gone away gives an error here instead of a SIGPIPE that
      // would end the process.
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

  bool expired() const { return Clock::now() >= deadline_; }

 private:
  // After EINTR, poll restarts with the full time again. Returns true only when the socket reports
  // one of the requested events.
  bool wait(short events, long milliseconds) const {
    pollfd p{sock_, events, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(milliseconds));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (p.revents & events);
  }
  void address_of(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // Only IPv4 addresses are reported, as the listener is on 127.0.0.1. Otherwise ip and port are
    // left as they were.
    if (name(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_INET) return;
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(in.sin_port);
  }

  socket_t sock_;
  Clock::time_point deadline_;
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
  std::size_t received_ = 0;
};

// The library's server with each connection read through a RequestStream: one request, then
// the connection is closed.
class CallbackServer final : public httplib::Server {
 private:
  // Processes exactly one request, with the true argument marking it as the connection's last,
  // then shuts down and closes the socket itself. The stream is scoped so that it ends before the
  // close.
  bool process_and_close_socket(socket_t sock) override {
    const double deadline = _request_deadline.load();
    bool answered = false;
    {
      RequestStream stream(sock, deadline);
      bool connection_closed = false;
      answered = process_request(stream, true, connection_closed, nullptr);
      // An unanswered connection is logged, at debug level, only when its deadline has passed; one
      // whose peer just closed is not logged.
      if (!answered && stream.expired())
        root().debug("HTTP Server: a connection sent no whole request within {} seconds.", deadline);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return answered;
  }
};

}  // namespace

// nullopt restores REQUEST_DEADLINE_SECONDS.
void _set_request_deadline_for_tests(std::optional<double> seconds) {
  _request_deadline = seconds.value_or(REQUEST_DEADLINE_SECONDS);
}

// Held through shared_ptr by the server thread, LocalServer and ServerThread, so whichever ends
// last frees it. mutex and changed guard only `finished`.
struct LocalServer::Impl {
  CallbackServer server;
  int port = 0;
  std::string nonce;
  CredentialsFuturePtr future;
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;  // the serving loop has ended

  void mark_finished() {
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }
  // Zero seconds checks the flag without waiting.
  bool wait_finished(double seconds) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return finished; });
  }
};

struct ServerThread::State {
  std::shared_ptr<LocalServer::Impl> impl;
};

bool ServerThread::finished() const { return state_->impl->wait_finished(0); }
bool ServerThread::wait_finished(double seconds) const { return state_->impl->wait_finished(seconds); }

int LocalServer::server_port() const { return impl_->port; }
const std::string& LocalServer::nonce() const { return impl_->nonce; }

// Each pass waits 50 ms for the serving loop to report its end. mark_finished also runs on the
// thread's error path and when serving is skipped, so this ends in those cases too.
void LocalServer::shutdown() {
  // A stop that lands before the serving loop has begun is not seen by it: repeat until the
  // loop has ended.
  while (true) {
    impl_->server.stop();
    if (impl_->wait_finished(0.05)) return;
  }
}

void LocalServer::server_close() {
  // stop() already closed the listening socket; this makes sure of it.
  impl_->server.stop();
}

namespace {

// Builds the page anew for each GET from the embedded template. The config becomes "{}" when it is
// not a non-empty object. Every occurrence of both markers is replaced, and the search resumes
// after the inserted text, so a value that contains a marker is not replaced again.
void serve_page(LocalServer::Impl& s, httplib::Response& res) {
  std::string page;
  try {
    Json config = quorvint::QUORVINT();
    std::string config_text = config.is_object() && !config.empty() ? spaced_json(config) : "{}";
    page = std::string(HTML_TEMPLATE);
    for (auto [marker, text] : {std::pair<std::string_view, std::string_view>{QUORVINT_PLACEHOLDER, config_text},
                                {NONCE_PLACEHOLDER, s.nonce}}) {
      for (std::size_t at = page.find(marker); at != std::string::npos;
           at = page.find(marker, at + text.size()))
        page.replace(at, marker.size(), text);
    }
  } catch (const std::exception& e) {
    log_exception(root(), std::string("Error encoding HTML or replacing config: ") + e.what());
    error_page(res, 500, "Server Error: Failed to generate login page.");
    // Besides the 500 reply, a page that cannot be built also fails the sign-in through the
    // future.
    if (!s.future->done())
      s.future->post_exception(std::make_exception_ptr(
          std::runtime_error(std::string("Failed to generate login page: ") + e.what())));
    return;
  }
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
}

// The checks that bind a POST to this attempt and this page. Returns the refusal's status,
// or 0 when the request may be read.
int refusal(LocalServer::Impl& s, const httplib::Request& req, std::string& message) {
  // The nonce header must equal the one filled into this server's page; it is checked before
  // anything else.
  if (!same_secret(req.get_header_value(NONCE_HEADER), s.nonce)) {
    message = "The request does not belong to this sign-in.";
    return 403;
  }
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    const std::string port = std::to_string(s.port);
    if (origin != "http://localhost:" + port && origin != "http://127.0.0.1:" + port) {
      message = "The request comes from a foreign origin.";
      return 403;
    }
  }
  if (!is_json_type(req.get_header_value("Content-Type"))) {
    message = "The request body must be application/json.";
    return 415;
  }
  // A declared length over the cap is refused before the body is read. More than nine digits is
  // refused without converting, which keeps stoull in range. A non-numeric length is left to
  // handle_callback's check.
  if (req.has_header("Content-Length")) {
    const std::string length = req.get_header_value("Content-Length");
    bool digits = !length.empty() && std::all_of(length.begin(), length.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (digits && (length.size() > 9 || std::stoull(length) > MAX_CALLBACK_BODY)) {
      message = kTooLarge;
      return 413;
    }
  }
  return 0;
}

void handle_callback(LocalServer::Impl& s, const httplib::Request& req, const std::string& body,
                     httplib::Response& res) {
  try {
    // A body sent without Content-Length, chunked say, is read but then refused here with 500, and
    // the future fails.
    if (!req.has_header("Content-Length")) throw std::runtime_error("The request has no Content-Length.");
    const std::string length = req.get_header_value("Content-Length");
    if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw std::runtime_error("The request's Content-Length is not a whole number.");
    if (!platform::unicode::is_valid_utf8(body))
      throw std::runtime_error("The request body is not valid UTF-8.");
    Json value;
    try {
      // A parse error answers 400 and fails the future with LoginValueError. Every other failure
      // in this handler answers 500 and fails the future with the exception itself.
      value = platform::json::parse_strict(body);
    } catch (const platform::json::ParseError& e) {
      log_exception(root(), std::string("Error decoding JSON from POST data: ") + e.what());
      if (!s.future->done())
        s.future->post_exception(std::make_exception_ptr(
            LoginValueError(std::string("Invalid JSON received: ") + e.what())));
      json_reply(res, 400, reply_json("error", std::string("Invalid JSON format")));
      return;
    }
    root().debug("Received auth data from browser: {}", key_list(value));
    if (!value.is_object()) throw std::runtime_error("The callback body is not a JSON object.");
    // Missing keys only warn here: the future still gets the value, and authenticate_via_browser
    // decides whether it is complete.
    for (const char* key : REQUIRED_CREDENTIAL_KEYS) {
      if (!value.contains(key)) {
        root().warn("Warning: Received incomplete auth data structure from browser. Missing one "
                    "of 'user_id', 'email', 'id_token'.");
        break;
      }
    }
    // A callback after the future has settled still gets a success reply, but its value is
    // discarded.
    if (!s.future->done())
      s.future->post_result(std::move(value));
    else
      root().warn("Future was already done when POST callback received.");
    json_reply(res, 200, reply_json("success"));
  } catch (const std::exception& e) {
    log_exception(root(), std::string("Error processing POST data: ") + e.what());
    if (!s.future->done()) s.future->post_exception(std::current_exception());
    json_reply(res, 500, reply_json("error", std::string(e.what())));
  }
}

// The lambdas keep a raw pointer to the Impl, which holds the server that runs them, so the
// pointer lives as long as they can be called.
void configure(const std::shared_ptr<LocalServer::Impl>& impl) {
  auto& svr = impl->server;
  LocalServer::Impl* s = impl.get();
  // One worker thread: connections are answered one at a time.
  svr.new_task_queue = [] { return new httplib::ThreadPool(1); };
  // Address reuse only: no second listener may share the port.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Handles everything except an accepted POST to /callback. Other methods get 501; a GET gets the
  // page, 204 for the icon, or 404. A POST to /callback must pass refusal() before its body is
  // read. Returning Unhandled lets only that accepted POST reach the handler below.
  svr.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "POST") {
      error_page(res, 501, "Unsupported method (" + escape_control_characters(req.method) + ")");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method == "GET") {
      if (req.target == "/") {
        serve_page(*s, res);
      } else if (req.target == "/favicon.ico") {
        res.status = 204;
      } else {
        // The target reaches the page through html_escape in error_page.
        error_page(res, 404, "File not found: " + req.target);
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.target != "/callback") {
      error_page(res, 404, "File not found: " + req.target);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string message;
    if (int status = refusal(*s, req, message)) {
      refuse(res, status, message);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The body is read here, piece by piece as the library decodes it, so that the cap holds
  // for every way of sending one (a length, chunks, until the end, compressed).
  svr.Post("/callback", [s](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read_content) {
    std::string body;
    bool too_large = false;
    // The check subtracts instead of adding, so it cannot overflow: with cap C and b bytes kept, a
    // piece of n bytes is taken only when n <= C - b. Returning false stops read_content.
    const bool complete = read_content([&](const char* data, std::size_t length) {
      too_large = length > MAX_CALLBACK_BODY - body.size();
      if (!too_large) body.append(data, length);
      return !too_large;
    });
    // A body over the cap is refused with 413 and never reaches the future.
    if (too_large) return refuse(res, 413, kTooLarge);
    // A body cut short keeps the library's status (400, or 415 for an unknown encoding).
    if (complete) handle_callback(*s, req, body, res);
  });
  // Errors the library answers itself (a request it cannot parse, a body over the limit)
  // get the standard page; replies that already have a body keep it.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    // Replies set by the handlers above already carry a body; only the library's bare errors get
    // the standard page.
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    error_page(res, res.status, reason_phrase(res.status));
    return httplib::Server::HandlerResponse::Handled;
  };
  svr.set_error_handler(on_error);
  // Method, target and version come from the client, so control characters are escaped before
  // logging.
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const std::string line =
        escape_control_characters(req.method + " " + req.target + " " + req.version);
    if (res.status >= 400)
      root().error("HTTP Server Error: code {}, message {}", res.status, reason_phrase(res.status));
    root().debug("HTTP Server: \"{}\" {} {}", line, res.status, res.body.size());
  });
}

// A port already taken is an operating-system error, as binding reports it.
void check_port_free(int port) {
  // Port 0 asks for any free port, so there is nothing to check.
  if (port == 0) return;
  // Binds and listens on a throwaway socket first, so a taken port surfaces as a system_error
  // carrying errno, e.g. EADDRINUSE. start_local_server_thread looks for that code.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  // errno is captured right after each call, before close() can change it.
  if (rc == 0) rc = ::listen(fd, 1), err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "[Errno " + std::to_string(err) + "]");
}

// Shared by the start routine and the server thread; mutex guards every field. signalled goes true
// once, whether the thread bound or failed.
struct StartState {
  std::mutex mutex;
  std::condition_variable signalled_cv;
  bool signalled = false;
  bool abandoned = false;  // the start routine gave up waiting
  std::exception_ptr error;
  std::shared_ptr<LocalServer::Impl> httpd;

  void signal() {
    std::lock_guard lock(mutex);
    signalled = true;
    signalled_cv.notify_all();
  }
};

// Building, configuring and binding all happen on the server thread. Any failure there is reported
// through start->error and the future, not thrown to the caller.
void server_runner(int port, CredentialsFuturePtr future, std::shared_ptr<StartState> start) {
  std::shared_ptr<LocalServer::Impl> impl;
  try {
    impl = std::make_shared<LocalServer::Impl>();
    impl->future = future;
    impl->nonce = random_nonce();
    configure(impl);
    check_port_free(port);
    // Cleared so that a bind failure that sets no errno can be told apart; it becomes a plain
    // runtime_error.
    errno = 0;
    // With port 0 the library picks a free port and returns it; a fixed port yields that port or
    // -1.
    int bound = port == 0 ? impl->server.bind_to_any_port("127.0.0.1")
                          : (impl->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
      int err = errno;
      if (err != 0) throw std::system_error(err, std::generic_category(), "[Errno " + std::to_string(err) + "]");
      throw std::runtime_error("the server could not listen");
    }
    impl->port = bound;
    bool abandoned;
    {
      std::lock_guard lock(start->mutex);
      start->httpd = impl;
      // Read under the same lock that publishes httpd. So the start routine either sees the server
      // or had already given up before it was published.
      abandoned = start->abandoned;
    }
    root().debug("Local auth server thread attempting to bind to http://127.0.0.1:{}", port);
    start->signal();
    // Too late for the start routine: nobody would ever stop this server.
    if (!abandoned) impl->server.listen_after_bind();
    root().debug("Local auth server thread finished serve_forever.");
    impl->mark_finished();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(start->mutex);
      start->error = std::current_exception();
    }
    log_exception(root(), "Error in server thread for port " + std::to_string(port) + ": " + e.what());
    start->signal();
    // The error also settles the future unless it is already settled.
    if (!future->done()) future->post_exception(std::current_exception());
    if (impl) impl->mark_finished();
  }
  root().debug("Server runner thread for port {} exiting.", port);
}

}  // namespace

// Waits up to SERVER_START_TIMEOUT_SECONDS for the thread's signal. A time-out or a start error
// returns an empty ServerStart, with the failure posted to the future. Success returns a
// LocalServer and a ServerThread sharing one Impl.
ServerStart start_local_server_thread(int port, CredentialsFuturePtr future) {
  auto start = std::make_shared<StartState>();
  std::thread(server_runner, port, future, start).detach();
  const std::string asked = std::to_string(port);
  std::unique_lock lock(start->mutex);
  if (!start->signalled_cv.wait_for(lock, std::chrono::duration<double>(SERVER_START_TIMEOUT_SECONDS),
                                    [&] { return start->signalled; })) {
    // Set under the lock, so a thread that binds later sees it and never starts serving.
    start->abandoned = true;
    root().error("ERROR: Local server thread failed to signal startup on port {} within timeout.", asked);
    if (!future->done())
      future->post_exception(std::make_exception_ptr(
          std::runtime_error("Server thread startup timeout on port " + asked)));
    return {};
  }
  if (start->error) {
    std::string text;
    try {
      std::rethrow_exception(start->error);
    } catch (const std::exception& e) {
      text = e.what();
    }
    // A taken port is recognised by errno EADDRINUSE or by the message text.
    const bool in_use = [&] {
      try {
        std::rethrow_exception(start->error);
      } catch (const std::system_error& e) {
        return e.code().value() == EADDRINUSE ||
               lower(e.what()).find("address already in use") != std::string::npos;
      } catch (...) {
        return false;
      }
    }();
    if (in_use)
      root().error("\nERROR: Port {} is already in use.", asked);
    else
      root().error("\nERROR: Could not start local server on port {}: {}", asked, text);
    // The thread has usually posted this error already. The done() check on the loop keeps only
    // the first of the two.
    if (!future->done()) future->post_exception(start->error);
    return {};
  }
  auto impl = start->httpd;
  if (impl && impl->port > 0)
    root().debug("Local auth server thread started successfully on http://localhost:{}", impl->port);
  else
    root().debug("Local auth server thread started successfully.");
  auto state = std::make_shared<ServerThread::State>();
  state->impl = impl;
  return {std::make_shared<LocalServer>(impl), std::make_shared<ServerThread>(state)};
}

// Stops the loop, then closes the listener. Exceptions are logged rather than thrown, since this
// runs on a detached thread.
void _shutdown_server_sync(const std::shared_ptr<LocalServer>& httpd) {
  if (!httpd) {
    root().debug("No HTTP server instance to shut down.");
    return;
  }
  try {
    root().debug("Initiating background shutdown of local auth server...");
    httpd->shutdown();
    httpd->server_close();
    root().debug("Local auth server shutdown() and server_close() called.");
  } catch (const std::exception& e) {
    log_exception(root(), std::string("Error during background server shutdown: ") + e.what());
  }
}

namespace {

// Detached: the caller never waits for the stop, which may repeat in 50 ms steps until the loop
// ends.
void schedule_stop(const std::shared_ptr<LocalServer>& httpd) {
  if (httpd) {
    std::thread([httpd] { _shutdown_server_sync(httpd); }).detach();
    root().debug("Scheduled server shutdown in background executor.");
  } else {
    root().debug("No server to schedule shutdown for.");
  }
}

}  // namespace

Async<void> stop_local_server_background(std::shared_ptr<LocalServer> httpd) {
  schedule_stop(httpd);
  co_return;
}

// ---- the flow --------------------------------------------------------------------------

bool api_key_usable() {
  std::string key;
  try {
    Json config = quorvint::QUORVINT();
    if (config.is_object() && config.contains("apiKey") && config["apiKey"].is_string())
      key = config["apiKey"].get<std::string>();
  } catch (const std::exception&) {
    return false;
  }
  // An empty key, or one containing any of API_KEY_PLACEHOLDER_MARKERS, counts as not configured.
  // A config that throws counts the same.
  if (key.empty()) return false;
  for (const char* marker : API_KEY_PLACEHOLDER_MARKERS)
    if (key.find(marker) != std::string::npos) return false;
  return true;
}

namespace {

// null stands for an absent value in either field.
Json result_record(const std::optional<Json>& credentials, std::optional<int> port) {
  Json out = Json::object();
  out["credentials"] = credentials ? *credentials : Json();
  out["port"] = port ? Json(*port) : Json();
  return out;
}

// The slot is shared with wait_on, so the value outlives this task.
Async<void> store_credentials(CredentialsFuturePtr future, std::shared_ptr<std::optional<Json>> out) {
  Json value = co_await future->wait();
  out->emplace(std::move(value));
}

// The outcome of a bounded wait on the credentials future.
struct Waited {
  bool finished = false;        // settled within the time
  std::optional<Json> value;    // its value
  std::exception_ptr error;     // or its failure (Cancelled included)
};

// Waits at most `seconds` for the future. The caller's cancellation passes through, after
// the future is cancelled.
Async<Waited> wait_on(CredentialsFuturePtr future, double seconds) {
  // The wait runs in its own task so rt::wait_for can bound it; a negative time is clamped to
  // zero.
  auto slot = std::make_shared<std::optional<Json>>();
  rt::Task waiter = rt::start_task(store_credentials(future, slot), "login credentials wait");
  Waited w;
  try {
    w.finished = co_await rt::wait_for(waiter, std::max(0.0, seconds));
  } catch (const Cancelled&) {
    // On the caller's cancellation, the future is cancelled first, so later callbacks are dropped.
    // Then the waiter is cancelled, and the cancellation passes on.
    future->cancel();
    waiter.cancel();
    throw;
  }
  // A time-out cancels only the waiter; the future stays open for the caller to decide.
  if (!w.finished) {
    waiter.cancel();
    co_return w;
  }
  // A finished waiter holds either the future's exception, its cancellation included, or the value
  // in slot.
  w.error = waiter.exception();
  if (!w.error) w.value = std::move(*slot);
  co_return w;
}

// Runs the final step at every way out once the server has started. The stop is handed to
// its thread at once rather than through a task, so it happens even when nothing runs the
// loop after this call (a program or test that ends with the sign-in).
struct StopGuard {
  std::shared_ptr<LocalServer> httpd;
  // Runs on every return after the guard is built, cancellation included.
  ~StopGuard() {
    if (!httpd) return;
    root().debug("Initiating background server shutdown.");
    schedule_stop(httpd);
  }
};

// Sends up to READINESS_PROBE_ATTEMPTS GETs of the page, each limited to one second, with
// READINESS_PROBE_PAUSE_SECONDS after each miss. Any 200 ends it early, and errors count as
// misses.
Async<bool> readiness_probe(std::string address) {
  for (int attempt = 0; attempt < READINESS_PROBE_ATTEMPTS; ++attempt) {
    try {
      platform::http::Request r;
      r.url = address + "/";
      r.timeout = 1.0;
      platform::http::Response reply = co_await platform::http::send(std::move(r));
      if (reply.status == 200) co_return true;
    } catch (const std::exception&) {
    }
    co_await rt::sleep(READINESS_PROBE_PAUSE_SECONDS);
  }
  co_return false;
}

}  // namespace

// The first parameter is unused; the server always asks for any free port (0).
Async<Json> authenticate_via_browser(std::optional<int>, double timeout, PortReadyCallback on_port_ready) {
  if (!api_key_usable()) {
    root().error("\n--- Firebase Configuration Error ---");
    root().error("ERROR: Firebase configuration is not set correctly.");
    root().error("Ensure quorvint exists and has valid values, or that QUORVINT is properly loaded.");
    root().error("------------------------------------\n");
    co_return result_record(std::nullopt, std::nullopt);
  }

  auto future = std::make_shared<CredentialsFuture>();
  ServerStart started = start_local_server_thread(0, future);
  // The start failure was posted to the loop. Waiting FAILURE_PICKUP_SECONDS lets that post run,
  // so the failure is collected and logged.
  if (!started.httpd || !started.thread) {
    Waited w = co_await wait_on(future, FAILURE_PICKUP_SECONDS);
    if (!w.finished || w.error)
      root().error("Caught exception from future after server start failure: {}",
                   w.error ? error_message(w.error) : std::string());
    co_return result_record(std::nullopt, std::nullopt);
  }

  StopGuard stop{started.httpd};
  const int port = started.httpd->server_port();
  const std::string address = port > 0 ? "http://localhost:" + std::to_string(port) : "http://localhost";

  try {
    if (!co_await readiness_probe(address))
      root().warn("Login server did not respond within 2 seconds; proceeding to open the browser anyway.");
  } catch (const std::exception& e) {
    root().debug("Server readiness probe failed: {}. Proceeding to open the browser anyway.", e.what());
  }

  // The callback runs only for a known port. Its exceptions are logged at debug level and do not
  // stop the sign-in.
  if (on_port_ready && port > 0) {
    try {
      on_port_ready(port, address);
    } catch (const std::exception& e) {
      root().debug("on_port_ready callback raised an exception: {}", e.what());
    }
  }

  root().info("Attempting to open browser to {} for authentication...", address);
  try {
    auto open = [address] { return platform::browser::open(address); };
    // Opening the browser may block, so it runs on a worker thread.
    if (co_await rt::to_thread(open))
      root().debug("webbrowser.open call completed.");
    else
      root().warn("Warning: Could not automatically open browser. Please manually navigate to: {}", address);
  } catch (const std::exception& e) {
    log_exception(root(), std::string("Warning: Error calling webbrowser.open (") + e.what() +
                              "). Please manually navigate to: " + address);
  }

  root().info("Waiting for user login in browser (Timeout: {} seconds)...", timeout);
  Waited w;
  try {
    w = co_await wait_on(future, timeout);
  } catch (const Cancelled&) {
    root().warn("Authentication task was cancelled.");
    co_return result_record(std::nullopt, port);
  }
  // On time-out the future is cancelled so a later callback is ignored; the port is still
  // reported.
  if (!w.finished) {
    root().warn("Authentication timed out. No login detected within the time limit.");
    future->cancel();
    co_return result_record(std::nullopt, port);
  }
  if (w.error) {
    try {
      std::rethrow_exception(w.error);
    } catch (const std::exception& e) {
      log_exception(root(), std::string("An error occurred during authentication waiting: ") + e.what(),
                    w.error);
    } catch (const Cancelled&) {
      root().warn("Authentication task was cancelled.");
    }
    co_return result_record(std::nullopt, port);
  }
  root().info("Authentication successful!");
  Json& value = *w.value;
  // Two passes check the value. First it must be an object with all REQUIRED_CREDENTIAL_KEYS; then
  // each must hold a non-empty string. E.g. {"user_id": "u", "email": "", "id_token": "t"} fails
  // on the empty email.
  bool complete = value.is_object();
  for (const char* key : REQUIRED_CREDENTIAL_KEYS) {
    if (!complete) break;
    complete = value.contains(key);
  }
  // Mended: the three keys must hold non-empty texts and "refresh_token" a text or null,
  // so that a malformed object never reaches the account set-up.
  if (complete) {
    for (const char* key : REQUIRED_CREDENTIAL_KEYS)
      if (!value[key].is_string() || value[key].get_ref<const std::string&>().empty()) complete = false;
    // refresh_token may be absent, a string or null; a number, say, rejects the whole value.
    if (value.contains("refresh_token") && !value["refresh_token"].is_string() &&
        !value["refresh_token"].is_null())
      complete = false;
  }
  if (!complete) {
    root().error("Authentication callback received invalid data: {}", key_list(value));
    co_return result_record(std::nullopt, port);
  }
  // Only a value that passed both checks is returned as the credentials.
  co_return result_record(std::move(value), port);
}

}  // namespace zelpar
