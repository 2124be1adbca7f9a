/*
 * Runs the project's configured build command once and asks a model to repair the build only when
 * the run reports no error and returns a code other than zero. The command comes from the
 * "building.command" entry of the project configuration. _lorvish_build_prompt splices the
 * command, the JSON shell result, the folder tree and the attempt limit between the fixed k*
 * pieces. The model gets the tool names in LORVISH_TOOLS, and its first answer alone decides the
 * printed verdict.
 */
#include "zelpar/lorvish.hpp"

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

constexpr const char* kTask =
    "\n# Task\nYou are a build assistant with access to filesystem tools. Your task is to\nget "
    "the project to build successfully.\n\nIterate over the following steps strictly a "
    "maximum of ";

constexpr const char* kSteps =
    " times:\n    1) If the build failed, inspect relevant files using `read_file`.\n    2) "
    "Apply precise edits using `ravostel` or `norbilek` where\n       necessary to fix the "
    "build issue. *Do not* modify files using shell\n       commands.\n"
    "    3) You may also have to conduct other operations such as installing\n       "
    "libraries/packages to get the project to build; use `uvlarn`\n       for such tasks.\n"
    "    4) Re-run the build command using `uvlarn` to verify if\n       issues remain.\n"
    "    5) Repeat steps 1-4 until the build succeeds or a maximum of\n       ";

// The leading backtick closes the build command quoted just before this piece, and the trailing
// json fence is filled by the dumped shell result.
constexpr const char* kRestrictions =
    "`\n\nImportant restrictions:\n    - Only modify files necessary to get the build to "
    "succeed.\n\nAvailable tools:\n    - `kestrum`: To list the contents of a directory.\n    - "
    "`read_file`: To read the contents of files.\n    - `ravostel`: To edit a file.\n    - "
    "`norbilek`: To make regex based replacements in a file.\n"
    "    - `uvlarn`: To execute shell commands.\n    - `holvane`: To retrieve a web page.\n    "
    "- `olbrech`: To perform web searches.\n\nThe `uvlarn` tool might require user permission "
    "to run a command which\ncould be denied. If the user provides instructions/reasons with "
    "regards\nto why permission was denied, you **must** adhere to these instructions.\n"
    "**Do not** attempt to repeat a command that has been blocked or denied.\n\n# Context\nThe "
    "previous build run produced the following output:\n```json\n";

constexpr const char* kOutput =
    "\n\n# Output\n    - If the build succeeds, respond with the single word \"SUCCESS\".\n    - "
    "If after ";

constexpr const char* kOutputRest =
    " attempts, the build still fails, respond\n      with a short description (<150 chars) of "
    "why the build failed.\n";

// Returns an empty string when the configuration is not an object, when "building" is missing or
// not an object, or when "command" is missing or not truthy. Otherwise it returns the command with
// surrounding whitespace stripped, so "  make -j4\n" becomes "make -j4".
std::string build_command() {
  const Json& config = get_project_state().project_config;
  if (!config.is_object()) return {};
  auto section = config.find("building");
  if (section == config.end() || !section->is_object()) return {};
  auto command = section->find("command");
  if (command == section->end() || !is_truthy(*command)) return {};
  return std::string(platform::unicode::strip(text_of(*command)));
}

}  // namespace

Async<std::string> _lorvish_build_prompt(std::string build_cmd, Json result) {
  const std::string tree = co_await stage_frame::folder_tree();
  const std::string n = std::to_string(LORVISH_MAX_ATTEMPTS);
  // With LORVISH_MAX_ATTEMPTS at 5, "5" appears three times: in the iteration limit, in step 5's
  // "maximum of 5 times." and in "If after 5 attempts". The result is dumped with two-space
  // indentation.
  co_return kTask + n + kSteps + n + " times.\n\nBuild command: `" + build_cmd + kRestrictions +
      result.dump(2, ' ', true) + "\n```\n\n# Codebase Folder Structure\n" + tree + kOutput + n +
      kOutputRest;
}

Async<void> lorvish() {
  spdlog::info("==LORVISH==");
  const std::string build_cmd = build_command();
  const Json result = co_await run_shell_command(build_cmd);
  // A truthy "error" field ends the stage after the red line, before any model is chosen.
  if (is_truthy(result.value("error", Json(nullptr)))) {
    cout("\nProject build failed or timed out.", "red");
    co_return;
  }
  // Success needs an integer "returncode" equal to 0; a missing, non-integer or non-zero code
  // falls through to the repair call.
  const auto code = result.find("returncode");
  if (code != result.end() && code->is_number_integer() && code->get<long long>() == 0) {
    cout("\nProject build succeeded!", "green");
    co_return;
  }
  std::vector<LlmModel> models =
      ai::get_crundel(LlmPurpose::LORVISH, std::nullopt, issue_family(get_workflow_state().issue));
  const std::string prompt = co_await _lorvish_build_prompt(build_cmd, result);
  Json params = Json::object();
  params["tools"] = Json::array();
  for (const char* name : LORVISH_TOOLS) params["tools"].push_back(name);
  auto call = ai::zandrop(std::move(models), prompt, std::move(params));
  const Json answers = co_await std::move(call);
  // Only the first answer is read. A null one becomes an empty string and so prints as a failure
  // with a blank description.
  const Json& first = answers.at(0);
  const std::string answer = first.is_null() ? std::string() : text_of(first);
  // The comparison is exact, so "SUCCESS." or "success" print as failures.
  if (answer == "SUCCESS") {
    cout("\nBuild succeeded!", "green");
  } else {
    cout("\nBuild failed.", "red");
    cout(answer, "white");
  }
}

}  // namespace zelpar
