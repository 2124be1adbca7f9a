// A Model Context Protocol client: JSON-RPC 2.0 sessions with MCP servers over the stdio
// transport (a local program) or the Streamable HTTP transport (a URL).
//
// What callers may rely on:
//  - The client speaks protocol revision 2025-11-25 and accepts a server that answers with
//    2025-11-25, 2025-06-18 or 2025-03-26; connect_*() returns only after `initialize` has been
//    answered with one of those and `notifications/initialized` has been sent.
//  - Every request is bounded: by the timeout passed to it, else by Options::request_timeout.
//    When the time is up, or the calling task is cancelled, the request is abandoned and
//    `notifications/cancelled` is sent for it; the caller gets TimeoutError or Cancelled, and
//    a late answer is dropped.
//  - Results are the JSON-RPC "result" objects exactly as the server sent them (pages keep
//    "nextCursor"); an error answer raises RpcError. Paging is the caller's: pass the page's
//    cursor back.
//  - Notifications from the server are logged at debug level and otherwise ignored; its
//    requests are answered ("ping" with an empty result, anything else with "Method not
//    found"), since the client offers no capabilities.
//  - Once the connection is lost (the program exits, its output ends, an HTTP session
//    expires) the session is closed for good: pending and later requests raise
//    ConnectionError, whose text says what happened. Sessions are not reconnected.
//  - stdio: the program runs without a shell, in a process group of its own, with only the
//    environment that server_environment() builds (see process.hpp). One JSON message per
//    line each way; its stderr goes to the log line by line. close(): stdin closed, then
//    SIGTERM, then SIGKILL, each step bounded; no process of its group is left behind.
//  - HTTP: one POST per message with "Accept: application/json, text/event-stream"; JSON and
//    event-stream answers are both read; the MCP-Session-Id the server assigns and the
//    negotiated MCP-Protocol-Version are sent with every later message; close() sends DELETE
//    when the server assigned a session.
//  - Nothing logged or put in an error text holds an environment or header value, or an
//    address's user information or query.
//  - All of it runs on the event loop thread. Dropping the last handle of an open session
//    closes it in the background.
#pragma once

#include "platform/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace platform::mcp {

using Json = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr char LATEST_PROTOCOL_VERSION[] = "2025-11-25";
// The revisions accepted from a server, newest first.
inline constexpr std::array<std::string_view, 3> SUPPORTED_PROTOCOL_VERSIONS = {
    "2025-11-25", "2025-06-18", "2025-03-26"};

// ---- errors ------------------------------------------------------------------------------

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The server could not be started or reached, or the connection was lost or closed.
struct ConnectionError : Error {
  using Error::Error;
};
// A request got no answer in time.
struct TimeoutError : Error {
  TimeoutError(const std::string& message, std::string method, double seconds)
      : Error(message), method(std::move(method)), seconds(seconds) {}
  std::string method;
  double seconds;
};
// The server answered with a JSON-RPC error.
struct RpcError : Error {
  RpcError(const std::string& message, long long code, Json data)
      : Error(message), code(code), data(std::move(data)) {}
  long long code;
  Json data;
};
// The server broke the protocol (an unsupported revision, an answer of the wrong shape).
struct ProtocolError : Error {
  using Error::Error;
};

// ---- connecting --------------------------------------------------------------------------

struct StdioParams {
  std::string command;
  std::vector<std::string> args;
  Fields env;  // over the small inherited set
};

struct HttpParams {
  std::string url;
  Fields headers;
};

struct Options {
  // Names the server in log lines and error texts.
  std::string server_name;
  // The "clientInfo" of `initialize`.
  std::string client_name = "mcp-client";
  std::string client_version = "0";
  double initialize_timeout = 60.0;
  double request_timeout = 300.0;
  // stdio shutdown steps: after closing stdin, after SIGTERM, after SIGKILL.
  double close_grace = 2.0;
  double terminate_grace = 2.0;
  double kill_grace = 1.0;
  // Bound of one message (a stdio line, an HTTP answer).
  std::size_t max_message_bytes = 64u << 20;
  // Where log lines go; null means spdlog's default logger.
  std::shared_ptr<spdlog::logger> logger;
  // Renders a line of the server's standard error (the part kept, and the whole line's length
  // in bytes) for the log; null logs the kept part as it is.
  std::function<std::string(std::string_view line, std::size_t full_bytes)> quote_for_log;
};

struct SessionCore;  // the protocol state, shared with the transport's tasks

class ClientSession {
 public:
  // Start the program / reach the URL and initialise. Throw ConnectionError (cannot start or
  // reach, or lost during initialisation), TimeoutError, ProtocolError, RpcError, or
  // Cancelled; nothing is left running after a failure.
  static Async<std::shared_ptr<ClientSession>> connect_stdio(StdioParams params, Options options);
  static Async<std::shared_ptr<ClientSession>> connect_http(HttpParams params, Options options);

  explicit ClientSession(std::shared_ptr<SessionCore> core);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // tools/list and resources/list: one page; pass the previous page's "nextCursor".
  Async<Json> list_tools(std::optional<std::string> cursor = std::nullopt);
  Async<Json> list_resources(std::optional<std::string> cursor = std::nullopt);
  // tools/call with {"name", "arguments"}; resources/read with {"uri"}.
  Async<Json> call_tool(std::string name, Json arguments,
                        std::optional<double> timeout = std::nullopt);
  Async<Json> read_resource(std::string uri, std::optional<double> timeout = std::nullopt);
  // Any request or notification (params may be null).
  Async<Json> request(std::string method, Json params, std::optional<double> timeout = std::nullopt);
  Async<void> notify(std::string method, Json params);

  // Closes the session within `timeout` seconds (the stdio steps shrink to fit; default: their
  // sum). Safe to call again or concurrently; later calls wait for the first. Pending
  // requests fail with ConnectionError. Never throws but Cancelled (the closing goes on).
  Async<void> close(std::optional<double> timeout = std::nullopt);

  bool is_open() const;
  const std::string& protocol_version() const;
  const Json& server_info() const;
  const Json& server_capabilities() const;
  const std::string& instructions() const;
  std::string transport() const;  // "stdio" or "http"
  // The server program's process id (stdio; process-group id too), while it runs.
  std::optional<int> pid() const;

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace platform::mcp
