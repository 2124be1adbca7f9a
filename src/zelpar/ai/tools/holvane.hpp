// The web fetch tool: one address read as text or Markdown, in slices of characters, for a
// model.
//
// What callers may rely on:
//  - The download is one GET through the HTTP layer, awaited on the loop (cancelling the task
//    drops the transfer at once): only http and https, certificates verified, no redirect
//    followed, no User-Agent, at most MAX_BYTES decoded body bytes kept, and DEFAULT_TIMEOUT
//    seconds for connecting and for every wait without a byte (no limit on the whole
//    transfer). A status of 400 or above is answered without reading the body.
//  - Decoding is strict by the declared charset, then "utf-8", then "latin-1".
//  - Every function here but holvane() is a plain function that keeps no state; none of them
//    prints or logs.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpar::ai::tools {

inline constexpr std::size_t MAX_BYTES = 5 * 1024 * 1024;
inline constexpr double DEFAULT_TIMEOUT = 120.0;
inline constexpr std::string_view ACCEPT_HEADER =
    "text/markdown, text/x-markdown;q=0.9, text/plain;q=0.8, text/html;q=0.7, */*;q=0.5";

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct DownloadResult {
  std::optional<std::string> data;       // none for a status of 400 or above
  std::optional<std::string> ct_header;  // Content-Type as received
  std::optional<long> status;
  std::optional<std::int64_t> remote_total;  // Content-Length, when it reads as an integer
  bool truncated_by_cap = false;
};

// The address to fetch: `url` trimmed, with "https://" in front when it does not start with
// a scheme; "" when `url` is not text or holds nothing but white space.
std::string _normalize_url(const Json& url);

// One GET of `url` with `headers` (none: nothing extra). Failures of the HTTP layer
// (RequestError, TimeoutError, TransportError) and cancellation pass through.
Async<DownloadResult> _download_with_cap(std::string url, std::optional<HeaderFields> headers);

// A Content-Length value as an integer: a decimal integer with blanks around it and a sign
// allowed (and single "_" between digits); none when absent, empty or not an integer. Values
// beyond 64 bits saturate.
std::optional<std::int64_t> _parse_content_length(const std::optional<std::string>& value);

// (MIME type, charset), each lower case or none.
std::pair<std::optional<std::string>, std::optional<std::string>> _parse_content_type(
    const std::optional<std::string>& ct_header);

// (text, the encoding that decoded it) or (none, none).
std::pair<std::optional<std::string>, std::optional<std::string>> _decode_bytes(
    std::string_view data, const std::optional<std::string>& preferred_charset);

// Test seam: the per-operation time-out of the download (DEFAULT_TIMEOUT unless lowered);
// nullopt restores the default.
void _set_download_timeout_for_tests(std::optional<double> seconds);

}  // namespace zelpar::ai::tools
