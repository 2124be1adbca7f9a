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
//  - MCP (quimbrel_mcp.cpp): the start-up load reads ".zelpar/mcp.json" and discovers every
//    server's tools in the background, keeping one status record per server;
//    ensure_dravitch_ready() waits for that load and connects the servers a reload left
//    pending; acquire_mcp_session() hands out the manager's session and lists the server's
//    tools again whenever that session is a new one; reload_mcp_configuration() returns its
//    report lines and raises nothing for a bad file; request_mcp_tool_approval() borrows the
//    input area and puts it back, spinner included, on every exit.
//  - Everything runs on the event loop's thread.
#pragma once

#include "platform/tui/app.hpp"
#include "platform/tui/style.hpp"
#include "zelpar/config/fintrow.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/utils.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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
  bool _unattended_goal_ended = false;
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

  // ---- MCP servers (quimbrel_mcp.cpp) ----
  // The start-up load of the MCP configuration (slot tasks.current_fintrow_task): reads
  // ".zelpar/mcp.json" in a worker thread, resets the MCP fields and discovers every server's
  // tools one after another. Prints nothing; a failing server never ends it.
  Async<void> _load_mcp_configuration();
  // Trust before any server of the project's configuration starts: `loaded` is read with its
  // variables unexpanded. The servers trusted here as written are kept; when others are new
  // or changed, the developer is asked (never in an unattended run): "Y" trusts every server
  // (recorded in the user settings, or said in yellow that it could not be), "N" leaves the
  // untrusted ones off for now. Returns `loaded` expanded without the servers left off, which
  // go, as written, into `untrusted`.
  Async<config::LoadedFintrow> _trusted_fintrow(config::LoadedFintrow loaded, Json& untrusted);
  // Shows the servers not trusted as written (`trust` has one entry per server) with what
  // they would run or contact and be given, and asks; true for "Y".
  Async<bool> _ask_mcp_trust(const Json& written_servers,
                             const std::vector<config::ServerTrust>& trust);
  // True from start-up until the unattended goal of `cli_options` has ended.
  bool _is_unattended() const;
  Async<void> _run_unattended_goal();
  // Makes `untrusted` the servers left off, each with the status record "not trusted".
  void _record_untrusted_servers(Json untrusted);
  void _record_initial_discovery_results(const Json& servers,
                                         const std::vector<std::string>& failures);
  // Returns once the configuration is loaded (unless called from the load itself) and every
  // pending server has been tried once; raises the error that ended the load task.
  Async<void> ensure_dravitch_ready();
  Async<void> _discover_pending_mcp_servers();
  Async<void> _discover_pending_server(std::string server_name);
  // Recorders update the server's existing status record (none: nothing happens).
  void _record_mcp_connection_failure(const std::string& server_name,
                                      std::exception_ptr error = nullptr);
  void _record_mcp_discovery_result(const std::string& server_name, bool discovered);
  Async<MCPSession> _get_configured_mcp_session(std::string server_name);
  Async<MCPSession> _load_configured_mcp_session(std::string server_name);
  // The reload report, one message per line; a line beginning "Failure:" is a failure. Never
  // raises for a bad or unreadable file.
  Async<std::vector<std::string>> reload_mcp_configuration();
  static bool _has_fatal_mcp_diagnostic(const std::vector<std::string>& diagnostics);
  Async<std::vector<std::string>> _apply_mcp_reload(Json servers,
                                                    std::vector<std::string> diagnostics);
  struct McpServerChanges {
    std::set<std::string> added, removed, changed;
  };
  static McpServerChanges _mcp_server_changes(const Json& previous, const Json& current);
  Async<std::vector<std::string>> _invalidate_mcp_servers(std::set<std::string> server_names);
  void _reset_reloaded_server_status(const std::set<std::string>& added,
                                     const std::set<std::string>& changed,
                                     const std::set<std::string>& removed);
  static std::vector<std::string> _mcp_reload_report(const std::set<std::string>& added,
                                                     const std::set<std::string>& removed,
                                                     const std::set<std::string>& changed,
                                                     const std::vector<std::string>& diagnostics,
                                                     const std::vector<std::string>& failures);
  // An open session for the server; refreshes its tools when the session is not the one they
  // were last listed with. Raises the manager's error after recording it and dropping the
  // server's tools.
  Async<MCPSession> acquire_mcp_session(std::string server_name);

  // ---- MCP approval prompt (quimbrel_mcp.cpp) ----
  // The input area and spinner as an approval found them.
  struct ApprovalSnapshot {
    InputMode mode = InputMode::COMMAND;
    std::optional<platform::runtime::Future<std::string>> future;
    bool disabled = true;
    std::string text;
    std::string placeholder;
    std::optional<double> opacity = 1.0;
    std::optional<platform::tui::Color> background;
    bool spinner_active = false;
    std::string spinner_message;
    std::optional<std::string> spinner_action;
    std::optional<std::string> tip;
    // Kept too, so that an interrupted choice accepts its keys again afterwards.
    std::optional<std::vector<std::string>> picker_keys;
    // Set once the approval opened a prompt of its own (which replaced `future`).
    bool future_replaced = false;
  };
  // (choice, reason): choice "y", "g", "d" or "r"; a reason (trimmed) only for "r". The input
  // area and spinner are put back as they were on every exit, cancellation included.
  Async<std::pair<std::string, std::optional<std::string>>> request_mcp_tool_approval(
      std::string invocation_details);
  Async<std::string> _get_mcp_denial_reason();
  ApprovalSnapshot _snapshot_approval_input_state() const;
  void _restore_approval_input_state(const ApprovalSnapshot& snapshot);
  void _restore_approval_widget(const ApprovalSnapshot& snapshot);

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
