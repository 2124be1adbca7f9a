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
//  - HTML is converted in a child process with a CPU budget in proportion to the page (see
//    platform/html2md/bounded.hpp), awaited on the loop: no worker thread waits for it, and
//    cancelling the call kills it. A conversion that fails or is stopped gives the decoded
//    text, which is then stored as the page's Markdown.
//  - holvane() logs through the root logger; it keeps one process-wide cache of what it read
//    (no limit, no expiry). Every other function here is a plain function that keeps no state
//    and neither prints nor logs.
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

// ---- the tool --------------------------------------------------------------------------------

// The tool: `url` as the model wrote it, `raw` by its truth value, `start_index` and
// `num_chars` as integers (a number is cut toward zero, a text of a decimal integer is read;
// a false value is 0). Returns "URL: …\nTitle: …\n[note line\n]\n<content>" or the same
// layout with "ERROR: <message>" as content. The download, the decoding and a page's
// conversion happen once per normalised address for the life of the process; later calls
// slice what is stored. Raises (besides cancellation) only for a `start_index` or `num_chars`
// that is no integer, outside the fetch step.
Async<std::string> holvane(Json url, Json raw = false, Json start_index = 0, Json num_chars = 10000);

bool _looks_like_html(std::string_view text);
std::string _extract_title_from_html(std::string_view html_text);
// Characters start_index .. start_index + num_chars (code points; num_chars 0 or less: to the
// end). Raises std::invalid_argument for values that are no integer.
std::string _slice_content(std::string_view content, const Json& start_index, const Json& num_chars);
std::optional<std::string> _maybe_build_note_line(const Json& start_index, std::string_view slice_text,
                                                  const Json& full_representation_len,
                                                  const Json& remote_total, bool truncated_by_cap);
std::string _format_output(const std::string& url, const std::string& title, std::string_view content,
                           const std::optional<std::string>& note_line = std::nullopt);
std::string _error_output(const std::string& url, const std::string& title, const std::string& message,
                          const std::optional<std::string>& note_line = std::nullopt);

// Python's int() of a tool argument: an integer as it is, a float cut toward zero, a bool as
// 0 or 1, a text holding a decimal integer (blanks around, a sign, single "_" between digits);
// a false value (null, 0, "", [], {}) is 0. Raises std::invalid_argument otherwise.
std::int64_t _to_int(const Json& value);

}  // namespace zelpar::ai::tools
