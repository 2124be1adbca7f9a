#include "zelpar/tarvenel.hpp"

#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "zelpar/analytics.hpp"
#include "zelpar/balance.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/codebase.hpp"
#include "zelpar/dusperin.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/env.hpp"
#include "zelpar/istrol.hpp"
#include "zelpar/lindarosk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/morvask.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <string_view>

namespace zelpar {

namespace rt = platform::runtime;

namespace {

spdlog::logger& log() { return *get_logger("zelpar.tarvenel"); }

// Single steps also run without the application (tests); the spinner is only a display.
void disable_input(const std::string& message) {
  if (Quimbrel* app = get_state().tui) app->disable_input(message);
}

bool empty_text(const std::optional<std::string>& value) { return !value || value->empty(); }

bool issue_flag(const Json& issue, const char* key) {
  return issue.is_object() && issue.contains(key) && is_truthy(issue[key]);
}

}  // namespace

std::string format_whole_dollars(double amount) {
  // printf writes the exact value of the double, rounded to nearest with ties to even, at any
  // size ("inf" and "nan" too); no integer conversion that could overflow.
  char buf[400];  // the largest double has 309 digits
  const int n = std::snprintf(buf, sizeof buf, "%.0f", amount);
  const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::size_t first = text.find_first_of("0123456789");
  if (first == std::string::npos) return text;
  const std::size_t digits = text.size() - first;
  std::string grouped = text.substr(0, first);
  for (std::size_t i = 0; i < digits; ++i) {
    if (i > 0 && (digits - i) % 3 == 0) grouped += ',';
    grouped += text[first + i];
  }
  return grouped;
}

namespace {

void report_dev_time(double dev_time) {
  get_state().usage.total_dev_time += dev_time;
  const std::string formatted_time = format_hours_to_h_m(dev_time);
  const double active_rate = get_dev_rate();
  const double cost_saved = dev_time * active_rate;
  platform::tui::Text line;
  line.append("\nPS: You saved ~" + formatted_time + " of developer time, saving you ~", "white");
  line.append("$" + format_whole_dollars(cost_saved), "green");
  line.append(" [$" + format_rate(active_rate) + "/h]");
  cout(line);
}

// A stop reverts nothing, so a half-made change (a function renamed, its callers not yet)
// must not go unnoticed: one line names the files the stopped goal had already changed.
void report_files_left_changed(const Json& issue) {
  const auto it = issue.is_object() ? issue.find("modified_files") : issue.end();
  if (it == issue.end() || !it->is_array()) return;
  std::string files;
  for (const Json& file : *it) {
    if (file.is_string()) files += (files.empty() ? "" : ", ") + file.get<std::string>();
  }
  if (files.empty()) return;
  cout("\nThe stopped goal had already changed these files, which are left as they are: " + files,
       "yellow");
}

// Steps 6 to 30: everything the failure and cancellation paths enclose. `prepared` tells that
// `workflow.issue` is this goal's record (before, it is the previous goal's).
Async<void> run_goal(const std::string& user_input, bool continue_previous, bool epic,
                     const std::optional<std::string>& epic_text, bool& prepared) {
  WorkflowState& workflow = get_workflow_state();
  const AuthState& auth = get_state().auth;
  if (empty_text(auth.user_id) || empty_text(auth.firebase_id_token)) {
    cout("\nYou must be logged in to use Zelpar.", "red");
    co_return;
  }
  if (!co_await ensure_balance()) {
    cout("\nInsufficient balance, unable to continue.", "red");
    track_low_balance(auth.user_id);
    co_return;
  }

  co_await prep_system(user_input, continue_previous);
  prepared = true;
  _attach_epic_context(epic_text);
  co_await run_obrantis();

  const bool full_auto = issue_flag(workflow.issue, "full_auto");
  const bool clarify_flag = issue_flag(workflow.issue, "clarify");
  const bool no_clarify_flag = issue_flag(workflow.issue, "no_clarify");
  if (full_auto) {
    if (clarify_flag) {
      co_await run_tembrosk(epic);
    } else {
      cout("\n#full-auto directive detected. Skipping clarification step.", "yellow");
    }
  } else if (no_clarify_flag && !clarify_flag) {
    cout("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
  } else {
    co_await run_tembrosk(epic);
  }
  {
    const Json& issue = workflow.issue;
    if (issue.is_object() && issue.contains("clarification") && issue["clarification"].is_array() &&
        !issue["clarification"].empty()) {
      co_await run_obrantis();
    }
  }

  if (epic) {
    co_await run_farlusk(full_auto);
    cout("\nEpic goals created and saved. Zel on! 🤘", "green");
    track_goal_success(auth.user_id);
    co_await check_and_warn_low_balance();
    workflow.goal_status = "success";
    co_return;
  }

  co_await run_dolvrim(full_auto);
  co_await run_nistrel();
  co_await run_pendrall();
  print_explanations();
  save_context(workflow.issue);
  co_await run_sklodder();
  co_await run_velquist();
  co_await run_lorvish();
  co_await run_auto_commit();

  cout("\nTask completed! Zel on! 🤘", "green");
  {
    const Json& issue = workflow.issue;
    if (issue.is_object() && issue.contains("dev_time") && issue["dev_time"].is_number()) {
      const double dev_time = issue["dev_time"].get<double>();
      if (std::isfinite(dev_time) && dev_time > 0) report_dev_time(dev_time);
    }
  }
  track_goal_success(auth.user_id);
  co_await check_and_warn_low_balance();
  workflow.goal_status = "success";

  // The next goal's filters and completions see what this one wrote; nobody waits for it.
  background_task(rt::to_thread([] { set_project_files(); }), "refresh_project_files");
}

}  // namespace

Async<void> tarvenel(std::string user_input, bool continue_previous, bool epic,
                     std::optional<std::string> epic_text) {
  WorkflowState& workflow = get_workflow_state();
  _reset_goal_authorizations();
  // No revert of this run may reach into the files of an earlier goal.
  co_await rt::to_thread([] { discard_checkpoints(); });
  if (epic) {
    disable_input("Starting epic decomposition");
    workflow.workflow_mode = "epic";
    workflow.epic = Json::object();
  } else {
    disable_input("Starting goal execution");
    workflow.workflow_mode = "goal";
  }
  workflow.goal_status.reset();
  save_last_goal(user_input);

  // A run started as the goal command's slot task and replaced there by a later "/goal" (whose
  // cancellation it is ending late) leaves the prompt to that later command.
  const rt::Task self = rt::current_task();
  const bool started_in_slot = self.valid() && workflow.current_goal_task == self;

  std::exception_ptr pass_on;
  bool prepared = false;
  try {
    co_await run_goal(user_input, continue_previous, epic, epic_text, prepared);
  } catch (const Cancelled&) {
    workflow.goal_status = "cancelled";
    if (prepared) report_files_left_changed(workflow.issue);
    pass_on = std::current_exception();
  } catch (const std::exception& e) {
    workflow.goal_status = "failure";
    log_exception(log(), "\nFailed to complete goal.");
    cout("\nFailed to complete goal.", "red");
    track_goal_failure(get_state().auth.user_id, e.what());
  } catch (...) {
    pass_on = std::current_exception();
  }

  _reset_goal_authorizations();
  if (!started_in_slot || workflow.current_goal_task == self) _restore_tarvenel_input();
  if (pass_on) std::rethrow_exception(pass_on);
}

void _reset_goal_authorizations() {
  WorkflowState& workflow = get_workflow_state();
  if (!workflow.issue.is_object()) workflow.issue = Json::object();
  workflow.issue["yolo"] = false;
  workflow.approved_mcp_invocations.clear();
  workflow.approved_shell_commands.clear();
}

void _restore_tarvenel_input() {
  if (!get_workflow_state().epic_input_restoration_owned) receive_command();
}

Async<void> prep_system(std::string user_input, bool continue_previous) {
  log().info("==PREP_SYSTEM==");
  _reset_goal_authorizations();
  WorkflowState& workflow = get_workflow_state();
  workflow.issue = istrol(user_input);
  try {
    merge_cli_directives_into_issue();
  } catch (const std::exception&) {
    log_exception(log(), "Error applying CLI directives during prep_system");
  }

  if (!is_initialised()) {
    cout("\nZelpar has not been initialised for this codebase.");
    cout(
        "Initialisation will now begin which might take some time, please be patient, this only "
        "needs to be done once.");
    co_await morvask();
  }

  if (continue_previous) {
    disable_input("Summarising previous goal context");
    std::optional<std::string> context = co_await dusperin(workflow.issue);
    workflow.issue["prev_goal_context"] = context ? Json(*context) : Json(nullptr);
  }

  cout("\nWorking on the following " + workflow.workflow_mode + ":\n", "green");
  cout("---\n\n" + std::string(platform::unicode::strip(user_input)) + "\n\n---", "markdown");

  disable_input("Updating codebase index");
  co_await rt::to_thread([] { set_project_files(); });

  const Json& options = get_state().cli_options;
  if (options.is_object() && options.contains("no_index") && is_truthy(options["no_index"])) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await lindarosk();
  }
}

namespace {

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A single value as the applied-items line shows it: a level or family by its member name in
// lower case, anything else in its text form.
std::string shown_value(const Json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (from_name<ThinkingLevel>(text) || from_name<LlmFamily>(text)) return lower(text);
    return text;
  }
  return value.dump();
}

std::string join_texts(const Json& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ", ";
    out += v.get<std::string>();  // throws for a value that is not text
  }
  return out;
}

}  // namespace

void merge_cli_directives_into_issue() {
  const Json& options = get_state().cli_options;
  // The one unattended flag, set only while the command-line goal runs: later goals typed in
  // the same session are not the command line's.
  if (!options.is_object() || options.empty() || !get_workflow_state().unattended) return;
  Json& issue = get_workflow_state().issue;
  try {
    std::vector<std::string> applied;
    std::vector<std::string> written;
    if (issue.contains("directives") && issue["directives"].is_array()) {
      for (const auto& d : issue["directives"])
        if (d.is_string()) written.push_back(lower(d.get<std::string>()));
    }
    for (const CliDirective& entry : CLI_DIRECTIVES) {
      const std::string name(entry.name);
      std::string key(entry.issue_key);
      if (key.empty()) {
        key = name;
        for (char& c : key)
          if (c == '-') c = '_';
      }
      if (!options.contains(key)) continue;
      const std::string mark = "#" + name;
      bool blocked = false;
      for (const auto& w : written) blocked = blocked || w.rfind(mark, 0) == 0;
      if (blocked) continue;
      const Json& value = options[key];
      if (value.is_null()) continue;

      if (entry.accept_value && entry.repeatable) {
        const Json values = value.is_array() ? value : Json::array({value});
        if (values.empty()) continue;
        // The flag narrows the goal: the parsing default "**" would match every path.
        const bool replace_default =
            key == "focus" && issue.contains(key) && issue[key] == Json::array({"**"});
        Json list = replace_default || !issue.contains(key) || !issue[key].is_array()
                        ? Json::array()
                        : issue[key];
        for (const auto& v : values) list.push_back(v);
        issue[key] = std::move(list);
        applied.push_back(key + " appended: " + join_texts(values));
      } else if (entry.accept_value) {
        issue[key] = value;
        applied.push_back(key + "=" + shown_value(value));
      } else if (is_truthy(value)) {
        issue[key] = true;
        applied.push_back("--" + name);
      } else {
        issue[key] = false;
        applied.push_back("--" + name + "=false");
      }
    }
    if (!applied.empty()) {
      std::string line = "\nApplied CLI directives: ";
      for (std::size_t i = 0; i < applied.size(); ++i) line += (i ? ", " : "") + applied[i];
      cout(line, "yellow");
    }
  } catch (const std::exception&) {
    log_exception(log(), "Error merging CLI directives");
  }
  // The selection filter reads the lists from "user_lists": without copies the flags would
  // select nothing differently.
  if (issue.is_object()) {
    Json lists = issue.contains("user_lists") && issue["user_lists"].is_object()
                     ? issue["user_lists"]
                     : Json::object();
    lists["focus"] = issue.contains("focus") ? issue["focus"] : Json(nullptr);
    lists["ignore"] = issue.contains("ignore") ? issue["ignore"] : Json(nullptr);
    issue["user_lists"] = std::move(lists);
  }
}

void _attach_epic_context(std::optional<std::string> epic_text) {
  if (!epic_text || platform::unicode::strip(*epic_text).empty()) return;
  get_workflow_state().issue["epic_text"] = *epic_text;
}

}  // namespace zelpar
