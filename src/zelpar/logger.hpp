// Logging: one named spdlog logger per module, all writing to "zelpar.log" in the per-user
// log folder once setup_logging() has run; the tool-call log is switched by the "logging"
// user setting.
//
// What callers may rely on:
//  - Loggers are created once per name and shared; all functions here are thread-safe.
//  - spdlog's default logger is the root logger ("root"; get_logger("") returns it too), so
//    spdlog::info(...) lands in the same file.
//  - Until setup_logging() runs, log lines go nowhere: never to the terminal, which the
//    full-screen interface owns. Failures to write a log line are swallowed for the same reason.
//  - The log folder is $XDG_STATE_HOME/zelpar (when that is an absolute path), else
//    ~/.local/state/zelpar, created with mode 0700; log files are created with mode 0600.
//    "zelpar.log" is rotated at 10 MiB, keeping 3 older files.
//  - "tool_call.log" receives every line whose message begins with "[TOOL]", from any logger,
//    and every line of tool_call_logger(); those lines also reach "zelpar.log".
//  - Nothing here redacts: callers redact secrets before logging.
#pragma once

#include <spdlog/logger.h>

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelpar {

// The logger of one module ("zelpar.firebase", …); created on first use, never null.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The folder holding the log files.
std::filesystem::path log_directory();

// Sets the level of every logger and sends them to "zelpar.log". Safe to call again (later
// calls change the level only). `level` is a level name in any letter case: "trace", "debug",
// "info", "warning" (or "warn"), "error", "critical" or "off"; another text throws
// std::invalid_argument. A log folder or file that cannot be created throws std::system_error.
void setup_logging(const std::string& level = "info");
// Starts and stops writing "[TOOL] …" lines to "tool_call.log"; each is a no-op when the log
// already runs / does not run. Starting also prepares the log folder (std::system_error).
void setup_tool_call_logging();
void stop_tool_call_logging();
// The logger tool calls are written to (also logs to the main log).
std::shared_ptr<spdlog::logger> tool_call_logger();

// Text from outside (a server's standard error, a server's or a model's text) made fit for a
// log line: control characters escaped (the tab kept) and, past LOG_QUOTE_LIMIT characters,
// cut with a note of the full length in bytes. `full_bytes` gives that length when `text` is
// already a leading part of the original.
inline constexpr std::size_t LOG_QUOTE_LIMIT = 4000;
std::string log_quote(std::string_view text, std::optional<std::size_t> full_bytes = std::nullopt);

// Logs `message` at error level followed by the error's traceback (format_traceback).
void log_exception(spdlog::logger& logger, std::string_view message,
                   std::exception_ptr error = std::current_exception());

}  // namespace zelpar
