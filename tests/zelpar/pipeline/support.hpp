// The goal pipeline and the goal command against the operator stand-in: a signed-in session in
// a temporary, initialised project and HOME, the application on the headless back end, the
// stand-in's scripted relay replies playing the models of every stage, and waits for what the
// run prints and asks.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/vendor_replies.hpp"
#include "support/async.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/stage_markers.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pipeline_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::until;
using test_support::read_file;
using test_support::write_file;
using zelpar::InputMode;
using zelpar::Json;
using zelpar::Task;

using test_support::kDolvrim;
using test_support::kDusperin;
using test_support::kFarlusk;
using test_support::kIlvestra;
using test_support::kNistrel;
using test_support::kObrantis;
using test_support::kPendrall;
using test_support::kTembrosk;

// Every goal of these tests asks for the Gemini family, whose relay the replies play.
inline const char* const kGemini = " #llm-family(gemini)";

class PipelineTest : public test_support::OperatorAppTest {
 protected:
  PipelineTest() : OperatorAppTest("zelpar-pipeline") {}

  void SetUp() override {
    OperatorAppTest::SetUp();
    write_file(project_ / ".zelparrc", "{}\n");  // initialised: no set-up inside the runs
    write_file(project_ / "src" / "app.py", "print('hi')\n");
    zelpar::get_state().cli_options["no_index"] = true;
    zelpar::discard_checkpoints();
  }

  void TearDown() override {
    app_.reset();
    zelpar::discard_checkpoints();
    OperatorAppTest::TearDown();
  }

  // Appends match rules to the stand-in's script: `reply` answers up to `count` requests of
  // the stage whose marker is given.
  void script(const std::string& marker, Json reply, int count = 20) {
    stand.load_script(Json{{"replies", Json::array({test_support::matching(std::move(reply), marker, count)})}});
  }
  // Replies for every stage of a goal without questions: the selection, the proposal (with
  // `dev_time`), no questions, and the code stage's answer writing nothing.
  void script_quiet_goal(Json dev_time = 2) {
    script(kObrantis, final_answer({{"files", {"src/app.py"}}}));
    script(kTembrosk, final_answer({{"questions", Json::array()}}));
    script(kDolvrim, final_answer(proposal(std::move(dev_time))));
    script(kNistrel, final_answer({{"tasks", Json::array()}}));
    script(kPendrall, final_answer({{"deltas", Json::array()}}));
  }
  static Json final_answer(Json record) { return test_support::gemini_marquelin(std::move(record)); }
  static Json proposal(Json dev_time = 2) {
    return {{"text", "1. Change the greeting."},
            {"modify_files", {"src/app.py"}},
            {"context_files", Json::array()},
            {"abrunks", Json::array()},
            {"dev_time", std::move(dev_time)}};
  }

  // How many relay requests held `marker` (a stage that asked its model).
  int requests_holding(const std::string& marker) const {
    int n = 0;
    for (const auto& r : stand.requests())
      if (r.service == "functions" && r.payload.dump().find(marker) != std::string::npos) ++n;
    return n;
  }

  // Waits until the stand-in has received a relay request holding `marker`.
  Async<bool> wait_for_request(std::string marker, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (requests_holding(marker) == 0) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }

  // The prompt is back: command mode and an enabled, empty editor.
  void expect_prompt_back() {
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
    EXPECT_EQ(app().input->text(), "");
  }
  // Permissions of the kind a goal grants.
  static void grant_permissions() {
    auto& workflow = zelpar::get_workflow_state();
    workflow.issue["yolo"] = true;
    workflow.approved_shell_commands.insert("make test");
    workflow.approved_mcp_invocations.insert({"server", "tool", "{}"});
  }
  static void expect_permissions_withdrawn() {
    auto& workflow = zelpar::get_workflow_state();
    EXPECT_EQ(workflow.issue.value("yolo", true), false);
    EXPECT_TRUE(workflow.approved_shell_commands.empty());
    EXPECT_TRUE(workflow.approved_mcp_invocations.empty());
  }
};

}  // namespace pipeline_test

namespace pipeline_test {

// Records every print as (text, style), span by span for a styled text, and passes it on to
// the application. Make it inside the application's run; it puts the hooks back when it goes.
class PrintTap {
 public:
  // Whether (text, style) was printed.
  bool has(const std::string& text, const std::string& style) const {
    for (const auto& p : prints)
      if (p.first == text && p.second == style) return true;
    return false;
  }
  // Whether any print holds `text`.
  bool mentions(const std::string& text) const {
    for (const auto& p : prints)
      if (p.first.find(text) != std::string::npos) return true;
    return false;
  }

  test_support::Prints prints;

 private:
  test_support::PrintTee tee_{prints};
};

}  // namespace pipeline_test
