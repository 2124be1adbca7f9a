// Test support for the MCP search and resource tools: a signed-in session with a balance at the
// operator stand-in (whose match rules play the search models), a temporary HOME and project,
// MCP servers either put straight into the session record or named in a trusted
// ".zelpar/mcp.json" for the application on the headless back end.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "platform/tui/tui.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_app.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_mcp_trust.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_operator_app.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/dravitch.hpp"
#include "zelpar/dovrelin.hpp"
#include "zelpar/env.hpp"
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

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)            \
  do {                                       \
    if (!(condition)) {                      \
      ADD_FAILURE() << "false: " #condition; \
      co_return;                             \
    }                                        \
  } while (0)

namespace mcp_search_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace tui = platform::tui;
using platform::Async;
using zelpar::Json;
using zelpar::Task;

inline const std::string kModules =
    std::string(MCP_SERVERS_DIR) + "/node_modules/@modelcontextprotocol/";

// A normalised stdio definition of the scriptable server with `args`.
inline Json fake_server(std::vector<std::string> args = {}) {
  return {{"type", "stdio"}, {"command", MCP_FAKE_SERVER}, {"args", std::move(args)},
          {"env", Json::object()}};
}

// A registry entry as discovery makes it (the hint only when given).
inline Json entry(const std::string& server, const std::string& tool,
                  const std::string& description = "", Json hint = nullptr) {
  Json e = {{"server_name", server}, {"tool_name", tool}, {"description", description}};
  if (!hint.is_null()) e["read_only_hint"] = hint;
  return e;
}

// The model's answers as the first search model gives them.
inline Json tool_candidate(const std::string& server, const std::string& tool, Json guess) {
  return {{"server_name", server}, {"tool_name", tool}, {"read_only_guess", std::move(guess)}};
}
inline Json resource_candidate(const std::string& server, const std::string& uri) {
  return {{"server_name", server}, {"uri", uri}};
}

class SearchTest : public test_support::OperatorAppTest {
 protected:
  SearchTest() : OperatorAppTest("zelpar-mcp-search") {}

  void SetUp() override {
    OperatorAppTest::SetUp();
    zelpar::get_state().cli_options["no_index"] = true;
    sign_in_with_balance(10);
  }

  void TearDown() override {
    // No server program may outlive its test.
    rt::run(zelpar::get_state().dovrelin_manager->aclose(3.0));
    zelpar::ai::_mcp_call_timeout_seconds() = zelpar::MCP_TIMEOUT_SECONDS;
    OperatorAppTest::TearDown();
  }

  // ".zelpar/mcp.json" naming `servers` (as the file spells them), trusted.
  void write_config(const Json& servers) {
    test_support::write_file(project_ / ".zelpar" / "mcp.json", Json{{"mcpServers", servers}}.dump(2));
    test_support::trust_project_mcp_servers(project_);
  }

  // The search model answers `candidates` to up to `count` requests holding `marker`.
  void answer(const std::string& marker, Json candidates, int count = 1) {
    Json reply = test_support::openai_marquelin({{"candidates", std::move(candidates)}});
    stand.load_script(Json{{"replies", Json::array({test_support::matching(std::move(reply), marker, count)})}});
  }
  // Every model fails on requests holding `marker`.
  void fail_models(const std::string& marker) {
    stand.load_script(Json{{"replies", Json::array({{{"match", marker}, {"count", 1000}, {"status", 500},
                                                      {"reply", {{"error", "model down"}}}}})}});
  }
  // The model answers `record` (any shape) through the final-answer tool.
  void answer_raw(const std::string& marker, Json record, int count = 1000) {
    Json reply = test_support::openai_marquelin(std::move(record));
    stand.load_script(Json{{"replies", Json::array({test_support::matching(std::move(reply), marker, count)})}});
  }

  // The prompts of the model requests that held `marker`, in order: every text of the payload.
  std::vector<std::string> prompts_holding(const std::string& marker) const {
    std::vector<std::string> out;
    for (const auto& r : stand.requests()) {
      if (r.service != "functions" || r.endpoint == "analytics") continue;
      std::string all;
      std::function<void(const Json&)> walk = [&](const Json& v) {
        if (v.is_string()) all += v.get<std::string>() + "\n";
        else if (v.is_structured())
          for (const auto& x : v) walk(x);
      };
      walk(r.payload);
      if (all.find(marker) != std::string::npos) out.push_back(all);
    }
    return out;
  }
  int model_requests() const {
    int n = 0;
    for (const auto& r : stand.requests())
      n += r.service == "functions" && (r.endpoint == "rendolf" || r.endpoint == "sarvik" || r.endpoint == "zorvil");
    return n;
  }

  // Runs `call` on the loop.
  template <class T>
  T run(Async<T> call) {
    return rt::run(std::move(call));
  }

};

}  // namespace mcp_search_test
