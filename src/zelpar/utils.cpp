#include "zelpar/utils.hpp"

#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"

#include "zelpar/env.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/state.hpp"

#include <atomic>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace zelpar {

namespace {

ConsoleHooks& hooks() {
  static ConsoleHooks h;
  return h;
}

// The thread that installed the hooks: the application's, i.e. the event loop's. Widgets may
// only be touched there, so calls from other threads are handed to the loop (in call order).
std::atomic<std::thread::id> g_hooks_thread{};

bool off_the_application_thread() {
  const std::thread::id owner = g_hooks_thread.load();
  return owner != std::thread::id{} && owner != std::this_thread::get_id();
}

std::shared_ptr<spdlog::logger>& console_log() {
  static auto logger = get_logger("zelpar.console");
  return logger;
}

std::shared_ptr<spdlog::logger>& utils_log() {
  static auto logger = get_logger("zelpar.utils");
  return logger;
}

}  // namespace

ConsoleHooks set_console_hooks(ConsoleHooks h) {
  g_hooks_thread.store(std::this_thread::get_id());
  return std::exchange(hooks(), std::move(h));
}

void cout(std::string_view text, std::string_view style) {
  if (off_the_application_thread()) {
    platform::runtime::post(
        [text = std::string(text), style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    if (get_state().tui && hooks().print) {
      hooks().print(text, style);
      return;
    }
    console_log()->info("[{}] {}", style, text);
  } catch (const std::exception& e) {
    // Printing must never end the caller's work.
    utils_log()->error("cout failed: {}", e.what());
  }
}

void cout(const char* text, std::string_view style) { cout(std::string_view(text), style); }

void cout(const platform::tui::Text& text, std::string_view style) {
  if (off_the_application_thread()) {
    platform::runtime::post([text, style = std::string(style)] { cout(text, style); });
    return;
  }
  try {
    if (get_state().tui && hooks().print_styled) {
      hooks().print_styled(text);
      return;
    }
    console_log()->info("{}", text.plain());
  } catch (const std::exception& e) {
    utils_log()->error("cout failed: {}", e.what());
  }
}

void receive_command() {
  if (off_the_application_thread()) {
    platform::runtime::post([] { receive_command(); });
    return;
  }
  try {
    Cuvlandre& s = get_state();
    s.workflow.input_mode = InputMode::COMMAND;
    if (s.tui && hooks().enable_command_input) {
      hooks().enable_command_input();
    } else {
      console_log()->debug("command prompt given back (no application)");
    }
  } catch (const std::exception& e) {
    utils_log()->error("receive_command failed: {}", e.what());
  }
}

namespace detail {
void log_background_failure(const platform::runtime::Task& task) {
  if (task.cancelled()) return;
  std::exception_ptr error = task.exception();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    utils_log()->error("Background task {} failed: {}",
                       task.name().empty() ? std::string("(unnamed)") : task.name(), e.what());
  } catch (const platform::Cancelled&) {
  } catch (...) {
    utils_log()->error("Background task {} failed with an unknown error",
                       task.name().empty() ? std::string("(unnamed)") : task.name());
  }
}
}  // namespace detail

platform::runtime::Task background_task(platform::Async<void> call, std::string name) {
  auto task = platform::runtime::start_task(std::move(call), std::move(name));
  task.add_done_callback(detail::log_background_failure);
  return task;
}

bool is_initialised() {
  std::error_code ec;
  return std::filesystem::exists(get_project_state().project_root / PROJECT_RC_FILE, ec);
}

std::optional<std::string> load_last_goal() {
  const auto path = get_project_state().project_root / LAST_GOAL_FILE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string goal = text.str();
  if (goal.empty()) return std::nullopt;
  return goal;
}

std::optional<ParsedCommand> parse_command(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char32_t quote = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = platform::unicode::next_code_point(text, pos);
    const std::string_view piece = text.substr(start, pos - start);
    if (quote != 0) {
      if (cp == quote) quote = 0;
      else word += piece;
    } else if (cp == U'"' || cp == U'\'') {
      quote = cp;
      in_word = true;
    } else if (platform::unicode::is_space(cp)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += piece;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty() || !words.front().starts_with('/')) return std::nullopt;
  ParsedCommand parsed;
  parsed.command = std::move(words.front());
  parsed.params.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return parsed;
}

Json apply_defaults(Json loaded, Json defaults) {
  if (!loaded.is_object()) return defaults;
  for (auto& [key, value] : defaults.items()) {
    auto it = loaded.find(key);
    if (it == loaded.end()) {
      loaded[key] = std::move(value);
    } else if (it->is_object() && value.is_object()) {
      *it = apply_defaults(std::move(*it), std::move(value));
    }
  }
  return loaded;
}

}  // namespace zelpar
