// The goal's planning steps on the headless application: a signed-in session pointed at the
// operator stand-in, whose scripted relay replies play the stage models, a real temporary
// project, the prints recorded as (text, style) on their way to the output log, and helpers
// that answer the steps' prompts with real keys.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/stage_markers.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/tarvenel.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pipeline_plan_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::Prints;
using test_support::read_file;
using test_support::write_file;
using zelpar::InputMode;
using zelpar::Json;
using zelpar::Task;

using test_support::kClarifyEpic;
using test_support::kDolvrim;
using test_support::kIlvestra;
using test_support::kNistrel;
using test_support::kObrantis;
using test_support::kTembrosk;

// A stage's structured answer, for the requests whose prompt holds `marker`.
inline Json answer_for(const std::string& marker, Json record) {
  return test_support::matching(test_support::gemini_marquelin(std::move(record)), marker);
}

class PlanTest : public test_support::OperatorAppTest {
 protected:
  PlanTest() : OperatorAppTest("zelpar-pipeline-plan") {}

  void SetUp() override {
    OperatorAppTest::SetUp();
    for (const char* f : {"README.md", "src/app.py", "src/util.py", "tests/test_app.py", "docs/guide.md"})
      write_file(project_ / f, std::string("# ") + f + "\n");
    sign_in();
    issue() = {{"goal", "Add a login page"},
               {"directives", Json::array()},
               {"files", Json::array()},
               {"focus", {"**"}},
               {"ignore", Json::array()},
               {"deltas", Json::array()},
               {"thinking", "DEFAULT"},
               {"llm_family", "GEMINI"},
               {"user_lists", {{"focus", {"**"}}, {"ignore", Json::array()}}}};
    // Every print is recorded with its style, then goes on to the application's log.
    make_app();
    tee_.emplace(printed);
  }

  void TearDown() override {
    tee_.reset();
    OperatorAppTest::TearDown();
  }

  Json& issue() { return zelpar::get_workflow_state().issue; }

  // The stage answers, each used once, in the order given among those of one stage.
  void script(std::vector<Json> rules) {
    stand.load_script(Json{{"replies", Json(std::move(rules))}});
  }

  // How many relay requests held `marker` in their payload.
  int calls_of(const std::string& marker) const {
    int n = 0;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == "zorvil" && r.payload.dump().find(marker) != std::string::npos) ++n;
    return n;
  }
  // The payload text of the `i`-th request holding `marker`.
  std::string request_of(const std::string& marker, int i) const {
    int n = 0;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == "zorvil" && r.payload.dump().find(marker) != std::string::npos && n++ == i)
        return r.payload.dump();
    return "(no such request)";
  }

  // Runs `step` as the goal's task (the slot Ctrl+R cancels).
  Task start_goal(Async<void> step) {
    Task task = rt::start_task(std::move(step), "goal");
    zelpar::get_workflow_state().current_goal_task = task;
    return task;
  }

  // The application with `body` between its start-up (whose prints are forgotten, so that
  // `printed` holds the steps' alone) and its exit, which comes once every analytics event
  // sent so far has reached the stand-in: one still on its way would hold the exit up.
  void run_app(std::function<Async<void>(tui::Pilot&)> body) {
    drive([&](tui::Pilot& pilot) -> Async<void> {
      co_await startup_finished(pilot);
      printed.clear();
      co_await body(pilot);
      co_await analytics_delivered();
    });
  }

  Async<void> analytics_delivered(double seconds = 10) {
    auto started = [&] {
      int n = 0;
      for (const auto& t : root_log_.at(spdlog::level::info)) n += t.rfind("Sending analytics event '", 0) == 0;
      return n;
    };
    auto received = [&] {
      int n = 0;
      for (const auto& r : stand.requests()) n += r.service == "functions" && r.endpoint == "analytics";
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (received() < started() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(0.02);
  }

  // Types `text` into the pending text prompt (Enter between its lines) and submits it.
  Async<void> answer(tui::Pilot& pilot, std::string text, InputMode mode = InputMode::WAITING_FOR_TEXT) {
    EXPECT_TRUE(co_await wait_for_prompt(mode)) << "no prompt for: " << text;
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!line.empty()) co_await pilot.type(line);
      if (end == std::string::npos) break;
      co_await pilot.press("enter");
      start = end + 1;
    }
    co_await pilot.press("ctrl+s");
  }

  // Presses `key` at the pending choice prompt.
  Async<void> choose(tui::Pilot& pilot, std::string key) {
    EXPECT_TRUE(co_await wait_for_prompt(InputMode::PICKER)) << "no choice prompt for " << key;
    co_await pilot.press(key);
  }

  // What a finished task ended with: "ok", "cancelled" or the error's message.
  static std::string outcome_of(const Task& task) {
    try {
      task.result();
      return "ok";
    } catch (const platform::Cancelled&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  // The prints from index `from` on.
  Prints printed_since(std::size_t from) const {
    return Prints(printed.begin() + static_cast<std::ptrdiff_t>(std::min(from, printed.size())), printed.end());
  }
  bool was_printed(const std::string& text, const std::string& style) const {
    for (const auto& p : printed)
      if (p.first == text && p.second == style) return true;
    return false;
  }

  test_support::LogCapture root_log_{{}};

 private:
  std::optional<test_support::PrintTee> tee_;
};

}  // namespace pipeline_plan_test
