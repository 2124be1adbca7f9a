// Browser sign-in: a short-lived callback server on 127.0.0.1 serves the sign-in page, the
// page posts the signed-in user's tokens back, and the waiting flow on the event loop gets
// them through a credentials future.
//
// What callers may rely on:
//  - authenticate_via_browser() raises only what start_local_server_thread() raises and a
//    cancellation outside its final wait; every other outcome is a result record
//    {"credentials", "port"}. It prints nothing: it writes log lines (root logger) only.
//  - The callback is bound to one attempt: POST "/callback" must carry the attempt's nonce
//    (served inside the page) in NONCE_HEADER, be application/json, come from the server's
//    own origin when an Origin is sent, and stay within MAX_CALLBACK_BODY; anything else is
//    refused without touching the credentials future. The body counts as it arrives, decoded,
//    whether it comes with a Content-Length, in chunks or until the connection closes.
//  - Each connection carries one request and gets REQUEST_DEADLINE_SECONDS to send all of it,
//    and MAX_REQUEST_BYTES in all, so no connection can hold the one server thread for longer
//    or grow the process's memory.
//  - The server thread never settles the future itself: it posts each settlement to the loop
//    with platform::runtime::post(); the first settlement wins.
//  - No token reaches a log line.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar {

// The keys the callback object must hold, tested in this order.
inline constexpr const char* REQUIRED_CREDENTIAL_KEYS[] = {"user_id", "email", "id_token"};
// An "apiKey" holding either of these is a placeholder, not a key.
inline constexpr const char* API_KEY_PLACEHOLDER_MARKERS[] = {"YOUR_API_KEY", "TEST_KEY_REPLACE_ME"};
inline constexpr char QUORVINT_PLACEHOLDER[] = "{quorvint_placeholder}";
inline constexpr char NONCE_PLACEHOLDER[] = "{login_nonce_placeholder}";
inline constexpr char NONCE_HEADER[] = "X-Zelpar-Login-Nonce";
inline constexpr std::size_t MAX_CALLBACK_BODY = 64 * 1024;
// What one request may send in all: a callback's body with room for its request line and headers.
inline constexpr std::size_t MAX_REQUEST_BYTES = 4 * MAX_CALLBACK_BODY;
inline constexpr double REQUEST_DEADLINE_SECONDS = 10;
inline constexpr double SERVER_START_TIMEOUT_SECONDS = 30.0;
inline constexpr int READINESS_PROBE_ATTEMPTS = 20;
inline constexpr double READINESS_PROBE_PAUSE_SECONDS = 0.1;
inline constexpr double FAILURE_PICKUP_SECONDS = 0.1;

// Whether the deployment's "apiKey" is a key at all (not missing, empty or a placeholder).
bool api_key_usable();

// The sign-in page (embedded at build time), with QUORVINT_PLACEHOLDER and NONCE_PLACEHOLDER.
extern const std::string_view HTML_TEMPLATE;

// The failure kind of a callback body that is not JSON.
class LoginValueError : public ZelparError {
 public:
  using ZelparError::ZelparError;
};

// The credentials future of one sign-in attempt, shared by the loop and the server thread.
class CredentialsFuture {
 public:
  // Loop thread only. Each returns false when the future was already settled.
  bool set_result(Json value);
  bool set_exception(std::exception_ptr error);
  bool cancel();
  // Awaits the settlement (Cancelled when the future is cancelled or the waiter is).
  Async<Json> wait() const;

  // Any thread. done() may be stale off the loop; it decides only whether to post.
  bool done() const { return settled_->load(); }
  // Post the settlement to the loop, where it is dropped when the future is settled by then.
  void post_result(Json value);
  void post_exception(std::exception_ptr error);

 private:
  platform::runtime::Future<Json> future_;
  std::shared_ptr<std::atomic<bool>> settled_ = std::make_shared<std::atomic<bool>>(false);
};
using CredentialsFuturePtr = std::shared_ptr<CredentialsFuture>;

// The listening callback server.
class LocalServer {
 public:
  struct Impl;
  explicit LocalServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  int server_port() const;
  // The attempt's nonce, as the page carries it (64 hexadecimal digits).
  const std::string& nonce() const;
  // Stops serving between requests and returns once the serving loop has ended. Never call
  // it from the server thread.
  void shutdown();
  // Releases the listening socket.
  void server_close();

 private:
  std::shared_ptr<Impl> impl_;
};

// The server thread (detached: it never holds up the end of the process).
class ServerThread {
 public:
  struct State;
  explicit ServerThread(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool finished() const;
  // True when the thread's serving loop ended within `seconds`.
  bool wait_finished(double seconds) const;

 private:
  std::shared_ptr<State> state_;
};

struct ServerStart {
  std::shared_ptr<LocalServer> httpd;    // null when the start failed
  std::shared_ptr<ServerThread> thread;  // null when the start failed
};

// Starts the callback server on 127.0.0.1:`port` (0: a free port) in a thread of its own and
// blocks until it listens, fails, or SERVER_START_TIMEOUT_SECONDS pass. On failure the cause
// has been posted as the future's failure.
ServerStart start_local_server_thread(int port, CredentialsFuturePtr future);

// Stops `httpd` on a thread nobody waits for.
Async<void> stop_local_server_background(std::shared_ptr<LocalServer> httpd);
void _shutdown_server_sync(const std::shared_ptr<LocalServer>& httpd);

// Test seam: the deadline of each request (REQUEST_DEADLINE_SECONDS unless lowered), taken
// when a connection is accepted; nullopt restores the default.
void _set_request_deadline_for_tests(std::optional<double> seconds);

using PortReadyCallback = std::function<void(int port, const std::string& url)>;

// The browser sign-in: {"credentials": the posted object or null, "port": the port or null}.
// `port` is ignored (the system picks one).
Async<Json> authenticate_via_browser(std::optional<int> port = std::nullopt,
                                     double timeout = LOGIN_TIMEOUT_SECONDS,
                                     PortReadyCallback on_port_ready = {});

}  // namespace zelpar
