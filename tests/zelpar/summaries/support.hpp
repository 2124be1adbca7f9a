// Test support for the file summaries: a project folder of real files as the session's
// project, a signed-in session with a balance at the operator stand-in, the index database
// read back, and the models' answers as match rules of the stand-in's script.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/plonvia.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// gtest's ASSERT_* return, which a coroutine cannot.
#define CO_ASSERT_EQ(a, b)        \
  do {                            \
    EXPECT_EQ(a, b);              \
    if (!((a) == (b))) co_return; \
  } while (0)

namespace summaries_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using test_support::LogCapture;
using zelpar::Json;

// A text of exactly `n` tokens ("hello", then " hello" n - 1 times).
inline std::string tokens_text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? " hello" : "hello";
  return s;
}

// The record a model gives for one file.
inline Json file_answer(const std::string& short_summary) {
  return {{"summary", "Summary: " + short_summary},
          {"short_summary", short_summary},
          {"dependencies", Json::array()},
          {"functions", Json::array({{{"name", "main"}, {"summary", "Entry point."}}})}};
}
inline Json extended_answer(const std::string& filepath, const std::string& short_summary) {
  Json r = file_answer(short_summary);
  r["filepath"] = filepath;
  return r;
}

// A project of real files as the session's project, in a signed-in session with $5.00.
class ProjectTest : public test_support::OperatorTest {
 protected:
  ProjectTest() : OperatorTest("zelpar-summaries") {}

  void SetUp() override {
    OperatorTest::SetUp();
    zelpar::get_state().tui = test_support::fake_app();
    uid = sign_in();
    stand.put_document("billing/" + uid, {{"balance_musd", {{"integerValue", "5000000"}}}});
    root = test_support::fresh_test_dir("zelpar-summaries-project");
    zelpar::get_project_state().project_root = root;
  }
  void TearDown() override {
    OperatorTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root / rel).parent_path());
    test_support::write_file(root / rel, bytes);
  }
  void list(std::vector<std::string> files) { zelpar::get_project_state().project_files = std::move(files); }
  fs::path db_path() const { return root / zelpar::SUMMARIES_DB; }

  // Every row of file_summaries, by path.
  std::map<std::string, Json> rows() {
    std::map<std::string, Json> out;
    if (!fs::exists(db_path())) return out;
    auto all = rt::run([this]() -> Async<std::vector<Json>> {
      zelpar::DB db(db_path().string());
      co_await db.open();
      co_return co_await db.fetch_all("SELECT * FROM file_summaries");
    }());
    for (auto& r : all) out[r["rel_path"].get<std::string>()] = r;
    return out;
  }
  // Runs statements on the database file (creating it with its tables).
  void execute(const std::vector<std::pair<std::string, zelpar::DbParams>>& statements) {
    fs::create_directories(db_path().parent_path());
    rt::run([&]() -> Async<void> {
      zelpar::DB db(db_path().string());
      co_await db.open();
      co_await db.start_writer();
      for (const auto& [sql, params] : statements) co_await db.enqueue_and_wait(sql, params);
      co_await db.flush_and_close();
    }());
  }

  // The model relay requests the stand-in received, in order.
  std::vector<stand_in::Received> relay_requests() const {
    std::vector<stand_in::Received> out;
    for (auto& r : requests_to("functions"))
      if (r.endpoint == "rendolf" || r.endpoint == "sarvik" || r.endpoint == "zorvil") out.push_back(r);
    return out;
  }
  // The text of the prompt of a Responses request.
  static std::string prompt_of(const stand_in::Received& r) {
    std::string all;
    std::function<void(const Json&)> walk = [&](const Json& v) {
      if (v.is_string()) all += v.get<std::string>();
      else if (v.is_structured())
        for (const auto& x : v) walk(x);
    };
    walk(r.payload);
    return all;
  }

  void script(Json replies) { stand.load_script(Json{{"replies", std::move(replies)}}); }

  fs::path root;
  std::string uid;
};

}  // namespace summaries_test
