// Test support for the goal pipeline's code writing: a signed-in session pointed at the
// operator stand-in (whose scripted relay replies play the code-writing model, through the
// real adapters, tools and checkpoints), a temporary project with a real index database, the
// application on the headless back end, the console's prints as (text, style) besides the
// output log, and the models each call went to.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "support/async.hpp"
#include "support/zelpar_adapter_calls.hpp"
#include "support/files.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_index.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/ai/zandrop.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pipeline_write_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::gemini_call;
using test_support::gemini_marquelin;
using test_support::gemini_reply;
using test_support::matching;
using test_support::read_file;
using test_support::write_file;
using zelpar::Json;

// In every request of a whole-goal code-writing call, and in no subtask's.
inline const char* const kWholeGoal = "your task here is to make changes to";

// A Gemini reply in which the model calls one tool, and the one that ends the call.
inline Json tool_call(const std::string& name, Json args) {
  return gemini_reply(Json::array({gemini_call(name, std::move(args))}));
}
inline Json final_deltas(Json deltas) { return gemini_marquelin({{"deltas", std::move(deltas)}}); }
inline Json delta(const std::string& path, const std::string& explanation, bool deleted = false) {
  return {{"filepath", path}, {"explanation", explanation}, {"deleted", deleted}};
}

class PipelineTest : public test_support::OperatorAppTest {
 protected:
  PipelineTest() : OperatorAppTest("zelpar-pipeline-write") {}

  void SetUp() override {
    OperatorAppTest::SetUp();
    sign_in();
    zelpar::get_project_state().project_config = Json::object();
    zelpar::get_workflow_state().workflow_mode = "goal";
    zelpar::discard_checkpoints();
    recorder_.emplace([this](const zelpar::LlmModel& model, const std::string&, const Json&,
                             std::optional<double>, const zelpar::MCPAccessPolicy&) {
      models.emplace_back(model.name());
    });
  }

  void TearDown() override {
    app_.reset();
    recorder_.reset();
    zelpar::discard_checkpoints();
    OperatorAppTest::TearDown();
  }

  // The project's file list and the index database with the files' short summaries.
  void index(const std::vector<std::pair<std::string, std::string>>& files) {
    test_support::write_index(project_, files);
  }

  // The replies of one code-writing call, each a match rule on a text of its prompt (a
  // subtask's instructions, or kWholeGoal): every request of the call holds its prompt, so
  // the rules answer the call's requests in script order.
  void script(const std::string& marker, Json replies) {
    Json rules = Json::array();
    for (auto& r : replies) rules.push_back(matching(std::move(r), marker));
    stand.load_script(Json{{"replies", std::move(rules)}});
  }

  // The Gemini relay requests whose prompt holds `marker`.
  int requests_holding(const std::string& marker) const {
    int n = 0;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == "zorvil" && r.payload.dump().find(marker) != std::string::npos) ++n;
    return n;
  }

  // The first model of the code-writing stage's list at `level` for a Gemini-family goal.
  static std::string pendrall_model(zelpar::ThinkingLevel level) {
    return std::string(zelpar::ai::get_crundel(zelpar::LlmPurpose::PENDRALL, level,
                                               zelpar::LlmFamily::GEMINI)
                           .front()
                           .name());
  }

  // Runs `body` inside the application on a headless screen, with the console's prints also
  // recorded into `printed`.
  void with_app(std::function<Async<void>(tui::Pilot&)> body) {
    make_app();
    {
      test_support::PrintTee tee(printed);
      drive([&](tui::Pilot& pilot) -> Async<void> {
        co_await startup_finished(pilot);
        printed.clear();
        co_await body(pilot);
      });
    }
    app_.reset();
  }

  Json& issue() { return zelpar::get_workflow_state().issue; }

  // A Gemini-family goal with an accepted plan of `proposal`.
  static Json goal_issue(Json proposal) {
    Json issue = {{"goal", "Tidy the project"},
                  {"files", Json::array()},
                  {"focus", {"**"}},
                  {"ignore", Json::array()},
                  {"modified_files", Json::array()},
                  {"deltas", Json::array()},
                  {"thinking", "DEFAULT"},
                  {"llm_family", "GEMINI"},
                  {"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}}};
    if (!proposal.is_null()) issue["proposal"] = std::move(proposal);
    return issue;
  }

  std::vector<std::string> models;  // the model of each adapter call, in order

 private:
  std::optional<test_support::AdapterRecorder> recorder_;
};

}  // namespace pipeline_write_test
