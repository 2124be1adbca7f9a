// Folder summaries against the operator stand-in: a signed-in session in a temporary project
// whose file list the test sets, the console's prints recorded, replies matched by prompt text.
#pragma once

#include "platform/runtime/runtime.hpp"
#include "stand_in.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/vendor_replies.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_operator.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/llm.hpp"
#include "zelpar/brisolt.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"
#include "zelpar/json.hpp"
#include "zelpar/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace folders_test {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::Async;
using test_support::matching;
using test_support::openai_message;
using test_support::openai_reply;
using test_support::write_file;
using zelpar::Json;

// A model answer of `text` (the first model of the summary lists is an OpenAI one).
inline Json answer(const std::string& text) { return openai_reply(Json::array({openai_message(text)})); }
// A failed model request.
inline Json failure() { return {{"status", 500}, {"reply", {{"error", "model down"}}}}; }

// The prompt text that marks the summary request of one folder.
inline std::string request_for(const std::string& folder_rel, const std::string& stage = "final") {
  return "Stage: " + stage + " summary request for " + folder_rel + ".";
}
inline const std::string GATE = "Determine if the folder summary needs to be updated";

class FoldersTest : public test_support::OperatorTest {
 protected:
  FoldersTest() : OperatorTest("zelpar-folders") {}

  void SetUp() override {
    OperatorTest::SetUp();
    project_ = test_support::make_temp_dir("zelpar-folders-project");
    zelpar::get_project_state().project_root = project_;
    zelpar::get_state().tui = test_support::fake_app();
    uid_ = sign_in();
    stand.put_document("billing/" + uid_, {{"balance_musd", {{"integerValue", "100000000"}}}});
  }
  void TearDown() override {
    OperatorTest::TearDown();
    std::error_code ec;
    fs::remove_all(project_, ec);
  }

  // Writes the files and makes them the project file list.
  void files(const std::vector<std::string>& paths) {
    for (const auto& p : paths)
      if (!fs::exists(fs::symlink_status(project_ / p))) write_file(project_ / p, "content of " + p + "\n");
    zelpar::get_project_state().project_files.set(paths);
  }

  void script(const std::vector<Json>& replies) { stand.load_script({{"replies", replies}}); }

  std::vector<std::string> run(zelpar::PathList new_files = std::nullopt, zelpar::PathList deleted = std::nullopt) {
    return rt::run(zelpar::brisolt(std::move(new_files), std::move(deleted)));
  }

  // folder_summaries: rel_path → summary.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    rt::run([&]() -> Async<void> {
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      std::vector<zelpar::DbRow> all = co_await db.fetch_all("SELECT rel_path, summary FROM folder_summaries");
      for (const auto& row : all)
        out[row.at("rel_path").get<std::string>()] = row.at("summary").is_string() ? row.at("summary").get<std::string>() : "";
    }());
    return out;
  }
  void put_row(const std::string& key, const std::string& summary) {
    rt::run([&]() -> Async<void> {
      fs::create_directories(project_ / zelpar::ZELPAR_DIR);
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      co_await db.start_writer();
      zelpar::DbParams values{Json(key), Json(summary)};  // outside the await: g++ 12
      co_await db.enqueue_and_wait("INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?)",
                                   std::move(values));
      co_await db.flush_and_close();
    }());
  }

  // The prompts the model relays received, in arrival order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& r : requests_to("functions"))
      if (r.endpoint == "rendolf" || r.endpoint == "zorvil" || r.endpoint == "sarvik") out.push_back(r.payload.dump());
    return out;
  }
  // The "Indexed: " lines printed, in order.
  std::vector<std::string> indexed() const {
    std::vector<std::string> out;
    for (const auto& [text, style] : printed)
      if (text.rfind("Indexed: ", 0) == 0) out.push_back(text.substr(9));
    return out;
  }
  int headings() const {
    int n = 0;
    for (const auto& [text, style] : printed) n += text == "\nFolders to (re)index:\n" && style == "bold";
    return n;
  }

  fs::path project_;
  std::string uid_;
};

inline std::size_t index_of(const std::vector<std::string>& v, const std::string& x) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), x) - v.begin());
}

}  // namespace folders_test
