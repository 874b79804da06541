// The clinic edition's engine: SQLite through its C API.
#include "store/sqlite.h"

// The pre-update hook is declared only when asked for (Debian's library
// has it).
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/disk_space.h"
#include "base/text.h"
#include "store/conn.h"

namespace corv::store {
namespace detail {
const Error ErrReadOnlyConn = Error::Sentinel("the connection is read-only");
}  // namespace detail

namespace sqlite {

namespace {

using detail::Conn;
using detail::StmtResult;

constexpr auto kBusyWait = std::chrono::milliseconds(5000);
// Prepared statements kept per connection.
constexpr size_t kCachedStatements = 64;
// Callers' transactions committed together at most.
constexpr size_t kGroupSize = 32;
// How often a queued caller looks at its ctx.
constexpr auto kQueuePoll = std::chrono::milliseconds(20);
// WAL pages after which the checkpointer copies them back while busy.
constexpr int kCheckpointPages = 1000;

class Dialect final : public store::Dialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  std::string Rebind(std::string_view query) const override { return std::string(query); }
  bool ReturnsInsertID() const override { return false; }
  std::string_view RowLock() const override { return ""; }
  bool WritesInWith() const override { return false; }
};

bool IsTimestampType(const char* decl) {
  if (!decl) return false;
  const std::string_view d(decl);
  return text::EqualFoldASCII(d.substr(0, 9), "TIMESTAMP") || text::EqualFoldASCII(d, "DATETIME");
}

bool OnlySpace(const char* p) {
  for (; p && *p; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}

class SqliteConn final : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
    sqlite3_busy_handler(db_, &SqliteConn::Busy, this);
  }
  Result<StmtResult> Run(const Ctx& ctx, std::string_view sql, const Args& args) override {
    if (Error e = ctx.Err()) return e;
    Watch watch(this, &ctx);
    sqlite3_stmt* stmt = nullptr;
    int rc = SQLITE_OK;
    if (Result<sqlite3_stmt*> p = Prepare(ctx, sql); p.ok()) {
      stmt = *p;
    } else {
      return p.error();
    }
    if (!stmt) return StmtResult{};  // only white space or comments
    // Back to the cache, reset and unbound, however the statement ends.
    struct Keep {
      SqliteConn* c;
      std::string_view sql;
      sqlite3_stmt* s;
      ~Keep() { c->Release(sql, s); }
    } keep{this, sql, stmt};
    const int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Error::New("expected " + std::to_string(want) + " arguments, got " +
                        std::to_string(args.size()));
    }
    for (int i = 0; i < want; ++i) {
      const Value::Variant& v = args[i].variant();
      int brc = SQLITE_OK;
      switch (v.index()) {
        case 0: brc = sqlite3_bind_null(stmt, i + 1); break;
        case 1: brc = sqlite3_bind_int64(stmt, i + 1, std::get<1>(v)); break;
        case 2: brc = sqlite3_bind_double(stmt, i + 1, std::get<2>(v)); break;
        case 3: {
          const std::string& s = std::get<3>(v);
          brc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case 4: {
          const std::string& s = std::get<4>(v).bytes;
          brc = sqlite3_bind_blob64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT);
          break;
        }
      }
      if (brc != SQLITE_OK) return Fail(ctx, brc);
    }
    const int ncols = sqlite3_column_count(stmt);
    auto names = std::make_shared<std::vector<std::string>>();
    std::vector<bool> stamp(ncols);
    for (int i = 0; i < ncols; ++i) {
      names->emplace_back(sqlite3_column_name(stmt, i));
      stamp[i] = IsTimestampType(sqlite3_column_decltype(stmt, i));
    }
    std::vector<Row> rows;
    for (;;) {
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Fail(ctx, rc);
      std::vector<Value> values;
      values.reserve(ncols);
      for (int i = 0; i < ncols; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            values.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
            break;
          case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(stmt, i)); break;
          case SQLITE_TEXT: {
            std::string_view s(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                               static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
            values.emplace_back(stamp[i] ? detail::TimestampText(s) : std::string(s));
            break;
          }
          case SQLITE_BLOB: {
            const char* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            values.emplace_back(
                Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)))});
            break;
          }
          default: values.emplace_back(); break;
        }
      }
      rows.emplace_back(names, std::move(values));
    }
    StmtResult out;
    out.exec.rows_affected = sqlite3_changes64(db_);
    out.exec.last_insert_id = sqlite3_last_insert_rowid(db_);
    out.rows = Rows(names, std::move(rows));
    return out;
  }

  Error Script(const Ctx& ctx, std::string_view sql) override {
    if (Error e = ctx.Err()) return e;
    Watch watch(this, &ctx);
    std::string text(sql);
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return Fail(ctx, rc);
    return Error();
  }

  std::string_view BeginStatement() const override { return "BEGIN IMMEDIATE"; }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  bool Lost() const override { return false; }

  ~SqliteConn() override {
    for (auto& [text, stmt] : lru_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  sqlite3* handle() const { return db_; }
  // Makes the connection refuse writes (ErrReadOnlyConn).
  Error MakeReadOnly() {
    query_only_ = true;
    return Script(Ctx::Background(), "PRAGMA query_only = 1;");
  }

 private:
  // The statement for sql from the cache (taken out of it while in use),
  // or newly prepared; nullptr for text without a statement.
  Result<sqlite3_stmt*> Prepare(const Ctx& ctx, std::string_view sql) {
    if (auto it = cached_.find(sql); it != cached_.end()) {
      sqlite3_stmt* stmt = it->second->second;
      auto node = it->second;
      cached_.erase(it);
      lru_.erase(node);
      return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                &tail);
    if (rc != SQLITE_OK) return Fail(ctx, rc);
    if (stmt && tail && tail < sql.data() + sql.size() &&
        !OnlySpace(std::string(tail, sql.data() + sql.size()).c_str())) {
      sqlite3_finalize(stmt);
      return Error::New("one statement at a time: the text goes on after the first statement");
    }
    return stmt;
  }

  // Resets a statement and keeps it, the least recently used one making
  // room.
  void Release(std::string_view sql, sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (cached_.count(sql)) {
      sqlite3_finalize(stmt);
      return;
    }
    if (lru_.size() >= kCachedStatements) {
      cached_.erase(lru_.back().first);
      sqlite3_finalize(lru_.back().second);
      lru_.pop_back();
    }
    lru_.emplace_front(std::string(sql), stmt);
    cached_.emplace(lru_.front().first, lru_.begin());
  }

  // Makes the ctx visible to the progress and busy handlers for one call.
  struct Watch {
    SqliteConn* c;
    Watch(SqliteConn* conn, const Ctx* ctx) : c(conn) {
      c->ctx_ = ctx;
      c->busy_since_ = {};
    }
    ~Watch() { c->ctx_ = nullptr; }
  };

  static int Progress(void* p) {
    auto* c = static_cast<SqliteConn*>(p);
    return c->ctx_ && c->ctx_->Done() ? 1 : 0;
  }

  // Waits for a lock up to kBusyWait in growing steps, giving up when the
  // ctx ends.
  static int Busy(void* p, int count) {
    auto* c = static_cast<SqliteConn*>(p);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0 || c->busy_since_ == std::chrono::steady_clock::time_point{}) c->busy_since_ = now;
    if (c->ctx_ && c->ctx_->Done()) return 0;
    if (now - c->busy_since_ >= kBusyWait) return 0;
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    const int ms = kSteps[std::min<int>(count, std::size(kSteps) - 1)];
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 1;
  }

  Error Fail(const Ctx& ctx, int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT || ((rc & 0xff) == SQLITE_BUSY && ctx.Done())) {
      if (Error e = ctx.Err()) return e;
    }
    std::string msg = sqlite3_errmsg(db_);
    const int ext = sqlite3_extended_errcode(db_);
    if ((rc & 0xff) == SQLITE_READONLY && query_only_) return Error::Wrapped(msg, detail::ErrReadOnlyConn);
    msg += " (" + std::to_string(ext) + ")";
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return Error::Wrapped(msg, ErrUniqueViolation);
    }
    // No room for the database, its journal or its shared-memory index:
    // the engine says "full", or an I/O error whose cause was the disk's.
    const int sys = sqlite3_system_errno(db_);
    if ((rc & 0xff) == SQLITE_FULL || ((rc & 0xff) == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT))) {
      return Error::Wrapped(msg, ErrDiskFull);
    }
    return Error::New(msg);
  }

  sqlite3* db_;
  bool query_only_ = false;
  const Ctx* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_{};
  // Most recently used first; cached_ points into it by text.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string_view, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cached_;
};

// SUM(x) as every statement on our connections sees it. SQLite's own SUM
// fails the whole statement with "integer overflow" once a running total
// passes 64 bits, so a single absurd amount stored in a bill would stop
// every report over its period. This one adds whole numbers exactly (the
// 64-bit total and how many times it wrapped) and answers the total held to
// the 64-bit range; once a real number comes in it adds as real numbers, as
// SQLite's own does. No value but NULL gives NULL. (SQLite's aggregate
// context is only 8-byte aligned, so no 128-bit integer here.)
struct SumState {
  int64_t whole;
  int64_t wraps;  // +1 for each wrap past the top, -1 past the bottom
  double real;
  bool any;
  bool is_real;
};

void SumStep(sqlite3_context* c, int, sqlite3_value** argv) {
  auto* s = static_cast<SumState*>(sqlite3_aggregate_context(c, sizeof(SumState)));
  if (s == nullptr) return sqlite3_result_error_nomem(c);
  switch (sqlite3_value_numeric_type(argv[0])) {
    case SQLITE_NULL: return;
    case SQLITE_INTEGER: {
      const int64_t v = sqlite3_value_int64(argv[0]);
      if (__builtin_add_overflow(s->whole, v, &s->whole)) s->wraps += v > 0 ? 1 : -1;
      break;
    }
    default: s->is_real = true; s->real += sqlite3_value_double(argv[0]);
  }
  s->any = true;
}

void SumFinal(sqlite3_context* c) {
  auto* s = static_cast<SumState*>(sqlite3_aggregate_context(c, 0));
  if (s == nullptr || !s->any) return sqlite3_result_null(c);
  if (s->is_real) {
    return sqlite3_result_double(c,
                                 s->real + static_cast<double>(s->whole) + 18446744073709551616.0 * s->wraps);
  }
  if (s->wraps > 0) return sqlite3_result_int64(c, std::numeric_limits<int64_t>::max());
  if (s->wraps < 0) return sqlite3_result_int64(c, std::numeric_limits<int64_t>::min());
  sqlite3_result_int64(c, s->whole);
}

Result<std::unique_ptr<SqliteConn>> Connect(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::New(msg);
  }
  auto conn = std::make_unique<SqliteConn>(db);
  rc = sqlite3_create_function(db, "sum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr, SumStep,
                               SumFinal);
  if (rc != SQLITE_OK) return Error::New(std::string("adding SUM: ") + sqlite3_errmsg(db));
  // WAL first: it is the one setting that needs the file to be writable.
  // Checkpoints are the checkpointer's, never a committing caller's.
  Error e = conn->Script(Ctx::Background(),
                         "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL; "
                         "PRAGMA wal_autocheckpoint = 0;");
  if (e) return e;
  return conn;
}

// Pages a reader keeps in memory, in KiB: enough for the rows the day's
// lists pass over (the day's and the day before's visits, their patients,
// lines and bills), which on a clinic with years behind it lie spread over
// more pages than the 2 MiB SQLite keeps by default, so that a list read
// them again from the file on every request. Taken as pages are read, up
// to this much for each connection of the pool. They last only until the
// next commit: a reader that finds the database changed since its last
// read starts again from the file (the system's cache). Memory-mapped
// reads are not used: an I/O error on a mapped file ends the process
// rather than the request, and a reader maps the file anew after every
// commit (with a commit before each read the pharmacist's queue took three
// times as long on a year's clinic).
constexpr int kReaderCacheKiB = 8192;

// A connection of the readers' pool.
Result<std::unique_ptr<Conn>> ConnectReader(const std::string& path) {
  CORV_ASSIGN_OR_RETURN(std::unique_ptr<SqliteConn> conn, Connect(path));
  CORV_RETURN_IF_ERROR(
      conn->Script(Ctx::Background(), "PRAGMA cache_size = -" + std::to_string(kReaderCacheKiB) + ";"));
  CORV_RETURN_IF_ERROR(conn->MakeReadOnly());
  return std::unique_ptr<Conn>(std::move(conn));
}

// Copies the WAL back into the database on a connection and thread of its
// own: a passive checkpoint (never waiting for anyone) once the WAL holds
// kCheckpointPages pages, a truncating one when a second has gone by
// without a commit.
class Checkpointer {
 public:
  explicit Checkpointer(std::unique_ptr<SqliteConn> conn) : conn_(std::move(conn)) {
    // Never waits: a truncating checkpoint that waited for readers would
    // hold new writers back meanwhile.
    sqlite3_busy_handler(conn_->handle(), nullptr, nullptr);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Checkpointer() { Stop(); }

  // Told by the writer after each commit: the pages now in the WAL.
  void Committed(int pages) {
    std::lock_guard<std::mutex> lock(mu_);
    pages_ = pages;
    committed_ = true;
    dirty_ = true;
    if (pages_ >= kCheckpointPages) cv_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_ || pages_ >= kCheckpointPages; });
      if (stop_) break;
      int mode = -1;
      if (pages_ >= kCheckpointPages) {
        mode = SQLITE_CHECKPOINT_PASSIVE;
        pages_ = 0;  // the writer's next commit tells the count again
      } else if (!committed_ && dirty_) {
        mode = SQLITE_CHECKPOINT_TRUNCATE;
      }
      committed_ = false;
      if (mode < 0) continue;
      lock.unlock();
      const int rc = sqlite3_wal_checkpoint_v2(conn_->handle(), nullptr, mode, nullptr, nullptr);
      lock.lock();
      // A truncation that found readers or the writer busy is tried again.
      if (mode == SQLITE_CHECKPOINT_TRUNCATE && rc == SQLITE_OK && !committed_) dirty_ = false;
    }
  }

  std::unique_ptr<SqliteConn> conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pages_ = 0;
  bool committed_ = false;  // since the last look
  bool dirty_ = false;      // the WAL holds pages not truncated away
  bool stop_ = false;
  std::thread thread_;
};

// The single writer (detail::Writer's contract).
class SqliteWriter final : public detail::Writer {
 public:
  SqliteWriter(std::unique_ptr<SqliteConn> conn, std::unique_ptr<SqliteConn> checkpoint_conn)
      : conn_(std::move(conn)), checkpointer_(std::move(checkpoint_conn)) {
    sqlite3* db = conn_->handle();
    sqlite3_preupdate_hook(db, &SqliteWriter::Changed, this);
    sqlite3_wal_hook(db, &SqliteWriter::WalCommitted, this);
    thread_ = std::thread([this] { Loop(); });
  }
  ~SqliteWriter() override { Close(); }

  Route RouteOf(std::string_view sql) const override {
    size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
    size_t j = i;
    while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
    const std::string_view word = sql.substr(i, j - i);
    for (std::string_view w : {"SELECT", "WITH", "VALUES", "EXPLAIN"}) {
      if (text::EqualFoldASCII(word, w)) return Route::kRead;
    }
    for (std::string_view w :
         {"PRAGMA", "VACUUM", "ATTACH", "DETACH", "BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"}) {
      if (text::EqualFoldASCII(word, w)) return Route::kAlone;
    }
    return Route::kWrite;
  }

  Error Run(const Ctx& ctx, bool alone, const std::function<Error(Conn&)>& job) override {
    if (OnWriterThread()) return job(*conn_);
    Job j{&ctx, alone, &job};
    std::unique_lock<std::mutex> lock(mu_);
    if (closing_) return ErrClosed;
    queue_.push_back(&j);
    cv_.notify_one();
    while (!j.done) {
      // Until the writer takes the job, the caller may give up waiting.
      if (!j.taken) {
        if (Error e = ctx.Err()) {
          queue_.erase(std::find(queue_.begin(), queue_.end(), &j));
          return e;
        }
      }
      j.cv.wait_until(lock, std::min(ctx.Deadline(), std::chrono::steady_clock::now() + kQueuePoll));
    }
    lock.unlock();
    if (j.ex) std::rethrow_exception(j.ex);
    return j.err;
  }

  bool OnWriterThread() const override { return std::this_thread::get_id() == thread_id_.load(); }

  void Watch(std::vector<std::string> tables, std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watchers_.push_back({std::move(tables), std::move(fn)});
  }

  void Close() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable() && !OnWriterThread()) thread_.join();
    checkpointer_.Stop();
  }

 private:
  struct Job {
    const Ctx* ctx;
    bool alone;
    const std::function<Error(Conn&)>* run;
    Error err;
    std::exception_ptr ex;
    bool taken = false;  // by the writer: the caller waits for the end
    bool done = false;
    std::condition_variable cv;
  };

  void Loop() {
    thread_id_ = std::this_thread::get_id();
    for (;;) {
      std::vector<Job*> batch;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) break;  // closing, and nothing left
        if (queue_.front()->alone) {
          batch.push_back(queue_.front());
          queue_.pop_front();
        } else {
          while (!queue_.empty() && !queue_.front()->alone && batch.size() < kGroupSize) {
            batch.push_back(queue_.front());
            queue_.pop_front();
          }
        }
        for (Job* j : batch) j->taken = true;
      }
      touched_.clear();
      if (batch.front()->alone) {
        RunAlone(*batch.front());
      } else {
        RunGroup(batch);
      }
      if (!touched_.empty()) Notify([&](const std::string& t) { return touched_.count(t) > 0; });
      std::lock_guard<std::mutex> lock(mu_);
      for (Job* j : batch) {
        j->done = true;
        j->cv.notify_one();
      }
    }
  }

  // Runs a job's function, keeping an exception for its caller.
  void Call(Job& j) {
    try {
      j.err = (*j.run)(*conn_);
    } catch (...) {
      j.ex = std::current_exception();
    }
  }

  Error Statement(std::string_view sql) { return conn_->Run(Ctx::Background(), sql, {}).error(); }

  // Undoes the open transaction; a connection that cannot is unusable.
  void RollbackAll() {
    if (conn_->InTransaction() && Statement("ROLLBACK")) conn_->MarkBroken();
  }

  void RunAlone(Job& j) {
    if (Error e = j.ctx->Err()) {
      j.err = e;
      return;
    }
    Call(j);
    RollbackAll();  // a job that left a transaction open stores nothing
  }

  void RunGroup(const std::vector<Job*>& batch) {
    std::vector<Job*> kept;  // done and kept in the open transaction
    auto fail_kept = [&](const Error& e) {
      for (Job* k : kept) k->err = e;
      kept.clear();
    };
    for (Job* j : batch) {
      if (Error e = j->ctx->Err()) {
        j->err = e;
        continue;
      }
      if (!conn_->InTransaction()) {
        if (Error e = Statement("BEGIN IMMEDIATE")) {
          j->err = Error::Wrap(e, "begin transaction");
          continue;
        }
      }
      if (Error e = Statement("SAVEPOINT corv_caller")) {
        j->err = e;
        continue;
      }
      Call(*j);
      if (!conn_->InTransaction()) {
        // The engine gave the whole transaction up (a full disk, an
        // interrupted write ...): the work of the group so far is gone.
        // A full disk stays a full disk for every caller of the group.
        const std::string why = "the transaction was rolled back" + (j->err ? ": " + j->err.message() : "");
        Error lost = j->err.Is(ErrDiskFull) ? Error::Wrapped(why, ErrDiskFull) : Error::New(why);
        fail_kept(lost);
        if (!j->err && !j->ex) j->err = lost;
        continue;
      }
      if (!j->err && !j->ex) {
        if (Error e = Statement("RELEASE SAVEPOINT corv_caller")) {
          j->err = e;
        } else {
          kept.push_back(j);
          continue;
        }
      }
      if (Statement("ROLLBACK TO SAVEPOINT corv_caller") || Statement("RELEASE SAVEPOINT corv_caller")) {
        RollbackAll();
        fail_kept(Error::New("the transaction was rolled back: a caller's work could not be undone alone"));
      }
    }
    if (!conn_->InTransaction()) return;
    if (Error e = Statement("COMMIT")) {
      RollbackAll();
      fail_kept(e);
    }
  }

  // Tells the watchers of any of the tables.
  template <class Touched>
  void Notify(const Touched& touched) {
    std::lock_guard<std::mutex> lock(watch_mu_);
    for (const auto& [tables, fn] : watchers_) {
      for (const std::string& t : tables) {
        if (touched(t)) {
          fn();
          break;
        }
      }
    }
  }

  // Called before every row change (the pre-update hook: unlike the update
  // hook it also sees a DELETE of a whole table, which it keeps from being
  // a truncation). The watchers hear of it at once, so that nothing read
  // before the change is kept, and again after the commit.
  static void Changed(void* p, sqlite3*, int, const char*, const char* table, sqlite3_int64, sqlite3_int64) {
    auto* w = static_cast<SqliteWriter*>(p);
    if (!w->touched_.count(table)) w->touched_.insert(table);
    w->Notify([&](const std::string& t) { return t == table; });
  }


  static int WalCommitted(void* p, sqlite3*, const char*, int pages) {
    static_cast<SqliteWriter*>(p)->checkpointer_.Committed(pages);
    return SQLITE_OK;
  }

  std::unique_ptr<SqliteConn> conn_;  // used on the writer's thread only
  Checkpointer checkpointer_;
  std::set<std::string, std::less<>> touched_;  // tables written by the current jobs
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  std::mutex watch_mu_;
  std::vector<std::pair<std::vector<std::string>, std::function<void()>>> watchers_;
  bool closing_ = false;
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

}  // namespace

Error Snapshot(const std::string& path, const std::string& target) {
  auto failed = [](sqlite3* db, int rc) {
    return Error::New(std::string("copying the database: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  };
  sqlite3* src = nullptr;
  sqlite3* dst = nullptr;
  struct Close {
    sqlite3*& a;
    sqlite3*& b;
    ~Close() {
      sqlite3_close_v2(a);
      sqlite3_close_v2(b);
    }
  } close{src, dst};
  int rc = sqlite3_open_v2(path.c_str(), &src, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return failed(src, rc);
  sqlite3_busy_timeout(src, 5000);
  rc = sqlite3_open_v2(target.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                       nullptr);
  if (rc != SQLITE_OK) return failed(dst, rc);
  sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
  if (!b) return failed(dst, SQLITE_ERROR);
  // All pages in one step: a step-by-step copy would start over after every
  // commit of the running server and might never finish.
  rc = sqlite3_backup_step(b, -1);
  int fin = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return failed(nullptr, rc);
  if (fin != SQLITE_OK) return failed(dst, fin);
  return Error();
}

namespace {

// A database file opened read-only and immutable: no lock, journal or
// write-ahead log files are made or read. Closed when it goes; rc is the
// open's result.
struct ImmutableFile {
  sqlite3* db = nullptr;
  int rc;
  explicit ImmutableFile(const std::string& path) {
    char* uri = sqlite3_mprintf("file:%s?mode=ro&immutable=1", path.c_str());
    rc = sqlite3_open_v2(uri, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_free(uri);
  }
  ~ImmutableFile() { sqlite3_close_v2(db); }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;
  // The refusal of a file that cannot be read as a database.
  Error NotADatabase(int code) const {
    return Error::New(std::string("it is not a database (") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) +
                      ")");
  }
};

}  // namespace

Result<FileSchema> ReadSchema(const std::string& path) {
  ImmutableFile file(path);
  sqlite3* db = file.db;
  auto not_db = [&](int code) { return file.NotADatabase(code); };
  if (file.rc != SQLITE_OK) return not_db(file.rc);
  auto text = [](sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
  };
  // Each row of sql handed to row; the failure's code, or SQLITE_OK.
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    int r = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (r == SQLITE_OK && (r = sqlite3_step(st)) == SQLITE_ROW) {
      row(st);
      r = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return r == SQLITE_DONE ? SQLITE_OK : r;
  };
  FileSchema out;
  bool has_migrations = false;
  if (int r = each("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name",
                   [&](sqlite3_stmt* st) {
                     SchemaEntry e{text(st, 0), text(st, 1), text(st, 2), std::nullopt};
                     if (sqlite3_column_type(st, 3) != SQLITE_NULL) e.sql = text(st, 3);
                     if (e.type == "table" && e.name == "schema_migrations") has_migrations = true;
                     out.entries.push_back(std::move(e));
                   });
      r != SQLITE_OK) {
    return not_db(r);
  }
  if (!has_migrations) return Error::New("it has no schema_migrations table");
  if (int r = each("SELECT version FROM schema_migrations ORDER BY version",
                   [&](sqlite3_stmt* st) { out.migrations.push_back(text(st, 0)); });
      r != SQLITE_OK) {
    return not_db(r);
  }
  return out;
}

Error CheckFile(const Ctx& ctx, const std::string& path, const std::string& table) {
  // Opened for writing, though nothing is written: SQLite checks the CHECK
  // constraints of each row only on a connection that could write.
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  struct CloseDB {
    sqlite3* db;
    ~CloseDB() { sqlite3_close_v2(db); }
  } close_db{db};
  auto not_db = [&](int code) {
    if (code == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
    return Error::New(std::string("it is not a database (") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(code)) +
                      ")");
  };
  if (opened != SQLITE_OK) return not_db(opened);
  // The full check of a large clinic takes a while: it stops with ctx.
  sqlite3_progress_handler(
      db, 10000, [](void* c) { return static_cast<const Ctx*>(c)->Done() ? 1 : 0; },
      const_cast<Ctx*>(&ctx));
  // One text row from sql, or the failure.
  auto first = [&](const char* sql, std::string* out) -> int {
    sqlite3_stmt* st = nullptr;
    int r = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (r == SQLITE_OK) r = sqlite3_step(st);
    if (r == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      *out = t ? reinterpret_cast<const char*>(t) : "";
      r = SQLITE_OK;
    } else if (r == SQLITE_DONE) {
      out->clear();
      r = SQLITE_OK;
    }
    sqlite3_finalize(st);
    return r;
  };
  std::string got;
  if (int r = first("SELECT COUNT(*) FROM sqlite_master", &got); r != SQLITE_OK) return not_db(r);
  // The full check: besides each page and record, every index entry is
  // compared with its table's rows (quick_check does not), so a file whose
  // indexes were swapped or edited is refused here rather than failing on
  // the first bill it is asked for.
  if (int r = first("PRAGMA integrity_check(1)", &got); r != SQLITE_OK) return not_db(r);
  if (got != "ok") return Error::New("it is damaged (" + got + ")");
  // Rows that name a row of another table that is not there.
  if (int r = first("SELECT \"table\" || ' refers to a missing ' || parent || ' row' FROM pragma_foreign_key_check "
                    "LIMIT 1",
                    &got);
      r != SQLITE_OK) {
    return not_db(r);
  }
  if (!got.empty()) return Error::New("it is damaged (a row of " + got + ")");
  std::string sql = "SELECT name FROM sqlite_master WHERE type = 'table' AND name = '";
  for (char c : table) sql += c == '\'' ? std::string("''") : std::string(1, c);
  sql += "'";
  if (int r = first(sql.c_str(), &got); r != SQLITE_OK) return not_db(r);
  if (got != table) return Error::New("it has no " + table + " table");
  return Error();
}

Error EndSessions(const std::string& path) {
  sqlite3* db = nullptr;
  int r = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (r == SQLITE_OK) r = sqlite3_exec(db, "DELETE FROM sessions", nullptr, nullptr, nullptr);
  Error err;
  if (r != SQLITE_OK) {
    err = Error::New(std::string("ending the backup's sessions: ") + (db ? sqlite3_errmsg(db) : sqlite3_errstr(r)));
  }
  if (sqlite3_close(db) != SQLITE_OK && !err) err = Error::New("ending the backup's sessions: the database did not close");
  return err;
}

std::unique_ptr<store::Dialect> NewDialect() { return std::make_unique<Dialect>(); }

Result<std::shared_ptr<DB>> Open(const Ctx& ctx, const std::string& path) {
  auto fail = [&](const Error& e) { return Error::Wrap(e, "connecting to sqlite database at " + path); };
  // The writer's connection first: it proves the file can be opened, made
  // a WAL database and used.
  Result<std::unique_ptr<SqliteConn>> write = Connect(path);
  if (!write.ok()) return fail(write.error());
  if (Result<StmtResult> ping = (*write)->Run(ctx, "SELECT 1", {}); !ping.ok()) return fail(ping.error());
  Result<std::unique_ptr<SqliteConn>> checkpoint = Connect(path);
  if (!checkpoint.ok()) return fail(checkpoint.error());
  detail::Pool::Limits limits;
  limits.max_open = 8;
  limits.max_idle = 8;
  limits.lifetime = std::chrono::hours(1);
  auto pool = std::make_unique<detail::Pool>([path](const Ctx&) { return ConnectReader(path); }, limits);
  Result<std::unique_ptr<Conn>> first = pool->Acquire(ctx);
  if (!first.ok()) return fail(first.error());
  pool->Put(std::move(first).value());
  auto writer = std::make_shared<SqliteWriter>(std::move(write).value(), std::move(checkpoint).value());
  return std::make_shared<DB>(std::move(pool), NewDialect(), std::move(writer));
}

}  // namespace sqlite
}  // namespace corv::store
