/*
 * Exercises the DB wrapper against a real SQLite file in a fresh temporary directory. Opening
 * creates the two summary tables in WAL mode. Queued writes go through the writer that
 * start_writer launches and land in queue order once flush_and_close returns, while
 * enqueue_and_wait makes one write visible and reports its own failure. Each test drives its
 * coroutine body to completion with rt::run. A second DB on the same path plays a later run or a
 * concurrent reader. Writing tests follow the order open, start_writer, enqueue, flush_and_close,
 * and enqueue without start_writer is expected to fail.
 */
#include "zelpar/db.hpp"

#include "support/async.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

// g++ 12 mispairs Asio's coroutine-frame operator new and delete once it inlines a long coroutine.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace zelpar;
namespace rt = platform::runtime;
namespace fs = std::filesystem;

namespace {

// The six placeholders are rel_path, data_json, checksum, short_summary, size and mtime_ns, the
// order row_params builds. On a repeated rel_path the statement overwrites the row and refreshes
// updated_at, so repeated enqueues for one path leave only the last values.
const char* const UPSERT =
    "INSERT INTO file_summaries (rel_path, data_json, checksum, short_summary, size, mtime_ns) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(rel_path) DO UPDATE SET data_json=excluded.data_json, "
    "checksum=excluded.checksum, short_summary=excluded.short_summary, size=excluded.size, "
    "mtime_ns=excluded.mtime_ns, updated_at=CURRENT_TIMESTAMP";

// Parameters built outside the awaiting expression (g++ 12 refuses braced literal lists there).
template <class... A>
DbParams ps(A&&... a) {
  // Each argument is wrapped in Json, so ps("a.py") gives a one-element DbParams and ps() an empty
  // one.
  return DbParams{Json(std::forward<A>(a))...};
}

// Matches the UPSERT placeholders one for one: data_json, checksum and mtime_ns are fixed, and
// only path, summary and size vary; size defaults to 1.
DbParams row_params(const std::string& path, const std::string& summary, std::int64_t size = 1) {
  return {path, "{}", "abc", summary, size, std::int64_t{1700000000123456789}};
}

// Every test gets its own temporary directory, so the database file starts absent and no test sees
// another's rows.
class Database : public ::testing::Test {
 protected:
  test_support::TempDir dir{"zelpar-db"};
  std::string file() const { return (dir.path() / "codebase_index.sqlite").string(); }
};

// Exactly two tables are expected, sorted by name, so any further table in the schema breaks the
// count.
TEST_F(Database, OpeningCreatesFileAndTablesInWalMode) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    auto rows = co_await db.fetch_all("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "file_summaries");
    EXPECT_EQ(rows[1]["name"], "folder_summaries");
    auto mode = co_await db.fetch_one("PRAGMA journal_mode");
    EXPECT_EQ((*mode)["journal_mode"], "wal");
  }());
  // Checked after rt::run returns, when db has already been destroyed, so the file must outlive
  // the handle.
  EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(Database, QueuedWritesApplyInOrderAndAllLandAfterFlush) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    co_await db.start_writer();
    // All 200 upserts target a.py with summary vN and size N, so a.py ends at v199 and 199 only if
    // the writer applies statements in queue order.
    for (int i = 0; i < 200; ++i) co_await db.enqueue(UPSERT, row_params("a.py", "v" + std::to_string(i), i));
    // Deleting a path that was never written is not an error and must not stop the queue.
    co_await db.enqueue("DELETE FROM file_summaries WHERE rel_path = ?", ps("gone.py"));
    co_await db.enqueue(UPSERT, row_params("b.py", "b"));
    co_await db.flush_and_close();
  }());
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    auto a = co_await db.fetch_one("SELECT short_summary, size, mtime_ns, updated_at FROM file_summaries WHERE rel_path = ?",
                                   ps("a.py"));
    EXPECT_EQ((*a)["short_summary"], "v199");  // the last of the queue wins: order kept
    EXPECT_EQ((*a)["size"], 199);
    EXPECT_EQ((*a)["mtime_ns"], 1700000000123456789);
    // CURRENT_TIMESTAMP is stored by SQLite as text, so the cell comes back as a Json string.
    EXPECT_TRUE((*a)["updated_at"].is_string());
    auto all = co_await db.fetch_all("SELECT rel_path FROM file_summaries");
    // Only a.py and b.py exist, because the 200 writes collapsed into one row.
    EXPECT_EQ(all.size(), 2u);
    // A missing row makes fetch_one return an empty, falsy result rather than throw.
    EXPECT_FALSE(co_await db.fetch_one("SELECT * FROM file_summaries WHERE rel_path = ?", ps("none")));
  }());
}

TEST_F(Database, EnqueueAndWaitIsVisibleToTheNextFetchAndRaisesItsFailure) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    co_await db.start_writer();
    co_await db.enqueue_and_wait(
        "INSERT INTO folder_summaries (rel_path, summary) VALUES (?, ?) ON CONFLICT(rel_path) DO "
        "UPDATE SET summary=excluded.summary, updated_at=CURRENT_TIMESTAMP",
        ps("src/", "Sources"));
    auto rows = co_await db.fetch_all("SELECT rel_path, summary FROM folder_summaries WHERE rel_path IN (?)", ps("src/"));
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(0)["summary"], "Sources");
    // test_support::outcome turns the awaited call into a string that reads "ok" on success, so
    // the missing table must surface as a failure of enqueue_and_wait itself.
    EXPECT_NE(co_await test_support::outcome(db.enqueue_and_wait("INSERT INTO nowhere VALUES (?)", ps(1))), "ok");
    // The writer goes on after a failed statement.
    co_await db.enqueue_and_wait("DELETE FROM folder_summaries WHERE rel_path = ?", ps("src/"));
    EXPECT_TRUE((co_await db.fetch_all("SELECT * FROM folder_summaries")).empty());
    co_await db.flush_and_close();
  }());
}

TEST_F(Database, FailuresRaise) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    // A fetch before open() must fail.
    EXPECT_NE(co_await test_support::outcome(db.fetch_all("SELECT 1")), "ok");  // not open
    co_await db.open();
    EXPECT_NE(co_await test_support::outcome(db.fetch_all("SELECT * FROM missing")), "ok");
    // One placeholder with no parameters is rejected and not run.
    EXPECT_NE(co_await test_support::outcome(db.fetch_all("SELECT ?", DbParams{})), "ok");  // parameter count
    // A string holding two statements fails as a whole.
    EXPECT_NE(co_await test_support::outcome(db.fetch_all("SELECT 1; DROP TABLE file_summaries")), "ok");
    EXPECT_NE(co_await test_support::outcome(db.enqueue(UPSERT, row_params("a", "b"))), "ok");  // no writer
  }());
  rt::run([&]() -> Async<void> {
    // The parent folders don't exist, so open() must fail.
    DB bad((dir.path() / "no" / "such" / "folder" / "x.sqlite").string());
    EXPECT_NE(co_await test_support::outcome(bad.open()), "ok");
  }());
}

TEST_F(Database, DoesNotOpenThroughALink) {
  const fs::path elsewhere = dir.path() / "elsewhere.sqlite";
  // The database path is made a symlink to a target that does not yet exist; open() must refuse it
  // and must leave the target uncreated.
  fs::create_symlink(elsewhere, file());
  rt::run([&]() -> Async<void> {
    DB db(file());
    EXPECT_NE(co_await test_support::outcome(db.open()), "ok");
  }());
  EXPECT_FALSE(fs::exists(elsewhere));
}

// A reader's handle beside a run's writing handle on the same file: neither blocks the other.
TEST_F(Database, ReaderBesideWriter) {
  rt::run([&]() -> Async<void> {
    DB writer(file());
    co_await writer.open();
    co_await writer.start_writer();
    co_await writer.enqueue_and_wait(UPSERT, row_params("a.py", "first"));
    {
      DB reader(file());
      co_await reader.open();
      // The reader holds a read transaction open through a pending statement... and the writer
      // still commits.
      for (int i = 0; i < 20; ++i) co_await writer.enqueue(UPSERT, row_params("f" + std::to_string(i), "x"));
      co_await writer.enqueue_and_wait(UPSERT, row_params("a.py", "second"));
      auto row = co_await reader.fetch_one("SELECT short_summary FROM file_summaries WHERE rel_path = ?", ps("a.py"));
      // The reader sees the value committed after it opened, so it does not keep an older snapshot
      // between fetches.
      EXPECT_EQ((*row)["short_summary"], "second");
      EXPECT_EQ((co_await reader.fetch_all("SELECT rel_path FROM file_summaries")).size(), 21u);
    }
    co_await writer.flush_and_close();
  }());
}

// The results vector is shared and sized before any task starts, so each task writes only its own
// slot i and nothing reallocates under it.
Async<void> fetch_into(DB& db, std::shared_ptr<std::vector<std::string>> results, int i) {
  auto r = co_await db.fetch_one("SELECT short_summary FROM file_summaries WHERE rel_path = ?",
                                 ps("p" + std::to_string(i)));
  (*results)[static_cast<std::size_t>(i)] = (*r)["short_summary"].get<std::string>();
}

// Several fetches in flight on one handle.
TEST_F(Database, ConcurrentFetchesOnOneHandle) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    co_await db.start_writer();
    for (int i = 0; i < 50; ++i) co_await db.enqueue(UPSERT, row_params("p" + std::to_string(i), std::to_string(i)));
    co_await db.flush_and_close();
    DB again(file());
    co_await again.open();
    std::vector<rt::Task> tasks;
    auto results = std::make_shared<std::vector<std::string>>(50);
    // All 50 tasks are started before any is awaited, so their fetches overlap on the one handle.
    for (int i = 0; i < 50; ++i) tasks.push_back(rt::start_task(fetch_into(again, results, i)));
    for (auto& t : tasks) co_await t.wait();
    for (int i = 0; i < 50; ++i) EXPECT_EQ((*results)[static_cast<std::size_t>(i)], std::to_string(i));
  }());
}

// Cancelling a task whose fetch waits on a slow query ends the task as cancelled once the
// statement has finished (a worker call never outlives its caller); the handle closes with it.
TEST_F(Database, CancellationWhileAFetchWaits) {
  rt::run([&]() -> Async<void> {
    auto body = [this]() -> Async<void> {
      DB db(file());
      co_await db.open();
      co_await db.fetch_all(
          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) SELECT count(*) FROM c");
      ADD_FAILURE() << "the fetch should not return";
    };
    rt::Task t = rt::start_task(body());
    co_await rt::sleep(0.05);
    t.cancel();
    // outcome reports "cancelled" here, not a database error.
    EXPECT_EQ(co_await test_support::outcome(t.wait()), "cancelled");
    // The file is usable again at once by a new handle.
    DB db(file());
    co_await db.open();
    EXPECT_TRUE((co_await db.fetch_all("SELECT * FROM file_summaries")).empty());
  }());
}

}  // namespace

TEST_F(Database, RowsKeepColumnOrderAndTypesAndAStreamedReadSeesTheSameCells) {
  rt::run([&]() -> Async<void> {
    DB db(file());
    co_await db.open();
    co_await db.start_writer();
    co_await db.enqueue_and_wait(UPSERT, row_params("a.py", "first", 7));
    co_await db.enqueue_and_wait(UPSERT, row_params("b.py", "second", 8));
    auto rows = co_await db.fetch_all("SELECT rel_path, size, checksum, 1.5 AS ratio, NULL AS empty FROM file_summaries ORDER BY rel_path");
    // dump keeps the SELECT column order rather than sorting the keys, and the integer, text, real
    // and NULL cells come back as Json number, string, float and null.
    EXPECT_EQ(rows.at(0).dump(), R"({"rel_path":"a.py","size":7,"checksum":"abc","ratio":1.5,"empty":null})");
    // A name given twice: the later cell wins, as a record's key can hold one value.
    auto twice = co_await db.fetch_one("SELECT size AS v, rel_path AS v FROM file_summaries WHERE rel_path = ?", ps("b.py"));
    EXPECT_EQ(twice->dump(), R"({"v":"b.py"})");
    auto seen = std::make_shared<std::vector<std::string>>();
    // fetch_each passes each row as a positional vector of cells, and the callback may overwrite
    // it.
    std::function<void(std::vector<Json>&)> on_row = [seen](std::vector<Json>& cells) {
      seen->push_back(Json(cells).dump());
      cells[0] = "moved out";  // the next row's cells are filled afresh
    };
    DbParams none;
    co_await db.fetch_each("SELECT rel_path, size, 1.5, NULL FROM file_summaries ORDER BY rel_path", std::move(none),
                           std::move(on_row));
    // Both rows still show their own first cell despite the overwrite in the callback.
    EXPECT_EQ(*seen, (std::vector<std::string>{R"(["a.py",7,1.5,null])", R"(["b.py",8,1.5,null])"}));
    DbParams bad = ps(1);
    std::function<void(std::vector<Json>&)> ignore = [](std::vector<Json>&) {};
    // fetch_each raises on a failing statement just as fetch_all does.
    EXPECT_NE(co_await test_support::outcome(db.fetch_each("SELECT * FROM nowhere WHERE x = ?", std::move(bad), std::move(ignore))), "ok");
    co_await db.flush_and_close();
  }());
}
