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
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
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
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pipeline_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::read_file;
using test_support::write_file;
using zelpar::InputMode;
using zelpar::Json;
using zelpar::Task;

// The markers by which the stand-in's rules know each stage's requests.
inline const char* const kObrantis = "==ZEL==SELECT_FILE_INSTRUCTIONS==PAR==";
inline const char* const kTembrosk = "==ZEL==TEMBROSK_INSTRUCTIONS==PAR==";
inline const char* const kIlvestra = "==ZEL==ILVESTRA==PAR==";
inline const char* const kDusperin = "# Previous Task Details";
inline const char* const kDolvrim = "==ZEL==DOLVRIM_INSTRUCTIONS==PAR==";
inline const char* const kNistrel = "==ZEL==NISTREL==PAR==";
inline const char* const kPendrall = "==ZEL==PENDRALL_INSTRUCTIONS==PAR==";
inline const char* const kFarlusk = "==ZEL==DECOMPOSE_EPIC_TO_GOALS==PAR==";

// Every goal of these tests asks for the Gemini family, whose relay the replies play.
inline const char* const kGemini = " #llm-family(gemini)";

class PipelineTest : public test_support::OperatorTest, public test_support::AppHarness {
 protected:
  PipelineTest() : OperatorTest("zelpar-pipeline") {}

  void SetUp() override {
    test_support::use_temp_state_home("zelpar-pipeline-state");
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    home_ = test_support::make_temp_dir("zelpar-pipeline-home");
    ::setenv("HOME", home_.c_str(), 1);
    OperatorTest::SetUp();
    project_ = test_support::make_temp_dir("zelpar-pipeline-project");
    write_file(project_ / ".zelparrc", "{}\n");  // initialised: no set-up inside the runs
    write_file(project_ / "src" / "app.py", "print('hi')\n");
    zelpar::get_project_state().project_root = project_;
    zelpar::get_state().cli_options["no_index"] = true;
    zelpar::discard_checkpoints();
  }

  void TearDown() override {
    app_.reset();
    zelpar::discard_checkpoints();
    OperatorTest::TearDown();
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(project_, ec);
    fs::remove_all(home_, ec);
  }

  // A signed-in user with `dollars` on the account.
  std::string sign_in_with_balance(double dollars = 10) {
    std::string uid = sign_in();
    stand.put_document("billing/" + uid,
                       {{"balance_musd",
                         {{"integerValue", std::to_string(static_cast<long long>(dollars * 1e6))}}}});
    return uid;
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

  // Waits (at most `seconds`) until the output log holds `needle`.
  Async<bool> wait_for_line(std::string needle, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (log_text().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
  }
  // Waits until a prompt in `mode` is pending.
  Async<bool> wait_for_prompt(InputMode mode, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!(zelpar::get_workflow_state().input_mode == mode && app().input_future &&
             !app().input_future->done())) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      co_await rt::sleep(0.02);
    }
    co_return true;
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
  Async<bool> finished(const Task& task, double seconds = 60) { co_return co_await rt::wait_for(task, seconds); }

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

  fs::path project_;
  fs::path home_;
  std::optional<std::string> old_home_;
};

}  // namespace pipeline_test

namespace pipeline_test {

// Records every print as (text, style), span by span for a styled text, and passes it on to
// the application. Make it inside the application's run; it puts the hooks back when it goes.
class PrintTap {
 public:
  PrintTap() {
    previous_ = zelpar::set_console_hooks({});
    zelpar::ConsoleHooks hooks = previous_;
    const zelpar::ConsoleHooks record = test_support::print_into(prints);
    hooks.print = [this, record](std::string_view text, std::string_view style) {
      record.print(text, style);
      if (previous_.print) previous_.print(text, style);
    };
    hooks.print_styled = [this, record](const platform::tui::Text& text) {
      record.print_styled(text);
      if (previous_.print_styled) previous_.print_styled(text);
    };
    zelpar::set_console_hooks(std::move(hooks));
  }
  ~PrintTap() { zelpar::set_console_hooks(std::move(previous_)); }
  PrintTap(const PrintTap&) = delete;
  PrintTap& operator=(const PrintTap&) = delete;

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
  zelpar::ConsoleHooks previous_;
};

}  // namespace pipeline_test
