// The terminal application: the one full-screen App of the process, holding the output log,
// the editor, the spinner, the pending prompt and the background tasks it started.
//
// Callers may rely on:
//  - Construct it on the event loop's thread with the process's session record: it sets up
//    logging, becomes the record's `tui` and routes cout()/receive_command() to itself; it
//    opens nothing and starts nothing. Destroying it undoes both.
//  - run() (or run_async(backend) on the headless back end) composes the log "#output-area"
//    above "#input-container" with the editor "#input", then runs the start-up sequence
//    (on_mount) without suspending: the welcome and the first prompt are on screen before
//    any start-up job runs.
//  - print() writes one entry to the log: "markdown" (any case) renders Markdown, any other
//    style applies to the whole text; a styled Text keeps its own styles.
//  - wait_for_input() stores a new pending future in `input_future` (replacing, never settling,
//    the previous one) and returns what the editor resolves it with; get_choice(keys) does the
//    same in PICKER mode and returns the key in lower case. A cancelled prompt throws
//    Cancelled in the waiting caller.
//  - disable_input(message) dims and disables the editor and shows the spinner (frame,
//    message, tool action, tip) ten times a second; enable_input(placeholder) gives the
//    editor back, empty and focused.
//  - _start_background_task() keeps the task until it ends; at exit on_unmount() cancels those
//    tasks, the session record's task slots and the spinner, waits at most 1.0 s for them and
//    closes the MCP sessions, all within 5.0 s. Ctrl+Q and Meta+Q quit, Ctrl+R resets.
//  - Everything runs on the event loop's thread.
#pragma once

#include "platform/tui/app.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/utils.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace platform::tui {
class Text;
class TextArea;
}  // namespace platform::tui

namespace zelpar {

using TaskSet = std::unordered_set<Task, platform::runtime::TaskHash>;

class Quimbrel : public platform::tui::App {
 public:
  explicit Quimbrel(Cuvlandre& cuvlandre);
  ~Quimbrel() override;

  // ---- fields, in the order the constructor makes them ----
  Cuvlandre& cuvlandre;
  std::map<std::string, MCPSession> _mcp_server_sessions;
  platform::runtime::AsyncLock _mcp_reload_lock;
  std::optional<platform::runtime::Future<std::string>> input_future;
  Task spinner_task;  // invalid while no spinner runs
  TaskSet _background_tasks;
  std::string spinner_message = "Working";
  std::optional<std::string> spinner_action;
  std::optional<std::string> current_tip;
  std::optional<std::vector<std::string>> picker_keys;
  // The editor, once the tree is composed.
  platform::tui::TextArea* input = nullptr;

  // ---- tasks ----
  Task _start_background_task(Async<void> call, std::string name = {});
  // The task slots of the session record that shutdown cancels (empty slots left out).
  TaskSet _owned_session_tasks() const;

  // ---- toolkit hooks ----
  std::vector<std::unique_ptr<platform::tui::Widget>> compose() override;
  Async<void> on_mount() override;
  Async<void> on_unmount() override;
  Async<void> on_key(platform::tui::KeyEvent& event) override;
  void on_resize(const platform::tui::ResizeEvent& event) override;
  void on_text_area_changed(const platform::tui::TextAreaChanged& event) override;

  // The start-up load of the MCP configuration (slot tasks.current_fintrow_task).
  Async<void> _load_mcp_configuration();

  // ---- layout ----
  // Container limit max(12, rows / 2), editor limit two less; rows default to the
  // application's height (24 when unknown). Never throws.
  void update_input_max_heights(std::optional<int> console_rows = std::nullopt);
  void _scroll_output_to_end_after_refresh();
  void _scroll_output_to_end();

  // ---- output and prompts ----
  void print(std::string_view text, std::string_view style = "default");
  void print(const char* text, std::string_view style = "default") {
    print(std::string_view(text), style);
  }
  void print(const platform::tui::Text& text);
  void disable_input(std::string custom_message = "Working");
  void enable_input(std::string_view placeholder = "");
  Async<std::string> wait_for_input();
  Async<std::string> get_choice(std::vector<std::string> keys = {});

  // ---- spinner ----
  Async<void> run_spinner();
  void start_spinner();
  void stop_spinner();

 private:
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  ConsoleHooks _previous_hooks;
};

// The spinner's frames, each two terminal columns wide.
inline constexpr std::string_view SPINNER_FRAMES[8] = {
    "\u288E ", "\u280E\u2801", "\u280A\u2811", "\u2808\u2831",
    " \u2871",  "\u2880\u2870", "\u2884\u2860", "\u2886\u2840"};

// What the spinner shows at frame `counter`.
std::string _spinner_text(std::size_t counter, std::string_view message,
                          const std::optional<std::string>& action,
                          const std::optional<std::string>& tip);

// The welcome's version line from a look-up of the installed version, which returns it or
// throws PackageNotFoundError when the program is not installed.
struct PackageNotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
std::string _version_text(const std::function<std::string()>& installed_version);
// The installed version (the build's project version).
std::string installed_version();

}  // namespace zelpar
