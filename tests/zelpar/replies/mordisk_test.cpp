#include "zelpar/ai/mordisk.hpp"
#include "zelpar/exceptions.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using zelpar::Async;
using zelpar::Json;
using zelpar::ai::mordisk;
using zelpar::ai::start_tool_call_session;
using zelpar::ai::ToolFunc;
namespace rt = platform::runtime;

namespace {

// A tool that counts its runs and answers "ran <n>".
struct CountingTool {
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  ToolFunc as(const std::string& name, bool fail = false) const {
    ToolFunc f{name, {}};
    f.impl.async = [runs = runs, fail](Json) -> Async<Json> {
      ++*runs;
      if (fail) throw std::runtime_error("tool failed");
      co_return Json("ran " + std::to_string(*runs));
    };
    return f;
  }
};

const std::string kBlocked =
    "BLOCKED: Tool calls that are identical to the previous call are not allowed: ";

// Routes the root logger into a buffer for the test's lifetime.
struct CapturedLog {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> previous = spdlog::default_logger();
  CapturedLog() {
    auto logger = std::make_shared<spdlog::logger>("", sink);
    logger->set_level(spdlog::level::trace);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l %v", spdlog::pattern_time_type::local, std::string()));
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous); }
  std::vector<std::string> lines() { return sink->last_formatted(); }
};

}  // namespace

TEST(RepeatBlocking, FourIdenticalCallsRunOnceBlockTwiceThenRaise) {
  CapturedLog log;
  rt::run([]() -> Async<void> {
    start_tool_call_session();
    CountingTool tool;
    const ToolFunc read = tool.as("read_file");
    const Json args = {{"filepath", "a.txt"}};
    const std::string blocked = kBlocked + R"(read_file with parameters {"filepath":"a.txt"}.)";
    Json r1 = co_await mordisk(read, args);
    Json r2 = co_await mordisk(read, args);
    Json r3 = co_await mordisk(read, args);
    EXPECT_EQ(r1, "ran 1");
    EXPECT_EQ(r2, blocked);
    EXPECT_EQ(r3, blocked);
    for (int attempt = 0; attempt < 2; ++attempt) {  // stays at the limit until a reset
      std::string message;
      try {
        co_await mordisk(read, args);
      } catch (const zelpar::ZelparToolCallRepeatError& e) {
        message = e.what();
      }
      EXPECT_EQ(message,
                R"(Repeated tool call limit reached: read_file with parameters {"filepath":"a.txt"}.)");
    }
    EXPECT_EQ(*tool.runs, 1);
    EXPECT_EQ((*zelpar::ai::_TOOL_REPEAT_STATE.get_ptr()).dump(),
              R"({"last_tool":"read_file","last_params_json":"{\"filepath\":\"a.txt\"}","count":5})");
  }());
  std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            R"(warning Repeated tool call detected: read_file with parameters {"filepath":"a.txt"}.)");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[2],
            R"(error Repeated tool call limit reached: read_file with parameters {"filepath":"a.txt"}.)");
}

// Calls are made with named arguments only: g++ 12 mishandles temporaries inside co_await.
TEST(RepeatBlocking, WhatCountsAsTheSameCall) {
  rt::run([]() -> Async<void> {
    start_tool_call_session();
    CountingTool t;
    const ToolFunc kestrum = t.as("kestrum"), abrunk = t.as("abrunk"), loader = t.as("ulbrisca");
    const ToolFunc failing = t.as("uvlarn", true), uvlarn = t.as("uvlarn");
    const Json a = Json::parse(R"({"x": 1, "nested": {"b": [1, {"d": 1, "c": 2}], "a": "é"}})");
    const Json a_reordered =
        Json::parse(R"({"nested": {"a": "é", "b": [1, {"c": 2, "d": 1}]}, "x": 1})");
    const Json a_text = Json::parse(R"({"x": "1", "nested": {"b": [1, {"d": 1, "c": 2}], "a": "é"}})");
    const Json b = {{"x", 2}};

    // A, A (blocked, members in another order), B, A: B and the last A run.
    Json r1 = co_await mordisk(kestrum, a);
    Json r2 = co_await mordisk(kestrum, a_reordered);
    Json r3 = co_await mordisk(kestrum, b);
    Json r4 = co_await mordisk(kestrum, a);
    EXPECT_EQ(r1, "ran 1");
    EXPECT_EQ(r2, kBlocked + R"(kestrum with parameters {"nested":{"a":"\u00e9","b":[1,{"c":2,"d":1}]},"x":1}.)");
    EXPECT_EQ(r3, "ran 2");
    EXPECT_EQ(r4, "ran 3");
    // The same arguments for another tool are another call; so is a value of another type.
    Json r5 = co_await mordisk(abrunk, a);
    Json r6 = co_await mordisk(abrunk, a_text);
    EXPECT_EQ(r5, "ran 4");
    EXPECT_EQ(r6, "ran 5");

    // A failing tool still counts as the previous call: its identical retry is blocked.
    std::string failure;
    try {
      co_await mordisk(failing, b);
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "tool failed");
    Json again = co_await mordisk(failing, b);
    EXPECT_EQ(again, kBlocked + R"(uvlarn with parameters {"x":2}.)");

    // The loader always runs and replaces the record: the call after it is never a repeat.
    const Json load = {{"server_name", "s"}, {"tool_name", "t"}};
    for (int i = 0; i < 5; ++i) co_await mordisk(loader, load);
    EXPECT_EQ(*t.runs, 11);
    Json after = co_await mordisk(uvlarn, b);
    EXPECT_EQ(after, "ran 12");
  }());
}

TEST(RepeatBlocking, McpInvocationsAreKeyedByDigest) {
  rt::run([]() -> Async<void> {
    start_tool_call_session();
    CountingTool t;
    const ToolFunc mcp = t.as("invoke_mcp_tool");
    const Json call = Json::parse(R"({"alias": "mcp__s__t", "arguments": {"q": 1}, "rationale": "r",
                                      "mcp_access_policy": "read_only"})");
    Json other_reason = call;
    other_reason["rationale"] = "another reason";
    Json r1 = co_await mordisk(mcp, call);
    Json r2 = co_await mordisk(mcp, other_reason);
    Json r3 = co_await mordisk(mcp, call);
    Json r4 = co_await mordisk(mcp, call);
    EXPECT_EQ(r1, "ran 1");
    EXPECT_EQ(r2, "ran 2");
    EXPECT_EQ(r3, "ran 3");
    EXPECT_EQ(r4, kBlocked + "invoke_mcp_tool with parameters "
                             "c85c478fb1ab069f2e85e53989e2d29ab5dec95c0f460846175718a195917867.");
  }());
}

namespace {

Async<Json> call_in_task(ToolFunc f, Json args, bool own_session) {
  if (own_session) start_tool_call_session();
  Json r = co_await mordisk(f, args);
  co_return r;
}

Async<Json> in_child_task(const ToolFunc& f, const Json& args, bool own_session) {
  rt::Task task = rt::start_task(call_in_task(f, args, own_session));
  co_await task.wait();
  co_return task.result_as<Json>();
}

}  // namespace

TEST(RepeatBlocking, RecordIsPerRequest) {
  rt::run([]() -> Async<void> {
    CountingTool t;
    const ToolFunc search = t.as("olbrech");
    const Json args = {{"query", "x"}};
    // Never started: the first call creates the record and runs.
    Json r1 = co_await in_child_task(search, args, false);
    EXPECT_EQ(r1, "ran 1");
    EXPECT_EQ(zelpar::ai::_TOOL_REPEAT_STATE.get_ptr(), nullptr);  // set in the child only

    start_tool_call_session();
    Json r2 = co_await mordisk(search, args);
    EXPECT_EQ(r2, "ran 2");
    // A task of the same attempt shares the record and is blocked.
    Json r3 = co_await in_child_task(search, args, false);
    EXPECT_TRUE(r3.get<std::string>().starts_with("BLOCKED"));
    EXPECT_EQ((*zelpar::ai::_TOOL_REPEAT_STATE.get_ptr())["count"], 2);
    // Another request with its own session is not.
    Json r4 = co_await in_child_task(search, args, true);
    EXPECT_EQ(r4, "ran 3");
    EXPECT_EQ((*zelpar::ai::_TOOL_REPEAT_STATE.get_ptr())["count"], 2);
    // A fresh session forgets the previous call.
    start_tool_call_session();
    Json r5 = co_await mordisk(search, args);
    EXPECT_EQ(r5, "ran 4");
  }());
}

TEST(RepeatBlocking, PlainToolsRunOnAWorkerAndBadArgumentsFailAfterRecording) {
  rt::run([]() -> Async<void> {
    start_tool_call_session();
    auto loop_thread = std::this_thread::get_id();
    ToolFunc plain{"read_file", {}};
    plain.impl.plain = [loop_thread](const Json& a) {
      bool on_worker = std::this_thread::get_id() != loop_thread;
      return Json((on_worker ? "worker " : "loop ") + a["filepath"].get<std::string>());
    };
    const Json args = Json::parse(R"({"filepath": "f"})");
    const Json none;
    Json r = co_await mordisk(plain, args);
    EXPECT_EQ(r, "worker f");
    bool refused = false;
    try {
      co_await mordisk(plain, none);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ((*zelpar::ai::_TOOL_REPEAT_STATE.get_ptr())["last_params_json"], "null");
  }());
}

TEST(RepeatBlocking, SerialisedArguments) {
  struct Case {
    Json params;
    const char* expected;
  };
  Json nan_case = {{"v", std::nan("")}, {"i", -INFINITY}, {"p", INFINITY}};
  const Case cases[] = {
      {Json::parse(R"({"b": {"z": 1, "a": [{"y": "é", "x": "😀\u0001\u007f\"\\/"}]}, "a": null,
                       "c": 2.5, "d": true})"),
       R"({"a":null,"b":{"a":[{"x":"\ud83d\ude00\u0001\u007f\"\\/","y":"\u00e9"}],"z":1},"c":2.5,"d":true})"},
      {Json::parse(R"({"é": 1, "z": 2, "Z": 3})"), R"({"Z":3,"z":2,"\u00e9":1})"},
      {Json::parse(R"({"t": "tab\tnl\nbs\bff\fcr\r"})"), R"({"t":"tab\tnl\nbs\bff\fcr\r"})"},
      {Json::object(), "{}"},
      {Json::array({1, -2, 3000000000u}), "[1,-2,3000000000]"},
      {nan_case, R"({"i":"-Infinity","p":"Infinity","v":"NaN"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(zelpar::ai::_serialize_tool_params(c.params), c.expected);

  // Text that is not UTF-8 cannot be JSON: the printed form is used, stable and lossless.
  CapturedLog log;
  Json bad = {{"k", std::string("a\xff\xc3")}};
  std::string printed = zelpar::ai::_serialize_tool_params(bad);
  EXPECT_EQ(printed, R"({"k":"a\xff\xc3"})");
  EXPECT_EQ(zelpar::ai::_serialize_tool_params({{"k", std::string("a\xfe\xc3")}}) == printed, false);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].rfind("debug Failed to JSON serialize tool params; falling back to str: ", 0), 0u);
}
