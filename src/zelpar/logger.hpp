// Logging: one named spdlog logger per module, all writing to "zelpar.log" in the per-user
// log folder once setup_logging() has run; the tool-call log is switched by the "logging"
// user setting.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>

namespace zelpar {

// The logger of one module ("zelpar.firebase", …); created on first use, never null.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// The folder holding the log files.
std::filesystem::path log_directory();

// Sets the level of every logger and sends them to "zelpar.log". Safe to call again.
void setup_logging(const std::string& level = "info");
// Starts and stops writing "[TOOL] …" lines to "tool_call.log".
void setup_tool_call_logging();
void stop_tool_call_logging();
// The logger tool calls are written to (also logs to the main log).
std::shared_ptr<spdlog::logger> tool_call_logger();

}  // namespace zelpar
