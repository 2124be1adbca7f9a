#include "zelpar/db.hpp"

#include "zelpar/logger.hpp"

#include <algorithm>
#include <sqlite3.h>

#include <deque>
#include <mutex>

namespace zelpar {

namespace {

auto log() { return get_logger("zelpar.db"); }

const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS file_summaries ("
    "rel_path TEXT UNIQUE, data_json TEXT, checksum TEXT, short_summary TEXT, size INTEGER, "
    "mtime_ns INTEGER, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
    "CREATE TABLE IF NOT EXISTS folder_summaries ("
    "rel_path TEXT UNIQUE, summary TEXT, updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);";

// One SQLite connection in serialised mode, shared by the handle and by worker calls still
// running on it; the last owner closes it.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() {
    if (db) sqlite3_close_v2(db);
  }
};

[[noreturn]] void _fail(sqlite3* db, const std::string& what) {
  throw DatabaseError(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void _bind(sqlite3* db, sqlite3_stmt* stmt, const DbParams& params) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size()))
    throw DatabaseError("statement takes " + std::to_string(expected) + " parameters, " +
                        std::to_string(params.size()) + " given");
  for (int i = 0; i < expected; ++i) {
    const Json& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int64(stmt, i + 1, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt, i + 1, v.get<std::int64_t>());
    } else if (v.is_number_float()) {
      rc = sqlite3_bind_double(stmt, i + 1, v.get<double>());
    } else {
      throw DatabaseError("parameter " + std::to_string(i + 1) + " has no database form");
    }
    if (rc != SQLITE_OK) _fail(db, "cannot bind parameter " + std::to_string(i + 1));
  }
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// One statement, with its parameters bound.
void _prepare(sqlite3* db, const std::string& sql, const DbParams& params, Statement& st) {
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &st.stmt, &tail) != SQLITE_OK)
    _fail(db, "cannot prepare statement");
  if (!st.stmt) throw DatabaseError("empty statement");
  if (tail && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw DatabaseError("one statement at a time");
  _bind(db, st.stmt, params);
}

Json _cell(sqlite3_stmt* stmt, int c) {
  switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(stmt, c));
    case SQLITE_FLOAT: return sqlite3_column_double(stmt, c);
    case SQLITE_NULL: return nullptr;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    }
  }
}

// Runs one statement to its end; rows (at most `limit`, negative for all) as Json objects.
std::vector<DbRow> _run(sqlite3* db, const std::string& sql, const DbParams& params, int limit) {
  Statement st;
  _prepare(db, sql, params, st);
  // The column names once per statement; when they are all different, each row's record is
  // built in column order without a key search per cell (a table read is thousands of rows).
  const int n = sqlite3_column_count(st.stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    const char* name = sqlite3_column_name(st.stmt, c);
    names.emplace_back(name ? name : "");
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  const bool distinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
  std::vector<DbRow> rows;
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) _fail(db, "statement failed");
    if (limit >= 0 && static_cast<int>(rows.size()) >= limit) continue;
    DbRow row = DbRow::object();
    auto& fields = row.get_ref<Json::object_t&>();
    if (distinct) fields.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      Json* slot;
      if (distinct) {
        // The underlying vector's append: the names are known to be unique.
        fields.Json::object_t::Container::emplace_back(names[static_cast<std::size_t>(c)], nullptr);
        slot = &fields.back().second;
      } else {
        slot = &row[names[static_cast<std::size_t>(c)]];
      }
      *slot = _cell(st.stmt, c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void _each(sqlite3* db, const std::string& sql, const DbParams& params,
           const std::function<void(std::vector<Json>&)>& on_row) {
  Statement st;
  _prepare(db, sql, params, st);
  const int n = sqlite3_column_count(st.stmt);
  std::vector<Json> cells(static_cast<std::size_t>(n));
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) _fail(db, "statement failed");
    for (int c = 0; c < n; ++c) {
      Json& cell = cells[static_cast<std::size_t>(c)];
      // A text cell the callback left in place takes the next row's text in its own storage:
      // a table read makes no allocation per row for it.
      if (cell.is_string() && sqlite3_column_type(st.stmt, c) == SQLITE_TEXT) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, c));
        cell.get_ref<std::string&>().assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, c)));
      } else {
        cell = _cell(st.stmt, c);
      }
    }
    on_row(cells);
  }
}

std::shared_ptr<Connection> _open(const std::string& path) {
  auto conn = std::make_shared<Connection>();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr) != SQLITE_OK)
    _fail(conn->db, "cannot open " + path);
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, 10000);
  char* err = nullptr;
  // WAL keeps a reader's handle and a run's writer from blocking each other; a read-only
  // file keeps its journal mode.
  if (sqlite3_exec(conn->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &err) != SQLITE_OK) {
    log()->debug("journal mode of {} left as it is: {}", path, err ? err : "");
    sqlite3_free(err);
    err = nullptr;
  }
  // In WAL mode a commit without fsync is still atomic; only the last commits before a power
  // loss can go, and the index is rebuilt from the files anyway.
  sqlite3_exec(conn->db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (sqlite3_exec(conn->db, SCHEMA, nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    // A read-only file that already has its tables is still readable.
    bool have = false;
    try {
      have = _run(conn->db,
                  "SELECT count(*) AS n FROM sqlite_master WHERE type='table' AND name IN "
                  "('file_summaries','folder_summaries')",
                  {}, -1)[0]["n"] == 2;
    } catch (const DatabaseError&) {
    }
    if (!have) throw DatabaseError("cannot create the tables of " + path + ": " + msg);
  }
  return conn;
}

struct Job {
  std::string sql;
  DbParams params;
  std::optional<platform::runtime::Future<bool>> done;  // set by enqueue_and_wait and flushes
};

}  // namespace

struct DB::Shared {
  std::shared_ptr<Connection> conn;
  std::deque<Job> queue;
  std::optional<platform::runtime::Future<bool>> wake;  // the idle writer waits on it
  platform::runtime::Task writer;
  bool stopping = false;
};

namespace {

std::shared_ptr<Connection> _conn_of(const std::shared_ptr<DB::Shared>& s) {
  if (!s || !s->conn) throw DatabaseError("the database handle is not open");
  return s->conn;
}

// The writer: applies queued statements one at a time, in order, on worker threads. It holds
// the shared state, not the handle, so it can outlive a handle that was dropped.
Async<void> _writer_loop(std::shared_ptr<DB::Shared> s) {
  for (;;) {
    while (s->queue.empty()) {
      if (s->stopping) co_return;
      s->wake.emplace();
      auto wake = *s->wake;
      co_await wake.wait();
    }
    Job job = std::move(s->queue.front());
    s->queue.pop_front();
    // A waiter whose statement the writer leaves (cancelled mid-way) is told, not left hanging.
    struct Settle {
      Job& job;
      bool armed = true;
      ~Settle() {
        if (armed && job.done && !job.done->done())
          job.done->set_exception(std::make_exception_ptr(DatabaseError("the database writer stopped")));
      }
    } settle{job};
    if (job.sql.empty()) {  // a flush marker
      settle.armed = false;
      if (job.done) job.done->set_result(true);
      continue;
    }
    std::exception_ptr error;
    try {
      auto conn = _conn_of(s);
      auto apply = [conn, sql = job.sql, params = job.params] { _run(conn->db, sql, params, 0); };
      co_await platform::runtime::to_thread(apply);
    } catch (const std::exception& e) {
      error = std::current_exception();
      if (!job.done) log()->warn("queued statement failed: {}", e.what());
    }
    settle.armed = false;
    if (job.done) {
      if (error) job.done->set_exception(error);
      else job.done->set_result(true);
    }
  }
}

void _wake(DB::Shared& s) {
  if (s.wake && !s.wake->done()) s.wake->set_result(true);
}

}  // namespace

DB::DB(std::string path) : path_(std::move(path)), shared_(std::make_shared<Shared>()) {}

DB::~DB() { close(); }

Async<void> DB::open() {
  if (shared_->conn) co_return;
  auto opener = [path = path_] { return _open(path); };
  shared_->conn = co_await platform::runtime::to_thread(opener);
}

void DB::close() {
  if (!shared_) return;
  shared_->stopping = true;
  if (shared_->writer.valid() && !shared_->writer.done()) shared_->writer.cancel("database handle closed");
  // Waiters of statements that will not run now learn so.
  for (Job& job : shared_->queue)
    if (job.done) job.done->set_exception(std::make_exception_ptr(DatabaseError("the database handle was closed")));
  shared_->queue.clear();
  shared_->conn.reset();  // a worker call still running keeps its own reference
}

std::function<void(const std::string&, std::size_t)>& DB::fetch_observer() {
  static std::function<void(const std::string&, std::size_t)> observer;
  return observer;
}

Async<std::vector<DbRow>> DB::fetch_all(std::string sql, DbParams params) {
  auto conn = _conn_of(shared_);
  if (fetch_observer()) fetch_observer()(sql, params.size());
  auto query = [conn, sql = std::move(sql), params = std::move(params)] { return _run(conn->db, sql, params, -1); };
  co_return co_await platform::runtime::to_thread(query);
}

Async<void> DB::fetch_each(std::string sql, DbParams params, std::function<void(std::vector<Json>&)> on_row) {
  auto conn = _conn_of(shared_);
  if (fetch_observer()) fetch_observer()(sql, params.size());
  auto query = [conn, sql = std::move(sql), params = std::move(params), on_row = std::move(on_row)] {
    _each(conn->db, sql, params, on_row);
  };
  co_await platform::runtime::to_thread(query);
}

Async<std::optional<DbRow>> DB::fetch_one(std::string sql, DbParams params) {
  auto conn = _conn_of(shared_);
  if (fetch_observer()) fetch_observer()(sql, params.size());
  auto query = [conn, sql = std::move(sql), params = std::move(params)] { return _run(conn->db, sql, params, 1); };
  std::vector<DbRow> rows = co_await platform::runtime::to_thread(query);
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

Async<void> DB::start_writer() {
  _conn_of(shared_);
  if (shared_->writer.valid() && !shared_->writer.done()) co_return;
  shared_->stopping = false;
  shared_->writer = platform::runtime::start_task(_writer_loop(shared_), "index database writer");
  co_return;
}

Async<void> DB::enqueue(std::string sql, DbParams params) {
  _conn_of(shared_);
  if (!shared_->writer.valid() || shared_->writer.done()) throw DatabaseError("the writer is not started");
  if (sql.empty()) throw DatabaseError("empty statement");
  shared_->queue.push_back(Job{std::move(sql), std::move(params), std::nullopt});
  _wake(*shared_);
  co_return;
}

Async<void> DB::enqueue_and_wait(std::string sql, DbParams params) {
  _conn_of(shared_);
  if (!shared_->writer.valid() || shared_->writer.done()) throw DatabaseError("the writer is not started");
  if (sql.empty()) throw DatabaseError("empty statement");
  platform::runtime::Future<bool> done;
  shared_->queue.push_back(Job{std::move(sql), std::move(params), done});
  _wake(*shared_);
  co_await done.wait();
}

Async<void> DB::flush_and_close() {
  auto keep = shared_;
  if (keep->conn && keep->writer.valid() && !keep->writer.done()) {
    platform::runtime::Future<bool> flushed;
    keep->queue.push_back(Job{std::string(), {}, flushed});
    keep->stopping = true;
    _wake(*keep);
    co_await flushed.wait();
    co_await keep->writer.wait_shielded();
  }
  close();
}

}  // namespace zelpar
