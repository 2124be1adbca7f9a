#include "zelpar/bexillor.hpp"

#include "zelpar/logger.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

namespace zelpar {

namespace {

spdlog::logger& root_log() { return *get_logger(""); }

// Records the status the process ends with, then closes the application.
void close_application(int status) {
  Cuvlandre& state = get_state();
  state.exit_status = status;
  if (!state.tui) throw ZelparError("the terminal application is not running");
  state.tui->exit();
}

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// Notes a signal that closes the application (a CI runner's SIGTERM, SIGHUP, SIGINT, SIGQUIT)
// while the run lives, so that a goal stopped that way is not reported as stopped by the
// developer. The terminal's own handler closes the application; this one only listens.
class StopSignalWatch {
 public:
  StopSignalWatch() : signals_(platform::runtime::loop(), SIGTERM, SIGHUP, SIGINT) {
    signals_.add(SIGQUIT);
    signals_.async_wait([seen = seen_](const boost::system::error_code& error, int) {
      if (!error) *seen = true;
    });
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;
  bool seen() const { return *seen_; }

 private:
  std::shared_ptr<bool> seen_ = std::make_shared<bool>(false);
  boost::asio::signal_set signals_;
};

// The error part of the unreadable-file lines: the system's own words for a file error.
std::string read_error_text(const std::exception& error) {
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

}  // namespace

void _write_stderr_line(const std::string& line) {
  if (::isatty(STDERR_FILENO)) {
    get_state().stderr_lines.push_back(line);
    return;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

Async<void> bexillor() {
  Cuvlandre& state = get_state();
  const Json options = state.cli_options.is_object() ? state.cli_options : Json::object();
  const Json goal = options.value("goal", Json());
  if (!is_truthy(goal)) co_return;
  const bool exit_after = is_truthy(options.value("exit", Json(false)));
  const std::string path = goal.is_string() ? goal.get<std::string>() : goal.dump();
  // A run that closes the application reports its goal in the exit status, and whoever started
  // it reads success only from a goal that recorded it: a close by Ctrl+Q or a signal before
  // that, at a prompt or anywhere, ends with 1. An interactive session stays the developer's.
  if (exit_after) state.exit_status = 1;
  const StopSignalWatch stop_signal;

  std::string text;
  try {
    // Relative to the project root, which is the working folder the program started in.
    std::filesystem::path file(path);
    if (file.is_relative() && !state.project.project_root.empty()) {
      file = state.project.project_root / file;
    }
    text = read_text_file(file);
  } catch (const std::exception& e) {
    const std::string error = read_error_text(e);
    cout("\nFailed to read goal file: " + path, "red");
    log_exception(root_log(), "Error reading CLI goal file " + path + ": " + error);
    _write_stderr_line("Error: failed to read goal file " + path + ": " + error);
    if (exit_after) close_application(1);
    co_return;
  }

  if (state.tasks.auto_login_task.valid()) {
    try {
      // Shielded: the sign-in belongs to start-up, and this run never cancels it.
      co_await state.tasks.auto_login_task.wait_shielded();
    } catch (const std::exception&) {
      root_log().debug("auto_login_task raised an exception\n{}",
                       format_traceback(std::current_exception()));
    }
  }

  if (!is_set(state.auth.firebase_id_token) || !is_set(state.auth.user_id)) {
    const std::string message = "\nAutomatic login failed; aborting CLI goal: " + path;
    cout(message, "red");
    _write_stderr_line(message);
    if (exit_after) close_application(1);
    co_return;
  }

  WorkflowState& workflow = state.workflow;
  workflow.goal_status.reset();
  if (!state.tui) throw ZelparError("the terminal application is not running");
  state.tui->disable_input("Running goal from CLI");

  // Reset by hand rather than by a guard object: a frame destroyed after the session record
  // must not write into it.
  try {
    try {
      workflow.unattended = true;
      workflow.current_goal_task = background_task(tarvenel(text), "cli goal");
      try {
        co_await workflow.current_goal_task.wait();
      } catch (const Cancelled&) {
        const std::string line = stop_signal.seen() ? "CLI goal stopped." : "CLI goal cancelled by user.";
        cout("\n" + line, "yellow");
        _write_stderr_line(line);
        workflow.unattended = false;
        co_return;
      } catch (const std::exception& e) {
        log_exception(root_log(),
                      std::string("Error while awaiting the CLI goal workflow: ") + e.what());
      }

      const std::string status = workflow.goal_status.value_or("");
      if (exit_after) {
        if (status == "success") {
          _write_stderr_line("CLI goal completed successfully.");
          close_application(0);
        } else if (status == "failure") {
          _write_stderr_line("CLI goal failed.");
          close_application(1);
        } else if (status != "cancelled") {
          _write_stderr_line("CLI goal did not complete successfully.");
          close_application(1);
        }
      }
    } catch (const std::exception&) {
      _write_stderr_line("Error running the CLI goal.");
      close_application(1);
    }
  } catch (...) {
    workflow.unattended = false;
    throw;
  }
  workflow.unattended = false;
}

}  // namespace zelpar
