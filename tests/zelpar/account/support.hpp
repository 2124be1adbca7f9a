// The account commands against the operator stand-in: a signed-in session whose application
// exists but never runs, so the handlers' prints, the spinner text they disable the editor
// with, each giving back of the prompt and the browser calls are recorded directly; the
// billing document, scripted function replies and the analytics events.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/text.hpp"
#include "support/files.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/json.hpp"
#include "zelpar/quimbrel.hpp"
#include "zelpar/state.hpp"
#include "zelpar/utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace account_test {

namespace rt = platform::runtime;
using platform::Async;
using test_support::AnalyticsWatch;
using test_support::Prints;
using zelpar::Json;
namespace fs = std::filesystem;

inline Json text_value(const std::string& s) { return {{"stringValue", s}}; }

// An {"name", "params"} pair of an analytics payload.
inline Json event_of(const Json& payload) {
  const Json& e = payload.at("events").at(0);
  return {{"name", e.at("name")}, {"params", e.value("params", Json::object())}};
}

class AccountTest : public test_support::OperatorTest {
 protected:
  AccountTest() : test_support::OperatorTest("zelpar-account") {}

  void SetUp() override {
    OperatorTest::SetUp();
    dir = test_support::make_temp_dir("zelpar-account-files");
    app = std::make_unique<zelpar::Quimbrel>(zelpar::get_state());
    app->spinner_message.clear();
    // The console's prints, the styled texts whole (for their links), and each time the
    // prompt is given back.
    zelpar::ConsoleHooks hooks = test_support::print_into(printed);
    auto styled = hooks.print_styled;
    hooks.print_styled = [this, styled](const platform::tui::Text& text) {
      styled(text);
      texts.push_back(text);
    };
    hooks.enable_command_input = [this] {
      ++prompts_back;
      app->enable_input();
    };
    zelpar::set_console_hooks(std::move(hooks));
    // BROWSER appends each address it is given to a file.
    browser_log = dir / "browser.log";
    const fs::path browser = dir / "browser";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browser_log.string() << "'\n";
    ::chmod(browser.c_str(), 0755);
    if (const char* b = std::getenv("BROWSER")) old_browser_ = b;
    ::setenv("BROWSER", browser.c_str(), 1);
    uid = sign_in();
  }
  void TearDown() override {
    // Deliveries still under way would otherwise reach the next test's stand-in.
    AnalyticsWatch(stand).payloads();
    if (old_browser_) ::setenv("BROWSER", old_browser_->c_str(), 1);
    else ::unsetenv("BROWSER");
    app.reset();
    OperatorTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The billing document: a balance in dollars and, with `card`, a saved card.
  void billing(std::optional<double> dollars, bool card) {
    Json fields = Json::object();
    if (dollars) fields["balance_musd"] = {{"integerValue", std::to_string(static_cast<long long>(*dollars * 1e6 + 0.5))}};
    if (card) {
      fields["stripe_customer_id"] = text_value("cus_123");
      fields["stripe_payment_method_id"] = text_value("pm_456");
    }
    stand.put_document("billing/" + uid, fields);
  }
  // One scripted answer of a cloud function: {"status", "delay_ms"?, "reply" | "raw_body"}.
  void script(const std::string& function, Json entry) {
    stand.load_script({{"overrides", {{function, Json::array({std::move(entry)})}}}});
  }
  // The payloads the stand-in received for one cloud function.
  std::vector<Json> calls_of(const std::string& function) const {
    std::vector<Json> out;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == function) out.push_back(r.payload);
    return out;
  }
  // The addresses the browser was asked to open. The launch is watched for a moment only,
  // so wait for the file when a call is expected.
  std::vector<std::string> browser_calls(std::size_t expected = 0) const {
    for (int i = 0; i < 500; ++i) {
      auto lines = read_lines();
      if (lines.size() >= expected) return lines;
      ::usleep(10000);
    }
    return read_lines();
  }
  // The events that arrived, as {"name", "params"}.
  std::vector<Json> events(const AnalyticsWatch& watch) const {
    std::vector<Json> out;
    for (const auto& p : watch.payloads()) out.push_back(event_of(p));
    return out;
  }
  void run(Async<void> call) { rt::run(std::move(call)); }
  // The spinner text the last disable_input() set ("" when none did since the last reset).
  std::string disabled_with() {
    std::string text = app->spinner_message;
    app->spinner_message.clear();
    return text;
  }

  std::unique_ptr<zelpar::Quimbrel> app;
  fs::path dir;
  fs::path browser_log;
  std::vector<platform::tui::Text> texts;
  int prompts_back = 0;
  std::string uid;

 private:
  std::vector<std::string> read_lines() const {
    std::vector<std::string> out;
    std::ifstream in(browser_log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::optional<std::string> old_browser_;
};

// The address a styled text links to (the first span with a link), if any.
inline std::optional<std::string> link_of(const platform::tui::Text& text) {
  for (const auto& span : text.spans())
    if (span.style.link) return *span.style.link;
  return std::nullopt;
}

}  // namespace account_test
