// The MCP client manager: opens, keeps and closes the client sessions to the project's MCP
// servers. Callers may rely on:
//  - get_session returns the very same session object while the server's session stays open
//    (the application compares sessions by identity). A session whose connection was lost
//    (the program exited, the HTTP session expired) is not open: the next get_session
//    starts a new one. Concurrent calls for one server share one start-up.
//  - get_session raises MCPServerError, whose message is fit to show the user, when the
//    server is not configured (null definition), its definition is unusable, or it cannot be
//    started, reached or initialised in time; Cancelled passes through.
//  - get_server_status never fails and never waits: "connected" while a session is open,
//    "connecting" while one is being opened, and exactly "not connected" otherwise.
//  - close_server closes the server's session when there is one (waiting for a start-up in
//    progress first); aclose closes every session at once, taking at most `timeout` seconds
//    (a negative or NaN timeout counts as 0), and leaves no server process behind.
//  - Sessions' requests are bounded (300 s by default) and log nothing of environment or
//    header values.
#pragma once

#include "platform/mcp/mcp.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <memory>
#include <string>

namespace zelpar {

// An open MCP session; compared by identity.
using MCPSession = std::shared_ptr<platform::mcp::ClientSession>;

// A server that cannot be started or reached; the message is shown to the user.
class MCPServerError : public LinkedError {
 public:
  using LinkedError::LinkedError;
};

class DovrelinManager {
 public:
  DovrelinManager();
  // With other time limits and shutdown bounds (tests); server_name, the client's name and
  // version and the logger are the manager's own.
  explicit DovrelinManager(platform::mcp::Options session_options);
  ~DovrelinManager();
  DovrelinManager(const DovrelinManager&) = delete;
  DovrelinManager& operator=(const DovrelinManager&) = delete;

  // `definition` is the server's normalised record, or null when the name is not configured.
  Async<MCPSession> get_session(std::string server_name, Json definition);
  // The manager's view of the server's connection, e.g. "not connected".
  std::string get_server_status(const std::string& server_name) const;
  Async<void> close_server(std::string server_name);
  // Closes every open session within `timeout` seconds (never below 0).
  Async<void> aclose(double timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelpar
