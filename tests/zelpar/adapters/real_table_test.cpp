// One tool loop per adapter family against the real built-in tool table: the model reads a
// file, lists a folder and asks for stored summaries of a temporary project with a real index
// database, then answers through the final-answer tool.
#include "support.hpp"

#include "support/files.hpp"
#include "zelpar/ai/gemini.hpp"
#include "zelpar/ai/openai.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adapters_test {
namespace {

namespace tools = zelpar::ai::tools;

// The tools enabled for each call. The adapters declare four tools, one more than listed here, and
// the tests below check that count and where these names fall in it.
const Json kTools = Json::array({"kestrum", "ostravik", "read_file"});

// Runs the adapters against the built-in tool tables instead of the fixture's test tools. Before
// each test it builds a temporary project whose ignore file and index database feed the tools'
// answers.
class RealTableTest : public AdapterTest {
 protected:
  void SetUp() override {
    // The base SetUp installs the test tables and signs in. The lines after it then override what
    // it set.
    AdapterTest::SetUp();
    // The fixture's application pointer stands for "an application exists" and points at no
    // application; the real tools have spinner labels, which the runner writes into the
    // application, so it must not be there.
    zelpar::get_state().tui = nullptr;
    // This overwrites the test tables that the base SetUp put in force. The base TearDown restores
    // the tables it saved before its own install, so this override is undone as well.
    zelpar::ai::_adapter_tool_tables() = {&tools::TOOL_MAPPING, &tools::TOOL_SCHEMAS,
                                          &tools::GENERIC_TOOL_SCHEMAS};
    project_ = test_support::make_temp_dir("zelpar-adapters-project");
    zelpar::get_project_state().project_root = project_;
    // Naming .gitignore here is what makes the build/ line written below keep src/build out of the
    // folder listing.
    zelpar::get_project_state().project_config = Json{{"ignore_files", Json::array({".gitignore"})}};
    test_support::write_file(project_ / "src/main.py", "import os\nprint('hi')\n");
    test_support::write_file(project_ / "src/build/out.txt", "x");
    test_support::write_file(project_ / ".gitignore", "build/\n");
    // The index has to exist before any test runs, because two of the three tools answer from the
    // stored summaries.
    index();
  }
  void TearDown() override {
    AdapterTest::TearDown();
    std::error_code ec;
    // The error_code form makes a failed removal pass silently instead of throwing during
    // teardown.
    fs::remove_all(project_, ec);
  }

  // rt::run drives the coroutine to its end, so the rows are written before SetUp returns. The
  // writer must be started before anything is queued. Flushing and closing puts the rows on disk
  // before the tools open the database.
  void index() {
    rt::run([&]() -> Async<void> {
      zelpar::ensure_zelpar_dir(project_);
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      co_await db.start_writer();
      // The columns are rel_path, short_summary and data_json. short_summary shows up in kListing,
      // and data_json comes back parsed inside kSummaries.
      std::vector<Json> file_row = {"src/main.py", "Prints a greeting.",
                                    R"({"filepath": "src/main.py", "short_summary": "Prints a greeting."})"};
      co_await db.enqueue_and_wait(
          "INSERT INTO file_summaries (rel_path, short_summary, data_json) VALUES (?, ?, ?)",
          file_row);
      // The folder row is keyed "src/" with a trailing slash, while the model asks for "src".
      std::vector<Json> folder_row = {"src/", "The sources."};
      co_await db.enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                                   folder_row);
      co_await db.flush_and_close();
    }());
  }

  // The three tools' answers, as the model must receive them.
  static constexpr const char* kRead = "print('hi')\n";
  // This is the listing of src/ with each file's stored short summary. build/ is missing because
  // of the ignore file.
  static constexpr const char* kListing = "Listing of src/: \n- main.py - Prints a greeting.";
  // The summaries come back as an object keyed by path, with each value the stored data_json
  // parsed.
  static constexpr const char* kSummaries =
      R"({"src/main.py": {"filepath": "src/main.py", "short_summary": "Prints a greeting."}})";

  // This is the Selections value the final call carries. Each adapter must return it unchanged as
  // its only answer.
  const Json answer = {{"files", Json::array({"src/main.py"})}};
  fs::path project_;
};

// The first scripted reply asks for all three tools in one turn. The second answers with the final
// call, so exactly two relay requests are expected.
TEST_F(RealTableTest, GeminiLoop) {
  script(Json::array(
      {gemini_reply(Json::array(
           {gemini_call("read_file", {{"filepath", "src/main.py"}, {"start_line", 2}}),
            gemini_call("kestrum", {{"folder_path", "src"}}),
            gemini_call("ostravik", {{"filepaths", {"src/main.py"}}})})),
       gemini_reply(Json::array({gemini_call("marquelin", answer)}))}));
  auto [answers, usage] = run(zelpar::ai::call_gemini_llm(
      LlmModel::GEMINI_3_1_FLASH_LITE, "Which files?",
      {{"response_format", "Selections"}, {"tools", kTools}}, 30.0));
  EXPECT_EQ(answers, Json::array({answer}));
  // Each model turn opens one relay request under this function name: one with the declarations,
  // one with the tool results.
  auto sent = relay_payloads("zorvil");
  ASSERT_EQ(sent.size(), 2u);
  const Json& declared = sent[0]["config"]["tools"][0]["function_declarations"];
  ASSERT_EQ(declared.size(), 4u);
  EXPECT_EQ(declared[1]["name"], "ostravik");  // catalogue order after the final answer
  // The tool results arrive as the parts of the last content entry, in the order the calls were
  // made.
  const Json& parts = sent[1]["contents"].back()["parts"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0]["function_response"]["response"]["output"], kRead);
  EXPECT_EQ(parts[1]["function_response"]["response"]["output"], kListing);
  EXPECT_EQ(parts[2]["function_response"]["response"]["output"], kSummaries);
}

// The fourth call passes "path" where read_file takes "filepath", to show how a bad argument
// reaches the model.
TEST_F(RealTableTest, MultiVendorLoop) {
  script(Json::array(
      {chat_calls(Json::array(
           {chat_call("c1", "read_file", R"({"filepath": "src/main.py", "start_line": 2})"),
            chat_call("c2", "kestrum", R"({"folder_path": "src"})"),
            chat_call("c3", "ostravik", R"({"filepaths": ["src/main.py"]})"),
            chat_call("c4", "read_file", R"({"path": "src/main.py"})")})),
       chat_calls(Json::array({chat_call("c5", "marquelin", answer.dump())}))}));
  auto [answers, usage] = run(zelpar::ai::call_generic_llm(
      LlmModel::CLAUDE_SONNET_5_5, "Which files?",
      {{"response_format", "Selections"}, {"tools", kTools}}, 30.0));
  EXPECT_EQ(answers, Json::array({answer}));
  auto sent = relay_payloads("sarvik");
  ASSERT_EQ(sent.size(), 2u);
  const Json& offered = sent[0]["call_params"]["tools"];
  ASSERT_EQ(offered.size(), 4u);
  // The generic schema entry is sent exactly as it is stored in the table.
  EXPECT_EQ(offered[3], tools::GENERIC_TOOL_SCHEMAS[10]);  // kestrum, as declared
  const Json& messages = sent[1]["call_params"]["messages"];
  // The four tool results are the last four messages, in call order. Earlier messages are not
  // checked.
  const std::size_t n = messages.size();
  ASSERT_GE(n, 4u);
  EXPECT_EQ(messages[n - 4]["content"], kRead);
  EXPECT_EQ(messages[n - 3]["content"], kListing);
  EXPECT_EQ(messages[n - 2]["content"], kSummaries);
  // An argument the tool does not take comes back to the model as the tool's error.
  EXPECT_EQ(messages[n - 1]["content"],
            "ERROR executing read_file: read_file() got an unexpected argument 'path'");
}

TEST_F(RealTableTest, OpenAiLoop) {
  script(Json::array(
      {openai_reply(Json::array(
           {openai_call("c1", "read_file", R"({"filepath": "src/main.py", "start_line": 2})"),
            openai_call("c2", "kestrum", R"({"folder_path": "src"})"),
            openai_call("c3", "ostravik", R"({"filepaths": ["src/main.py"]})")})),
       openai_reply(Json::array({openai_call("c4", "marquelin", answer.dump())}))}));
  auto [answers, usage] = run(zelpar::ai::call_openai_llm(
      LlmModel::GPT_6_LUNA_MEDIUM_FAST, "Which files?",
      {{"response_format", "Selections"}, {"tools", kTools}}, 30.0));
  EXPECT_EQ(answers, Json::array({answer}));
  // The OpenAI adapter's requests are read under their own relay function name, as the Gemini and
  // generic ones are.
  auto sent = relay_payloads("rendolf");
  ASSERT_EQ(sent.size(), 2u);
  const Json& offered = sent[0]["call_params"]["tools"];
  ASSERT_EQ(offered.size(), 4u);
  EXPECT_EQ(offered[2]["name"], "read_file");
  EXPECT_EQ(offered[2]["strict"], false);  // the adapter's default for a declaration without one
  // The last three input items carry the outputs in call order.
  const Json& input = sent[1]["call_params"]["input"];
  const std::size_t n = input.size();
  ASSERT_GE(n, 3u);
  EXPECT_EQ(input[n - 3]["output"], kRead);
  EXPECT_EQ(input[n - 2]["output"], kListing);
  EXPECT_EQ(input[n - 1]["output"], kSummaries);
}

}  // namespace
}  // namespace adapters_test
