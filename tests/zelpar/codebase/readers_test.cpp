/*
 * Tests the summary readers gimbrot, vesquarn, sondrikel and empwick against a summaries database
 * that the fixture's store helper fills through DB. observe installs DB::fetch_observer, which
 * records the size n reported for each fetch. That size tracks the number of paths bound, so the
 * tests can check that the readers split path lists into batches of at most 100. The observer can
 * also throw a DatabaseError on a chosen fetch to check how each reader handles failure. TearDown
 * clears the observer so it cannot reach later tests.
 */
#include "zelpar/db.hpp"
#include "zelpar/empwick.hpp"
#include "zelpar/env.hpp"
#include "zelpar/gimbrot.hpp"
#include "zelpar/sondrikel.hpp"
#include "zelpar/vesquarn.hpp"

#include "support/async.hpp"
#include "support/zelpar_logs.hpp"
#include "support/zelpar_session.hpp"

#include <gtest/gtest.h>

using namespace zelpar;
namespace rt = platform::runtime;
namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

namespace {

// The fields are Json so that a row can hold SQL NULL through nullptr as well as text. The insert
// in store sets only these three columns.
struct Row {
  Json rel_path;
  Json data_json;
  Json short_summary;
};

class Readers : public test_support::SessionTest {
 protected:
  // Ensures the zelpar directory before opening the database inside it. Every call uses a fresh
  // writer and flushes before returning, so the rows are readable at once.
  void store(const std::vector<Row>& rows) {
    ensure_zelpar_dir(project_);
    rt::run([&]() -> Async<void> {
      DB db((project_ / SUMMARIES_DB).string());
      co_await db.open();
      co_await db.start_writer();
      for (const Row& r : rows) {
        DbParams p{r.rel_path, r.data_json, r.short_summary};
        co_await db.enqueue("INSERT INTO file_summaries (rel_path, data_json, short_summary) VALUES (?, ?, ?)",
                            std::move(p));
      }
      co_await db.flush_and_close();
    }());
  }
  void observe() {
    sizes_.clear();
    // Each call clears the counts and replaces any earlier observer. fail_at_ is compared with the
    // count after the push, so fail_at_ = 2 throws on the second fetch.
    DB::fetch_observer() = [this](const std::string& sql, std::size_t n) {
      sizes_.push_back(n);
      if (fail_at_ && sizes_.size() == *fail_at_) throw DatabaseError("disk I/O error");
    };
  }
  void TearDown() override {
    // fetch_observer is reached through a static accessor, so it would outlive this fixture unless
    // it is reset.
    DB::fetch_observer() = nullptr;
    SessionTest::TearDown();
  }
  std::vector<std::size_t> sizes_;
  std::optional<std::size_t> fail_at_;
};

// numbered(3) gives f0.py, f1.py and f2.py.
Paths numbered(int n) {
  Paths p;
  for (int i = 0; i < n; ++i) p.push_back("f" + std::to_string(i) + ".py");
  return p;
}

// ---- gimbrot and vesquarn --------------------------------------------------------------------

TEST_F(Readers, ShortSummariesWithoutADatabaseAreEmptyAndCreateNothing) {
  // With no database, the readers return empty results and vesquarn falls back to the
  // retrieval-failure line, and nothing creates the zelpar directory.
  EXPECT_EQ(rt::run(gimbrot()), Json::object());
  EXPECT_EQ(rt::run(vesquarn(Paths{"a.py"})), "- a.py : Unable to retrieve summary");
  EXPECT_FALSE(fs::exists(project_ / ZELPAR_DIR));
}

TEST_F(Readers, ShortSummariesAsStoredInBatches) {
  // Of the first four rows, the null path is dropped with a warning while the null and empty
  // summaries are kept as null and "". That leaves 3 plus 250, or 253, entries.
  std::vector<Row> rows{{"a.py", "{}", "Entry point"}, {"n.py", "{}", nullptr}, {"e.py", "{}", ""},
                        {nullptr, "{}", "no path"}};
  for (const auto& p : numbered(250)) rows.push_back({p, "{}", "s " + p});
  store(rows);
  observe();
  test_support::LogCapture logs({"zelpar.gimbrot"});
  const Json all = rt::run(gimbrot());
  // An unfiltered read binds no paths and runs a single fetch.
  EXPECT_EQ(sizes_, (std::vector<std::size_t>{0}));
  EXPECT_EQ(all.size(), 253u);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "Skipping a stored summary whose path is not text: null"));
  EXPECT_EQ(rt::run(vesquarn(Paths{"a.py"})), "- a.py : Entry point");
  EXPECT_TRUE(all.at("n.py").is_null());
  EXPECT_EQ(all.at("e.py"), "");

  observe();
  EXPECT_EQ(rt::run(gimbrot(Paths{})), Json::object());
  EXPECT_TRUE(sizes_.empty());
  observe();
  // Duplicates are removed before binding: three paths become two parameters, and only a.py
  // matches.
  EXPECT_EQ(rt::run(gimbrot(Paths{"a.py", "b.py", "a.py"})).size(), 1u);
  EXPECT_EQ(sizes_, (std::vector<std::size_t>{2}));
  observe();
  EXPECT_EQ(rt::run(gimbrot(numbered(250))).size(), 250u);
  // 250 paths go in batches of 100, 100 and 50; the next check gives 100 and 1 for 101 paths.
  EXPECT_EQ(sizes_, (std::vector<std::size_t>{100, 100, 50}));
  observe();
  rt::run(gimbrot(numbered(101)));
  EXPECT_EQ(sizes_, (std::vector<std::size_t>{100, 1}));

  // A failure in the second batch reaches the caller; so it does through the manifest.
  fail_at_ = 2;
  observe();
  // With fail_at_ = 2 the second batch throws, and both gimbrot and vesquarn pass the failure on.
  EXPECT_NE(rt::run(test_support::outcome(gimbrot(numbered(250)))), "ok");
  observe();
  EXPECT_NE(rt::run(test_support::outcome(vesquarn(numbered(250)))), "ok");
}

TEST_F(Readers, ManifestLines) {
  store({{"src/app.py", "{}", "Entry point"}, {"a.py", "{}", "A"}, {"e.py", "{}", ""}, {"n.py", "{}", nullptr}});
  EXPECT_EQ(rt::run(vesquarn(Paths{"src/app.py"})), "- src/app.py : Entry point");
  EXPECT_EQ(rt::run(vesquarn(std::nullopt)), "");
  EXPECT_EQ(rt::run(vesquarn(Paths{})), "");
  // vesquarn keeps input order and duplicates and matches paths literally, so ./a.py misses. An
  // empty summary prints as is, while a null one reads like a missing row.
  EXPECT_EQ(rt::run(vesquarn(Paths{"b.py", "a.py", "b.py", "./a.py", "e.py", "n.py"})),
            "- b.py : Unable to retrieve summary\n- a.py : A\n- b.py : Unable to retrieve summary\n"
            "- ./a.py : Unable to retrieve summary\n- e.py : \n- n.py : Unable to retrieve summary");
}

// ---- sondrikel -----------------------------------------------------------------------------

TEST_F(Readers, RecordsWithoutADatabase) {
  test_support::LogCapture logs;
  EXPECT_EQ(rt::run(sondrikel()), Json::object());
  EXPECT_TRUE(logs.has(spdlog::level::info, "Summaries DB " + (project_ / SUMMARIES_DB).string() +
                                                " not found. Returning empty summaries."));
  EXPECT_FALSE(fs::exists(project_ / ZELPAR_DIR));
}

TEST_F(Readers, RecordsDecodedAndUnusableRowsDropped) {
  store({{"one.py", R"({"summary": "S"})", "s"},
         {"empty.py", "{}", "s"},
         {"array.py", "[1]", "s"},
         {"string.py", "\"x\"", "s"},
         {"bad.py", "{not json", "s"},
         {"blank.py", "", "s"},
         {"", R"({"summary": "no path"})", "s"},
         {nullptr, R"({"summary": "null path"})", "s"},
         {"nan.py", R"({"n": NaN})", "s"}});
  test_support::LogCapture logs;
  const Json all = rt::run(sondrikel());
  // Only one.py and nan.py survive, as non-empty JSON objects with a text path. Arrays, strings,
  // empty objects and rows with an empty or null path are dropped without an error log.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("one.py"), Json({{"summary", "S"}}));
  EXPECT_TRUE(all.contains("nan.py"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Invalid JSON for entry bad.py"));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Invalid JSON for entry blank.py"));
  // Only the two unparsable texts are logged as errors.
  EXPECT_EQ(logs.at(spdlog::level::err).size(), 2u);
  EXPECT_EQ(rt::run(sondrikel(Paths{})), Json::object());
}

TEST_F(Readers, RecordsBatchedAndEveryDatabaseFailureGivesAnEmptyMap) {
  std::vector<Row> rows;
  for (const auto& p : numbered(250)) rows.push_back({p, R"({"summary": "x"})", "s"});
  store(rows);
  observe();
  EXPECT_EQ(rt::run(sondrikel(numbered(250))).size(), 250u);
  EXPECT_EQ(sizes_, (std::vector<std::size_t>{100, 100, 50}));
  fail_at_ = 3;
  observe();
  test_support::LogCapture logs;
  // With fail_at_ = 3 the third batch throws, and sondrikel returns an empty map with an error log
  // instead of the first two batches' records.
  EXPECT_EQ(rt::run(sondrikel(numbered(250))), Json::object());
  EXPECT_TRUE(logs.has(spdlog::level::err, "Error reading summaries from " + (project_ / SUMMARIES_DB).string() + ": "));
  fail_at_.reset();
  // A null record text fails the whole load.
  store({{"null.py", nullptr, "s"}});
  EXPECT_EQ(rt::run(sondrikel()), Json::object());
}

// ---- empwick -------------------------------------------------------------------------------

TEST_F(Readers, ListingWorkedExample) {
  store({{"a.py",
          R"({"summary": "S", "dependencies": ["os"], "functions": [{"name": "main", "summary": "T"}], "num_lines": 12})",
          "short a"}});
  // The first list becomes a tree with each stored short summary. The second list is deduplicated
  // into detail sections, and zz.py, which has no row, gets the no-data line.
  EXPECT_EQ(rt::run(empwick(Paths{"a.py", "b/c.py"}, Paths{"a.py", "zz.py", "a.py"})),
            "# Codebase File Structure\n./\n├── a.py: short a\n└── b/\n    └── c.py\n"
            "\n# Detailed File Summaries\n\n"
            "## a.py\n\n**File Summary**:\nS\n\n**Dependencies**:\n  - os\n\n**Functions:**\n  - **main**: T\n\n"
            "**Num Lines**: 12\n\n\n## zz.py\nNo summary data available.");
}

TEST_F(Readers, ListingDetailTexts) {
  const Json subset = {
      {"b.py", {{"summary", "   "}, {"dependencies", Json::array({"", " "})}, {"functions", Json::array({{{"summary", "x"}}})}, {"num_lines", 0}}},
      {"a.py", {{"functions", Json::array({{{"name", "f"}, {"summary", " "}}})}, {"num_lines", nullptr}}},
  };
  // Blank or whitespace-only texts count as missing and get filler lines, and a function without a
  // name is skipped. A null num_lines omits its line, while 0 still prints.
  EXPECT_EQ(_build_summaries_string(subset),
            "## a.py\n\n**File Summary**: Not provided.\n\n**Dependencies**: None listed.\n\n**Functions:**\n"
            "  - **f**: No summary provided.\n\n\n## b.py\n\n**File Summary**: Not provided.\n\n**Dependencies**:\n"
            "  None specified.\n\n**Functions:**\n  None listed or all unnamed.\n\n**Num Lines**: 0\n");
  EXPECT_EQ(_build_summaries_string(Json::object()), "");
  // A non-string summary throws rather than being rendered.
  EXPECT_THROW(_build_summaries_string(Json{{"x.py", {{"summary", 3}}}}), std::exception);
}

TEST_F(Readers, ListingStructureFiltersAndSize) {
  EXPECT_EQ(rt::run(empwick(Paths{})), "# Codebase File Structure");
  // The fourth argument's patterns drop matching paths, so *.log removes a.log.
  EXPECT_EQ(rt::run(empwick(Paths{"b.py", "a.log"}, Paths{}, Paths{}, Paths{"*.log"})),
            "# Codebase File Structure\n./\n└── b.py");
  // With *.md as the third argument, a.py is not listed and only the heading remains.
  EXPECT_EQ(rt::run(empwick(Paths{"a.py"}, std::nullopt, Paths{"*.md"})), "# Codebase File Structure");
  Paths many = numbered(5000);
  EXPECT_NE(rt::run(empwick(many)).find("f0.py"), std::string::npos);
  many.push_back("extra.py");
  // 5000 paths still get a full tree, but 5001 collapse into a single count line.
  EXPECT_EQ(rt::run(empwick(many)), "# Codebase File Structure\n./\n└── 5001 files");
}

}  // namespace
