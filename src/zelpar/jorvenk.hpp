// The failing-test detection: runs the test command once and has a model name the test files
// that fail, each with a Markdown list of its failing tests and why they fail.
//
// What callers may rely on:
//  - jorvenk(testing_cmd, filter) completes with null when the tests cannot run (an empty
//    command, or a run record with an "error"); with an empty array when the command exits 0
//    (no model is asked) or the model names nothing; otherwise with the model's FailedTestFile
//    records ({"filepath", "why_failed"}) in its order, unchecked.
//  - With `filter` the model keeps only the failing files that matter to the goal: those
//    covering its changed files, those its text names, those it changed itself.
//  - The command runs outside the sandbox, except the one discovery returned last when it runs
//    unasked (last_discovered_test(), frolbane.hpp) and is not the configured one: that one
//    runs in a sandbox prepared for this run, and where none can be, the tests cannot run.
//  - What the runner raises passes through; any other failure of the model step is
//    logged with its traceback and raised as a plain std::runtime_error "LLM call failed while
//    extracting failing tests: <why>".
//    Cancellation passes through untouched. Prints nothing; logs to the root logger.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <string>

namespace zelpar {

Async<Json> jorvenk(std::string testing_cmd, bool filter = true);

std::string _jorvenk_build_prompt(const std::string& stored_cmd, const Json& result, bool filter);
std::string _jorvenk_build_filter_section(bool filter);

}  // namespace zelpar
