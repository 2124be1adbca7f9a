// Test support for the vendor adapters: a signed-in session pointed at the local operator
// stand-in (whose scripted relay replies play the models), a small tool table put in force for
// the adapters, the console and the logs captured, and builders of vendor replies.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "support/vendor_replies.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/mordisk.hpp"
#include "zelpar/ai/wivdorin.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace adapters_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using zelpar::Json;
using zelpar::LlmModel;

// The root logger and the named loggers, every level.
using test_support::LogCapture;

// ---- the test tool table -----------------------------------------------------------------

// Three built-in tools and one that is in the tables but never enabled by the tests:
//   echo_tool(text)   -> "echo: <text>"
//   silent_tool()     -> nothing
//   broken_tool()     -> raises "disk on fire"
//   other_tool()      -> "other"
struct TestTools {
  zelpar::ai::tools::ToolMapping mapping;
  Json schemas = Json::array();
  Json generic_schemas = Json::array();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Json>> calls = std::make_shared<std::vector<Json>>();

  TestTools() {
    auto record = [m = mutex, c = calls](const std::string& name, const Json& args) {
      std::lock_guard<std::mutex> lock(*m);
      c->push_back({{"tool", name}, {"args", args}});
    };
    mapping["echo_tool"].plain = [record](const Json& args) -> Json {
      record("echo_tool", args);
      return "echo: " + args.value("text", std::string());
    };
    mapping["silent_tool"].plain = [record](const Json& args) -> Json {
      record("silent_tool", args);
      return nullptr;
    };
    mapping["broken_tool"].plain = [record](const Json& args) -> Json {
      record("broken_tool", args);
      throw std::runtime_error("disk on fire");
    };
    mapping["other_tool"].plain = [](const Json&) -> Json { return "other"; };

    Json echo_params = {
        {"type", "object"},
        {"properties", {{"text", {{"type", "string"}, {"description", "What to echo."}}}}},
        {"required", Json::array({"text"})},
        {"additionalProperties", false}};
    Json no_params = {{"type", "object"},
                      {"properties", Json::object()},
                      {"required", Json::array()},
                      {"additionalProperties", false}};
    add("other_tool", "A tool the tests never enable.", no_params);
    add("echo_tool", "Echoes its text.", echo_params);
    add("silent_tool", "Returns nothing.", no_params);
    add("broken_tool", "Always fails.", no_params);
  }

  void add(const std::string& name, const std::string& description, const Json& params) {
    schemas.push_back(
        {{"name", name}, {"description", description}, {"parameters", params}, {"strict", true}});
    generic_schemas.push_back({{"type", "function"},
                               {"function",
                                {{"name", name},
                                 {"description", description},
                                 {"parameters", params},
                                 {"strict", true}}}});
  }

  std::vector<Json> recorded() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return *calls;
  }
};

// ---- vendor replies (relay script entries), shared with other test folders ---------------

using test_support::billing;
using test_support::chat_call;
using test_support::chat_calls;
using test_support::chat_reply;
using test_support::chat_text;
using test_support::gemini_call;
using test_support::gemini_reply;
using test_support::gemini_text;
using test_support::openai_call;
using test_support::openai_message;
using test_support::openai_reply;
using test_support::relay_reply;

// ---- the fixture -------------------------------------------------------------------------

// A signed-in session pointed at the operator stand-in, with the test tools in force for the
// adapters and an application to print to.
class AdapterTest : public test_support::OperatorTest {
 protected:
  AdapterTest() : OperatorTest("zelpar-adapters") {}

  void SetUp() override {
    OperatorTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();
    saved_tables_ = zelpar::ai::_adapter_tool_tables();
    zelpar::ai::_adapter_tool_tables() = {&tools.mapping, &tools.schemas, &tools.generic_schemas};
    sign_in();
  }

  void TearDown() override {
    zelpar::ai::_adapter_tool_tables() = saved_tables_;
    OperatorTest::TearDown();
  }

  void script(Json replies) { stand.load_script(Json{{"replies", std::move(replies)}}); }

  // Runs `body` to its end on the loop, inside a model attempt's per-request state (as the
  // model call layer sets it up before calling an adapter).
  template <class T>
  T run(Async<T> body) {
    return rt::run(in_attempt(std::move(body)));
  }

  template <class T>
  static Async<T> in_attempt(Async<T> body) {
    zelpar::ai::start_tool_call_session();
    zelpar::ai::start_marquelin_session();
    co_return co_await std::move(body);
  }

  // What `body` ended with: "ok" or the error's message.
  template <class T>
  std::string failure_of(Async<T> body) {
    return rt::run(failure_text(in_attempt(std::move(body))));
  }
  template <class T>
  static Async<std::string> failure_text(Async<T> body) {
    try {
      co_await std::move(body);
      co_return "ok";
    } catch (const std::exception& e) {
      co_return e.what();
    }
  }

  // The relay request records the stand-in opened for `function`, in order.
  std::vector<Json> relay_payloads(const std::string& function) const {
    std::vector<Json> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == function) out.push_back(r.payload);
    return out;
  }

  bool printed_line(const std::string& text, const std::string& style) const {
    for (const auto& [t, s] : printed)
      if (t == text && s == style) return true;
    return false;
  }

  TestTools tools;

 private:
  zelpar::ai::AdapterToolTables saved_tables_{};
};

// Keeps the adapters' relays as they were and puts them back when it ends.
class RelayGuard {
 public:
  RelayGuard() : saved_(zelpar::ai::_adapter_relays()) {}
  ~RelayGuard() { zelpar::ai::_adapter_relays() = saved_; }
  RelayGuard(const RelayGuard&) = delete;
  RelayGuard& operator=(const RelayGuard&) = delete;

 private:
  zelpar::ai::AdapterRelays saved_;
};

// ---- golden files ------------------------------------------------------------------------

// Compares `actual` with the golden file (member order included). With ZELPAR_UPDATE_GOLDEN
// set the file is written instead.
inline void expect_golden(const std::string& name, const Json& actual) {
  fs::path path = fs::path(ZELPAR_SOURCE_DIR) / "tests/zelpar/adapters/golden" / name;
  if (std::getenv("ZELPAR_UPDATE_GOLDEN")) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << actual.dump(2) << "\n";
    return;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(Json::parse(ss.str()).dump(2), actual.dump(2)) << "golden file " << name;
}

}  // namespace adapters_test
