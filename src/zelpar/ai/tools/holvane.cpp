#include "zelpar/ai/tools/holvane.hpp"

#include "platform/http/http.hpp"
#include "platform/regex/regex.hpp"
#include "platform/unicode/encoding.hpp"
#include "platform/unicode/unicode.hpp"

#include <atomic>
#include <limits>

namespace zelpar::ai::tools {

namespace http = platform::http;
namespace uc = platform::unicode;

namespace {

std::atomic<double> _download_timeout{DEFAULT_TIMEOUT};

std::string _lower(std::string_view s) { return uc::ascii_lower(s); }

}  // namespace

void _set_download_timeout_for_tests(std::optional<double> seconds) {
  _download_timeout = seconds.value_or(DEFAULT_TIMEOUT);
}

// ---- the address -----------------------------------------------------------------------------

std::string _normalize_url(const Json& url) {
  if (!url.is_string()) return {};
  std::string u(uc::strip(url.get_ref<const std::string&>()));
  if (u.empty()) return {};
  static const platform::regex::Regex scheme("^[a-zA-Z][a-zA-Z0-9+.-]*://");
  if (!scheme.match(u)) u = "https://" + u;
  return u;
}

// ---- the download ----------------------------------------------------------------------------

std::optional<std::int64_t> _parse_content_length(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view v = uc::strip(*value);
  if (v.empty()) return std::nullopt;
  bool negative = false;
  if (v[0] == '+' || v[0] == '-') {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.front() == '_' || v.back() == '_') return std::nullopt;
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  bool saturated = false;
  char prev = 0;
  for (char c : v) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      const int d = c - '0';
      if (n > (MAX - d) / 10) saturated = true;
      if (!saturated) n = n * 10 + d;
    } else {
      return std::nullopt;
    }
    prev = c;
  }
  if (saturated) n = MAX;
  return negative ? -n : n;
}

Async<DownloadResult> _download_with_cap(std::string url, std::optional<HeaderFields> headers) {
  http::Request request;
  request.method = http::Method::GET;
  request.url = std::move(url);
  if (headers) request.headers = std::move(*headers);
  request.timeout = std::nullopt;  // the byte cap bounds the transfer, not a clock
  request.stall_timeout = _download_timeout.load();
  request.max_body_bytes = MAX_BYTES;
  request.follow_redirects = false;
  // An error answer's body is never read.
  request.on_response = [](const http::Response& head) { return head.status < 400; };

  http::Response response = co_await http::send(std::move(request));

  DownloadResult result;
  result.status = response.status;
  result.ct_header = response.header("Content-Type");
  result.remote_total = _parse_content_length(response.header("Content-Length"));
  if (response.status >= 400) co_return result;  // no data, not truncated
  const std::size_t kept = response.body.size();
  result.data = std::move(response.body);
  result.truncated_by_cap =
      (result.remote_total && *result.remote_total > static_cast<std::int64_t>(kept)) ||
      response.truncated;
  co_return result;
}

// ---- content type and decoding -----------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>> _parse_content_type(
    const std::optional<std::string>& ct_header) {
  if (!ct_header || ct_header->empty()) return {std::nullopt, std::nullopt};
  std::vector<std::string_view> pieces;
  std::string_view rest(*ct_header);
  while (true) {
    std::size_t semi = rest.find(';');
    std::string_view piece = uc::strip(rest.substr(0, semi));
    if (!piece.empty()) pieces.push_back(piece);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (pieces.empty()) return {std::nullopt, std::nullopt};
  std::optional<std::string> mime = uc::lower(pieces[0]);
  std::optional<std::string> charset;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (uc::lower(pieces[i]).rfind("charset=", 0) != 0) continue;
    std::string_view value = pieces[i].substr(pieces[i].find('=') + 1);
    value = uc::strip(value);
    value = uc::strip(value, "\"");
    value = uc::strip(value, "'");
    charset = uc::lower(value);
    break;
  }
  return {mime, charset};
}

std::pair<std::optional<std::string>, std::optional<std::string>> _decode_bytes(
    std::string_view data, const std::optional<std::string>& preferred_charset) {
  std::vector<std::string> candidates;
  if (preferred_charset && !preferred_charset->empty()) candidates.push_back(*preferred_charset);
  candidates.emplace_back("utf-8");
  candidates.emplace_back("latin-1");
  for (const std::string& label : candidates) {
    uc::Decoded d = uc::decode_bytes(data, label);
    if (d.outcome == uc::DecodeOutcome::OK) return {std::move(d.text), label};
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace zelpar::ai::tools
