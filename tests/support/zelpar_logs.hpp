// Captures of what Zelpar's loggers write, for tests: the records of chosen loggers, and the
// formatted tail of one logger. Needs zelpar_core (zelpar::get_logger).
#pragma once

#include "zelpar/logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct LogLine {
  std::string logger;  // "" for the root logger
  spdlog::level::level_enum level;
  std::string text;
};

struct LogCaptureOptions {
  bool root = true;  // the root logger too, besides the named ones
  // Each captured logger is set to this level while the capture lives; nullopt leaves levels.
  std::optional<spdlog::level::level_enum> level = spdlog::level::trace;
};

namespace detail {

// What one capture has collected, and from which loggers (their own names).
struct CaptureRecord {
  std::vector<std::string> loggers;
  std::vector<LogLine> lines;
};

// One sink, installed once on every logger a capture ever names and never removed: spdlog does
// not guard a logger's sink list, so a capture that took its own sink out while a background
// thread logs (a sign-in server winding down, a worker) could destroy the sink mid-call.
// Captures come and go as records of this sink instead, under its lock.
class CaptureHub final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static const std::shared_ptr<CaptureHub>& instance() {
    static const auto* hub = new std::shared_ptr<CaptureHub>(std::make_shared<CaptureHub>());
    return *hub;
  }
  static void install_on(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex mutex;
    static std::vector<const spdlog::logger*> installed;
    std::lock_guard lock(mutex);
    if (std::find(installed.begin(), installed.end(), logger.get()) != installed.end()) return;
    installed.push_back(logger.get());
    logger->sinks().push_back(instance());
  }
  void add(const std::shared_ptr<CaptureRecord>& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  void remove(const std::shared_ptr<CaptureRecord>& record) {
    std::lock_guard lock(mutex_);
    std::erase(records_, record);
  }
  std::vector<LogLine> lines_of(const CaptureRecord& record) {
    std::lock_guard lock(mutex_);
    return record.lines;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    for (const auto& record : records_)
      if (std::find(record->loggers.begin(), record->loggers.end(), name) != record->loggers.end())
        record->lines.push_back({std::string(name), msg.level,
                                 std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<std::shared_ptr<CaptureRecord>> records_;
};

// While it lives, what the named loggers write is recorded; the levels it set are put back after.
class CaptureScope {
 public:
  CaptureScope(std::vector<std::string> names, std::optional<spdlog::level::level_enum> level)
      : record_(std::make_shared<CaptureRecord>()) {
    for (const auto& n : names) {
      auto logger = zelpar::get_logger(n);
      loggers_.push_back({logger, logger->level()});
      record_->loggers.push_back(logger->name());
      CaptureHub::install_on(logger);
    }
    CaptureHub::instance()->add(record_);
    if (level) {
      for (auto& entry : loggers_) entry.first->set_level(*level);
      sets_levels_ = true;
    }
  }
  ~CaptureScope() {
    CaptureHub::instance()->remove(record_);
    if (sets_levels_)
      for (auto& [logger, level] : loggers_) logger->set_level(level);
  }
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  std::vector<LogLine> lines() const { return CaptureHub::instance()->lines_of(*record_); }

 private:
  std::shared_ptr<CaptureRecord> record_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
  bool sets_levels_ = false;
};

inline std::vector<std::string> with_root(std::vector<std::string> names, bool root) {
  if (root) names.push_back("");
  return names;
}

}  // namespace detail

// Collects what the named loggers ("" names the root logger) write while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names = {}, LogCaptureOptions options = {})
      : scope_(detail::with_root(std::move(names), options.root), options.level) {}

  std::vector<LogLine> lines() const { return scope_.lines(); }
  // The texts at `level` and above, from any captured logger.
  std::vector<std::string> texts(spdlog::level::level_enum level = spdlog::level::debug) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level >= level) out.push_back(l.text);
    return out;
  }
  // The texts written at exactly `level`, from any captured logger.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  // Whether a text at exactly `level` begins with `prefix`.
  bool has(spdlog::level::level_enum level, const std::string& prefix) const {
    for (const auto& t : at(level))
      if (t.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // Whether any text holds `text`.
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
  // The root logger's texts at exactly `level`, in order.
  std::vector<std::string> root(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.level == level && (l.logger.empty() || l.logger == "root")) out.push_back(l.text);
    return out;
  }
  // How many texts of `logger` begin with `prefix`.
  int count(const std::string& logger, const std::string& prefix) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.logger == logger && l.text.rfind(prefix, 0) == 0) ++n;
    return n;
  }

 private:
  detail::CaptureScope scope_;
};

// The last `capacity` lines one named logger writes while it lives, each formatted "%l %v"
// (level name, a space, the message, a line feed). With `level` set, the logger lets that level
// and above through meanwhile.
class LoggerTail {
 public:
  LoggerTail(const std::string& name, std::size_t capacity,
             std::optional<spdlog::level::level_enum> level = std::nullopt)
      : scope_({name}, level), capacity_(capacity) {}

  std::string text() const {
    const std::vector<LogLine> lines = scope_.lines();
    std::string all;
    for (std::size_t i = lines.size() > capacity_ ? lines.size() - capacity_ : 0; i < lines.size(); ++i) {
      const auto level = spdlog::level::to_string_view(lines[i].level);
      all.append(level.data(), level.size()).append(" ").append(lines[i].text).append("\n");
    }
    return all;
  }

 private:
  detail::CaptureScope scope_;
  std::size_t capacity_;
};

}  // namespace test_support
