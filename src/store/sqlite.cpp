// The clinic edition's engine: SQLite through its C API.
#include "store/sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "base/text.h"
#include "store/conn.h"

namespace corv::store::sqlite {

namespace {

using detail::Conn;
using detail::StmtResult;

constexpr auto kBusyWait = std::chrono::milliseconds(5000);

class Dialect final : public store::Dialect {
 public:
  std::string_view Name() const override { return "sqlite"; }
  std::string Rebind(std::string_view query) const override { return std::string(query); }
  bool ReturnsInsertID() const override { return false; }
  std::string_view RowLock() const override { return ""; }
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
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  Result<StmtResult> Run(const Ctx& ctx, std::string_view sql, const Args& args) override {
    if (Error e = ctx.Err()) return e;
    Watch watch(this, &ctx);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(ctx, rc);
    struct Finalize {
      sqlite3_stmt* s;
      ~Finalize() { sqlite3_finalize(s); }
    } fin{stmt};
    if (!stmt) return StmtResult{};  // only white space or comments
    if (tail && tail < sql.data() + sql.size() &&
        !OnlySpace(std::string(tail, sql.data() + sql.size()).c_str())) {
      return Error::New("one statement at a time: the text goes on after the first statement");
    }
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

 private:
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
    msg += " (" + std::to_string(ext) + ")";
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return Error::Wrapped(msg, ErrUniqueViolation);
    }
    return Error::New(msg);
  }

  sqlite3* db_;
  const Ctx* ctx_ = nullptr;
  std::chrono::steady_clock::time_point busy_since_{};
};

Result<std::unique_ptr<Conn>> Connect(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error::New(msg);
  }
  auto conn = std::make_unique<SqliteConn>(db);
  // WAL first: it is the one setting that needs the file to be writable.
  Error e = conn->Script(Ctx::Background(),
                         "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
  if (e) return e;
  return std::unique_ptr<Conn>(std::move(conn));
}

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

std::unique_ptr<store::Dialect> NewDialect() { return std::make_unique<Dialect>(); }

Result<std::shared_ptr<DB>> Open(const Ctx& ctx, const std::string& path) {
  detail::Pool::Limits limits;
  limits.max_open = 4;
  limits.max_idle = 4;
  limits.lifetime = std::chrono::hours(1);
  auto pool = std::make_unique<detail::Pool>([path](const Ctx&) { return Connect(path); }, limits);
  // The first connection proves the file can be opened and used.
  Result<std::unique_ptr<Conn>> first = pool->Acquire(ctx);
  if (!first.ok()) return Error::Wrap(first.error(), "connecting to sqlite database at " + path);
  Result<StmtResult> ping = (*first)->Run(ctx, "SELECT 1", {});
  if (!ping.ok()) {
    pool->Put(std::move(first).value());
    pool->Close();
    return Error::Wrap(ping.error(), "connecting to sqlite database at " + path);
  }
  pool->Put(std::move(first).value());
  return std::make_shared<DB>(std::move(pool), NewDialect());
}

}  // namespace corv::store::sqlite
