/*
 * Fetches a web page for a model and answers with a header block (URL, title, optional range note)
 * followed by a slice of the page's text or Markdown. The address is normalised and looked up in a
 * process-wide cache keyed by that form. On a miss, the page is downloaded with a byte cap and a
 * stall timeout. The bytes are decoded by the declared charset, then UTF-8, then Latin-1, the HTML
 * title is extracted, and HTML is converted to Markdown unless raw text was asked for. Each stored
 * text carries code point marks so that repeated slices stay cheap, and decoding, conversion and
 * slicing run off the event loop.
 */
#include "zelpar/ai/tools/holvane.hpp"

#include "platform/html2md/bounded.hpp"
#include "platform/html2md/html2md.hpp"
#include "platform/http/http.hpp"
#include "platform/regex/regex.hpp"
#include "platform/unicode/encoding.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zelpar::ai::tools {

namespace http = platform::http;
namespace uc = platform::unicode;

namespace {

// Stall timeout in seconds for downloads; atomic because tests change it while other threads read
// it.
std::atomic<double> _download_timeout{DEFAULT_TIMEOUT};

}  // namespace

void _set_download_timeout_for_tests(std::optional<double> seconds) {
  // nullopt restores DEFAULT_TIMEOUT.
  _download_timeout = seconds.value_or(DEFAULT_TIMEOUT);
}

// ---- the address -----------------------------------------------------------------------------

std::string _normalize_url(const Json& url) {
  // Input that is not a string, or is blank, gives an empty string, which holvane reports as an
  // invalid URL.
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
  // Underscores are accepted only between digits. For example, "1_000" is 1000, while "_1", "1_"
  // and "1__0" are rejected.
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
      // Overflow is detected before the multiplication. Once the value saturates, later characters
      // are still checked, so a bad character anywhere still rejects the whole value.
      if (n > (MAX - d) / 10) saturated = true;
      if (!saturated) n = n * 10 + d;
    } else {
      return std::nullopt;
    }
    prev = c;
  }
  // For example, "99999999999999999999" saturates to INT64_MAX, and the same digits after a
  // leading "-" give -INT64_MAX.
  if (saturated) n = MAX;
  // A negative value is returned as it is; "-0" gives 0.
  return negative ? -n : n;
}

Async<DownloadResult> _download_with_cap(std::string url, std::optional<HeaderFields> headers) {
  http::Request request;
  request.method = http::Method::GET;
  request.url = std::move(url);
  if (headers) request.headers = std::move(*headers);
  request.timeout = std::nullopt;  // the byte cap bounds the transfer, not a clock
  // Only the gap between received bytes is timed, so a slow but steady page is not cut off by a
  // clock.
  request.stall_timeout = _download_timeout.load();
  // The body is limited to MAX_BYTES; the layer's truncated flag is read further down.
  request.max_body_bytes = MAX_BYTES;
  // Redirects are not followed, so a 3xx reply comes back with its own status and body.
  request.follow_redirects = false;
  // An error answer's body is never read.
  request.on_response = [](const http::Response& head) { return head.status < 400; };

  http::Response response = co_await http::send(std::move(request));

  DownloadResult result;
  result.status = response.status;
  result.ct_header = response.header("Content-Type");
  result.remote_total = _parse_content_length(response.header("Content-Length"));
  // An error status returns with data unset, and holvane reports it by its status before looking
  // at data.
  if (response.status >= 400) co_return result;  // no data, not truncated
  const std::size_t kept = response.body.size();
  result.data = std::move(response.body);
  // Truncated when the server announced more bytes than were kept (for example, a Content-Length
  // of 5000 with 3000 bytes kept), or when the layer itself cut the body.
  result.truncated_by_cap =
      (result.remote_total && *result.remote_total > static_cast<std::int64_t>(kept)) ||
      response.truncated;
  co_return result;
}

// ---- content type and decoding -----------------------------------------------------------

std::pair<std::optional<std::string>, std::optional<std::string>> _parse_content_type(
    const std::optional<std::string>& ct_header) {
  // Splits on ';', trims each piece and drops empty ones. The first piece, lowercased, is the MIME
  // type.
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
    // Only the first parameter that starts with "charset=", in any case, counts. Its value is
    // trimmed of spaces and surrounding double, then single, quotes and lowercased: for example, '
    // Charset="UTF-8"' gives "utf-8".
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
  // Labels are tried in order: the declared charset, then utf-8, then latin-1. The label that
  // succeeded is returned with the text.
  if (preferred_charset && !preferred_charset->empty()) candidates.push_back(*preferred_charset);
  candidates.emplace_back("utf-8");
  candidates.emplace_back("latin-1");
  for (const std::string& label : candidates) {
    uc::Decoded d = uc::decode_bytes(data, label);
    // A decode that is not fully OK moves on to the next label rather than accepting partial text.
    if (d.outcome == uc::DecodeOutcome::OK) return {std::move(d.text), label};
  }
  return {std::nullopt, std::nullopt};
}

// ---- the tool --------------------------------------------------------------------------------

namespace {

// A stored text with marks every _MARK_EVERY code points, so slicing a long page again costs
// little more than the slice.
constexpr std::size_t _MARK_EVERY = 1024;

// A text with its code point count and a mark every _MARK_EVERY code points: for example, marks[2]
// is the byte offset of code point 2048.
struct Content {
  std::string text;
  std::size_t length = 0;           // code points
  std::vector<std::size_t> marks;   // byte offset of code point i * _MARK_EVERY
};
using ContentPtr = std::shared_ptr<const Content>;

// One pass over the bytes counts code points and records a mark at code points 0, 1024, 2048 and
// so on. An empty text has length 0 and no marks.
ContentPtr _content(std::string text) {
  auto c = std::make_shared<Content>();
  c->text = std::move(text);
  std::string_view t = c->text;
  std::size_t n = 0;
  c->marks.reserve(t.size() / _MARK_EVERY + 1);
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Every byte that does not continue a sequence starts a code point (as the unicode layer
    // counts a stray byte as one of its own).
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
      if (n % _MARK_EVERY == 0) c->marks.push_back(i);
      ++n;
    }
  }
  c->length = n;
  return c;
}

// Finds a code point's byte offset by jumping to the nearest mark below it and stepping over at
// most 1023 code points: for example, index 2050 starts at marks[2] and steps twice. An index at
// or past the end maps to the text's byte size.
std::size_t _offset(const Content& c, std::size_t index) {
  if (index >= c.length) return c.text.size();
  std::size_t pos = c.marks[index / _MARK_EVERY];
  std::size_t left = index % _MARK_EVERY;
  std::string_view t = c.text;
  while (left > 0) {
    // Moves past the current lead byte, then past its continuation bytes, so each step lands on
    // the first byte of the next code point.
    ++pos;
    while (pos < t.size() && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) ++pos;
    --left;
  }
  return pos;
}

// Per URL: the decoded text and, once converted, its Markdown, the HTML title, the announced or
// derived total length, and whether the download hit the cap. The texts are shared pointers, so
// readers keep an older text alive after it is replaced.
struct CacheEntry {
  ContentPtr text;
  ContentPtr markdown;
  std::string title;
  std::optional<std::int64_t> remote_total;
  bool truncated = false;
};

// The process-wide cache: every operation on it is one step under the lock; no lock spans a
// call, so two calls for one address may both download, the later store of a key winning.
struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, CacheEntry> entries;
};

Cache& _cache() {
  static Cache* cache = new Cache;  // never destroyed: worker threads may still use it at exit
  return *cache;
}

std::optional<CacheEntry> _cache_get(const std::string& url) {
  Cache& c = _cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(url);
  if (it == c.entries.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller works on a snapshot that later updates
  // cannot change.
  return it->second;
}

template <class F>
void _cache_update(const std::string& url, F change) {
  Cache& c = _cache();
  std::lock_guard lock(c.mu);
  // operator[] creates an empty entry for a new URL, so separate updates can fill in the fields
  // one at a time.
  change(c.entries[url]);
}

// Formats a JSON argument for the log line: strings bare, Booleans as True or False, null as None,
// and anything else as JSON text.
std::string _py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return v.dump();
}

// A value that _to_int rejects as invalid becomes nullopt, so a bad argument leaves the note at
// its default instead of aborting it.
std::optional<std::int64_t> _try_int(const Json& v) {
  try {
    return _to_int(v);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

std::string _slice(const Content& c, std::int64_t start_index, std::int64_t num_chars) {
  // A negative start or count is clamped to 0, and a count of 0 means everything from the start to
  // the end.
  const std::size_t start = static_cast<std::size_t>(std::max<std::int64_t>(start_index, 0));
  const std::int64_t count = std::max<std::int64_t>(num_chars, 0);
  if (start >= c.length) return {};
  const std::size_t from = _offset(c, start);
  if (count == 0) return c.text.substr(from);
  // When the count covers all the remaining code points, the slice runs to the end, so no huge
  // count is added to start. For example, length 100, start 90 and count 50 give code points 90 to
  // 99.
  const std::size_t stop =
      static_cast<std::uint64_t>(count) >= c.length - start ? c.text.size() : _offset(c, start + static_cast<std::size_t>(count));
  return c.text.substr(from, stop - from);
}

// The end of every successful path.
std::string _answer(const std::string& url, const std::string& title, const Content& content,
                    const Json& start_index, const Json& num_chars,
                    std::optional<std::int64_t> remote_total, bool truncated) {
  // Both arguments go through _to_int, so a start of 2.7, for example, slices from code point 2.
  std::string slice = _slice(content, _to_int(start_index), _to_int(num_chars));
  // A missing total is passed as JSON null, which makes the note fall back to the truncation flag
  // or the content length.
  Json total = remote_total ? Json(*remote_total) : Json();
  auto note = _maybe_build_note_line(start_index, slice, Json(content.length), total, truncated);
  return _format_output(url, title, slice, note);
}

// The Markdown of an HTML text, or the text itself when the conversion fails or is stopped:
// the page is still worth reading unconverted. The conversion runs in a child process with a
// CPU budget, so a page the parser would take minutes on costs its budget (under a second
// for 2 MB) and holds no worker.
Async<ContentPtr> _markdown_or_text(ContentPtr text) {
  // The Markdown is held in a shared string, so the marking job can move it out on a worker
  // thread.
  auto markdown = std::make_shared<std::string>();
  // The converter gets an aliasing pointer to the text member, which keeps the whole Content alive
  // while the conversion runs.
  try {
    *markdown = co_await platform::html2md::convert_bounded(
        std::shared_ptr<const std::string>(text, &text->text));
  } catch (const std::exception&) {
    // Any conversion failure answers with the original text, unconverted.
    co_return text;
  }
  auto mark = [markdown] { return _content(std::move(*markdown)); };
  // Marking walks every byte of the Markdown, so it runs on a worker thread.
  co_return co_await platform::runtime::to_thread(mark);
}

spdlog::logger& _root() {
  // The root logger, fetched once.
  static const auto logger = get_logger("");
  return *logger;
}

}  // namespace

std::int64_t _to_int(const Json& value) {
  // A value that is_truthy judges false gives 0 before any type is examined.
  if (!is_truthy(value)) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // An unsigned value above INT64_MAX is clamped to INT64_MAX.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::invalid_argument("cannot convert float infinity to integer");
    // Floats truncate toward zero (2.9 gives 2, -2.9 gives -2). Values at or beyond the int64
    // range are clamped to its bounds.
    d = std::trunc(d);
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (value.is_string()) {
    // Strings follow the Content-Length grammar, so "+12", " 7 " and "1_000" are all accepted.
    if (auto n = _parse_content_length(value.get<std::string>())) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + value.get<std::string>() + "'");
  }
  throw std::invalid_argument(std::string("int() argument must be a string or a real number, not '") +
                              value.type_name() + "'");
}

bool _looks_like_html(std::string_view text) {
  if (text.empty()) return false;
  // Only the first 2048 code points, lowercased in ASCII, are searched for an "<html" or
  // "<!doctype" marker.
  std::string head = uc::ascii_lower(uc::slice(text, 0, 2048));
  return head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos;
}

std::string _extract_title_from_html(std::string_view html_text) {
  try {
    // Case-insensitive, with '.' matching newlines, and a lazy body, so the first closing tag ends
    // the title.
    static const platform::regex::Regex title("(?is)<title[^>]*>(.*?)</title>");
    auto m = title.search(html_text);
    if (!m) return {};
    return platform::html2md::decode_title_text(uc::strip(m->group(1)));
  } catch (const std::exception&) {
    // Any regex or decoding error gives an empty title rather than failing the fetch.
    return {};
  }
}

std::string _slice_content(std::string_view content, const Json& start_index, const Json& num_chars) {
  const std::int64_t start = _to_int(start_index);
  const std::int64_t count = _to_int(num_chars);
  // Builds marks over a fresh copy on every call, whereas the tool itself slices stored Content.
  const ContentPtr c = _content(std::string(content));
  return _slice(*c, start, count);
}

std::optional<std::string> _maybe_build_note_line(const Json& start_index, std::string_view slice_text,
                                                  const Json& full_representation_len,
                                                  const Json& remote_total, bool truncated_by_cap) {
  // A start that is invalid or negative shows as 0 in the note.
  const std::int64_t a = std::max<std::int64_t>(_try_int(start_index).value_or(0), 0);
  const auto l = static_cast<std::int64_t>(uc::length(slice_text));
  // b is the last index returned: start 10 with 5 code points gives "chars 10 to 14", and an empty
  // slice gives a to a.
  const std::int64_t b = l > 0 ? a + l - 1 : a;
  auto first_form = [&](std::int64_t n) {
    return "Returning chars " + std::to_string(a) + " to " + std::to_string(b) + " from " +
           std::to_string(n) + " total available";
  };
  // A known total takes precedence, and the note appears only when the slice is shorter than it.
  if (!remote_total.is_null()) {
    auto n = _try_int(remote_total);
    if (n && l < *n) return first_form(*n);
    return std::nullopt;
  }
  // With no total but a capped download, the note says the size is unknown.
  if (truncated_by_cap) {
    return "Returning chars " + std::to_string(a) + " to " + std::to_string(b) +
           " from unknown total available; more data may exist";
  }
  // Otherwise the full length of the stored text decides whether the slice is partial.
  const std::int64_t n = _try_int(full_representation_len).value_or(0);
  if (l < n) return first_form(n);
  return std::nullopt;
}

std::string _format_output(const std::string& url, const std::string& title, std::string_view content,
                           const std::optional<std::string>& note_line) {
  // The layout is the URL and Title lines, the note line when present, one blank line, then the
  // content.
  std::string out = "URL: " + url + "\nTitle: " + title + "\n";
  if (note_line && !note_line->empty()) out += *note_line + "\n";
  out += "\n";
  out += content;
  return out;
}

std::string _error_output(const std::string& url, const std::string& title, const std::string& message,
                          const std::optional<std::string>& note_line) {
  // Errors reuse the same layout, with the message after "ERROR: " in place of the content.
  return _format_output(url, title, "ERROR: " + message, note_line);
}

Async<std::string> holvane(Json url, Json raw, Json start_index, Json num_chars) {
  _root().info("[TOOL] holvane({}, raw={}, start_index={}, num_chars={})", log_quote(_py_str(url)),
               log_quote(_py_str(raw)), log_quote(_py_str(start_index)), log_quote(_py_str(num_chars)));
  // When raw is true the fetched text is answered as is; otherwise HTML is converted to Markdown.
  const bool want_raw = is_truthy(raw);
  const std::string address = _normalize_url(url);
  if (address.empty()) co_return _error_output("", "", "Invalid or empty URL provided.");

  const std::optional<CacheEntry> entry = _cache_get(address);
  // A cache hit of the wanted form is answered without any network access.
  if (entry) {
    if (!want_raw && entry->markdown)
      co_return _answer(address, entry->title, *entry->markdown, start_index, num_chars,
                        entry->remote_total, entry->truncated);
    if (want_raw && entry->text)
      co_return _answer(address, entry->title, *entry->text, start_index, num_chars,
                        entry->remote_total, entry->truncated);
  }
  std::optional<HeaderFields> headers;
  // Only the converted form sends the Accept header; a raw request sends none.
  if (!want_raw) headers = HeaderFields{{"Accept", std::string(ACCEPT_HEADER)}};

  // The fetch step: the layer's failures become texts here; cancellation passes.
  auto download = std::make_shared<DownloadResult>();
  try {
    // A cached raw text without Markdown serves a Markdown request by converting it now, without
    // downloading again.
    if (entry && entry->text) {
      // The stored text of an earlier raw read; converted now when it carries a marker.
      ContentPtr content = entry->text;
      if (!want_raw && _looks_like_html(entry->text->text)) {
        content = co_await _markdown_or_text(entry->text);
        // The conversion is stored, so the next Markdown request for this URL is a direct hit.
        _cache_update(address, [&](CacheEntry& e) { e.markdown = content; });
      }
      // Captures the entry by value, so the copy taken from the cache stays valid on the worker
      // thread.
      auto answer = [address, entry, content, start_index, num_chars] {
        return _answer(address, entry->title, *content, start_index, num_chars,
                       entry->remote_total, entry->truncated);
      };
      co_return co_await platform::runtime::to_thread(answer);
    }
    *download = co_await _download_with_cap(address, std::move(headers));
  } catch (const http::TimeoutError&) {
    // Timeouts are answered without a log line; the network error branches below log a warning
    // first.
    co_return _error_output(address, "", "Timeout occurred while fetching the URL.");
  } catch (const http::RequestError& e) {
    _root().warn("Network error fetching {}: {}", log_quote(address), log_quote(e.what()));
    co_return _error_output(address, "", "Network error occurred while fetching the URL.");
  } catch (const http::TransportError& e) {
    _root().warn("Network error fetching {}: {}", log_quote(address), log_quote(e.what()));
    co_return _error_output(address, "", "Network error occurred while fetching the URL.");
  } catch (const std::exception& e) {
    // Any other exception is logged through log_exception before the generic answer.
    log_exception(_root(), "Unexpected error fetching " + log_quote(address) + ": " + log_quote(e.what()));
    co_return _error_output(address, "", "Unexpected error occurred while fetching the URL.");
  }

  // No status at all means no response came back.
  if (!download->status) co_return _error_output(address, "", "No HTTP response received.");
  if (*download->status >= 400)
    co_return _error_output(address, "", "HTTP error " + std::to_string(*download->status) +
                                             " while fetching the URL.");
  // A successful status with no body is reported as no data.
  if (!download->data) co_return _error_output(address, "", "No data received from the URL.");

  // Decoding and the title of a large page run on a worker, never on the loop.
  struct Decoded {
    std::optional<std::string> error;
    ContentPtr text;
    std::string title;
    bool is_html = false;
  };
  // Captures the download by shared pointer, so the worker can release the bytes once they are
  // decoded.
  auto decode = [address, download]() -> Decoded {
    auto failed = [&address](const std::string& message) {
      Decoded decoded;
      decoded.error = _error_output(address, "", message);
      return decoded;
    };
    auto [mime, charset] = _parse_content_type(download->ct_header);
    // A non-text MIME type is refused only when no charset was declared: for example,
    // "application/json; charset=utf-8" is still decoded.
    if (mime && !mime->empty() && !is_text_mime(*mime) && (!charset || charset->empty()))
      return failed("Non-text resource; cannot display content.");
    auto [text, encoding] = _decode_bytes(*download->data, charset);
    if (!text) return failed("Failed to decode content as text.");
    // The raw bytes are dropped right after decoding, so a large page is not held twice.
    download->data.reset();  // the bytes are text now
    Decoded decoded;
    // A page counts as HTML by its declared type or by a marker near its start, and only then is a
    // title extracted.
    decoded.is_html = (mime && *mime == "text/html") || _looks_like_html(*text);
    if (decoded.is_html) decoded.title = _extract_title_from_html(*text);
    decoded.text = _content(std::move(*text));
    return decoded;
  };
  const Decoded decoded = co_await platform::runtime::to_thread(decode);
  if (decoded.error) co_return *decoded.error;

  const bool truncated = download->truncated_by_cap;
  // The decoded text is cached before the conversion, so it is already in place while the
  // conversion runs.
  _cache_update(address, [&](CacheEntry& e) {
    e.text = decoded.text;
    e.title = decoded.title;
    e.truncated = truncated;
  });
  ContentPtr content = decoded.text;
  // Markdown is made only for HTML pages; plain text is answered as it was decoded.
  if (!want_raw && decoded.is_html) {
    content = co_await _markdown_or_text(decoded.text);
    _cache_update(address, [&](CacheEntry& e) { e.markdown = content; });
  }
  std::optional<std::int64_t> remote_total;
  bool entry_truncated = truncated;
  _cache_update(address, [&](CacheEntry& e) {
    // An announced Content-Length takes precedence. Without one, an untruncated fetch uses the
    // answered content's code point count, and a truncated fetch has no total.
    if (download->remote_total) e.remote_total = download->remote_total;
    else if (!e.truncated) e.remote_total = static_cast<std::int64_t>(content->length);
    else e.remote_total.reset();
    // Reads back what the entry holds after this update, so the answer matches the cache as it now
    // stands.
    remote_total = e.remote_total;
    entry_truncated = e.truncated;
  });
  auto answer = [address, title = decoded.title, content, start_index, num_chars, remote_total,
                 entry_truncated] {
    return _answer(address, title, *content, start_index, num_chars, remote_total, entry_truncated);
  };
  // Slicing and formatting run on a worker thread, like the decoding.
  co_return co_await platform::runtime::to_thread(answer);
}

}  // namespace zelpar::ai::tools
