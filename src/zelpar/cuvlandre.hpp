// The session record: all terminal-independent state of one running agent that outlives a
// single call, in six parts plus the session-wide fields.
//
// Callers may rely on:
//  - plain structs with public fields; every field has its default, every container, part and
//    manager is made fresh for each record (two records never share one);
//  - "none" is a null Json for maps, std::optional for texts, and an invalid Task handle for
//    task slots (Task::valid() is false);
//  - ProjectState::project_root is the working directory at the moment the record is made;
//  - everything is read and written on the event loop, except project.project_files, which a
//    worker thread may replace whole (see ProjectFiles);
//  - the one record of the process is handed out by get_state() (state.hpp).
#pragma once

#include "platform/runtime/runtime.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zelpar {

class DovrelinManager;  // the MCP client manager (dovrelin.hpp)
class Quimbrel;         // the application object

using platform::runtime::Task;

// The project's file list: empty until the first scan. The scan replaces it whole, possibly
// from a worker thread, and nothing changes a list in place, so a reader on the loop sees the
// previous list or the new one, never a mix. An abandoned file review keeps the previous list,
// which the filters and the folder summaries rely on.
class ProjectFiles {
 public:
  using List = std::vector<std::string>;

  ProjectFiles() : list_(std::make_shared<const List>()) {}
  ProjectFiles(List files) : list_(std::make_shared<const List>(std::move(files))) {}
  ProjectFiles(const ProjectFiles& other) : list_(other.list_.load()) {}
  ProjectFiles& operator=(const ProjectFiles& other) {
    list_.store(other.list_.load());
    return *this;
  }
  ProjectFiles& operator=(List files) {
    set(std::move(files));
    return *this;
  }

  // The current list (shared, read-only), or null for none.
  std::shared_ptr<const List> get() const { return list_.load(); }
  void set(List files) { list_.store(std::make_shared<const List>(std::move(files))); }
  void set(std::shared_ptr<const List> files) { list_.store(std::move(files)); }
  void set_none() { list_.store(nullptr); }
  bool is_none() const { return list_.load() == nullptr; }

 private:
  std::atomic<std::shared_ptr<const List>> list_;
};

// Authentication and account values.
struct AuthState {
  std::optional<std::string> firebase_id_token{};
  std::optional<std::string> firebase_refresh_token{};
  std::optional<std::string> user_id{};
  std::optional<std::string> user_email{};
};

// Run-time values that describe the current project.
struct ProjectState {
  std::filesystem::path project_root = std::filesystem::current_path();
  Json project_config = nullptr;  // null until loaded
  // Set by each load: ".zelparrc" exists but could not be read or used (the defaults stand in
  // for it), so no writer may replace it.
  bool project_config_unreadable = false;
  ProjectFiles project_files{};
  std::vector<std::string> ignore{};
};

// Usage and billing values of one session.
struct UsageState {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double session_cost = 0.0;
  double total_dev_time = 0.0;  // hours
  Json last_auto_charge_time = nullptr;
};

// One approved MCP action: server name, tool name, the call's arguments as JSON text.
using McpInvocation = std::tuple<std::string, std::string, std::string>;

// Values of one goal or epic workflow.
struct WorkflowState {
  InputMode input_mode = InputMode::COMMAND;
  std::string workflow_mode = "goal";  // "goal" or "epic"
  Json issue = Json::object();         // its "yolo" entry is the goal's allow-everything
  Json epic = nullptr;                 // null until an epic run starts
  std::optional<std::string> last_goal{};
  std::optional<std::string> goal_status{};  // "success", "cancelled" or "failure"
  std::set<McpInvocation> approved_mcp_invocations{};
  std::set<std::string> approved_shell_commands{};
  Task current_goal_task{};
  Task current_hurnolt_task{};
  Task current_goals_iteration_task{};
  bool epic_input_restoration_owned = false;
  // Set only while an unattended goal runs: nobody is there to answer an approval prompt.
  bool unattended = false;
};

// Values of one chat.
struct ChatState {
  Json jovrenta = Json::array();          // {"role", "content"} messages as the model sees them
  Json visible_jovrenta = Json::array();  // the messages as shown to the user
  ThinkingLevel thinking_level = ThinkingLevel::DEFAULT;
  Task current_chat_task{};
};

// Handles of the application's long-running tasks.
struct TaskState {
  Task current_init_task{};
  Task current_reindex_task{};
  Task auto_login_task{};
  Task current_fintrow_task{};
};

// A new MCP client manager, made without arguments (defined with the record).
std::shared_ptr<DovrelinManager> make_dovrelin_manager();

// All terminal-independent state of one session.
struct Cuvlandre {
  ProjectState project{};
  AuthState auth{};
  UsageState usage{};
  ChatState chat{};
  WorkflowState workflow{};
  TaskState tasks{};
  Json cli_options = Json::object();
  Json user_settings = Json::object();
  Json command_ref = Json::object();         // "/command" -> help text
  Json mcp_servers = Json::object();         // name -> normalised server record
  // Servers of the configuration left off because the developer has not trusted them: name ->
  // record as written (variables unexpanded). Never connected; shown by "/mcp list".
  Json mcp_untrusted_servers = Json::object();
  Json mcp_tool_registry = Json::object();   // alias -> tool metadata ("server_name", ...)
  Json mcp_resource_cache = Json::object();  // server -> list of resource records
  std::vector<std::string> mcp_diagnostics{};
  Json mcp_server_status = Json::object();  // server -> {"connection", "discovery", "error"}
  std::set<std::string> mcp_pending_servers{};
  bool fintrow_loaded = false;
  std::shared_ptr<DovrelinManager> dovrelin_manager = make_dovrelin_manager();
  Quimbrel* tui = nullptr;  // set by the application's constructor
  bool is_eol = false;
  int exit_status = 0;                  // what the process returns when the application ends
  std::vector<std::string> stderr_lines{};  // printed to standard error once the terminal is back
};

}  // namespace zelpar
