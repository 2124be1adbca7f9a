// The MCP client manager: opens, keeps and closes the client sessions to the project's MCP
// servers. Callers may rely on: get_session returns the very same session object while the
// server's session stays open (the application compares sessions by identity), and raises
// MCPServerError (or another error, which callers treat the same way) when the server cannot
// be started or reached; get_server_status never fails; aclose never takes longer than its
// time-out.
//
// Stand-in: no MCP client is wired in yet, so every server is "not connected" and get_session
// raises MCPServerError.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <memory>
#include <string>

namespace platform::mcp {
class ClientSession;  // one open MCP client session (the MCP client layer)
}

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
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelpar
