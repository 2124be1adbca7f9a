// The workflow commands on the application: a session in a temporary project and HOME pointed
// at the operator stand-in, the application on the headless back end, commands typed into the
// editor, and waits for what they print and ask.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text.hpp"
#include "platform/tui/text_area.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/async.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/cuvlandre.hpp"
#include "zelpar/enums.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace workflow_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using test_support::until;
using test_support::read_file;
using test_support::settle;
using test_support::write_file;
using zelpar::InputMode;
using zelpar::Json;
using zelpar::Task;

// A span's style in words: the colour, the attributes switched on, then "link <target>".
inline std::string describe(const tui::Style& style) {
  std::string out;
  auto add = [&](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  if (style.color) add(style.color->to_string());
  const std::pair<std::uint16_t, const char*> attrs[] = {
      {tui::ATTR_BOLD, "bold"}, {tui::ATTR_DIM, "dim"}, {tui::ATTR_ITALIC, "italic"},
      {tui::ATTR_UNDERLINE, "underline"}, {tui::ATTR_STRIKE, "strike"}, {tui::ATTR_REVERSE, "reverse"}};
  for (const auto& [bit, name] : attrs)
    if (style.attrs_on & bit) add(name);
  if (style.link) add("link " + *style.link);
  return out.empty() ? "default" : out;
}

// Every print while it lives, one entry per print: a plain print as one (style, text) span,
// a styled text as its spans; the prints still reach the application.
class MessageTap {
 public:
  using Spans = std::vector<std::pair<std::string, std::string>>;

  std::vector<Spans> messages;

 private:
  zelpar::ConsoleHooks record() {
    zelpar::ConsoleHooks hooks;
    hooks.print = [this](std::string_view text, std::string_view style) {
      messages.push_back({{std::string(style), std::string(text)}});
    };
    hooks.print_styled = [this](const tui::Text& text) {
      Spans spans;
      for (const auto& span : text.spans()) spans.emplace_back(describe(span.style), span.text);
      messages.push_back(std::move(spans));
    };
    return hooks;
  }

  test_support::PrintTee tee_{record()};
};

class WorkflowTest : public test_support::OperatorAppTest {
 protected:
  WorkflowTest() : OperatorAppTest("zelpar-workflow") {}

  // Types a command line into the editor and submits it with Enter.
  static Async<void> command(tui::Pilot& pilot, const std::string& line) {
    co_await pilot.type(line);
    co_await pilot.press("enter");
  }

  // Waits until the output log holds `needle` (after its first `from` characters).
  Async<bool> wait_for_line(std::string needle, std::size_t from = 0, double seconds = 20) {
    co_return co_await until([&] {
      const std::string text = log_text();
      return text.size() >= from && text.find(needle, from) != std::string::npos;
    }, seconds);
  }
  // Waits until the stand-in has received a model relay request.
  Async<bool> wait_for_model_request(double seconds = 20) {
    co_return co_await until([&] { return model_requests() > 0; }, seconds);
  }
  int model_requests() const {
    int n = 0;
    for (const auto& r : requests_to("functions"))
      n += r.endpoint == "rendolf" || r.endpoint == "zorvil" || r.endpoint == "sarvik";
    return n;
  }

  // The prompt is back: command mode and an enabled, empty editor.
  void expect_prompt_back() {
    EXPECT_EQ(zelpar::get_workflow_state().input_mode, InputMode::COMMAND);
    EXPECT_FALSE(app().input->disabled());
    EXPECT_EQ(app().input->text(), "");
  }
};

}  // namespace workflow_test
