// send(): one curl easy handle per request on one curl multi handle per io_context.
//
// The multi handle is driven by Asio: curl tells us which sockets it wants watched
// (CURLMOPT_SOCKETFUNCTION) and when it next needs a time-out call (CURLMOPT_TIMERFUNCTION);
// we watch a dup() of each socket with a posix::stream_descriptor, so that closing our copy
// never races curl's own close, and call curl_multi_socket_action when it is ready. Asio's
// descriptor waits are edge-triggered while curl expects level-triggered readiness, so a
// wait is re-armed only after poll() says the socket is not ready already.
//
// The requesting coroutine waits on a timer of its own that never expires: the driver cancels
// it when curl reports the transfer done. A wake-up without "done" is the task's own
// cancellation, after which the easy handle is removed and Cancelled thrown. No curl call
// is ever made from inside a curl callback.
#include "platform/http/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace asio = boost::asio;

namespace platform::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer;

// One watched socket.
struct Socket {
  Socket(asio::io_context& io, curl_socket_t curl_fd, int own_fd)
      : curl_fd(curl_fd), descriptor(io, own_fd) {}
  curl_socket_t curl_fd;
  asio::posix::stream_descriptor descriptor;
  bool want_read = false, want_write = false;
  bool read_pending = false, write_pending = false;
  bool closed = false;
};

// The multi handle of one io_context. Held by shared pointer by the service, by every
// transfer and by pending handlers, so that whichever goes last frees it.
struct Core : std::enable_shared_from_this<Core> {
  explicit Core(asio::io_context& io) : io(io), timer(std::in_place, io) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }
  ~Core() {
    if (multi) curl_multi_cleanup(multi);
  }

  // Ends all watching when the io_context goes away; transfers still alive only detach.
  void shutdown() {
    shut = true;
    for (auto& [fd, sock] : sockets) {
      sock->closed = true;
      boost::system::error_code ec;
      sock->descriptor.close(ec);
    }
    sockets.clear();
    timer.reset();
  }

  void add(CURL* easy) {
    CURLMcode rc = curl_multi_add_handle(multi, easy);
    if (rc != CURLM_OK) throw TransportError(curl_multi_strerror(rc), -1);
  }
  void remove(CURL* easy) { curl_multi_remove_handle(multi, easy); }

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* self = static_cast<Core*>(userp);
    if (self->shut) return 0;
    if (what == CURL_POLL_REMOVE) {
      self->forget(s);
      return 0;
    }
    auto it = self->sockets.find(s);
    if (it == self->sockets.end()) {
      int own = ::fcntl(s, F_DUPFD_CLOEXEC, 0);
      if (own < 0) return -1;
      try {
        it = self->sockets.emplace(s, std::make_shared<Socket>(self->io, s, own)).first;
      } catch (...) {
        ::close(own);
        return -1;
      }
    }
    auto& sock = it->second;
    sock->want_read = (what & CURL_POLL_IN) != 0;
    sock->want_write = (what & CURL_POLL_OUT) != 0;
    self->arm(sock);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Core*>(userp);
    if (self->shut || !self->timer) return 0;
    if (timeout_ms < 0) {
      self->timer->cancel();
      return 0;
    }
    self->timer->expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer->async_wait([core = self->shared_from_this()](boost::system::error_code ec) {
      if (ec || core->shut) return;
      int running = 0;
      curl_multi_socket_action(core->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      core->collect();
    });
    return 0;
  }

  void forget(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    it->second->closed = true;
    boost::system::error_code ec;
    it->second->descriptor.close(ec);
    sockets.erase(it);
  }

  void arm(const std::shared_ptr<Socket>& sock) {
    if (sock->want_read && !sock->read_pending) wait(sock, true);
    if (sock->want_write && !sock->write_pending) wait(sock, false);
  }

  void wait(const std::shared_ptr<Socket>& sock, bool read) {
    (read ? sock->read_pending : sock->write_pending) = true;
    auto done = [core = shared_from_this(), sock, read](boost::system::error_code ec) {
      core->ready(sock, read, ec);
    };
    pollfd p{sock->descriptor.native_handle(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&p, 1, 0) > 0) {
      asio::post(io, [done] { done({}); });
    } else {
      sock->descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                       : asio::posix::stream_descriptor::wait_write,
                                  done);
    }
  }

  void ready(const std::shared_ptr<Socket>& sock, bool read, boost::system::error_code ec) {
    (read ? sock->read_pending : sock->write_pending) = false;
    if (shut || sock->closed || ec == asio::error::operation_aborted) return;
    int flags = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) flags |= CURL_CSELECT_ERR;
    int running = 0;
    curl_multi_socket_action(multi, sock->curl_fd, flags, &running);
    collect();
    if (!sock->closed) arm(sock);
  }

  // Hands finished transfers back to their coroutines.
  void collect();

  asio::io_context& io;
  std::optional<asio::steady_timer> timer;
  CURLM* multi = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  bool shut = false;
};

// The per-io_context owner of the Core, so that it is shut down with its loop.
class Service : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit Service(asio::io_context& io)
      : asio::execution_context::service(io), core(std::make_shared<Core>(io)) {}
  void shutdown() override { core->shutdown(); }
  std::shared_ptr<Core> core;
};

// One request in flight: the easy handle and everything its callbacks touch.
struct Transfer {
  Transfer(std::shared_ptr<Core> core, const asio::any_io_executor& ex)
      : core(std::move(core)), wake(ex, asio::steady_timer::time_point::max()) {}
  ~Transfer() {
    if (added) core->remove(easy);
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  std::shared_ptr<Core> core;
  asio::steady_timer wake;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;  // must outlive the transfer (CURLOPT_POSTFIELDS does not copy)
  bool added = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  char error_text[CURL_ERROR_SIZE] = {};

  Request* request = nullptr;
  Response response;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_down = 0, last_up = 0;
  std::size_t delivered = 0;
  bool head_delivered = false;
  bool stopped = false;  // we ended the transfer on purpose
  std::exception_ptr callback_error;

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp);
  static int on_progress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
};

void Core::collect() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    Transfer* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_multi_remove_handle(multi, easy);
    if (!t) continue;
    t->added = false;
    t->done = true;
    t->result = result;
    t->wake.cancel();
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

int Transfer::on_progress(void* userp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(userp);
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = std::chrono::steady_clock::now();
  }
  return 0;
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {  // a new response: a redirect or an interim 1xx
    t->response.headers.clear();
    return len;
  }
  std::string_view content = trim(line);
  if (!content.empty()) {
    auto colon = content.find(':');
    if (colon != std::string_view::npos)
      t->response.headers.emplace_back(std::string(trim(content.substr(0, colon))),
                                       std::string(trim(content.substr(colon + 1))));
    return len;
  }
  if (t->head_delivered) return len;  // the blank line after trailers
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;
  if (t->request->follow_redirects && code >= 300 && code < 400 && t->response.header("Location"))
    return len;  // curl follows it; the next response's headers replace these
  t->response.status = code;
  t->head_delivered = true;
  if (t->request->on_response) {
    try {
      if (!t->request->on_response(t->response)) {
        t->stopped = true;
        return 0;
      }
    } catch (...) {
      t->callback_error = std::current_exception();
      return 0;
    }
  }
  return len;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();
  bool cut = false;
  if (const auto& cap = t->request->max_body_bytes; cap && t->delivered + len > *cap) {
    len = *cap - t->delivered;
    cut = true;
  }
  try {
    if (len) {
      std::string_view chunk(data, len);
      if (t->request->on_data) {
        if (!t->request->on_data(chunk)) {
          t->delivered += len;
          t->stopped = true;
          return 0;
        }
      } else {
        t->response.body.append(chunk);
      }
      t->delivered += len;
    }
  } catch (...) {
    t->callback_error = std::current_exception();
    return 0;
  }
  if (cut) {
    t->stopped = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR, which we expect
  }
  return size * n;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::GET: return "GET";
    case Method::POST: return "POST";
    case Method::PATCH: return "PATCH";
    case Method::DEL: return "DELETE";
  }
  return "GET";
}

// libcurl refuses an address that holds a blank or a control character ("…/search?q=foo bar"
// as models write it), and a NUL would cut it short; those bytes go out percent-encoded, as
// other clients send them. Everything else is left to libcurl.
std::string encode_refused_bytes(std::string_view url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find('\r') != std::string_view::npos || s.find('\n') != std::string_view::npos ||
         s.find('\0') != std::string_view::npos;
}

bool is_loopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

long to_ms(double seconds) {
  double ms = std::ceil(seconds * 1000.0);
  if (!(ms >= 1.0)) return 1;  // also NaN and zero or negative: a limit that runs out at once
  if (ms > 1e12) return 0;     // effectively none
  return static_cast<long>(ms);
}

std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// Drops the query string from a curl error text, in case curl ever quotes the address.
std::string scrub(std::string text, const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return text;
  std::string query = url.substr(q);
  auto hash = query.find('#');
  if (hash != std::string::npos) query.resize(hash);
  if (query.size() <= 1) return text;
  for (auto pos = text.find(query); pos != std::string::npos; pos = text.find(query, pos))
    text.replace(pos, query.size(), "");
  return text;
}

void setopt_or_throw(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) throw RequestError(std::string("Could not set up the request (") + what + ")");
}

}  // namespace

Async<Response> send(Request request) {
  co_await runtime::check_cancelled();

  request.url = encode_refused_bytes(request.url);
  const std::string shown = redact_url(request.url);
  const std::string method = method_name(request.method);
  const std::string what = method + " " + shown;

  auto parts = parse_url(request.url);
  if (!parts) throw RequestError(what + ": not a valid address");
  if (parts->scheme != "http" && parts->scheme != "https")
    throw RequestError(method + " address refused: scheme \"" + parts->scheme +
                       "\" is not http or https");
  if (parts->host.empty()) throw RequestError(what + ": not a valid address");
  if (request.method == Method::GET && request.body)
    throw RequestError(what + ": a GET request carries no body");
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos)
      throw RequestError(what + ": malformed header");
  }

  auto ex = co_await asio::this_coro::executor;
  auto core = asio::use_service<Service>(runtime::loop()).core;

  Transfer t(core, ex);
  t.request = &request;
  t.response.url = shown;
  t.response.method = method;
  t.easy = curl_easy_init();
  if (!t.easy) throw TransportError(what + ": could not create a transfer", -1);
  CURL* e = t.easy;

  setopt_or_throw(curl_easy_setopt(e, CURLOPT_URL, request.url.c_str()), "address");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (is_loopback(parts->host)) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");

  if (request.timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, to_ms(*request.timeout));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, to_ms(*request.timeout));
  }
  std::optional<std::chrono::milliseconds> stall;
  if (request.stall_timeout) {
    long ms = to_ms(*request.stall_timeout);
    if (!request.timeout || ms < to_ms(*request.timeout))
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    // curl's own low-speed limit averages over a window; a stall is "no byte for so long".
    stall = std::chrono::milliseconds(ms);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  }

  switch (request.method) {
    case Method::GET: curl_easy_setopt(e, CURLOPT_HTTPGET, 1L); break;
    case Method::POST: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
    case Method::PATCH: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    case Method::DEL: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  const bool sends_body = request.body.has_value() || request.method == Method::POST ||
                          request.method == Method::PATCH;
  if (sends_body) {
    if (request.body) t.body = std::move(request.body->data);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.c_str());
  }

  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) throw std::bad_alloc();
    t.header_list = next;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
    std::string lname = name;
    for (char& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lname == "content-type") has_content_type = true;
  }
  if (sends_body && !has_content_type) {
    const std::string& type = request.body ? request.body->content_type : std::string();
    // Without a type of its own curl would label the body as a form.
    append(type.empty() ? "Content-Type:" : "Content-Type: " + type);
  }
  append("Expect:");  // no 100-continue round trip for large bodies
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  t.last_activity = std::chrono::steady_clock::now();
  core->add(e);
  t.added = true;

  // From here on ~Transfer drops the transfer on every way out.
  while (!t.done) {
    t.wake.expires_at(stall ? t.last_activity + *stall : asio::steady_timer::time_point::max());
    auto [ec] = co_await t.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (t.done) break;
    co_await runtime::check_cancelled();
    if (ec == asio::error::operation_aborted) throw Cancelled{"HTTP request cancelled"};
    if (stall && std::chrono::steady_clock::now() - t.last_activity >= *stall)
      throw TimeoutError(what + ": timed out after " + seconds_text(*request.stall_timeout) +
                             " seconds without data",
                         *request.stall_timeout);
  }

  if (t.callback_error) std::rethrow_exception(t.callback_error);
  if (t.result == CURLE_WRITE_ERROR && t.stopped) {
    t.response.truncated = true;
  } else if (t.result == CURLE_OPERATION_TIMEDOUT) {
    // The connection limit is the smaller of the two; every other limit here is the overall.
    double limit = request.timeout ? *request.timeout : request.stall_timeout.value_or(0);
    if (request.stall_timeout && *request.stall_timeout < limit) {
      curl_off_t connected = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) limit = *request.stall_timeout;
    }
    throw TimeoutError(what + ": timed out after " + seconds_text(limit) + " seconds", limit);
  } else if (t.result != CURLE_OK) {
    std::string detail = t.error_text[0] ? std::string(t.error_text) : curl_easy_strerror(t.result);
    throw TransportError(what + ": " + scrub(detail, request.url), t.result);
  }
  if (!t.head_delivered) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    t.response.url = redact_url(effective);
  co_return std::move(t.response);
}

}  // namespace platform::http
