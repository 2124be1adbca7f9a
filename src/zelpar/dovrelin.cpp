/*
 * Keeps one MCP client session per configured server name: it opens a session on demand over stdio
 * or HTTP and closes sessions singly or all together. Impl holds the shared session options and a
 * map from name to session, a per-server AsyncLock and a connecting flag. get_session and
 * close_server take that lock, so the start-up and closing of one server never overlap, while
 * get_server_status reads the map without waiting. Each coroutine copies impl_ into its frame, so
 * the state outlives the manager while a call is suspended.
 */
#include "zelpar/dovrelin.hpp"

#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"

#include <cmath>
#include <map>
#include <vector>

// g++ 12 mispairs Asio's coroutine-frame operator new and delete once it inlines a long coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar {

namespace mcp = platform::mcp;
namespace runtime = platform::runtime;

struct DovrelinManager::Impl {
  struct Server {
    MCPSession session;
    // Held by shared_ptr so that a waiter keeps the lock alive across its suspension.
    std::shared_ptr<runtime::AsyncLock> lock = std::make_shared<runtime::AsyncLock>();
    // True only while connect runs under the lock; get_server_status reports it as "connecting".
    bool connecting = false;
  };

  mcp::Options options;
  std::map<std::string, Server> servers;
};

namespace {

auto log() { return get_logger("zelpar.dovrelin"); }

std::string label(const std::string& name) { return "MCP server '" + name + "'"; }

// A failing version lookup must not stop a server from starting, so the handshake then sends "0".
std::string client_version() {
  try {
    return installed_version();
  } catch (const std::exception&) {
    return "0";
  }
}

mcp::Options default_options() {
  mcp::Options o;
  o.request_timeout = MCP_TIMEOUT_SECONDS;
  return o;
}

// The session to open for a normalised record; MCPServerError when it is unusable.
Async<MCPSession> connect(std::string name, Json definition, mcp::Options options) {
  // options arrives by value, so these per-call fields never touch the manager's shared options.
  options.server_name = name;
  options.client_name = "zelpar";
  options.client_version = client_version();
  options.logger = log();
  const std::string type = definition.value("type", "");
  try {
    // Only these two shapes are usable; any other type, or a missing or non-text command or url,
    // falls through to the unusable-definition error. Non-text args, env values and header values
    // are skipped.
    if (type == "stdio" && definition.value("command", Json()).is_string()) {
      mcp::StdioParams params;
      params.command = definition["command"].get<std::string>();
      for (const auto& a : definition.value("args", Json::array()))
        if (a.is_string()) params.args.push_back(a.get<std::string>());
      // Named: a range-for over .items() of a temporary would iterate a destroyed value.
      const Json env = definition.value("env", Json::object());
      for (const auto& [k, v] : env.items())
        if (v.is_string()) params.env.emplace_back(k, v.get<std::string>());
      co_return co_await mcp::ClientSession::connect_stdio(std::move(params), options);
    }
    if (type == "http" && definition.value("url", Json()).is_string()) {
      mcp::HttpParams params;
      params.url = definition["url"].get<std::string>();
      const Json headers = definition.value("headers", Json::object());
      for (const auto& [k, v] : headers.items())
        if (v.is_string()) params.headers.emplace_back(k, v.get<std::string>());
      co_return co_await mcp::ClientSession::connect_http(std::move(params), options);
    }
  } catch (const mcp::Error& e) {
    // Only the MCP library's own errors become MCPServerError, with the cause kept; cancellation
    // and other errors pass through unchanged.
    throw MCPServerError(e.what(), std::current_exception());
  }
  throw MCPServerError(label(name) + " has an unusable definition.");
}

// Holds the session for as long as its closing runs.
Async<void> close_session(MCPSession session, double timeout) { co_await session->close(timeout); }

}  // namespace

DovrelinManager::DovrelinManager() : DovrelinManager(default_options()) {}

DovrelinManager::DovrelinManager(mcp::Options session_options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(session_options);
  // A server's standard error is outside text: escaped and cut before it reaches the log.
  if (!impl_->options.quote_for_log)
    impl_->options.quote_for_log = [](std::string_view line, std::size_t full_bytes) {
      return log_quote(line, full_bytes);
    };
}

DovrelinManager::~DovrelinManager() = default;

Async<MCPSession> DovrelinManager::get_session(std::string server_name, Json definition) {
  if (definition.is_null()) throw MCPServerError(label(server_name) + " is not configured.");
  if (!definition.is_object()) throw MCPServerError(label(server_name) + " has an unusable definition.");
  auto impl = impl_;  // the frame keeps the state alive
  // operator[] creates the entry on first use, so every name asked for gets a lock; the lock is
  // copied out before waiting.
  auto lock = impl->servers[server_name].lock;
  auto guard = co_await lock->scoped();
  // Looked up again after the wait: another caller may have opened the session meanwhile, and then
  // that same object is returned.
  auto& server = impl->servers[server_name];
  if (server.session && server.session->is_open()) co_return server.session;
  if (auto lost = std::move(server.session)) {
    log()->info("{} is no longer connected; starting it again", label(server_name));
    co_await lost->close(0.5);
  }
  struct Connecting {
    Impl& impl;
    const std::string& name;
    // The destructor clears the flag however connect ends, failure and cancellation included,
    // finding the entry by name rather than through a held reference.
    explicit Connecting(Impl& i, const std::string& n) : impl(i), name(n) { impl.servers[name].connecting = true; }
    ~Connecting() {
      if (auto it = impl.servers.find(name); it != impl.servers.end()) it->second.connecting = false;
    }
  } connecting(*impl, server_name);
  MCPSession session = co_await connect(server_name, definition, impl->options);
  // Stored only on success; after a failed connect there is no session, so the status falls back
  // to "not connected".
  impl->servers[server_name].session = session;
  co_return session;
}

std::string DovrelinManager::get_server_status(const std::string& server_name) const {
  auto it = impl_->servers.find(server_name);
  if (it == impl_->servers.end()) return "not connected";
  if (it->second.connecting) return "connecting";
  if (it->second.session && it->second.session->is_open()) return "connected";
  return "not connected";
}

Async<void> DovrelinManager::close_server(std::string server_name) {
  auto impl = impl_;
  // A name never asked for has no entry and no lock, so there is nothing to wait for.
  auto it = impl->servers.find(server_name);
  if (it == impl->servers.end()) co_return;
  auto lock = it->second.lock;
  auto guard = co_await lock->scoped();
  auto found = impl->servers.find(server_name);
  if (found == impl->servers.end()) co_return;
  // Moved out under the lock, so the map shows no session while close runs and a later get_session
  // starts afresh.
  MCPSession session = std::move(found->second.session);
  if (!session) co_return;
  log()->info("Closing {}", label(server_name));
  co_await session->close();
}

Async<void> DovrelinManager::aclose(double timeout) {
  auto impl = impl_;
  // A NaN fails the comparison and also becomes 0; the 1e9 s cap keeps the duration conversion in
  // range.
  if (!(timeout > 0)) timeout = 0;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::min(timeout, 1e9)));
  // All at once, so that one slow server does not eat the others' time.
  std::vector<runtime::Task> closing;
  for (auto& [name, server] : impl->servers) {
    if (auto session = std::move(server.session)) {
      log()->info("Closing {}", label(name));
      closing.push_back(runtime::start_task(close_session(session, timeout), "close " + name));
    }
  }
  for (auto& task : closing) {
    // Each wait gets what remains of one shared deadline. With timeout 5, if the first task takes
    // 3 s, the second is waited on for at most 2 s. Once the deadline has passed, later tasks are
    // checked with 0.
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (!co_await runtime::wait_for(task, std::max(0.0, left)))
      log()->warn("Closing an MCP server did not finish within {} s", timeout);
  }
}

}  // namespace zelpar
