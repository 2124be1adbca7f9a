// Between the protocol core (session.cpp) and the two transports. Internal to the layer.
#pragma once

#include "platform/mcp/mcp.hpp"
#include "platform/mcp/process.hpp"

#include <spdlog/logger.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mcp::detail {

// What a transport reads, handed to the session.
struct Inbox {
  virtual ~Inbox() = default;
  // One JSON-RPC message (a batch arrives as its elements, one call each).
  virtual void on_message(Json message) = 0;
  // The connection ended without being closed by us; `reason` is a ConnectionError or a
  // ProtocolError saying why.
  virtual void on_closed(std::exception_ptr reason) = 0;
};

// Thrown by Transport::send when the deadline passed before the exchange ended.
struct SendTimeout {};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual const char* name() const = 0;
  // Starts the program / checks the address. Throws ConnectionError.
  virtual Async<void> start() = 0;
  // Sends one message. True when every answer to it has been handed to the inbox by the time
  // it returns (HTTP), false when answers come later (stdio). Throws ConnectionError,
  // ProtocolError, SendTimeout or Cancelled.
  virtual Async<bool> send(const Json& message, Clock::time_point deadline) = 0;
  // Sends without waiting; failures are only logged.
  virtual void send_detached(Json message) = 0;
  // The revision negotiated, for transports that send it along.
  virtual void set_protocol_version(const std::string&) {}
  // Orderly end, bounded by the deadline; never throws but Cancelled.
  virtual Async<void> close(Clock::time_point deadline) = 0;
  // At once, without waiting (failed start-up, a dropped session).
  virtual void abort() = 0;
  virtual std::optional<int> pid() const { return std::nullopt; }

  std::weak_ptr<Inbox> inbox;
};

std::shared_ptr<Transport> make_stdio_transport(StdioParams params, const Options& options,
                                                std::shared_ptr<spdlog::logger> log);
std::shared_ptr<Transport> make_http_transport(HttpParams params, const Options& options,
                                               std::shared_ptr<spdlog::logger> log);

// "MCP server 'name'" (or "MCP server" without a name), for texts.
std::string server_label(const Options& options);
Clock::time_point deadline_after(double seconds);
double seconds_until(Clock::time_point deadline);
// At most `limit` bytes of `text` (cut on a UTF-8 boundary), marked when cut.
std::string clip(std::string_view text, std::size_t limit);
// A server's text for a log line: through the caller's `quote_for_log` when it gave one (its
// own escaping and cut), else clipped to `limit` bytes.
std::string quote_for_log(const Options& options, std::string_view text, std::size_t limit);
// Hands each message of a parsed body (an object, or a batch array) to the inbox.
void deliver(const std::weak_ptr<Inbox>& inbox, Json parsed);

}  // namespace platform::mcp::detail
