// The stored-file-summaries tool against a real index database.
#include "platform/runtime/runtime.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"
#include "zelpar/ai/tools/ostravik.hpp"
#include "zelpar/ai/tools/tools.hpp"
#include "zelpar/db.hpp"
#include "zelpar/env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// g++ 12 pairs Asio's coroutine-frame operator new/delete wrongly once it inlines a long
// coroutine body and warns; the frames are allocated and freed by Asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace fs = std::filesystem;
namespace tools = zelpar::ai::tools;
using platform::Async;
using zelpar::Json;

class Summaries : public test_support::SessionTest {
 protected:
  Summaries() : SessionTest("zelpar-ostravik") {}

  static std::string ask(Json filepaths) {
    auto call = tools::TOOL_MAPPING.at("ostravik").async(Json{{"filepaths", std::move(filepaths)}});
    return platform::runtime::run(std::move(call)).get<std::string>();
  }

  void rows(const std::vector<std::pair<std::string, std::string>>& data_json) {
    platform::runtime::run([&]() -> Async<void> {
      fs::create_directories(project_ / ".zelpar");
      zelpar::DB db((project_ / zelpar::SUMMARIES_DB).string());
      co_await db.open();
      co_await db.start_writer();
      for (const auto& [path, data] : data_json) {
        std::vector<Json> params = {path, data};
        co_await db.enqueue_and_wait(
            "INSERT INTO file_summaries (rel_path, data_json) VALUES (?, ?)", params);
      }
      co_await db.flush_and_close();
    }());
  }
};

TEST_F(Summaries, StoredRecordsByExactPathInRequestOrder) {
  const std::string none = R"("No summary found for this file.")";
  // Before the project is indexed every path is answered, and nothing fails.
  EXPECT_EQ(ask(Json::array({"src/a.py"})), R"({"src/a.py": )" + none + "}");

  rows({{"src/a.py",
         R"({"filepath": "src/a.py", "short_summary": "Grüße.", "summary": "S", "functions": [], "dependencies": ["os"]})"},
        {"src/b.py", "not json"},
        {"src/c.py", "{}"}});
  struct Case {
    Json filepaths;
    std::string expected;
  };
  const Case cases[] = {
      {Json::array(), "{}"},
      {Json::array({"src/a.py", "src/missing.py"}),
       R"({"src/a.py": {"filepath": "src/a.py", "short_summary": "Grüße.", "summary": "S", )"
       R"("functions": [], "dependencies": ["os"]}, "src/missing.py": )" + none + "}"},
      {Json::array({"src/missing.py", "src/a.py", "src/missing.py"}),
       R"({"src/missing.py": )" + none +
           R"(, "src/a.py": {"filepath": "src/a.py", "short_summary": "Grüße.", "summary": "S", )"
           R"("functions": [], "dependencies": ["os"]}})"},
      // Stored rows that do not parse, or are empty, are not summaries.
      {Json::array({"src/b.py", "src/c.py"}),
       R"({"src/b.py": )" + none + R"(, "src/c.py": )" + none + "}"},
      // Only the stored spelling matches.
      {Json::array({"./src/a.py", "/src/a.py", "SRC/a.py", "src\\a.py"}),
       R"({"./src/a.py": )" + none + R"(, "/src/a.py": )" + none + R"(, "SRC/a.py": )" + none +
           R"(, "src\\a.py": )" + none + "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.filepaths), c.expected) << c.filepaths.dump();
}

TEST_F(Summaries, AnEntryThatIsNoTextFailsTheWholeCall) {
  test_support::LogCapture log;
  EXPECT_EQ(ask(Json::array({"src/a.py", 3})), "Error getting file summaries.");
  EXPECT_TRUE(log.has(spdlog::level::err, "[TOOL]: ostravik : Error getting file summaries."));
  EXPECT_TRUE(log.has(spdlog::level::info, "[TOOL] ostravik(["));
  EXPECT_EQ(ask(Json("src/a.py")), "Error getting file summaries.");

  // A missing argument is the binder's, raised before the tool logs anything.
  auto call = tools::TOOL_MAPPING.at("ostravik").async(Json::object());
  EXPECT_THROW(platform::runtime::run(std::move(call)), tools::ToolArgumentError);
}

}  // namespace
