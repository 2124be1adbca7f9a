// Test support for the planning and code-writing stages: a signed-in session pointed at the
// operator stand-in (whose scripted relay replies play the models, through the real adapters),
// a temporary project with a real index database, what each model call handed to its adapter
// recorded, and golden prompt files.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/zelpar_adapter_calls.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_index.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace planning_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;
using zelpar::LlmModel;

using test_support::gemini_call;
using test_support::gemini_marquelin;
using test_support::gemini_reply;
using test_support::gemini_text;
using test_support::matching;

// One model call as zandrop handed it to an adapter.
struct AdapterCall {
  std::string model;
  std::string prompt;
  Json params;
  std::optional<double> proxy_timeout;
  zelpar::MCPAccessPolicy policy;
};

// The Gemini relay reply whose model ends the call through the final-answer tool.
inline Json final_answer(Json record) { return gemini_marquelin(std::move(record)); }
// A Gemini reply in which the model calls one tool.
inline Json tool_call(const std::string& name, Json args) {
  return gemini_reply(Json::array({gemini_call(name, std::move(args))}));
}

class StageTest : public test_support::OperatorTest {
 protected:
  StageTest() : OperatorTest("zelpar-planning") {}

  void SetUp() override {
    test_support::use_temp_state_home("zelpar-planning-state");
    OperatorTest::SetUp();
    // No application: the tool runner writes spinner labels into it, and the fake pointer of
    // the session helpers points at no application.
    zelpar::get_state().tui = nullptr;
    sign_in();
    project = test_support::fresh_test_dir("zelpar-planning-project");
    auto& ps = zelpar::get_project_state();
    ps.project_root = project;
    ps.project_config = Json::object();
    zelpar::discard_checkpoints();
    recorder_.emplace([this](const LlmModel& model, const std::string& prompt, const Json& params,
                             std::optional<double> proxy_timeout, const zelpar::MCPAccessPolicy& policy) {
      calls.push_back({std::string(model.name()), prompt, params, proxy_timeout, policy});
    });
  }

  void TearDown() override {
    recorder_.reset();
    zelpar::discard_checkpoints();
    OperatorTest::TearDown();
    std::error_code ec;
    fs::remove_all(project, ec);
  }

  // The project's file list, and the index database with the given short summaries (path,
  // summary) and folder summaries (path with a trailing "/", summary).
  void index(const std::vector<std::pair<std::string, std::string>>& files,
             const std::vector<std::pair<std::string, std::string>>& folders = {}) {
    test_support::write_index(project, files, folders);
  }

  // The replies of one stage's model call, each a match rule on the stage's prompt marker
  // ("==ZEL==DOLVRIM_INSTRUCTIONS==PAR==", "# Previous Task Details", ...): every request of
  // the call holds its prompt, so the rules answer its requests in script order.
  void script(const std::string& marker, Json replies) {
    Json rules = Json::array();
    for (auto& r : replies) rules.push_back(matching(std::move(r), marker));
    stand.load_script(Json{{"replies", std::move(rules)}});
  }

  // The opened Gemini relay requests, in order, and the prompt (first user text) of one.
  std::vector<Json> relay_payloads(const std::string& function = "zorvil") const {
    std::vector<Json> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == function) out.push_back(r.payload);
    return out;
  }
  std::string prompt_sent(std::size_t i = 0) const {
    const auto payloads = relay_payloads();
    if (i >= payloads.size()) return "(no request " + std::to_string(i) + ")";
    return payloads[i].at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
  }

  Json& issue() { return zelpar::get_workflow_state().issue; }

  // A Gemini-family issue record as the pipeline holds it before planning.
  static Json base_issue(const std::string& goal) {
    return {{"goal", goal},         {"files", Json::array()},
            {"focus", {"**"}},      {"ignore", Json::array()},
            {"modified_files", Json::array()},
            {"deltas", Json::array()},
            {"thinking", "DEFAULT"}, {"llm_family", "GEMINI"},
            {"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}}};
  }

  template <class T>
  T run(Async<T> body) {
    return rt::run(std::move(body));
  }
  template <class T>
  std::string outcome_of(Async<T> body) {
    return rt::run(test_support::outcome(std::move(body)));
  }

  fs::path project;
  std::vector<AdapterCall> calls;

 private:
  std::optional<test_support::AdapterRecorder> recorder_;
};

// Compares `actual` with golden/<name> (a prompt as sent). With ZELPAR_UPDATE_GOLDEN set the
// file is written instead.
inline void expect_golden(const std::string& name, const std::string& actual) {
  test_support::expect_golden_file(fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/planning/golden", name, actual);
}

// The names in a recorded call's tool list.
inline std::vector<std::string> tool_names(const AdapterCall& call) {
  std::vector<std::string> out;
  for (const auto& t : call.params.at("tools")) out.push_back(t.get<std::string>());
  return out;
}

}  // namespace planning_test
