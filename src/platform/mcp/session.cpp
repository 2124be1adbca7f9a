// The protocol core: request ids, pending answers with their deadlines, initialisation and
// the answers to what the server sends on its own.
#include "platform/mcp/mcp.hpp"
#include "platform/mcp/transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace asio = boost::asio;

namespace platform::mcp {

namespace detail {

// Every log line and error text names the server through this; an empty name gives the generic
// label.
std::string server_label(const Options& options) {
  if (options.server_name.empty()) return "MCP server";
  return "MCP server '" + options.server_name + "'";
}

// Zero, negative and NaN give a deadline that has already passed, so waits expire at once.
// Anything above 1e9 s means no deadline, which keeps the duration conversion from overflowing.
// Example: 0.5 gives now plus 500 ms.
Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0)) return Clock::now();  // also NaN
  if (seconds > 1e9) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_until(Clock::time_point deadline) {
  // An unbounded deadline maps to a huge number of seconds; a past one maps to 0.
  if (deadline == Clock::time_point::max()) return 1e18;
  return std::max(0.0, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// Backs the cut up past UTF-8 continuation bytes so no character is split. Example: "ab€" (bytes a
// b E2 82 AC) with limit 3: text[3] is 0x82, so the cut moves to 2, giving "ab…". The ellipsis
// adds three bytes beyond the limit.
std::string clip(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

// The hook gets at most 16384 bytes plus the full size, so it can say how much was left out.
std::string quote_for_log(const Options& options, std::string_view text, std::size_t limit) {
  // The hook cuts at its own length; it never needs more than a few thousand bytes.
  if (options.quote_for_log) return options.quote_for_log(text.substr(0, 16384), text.size());
  return clip(text, limit);
}

// If the session is gone, the message is dropped. A batch array becomes one on_message call per
// element.
void deliver(const std::weak_ptr<Inbox>& inbox, Json parsed) {
  auto target = inbox.lock();
  if (!target) return;
  if (parsed.is_array()) {
    for (auto& m : parsed) target->on_message(std::move(m));
  } else {
    target->on_message(std::move(parsed));
  }
}

}  // namespace detail

namespace {

// Whole numbers print as integers ("300"), others with three significant digits ("2.5", "1.23e+03"
// for 1234.5).
std::string format_seconds(double s) {
  if (std::floor(s) == s && s < 1e9) return std::to_string(static_cast<long long>(s));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", s);
  return buf;
}

bool is_supported_version(const std::string& v) {
  return std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), v) !=
         SUPPORTED_PROTOCOL_VERSIONS.end();
}

}  // namespace

struct SessionCore : detail::Inbox, std::enable_shared_from_this<SessionCore> {
  // One outstanding request. The timer fires at the deadline, and settle cancels it early to wake
  // the waiting do_request.
  struct Pending {
    explicit Pending(Clock::time_point deadline) : timer(runtime::loop(), deadline) {}
    // The first outcome wins. A later answer, or fail_all after an answer, changes nothing.
    void settle(Json value, std::exception_ptr failure) {
      if (settled) return;
      settled = true;
      result = std::move(value);
      error = std::move(failure);
      timer.cancel();
    }
    asio::steady_timer timer;
    bool settled = false;
    Json result;
    std::exception_ptr error;
  };

  SessionCore(Options opts, std::shared_ptr<spdlog::logger> logger, std::string kind)
      : options(std::move(opts)), log(std::move(logger)), kind(std::move(kind)) {}

  Options options;
  std::shared_ptr<spdlog::logger> log;
  std::string kind;
  std::shared_ptr<detail::Transport> transport;
  std::unordered_map<long long, std::shared_ptr<Pending>> pending;
  // Ids start at 1 and only grow, so a late answer can never match a newer request.
  long long next_id = 1;
  // Set by connect just before initialize; do_request and notify refuse while it is false.
  bool open = false;
  std::exception_ptr closed_reason;
  // Valid once close() has run; the destructor then leaves the closing to that task.
  runtime::Task close_task;
  std::string protocol_version;
  Json server_info = Json::object();
  Json capabilities = Json::object();
  std::string instructions;

  std::string label() const { return detail::server_label(options); }

  std::exception_ptr closed_error() const {
    if (closed_reason) return closed_reason;
    return std::make_exception_ptr(ConnectionError(label() + " is not connected."));
  }

  // Every waiter gets the same reason. The map is emptied first, so the Forget guards of the woken
  // requests find nothing left to erase.
  void fail_all(const std::exception_ptr& reason) {
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, p] : waiting) p->settle(nullptr, reason);
  }

  // The first reason is kept. A second call after closing only returns, so pending requests are
  // not failed twice with different texts.
  void mark_closed(std::exception_ptr reason) {
    if (!open && closed_reason) return;
    open = false;
    if (!closed_reason) closed_reason = std::move(reason);
    fail_all(closed_reason);
  }

  // Ignored once closed, so the loss that close() itself causes is not logged as a warning.
  void on_closed(std::exception_ptr reason) override {
    if (!open) return;
    try {
      std::rethrow_exception(reason);
    } catch (const std::exception& e) {
      log->warn("{}: connection lost: {}", label(), e.what());
    }
    mark_closed(std::move(reason));
  }

  // Routing: a method with a non-null id is a server request, and a method without one is a
  // notification. Anything else must be an answer with an integer id.
  void on_message(Json message) override {
    if (!message.is_object()) {
      log->debug("{} sent a message that is not an object", label());
      return;
    }
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
      if (!method->is_string()) return;
      if (id != message.end() && !id->is_null()) {
        answer_server_request(method->get<std::string>(), *id);
      } else {
        log_notification(method->get<std::string>(), message);
      }
      return;
    }
    // This client only sends integer ids, so any other id cannot belong to one of its requests.
    if (id == message.end() || !(id->is_number_integer() || id->is_number_unsigned())) {
      log->debug("{} sent a message that is neither a request nor an answer", label());
      return;
    }
    auto found = pending.find(id->get<long long>());
    // A late answer to a request that timed out or was cancelled: its Forget guard has already
    // removed the entry.
    if (found == pending.end()) {
      log->debug("{} answered request {} that is no longer waited for", label(), id->dump());
      return;
    }
    auto p = found->second;
    pending.erase(found);
    // If both are present, "error" wins. Missing parts default to code 0, "unknown error" and null
    // data. Example: {"code":-32602,"message":"Invalid params"} gives "MCP error -32602: Invalid
    // params".
    if (auto err = message.find("error"); err != message.end()) {
      long long code = 0;
      std::string text = "unknown error";
      Json data;
      if (err->is_object()) {
        if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<long long>();
        if (auto m = err->find("message"); m != err->end() && m->is_string()) text = m->get<std::string>();
        if (auto d = err->find("data"); d != err->end()) data = *d;
      }
      p->settle(nullptr, std::make_exception_ptr(
                             RpcError("MCP error " + std::to_string(code) + ": " + text, code, data)));
    } else if (auto res = message.find("result"); res != message.end()) {
      p->settle(std::move(*res), nullptr);
    } else {
      p->settle(nullptr, std::make_exception_ptr(
                             ProtocolError(label() + " sent an answer without a result or an error.")));
    }
  }

  // The reply echoes the server's id as it was sent, of any type. It goes out detached, so the
  // receive path never waits on a send.
  void answer_server_request(const std::string& method, const Json& id) {
    Json reply = {{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping") {
      reply["result"] = Json::object();
    } else {
      log->debug("{} asked for '{}', which this client does not offer", label(),
                 detail::quote_for_log(options, method, 200));
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    if (transport) transport->send_detached(std::move(reply));
  }

  void log_notification(const std::string& method, const Json& message) {
    // Returns early so that params are not dumped when nothing would be logged.
    if (!log->should_log(spdlog::level::debug)) return;
    std::string params;
    if (auto p = message.find("params"); p != message.end())
      params = p->dump(-1, ' ', false, Json::error_handler_t::replace);
    log->debug("{} notification {} {}", label(), detail::quote_for_log(options, method, 200),
               detail::quote_for_log(options, params, 1000));
  }

  // Sent only while open. The notification is detached, so a timeout or cancellation is reported
  // to the caller without waiting on it.
  void cancel_remote(long long id, const std::string& method, const char* reason) {
    if (!open || !transport || method == "initialize") return;  // initialize is never cancelled
    transport->send_detached({{"jsonrpc", "2.0"},
                              {"method", "notifications/cancelled"},
                              {"params", {{"requestId", id}, {"reason", reason}}}});
  }

  // Example text: "MCP server 'files' did not answer 'tools/call' within 300 seconds."
  TimeoutError timeout_error(const std::string& method, double seconds) const {
    return TimeoutError(label() + " did not answer '" + method + "' within " +
                            format_seconds(seconds) + " seconds.",
                        method, seconds);
  }
};

namespace {

// Both are free functions taking the core by value, so the frame keeps it alive.
Async<Json> do_request(std::shared_ptr<SessionCore> core, std::string method, Json params,
                       double timeout) {
  if (!core->open) std::rethrow_exception(core->closed_error());
  long long id = core->next_id++;
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null params leaves the member out entirely.
  if (!params.is_null()) message["params"] = std::move(params);
  auto deadline = detail::deadline_after(timeout);
  auto p = std::make_shared<SessionCore::Pending>(deadline);
  // Registered before sending, so an answer that arrives while the POST is still being read finds
  // its entry.
  core->pending.emplace(id, p);
  // Removes the entry on every way out (answer, timeout, cancellation, exception), so answers that
  // come later are dropped as no longer waited for.
  struct Forget {
    SessionCore* core;
    long long id;
    ~Forget() { core->pending.erase(id); }
  } forget{core.get(), id};

  bool complete = false;
  bool send_timed_out = false;
  try {
    // True means no answer will follow this send, so a request still unsettled afterwards is a
    // protocol error.
    complete = co_await core->transport->send(message, deadline);
  } catch (const detail::SendTimeout&) {
    send_timed_out = true;
  } catch (const Cancelled&) {
    core->cancel_remote(id, method, "The request was cancelled.");
    throw;
  }
  // The answer may already be settled when send returns, in which case the loop is skipped.
  while (!p->settled) {
    if (send_timed_out) {
      core->cancel_remote(id, method, "The request timed out.");
      throw core->timeout_error(method, timeout);
    }
    if (complete)
      throw ProtocolError(core->label() + " ended its answer to '" + method + "' without a result.");
    // Wakes at the deadline with no error, or with operation_aborted when settle cancels the timer
    // or the wait is interrupted.
    auto [ec] = co_await p->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (p->settled) break;
    if (ec == asio::error::operation_aborted) {
      try {
        // Throws only if the calling task was cancelled; otherwise the loop waits again on the
        // same deadline.
        co_await runtime::check_cancelled();
      } catch (const Cancelled&) {
        core->cancel_remote(id, method, "The request was cancelled.");
        throw;
      }
      continue;  // woken for no reason: the deadline still holds
    }
    // The timer ran to its deadline.
    core->cancel_remote(id, method, "The request timed out.");
    throw core->timeout_error(method, timeout);
  }
  if (p->error) std::rethrow_exception(p->error);
  co_return std::move(p->result);
}

Async<void> do_close(std::shared_ptr<SessionCore> core, Clock::time_point deadline) {
  // Closed first, so that pending requests fail with this text and new ones are refused while the
  // transport shuts down.
  core->mark_closed(std::make_exception_ptr(ConnectionError(core->label() + " session was closed.")));
  if (core->transport) co_await core->transport->close(deadline);
  core->log->debug("{}: session closed", core->label());
}

std::shared_ptr<spdlog::logger> logger_of(const Options& options) {
  return options.logger ? options.logger : spdlog::default_logger();
}

Async<std::shared_ptr<ClientSession>> connect(std::shared_ptr<SessionCore> core) {
  // A reference, because the transport must stay reachable through core for the failure path
  // below.
  auto& transport = core->transport;
  // The transport holds the core only weakly: deliver locks a weak pointer.
  transport->inbox = core;
  // Any failure from here on must leave nothing running: a clean close when there is time
  // for it, an immediate teardown on cancellation.
  bool started = false;
  std::exception_ptr failure;
  bool cancelled = false;
  try {
    co_await transport->start();
    started = true;
    // Set before initialize, because do_request refuses a session that is not open.
    core->open = true;
    Json params = {{"protocolVersion", LATEST_PROTOCOL_VERSION},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", core->options.client_name},
                                   {"version", core->options.client_version}}}};
    Json result = co_await do_request(core, "initialize", std::move(params),
                                      core->options.initialize_timeout);
    if (!result.is_object()) throw ProtocolError(core->label() + " sent an initialize result that is not an object.");
    auto version = result.find("protocolVersion");
    if (version == result.end() || !version->is_string())
      throw ProtocolError(core->label() + " did not say which protocol version it speaks.");
    // The version text is clipped to 40 bytes before it goes into the error.
    if (!is_supported_version(version->get<std::string>()))
      throw ProtocolError(core->label() + " speaks protocol version '" +
                          detail::clip(version->get<std::string>(), 40) +
                          "', which this client does not support.");
    core->protocol_version = version->get<std::string>();
    if (auto info = result.find("serverInfo"); info != result.end() && info->is_object())
      core->server_info = *info;
    if (auto caps = result.find("capabilities"); caps != result.end() && caps->is_object())
      core->capabilities = *caps;
    if (auto text = result.find("instructions"); text != result.end() && text->is_string())
      core->instructions = text->get<std::string>();
    // Set before the initialized notification, so that over HTTP it already carries the negotiated
    // version.
    transport->set_protocol_version(core->protocol_version);
    Json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    co_await transport->send(initialized, detail::deadline_after(core->options.initialize_timeout));
  } catch (const Cancelled&) {
    cancelled = true;
    failure = std::current_exception();
  } catch (const detail::SendTimeout&) {
    failure = std::make_exception_ptr(core->timeout_error("notifications/initialized",
                                                          core->options.initialize_timeout));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    core->mark_closed(failure);
    // A cancelled connect cannot wait, and one that never started has nothing to close cleanly;
    // both are torn down at once. Otherwise the close gets the full grace sum.
    if (cancelled || !started) {
      transport->abort();
    } else {
      // Not cancellable: the caller's cancellation, if any, comes at its next await.
      co_await transport->close(detail::deadline_after(
          core->options.close_grace + core->options.terminate_grace + core->options.kill_grace));
    }
    // The original failure is rethrown, not whatever closing ran into.
    std::rethrow_exception(failure);
  }
  core->log->info("{} connected over {} (protocol {})", core->label(), core->kind,
                  core->protocol_version);
  co_return std::make_shared<ClientSession>(core);
}

}  // namespace

Async<std::shared_ptr<ClientSession>> ClientSession::connect_stdio(StdioParams params,
                                                                  Options options) {
  auto log = logger_of(options);
  auto core = std::make_shared<SessionCore>(options, log, "stdio");
  // The transport is made before connect, which wires its inbox to the core.
  core->transport = detail::make_stdio_transport(std::move(params), options, log);
  co_return co_await connect(core);
}

Async<std::shared_ptr<ClientSession>> ClientSession::connect_http(HttpParams params,
                                                                 Options options) {
  auto log = logger_of(options);
  auto core = std::make_shared<SessionCore>(options, log, "http");
  core->transport = detail::make_http_transport(std::move(params), options, log);
  co_return co_await connect(core);
}

ClientSession::ClientSession(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

ClientSession::~ClientSession() {
  // After close() has started, its task owns the shutdown.
  if (!core_ || core_->close_task.valid()) return;
  // Dropped without close(): end it now, without waiting (there may be no loop left to wait on).
  core_->mark_closed(std::make_exception_ptr(ConnectionError(core_->label() + " session was closed.")));
  if (core_->transport) core_->transport->abort();
}

Async<Json> ClientSession::request(std::string method, Json params, std::optional<double> timeout) {
  // A missing timeout falls back to Options::request_timeout.
  co_return co_await do_request(core_, std::move(method), std::move(params),
                                timeout.value_or(core_->options.request_timeout));
}

// A notification has no id, so nothing waits for an answer. The send is still bounded by
// request_timeout, and a SendTimeout becomes TimeoutError.
Async<void> ClientSession::notify(std::string method, Json params) {
  if (!core_->open) std::rethrow_exception(core_->closed_error());
  Json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  try {
    co_await core_->transport->send(message, detail::deadline_after(core_->options.request_timeout));
  } catch (const detail::SendTimeout&) {
    throw core_->timeout_error(message["method"].get<std::string>(), core_->options.request_timeout);
  }
}

namespace {
// With no cursor, params is null and is left out of the request.
Json page_params(const std::optional<std::string>& cursor) {
  if (!cursor) return nullptr;
  return {{"cursor", *cursor}};
}
}  // namespace

Async<Json> ClientSession::list_tools(std::optional<std::string> cursor) {
  co_return co_await request("tools/list", page_params(cursor));
}

Async<Json> ClientSession::list_resources(std::optional<std::string> cursor) {
  co_return co_await request("resources/list", page_params(cursor));
}

Async<Json> ClientSession::call_tool(std::string name, Json arguments, std::optional<double> timeout) {
  Json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  co_return co_await request("tools/call", std::move(params), timeout);
}

Async<Json> ClientSession::read_resource(std::string uri, std::optional<double> timeout) {
  Json params = {{"uri", std::move(uri)}};
  co_return co_await request("resources/read", std::move(params), timeout);
}

Async<void> ClientSession::close(std::optional<double> timeout) {
  const auto& o = core_->options;
  // Defaults to the sum of the stdio grace periods: 2 + 2 + 1 = 5 s with the default options.
  double budget = timeout.value_or(o.close_grace + o.terminate_grace + o.kill_grace);
  // A negative or NaN timeout becomes 0.
  if (!(budget >= 0)) budget = 0;
  // Only the first call starts the closing task; later calls wait on the same task with their own
  // budget.
  if (!core_->close_task.valid())
    core_->close_task = runtime::start_task(do_close(core_, detail::deadline_after(budget)),
                                            "mcp close " + o.server_name);
  co_await runtime::wait_for(core_->close_task, budget);
}

bool ClientSession::is_open() const { return core_->open; }
const std::string& ClientSession::protocol_version() const { return core_->protocol_version; }
const Json& ClientSession::server_info() const { return core_->server_info; }
const Json& ClientSession::server_capabilities() const { return core_->capabilities; }
const std::string& ClientSession::instructions() const { return core_->instructions; }
std::string ClientSession::transport() const { return core_->kind; }
// Without a transport there is no process to report.
std::optional<int> ClientSession::pid() const {
  return core_->transport ? core_->transport->pid() : std::nullopt;
}

}  // namespace platform::mcp
