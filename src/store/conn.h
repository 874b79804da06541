// Internal to store: one engine connection, the connection pool, the
// tenant side of a dialect and the clinic binding.
//
// A Conn is used by one thread at a time: the pool hands it out exclusively,
// and a binding guards its connection with its own lock. The pool is safe
// for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "store/db.h"

namespace corv::store::detail {

struct StmtResult {
  Rows rows;
  ExecResult exec;
};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;

  // One statement (already rebound) with its arguments.
  virtual Result<StmtResult> Run(const Ctx& ctx, std::string_view sql, const Args& args) = 0;
  // Several statements without arguments.
  virtual Error Script(const Ctx& ctx, std::string_view sql) = 0;
  // The statement that opens a write transaction.
  virtual std::string_view BeginStatement() const = 0;
  // True inside an open transaction.
  virtual bool InTransaction() const = 0;
  // True when the engine says the connection is unusable.
  virtual bool Lost() const = 0;
  // A cheap check, without a round trip, made before an idle connection is
  // handed out: false when the server has closed it meanwhile.
  virtual bool Alive() { return !Lost(); }

  bool Broken() const { return marked_broken_ || Lost(); }
  void MarkBroken() { marked_broken_ = true; }

  Clock::time_point created = Clock::now();
  Clock::time_point last_used = Clock::now();

 private:
  bool marked_broken_ = false;
};

using Connector = std::function<Result<std::unique_ptr<Conn>>(const Ctx& ctx)>;

// A bounded pool. Acquire waits for a free slot until the ctx ends; waiters
// are served first come, first served: a connection given back goes at once
// to the longest waiter, and a freed slot lets the longest waiter open one.
// Put takes a connection back, discarding it when broken, inside a
// transaction, too old, over the idle limit, or the pool is closed.
class Pool {
 public:
  struct Limits {
    int max_open = 4;
    int max_idle = 4;
    Conn::Clock::duration lifetime = Conn::Clock::duration::zero();   // zero: forever
    Conn::Clock::duration idle_time = Conn::Clock::duration::zero();  // zero: forever
  };

  Pool(Connector connect, Limits limits) : connect_(std::move(connect)), limits_(limits) {}
  ~Pool();

  Result<std::unique_ptr<Conn>> Acquire(const Ctx& ctx);
  void Put(std::unique_ptr<Conn> conn);
  void Resize(int max_open, int max_idle);
  void SetLifetimes(Conn::Clock::duration lifetime, Conn::Clock::duration idle_time);
  void Close();
  int Open() const;
  int Idle() const;

 private:
  bool Expired(const Conn& c, Conn::Clock::time_point now) const;

  // One caller waiting in Acquire; Put hands it a connection directly.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;
  };
  void WakeFirst();
  void WakeAll();

  Connector connect_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;  // longest waiting first
  Limits limits_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// A statement refused by a read-only connection: the caller runs it again
// on the writer.
extern const Error ErrReadOnlyConn;

// The clinic edition's single writer (store/sqlite.cpp): one write
// connection on a thread of its own, serving callers first come, first
// served. Queued transactions are run in groups: one BEGIN IMMEDIATE, each
// caller's job inside its own savepoint (a failed job undoes only its own
// work and its error goes to that caller alone), one COMMIT; then, and only
// then, the callers are answered. A job that must not run inside a
// transaction (PRAGMA, VACUUM ...) runs alone between groups.
class Writer {
 public:
  enum class Route { kRead, kWrite, kAlone };
  virtual ~Writer() = default;
  // Where a statement issued outside a transaction goes. kRead may still be
  // refused by the reader (ErrReadOnlyConn) and then goes to the writer.
  virtual Route RouteOf(std::string_view sql) const = 0;
  // Runs job on the write connection and returns its error once its group
  // has committed (or the commit's error); an exception thrown by job is
  // rethrown here after its work has been undone. Called on the writer's
  // own thread (a job issuing a write), runs job at once, in place.
  virtual Error Run(const Ctx& ctx, bool alone, const std::function<Error(Conn&)>& job) = 0;
  // True on the writer's own thread.
  virtual bool OnWriterThread() const = 0;
  // fn runs on the writer's thread whenever a row of one of the tables
  // changes (before the commit) and again after that commit, before the
  // callers are answered.
  virtual void Watch(std::vector<std::string> tables, std::function<void()> fn) = 0;
  // Finishes what is queued, then refuses new work (ErrClosed).
  virtual void Close() = 0;
};

// A dialect that binds connections to one clinic (PostgreSQL).
class TenantDialect : public Dialect {
 public:
  virtual Error BindTenant(const Ctx& ctx, Conn& conn, int64_t clinic_id) const = 0;
  virtual Error ReleaseTenant(const Ctx& ctx, Conn& conn) const = 0;
};

// One clinic's reserved connection, carried in a ctx (see DB::Bind).
struct Binding {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<const TenantDialect> tenant;
  int64_t clinic_id = 0;

  std::recursive_mutex mu;
  std::unique_ptr<Conn> conn;
  bool released = true;
  int in_tx = 0;

  // Reserves a connection and sets the clinic on it.
  Error Acquire(const Ctx& ctx);
  // Clears the clinic and gives the connection back (discarding it when
  // that fails). Later calls do nothing.
  void Release();
  ~Binding() { Release(); }
};

// The default timestamp conversion for a TIMESTAMP value read as text: RFC
// 3339 UTC when it parses, else the text as it is.
std::string TimestampText(std::string_view s);

}  // namespace corv::store::detail
