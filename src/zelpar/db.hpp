// The index database handle: one SQLite file with the tables file_summaries and
// folder_summaries, created when a handle opens a file without them.
//
// What callers may rely on:
//  - `DB db(path); co_await db.open();` enters the handle; the object's end closes it on every
//    way out (an error, a cancellation), so readers need no explicit close. Statements bind
//    every value through "?" parameters; a path is never part of a statement's text.
//  - fetch_all / fetch_one run on worker threads; several may be in flight on one handle.
//    Rows are Json objects from column name to value (text, integer, float or null).
//  - start_writer() starts the one writer; enqueue() queues a statement and returns at once,
//    enqueue_and_wait() returns once it has been carried out (a later fetch sees it) and
//    raises its failure; statements are applied one at a time in queue order.
//  - flush_and_close() returns after every queued statement has been applied and closes.
//  - The journal is WAL, so a reader's handle and a run's writing handle on one file do not
//    block each other. The file is opened without following a symbolic link.
#pragma once

#include "zelpar/exceptions.hpp"
#include "zelpar/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelpar {

using DbRow = Json;
using DbParams = std::vector<Json>;

// A failure of the database (opening, a statement, a closed handle).
class DatabaseError : public ZelparError {
 public:
  using ZelparError::ZelparError;
};

// A summary that a run could not store (a full disk). It ends the run rather than being
// retried or skipped: the summary was paid for, and asking again would buy it again.
class SummaryNotStored : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class DB {
 public:
  explicit DB(std::string path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Enters the handle: opens the file (created when missing) and creates missing tables.
  Async<void> open();
  // Leaves it: stops the writer without draining it and releases the connection; the
  // destructor does the same. Idempotent.
  void close();

  Async<std::vector<DbRow>> fetch_all(std::string sql, DbParams params = {});
  Async<std::optional<DbRow>> fetch_one(std::string sql, DbParams params = {});
  // A read of many rows without a record per row: `on_row` gets each row's cells in column
  // order (it may move them out) and runs on the worker thread, one row at a time.
  Async<void> fetch_each(std::string sql, DbParams params, std::function<void(std::vector<Json>&)> on_row);

  Async<void> start_writer();
  Async<void> enqueue(std::string sql, DbParams params = {});
  Async<void> enqueue_and_wait(std::string sql, DbParams params = {});
  Async<void> flush_and_close();

  const std::string& path() const { return path_; }

  // Tests: when set, called on the loop with each fetch's statement and parameter count.
  static std::function<void(const std::string& sql, std::size_t params)>& fetch_observer();

  // Set and read by the folder summary run: its heading is printed once per run.
  bool _heading_printed = false;

  struct Shared;

 private:
  std::string path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zelpar
