/*
 * Splits a text/event-stream body into lines and the lines into events. Partial lines, a pending
 * CR and the event being built are kept in SseParser's members between feed calls. feed drops one
 * leading byte-order mark, cuts each chunk at CR, LF or CR LF, and passes every whole line to
 * line. line collects fields until a blank line sends the event to the callback.
 */
#include "platform/mcp/sse.hpp"

namespace platform::mcp {

bool SseParser::feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event) {
  if (!started_) {
    pending_.append(chunk);
    if (pending_.size() < 3 && std::string_view("\xEF\xBB\xBF").substr(0, pending_.size()) == pending_)
      return true;  // could still be a byte-order mark
    started_ = true;
    // pending_ is moved out and cleared before the recursive call, which sees started_ set and so
    // takes the line-splitting path with an empty pending_.
    std::string text = std::move(pending_);
    pending_.clear();
    std::string_view rest(text);
    if (rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);
    return feed(rest, on_event);
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    char c = chunk[i];
    if (c != '\r' && c != '\n') continue;
    if (c == '\n' && after_cr_ && i == start && pending_.empty()) {
      // The LF of a CR LF whose CR ended the previous chunk or line.
      after_cr_ = false;
      start = i + 1;
      continue;
    }
    // A line can span chunks, so its earlier pieces already in pending_ are joined to this piece
    // before the line is handed on.
    pending_.append(chunk.substr(start, i - start));
    std::string text = std::move(pending_);
    pending_.clear();
    // A CR that ends a line may have its LF at the start of the next chunk. after_cr_ lets that LF
    // be skipped instead of being read as an empty line, which would dispatch the event early.
    after_cr_ = c == '\r';
    start = i + 1;
    if (!line(text, on_event)) return false;
  }
  if (start < chunk.size()) {
    after_cr_ = false;
    pending_.append(chunk.substr(start));
  }
  return true;
}

bool SseParser::line(std::string_view text, const std::function<bool(const SseEvent&)>& on_event) {
  if (text.empty()) {
    // A blank line with no data lines dispatches nothing, but an event name set before it is still
    // dropped.
    if (!has_data_) {
      type_.clear();
      return true;
    }
    SseEvent event{type_.empty() ? std::string("message") : type_, std::move(data_), last_id_};
    // Each data line got a trailing LF, and only the last one is removed: "data: a" then "data: b"
    // build "a\nb\n", which is sent as "a\nb".
    if (!event.data.empty() && event.data.back() == '\n') event.data.pop_back();
    data_.clear();
    type_.clear();
    has_data_ = false;
    return on_event(event);
  }
  if (text.front() == ':') return true;  // comment
  std::string_view field = text, value;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_ = value;
  } else if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  } else if (field == "retry") {
    // Keeping the value under 10 digits caps it at 999999999, so stol cannot overflow; any other
    // value leaves the previous retry_ in place.
    if (!value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string_view::npos)
      retry_ = std::stol(std::string(value));
  }
  return true;
}

}  // namespace platform::mcp
