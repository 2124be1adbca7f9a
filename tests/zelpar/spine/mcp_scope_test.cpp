// The per-request map of loaded MCP tools through real zandrop calls: null outside a request,
// empty at the start of each, a nested request seeing none and giving the outer map back,
// restored after a failure and a cancellation, and two concurrent requests apart.
#include "support.hpp"

#include "zelpar/ai/dravitch.hpp"
#include "zelpar/ai/zandrop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace spine_test {
namespace {

using namespace zelpar::ai;

const LlmModel CLAUDE = LlmModel::CLAUDE_OPUS_5_5;  // generic adapter

struct Seen {
  std::vector<std::pair<std::string, Json>> maps;  // (prompt, the map at that point)
};

// An adapter that notes the map it finds, publishes one naming its prompt, and then, by the
// prompt: runs a nested request ("outer"), fails ("fail"), waits to be cancelled ("hang"),
// or lets other tasks run first ("a", "b").
Async<AdapterResult> scope_adapter(std::shared_ptr<Seen> seen, std::string prompt) {
  seen->maps.emplace_back(prompt + ":start", current_loaded_dravitch());
  Json mine = {{prompt, {{"server_name", "s"}, {"tool_name", prompt}}}};
  _publish_loaded_dravitch(mine);
  if (prompt == "outer") {
    std::vector<LlmModel> models = {CLAUDE};
    co_await zandrop(models, "inner");
    seen->maps.emplace_back("outer:after-inner", current_loaded_dravitch());
  } else if (prompt == "fail") {
    throw std::runtime_error("adapter failed");
  } else if (prompt == "hang") {
    co_await rt::sleep(600);
  } else if (prompt == "a" || prompt == "b") {
    co_await rt::sleep(0.05);
    seen->maps.emplace_back(prompt + ":end", current_loaded_dravitch());
  }
  co_return AdapterResult{Json::array({"ok"}), Json{{"input_tokens", 1}}};
}

// A signed-in user whose balance covers the calls, so the balance gate lets them through.
class McpScope : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    const std::string uid = sign_in();
    stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "5000000"}}}});
    saved_ = _adapter_table();
    auto seen = seen_;
    _adapter_table().call_generic_llm = [seen](LlmModel, std::string prompt, Json,
                                               std::optional<double>, zelpar::MCPAccessPolicy) {
      return scope_adapter(seen, std::move(prompt));
    };
  }
  void TearDown() override {
    _adapter_table() = saved_;
    OperatorTest::TearDown();
  }
  Json at(const std::string& point) const {
    for (const auto& [name, map] : seen_->maps) {
      if (name == point) return map;
    }
    return "(not reached)";
  }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  AdapterTable saved_;
};

Json only(const std::string& name) { return Json{{name, {{"server_name", "s"}, {"tool_name", name}}}}; }

Async<void> requests(std::shared_ptr<Seen> seen) {
  const std::vector<LlmModel> models = {CLAUDE};
  seen->maps.emplace_back("before", current_loaded_dravitch());
  co_await zandrop(models, "outer");
  seen->maps.emplace_back("after", current_loaded_dravitch());
  bool failed = false;
  try {
    co_await zandrop(models, "fail");
  } catch (const std::exception&) {
    failed = true;
  }
  seen->maps.emplace_back(failed ? "after-failure" : "failure-not-raised", current_loaded_dravitch());

  rt::Task hanging = rt::start_task(zandrop(models, "hang"), "hang");
  co_await rt::sleep(0.05);
  hanging.cancel();
  co_await rt::wait_for(hanging, 5.0);
  seen->maps.emplace_back(hanging.cancelled() ? "after-cancel" : "not-cancelled",
                          current_loaded_dravitch());

  rt::Task a = rt::start_task(zandrop(models, "a"), "a");
  rt::Task b = rt::start_task(zandrop(models, "b"), "b");
  co_await rt::wait_for(a, 5.0);
  co_await rt::wait_for(b, 5.0);
}

TEST_F(McpScope, EachRequestHasItsOwnMap) {
  rt::run(requests(seen_));
  EXPECT_TRUE(at("before").is_null());
  EXPECT_EQ(at("outer:start"), Json::object());
  EXPECT_EQ(at("inner:start"), Json::object());
  EXPECT_EQ(at("outer:after-inner"), only("outer"));
  EXPECT_TRUE(at("after").is_null());
  EXPECT_EQ(at("fail:start"), Json::object());
  EXPECT_TRUE(at("after-failure").is_null());
  EXPECT_TRUE(at("after-cancel").is_null());
  EXPECT_EQ(at("a:end"), only("a"));
  EXPECT_EQ(at("b:end"), only("b"));
}

}  // namespace
}  // namespace spine_test
