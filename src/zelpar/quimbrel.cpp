/*
 * Runs the terminal application, an output log above a Sculbarn input box. While an instance
 * lives, the console print and input hooks are routed to it. On mount it finishes interrupted
 * reverts, starts the background work and prints the welcome; it then either locks input for
 * auto-login or takes commands. Every background coroutine goes through _start_background_task,
 * which keeps it in _background_tasks until it is done. On unmount those tasks and the session's
 * task slots are cancelled and awaited, and MCP sessions are closed, all within one time budget.
 * disable_input locks the box behind a spinner that writes into it, and enable_input unlocks it;
 * get_choice and wait_for_input await input_future.
 */
#include "zelpar/quimbrel.hpp"

#include "platform/unicode/unicode.hpp"

#include "platform/tui/log.hpp"
#include "platform/tui/text.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/widget.hpp"

#include "zelpar/analytics.hpp"
#include "zelpar/bexillor.hpp"
#include "zelpar/blaskor.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/config/rastibel.hpp"
#include "zelpar/config/rembalosk.hpp"
#include "zelpar/config/tips.hpp"
#include "zelpar/env.hpp"
#include "zelpar/joskivel.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/login.hpp"
#include "zelpar/sculbarn.hpp"
#include "zelpar/utils.hpp"
#include "zelpar/state.hpp"
#include "zelpar/vornace.hpp"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <random>

#ifndef ZELPAR_VERSION
// An empty version makes installed_version throw, so a build without it shows the plain "(Preview
// Release)" text.
#define ZELPAR_VERSION ""
#endif

namespace zelpar {

namespace tui = platform::tui;
namespace rt = platform::runtime;

namespace {

// These heights are only defaults: once the widgets exist, update_input_max_heights overrides both
// max-height values from the console's row count.
constexpr char STYLE_SHEET[] = R"(
Screen { layout: vertical; background: #2f2f2f; }
#output-area { width: 100%; color: #ffffff; padding: 1; overflow-x: hidden; }
#input-container { width: 100%; background: #3f3f3f; padding: 1; height: auto; max-height: 12; overflow-y: hidden; }
TextArea { width: 100%; background: #2f2f2f; color: #ffffff; min-height: 1; max-height: 10; height: auto; border: none; }
)";

// The whole shutdown, task waits and MCP close together, gets SHUTDOWN_BUDGET seconds; the task
// waits take at most SHUTDOWN_GRACE of it.
constexpr double SHUTDOWN_BUDGET = 5.0;
constexpr double SHUTDOWN_GRACE = 1.0;

std::shared_ptr<spdlog::logger> module_log() { return get_logger("zelpar.quimbrel"); }
// The start-up sequence writes through the root logger.
std::shared_ptr<spdlog::logger> root_log() { return get_logger(""); }

using platform::unicode::ascii_lower;
using platform::unicode::ascii_upper;

// Negative once the deadline has passed, so callers clamp the result with std::max or compare it
// against zero.
double seconds_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// Paths for one line of the output log.
std::string _joined(const std::vector<std::string>& items) {
  std::string out;
  // Each path has its control characters escaped, so a file name cannot break or restyle the
  // output line.
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + escape_control_characters(item);
  return out;
}

}  // namespace

// ---- free helpers ------------------------------------------------------------------------

std::string _spinner_text(std::size_t counter, std::string_view message,
                          const std::optional<std::string>& action,
                          const std::optional<std::string>& tip) {
  // Frames repeat every eight counts, which needs SPINNER_FRAMES to hold at least eight. For
  // example, counter 10, message "Working" and action "tests" give frame 2 followed by "  Working
  // (tests)...". A non-empty tip adds a blank line and then "TIP: " with the tip.
  std::string out(SPINNER_FRAMES[counter % 8]);
  out += "  ";
  out += message;
  if (action && !action->empty()) out += " (" + *action + ")";
  out += "...";
  if (tip && !tip->empty()) out += "\n\nTIP: " + *tip;
  return out;
}

std::string installed_version() {
  constexpr std::string_view version = ZELPAR_VERSION;
  if (version.empty()) throw PackageNotFoundError("zelpar");
  return std::string(version);
}

std::string _version_text(const std::function<std::string()>& lookup) {
  std::string text = "(Preview Release)";
  try {
    // The versioned text replaces the default only when the lookup returns; for example, "1.2"
    // gives "(Preview release: v1.2)". Any std::exception leaves "(Preview Release)" and logs a
    // warning.
    text = "(Preview release: v" + lookup() + ")";
  } catch (const PackageNotFoundError&) {
    root_log()->warn("Could not determine current zelpar version for display. Using default message.");
  } catch (const std::exception& e) {
    root_log()->warn(
        "An unexpected error occurred while fetching zelpar version for display: {}. Using default "
        "message.",
        e.what());
  }
  return text;
}

// ---- construction ------------------------------------------------------------------------

Quimbrel::Quimbrel(Cuvlandre& record) : App(STYLE_SHEET), cuvlandre(record) {
  try {
    setup_logging(LOGGING_LEVEL);
  } catch (const std::exception&) {
    // No log folder: the program runs without a log rather than not at all.
  }
  // Registers this app as the record's UI; the destructor clears the pointer only if it still
  // points here.
  cuvlandre.tui = this;
  ConsoleHooks hooks;
  hooks.print = [this](std::string_view text, std::string_view style) { print(text, style); };
  hooks.print_styled = [this](const tui::Text& text) { print(text); };
  hooks.enable_command_input = [this] { enable_input(); };
  // The replaced hooks are kept, and the destructor puts them back, so printing after this app is
  // gone goes to whatever handled it before.
  _previous_hooks = set_console_hooks(std::move(hooks));
}

Quimbrel::~Quimbrel() {
  *_alive = false;
  if (cuvlandre.tui == this) cuvlandre.tui = nullptr;
  set_console_hooks(std::move(_previous_hooks));
}

// ---- tasks -------------------------------------------------------------------------------

Task Quimbrel::_start_background_task(Async<void> call, std::string name) {
  Task task = background_task(std::move(call), std::move(name));
  // Held in the set until done, so that on_unmount can cancel and await it.
  _background_tasks.insert(task);
  std::weak_ptr<bool> alive = _alive;
  // The callback holds only a weak reference to _alive: once this object and its _alive pointer
  // are destroyed, a task finishing later returns without touching _background_tasks.
  task.add_done_callback([this, alive](const Task& done) {
    if (alive.expired()) return;
    _background_tasks.erase(done);
  });
  return task;
}

TaskSet Quimbrel::_owned_session_tasks() const {
  TaskSet out;
  for (const Task* slot :
       {&cuvlandre.chat.current_chat_task, &cuvlandre.workflow.current_goal_task,
        &cuvlandre.workflow.current_hurnolt_task, &cuvlandre.workflow.current_goals_iteration_task,
        &cuvlandre.tasks.current_init_task, &cuvlandre.tasks.current_reindex_task,
        &cuvlandre.tasks.auto_login_task, &cuvlandre.tasks.current_fintrow_task}) {
    // Only slots that hold a task are collected, so the set never contains an invalid Task.
    if (slot->valid()) out.insert(*slot);
  }
  return out;
}

// ---- widget tree -------------------------------------------------------------------------

std::vector<std::unique_ptr<tui::Widget>> Quimbrel::compose() {
  std::vector<std::unique_ptr<tui::Widget>> out;
  auto log = std::make_unique<tui::Log>("output-area");
  log->set_wrap(true);
  log->set_auto_scroll(true);
  out.push_back(std::move(log));
  auto box = std::make_unique<tui::Container>("input-container");
  auto editor = std::make_unique<Sculbarn>("input");
  // A raw pointer to the editor, which the container owns. It is null until compose runs, which is
  // why the other methods check it before use.
  input = editor.get();
  input->set_tab_behavior(tui::TabBehavior::Indent);
  input->focus();
  box->mount(std::move(editor));
  out.push_back(std::move(box));
  return out;
}

// ---- start-up ----------------------------------------------------------------------------

Async<void> Quimbrel::on_mount() {
  // Never suspends: everything that waits is scheduled, so the welcome and the first prompt
  // are on screen before any of it runs.
  auto root = root_log();
  root->info("Zelpar application mounted.");
  // A revert that a killed run left half done is finished before anything else reads or
  // changes the project. It blocks the loop, but only for the files of such a revert.
  ResumedReverts resumed;
  try {
    // This runs synchronously, before any background work is scheduled, so nothing reads a
    // half-reverted project. On failure the error is logged and resumed stays empty, so neither
    // revert message below is printed.
    resumed = resume_interrupted_reverts();
  } catch (const std::exception& e) {
    log_exception(*root, std::string("Could not resume an interrupted revert: ") + e.what());
  }
  track_startup();
  // Stored in the session's fintrow slot, so on_unmount cancels and awaits it along with the other
  // session tasks.
  cuvlandre.tasks.current_fintrow_task = _start_background_task(_load_mcp_configuration());
  update_input_max_heights();
  query_one("#output-area").set_can_focus(false);

  // Defaults are filled in and written back at once on every start.
  cuvlandre.user_settings = config::ensure_default_user_settings(config::load_user_settings());
  config::save_user_settings(cuvlandre.user_settings);
  // Tool-call logging starts only when the settings are an object whose "logging" value is truthy.
  // If it fails to start, the error is logged and start-up carries on.
  if (cuvlandre.user_settings.is_object() && is_truthy(cuvlandre.user_settings.value("logging", Json()))) {
    try {
      setup_tool_call_logging();
    } catch (const std::exception& e) {
      root->error("Could not start the tool-call log: {}", e.what());
    }
  }

  config::load_project_config();  // stores itself as project.project_config
  // The start-up walk also clears away what writes killed midway left in the project.
  _start_background_task(rt::to_thread([] { set_project_files(/*remove_stale_temporaries=*/true); }));
  cuvlandre.workflow.last_goal = load_last_goal();
  _start_background_task(vornace());
  _start_background_task(check_version_lifecycle(cuvlandre));
  try {
    // Only the scheduling is guarded here; an error inside the cleanup itself ends up in the task,
    // not in this catch.
    _start_background_task(rt::to_thread(&cleanup_checkpoints_on_startup));
  } catch (const std::exception& e) {
    log_exception(*root, std::string("Failed to schedule checkpoint cleanup task: ") + e.what());
  }
  // The auto-login task is kept in its session slot. Whether input starts locked is decided
  // further down, by auto_login_pending.
  cuvlandre.tasks.auto_login_task = _start_background_task(attempt_auto_login());
  _start_background_task(joskivel());

  // Passing installed_version as the lookup means a build without ZELPAR_VERSION prints "(Preview
  // Release)" and logs a warning.
  const std::string version = _version_text(installed_version);

  print("Welcome to Zelpar! \U0001F918", "bold");
  print(version, "default");
  print("\nWorking directory: " + cuvlandre.project.project_root.string(), "green");
  print("\n\U0001F446 Make sure the working directory above is the project root.", "yellow");
  if (!config::REMBALOSK.empty()) {
    print("\nNew Features:", "bold");
    for (const auto& feature : config::REMBALOSK) print("  \u2022 " + feature, "default");
  }
  auto row = [](std::initializer_list<std::pair<std::string_view, std::string_view>> spans) {
    tui::Text text;
    for (const auto& [part, style] : spans) text.append(part, style);
    return text;
  };
  // The setup steps are shown only while the project is not initialised; the help line and
  // workflows below are shown on every start.
  if (!is_initialised()) {
    print("\nSteps to start Zelin'! \U0001F918\n", "bold");
    print(row({{"  1. Log in using ", "default"}, {"/login", "green"}}));
    print(row({{"  2. Add funds to your account using ", "default"}, {"/add-funds <amount>", "green"}}));
    print(row({{"  3. Initialise Zelpar using ", "default"}, {"/init", "green"}}));
    print(row({{"\nOnce ready, tell Zelpar your goal using ", "default"}, {"/goal", "green"}}));
    print(row({{"\nChat with Zelpar about your codebase using ", "default"}, {"/chat", "green"}}));
  }
  print(row({{"\nEnter ", "default"}, {"/help", "green"}, {" for instructions.", "default"}}));
  print("\nSuggested workflows:", "bold");
  print(row({{"  \u2022 If you know what you want, e.g. a new feature, use ", "default"},
             {"/goal", "green"},
             {".", "default"}}));
  print(row({{"  \u2022 If unsure, e.g. debugging, start in ", "default"},
             {"/chat", "green"},
             {" to understand the issue, then ask the AI to launch a goal in the chat.", "default"}}));

  if (!resumed.restored.empty()) {
    print("\nFinished a revert that was interrupted when Zelpar last stopped; put back: " +
              _joined(resumed.restored),
          "yellow");
  }
  if (!resumed.failures.empty()) {
    print("\nCould not finish an interrupted revert (" + _joined(resumed.failures) +
              "); its snapshots are kept for the next start.",
          "red");
  }

  // While an auto-login is pending, the input is locked behind the spinner with the message
  // "Logging you in"; otherwise receive_command is called straight away.
  if (auto_login_pending(cuvlandre.user_settings)) {
    disable_input("Logging you in");
  } else {
    receive_command();
  }

  // Only a run with a truthy "goal" CLI option starts its goal, and only after the welcome has
  // been printed.
  if (_is_unattended()) _start_background_task(_run_unattended_goal());
  co_return;
}

bool Quimbrel::_is_unattended() const {
  // Becomes false for good once the unattended goal has ended, so the session counts as attended
  // afterwards.
  return !_unattended_goal_ended && cuvlandre.cli_options.is_object() &&
         is_truthy(cuvlandre.cli_options.value("goal", Json()));
}

Async<void> Quimbrel::_run_unattended_goal() {
  // Until the goal has ended nobody is there to answer a question (the MCP trust one). No
  // guard object: a frame destroyed after the application must not write into it.
  try {
    co_await bexillor();
  } catch (...) {
    // The flag is set even when the goal throws, so a failed unattended goal also ends unattended
    // mode; the exception still reaches the task.
    _unattended_goal_ended = true;
    throw;
  }
  _unattended_goal_ended = true;
}

// The MCP methods (configuration load, reload, discovery, sessions, approval) are in
// quimbrel_mcp.cpp.

// ---- shutdown ----------------------------------------------------------------------------

Async<void> Quimbrel::on_unmount() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(SHUTDOWN_BUDGET));
  // Works from a copy, because done callbacks erase from _background_tasks while the waits below
  // run.
  TaskSet tasks = _background_tasks;
  for (const Task& t : _owned_session_tasks()) tasks.insert(t);
  if (!cuvlandre.workflow.issue.is_object()) cuvlandre.workflow.issue = Json::object();
  cuvlandre.workflow.issue["yolo"] = false;
  if (spinner_task.valid()) tasks.insert(spinner_task);
  // Every task is cancelled before any is awaited, so they all unwind together instead of one
  // after another.
  for (Task t : tasks) {
    if (!t.done()) t.cancel();
  }

  auto log = module_log();
  std::exception_ptr failure;
  try {
    stop_spinner();
    const double remaining = std::max(0.0, seconds_until(deadline));
    // For example, with a budget of 5 s and a grace of 1 s, the waits stop at most 1 s from here;
    // if the first task takes 0.7 s, the rest share the remaining 0.3 s.
    if (!tasks.empty() && remaining > 0.0) {
      // One wait for the whole set: every task gets what is left of the same grace period.
      const auto grace_end =
          std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(std::min(SHUTDOWN_GRACE, remaining)));
      for (const Task& t : tasks) {
        const double left = seconds_until(grace_end);
        if (left <= 0.0) break;
        co_await rt::wait_for(t, left);
      }
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) log_exception(*log, "Failed while stopping application background work.", failure);

  // Reset so that a failure while waiting for tasks is not reported a second time as an MCP close
  // failure.
  failure = nullptr;
  try {
    const double remaining = std::max(0.0, seconds_until(deadline));
    // The MCP close gets whatever is left of the budget; for example, after 1 s of task waits
    // about 4 s remain.
    if (cuvlandre.dovrelin_manager) co_await cuvlandre.dovrelin_manager->aclose(remaining);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    log_exception(*log, "Failed while closing MCP sessions during application shutdown.", failure);
  }
}

// ---- keys and layout ---------------------------------------------------------------------

Async<void> Quimbrel::on_key(tui::KeyEvent& event) {
  // The quit and abort keys are consumed here, so the focused input never receives them; every
  // other key passes through unchanged.
  if (event.key == "ctrl+q" || event.key == "meta+q") {
    event.prevent_default();
    event.stop();
    exit();
  } else if (event.key == "ctrl+r") {
    event.prevent_default();
    event.stop();
    co_await abort_process();
  }
}

void Quimbrel::update_input_max_heights(std::optional<int> console_rows) {
  // Rows come from the argument if given, else from the current size if known, else 24.
  int rows = 24;
  if (console_rows) {
    rows = *console_rows;
  } else if (size().height > 0) {
    rows = size().height;
  }
  // The container may take half the rows but never fewer than 12. Its text area gets two rows
  // fewer, for the container's one-cell padding above and below. For example, 50 rows give 25 and
  // 23, and 24 rows give 12 and 10, the same as the style sheet.
  const int container_max = std::max(12, rows / 2);
  const int textarea_max = container_max - 2;
  try {
    query_one("#input-container").styles().max_height = tui::Scalar::cells(container_max);
  } catch (const std::exception&) {
    // Not composed yet: the style sheet's limits stand.
  }
  try {
    if (input) input->styles().max_height = tui::Scalar::cells(textarea_max);
  } catch (const std::exception&) {
  }
}

void Quimbrel::on_resize(const tui::ResizeEvent& event) {
  std::optional<int> rows;
  // A zero height counts as unknown, so update_input_max_heights falls back to size().
  if (event.size.height > 0) rows = event.size.height;
  update_input_max_heights(rows);
  _scroll_output_to_end_after_refresh();
}

void Quimbrel::on_text_area_changed(const tui::TextAreaChanged& event) {
  if (input && event.text_area == input) _scroll_output_to_end_after_refresh();
}

void Quimbrel::_scroll_output_to_end_after_refresh() {
  // The scroll is deferred until after the next refresh, so it uses the layout that the resize or
  // text change produced. A failure is only logged at debug level.
  call_after_refresh([this] {
    try {
      _scroll_output_to_end();
    } catch (const std::exception& e) {
      module_log()->debug("scroll to end skipped: {}", e.what());
    }
  });
}

void Quimbrel::_scroll_output_to_end() { query_one<tui::Log>("#output-area").scroll_end(); }

// ---- output and prompts ------------------------------------------------------------------

void Quimbrel::print(std::string_view text, std::string_view style) {
  auto& log = query_one<tui::Log>("#output-area");
  // "markdown" in any letter case writes the text as Markdown and skips style parsing.
  if (ascii_lower(style) == "markdown") {
    log.write(tui::Markdown{std::string(text)});
    return;
  }
  // If parsing fails, parsed stays default-constructed and the text is written unstyled.
  tui::Style parsed;
  try {
    parsed = tui::parse_style(style);
  } catch (const tui::StyleError& e) {
    // An unknown style must not lose the message.
    module_log()->warn("Unknown print style \"{}\": {}", style, e.what());
  }
  log.write(tui::Text(text, parsed));
}

void Quimbrel::print(const tui::Text& text) { query_one<tui::Log>("#output-area").write(text); }

void Quimbrel::disable_input(std::string custom_message) {
  spinner_message = std::move(custom_message);
  std::vector<std::string> tips;
  try {
    tips = config::TIPS();
  } catch (const std::exception& e) {
    module_log()->warn("No tips to show: {}", e.what());
  }
  if (tips.empty()) {
    current_tip.reset();
  } else {
    // One generator, seeded once per process and shared by every call.
    static std::mt19937 random{std::random_device{}()};
    // The range 0 to size()-1 cannot underflow, because an empty list took the branch above.
    std::uniform_int_distribution<std::size_t> pick(0, tips.size() - 1);
    current_tip = tips[pick(random)];
  }
  if (input) {
    input->set_disabled(true);
    input->styles().opacity = 0.5;
    input->styles().background = tui::Color::parse("#404040");
  }
  start_spinner();
}

void Quimbrel::enable_input(std::string_view placeholder) {
  // The spinner writes its frames into this same box, so it is stopped before the box is cleared
  // and re-enabled.
  stop_spinner();
  spinner_action.reset();
  current_tip.reset();
  if (!input) return;
  input->set_text("");
  input->set_placeholder(placeholder);
  input->set_disabled(false);
  input->styles().opacity = 1.0;
  input->styles().background = tui::Color::parse("#2f2f2f");
  input->focus();
}

Async<std::string> Quimbrel::wait_for_input() {
  // Each call replaces input_future and awaits the future taken now; a later call therefore starts
  // a new wait on a new future.
  input_future.emplace();
  const rt::Future<std::string> future = *input_future;
  co_return co_await future.wait();
}

Async<std::string> Quimbrel::get_choice(std::vector<std::string> keys) {
  std::vector<std::string> lowered;
  for (const auto& k : keys) lowered.push_back(ascii_lower(k));
  // With no keys this is a yes/no choice. Keys are lower-cased for matching and upper-cased for
  // display; for example, {"a","B"} shows "Press 'A' or 'B' to make your choice".
  if (lowered.empty()) lowered = {"y", "n"};
  std::string shown;
  for (const auto& k : lowered) {
    if (!shown.empty()) shown += " or ";
    shown += "'" + ascii_upper(k) + "'";
  }
  picker_keys = std::move(lowered);
  // The picker mode and keys are set before input is enabled, so the first key pressed is read as
  // a choice.
  cuvlandre.workflow.input_mode = InputMode::PICKER;
  enable_input("Press " + shown + " to make your choice");
  co_return co_await wait_for_input();
}

// ---- spinner -----------------------------------------------------------------------------

Async<void> Quimbrel::run_spinner() {
  std::size_t counter = 0;
  try {
    for (;;) {
      // Each frame, 0.1 s apart, reads the message, action and tip as they are at that moment, so
      // a change shows on the next frame.
      if (input) input->set_text(_spinner_text(counter, spinner_message, spinner_action, current_tip));
      ++counter;
      co_await rt::sleep(0.1);
    }
  } catch (const platform::Cancelled&) {
    if (input) input->set_text("");
    throw;
  }
}

void Quimbrel::start_spinner() {
  // At most one spinner runs at a time: a live task is left as it is, and a finished or empty one
  // is replaced.
  if (!spinner_task.valid() || spinner_task.done()) {
    spinner_task = _start_background_task(run_spinner());
  }
}

void Quimbrel::stop_spinner() {
  if (!spinner_task.valid()) return;
  Task task = spinner_task;
  task.cancel();
  // When called off the loop's thread, pending handlers are run here so the cancelled spinner can
  // clear the box before this returns; the Cancelled or runtime_error that this may raise is
  // ignored.
  if (!rt::loop().get_executor().running_in_this_thread()) {
    // After the loop has stopped: let the spinner take its last turn now.
    try {
      rt::run_pending();
    } catch (const platform::Cancelled&) {
    } catch (const std::runtime_error&) {
    }
  }
  // The slot is emptied, so start_spinner creates a new task next time and on_unmount does not add
  // this one.
  spinner_task = Task{};
}

}  // namespace zelpar
