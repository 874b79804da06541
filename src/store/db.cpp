// The handle: statement routing, transactions, savepoints and the clinic
// binding.
#include "store/db.h"

#include <stdexcept>

#include "store/conn.h"

namespace corv::store {

using detail::Binding;
using detail::Conn;
using detail::Pool;

namespace {

// A pooled connection held for one statement or transaction.
struct Lease {
  Pool* pool;
  std::unique_ptr<Conn> conn;
  // Runs on every way out, an exception from the statement included, so the pool gets its slot
  // back. The pool pointer is not owned and must outlive the lease.
  ~Lease() {
    if (conn) pool->Put(std::move(conn));
  }
};

// Undoes an open transaction; a connection left inside one is discarded.
void Rollback(Conn& c, std::string_view statement = "ROLLBACK") {
  // A fresh context, because the caller's may already have ended and would then stop the undo as
  // well. Ten seconds bounds the wait on a stuck engine.
  auto [ctx, cancel] = Ctx::Background().WithTimeout(std::chrono::seconds(10));
  Result<detail::StmtResult> r = c.Run(ctx, statement, {});
  // When the engine has already ended the transaction itself, ROLLBACK can fail while the
  // connection is still usable, so InTransaction decides. Savepoint statements never mark the
  // connection: the transaction around them is still to be ended by its owner.
  if (!r.ok() && c.InTransaction() && statement == "ROLLBACK") c.MarkBroken();
  cancel();
}

}  // namespace

// The pool and dialect become shared here because Bind hands both to a Binding, which may outlive
// this handle and still has to give its connection back.
DB::DB(std::unique_ptr<Pool> pool, std::unique_ptr<Dialect> dialect, std::shared_ptr<detail::Writer> writer)
    : pool_(std::move(pool)), dialect_(std::move(dialect)), writer_(std::move(writer)) {}

DB::~DB() { Close(); }

template <class F>
auto DB::OnConn(const Ctx& ctx, F&& f) -> decltype(f(std::declval<Conn&>())) {
  // A bound ctx never reaches the pool below, where a connection would not be set to its clinic.
  // The lock is recursive, so a statement issued with the same ctx inside InTx's fn, on the same
  // thread, does not deadlock.
  if (std::shared_ptr<Binding> b = ctx.Value<Binding>()) {
    std::lock_guard<std::recursive_mutex> lock(b->mu);
    if (b->released || !b->conn) return ErrBindingReleased;
    return f(*b->conn);
  }
  Result<std::unique_ptr<Conn>> c = pool_->Acquire(ctx);
  if (!c.ok()) return c.error();
  Lease lease{pool_.get(), std::move(c).value()};
  return f(*lease.conn);
}

Result<ExecResult> DB::Exec(const Ctx& ctx, std::string_view query, const Args& args) {
  return On(ctx).Exec(query, args);
}

Result<Rows> DB::Query(const Ctx& ctx, std::string_view query, const Args& args) {
  return On(ctx).Query(query, args);
}

Result<Row> DB::QueryRow(const Ctx& ctx, std::string_view query, const Args& args) {
  return On(ctx).QueryRow(query, args);
}

Result<int64_t> DB::InsertID(const Ctx& ctx, std::string_view query, const Args& args) {
  return On(ctx).InsertID(query, args);
}

Error DB::InTx(const Ctx& ctx, const std::function<Error(Tx&)>& fn) {
  // Lives outside the Tx so that the kept functions survive it and can run once the connection is
  // back. It stays empty on failure.
  std::vector<std::function<void()>> committed;
  if (writer_ && !ctx.Value<Binding>()) {
    // On its own thread the writer would run the job in place, inside the transaction already
    // open, so nesting is refused before that.
    if (writer_->OnWriterThread()) return Error::New("a transaction cannot be opened inside another");
    // The writer opens and commits the transaction around fn's savepoint.
    Error err = writer_->Run(ctx, false, [&](Conn& c) -> Error {
      Tx tx(this, &c, ctx);
      CORV_RETURN_IF_ERROR(fn(tx));
      // The commit is still to come at this point. If the group's COMMIT fails, Run returns that
      // error and these functions are dropped unrun.
      committed = std::move(tx.after_commit_);
      return Error();
    });
    if (err) return err;
    for (const std::function<void()>& f : committed) f();
    return Error();
  }
  auto run = [&](Conn& c) -> Error {
    if (Result<detail::StmtResult> r = c.Run(ctx, c.BeginStatement(), {}); !r.ok()) {
      return Error::Wrap(r.error(), "begin transaction");
    }
    Tx tx(this, &c, ctx);
    Error err;
    try {
      err = fn(tx);
    } catch (...) {
      Rollback(c);
      throw;
    }
    if (err) {
      Rollback(c);
      return err;
    }
    // A failed COMMIT can leave the transaction open, so it is rolled back before the connection
    // goes to anyone else.
    if (Result<detail::StmtResult> r = c.Run(ctx, "COMMIT", {}); !r.ok()) {
      Rollback(c);
      return r.error();
    }
    committed = std::move(tx.after_commit_);
    return Error();
  };
  Error err;
  if (std::shared_ptr<Binding> b = ctx.Value<Binding>()) {
    std::lock_guard<std::recursive_mutex> lock(b->mu);
    if (b->released || !b->conn) return ErrBindingReleased;
    // Lets Release notice a call from inside fn, which the recursive lock would let through on
    // this thread. Leave is destroyed before the lock, so the count changes only while the mutex
    // is held.
    ++b->in_tx;
    struct Leave {
      Binding* b;
      ~Leave() { --b->in_tx; }
    } leave{b.get()};
    err = run(*b->conn);
  } else {
    err = OnConn(ctx, run);
  }
  if (err) return err;
  // The connection (and the binding's lock) is given back by now.
  for (const std::function<void()>& f : committed) f();
  return Error();
}

Result<Bound> DB::Bind(const Ctx& ctx, int64_t clinic_id) {
  auto tenant = std::dynamic_pointer_cast<const detail::TenantDialect>(dialect_);
  // A dialect without a tenant side has nothing to reserve.
  if (!tenant) return Bound{ctx, [] {}};
  auto b = std::make_shared<Binding>();
  b->pool = pool_;
  b->tenant = std::move(tenant);
  b->clinic_id = clinic_id;
  CORV_RETURN_IF_ERROR(b->Acquire(ctx));
  // The derived ctx and the release function share the binding. If release is never called, the
  // destructor gives the connection back when the last holder goes.
  Ctx bound = ctx.With<Binding>(b);
  return Bound{std::move(bound), [b] { b->Release(); }};
}

Error DB::Away(const Ctx& ctx, const std::function<void()>& fn) {
  std::shared_ptr<Binding> b = ctx.Value<Binding>();
  bool live = false;
  if (b) {
    std::lock_guard<std::recursive_mutex> lock(b->mu);
    live = !b->released;
  }
  if (!live) {
    fn();
    return Error();
  }
  // Inside a transaction on the same ctx this throws, before fn has run.
  b->Release();
  fn();
  return b->Acquire(ctx);
}

void DB::Unbind(const Ctx& ctx) {
  if (std::shared_ptr<Binding> b = ctx.Value<Binding>()) b->Release();
}

void DB::WatchTables(std::vector<std::string> tables, std::function<void()> fn) {
  if (writer_) writer_->Watch(std::move(tables), std::move(fn));
}

void DB::SizePool(int n) { pool_->Resize(n, n); }
void DB::Close() {
  // The writer finishes its queue before the pool starts refusing. The destructor calls Close
  // again, so both must accept a repeated call.
  if (writer_) writer_->Close();
  pool_->Close();
}
int DB::OpenConnections() const { return pool_->Open(); }
int DB::IdleConnections() const { return pool_->Idle(); }

// Shares the binding rather than copying it: once that is released, statements with the detached
// ctx fail too.
Ctx Detached(const Ctx& ctx) { return Ctx().With<Binding>(ctx.Value<Binding>()); }

std::optional<int64_t> ClinicFrom(const Ctx& ctx) {
  // The id stays set after a release, so this tells which clinic the ctx was bound to, not that a
  // connection is still held.
  if (std::shared_ptr<Binding> b = ctx.Value<Binding>()) return b->clinic_id;
  return std::nullopt;
}

// ---- Dialect ----

std::string Dialect::LockRows(std::string_view select) const {
  std::string q(select);
  q += RowLock();
  return q;
}

std::string Dialect::WithWrite(std::string_view write, std::string_view select) const {
  std::string q = "WITH written AS (";
  q += write;
  q += ") ";
  q += select;
  return q;
}

// ---- Runner ----

const Dialect& Runner::dialect() const { return db_->dialect(); }

Result<ExecResult> Runner::Exec(std::string_view query, const Args& args) {
  CORV_ASSIGN_OR_RETURN(detail::StmtResult r, Run(db_->Rebind(query), args));
  return r.exec;
}

Result<Rows> Runner::Query(std::string_view query, const Args& args) {
  CORV_ASSIGN_OR_RETURN(detail::StmtResult r, Run(db_->Rebind(query), args));
  return std::move(r.rows);
}

Result<Row> Runner::QueryRow(std::string_view query, const Args& args) {
  CORV_ASSIGN_OR_RETURN(Rows rows, Query(query, args));
  if (rows.empty()) return ErrNoRows;
  return rows[0];
}

Result<int64_t> Runner::InsertID(std::string_view query, const Args& args) {
  // Rebinds here and calls Run directly, since Query or Exec would rebind the text a second time.
  std::string q = db_->Rebind(query);
  if (dialect().ReturnsInsertID()) {
    q += " RETURNING id";
    CORV_ASSIGN_OR_RETURN(detail::StmtResult r, Run(q, args));
    if (r.rows.empty()) return ErrNoRows;
    return r.rows[0].Int(0);
  }
  CORV_ASSIGN_OR_RETURN(detail::StmtResult r, Run(q, args));
  return r.exec.last_insert_id;
}

Result<detail::StmtResult> DirectRunner::Run(const std::string& sql, const Args& args) {
  // Without a writer, or with a bound ctx, w is null and the route is kRead, so the result below
  // is returned whatever it is. Only a null-free w gets past that block.
  detail::Writer* w = ctx_.Value<Binding>() ? nullptr : db_->writer_.get();
  using Route = detail::Writer::Route;
  const Route route = w ? w->RouteOf(sql) : Route::kRead;
  if (route == Route::kRead) {
    Result<detail::StmtResult> r = db_->OnConn(ctx_, [&](Conn& c) { return c.Run(ctx_, sql, args); });
    if (!w || r.ok() || !r.error().Is(detail::ErrReadOnlyConn)) return r;
  }
  // A write of its own: one job of the writer.
  detail::StmtResult out;
  // Capturing out by reference works because Run blocks until the job's group has ended. A commit
  // error then hides the rows already read into it.
  Error err = w->Run(ctx_, route == Route::kAlone, [&](Conn& c) -> Error {
    CORV_ASSIGN_OR_RETURN(out, c.Run(ctx_, sql, args));
    return Error();
  });
  if (err) return err;
  return out;
}

// ---- Tx ----

Result<detail::StmtResult> Tx::Run(const std::string& sql, const Args& args) {
  return conn_->Run(ctx_, sql, args);
}

void Tx::AfterCommit(std::function<void()> fn) { after_commit_.push_back(std::move(fn)); }

Error Tx::ExecScript(std::string_view script) { return conn_->Script(ctx_, script); }

Error Tx::Savepoint(const std::function<Error(Tx&)>& fn) {
  // The number is the nesting depth: a savepoint inside corv_sp_1 is corv_sp_2, and a later
  // sibling of the first is corv_sp_1 again. Each must therefore be gone from the engine before
  // this returns.
  const std::string name = "corv_sp_" + std::to_string(++savepoints_);
  struct Depth {
    int* n;
    ~Depth() { --*n; }
  } depth{&savepoints_};
  if (Result<detail::StmtResult> r = conn_->Run(ctx_, "SAVEPOINT " + name, {}); !r.ok()) return r.error();
  const size_t kept = after_commit_.size();
  auto undo = [&] {
    // Drops only what fn added: with 2 functions kept before and 3 given inside, the first 2
    // remain.
    after_commit_.resize(kept);
    Rollback(*conn_, "ROLLBACK TO SAVEPOINT " + name);
    // ROLLBACK TO undoes the work but leaves the savepoint itself open, so it must be released as
    // well, in this order.
    Rollback(*conn_, "RELEASE SAVEPOINT " + name);
  };
  Error err;
  try {
    err = fn(*this);
  } catch (...) {
    undo();
    throw;
  }
  if (err) {
    undo();
    return err;
  }
  if (Result<detail::StmtResult> r = conn_->Run(ctx_, "RELEASE SAVEPOINT " + name, {}); !r.ok()) {
    undo();
    return r.error();
  }
  return Error();
}

// ---- Binding ----

namespace detail {

Error Binding::Acquire(const Ctx& ctx) {
  Result<std::unique_ptr<Conn>> c = pool->Acquire(ctx);
  if (!c.ok()) {
    return Error::Wrap(c.error(), "reserving a connection for clinic " + std::to_string(clinic_id));
  }
  std::unique_ptr<Conn> conn_ = std::move(c).value();
  if (Error e = tenant->BindTenant(ctx, *conn_, clinic_id)) {
    pool->Put(std::move(conn_));
    return e;
  }
  // Taken only once the connection is ready, so the binding's mutex is not held while waiting for
  // the pool or the server.
  std::lock_guard<std::recursive_mutex> lock(mu);
  conn = std::move(conn_);
  released = false;
  return Error();
}

void Binding::Release() {
  std::unique_ptr<Conn> c;
  {
    std::lock_guard<std::recursive_mutex> lock(mu);
    if (released) return;
    // Another thread waits at the lock until the transaction ends. Only the thread running it can
    // get here with the count above zero.
    if (in_tx > 0) throw std::logic_error("a clinic binding was released inside its own transaction");
    released = true;
    // Moved out under the lock, so one caller alone clears and returns the connection, and the
    // slow part runs unlocked.
    c = std::move(conn);
  }
  if (!c) return;
  auto [ctx, cancel] = Ctx::Background().WithTimeout(std::chrono::seconds(10));
  // A connection that may still carry this clinic must not serve the next one. Marked broken, it
  // is discarded by Put.
  if (Error e = tenant->ReleaseTenant(ctx, *c)) c->MarkBroken();
  cancel();
  pool->Put(std::move(c));
}

}  // namespace detail

}  // namespace corv::store
