// Bodies, addresses and errors of the HTTP client: everything that needs no event loop.
#include "platform/http/http.hpp"

#include "platform/json/json.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::http {

namespace {

// Lengths must match first; then bytes are compared after std::tolower, so only ASCII letters
// fold. For example, "Content-Type" equals "content-type".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The DecodeError text names only `what` (a method and address, or a status), never the body, so
// reply contents stay out of error messages.
Json parse_body(const std::string& body, const std::string& what) {
  try {
    return json::parse_strict(body);
  } catch (const json::ParseError&) {
    throw DecodeError(what + ": reply is not valid JSON");
  }
}

// Owns a CURLU handle and frees it on scope exit. curl_url() may return null, and callers check
// `h` before use. get() yields nothing when the part is absent or libcurl reports an error, and it
// frees libcurl's copy after taking it.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Body json_body(const Json& value) {
  return Body{value.dump(-1, ' ', true), "application/json"};
}

Body form_body(const Fields& fields) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    // Each byte becomes its high nibble then its low nibble, so '&' (0x26) turns into "%26".
    // Unlike percent_encode, a space becomes '+'.
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if (is_unreserved(c)) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  // '&' goes only between pairs, so an empty Fields gives an empty body. The pair ("a b", "x&y")
  // encodes as "a+b=x%26y".
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '&';
    encode(fields[i].first);
    out += '=';
    encode(fields[i].second);
  }
  return Body{std::move(out), "application/x-www-form-urlencoded"};
}

Body raw_body(std::string data, std::string content_type) {
  return Body{std::move(data), std::move(content_type)};
}

void set_bearer_token(Request& request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

Json Response::json() const { return parse_body(body, method + " " + url); }

Json StatusError::json() const { return parse_body(body, "HTTP status " + std::to_string(status_code)); }

void raise_for_status(const Response& response) {
  // Only statuses 200 to 299 pass. Every other status, including 0 and 3xx, throws with the
  // status, body and headers attached.
  if (response.ok()) return;
  throw StatusError(response.method + " " + response.url + ": HTTP status " +
                        std::to_string(response.status),
                    response.status, response.body, response.headers);
}

Async<Json> send_json(Request request) {
  // Read before `request` is moved into send(), so the limit is still available for the error
  // text.
  const auto cap = request.max_body_bytes;
  Response response = co_await send(std::move(request));
  raise_for_status(response);
  // A cut body may still parse: a reply past its cap is never taken for the whole reply.
  if (response.truncated)
    throw DecodeError(response.method + " " + response.url + ": reply is larger than " +
                      (cap ? std::to_string(*cap) + " bytes" : std::string("its limit")));
  co_return response.json();
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  UrlHandle u;
  if (!u.h) return std::nullopt;
  std::string text(url);
  // These flags let libcurl accept schemes it does not support and addresses holding spaces, so
  // such input still parses instead of giving nothing.
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(u.get(CURLUPART_SCHEME).value_or(""));
  parts.host = lower(u.get(CURLUPART_HOST).value_or(""));
  // libcurl returns an IPv6 host in brackets; they are stripped, so "[::1]" gives "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  // Without a port in the address, libcurl reports no port here, so `port` stays 0.
  if (auto port = u.get(CURLUPART_PORT)) parts.port = std::atoi(port->c_str());
  parts.path = u.get(CURLUPART_PATH).value_or("");
  return parts;
}

std::string redact_url(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return "(invalid address)";
  std::string out = parts->scheme + "://";
  // A ':' in the host can only come from IPv6, so the brackets that parse_url removed are put
  // back: "::1" becomes "[::1]".
  out += parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  // Port 0 means none was given, so it is left out. User info, query and fragment are never copied
  // into the result.
  if (parts->port) out += ":" + std::to_string(parts->port);
  out += parts->path;
  return out;
}

}  // namespace platform::http
