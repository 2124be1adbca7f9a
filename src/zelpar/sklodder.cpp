/*
 * Runs the test-repair stage. jorvenk supplies the failing test files, and the stage lists them
 * all before fixing any. For each file it makes a checkpoint, then fix_test_file asks the models
 * from get_crundel, through zandrop, to repair the file. The prompt comes from
 * _sklodder_build_prompt, and the model answers with a re-run command or "DELETED".
 * check_test_file runs that command through the shell authorisation gate and counts exit code 0 as
 * a pass. A file that neither passes nor is deleted on the first attempt gets one more attempt at
 * ThinkingLevel::MORE, and report prints and logs every outcome.
 */
#include "zelpar/sklodder.hpp"

#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/tools/abrunk.hpp"
#include "zelpar/ai/tools/uvlarn.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/jorvenk.hpp"
#include "zelpar/logger.hpp"
#include "zelpar/stage_frame.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include "platform/tui/text.hpp"
#include "platform/unicode/unicode.hpp"

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

namespace zelpar {

namespace {

using stage_frame::issue_family;
using stage_frame::text_of;

// Kept as text so it can be joined straight into the prompt, where it appears twice: once as the
// iteration limit and once in step 5.
constexpr const char* kIterations = "3";
// deleted() looks for this word anywhere in the answer, so a longer reply that contains it also
// counts as a deletion.
constexpr const char* kDeleted = "DELETED";
// Sent to authorise_shell_command as the stated reason for running the model's re-run command.
constexpr const char* kRerunReason = "To check that the tests of the repaired test file pass.";

// command_section follows this with the testing command and a closing backtick, so the command
// appears as one code span.
constexpr const char* kCommandIntro =
    "\nExecute the test command below or a modified version of it using the\n`uvlarn` tool to "
    "run the tests in the provided file and receive its\noutput.\n\nTest command: `";

constexpr const char* kTask =
    "\n# Task\nYou are a coding and testing assistant with access to filesystem tools.\nYour "
    "task is to ensure the tests in the following file pass:\n\n";

constexpr const char* kOnlyThisFile =
    "\n\n**Only** focus on the tests in the above stated test file,\n**do not** concern "
    "yourself with any other failing tests.\n\n";

// This fragment and the four after it are joined in this order: kIterate, kIterations, kSteps,
// kIterations, kOutput, the test path, kOutputRest, then the goal text.
constexpr const char* kIterate =
    "\n\n==ZEL==SKLODDER_INSTRUCTIONS==PAR==\n\nIterate over the following steps strictly a "
    "maximum of ";

constexpr const char* kSteps =
    " times:\n\n  1) Run the tests in the identified test file using the `uvlarn` tool.\n\n"
    "  2) Inspect the output and determine what needs to be done\n     to fix the tests using "
    "the guidelines provided above.\n\n  3) Use the available tools to make precise edits to "
    "the test file or\n     underlying source code as required to ensure the test passes.\n\n"
    "  4) Re-run the tests in the provided test file to verify if all tests pass.\n\n"
    "  5) Repeat steps 1-4 a maximum of ";

constexpr const char* kOutput =
    " times or until all the tests pass.\n\n## Output\n  - If the test file exists, you "
    "**must** return the test command that was\n    used to run the tests in ";

constexpr const char* kOutputRest =
    ". **Only** return the command,\n    **do not** include any prose, explanations, code "
    "fences or other\n    decorations. Assume your response will be passed directly to the "
    "shell\n    for execution.\n\n  - If the test file was deleted, you **must** respond with "
    "the\n    single word \"DELETED\"; **do not** include any prose, explanations,\n    code "
    "fences or other decorations.\n\n# Goal\n";

// One described entry of the prompt's tool list; it only describes a tool, because the tools a
// call receives come from SKLODDER_TOOLS.
struct ToolLine {
  const char* name;
  const char* description;
};
constexpr ToolLine kToolLines[] = {
    {"kestrum", "To list the contents of a directory."},
    {"ostravik", "To get summaries of files."},
    {"read_file", "To read the contents of a file."},
    {"ravostel", "To perform a precise find-and-replace on a file's content."},
    {"norbilek", "To perform a regex based find-and-replace."},
    {"write_file", "To create a new file or completely overwrite an existing one."},
    {"abrunk", "To delete a file."},
    {"uvlarn", "To execute shell commands."},
    {"holvane", "To retrieve a web page."},
    {"olbrech", "To perform web searches."},
};

constexpr const char* kToolNotes =
    "\nAlways use `ostravik` to study a file's summary before attempting\nto read a file's "
    "contents using `read_file` or a shell command.\n"
    "\nThe `uvlarn` tool might require user permission to run a command which\ncould be "
    "denied. If the user provides instructions/reasons with regards\nto why permission was "
    "denied, you **must** adhere to these instructions.\n**Do not** attempt to repeat a "
    "command that has been blocked or denied.\n"
    "\n##MCP Tool Use\nYou may require the use of an MCP tool to perform the task.\nSearch "
    "available MCP capability with `prindavel`. Its result is\na JSON array of "
    "registry-verified metadata entries, not schemas. Use each\nentry's exact `server_name` "
    "and `tool_name` with `ulbrisca`\nto inspect its full schema; search metadata is "
    "descriptive, not a\ncallable schema. Loading only makes the tool available; invoke it\nin "
    "a subsequent tool call. Non-read-only tool invocations are subject\nto user approval and "
    "may be denied. Never guess or alter identifiers.\n"
    "\n##MCP Resource Lookup\nUse MCP resource lookup when the task depends on relevant "
    "reference material\navailable through MCP that is not already answered by the codebase "
    "or context.\nFirst call `goravine`, select only a relevant result, then call\n`xandrel` "
    "with that result's exact `server_name` as the reader's\n`server` argument and its exact "
    "`uri`. Never guess or alter identifiers.\nResource searching and reading are read-only "
    "operations.\n";

// Renders each entry as one bullet line, for example "  - `abrunk`: To delete a file.", and
// appends kToolNotes after the whole list.
std::string tools_section() {
  std::string out = "\n\n# Available Tools\n";
  for (const auto& t : kToolLines) out += std::string("  - `") + t.name + "`: " + t.description + "\n";
  return out + kToolNotes;
}

// at() throws when the record has no "filepath"; a path that is not text comes out as its JSON
// text.
std::string path_of(const Json& test_file) { return text_of(test_file.at("filepath")); }

// The record as the log lines name it.
std::string record_text(const Json& test_file) {
  // Produces a compact one-line dump with non-ASCII kept and invalid UTF-8 replaced instead of
  // throwing, so any record can be logged.
  return log_quote(test_file.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The level of a first attempt: the issue's own entry as it stands (a name that is no level
// reads as none), DEFAULT when the record has no entry.
std::optional<ThinkingLevel> issue_thinking() {
  const Json& issue = get_workflow_state().issue;
  // An issue that is not an object, or that has no entry, uses DEFAULT; only an entry that is
  // present but not a string yields nullopt.
  if (!issue.is_object()) return ThinkingLevel::DEFAULT;
  auto it = issue.find("thinking");
  if (it == issue.end()) return ThinkingLevel::DEFAULT;
  if (!it->is_string()) return std::nullopt;
  // The name is upper-cased before lookup, so "more" and "More" both resolve like "MORE".
  return from_name<ThinkingLevel>(platform::unicode::upper(it->get<std::string>()));
}

// Prints "  path: STATUS" with the status in the given colour, then logs the prefix followed by
// the quoted path.
void report(const Json& test_file, const char* status, const char* colour, const char* prefix) {
  const std::string path = path_of(test_file);
  platform::tui::Text line;
  line.append("  " + path + ": ", "white");
  line.append(status, colour);
  cout(line);
  spdlog::info("{}{}", prefix, log_quote(path));
}

bool deleted(const std::string& answer) { return answer.find(kDeleted) != std::string::npos; }

}  // namespace

// Works on a copy of the issue, so the replacement below never touches the workflow state.
std::string _sklodder_build_prompt(const std::string& failing_test_file,
                                   const std::string& testing_cmd) {
  const std::string command_section = kCommandIntro + testing_cmd + "`\n";
  Json issue = get_workflow_state().issue;
  // A non-object or empty issue becomes an empty object, so the contains() checks below can run,
  // and the goal falls back to "No goal".
  if (!issue.is_object() || issue.empty()) issue = Json::object();
  const Json deltas = issue.contains("deltas") ? issue["deltas"] : Json::array();
  std::string goal = "No goal";
  // clarified_goal wins only when truthy. Otherwise a present "goal" is used, and a null goal
  // gives an empty goal line instead of "No goal".
  if (issue.contains("clarified_goal") && is_truthy(issue["clarified_goal"])) {
    goal = text_of(issue["clarified_goal"]);
  } else if (issue.contains("goal")) {
    goal = issue["goal"].is_null() ? std::string() : text_of(issue["goal"]);
  }
  const std::string modified = "\n# Modified Files\n" + collate_deltas(deltas) + "\n";
  return kTask + failing_test_file + kOnlyThisFile + command_section + kIterate + kIterations +
         kSteps + kIterations + kOutput + failing_test_file + kOutputRest + goal + "\n\n" +
         modified + tools_section();
}

void print_passed(const Json& test_file) { report(test_file, "PASSED", "green", "Fixed test: "); }
void print_failed(const Json& test_file) {
  report(test_file, "FAILED (unable to fix)", "red", "Unable to fix test: ");
}
void print_deleted(const Json& test_file) {
  report(test_file, "DELETED", "yellow", "Deleted test: ");
}

Async<std::string> fix_test_file(Json test_file, std::string testing_cmd,
                                 std::optional<ThinkingLevel> thinking) {
  // An explicit level (the retry passes MORE) overrides the issue's own, and issue_thinking may
  // still yield nullopt.
  const std::optional<ThinkingLevel> level = thinking ? thinking : issue_thinking();
  Json params = Json::object();
  params["tools"] = Json::array();
  // The tool set the call receives, copied from SKLODDER_TOOLS.
  for (const char* name : SKLODDER_TOOLS) params["tools"].push_back(name);
  const std::string path = path_of(test_file);
  const std::string prompt = _sklodder_build_prompt(path, testing_cmd);
  ai::ZandropOptions options;
  options.enable_dravitch = true;
  options.mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
  Json answers;
  {
    // A model repairing one test file may delete that file and no other.
    auto authorization = ai::tools::goal_deletion_authorization(std::vector<std::string>{path});
    // Because of the enclosing block, the deletion authorisation lives through the whole awaited
    // call and is destroyed as soon as the answers arrive.
    std::vector<LlmModel> models =
        ai::get_crundel(LlmPurpose::SKLODDER, level, issue_family(get_workflow_state().issue));
    auto call = ai::zandrop(std::move(models), prompt, std::move(params), options);
    answers = co_await std::move(call);
  }
  // at(0) throws when no answer came back; the exception reaches the try block in sklodder that
  // made this attempt.
  const Json& answer = answers.at(0);
  // A null answer becomes an empty string, which is not a deletion and which check_test_file
  // treats as "no command", so the attempt does not pass.
  if (answer.is_null()) co_return std::string();
  if (!answer.is_string()) throw std::runtime_error("the fix answer is not text");
  co_return answer.get<std::string>();
}

Async<bool> check_test_file(std::string test_file_cmd) {
  // The command comes from the model: it gets the same decision as the model's own shell
  // commands, and one that does not run is a re-run that did not pass.
  const std::string command(platform::unicode::strip(test_file_cmd));
  // Surrounding whitespace is stripped first, so a whitespace-only answer also ends here.
  if (command.empty()) {
    spdlog::info("No test command to re-run the test file with");
    co_return false;
  }
  const ai::tools::ShellDecision decision =
      co_await ai::tools::authorise_shell_command(command, Json(kRerunReason));
  if (!decision.run) {
    spdlog::info("Test re-run command not run: {}: {}", log_quote(command),
                 log_quote(decision.refusal));
    co_return false;
  }
  const Json result = co_await ai::tools::run_decided(decision, command);
  const auto code = result.find("returncode");
  // Passes only when "returncode" is present, is an integer and equals 0. A missing code, a code
  // of 1 or a non-integer code all count as not passed.
  co_return code != result.end() && code->is_number_integer() && code->get<long long>() == 0;
}

Async<void> sklodder(std::string base_testing_cmd) {
  spdlog::info("==SKLODDER==");
  // A null result means the tests could not be run at all, while an empty list means nothing
  // failed; an exception from jorvenk leaves the stage.
  const Json failing = co_await jorvenk(base_testing_cmd);
  if (failing.is_null()) {
    cout("\nFailed to run tests.", "red");
    co_return;
  }
  if (failing.empty()) {
    cout("\nRelated tests have passed!", "green");
    co_return;
  }
  cout("\nThe following files have failing tests:", "yellow");
  for (const Json& test_file : failing) {
    const std::string path = path_of(test_file);
    cout("  " + path, "white");
    spdlog::info("Failing test file: {}", log_quote(path));
  }
  cout("\nFixing tests:", "bold");

  for (const Json& test_file : failing) {
    spdlog::info("Fixing test: {}", log_quote(path_of(test_file)));
    try {
      // The checkpoint is made on a worker thread, and a failure is only logged, so the repair
      // goes ahead without a checkpoint.
      co_await platform::runtime::to_thread([] { create_new_checkpoint(); });
    } catch (const std::exception& e) {
      log_exception(*get_logger(""), "Error creating a checkpoint before running tests in " +
                                         record_text(test_file) + ": " + log_quote(e.what()));
    }

    try {
      // First attempt at the issue's own level; either success ends this file with continue, so
      // the second attempt is skipped.
      const std::string answer = co_await fix_test_file(test_file, base_testing_cmd);
      if (deleted(answer)) {
        print_deleted(test_file);
        spdlog::info("{}: DELETED", record_text(test_file));
        continue;
      }
      // An answer that neither passes nor reports a deletion, or an exception above, falls through
      // to the second attempt.
      if (co_await check_test_file(answer)) {
        print_passed(test_file);
        spdlog::info("{}: PASSED", record_text(test_file));
        continue;
      }
    } catch (const std::exception&) {
      log_exception(*get_logger(""), "First pass at fixing test file " + record_text(test_file) +
                                         " failed.");
    }

    try {
      // Second and final attempt at MORE; whatever it gives is this file's reported outcome.
      const std::string answer =
          co_await fix_test_file(test_file, base_testing_cmd, ThinkingLevel::MORE);
      if (deleted(answer)) {
        print_deleted(test_file);
        spdlog::info("{}: DELETED", record_text(test_file));
      } else if (co_await check_test_file(answer)) {
        print_passed(test_file);
        spdlog::info("{}: PASSED", record_text(test_file));
      } else {
        print_failed(test_file);
        spdlog::info("{}: FAILED", record_text(test_file));
      }
    } catch (const std::exception& e) {
      log_exception(*get_logger(""), record_text(test_file) + ": FAILED\n" + log_quote(e.what()));
      print_failed(test_file);
    }
  }
}

}  // namespace zelpar
