// The Streamable HTTP transport: every message is one POST; the answer comes back as a JSON
// body or as an event stream that carries it (and maybe notifications before it).
#include "platform/http/http.hpp"
#include "platform/mcp/sse.hpp"
#include "platform/mcp/transport.hpp"
#include "platform/json/json.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <unordered_set>

namespace platform::mcp::detail {
namespace {

// Caps the DELETE that close() sends: the request timeout is the smaller of this and the time left
// to the caller's deadline, floored at 1 ms. With a deadline 20 s away it is 5 s; with one already
// passed it is 0.001 s, so a request still goes out.
constexpr double DELETE_TIMEOUT = 5.0;
// Deadline of each detached POST, such as a reply to a server request or a cancellation; when it
// runs out, post_detached only logs a warning.
constexpr double NOTIFY_TIMEOUT = 30.0;

// Casts through unsigned char before tolower, because passing a negative char is undefined. Header
// names and content types are compared in lower case through this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Headers the transport sets itself; a configured header of the same name would clash.
bool is_reserved_header(std::string_view name) {
  // Compares in lower case, so a configured "ACCEPT" or "Mcp-Session-Id" is dropped as well.
  std::string n = lower(name);
  return n == "accept" || n == "content-type" || n == "mcp-session-id" ||
         n == "mcp-protocol-version" || n == "content-length";
}

// One POST and what came back on it.
struct Exchange {
  // Set from the Content-Type of the response head, before any body chunk arrives. It decides
  // whether chunks pile up in body or go to the event parser.
  bool event_stream = false;
  std::string body;
  SseParser events;
  // Set only for a message that has both a string method and an id (a request), so notifications
  // and replies to the server never wait for an answer.
  std::optional<long long> awaited_id;  // the request this POST carries, if any
  // Set by take when the awaited answer passes through; lets a timeout or truncation that comes
  // after the answer still count as success.
  bool answered = false;
  bool too_large = false;
};

// Both callbacks hold only a weak pointer to the transport. Coroutines hold a shared pointer,
// which keeps it alive for the length of the POST.
class HttpTransport : public Transport, public std::enable_shared_from_this<HttpTransport> {
 public:
  // The redacted address is worked out once here and reused in every error text.
  HttpTransport(HttpParams params, const Options& options, std::shared_ptr<spdlog::logger> log)
      : params_(std::move(params)),
        options_(options),
        log_(std::move(log)),
        address_(http::redact_url(params_.url)) {}

  // Cancels the detached sends and sends no DELETE; the server is left to expire the session.
  ~HttpTransport() override { abort(); }

  const char* name() const override { return "http"; }

  // Only checks the URL: a parse failure, a scheme other than http or https, or an empty host. No
  // traffic goes out until the first send.
  Async<void> start() override {
    auto parts = http::parse_url(params_.url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty())
      throw ConnectionError("Unable to reach " + server_label(options_) + ": '" + address_ +
                            "' is not an HTTP or HTTPS address.");
    co_return;
  }

  // The result is always true when post returns, since finish either returns true or throws. It
  // tells the session that the POST has ended and any answer it carried has already been
  // delivered.
  Async<bool> send(const Json& message, Clock::time_point deadline) override {
    if (closed_) throw ConnectionError(server_label(options_) + " session is closed.");
    co_return co_await post(shared_from_this(), message, deadline);
  }

  // After close or abort the message is dropped without an error. The task owns a shared pointer,
  // so the transport lives until the POST ends.
  void send_detached(Json message) override {
    if (closed_) return;
    auto self = shared_from_this();
    // Tracked so that closing stops them; each removes itself when it ends.
    auto task = runtime::start_task(post_detached(self, std::move(message)),
                                    "mcp notify " + options_.server_name);
    detached_.insert(task);
    // Weak capture so that a finished task's callback neither keeps the transport alive nor
    // touches one that is gone.
    task.add_done_callback([weak = std::weak_ptr<HttpTransport>(self)](const runtime::Task& t) {
      if (auto s = weak.lock()) s->detached_.erase(t);
    });
  }

  // Sent as MCP-Protocol-Version on every later POST. It is still empty while initialize is sent,
  // so that POST goes without it.
  void set_protocol_version(const std::string& version) override { protocol_version_ = version; }

  // Closing again returns at once. Detached sends are cancelled first, and a DELETE goes out only
  // when initialize assigned a session id. Its outcome, failure included, is only logged.
  Async<void> close(Clock::time_point deadline) override {
    if (closed_) co_return;
    closed_ = true;
    cancel_detached();
    if (session_id_.empty()) co_return;
    http::Request request;
    request.method = http::Method::DEL;
    request.url = params_.url;
    request.headers = headers();
    request.timeout = std::max(0.001, std::min(DELETE_TIMEOUT, seconds_until(deadline)));
    // The DELETE reply's body is never used, so a small cap is enough.
    request.max_body_bytes = 64 * 1024;
    try {
      auto response = co_await http::send(std::move(request));
      // 405: the server does not let clients end sessions; it will expire it on its own.
      log_->debug("{}: DELETE answered {}", server_label(options_), response.status);
    } catch (const std::exception& e) {
      log_->debug("{}: ending the session failed: {}", server_label(options_), e.what());
    }
  }

  void abort() override {
    closed_ = true;
    cancel_detached();
  }

 private:
  // The set is moved out and cleared before the loop. Done callbacks that erase from detached_
  // then never change the set being walked.
  void cancel_detached() {
    auto tasks = std::move(detached_);
    detached_.clear();
    for (runtime::Task t : tasks)
      if (!t.done()) t.cancel();
  }

  // Configured headers come first, minus reserved names. The session id and protocol version are
  // added only once they are known.
  http::Fields headers() const {
    http::Fields out;
    for (const auto& [name, value] : params_.headers)
      if (!is_reserved_header(name)) out.emplace_back(name, value);
    out.emplace_back("Accept", "application/json, text/event-stream");
    if (!session_id_.empty()) out.emplace_back("MCP-Session-Id", session_id_);
    if (!protocol_version_.empty()) out.emplace_back("MCP-Protocol-Version", protocol_version_);
    return out;
  }

  // Hands one parsed message on; notes when it answers the awaited request.
  void take(Exchange& ex, Json parsed) {
    // Counts only an object without "method" (an answer, not a request or notification) whose
    // integer id equals the awaited one. Example: awaiting 7, the batch
    // [{"method":"notifications/progress"},{"id":7,"result":{}}] sets answered.
    auto note = [&ex](const Json& m) {
      if (!ex.awaited_id || !m.is_object() || m.contains("method")) return;
      auto id = m.find("id");
      if (id != m.end() && (id->is_number_integer() || id->is_number_unsigned()) &&
          id->get<long long>() == *ex.awaited_id)
        ex.answered = true;
    };
    if (parsed.is_array()) {
      for (const auto& m : parsed) note(m);
    } else {
      note(parsed);
    }
    // The whole value goes on, answer or not, so notifications and server requests met on the way
    // reach the session too; deliver splits batches.
    deliver(inbox, std::move(parsed));
  }

  // Failures never leave this coroutine; a timeout or HTTP failure becomes a warning line.
  static Async<void> post_detached(std::shared_ptr<HttpTransport> self, Json message) {
    try {
      co_await post(self, std::move(message), deadline_after(NOTIFY_TIMEOUT));
    } catch (const SendTimeout&) {
      self->log_->warn("{}: sending a message timed out", server_label(self->options_));
    } catch (const std::exception& e) {
      self->log_->warn("{}: sending a message failed: {}", server_label(self->options_), e.what());
    }
  }

  static http::Request make_request(const std::shared_ptr<HttpTransport>& self,
                                    const std::shared_ptr<Exchange>& ex, const Json& message,
                                    const std::string& method, Clock::time_point deadline) {
    // Replies to server requests carry an id but no method, so they get no awaited_id.
    if (auto id = message.find("id"); !method.empty() && id != message.end() && id->is_number_integer())
      ex->awaited_id = id->get<long long>();
    // Only the initialize answer may supply the session id.
    bool initializing = method == "initialize";

    http::Request request;
    request.method = http::Method::POST;
    request.url = self->params_.url;
    request.headers = self->headers();
    request.body = http::json_body(message);
    // Floored at 1 ms so a deadline that has already passed still yields a positive timeout.
    request.timeout = std::max(0.001, seconds_until(deadline));
    // A longer body is cut off and response.truncated is set, which finish checks.
    request.max_body_bytes = self->options_.max_message_bytes;
    std::weak_ptr<HttpTransport> weak = self;
    // Runs on the response head, before any data. The session id is taken only from a successful
    // initialize answer that has the header.
    request.on_response = [ex, weak, initializing](const http::Response& head) {
      auto type = lower(head.header("content-type").value_or(""));
      // rfind at position 0 is a prefix test, so "text/event-stream; charset=utf-8" counts too.
      ex->event_stream = type.rfind("text/event-stream", 0) == 0;
      if (initializing && head.ok()) {
        if (auto s = weak.lock(); s && head.header("mcp-session-id"))
          s->session_id_ = *head.header("mcp-session-id");
      }
      return true;
    };
    // A JSON body is only collected here and parsed in finish. An event stream is parsed event by
    // event as chunks arrive.
    request.on_data = [ex, weak](std::string_view chunk) {
      if (!ex->event_stream) {
        ex->body.append(chunk);
        return true;
      }
      auto s = weak.lock();
      // With the transport gone there is no one to deliver to, so reading stops.
      if (!s) return false;
      return ex->events.feed(chunk, [&ex, &s](const SseEvent& event) {
        // Only "message" events with data carry JSON-RPC; others are skipped and the stream goes
        // on.
        if (event.type != "message" || event.data.empty()) return true;
        try {
          s->take(*ex, json::parse_strict(event.data));
        } catch (const json::ParseError&) {
          // A bad event is skipped, not fatal: the answer may still come in a later event.
          s->log_->warn("{} sent an event that is not JSON", server_label(s->options_));
        }
        // Once the answer is in, the stream has nothing more for us.
        return !ex->answered;
      });
    };
    return request;
  }

  static Async<bool> post(std::shared_ptr<HttpTransport> self, Json message,
                          Clock::time_point deadline) {
    // Shared, because the callbacks stored in the request keep it after the request is moved into
    // http::send.
    auto ex = std::make_shared<Exchange>();
    std::string method;
    if (auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
    bool initializing = method == "initialize";
    http::Request request = make_request(self, ex, message, method, deadline);
    http::Response response;
    std::exception_ptr failure;
    try {
      response = co_await http::send(std::move(request));
    } catch (const http::HttpError&) {
      // Kept, not handled here: fail_exchange may accept a timeout that came after the answer, and
      // finish must still run then.
      failure = std::current_exception();
    }
    // Returns only for a timeout after the answer; response is then left untouched, which finish's
    // first check accepts.
    if (failure) self->fail_exchange(*ex, failure);
    co_return self->finish(*ex, response, method, initializing);
  }

  // A POST that did not end normally: an answer that arrived before the time ran out still
  // counts; otherwise throws.
  void fail_exchange(const Exchange& ex, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const http::TimeoutError&) {
      // Caught before the general HttpError so that a timeout is told apart. SendTimeout lets the
      // session raise TimeoutError and cancel the request.
      if (!ex.answered) throw SendTimeout{};
    } catch (const http::HttpError& e) {
      throw ConnectionError("Unable to reach " + server_label(options_) + ": " + e.what());
    }
  }

  // What the POST's reply means; throws when it is not an answer we can use.
  bool finish(Exchange& ex, const http::Response& response, const std::string& method,
              bool initializing) {
    // An answer that came in, then a timeout while reading the rest of the stream: the request is
    // done.
    if (ex.answered && response.status == 0) return true;  // answered, then timed out
    const std::string label = server_label(options_);
    // A 404 on a message after initialize, with a session id, means the server dropped the
    // session. The session fails every pending request, and later sends throw. The same exception
    // object is both delivered and thrown.
    if (response.status == 404 && !session_id_.empty() && !initializing) {
      auto lost = std::make_exception_ptr(ConnectionError(label + " ended the session (HTTP 404)."));
      if (auto target = inbox.lock()) target->on_closed(lost);
      closed_ = true;
      std::rethrow_exception(lost);
    }
    if (!response.ok()) {
      // Some servers put a JSON-RPC error answer in a 4xx body: that is the answer.
      if (!ex.event_stream && ex.awaited_id) {
        try {
          Json parsed = json::parse_strict(ex.body);
          if (parsed.is_object() && parsed.contains("error")) take(ex, std::move(parsed));
        } catch (const json::ParseError&) {
        }
        if (ex.answered) return true;
      }
      throw ConnectionError(label + " answered " + (method.empty() ? "a message" : "'" + method + "'") +
                            " with HTTP status " + std::to_string(response.status) + " (" +
                            address_ + ").");
    }
    // An empty body, such as the reply to a notification, delivers nothing. For a request, the
    // session then sees the POST end without an answer.
    if (!ex.event_stream && !ex.body.empty()) {
      // A cut-off JSON body cannot be parsed, so it is reported as too large rather than as not
      // JSON.
      if (response.truncated && !ex.answered)
        throw ProtocolError(label + " sent an answer larger than " +
                            std::to_string(options_.max_message_bytes) + " bytes.");
      try {
        take(ex, json::parse_strict(ex.body));
      } catch (const json::ParseError&) {
        throw ProtocolError(label + " sent an answer that is not JSON.");
      }
    } else if (ex.event_stream && response.truncated && !ex.answered) {
      throw ProtocolError(label + " sent an event stream larger than " +
                          std::to_string(options_.max_message_bytes) + " bytes.");
    }
    return true;
  }

  HttpParams params_;
  Options options_;
  std::shared_ptr<spdlog::logger> log_;
  std::string address_;  // for texts: no user information, no query
  // Assigned from the initialize answer's header and sent on every later POST; while it is empty,
  // close() sends no DELETE.
  std::string session_id_;
  std::string protocol_version_;
  // Set by close, abort and a 404 that ends the session; send then throws and send_detached drops
  // its message.
  bool closed_ = false;
  std::unordered_set<runtime::Task, runtime::TaskHash> detached_;
};

}  // namespace

// Created through make_shared, which shared_from_this requires.
std::shared_ptr<Transport> make_http_transport(HttpParams params, const Options& options,
                                               std::shared_ptr<spdlog::logger> log) {
  return std::make_shared<HttpTransport>(std::move(params), options, std::move(log));
}

}  // namespace platform::mcp::detail
