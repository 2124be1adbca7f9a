/*
 * Runs the project's lint stage. It reads the "linting" section of the project config and the
 * "modified_files" of the workflow issue, then runs the check command through run_shell_command.
 * Only when the check ran and failed does it run the fix command and then the check again. Only
 * when that still fails does it build a prompt with _velquist_build_prompt and send it through
 * ai::zandrop to the models that ai::get_crundel returns. An exact "SUCCESS" answer prints
 * LINTING_PASS_MSG, and any other answer is split on commas and printed as the files still
 * failing.
 */
#include "zelpar/velquist.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

namespace zelpar {

namespace {

using stage_frame::issue_family;
using stage_frame::text_of;

// Spliced into the prompt three times (the loop limit, the repeat limit and the output rule), so
// all three always name the same count.
constexpr const char* kAttempts = "3";

// Ends inside an open backtick: _velquist_build_prompt appends check_cmd and then the closing
// backtick.
constexpr const char* kTask =
    "\n# Task\nYou are a linting assistant with access to filesystem tools. Your task is\nto "
    "run the project's linter and fix only the issues that remain after\nattempting the "
    "standard fixer (if available).\n\nRun the command(s) below or appropriate variations as "
    "required using the\n`uvlarn` tool:\n  - Lint check: `";

constexpr const char* kFilesIntro =
    "\nThe list below covers the files that were modified and **only** these files\nneed to "
    "be checked. If one or more files in the list are not relevant to the\nprovided linting "
    "command, then ignore those files. e.g. if the linting command\nprovided is for python "
    "files but a .md file is included in the list, do not\nattempt to lint the .md file.\n";

// Starts with " times" to follow the first kAttempts, and ends with indentation that the second
// kAttempts completes, as in "a maximum of 3 times".
constexpr const char* kLoop =
    " times or until the\nlint check reports no errors (for the target files if provided):\n"
    "  1) Run the lint check command.\n"
    "  2) If errors are reported and a fix command is available, run the fix\n     command if "
    "available.\n"
    "  3) Re-run the lint check to verify if issues remain.\n"
    "  4) If issues persist, use the available tools to make precise edits to\n     resolve "
    "them:\n       - `read_file` to inspect.\n       - `ravostel` and `norbilek` to apply "
    "fixes.\n"
    "  5) Repeat steps 1-4 until the lint check succeeds or a maximum of\n     ";

// Like kLoop, it opens and closes mid-sentence: it finishes "3 times." and leaves "If after " for
// the third kAttempts.
constexpr const char* kPermission =
    " times.\n\nThe `uvlarn` tool might require user permission to run a command which\ncould "
    "be denied. If the user provides instructions/reasons with regards\nto why permission was "
    "denied, you **must** adhere to these instructions.\n**Do not** attempt to repeat a "
    "command that has been blocked or denied.\n\n# Output\n  - If all linting errors are "
    "fixed, respond with the single word \"SUCCESS\".\n  - If after ";

constexpr const char* kOutputRest =
    " attempts, linting errors still remain, respond\n    with a single string holding a comma "
    "separated list of the relative\n    filepaths of the files that failed the linting "
    "checks.\n";

// A section or value that is missing, null or empty reads as an empty record.
Json record_at(const Json& parent, const char* key) {
  // A non-object parent or section, such as a missing config, gives an empty object, so callers
  // can look keys up without checks of their own.
  if (!parent.is_object()) return Json::object();
  auto it = parent.find(key);
  if (it == parent.end() || !it->is_object()) return Json::object();
  return *it;
}

std::string trimmed(const Json& section, const char* key) {
  auto it = section.find(key);
  // A value that is_truthy rejects gives an empty string, which velquist treats as no command
  // configured.
  if (it == section.end() || !is_truthy(*it)) return {};
  return std::string(platform::unicode::strip(text_of(*it)));
}

// The run record carries "error" when the command could not be spawned or timed out, so either
// case counts as not run.
bool failed_to_run(const Json& result) { return is_truthy(result.value("error", Json(nullptr))); }

bool passed(const Json& result) {
  const auto code = result.find("returncode");
  // Only an integer return code of exactly 0 passes; a missing code, or the negative code of a
  // signal, does not.
  return code != result.end() && code->is_number_integer() && code->get<long long>() == 0;
}

// Runs the lint check; true when that settles the step (the check could not run, or it
// passed), which it has then said.
Async<bool> check_settles(const std::string& check_cmd) {
  const Json result = co_await run_shell_command(check_cmd);
  if (failed_to_run(result)) {
    cout("\nLinting command failed or timed out.", "red");
    co_return true;
  }
  if (passed(result)) {
    cout(LINTING_PASS_MSG, "green");
    co_return true;
  }
  co_return false;
}

}  // namespace

std::string _velquist_build_prompt(const std::string& check_cmd, const std::string& fix_cmd,
                                   const std::vector<std::string>& modified_files) {
  // Without a fix command the "Lint fix" bullet is left out, and only a newline stands in its
  // place.
  const std::string fix_line = fix_cmd.empty() ? "\n" : "  - Lint fix: `" + fix_cmd + "`\n\n";
  std::string files_section = "\n";
  if (!modified_files.empty()) {
    files_section = kFilesIntro;
    // Each file becomes an indented bullet on its own line; for ["a.py", "b.py"] the section is
    // the intro, then "  - a.py" and "  - b.py", then a blank line.
    for (std::size_t i = 0; i < modified_files.size(); ++i) {
      if (i) files_section += "\n";
      files_section += "  - " + modified_files[i];
    }
    files_section += "\n\n";
  }
  return kTask + check_cmd + "`\n" + fix_line + "\n" + files_section +
         "\nFollow this loop strictly a maximum of " + kAttempts + kLoop + kAttempts +
         kPermission + kAttempts + kOutputRest;
}

Async<void> velquist() {
  spdlog::info("==VELQUIST==");
  const Json linting = record_at(get_project_state().project_config, "linting");
  if (!is_truthy(linting.value("enabled", Json(false)))) {
    cout("\nLinting not enabled (enable with /linting).", "yellow");
    co_return;
  }
  const std::string check_cmd = trimmed(linting, "check");
  const std::string fix_cmd = trimmed(linting, "fix");
  if (check_cmd.empty()) {
    cout("\nLinting command not specified.", "yellow");
    co_return;
  }
  std::vector<std::string> modified_files;
  {
    const Json& issue = get_workflow_state().issue;
    if (issue.is_object() && issue.contains("modified_files") && issue["modified_files"].is_array())
      for (const Json& f : issue["modified_files"]) modified_files.push_back(text_of(f));
  }
  // Without modified files nothing is checked and nothing is printed.
  if (modified_files.empty()) co_return;

  if (co_await check_settles(check_cmd)) co_return;
  if (!fix_cmd.empty()) {
    // The fixer's own exit status says nothing: only the check that follows counts.
    const Json fixed = co_await run_shell_command(fix_cmd);
    // A fixer that cannot run ends the stage here, so no model is called.
    if (failed_to_run(fixed)) {
      cout("\nLinting fix command failed or timed out.", "red");
      co_return;
    }
    if (co_await check_settles(check_cmd)) co_return;
  }

  Json params = Json::object();
  params["tools"] = Json::array();
  // Offers the model exactly the four tools named in VELQUIST_TOOLS.
  for (const char* name : VELQUIST_TOOLS) params["tools"].push_back(name);
  std::vector<LlmModel> models =
      ai::get_crundel(LlmPurpose::VELQUIST, std::nullopt, issue_family(get_workflow_state().issue));
  const std::string prompt = _velquist_build_prompt(check_cmd, fix_cmd, modified_files);
  auto call = ai::zandrop(std::move(models), prompt, std::move(params));
  const Json answers = co_await std::move(call);
  const Json& first = answers.at(0);
  // A null first answer becomes an empty string and so takes the failure branch below.
  const std::string answer = first.is_null() ? std::string() : text_of(first);
  // Only the exact word matches; surrounding spaces or punctuation lead to the file list.
  if (answer == "SUCCESS") {
    cout(LINTING_PASS_MSG, "green");
    co_return;
  }
  cout("\nThe following files still have linting errors:", "red");
  std::string lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = answer.find(',', start);
    // A newline goes before every piece but the first; for "a.py, b.py" the output is "  a.py" and
    // "   b.py", keeping the space after the comma.
    if (!lines.empty() || start) lines += "\n";
    lines += "  " + answer.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  cout(lines);
}

}  // namespace zelpar
