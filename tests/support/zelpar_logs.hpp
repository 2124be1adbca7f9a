// Captures of what Zelpar's loggers write, for tests: the records of chosen loggers, and the
// formatted tail of one logger. Needs zelpar_core (zelpar::get_logger).
#pragma once

#include "zelpar/logger.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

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

// Collects what the named loggers ("" names the root logger) write while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names = {}, LogCaptureOptions options = {})
      : sink_(std::make_shared<Sink>()) {
    if (options.root) names.push_back("");
    for (const auto& n : names) {
      auto logger = zelpar::get_logger(n);
      loggers_.push_back({logger, logger->level()});
      if (options.level) logger->set_level(*options.level);
      logger->sinks().push_back(sink_);
    }
    sets_levels_ = options.level.has_value();
  }
  ~LogCapture() {
    for (auto& [logger, level] : loggers_) {
      std::erase(logger->sinks(), sink_);
      if (sets_levels_) logger->set_level(level);
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex_);
    return sink_->lines;
  }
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
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    friend class LogCapture;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
  bool sets_levels_ = true;
};

// The last `capacity` lines one named logger writes while it lives, each formatted "%l %v"
// (level name, a space, the message, a line feed). With `level` set, the logger lets that level
// and above through meanwhile.
class LoggerTail {
 public:
  LoggerTail(const std::string& name, std::size_t capacity,
             std::optional<spdlog::level::level_enum> level = std::nullopt)
      : logger_(zelpar::get_logger(name)),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)),
        level_(logger_->level()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    if (level) {
      logger_->set_level(*level);
      restore_level_ = true;
    }
  }
  ~LoggerTail() {
    std::erase(logger_->sinks(), sink_);
    if (restore_level_) logger_->set_level(level_);
  }
  LoggerTail(const LoggerTail&) = delete;
  LoggerTail& operator=(const LoggerTail&) = delete;

  std::string text() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
  bool restore_level_ = false;
};

}  // namespace test_support
