// The tool-call runner around the repeat rules: spinner labels, worker threads for plain
// tools, the output cap, and what passes through.
#include "support.hpp"

#include "zelpar/ai/mordisk.hpp"
#include "zelpar/exceptions.hpp"
#include "zelpar/quimbrel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace spine_test {
namespace {

using zelpar::ai::mordisk;
using zelpar::ai::start_tool_call_session;
using zelpar::ai::ToolFunc;

// A tool that answers `result` (default: "done") and counts its runs.
ToolFunc tool(const std::string& name, Json result = "done", std::shared_ptr<int> runs = nullptr) {
  ToolFunc f{name, {}};
  f.impl.async = [result, runs](Json) -> Async<Json> {
    if (runs) ++*runs;
    co_return result;
  };
  return f;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One call in a fresh attempt.
Json run_once(const ToolFunc& f, const Json& args) {
  return rt::run([&]() -> Async<Json> {
    start_tool_call_session();
    Json r = co_await mordisk(f, args);
    co_return r;
  }());
}

// A session with an application (not running) whose spinner action the runner sets.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::use_temp_state_home("zelpar-spine-state");
    zelpar::reset_state();
    app_ = std::make_unique<zelpar::Quimbrel>(zelpar::get_state());
  }
  void TearDown() override {
    app_.reset();
    zelpar::reset_state();
  }
  std::optional<std::string>& action() { return app_->spinner_action; }
  std::unique_ptr<zelpar::Quimbrel> app_;
};

TEST_F(Runner, LabelsFilledFromTheArguments) {
  const std::string forty = "echo one two three\nfour five six seven e";  // 40 characters
  ASSERT_EQ(forty.size(), 40u);
  const std::string long_folder(80, 'd');
  struct Case {
    const char* tool;
    Json args;
    std::string label;
  };
  const Case cases[] = {
      {"read_file", {{"filepath", "src/zelpar/ai/zandrop.cpp"}}, "reading zandrop.cpp"},
      {"write_file", {{"filepath", "notes.md"}}, "writing notes.md"},
      {"kestrum", {{"folder_path", long_folder}}, "listing " + long_folder},
      {"uvlarn", {{"command", forty}}, "executing `echo one two three four five s...`"},
      {"elvorask", {{"command", "ls"}}, "executing `ls`"},
      {"ostravik", {{"filepaths", {"a", "b"}}}, "scanning codebase index"},
      {"olbrech", {{"query", "exactly thirty characters long"}}, "googling \"exactly thirty characters long\""},
      {"holvane", {{"url", "https://example.com/a/very/long/path?q=1"}}, "fetching https://example.com/a/very/lon..."},
      {"ulbrisca", {{"server_name", "github"}, {"tool_name", "search"}}, "loading search from github"},
      {"xandrel", {{"server", "docs"}, {"uri", "x"}}, "reading resource from docs"},
      // Code points, not bytes, are counted.
      {"prindavel", {{"query", repeat("\u00e9", 31)}},
       "searching MCP tools for \"" + repeat("\u00e9", 30) + "...\""},
      // A missing argument fills its field with nothing.
      {"abrunk", Json::object(), "deleting "},
  };
  for (const Case& c : cases) {
    action().reset();
    EXPECT_EQ(run_once(tool(c.tool), c.args), "done");
    EXPECT_EQ(action(), c.label) << c.tool;
  }
  // The launch-goal tool has no label: the spinner keeps the last one.
  action() = "listing src";
  EXPECT_EQ(run_once(tool("kivvenar"), {{"goal", "Add a README"}}), "done");
  EXPECT_EQ(action(), "listing src");
}

TEST_F(Runner, UnlabelledOrUnlabellableCallsLeaveTheLabelAndStillRun) {
  auto runs = std::make_shared<int>(0);
  struct Case {
    const char* tool;
    Json args;
  };
  const Case cases[] = {
      {"akvennor", {{"hours", 2}}},                        // no template
      {"invoke_mcp_tool", {{"alias", "mcp__s__t"}}},       // the bridge sets its own
      {"uvlarn", {{"command", 5}}},                        // not text
      {"uvlarn", {{"command", nullptr}}},
      {"read_file", {{"filepath", "a"}, {"query", true}}},  // every field is built
  };
  for (const Case& c : cases) {
    action() = "previous";
    EXPECT_EQ(run_once(tool(c.tool, "done", runs), c.args), "done") << c.tool;
    EXPECT_EQ(action(), "previous") << c.tool;
  }
  EXPECT_EQ(*runs, 5);

  // Arguments that are no map: the call is refused after it was recorded, label untouched.
  action() = "previous";
  EXPECT_THROW(run_once(tool("read_file", "done", runs), Json(nullptr)), std::invalid_argument);
  EXPECT_EQ(action(), "previous");
  EXPECT_EQ(*runs, 5);

  // No application at all: the tool runs.
  app_.reset();
  EXPECT_EQ(run_once(tool("read_file", "done", runs), {{"filepath", "a"}}), "done");
  EXPECT_EQ(*runs, 6);
}

TEST(PlaceholderTest, TemplatesAndShortening) {
  using zelpar::ai::_process_action_placeholders;
  using zelpar::ai::_sanitize_arg;
  const Json args = {{"filepath", "x/y.txt"}, {"query", "q"}};
  EXPECT_EQ(_process_action_placeholders("open {file} for {query}", args), "open y.txt for q");
  EXPECT_EQ(_process_action_placeholders("no fields", args), "no fields");
  EXPECT_EQ(_process_action_placeholders("{file} and {unknown}", args), "{file} and {unknown}");
  EXPECT_EQ(_process_action_placeholders("missing {cmd}!", args), "missing !");
  EXPECT_THROW(_process_action_placeholders("broken {file", args), std::invalid_argument);

  EXPECT_EQ(_sanitize_arg(std::string(30, 'a')), std::string(30, 'a'));
  EXPECT_EQ(_sanitize_arg(std::string(31, 'a')), std::string(30, 'a') + "...");
  EXPECT_EQ(_sanitize_arg("a\nb\n"), "a b ");
  EXPECT_EQ(_sanitize_arg(""), "");
}

TEST(OutputCapTest, LongResultsAreReplacedExceptTheLoaders) {
  const std::string oversize =
      "Tool output is over 50000 characters, modify your request to reduce the output length.";
  EXPECT_EQ(zelpar::ai::_oversize_text(), oversize);
  const std::string at_limit = repeat("\u00e9", 50000);  // 100000 bytes, 50000 characters
  const std::string over = at_limit + "x";
  EXPECT_EQ(run_once(tool("read_file", at_limit), {{"filepath", "a"}}), at_limit);
  EXPECT_EQ(run_once(tool("read_file", over), {{"filepath", "a"}}), oversize);
  EXPECT_EQ(run_once(tool("ulbrisca", over), {{"server_name", "s"}}), over);

  // A record is measured by its printed form and comes back whole when that fits.
  const Json record = {{"content", std::string(49000, 'r')}, {"ok", true}};
  EXPECT_EQ(run_once(tool("ostravik", record), Json::object()), record);
  const Json big = {{"content", std::string(50000, 'r')}};
  EXPECT_EQ(run_once(tool("ostravik", big), Json::object()), oversize);

  // A plain tool is capped the same way.
  ToolFunc plain{"read_file", {}};
  plain.impl.plain = [over](const Json&) { return Json(over); };
  EXPECT_EQ(run_once(plain, {{"filepath", "b"}}), oversize);
}

const platform::runtime::ContextVar<std::string> kRequestTag{"spine_test_request_tag"};

TEST(WorkerTest, PlainToolsRunOffTheLoopWithTheCallersValues) {
  // The tool blocks until a task on the loop releases it: only possible when the loop is free.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const auto loop_thread = std::this_thread::get_id();
  ToolFunc plain{"read_file", {}};
  plain.impl.plain = [released, loop_thread](const Json& args) {
    bool ok = released.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return Json{{"thread", std::this_thread::get_id() == loop_thread ? "loop" : "worker"},
                {"released", ok},
                {"tag", kRequestTag.get()},
                {"file", args["filepath"]}};
  };
  Json result = rt::run([&]() -> Async<Json> {
    start_tool_call_session();
    auto tag = kRequestTag.set("request-7");
    auto releaser = [release]() -> Async<void> {
      co_await rt::sleep(0.02);
      release->set_value();
    };
    rt::Task t = rt::start_task(releaser(), "releaser");
    const Json args = {{"filepath", "f.txt"}};
    Json r = co_await mordisk(plain, args);
    co_await t.wait();
    co_return r;
  }());
  EXPECT_EQ(result, (Json{{"thread", "worker"}, {"released", true}, {"tag", "request-7"}, {"file", "f.txt"}}));
}

TEST(WorkerTest, CancellationWaitsForTheToolAndFailuresPassThrough) {
  // Cancelled while a plain tool runs: the tool may read the caller's frame, so the caller
  // sees the cancellation once the tool has ended.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ToolFunc slow{"uvlarn", {}};
  slow.impl.plain = [started, finished](const Json&) {
    started->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished->store(true);
    return Json("late");
  };
  auto call = [slow]() -> Async<Json> {
    start_tool_call_session();
    const Json args = {{"command", "sleep"}};
    Json r = co_await mordisk(slow, args);
    co_return r;
  };
  bool finished_first = false;
  std::string outcome = rt::run([&]() -> Async<std::string> {
    rt::Task t = rt::start_task(call(), "slow tool");
    while (!started->load()) co_await rt::sleep(0.002);
    t.cancel();
    while (!t.done()) co_await rt::sleep(0.005);
    finished_first = finished->load();
    co_return t.cancelled() ? "cancelled" : "finished";
  }());
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_TRUE(finished_first);

  // The tool's own failures, the chat abort among them, reach the adapter unchanged.
  ToolFunc launch{"kivvenar", {}};
  launch.impl.async = [](Json) -> Async<Json> {
    throw zelpar::ZelparAbortChat("goal launched");
    co_return nullptr;
  };
  std::exception_ptr error = rt::run([&]() -> Async<std::exception_ptr> {
    start_tool_call_session();
    const Json args = {{"goal", "g"}};
    std::exception_ptr e = co_await error_of(mordisk(launch, args));
    co_return e;
  }());
  EXPECT_NE(zelpar::find_in_chain<zelpar::ZelparAbortChat>(error), nullptr);
  EXPECT_EQ(message_of(error), "goal launched");
}

}  // namespace
}  // namespace spine_test
