/*
 * Runs a project's test command and, when it does not exit with 0, asks a model to list the
 * failing test files in a "FailedTestFilesList" answer. run_test_command chooses between a plain
 * shell run and a sandboxed one from the last discovered test and the configured command. The
 * prompt joins fixed text, the command, the run result as indented JSON and a filter section read
 * from the shared workflow state's issue. jorvenk returns null when nothing ran, an empty list on
 * success, or the model's list; model failures are logged and rethrown as std::runtime_error.
 */
#include "zelpar/jorvenk.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/frolbane.hpp"
#include "zelpar/sandbox.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>

namespace zelpar {

namespace {

using stage_frame::issue_family;
using stage_frame::text_of;

constexpr const char* kTask =
    "\n# Task\nExtract the list of failing test files from the provided test output below; a\n"
    "failing test file is any file that contains a test that fails. This list\n"
    "should be filtered as per the filtering instructions provided below.\n\n"
    "For each filtered failing test file, construct a bulleted list in markdown\n"
    "of which tests in the file failed together with a short explanation of\n"
    "why it failed.\n\nExecuted Test Command: `";

constexpr const char* kCompletion =
    "\n\n# Task Completion\nTo complete your task, you *must* call the `marquelin` tool and "
    "return\nits output as your final response.\n\nIf there are no failing tests or you are "
    "unable to identify any that meet the\nconditions that may have been mentioned above, set "
    "`test_files` to an empty array.\n";

constexpr const char* kNoFilter =
    "No filtering required, return the complete list of all test files with failing tests. Do "
    "not include test files where all the tests in the file pass.";

constexpr const char* kFilterRules =
    "\nFilter the list of test files based on the following logic:\n\n"
    "  - If the stated goal below doesn't mention anything about which tests\n"
    "    should be run or fixed, then only include test files with tests that\n"
    "    cover the modified files listed below.\n\n"
    "  - If the stated goal mentions which tests or test files should be\n"
    "    considered, then use the instructions in the goal to filter the list\n"
    "    accordingly.\n\n"
    "  - If test files are in the modified files list, then always include\n"
    "    these test files in the list.\n\n"
    "  - Never include test files if all the tests in the file pass.\n\n"
    "## Modified Files\n";

// An absent key reads as null, as the issue record's entries do.
Json entry(const char* key) {
  // Reads the shared workflow state on each call, so the filter section reflects the issue as it
  // is when the prompt is built; a non-object issue gives null for every key.
  const Json& issue = get_workflow_state().issue;
  if (!issue.is_object()) return nullptr;
  auto it = issue.find(key);
  return it == issue.end() ? Json(nullptr) : *it;
}

bool nonempty(const Json& value) { return is_truthy(value); }

// The configured test command, trimmed ("" when none).
std::string configured_test_command() {
  const Json& config = get_project_state().project_config;
  if (!config.is_object() || !config.contains("testing") || !config["testing"].is_object())
    return "";
  const Json command = config["testing"].value("command", Json(nullptr));
  if (!is_truthy(command)) return "";
  return std::string(platform::unicode::strip(text_of(command)));
}

// The configured test command is the developer's and runs outside, as the lint and build
// commands do, and so does a discovered one the developer approved. One that discovery let
// run because the check allowed it is the model's text that nobody approved: it runs in the
// sandbox it was probed in, and where none can be prepared the tests cannot run.
Async<Json> run_test_command(const std::string& testing_cmd) {
  const std::string command(platform::unicode::strip(testing_cmd));
  const std::optional<DiscoveredTest> discovered = last_discovered_test();
  // The sandbox path needs all four: a discovered test, marked sandboxed, whose command equals the
  // trimmed command, and which is not the configured one. Comparisons use the trimmed text, but
  // the shell path runs testing_cmd untrimmed.
  if (!discovered || !discovered->sandboxed || discovered->command != command ||
      command == configured_test_command())
    co_return co_await run_shell_command(testing_cmd);
  std::optional<SandboxPlan> plan;
  std::string refusal;
  try {
    // Only a SandboxRefusal is caught here; its message becomes the record's "error", while any
    // other exception from prepare_sandbox propagates to the caller.
    plan = co_await prepare_sandbox();
  } catch (const SandboxRefusal& e) {
    refusal = e.what();
  }
  if (!plan) {
    // Shaped like a run result, with returncode -1 and the refusal text as "error", which
    // jorvenk's error check reads.
    Json record = Json::object();
    record["returncode"] = -1;
    record["stdout"] = "";
    record["stderr"] = "";
    record["error"] = refusal;
    co_return record;
  }
  co_return co_await run_sandboxed_shell_command(command, *plan);
}

}  // namespace

std::string _jorvenk_build_filter_section(bool filter) {
  if (!filter) return kNoFilter;
  const Json clarified = entry("clarified_goal");
  // The clarified goal wins when truthy; with neither key the goal section is empty.
  const Json goal_value = nonempty(clarified) ? clarified : entry("goal");
  const std::string goal = goal_value.is_null() ? std::string() : text_of(goal_value);
  const Json deltas = entry("deltas");
  // With deltas present the modified files come from collate_deltas; otherwise a fixed sentence is
  // used.
  const std::string modified =
      nonempty(deltas) ? collate_deltas(deltas) : std::string("No files were modified.");
  return std::string(kFilterRules) + modified + "\n\n## Goal\n" + goal + "\n";
}

std::string _jorvenk_build_prompt(const std::string& stored_cmd, const Json& result, bool filter) {
  const std::string filtering = _jorvenk_build_filter_section(filter);
  // The result goes in as JSON indented by two spaces, in a fenced block after the command in
  // backticks.
  return std::string(kTask) + stored_cmd + "`\n\n# Test Output\n```json\n" +
         result.dump(2, ' ', true) + "\n```\n\n# Filtering Instructions\n" + filtering +
         kCompletion;
}

Async<Json> jorvenk(std::string testing_cmd, bool filter) {
  // An empty command returns null without running anything, the same value a failed run gives; an
  // empty array means the tests passed.
  if (testing_cmd.empty()) co_return nullptr;
  spdlog::info("Running test command for failing-test extraction: {}", log_quote(testing_cmd));
  const Json result = co_await run_test_command(testing_cmd);
  if (is_truthy(result.value("error", Json(nullptr)))) {
    spdlog::warn("Failed to run tests");
    co_return nullptr;
  }
  const auto code = result.find("returncode");
  // Only an integer returncode of 0 counts as passing; a missing or non-integer code goes to the
  // model like a failure.
  if (code != result.end() && code->is_number_integer() && code->get<long long>() == 0) {
    spdlog::info("No failing tests");
    co_return Json::array();
  }

  std::string failure;
  try {
    std::vector<LlmModel> models =
        ai::get_crundel(LlmPurpose::FAILING_TESTS, std::nullopt, issue_family(get_workflow_state().issue));
    const std::string prompt = _jorvenk_build_prompt(testing_cmd, result, filter);
    Json params = Json::object();
    params["response_format"] = "FailedTestFilesList";
    auto call = ai::zandrop(std::move(models), prompt, std::move(params));
    const Json answers = co_await std::move(call);
    const Json& answer = answers.at(0);
    // A missing "test_files" key gives an empty list; at(0) throws on an empty answer list, which
    // the handler below turns into the runtime error.
    Json test_files = answer.contains("test_files") ? answer["test_files"] : Json::array();
    spdlog::info("Found {} relevant failing tests.", test_files.size());
    co_return test_files;
  } catch (const std::exception& e) {
    failure = std::string("LLM call failed while extracting failing tests: ") + e.what();
    log_exception(*get_logger(""), log_quote(failure));
  }
  // Reached only from the handler, since the try block returns on success.
  throw std::runtime_error(failure);
}

}  // namespace zelpar
