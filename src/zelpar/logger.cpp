#include "zelpar/logger.hpp"

#include "zelpar/env.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/utils.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace zelpar {

namespace fs = std::filesystem;

namespace {

constexpr char _PATTERN[] = "%Y-%m-%d %H:%M:%S.%e - %n - %l - %v";
constexpr char _TOOL_CALL_LOGGER[] = "zelpar.tool_call";
constexpr std::size_t _MAX_LOG_BYTES = 10 * 1024 * 1024;
constexpr std::size_t _KEPT_LOG_FILES = 3;

// Passes on only the lines that belong to the tool-call log.
class ToolCallFilterSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit ToolCallFilterSink(std::shared_ptr<spdlog::sinks::sink> inner)
      : inner_(std::move(inner)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    if (text.rfind("[TOOL]", 0) == 0 || name == _TOOL_CALL_LOGGER) inner_->log(msg);
  }
  void flush_() override { inner_->flush(); }
  void set_pattern_(const std::string& pattern) override { inner_->set_pattern(pattern); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
    inner_->set_formatter(std::move(f));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
};

struct LoggingState {
  std::mutex mutex;  // guards creation of loggers and the file sinks below
  // The one sink every logger writes to; empty (so: nowhere) until setup_logging().
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> main_file;
  std::shared_ptr<spdlog::sinks::sink> tool_file;
  // Our own references to every logger. spdlog's registry is destroyed when the process exits,
  // while a background thread may still be logging; these keep the loggers (and so spdlog's
  // default logger) alive to the end, and get_logger() never asks the registry.
  std::shared_ptr<spdlog::logger> root;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> named;
};

LoggingState& _state() {
  static LoggingState* state = [] {
    auto* s = new LoggingState;  // never destroyed: loggers may still log during exit
    s->root = std::make_shared<spdlog::logger>("root", s->fanout);
    spdlog::set_default_logger(s->root);
    // A failing sink must not write to the terminal.
    spdlog::set_error_handler([](const std::string&) {});
    spdlog::set_pattern(_PATTERN);
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_on(spdlog::level::trace);
    return s;
  }();
  return *state;
}

// Installed when the library is loaded, so that even the first spdlog::info() of the program
// goes through the root logger rather than spdlog's terminal default.
[[maybe_unused]] const bool _installed = (_state(), true);

spdlog::level::level_enum _parse_level(const std::string& text) {
  std::string t = text;
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "trace") return spdlog::level::trace;
  if (t == "debug") return spdlog::level::debug;
  if (t == "info") return spdlog::level::info;
  if (t == "warning" || t == "warn") return spdlog::level::warn;
  if (t == "error") return spdlog::level::err;
  if (t == "critical") return spdlog::level::critical;
  if (t == "off") return spdlog::level::off;
  throw std::invalid_argument("unknown logging level: '" + text + "'");
}

fs::path _home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  throw std::system_error(ENOENT, std::generic_category(), "cannot find the home folder");
}

void _make_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      throw std::system_error(errno, std::generic_category(), "cannot create " + built.string());
  }
  if (!fs::is_directory(dir))
    throw std::system_error(ENOTDIR, std::generic_category(), "cannot create " + dir.string());
}

std::shared_ptr<spdlog::sinks::sink> _open_file_sink(const fs::path& path) {
  spdlog::file_event_handlers handlers;
  // Logs hold prompts and file contents: keep them to the user, rotated files included.
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* f) { ::fchmod(::fileno(f), 0600); };
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        path.string(), _MAX_LOG_BYTES, _KEPT_LOG_FILES, false, handlers);
    sink->set_pattern(_PATTERN);
    return sink;
  } catch (const spdlog::spdlog_ex& e) {
    const int err = errno;  // still the failed open's
    throw std::system_error(err != 0 ? err : EIO, std::generic_category(), e.what());
  }
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  LoggingState& state = _state();
  if (name.empty() || name == "root") return state.root;
  std::lock_guard lock(state.mutex);
  auto& logger = state.named[name];
  if (!logger) {
    logger = std::make_shared<spdlog::logger>(name, state.fanout);
    spdlog::initialize_logger(logger);  // registers it with the global level and pattern
  }
  return logger;
}

fs::path log_directory() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0') {
    fs::path p(state);
    if (p.is_absolute()) return p / "zelpar";  // relative values are invalid by XDG's rules
  }
  return _home() / ".local" / "state" / "zelpar";
}

void setup_logging(const std::string& level) {
  const auto lvl = _parse_level(level);
  LoggingState& state = _state();
  std::lock_guard lock(state.mutex);
  if (!state.main_file) {
    const fs::path dir = log_directory();
    _make_private_dirs(dir);
    state.main_file = _open_file_sink(dir / LOG_FILE);
    state.fanout->add_sink(state.main_file);
  }
  spdlog::set_level(lvl);
}

void setup_tool_call_logging() {
  LoggingState& state = _state();
  std::lock_guard lock(state.mutex);
  if (state.tool_file) return;
  const fs::path dir = log_directory();
  _make_private_dirs(dir);
  state.tool_file = std::make_shared<ToolCallFilterSink>(_open_file_sink(dir / TOOL_CALL_LOG_FILE));
  state.fanout->add_sink(state.tool_file);
}

void stop_tool_call_logging() {
  LoggingState& state = _state();
  std::lock_guard lock(state.mutex);
  if (!state.tool_file) return;
  state.fanout->remove_sink(state.tool_file);
  state.tool_file->flush();
  state.tool_file.reset();  // closes the file
}

std::shared_ptr<spdlog::logger> tool_call_logger() { return get_logger(_TOOL_CALL_LOGGER); }

std::string log_quote(std::string_view text, std::optional<std::size_t> full_bytes) {
  std::string out = escape_control_characters(text, /*keep_tab=*/true);
  const std::size_t full = full_bytes.value_or(text.size());
  const std::size_t cut = platform::unicode::byte_offset(out, LOG_QUOTE_LIMIT);
  if (cut == out.size() && full <= text.size()) return out;
  out.resize(cut);
  return out + "... [cut; " + std::to_string(full) + " bytes in all]";
}

void log_exception(spdlog::logger& logger, std::string_view message, std::exception_ptr error) {
  if (!error) {
    logger.error("{}", message);
    return;
  }
  logger.error("{}\n{}", message, format_traceback(std::move(error)));
}

}  // namespace zelpar
