// The database handle shared by every service, loop and request.
//
// One DB per process, opened at start (sqlite::Open for the clinic edition,
// postgres::Open for the hosted edition; store::Open in store/open.h does the
// whole start-up sequence) and shared through a std::shared_ptr. All members
// are safe to call from any thread.
//
// Statements are written once, in SQLite's syntax with `?` placeholders, and
// never name clinic_id. The dialect rewrites them for the engine in use: on
// PostgreSQL `?` outside single-quoted text becomes $1, $2, ... and
// GROUP_CONCAT(x, sep) becomes string_agg(x, sep). Arguments are bound as
// Values (null, integer, real, text, blob) in placeholder order:
//
//   CORV_ASSIGN_OR_RETURN(auto rows, db->Query(ctx,
//       "SELECT id, name FROM staff WHERE role = ? AND active = ?", {"doctor", 1}));
//   for (const store::Row& r : rows) Use(r.Int(0), r.Text("name"));
//
// On PostgreSQL arguments travel as text of no declared type (a blob as
// bytea) and the server infers each from where it stands, so a `?` whose
// type nothing fixes (`? IS NULL`, a bare `SELECT ?`) needs a cast that both
// engines read: CAST(? AS BIGINT), CAST(? AS TEXT).
//
// Results are read fully into memory per statement. Reading back:
//   - a TIMESTAMP column read as text gives RFC 3339 UTC ("2026-03-05T08:37:00Z")
//     on both engines (no fraction). An expression over a timestamp (MAX(at))
//     may give the stored form on SQLite; Row::Instant reads either.
//   - integers, reals, text and blobs as the engine gives them; the getters
//     convert leniently (Int of "12" is 12, Text of 12 is "12", NULL reads as
//     0 or ""; the Opt* getters tell NULL apart).
//   - a PostgreSQL boolean reads as the integer 1 or 0.
//
// Clinic binding (hosted edition): Bind(ctx, clinic) reserves one pooled
// connection, tells it the clinic, and returns a derived ctx; every
// statement issued with that ctx (Exec, Query, QueryRow, InsertID, InTx) runs
// on that connection, where row-level security shows and accepts only that
// clinic's rows. The release function gives the connection back (clearing
// the clinic first; a connection that cannot be cleared is discarded). After
// release, statements issued with the bound ctx fail with
// ErrBindingReleased; they never fall through to another connection. In the
// clinic edition Bind returns the ctx unchanged and a release that does
// nothing. A binding belongs to one thread of work.
//
// Running a statement: a Runner runs statements with the same four calls
// (Exec, Query, QueryRow, InsertID) whether inside a transaction or not. A
// Tx is one; DB::On(ctx) gives the other, which runs each statement on its
// own on the ctx's connection. Code that works either way takes a Runner&:
//
//   Error Rename(store::Runner& on, int64_t id, std::string_view name);
//   auto on = db->On(ctx);  Rename(on, 7, "A");    // a statement of its own
//   db->InTx(ctx, [&](store::Tx& tx) { return Rename(tx, 7, "A"); });
//
// DB::Exec(ctx, ...), Query, QueryRow and InsertID are short for
// DB::On(ctx).Exec(...) and so on.
//
// Transactions: InTx(ctx, fn) runs fn(tx) in one transaction; fn's error (or
// the commit's) rolls back and is returned unchanged, an exception rolls
// back and propagates. Inside fn issue statements on tx, not on the DB.
//
// SQLite has one writer: a thread of its own with the only write
// connection, taking callers first come, first served. fn runs on that
// thread; transactions queued together share one BEGIN IMMEDIATE and one
// COMMIT, each fn inside a savepoint of its own, so one fn's failure undoes
// only its own work and reaches only its caller. InTx returns only after
// the commit that stored fn's work (a failed commit fails every fn of the
// group). A statement outside a transaction that writes goes through the
// writer as a transaction of its own; reads go to a pool of read-only
// connections. A transaction cannot be opened inside another.
// Tx::Savepoint(fn) runs fn inside a savepoint and undoes only its work when
// fn fails, so a transaction can go on after e.g. a unique violation (needed
// on PostgreSQL, where a failed statement otherwise aborts the transaction).
// Tx::AfterCommit(fn) keeps fn until the transaction ends: once the commit
// has succeeded InTx runs the kept functions in the order given, on its own
// thread, after the connection has been given back (no database lock or
// binding lock is held), and then returns; on a rollback, and for those
// given inside a savepoint that was undone, they are dropped unrun. They
// must not throw. This is how services announce a change (a live-update
// event) only once it is stored.
//
// Row locks: a SELECT that must keep its rows from changing until the
// commit is written through Dialect::LockRows, which adds FOR UPDATE on
// PostgreSQL and nothing on SQLite (whose write transactions already take
// turns).
//
// Cancellation: every statement polls ctx.Done() while it runs or waits
// (SQLite's progress handler and busy wait; PostgreSQL's cancel request) and
// then fails with an error that Is() ctx.Err().
//
// Errors: statement failures carry the engine's text. A refused duplicate
// (SQLite's UNIQUE/PRIMARY KEY constraint codes, SQLSTATE 23505) Is()
// ErrUniqueViolation through any wrapping; IsUniqueViolation() tells. A
// write the disk had no room for (SQLite's SQLITE_FULL, or an I/O error
// with ENOSPC or EDQUOT beneath it; SQLSTATE 53100) Is ErrDiskFull
// (base/disk_space.h), also when it undid the other callers' work of a
// grouped SQLite transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace corv::store {

// QueryRow found no row.
extern const Error ErrNoRows;
// The engine refused a duplicate key (see IsUniqueViolation).
extern const Error ErrUniqueViolation;
// A statement was issued with a bound ctx whose binding has been released.
extern const Error ErrBindingReleased;
// The handle has been closed.
extern const Error ErrClosed;

// Raw bytes (a BLOB / bytea value).
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One argument or one result value: NULL, integer, real, text or blob.
// Integers and booleans become INTEGER (true = 1); a Time becomes its stored
// text form (SQLTime); an empty optional becomes NULL.
class Value {
 public:
  using Variant = std::variant<std::monostate, int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}                   // NOLINT
  Value(std::nullopt_t) {}                   // NOLINT
  Value(bool b) : v_(int64_t{b ? 1 : 0}) {}  // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}               // NOLINT
  Value(double d) : v_(d) {}                         // NOLINT
  Value(float d) : v_(static_cast<double>(d)) {}     // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Blob b) : v_(std::move(b)) {}                // NOLINT
  Value(Time t);                                     // NOLINT
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT
    if (o) *this = Value(*o);
  }

  bool is_null() const { return v_.index() == 0; }
  bool is_int() const { return v_.index() == 1; }
  bool is_double() const { return v_.index() == 2; }
  bool is_text() const { return v_.index() == 3; }
  bool is_blob() const { return v_.index() == 4; }

  // Lenient readers: see the file comment.
  int64_t AsInt() const;
  double AsDouble() const;
  std::string AsText() const;

  const Variant& variant() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Variant v_;
};

using Args = std::vector<Value>;

// One result row. Columns are reached by index (from 0) or by name (the
// first column of that name); an unknown name or an index out of range is a
// programming fault (std::out_of_range).
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const;

  const Value& At(size_t i) const;
  const Value& At(std::string_view name) const { return At(Index(name)); }
  size_t Index(std::string_view name) const;

  bool IsNull(size_t i) const { return At(i).is_null(); }
  int64_t Int(size_t i) const { return At(i).AsInt(); }
  bool Bool(size_t i) const { return At(i).AsInt() != 0; }
  double Double(size_t i) const { return At(i).AsDouble(); }
  std::string Text(size_t i) const { return At(i).AsText(); }
  std::optional<int64_t> OptInt(size_t i) const;
  std::optional<double> OptDouble(size_t i) const;
  std::optional<std::string> OptText(size_t i) const;
  // The instant in a timestamp column (RFC 3339 or stored form); nullopt for
  // NULL or a text that is no time.
  std::optional<Time> Instant(size_t i) const;

  bool IsNull(std::string_view n) const { return IsNull(Index(n)); }
  int64_t Int(std::string_view n) const { return Int(Index(n)); }
  bool Bool(std::string_view n) const { return Bool(Index(n)); }
  double Double(std::string_view n) const { return Double(Index(n)); }
  std::string Text(std::string_view n) const { return Text(Index(n)); }
  std::optional<int64_t> OptInt(std::string_view n) const { return OptInt(Index(n)); }
  std::optional<double> OptDouble(std::string_view n) const { return OptDouble(Index(n)); }
  std::optional<std::string> OptText(std::string_view n) const { return OptText(Index(n)); }
  std::optional<Time> Instant(std::string_view n) const { return Instant(Index(n)); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// All rows of one query.
class Rows {
 public:
  Rows() = default;
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  const std::vector<std::string>& columns() const;
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](size_t i) const { return rows_.at(i); }
  std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
  std::vector<Row>::const_iterator end() const { return rows_.end(); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  // SQLite's last insert rowid; 0 on PostgreSQL (use InsertID there).
  int64_t last_insert_id = 0;
};

// What differs between the two engines.
class Dialect {
 public:
  virtual ~Dialect() = default;
  // "sqlite" or "postgres" (the health reply reports it).
  virtual std::string_view Name() const = 0;
  // The statement rewritten for the engine.
  virtual std::string Rebind(std::string_view query) const = 0;
  // True when a new row's id is read back with RETURNING id.
  virtual bool ReturnsInsertID() const = 0;
  // The clause that locks the rows a SELECT reads until the transaction
  // ends: " FOR UPDATE" on PostgreSQL, empty on SQLite.
  virtual std::string_view RowLock() const = 0;
  // select followed by RowLock(); select is one SELECT with no trailing ';'.
  std::string LockRows(std::string_view select) const;
  // True when a write can open a SELECT as a data-modifying WITH
  // (PostgreSQL), so both travel as one statement and one round trip.
  virtual bool WritesInWith() const = 0;
  // "WITH written AS (<write>) <select>": the write (an INSERT, UPDATE or
  // DELETE without ';') runs once with the select, whose rows it does not
  // change, and either failing fails both; its placeholders come first.
  // Only where WritesInWith(); elsewhere run the write on its own.
  std::string WithWrite(std::string_view write, std::string_view select) const;
};

// `?` placeholders outside single-quoted text become $1, $2, ... Only single
// quotes are tracked (a doubled quote flips twice); double-quoted names,
// comments and dollar quoting are not recognised.
std::string PostgresRebind(std::string_view query);

namespace detail {
class Conn;
class Writer;
class Pool;
struct Binding;
struct StmtResult;
}  // namespace detail

class DB;

// Runs statements, inside a transaction (Tx) or each on its own
// (DB::On). Statements are rebound for the dialect automatically; every
// statement runs under ctx() (see the file comment).
class Runner {
 public:
  virtual ~Runner() = default;

  Result<ExecResult> Exec(std::string_view query, const Args& args = {});
  Result<Rows> Query(std::string_view query, const Args& args = {});
  // ErrNoRows when the query gives no row.
  Result<Row> QueryRow(std::string_view query, const Args& args = {});
  // An INSERT ending with its VALUES list (no RETURNING, no ';') into a
  // table with an integer id; gives the new row's id (RETURNING id on
  // PostgreSQL, the last insert rowid on SQLite).
  Result<int64_t> InsertID(std::string_view query, const Args& args = {});

  const Ctx& ctx() const { return ctx_; }
  const Dialect& dialect() const;

 protected:
  Runner(DB* db, Ctx ctx) : db_(db), ctx_(std::move(ctx)) {}
  Runner(const Runner&) = default;
  // Runs one statement, already rebound.
  virtual Result<detail::StmtResult> Run(const std::string& sql, const Args& args) = 0;

  DB* db_;
  Ctx ctx_;
};

// Each statement on its own, outside any transaction: on the ctx's bound
// connection when it carries a binding, else on a pooled connection. Made by
// DB::On; cheap to copy; must not outlive its DB.
class DirectRunner final : public Runner {
 public:
  DirectRunner(const DirectRunner&) = default;

 private:
  friend class DB;
  DirectRunner(DB* db, Ctx ctx) : Runner(db, std::move(ctx)) {}
  Result<detail::StmtResult> Run(const std::string& sql, const Args& args) override;
};

// A transaction handed to the function of DB::InTx. Valid only inside that
// function.
class Tx final : public Runner {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Several statements without arguments, run as they are (not rebound).
  Error ExecScript(std::string_view script);
  // Runs fn inside a savepoint; when fn fails (or throws) only its work is
  // undone (AfterCommit functions given inside it included) and its error
  // returned (or exception rethrown); the transaction stays usable.
  // Savepoints nest.
  Error Savepoint(const std::function<Error(Tx&)>& fn);
  // Keeps fn to run once this transaction has committed (see the file
  // comment); dropped when it rolls back.
  void AfterCommit(std::function<void()> fn);

 private:
  friend class DB;
  Tx(DB* db, detail::Conn* conn, Ctx ctx) : Runner(db, std::move(ctx)), conn_(conn) {}
  Result<detail::StmtResult> Run(const std::string& sql, const Args& args) override;

  detail::Conn* conn_;
  int savepoints_ = 0;
  std::vector<std::function<void()>> after_commit_;
};

// A bound context and the function that gives its binding up (safe to call
// more than once; later calls do nothing).
struct Bound {
  Ctx ctx;
  std::function<void()> release;
};

class DB {
 public:
  // Made by sqlite::Open and postgres::Open/OpenForMigration. With a writer
  // (SQLite), the pool holds read-only connections and every write goes
  // through the writer.
  DB(std::unique_ptr<detail::Pool> pool, std::unique_ptr<Dialect> dialect,
     std::shared_ptr<detail::Writer> writer = nullptr);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The runner for statements issued with ctx outside a transaction.
  DirectRunner On(const Ctx& ctx) { return DirectRunner(this, ctx); }
  // Short for On(ctx).Exec(...) and so on (see Runner).
  Result<ExecResult> Exec(const Ctx& ctx, std::string_view query, const Args& args = {});
  Result<Rows> Query(const Ctx& ctx, std::string_view query, const Args& args = {});
  Result<Row> QueryRow(const Ctx& ctx, std::string_view query, const Args& args = {});
  Result<int64_t> InsertID(const Ctx& ctx, std::string_view query, const Args& args = {});
  // One transaction around fn on the ctx's connection (see the file
  // comment): BEGIN, fn, COMMIT, then the AfterCommit functions. The
  // connection is held from BEGIN to COMMIT or ROLLBACK and no longer. A
  // failure to begin is "begin transaction: <cause>"; fn's error or the
  // commit's is returned unchanged after the rollback.
  Error InTx(const Ctx& ctx, const std::function<Error(Tx&)>& fn);

  std::string Rebind(std::string_view query) const { return dialect_->Rebind(query); }
  const Dialect& dialect() const { return *dialect_; }

  // Reserves a connection for the clinic (hosted edition). Failures:
  // "reserving a connection for clinic <id>: <cause>" or
  // "binding the connection to clinic <id>: <cause>"; the caller keeps its
  // own ctx then. In the clinic edition: ctx unchanged, release does nothing.
  Result<Bound> Bind(const Ctx& ctx, int64_t clinic_id);
  // Runs fn without holding the ctx's clinic connection: releases the
  // binding, runs fn, then binds the same clinic again on a fresh
  // connection (whose failure is returned, the binding left released).
  // Without a live binding just runs fn.
  Error Away(const Ctx& ctx, const std::function<void()>& fn);
  // Gives the ctx's binding up at once (nothing when it has none).
  static void Unbind(const Ctx& ctx);

  // Calls fn whenever a row of one of the tables changes, and again after
  // the commit that stored it, before the writing caller is answered,
  // whoever wrote (the clinic edition's single writer sees every write of
  // this process). A value read and kept by someone else is to be forgotten
  // on each call. fn must be quick and must not throw. The call after the
  // commit comes before any transaction queued after the change runs. On
  // PostgreSQL fn is never called: the hosted edition shares its database
  // with other processes.
  void WatchTables(std::vector<std::string> tables, std::function<void()> fn);
  // True when WatchTables hears of every write (SQLite's single writer).
  bool SeesEveryWrite() const { return writer_ != nullptr; }

  // Sets the most open and most idle connections (hosted: DB_MAX_CONNS;
  // SQLite: the readers).
  void SizePool(int n);
  // Closes idle connections and refuses new statements (ErrClosed).
  // Connections still held are closed when given back.
  void Close();

  // For the pool's tests: connections open (idle and in use), and idle.
  int OpenConnections() const;
  int IdleConnections() const;

  // For the engines' own code (store/*.cpp).
  detail::Pool& pool() const { return *pool_; }

 private:
  friend class DirectRunner;
  template <class F>
  auto OnConn(const Ctx& ctx, F&& f) -> decltype(f(std::declval<detail::Conn&>()));

  std::shared_ptr<detail::Pool> pool_;
  std::shared_ptr<Dialect> dialect_;
  std::shared_ptr<detail::Writer> writer_;
};

// The clinic bound to ctx, or nullopt (always in the clinic edition).
std::optional<int64_t> ClinicFrom(const Ctx& ctx);
// A context that keeps ctx's clinic binding (so statements still see the
// clinic's rows) but neither its cancellation nor its deadline: for undoing
// a failed step after the caller has gone.
Ctx Detached(const Ctx& ctx);

// t in UTC as "YYYY-MM-DD HH:MM:SS" (fraction dropped).
std::string SQLTime(Time t);
// Reads RFC 3339 (with or without a fraction) or the stored form (a
// fraction allowed); failing those, the first 19 bytes of a text of at
// least 20 bytes in the stored form, whatever follows. nullopt otherwise.
std::optional<Time> ParseSQLTime(std::string_view s);

// True when err is (or wraps) a refused duplicate key on either engine.
bool IsUniqueViolation(const Error& err);

}  // namespace corv::store
