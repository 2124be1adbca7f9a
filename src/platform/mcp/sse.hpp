// An incremental reader of text/event-stream bodies (the WHATWG event-stream format), fed
// with chunks as they arrive; chunk boundaries may fall anywhere, CR LF included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::mcp {

struct SseEvent {
  std::string type;  // "message" unless the event names another
  std::string data;  // the data lines joined with "\n"
  std::string id;    // the last event id seen so far
};

class SseParser {
 public:
  // Calls on_event for every event completed by `chunk`; returns false as soon as on_event
  // does (the rest of the chunk is then not read).
  bool feed(std::string_view chunk, const std::function<bool(const SseEvent&)>& on_event);
  const std::string& last_event_id() const { return last_id_; }
  std::optional<long> retry_ms() const { return retry_; }

 private:
  bool line(std::string_view text, const std::function<bool(const SseEvent&)>& on_event);
  std::string pending_;
  bool after_cr_ = false;
  bool started_ = false;
  std::string data_, type_, last_id_;
  bool has_data_ = false;
  std::optional<long> retry_;
};

}  // namespace platform::mcp
