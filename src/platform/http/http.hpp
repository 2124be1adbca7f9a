// An awaitable HTTP(S) client on libcurl's multi interface, driven from the event loop.
//
// What callers may rely on:
//  - send() suspends the calling task until the exchange ends; nothing blocks the loop.
//    Cancelling the task stops the transfer at once (its connection is dropped) and the
//    caller sees platform::Cancelled.
//  - Only http:// and https:// addresses are fetched; TLS certificates and host names are
//    verified; redirects are followed only when the request asks for it (http and https
//    targets only); the usual proxy variables (http_proxy, https_proxy, no_proxy, all_proxy)
//    are honoured, except that loopback addresses never go through a proxy. Blanks and
//    control characters in an address go out percent-encoded (libcurl refuses them); nothing
//    else in it is changed.
//  - Every exchange uses a connection of its own: nothing is pooled between requests.
//  - Headers go out in the order given, after libcurl's own transport headers. A body without
//    a content type goes out without a Content-Type header.
//  - send() returns any status; raise_for_status() and send_json() turn a non-2xx status into
//    StatusError. Failures come as distinct kinds below, all deriving from HttpError. Their
//    texts name the method and the address without its query string, and never hold a
//    header value or a body.
//  - on_response and on_data run on the loop thread while the transfer is in progress (not
//    inside the calling task's context); they must not block. An exception they throw ends
//    the transfer and reaches the caller of send().
#pragma once

#include "platform/runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Json = nlohmann::ordered_json;
// Header or form fields, in the order they are sent.
using Fields = std::vector<std::pair<std::string, std::string>>;

// DEL stands for DELETE, which <arpa/nameser_compat.h> defines as a macro.
enum class Method { GET, POST, PATCH, DEL };

// Limit of a whole exchange where the caller sets none.
inline constexpr double DEFAULT_TIMEOUT = 30.0;

struct Body {
  std::string data;
  std::string content_type;  // empty: no Content-Type header
};

// Compact JSON (non-ASCII as \u escapes), application/json.
Body json_body(const Json& value);
// application/x-www-form-urlencoded, fields in order.
Body form_body(const Fields& fields);
// Bytes as given.
Body raw_body(std::string data, std::string content_type = {});

struct Response {
  long status = 0;
  Fields headers;  // of the final response, in the order received
  std::string body;
  // True when the body was not read to its end: the byte cap was reached, or on_response or
  // on_data asked to stop.
  bool truncated = false;
  std::string url;  // the address answered, without query string (for messages)
  std::string method;

  bool ok() const { return status >= 200 && status < 300; }
  // First header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; DecodeError when it is not JSON.
  Json json() const;
};

struct Request {
  Method method = Method::GET;
  std::string url;
  Fields headers;
  std::optional<Body> body;
  // Limit of the whole exchange in seconds (connection, sending, waiting, reading); none
  // means no overall limit.
  std::optional<double> timeout = DEFAULT_TIMEOUT;
  // Limit for connecting and for every wait without a byte arriving; none means no such
  // limit (the overall limit still applies).
  std::optional<double> stall_timeout;
  // At most this many body bytes are kept (or handed to on_data); a body that would exceed
  // it is cut there, the transfer stops and the response is marked truncated.
  std::optional<std::size_t> max_body_bytes;
  bool follow_redirects = false;
  // Called once the final response's status and headers are in, before any body byte;
  // returning false stops the transfer (the response comes back truncated, body empty).
  std::function<bool(const Response& head)> on_response;
  // When set, body chunks go here instead of into Response::body; returning false stops
  // the transfer (the response comes back truncated).
  std::function<bool(std::string_view chunk)> on_data;
};

// Adds "Authorization: Bearer <token>".
void set_bearer_token(Request& request, std::string_view token);

// ---- errors ----------------------------------------------------------------------------

struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The request was refused before anything was sent (bad address, scheme other than http or
// https, a header with a line break).
struct RequestError : HttpError {
  using HttpError::HttpError;
};
// The time limit ran out (overall or stall).
struct TimeoutError : HttpError {
  TimeoutError(const std::string& message, double seconds) : HttpError(message), seconds(seconds) {}
  double seconds;
};
// Name resolution, connection, TLS, protocol or other transfer failure.
struct TransportError : HttpError {
  TransportError(const std::string& message, int curl_code) : HttpError(message), curl_code(curl_code) {}
  int curl_code;
};
// A reply whose status is not 2xx.
struct StatusError : HttpError {
  StatusError(const std::string& message, long status_code, std::string body, Fields headers)
      : HttpError(message), status_code(status_code), body(std::move(body)), headers(std::move(headers)) {}
  long status_code;
  std::string body;
  Fields headers;
  // The reply body parsed as JSON; DecodeError when it is not JSON.
  Json json() const;
};
// A reply body that should be JSON and is not.
struct DecodeError : HttpError {
  using HttpError::HttpError;
};

// ---- sending ---------------------------------------------------------------------------

Async<Response> send(Request request);
// Throws StatusError unless the status is 2xx.
void raise_for_status(const Response& response);
// send(), raise_for_status(), then the body as JSON.
Async<Json> send_json(Request request);

// ---- addresses -------------------------------------------------------------------------

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (for path segments and query values).
std::string percent_encode(std::string_view text);
// "scheme://host[:port]/path" of an address: no user info, query or fragment. An address
// that cannot be parsed gives "(invalid address)".
std::string redact_url(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // 0 when not given
  std::string path;
};
// The parts of an absolute address, or nothing when it cannot be parsed.
std::optional<UrlParts> parse_url(std::string_view url);

}  // namespace platform::http
