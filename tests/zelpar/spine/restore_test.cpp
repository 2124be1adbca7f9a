// What a failed model attempt's tools changed is restored before the next model starts, and
// only that: a real Gemini tool loop against the operator stand-in editing a real file through
// the exact-edit tool, and two model calls at once in sibling tasks.
#include "support.hpp"

#include "support/files.hpp"
#include "zelpar/ai/generic.hpp"
#include "zelpar/ai/tools/ravostel.hpp"
#include "zelpar/checkpoints.hpp"
#include "zelpar/exceptions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace spine_test {
namespace {

using namespace zelpar::ai;

Json gemini_parts(Json parts) {
  return {{"function", "zorvil"},
          {"reply",
           {{"payload",
             {{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", std::move(parts)}}},
                                           {"finish_reason", "STOP"}}})},
              {"zelpar_billing", {{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0.0}}}}}}}};
}
Json gemini_call(const std::string& name, Json args) {
  return gemini_parts(Json::array({{{"function_call", {{"name", name}, {"args", std::move(args)}}}}}));
}

Json string_params(const std::vector<std::string>& names) {
  Json props = Json::object();
  for (const auto& n : names) props[n] = {{"type", "string"}};
  return {{"type", "object"}, {"properties", props}, {"required", names}};
}

// A session at the operator stand-in with a temporary project holding a.txt and b.txt.
class Restore : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    test_support::use_temp_state_home("zelpar-restore-state");
    project_ = test_support::make_temp_dir("zelpar-restore-project");
    zelpar::get_project_state().project_root = project_;
    zelpar::get_workflow_state().issue = {{"modified_files", Json::array()}};
    zelpar::discard_checkpoints();
    test_support::write_file(project_ / "a.txt", "original a\n");
    test_support::write_file(project_ / "b.txt", "original b\n");
    const std::string uid = sign_in();
    stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "5000000"}}}});
  }
  void TearDown() override {
    zelpar::discard_checkpoints();
    OperatorTest::TearDown();
    fs::remove_all(project_);
  }
  std::string content(const std::string& file) { return test_support::read_file(project_ / file); }

  fs::path project_;
  Neighbours seen{stand};
};

TEST_F(Restore, AFailedModelsEditIsUndoneBeforeTheNextModelStarts) {
  // The table in force holds the real exact-edit tool and a tool that reports a file's bytes.
  tools::ToolMapping mapping;
  mapping["ravostel"].plain = [](const Json& a) -> Json {
    return tools::ravostel(a.at("filepath"), a.at("old_string"), a.at("new_string"),
                           a.value("expected_replacements", Json(nullptr)));
  };
  auto peeked = std::make_shared<std::vector<std::string>>();
  mapping["peek"].plain = [this, peeked](const Json& a) -> Json {
    peeked->push_back(content(a.at("filepath")));
    return peeked->back();
  };
  Json schemas = Json::array(
      {{{"name", "ravostel"}, {"description", "Edit."}, {"parameters", string_params({"filepath", "old_string", "new_string"})}},
       {{"name", "peek"}, {"description", "Peek."}, {"parameters", string_params({"filepath"})}}});
  Json generic_schemas = Json::array();
  const AdapterToolTables saved = _adapter_tool_tables();
  _adapter_tool_tables() = {&mapping, &schemas, &generic_schemas};

  stand.load_script(Json{
      {"replies",
       Json::array({gemini_call("ravostel", {{"filepath", "a.txt"}, {"old_string", "original"}, {"new_string", "edited"}}),
                    {{"function", "zorvil"}, {"status", 400}, {"reply", {{"error", "the model broke"}}}},
                    gemini_call("peek", {{"filepath", "a.txt"}}),
                    gemini_parts(Json::array({{{"text", "done"}}}))})}});
  const Json params = {{"tools", Json::array({"ravostel", "peek"})}};
  std::string outcome = rt::run(outcome_of(
      zandrop({LlmModel::GEMINI_3_8_FLASH_HIGH, LlmModel::GEMINI_3_8_FLASH_MEDIUM}, "Edit a.txt", params)));
  _adapter_tool_tables() = saved;

  EXPECT_EQ(outcome, "ok");
  // The edit was made and answered, then undone before the second model looked.
  auto sent = relay_requests();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent[1].payload.dump().find("Successfully performed 1 replacements in 'a.txt'."),
            std::string::npos);
  EXPECT_EQ(*peeked, std::vector<std::string>{"original a\n"});
  EXPECT_EQ(content("a.txt"), "original a\n");
  EXPECT_EQ(seen.log.root(spdlog::level::warn).size(), 1u);
}

TEST_F(Restore, AFailedCallRestoresNothingASiblingCallChanged) {
  ScriptedAdapters adapters;
  auto edited = std::make_shared<int>(0);
  // Each call's tool edits its own file on a worker thread while both calls are open; the
  // first then fails, after the second's edit.
  auto edit = [edited](std::string file, std::string old_text, int wait_for) {
    return [edited, file, old_text, wait_for]() -> Async<void> {
      auto tool = [file, old_text] { return tools::ravostel(file, old_text, "changed"); };
      std::string answer = co_await rt::to_thread(tool);
      EXPECT_EQ(answer, "Successfully performed 1 replacements in '" + file + "'.");
      ++*edited;
      while (*edited < wait_for) co_await rt::sleep(0.002);
    };
  };
  Outcome failing = fail(zelpar::ZelparError("relay down"));
  failing.during = edit("a.txt", "original a", 2);
  Outcome answering = answer(Json::array({"fine"}));
  answering.during = edit("b.txt", "original b", 1);
  adapters.on("CLAUDE_OPUS_5_5", failing);
  adapters.on("GROK_4_6_MEDIUM", answering);

  rt::run([&]() -> Async<void> {
    rt::Task first = rt::start_task(
        outcome_of(zandrop({LlmModel::CLAUDE_OPUS_5_5}, "one")), "first call");
    rt::Task second = rt::start_task(
        outcome_of(zandrop({LlmModel::GROK_4_6_MEDIUM}, "two")), "second call");
    co_await first.wait();
    co_await second.wait();
    EXPECT_EQ(first.result_as<std::string>(), "relay down");
    EXPECT_EQ(second.result_as<std::string>(), "ok");
  }());
  EXPECT_EQ(content("a.txt"), "original a\n");
  EXPECT_EQ(content("b.txt"), "changed\n");
}

}  // namespace
}  // namespace spine_test
