// On both engines: functions kept with Tx::AfterCommit run only once the
// transaction has committed and the connection is free, and the dialect's
// row lock holds a row for its transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pg_fixture.h"
#include "store/db.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store {
namespace {

// Each test starts from an empty table on a fresh database, which the fixture opens for the engine
// given as the test's parameter and closes afterwards. The tests write through transactions,
// savepoints and the plain handle, then compare what ran and what was stored. A function kept
// during a transaction notes its name in a vector owned by the test, so order and omissions show
// in one comparison. The lock test opens a second transaction inside the first, which only
// PostgreSQL goes through with.
enum class Engine { kSQLite, kPostgres };

class RunnerTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kSQLite) {
      Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir_.Join("corvantile.db"));
      ASSERT_TRUE(db.ok()) << db.error().message();
      db_ = *db;
    } else {
      CORV_REQUIRE_POSTGRES();
      pg_ = std::make_unique<testing::PgDatabase>();
      ASSERT_TRUE(pg_->error().empty()) << pg_->error();
      Result<std::shared_ptr<DB>> db = postgres::OpenForMigration(Ctx(), pg_->AdminURL());
      ASSERT_TRUE(db.ok()) << db.error().message();
      db_ = *db;
      // The lock test keeps one transaction open while another runs, so the pool has to lend at
      // least two connections at once.
      postgres::SizePool(*db_, 4);
    }
    ASSERT_FALSE(
        db_->Exec(Ctx(), "CREATE TABLE things (id INTEGER PRIMARY KEY, name TEXT NOT NULL)").error());
  }
  // A fatal assertion in SetUp can leave db_ null, and TearDown still runs then.
  void TearDown() override {
    if (db_) db_->Close();
  }

  // Reads outside any transaction of the test, so it counts committed rows only.
  int64_t Count() { return db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM things")->Int(0); }
  // Takes a Runner so that a transaction and the plain handle can both be passed. The id is the
  // highest so far plus one: 0 + 1 = 1 in an empty table, then 2. The lock test relies on that
  // first id.
  Error Add(Runner& on, std::string_view name) {
    return on
        .Exec("INSERT INTO things (id, name) VALUES ((SELECT COALESCE(MAX(id), 0) + 1 FROM things), ?)",
              {name})
        .error();
  }

  // Members are destroyed in reverse order, so the handle goes before the database or directory it
  // was opened on.
  testkit::TempDir dir_;
  std::unique_ptr<testing::PgDatabase> pg_;
  std::shared_ptr<DB> db_;
};

TEST_P(RunnerTest, AfterCommitRunsInOrderOnceCommitted) {
  std::vector<std::string> ran;
  // Stays -1 if the kept function never runs, which a count of 0 could not show.
  int64_t seen = -1;
  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(Add(tx, "kept"));
    tx.AfterCommit([&] {
      ran.push_back("first");
      // The write is stored and the write lock is given up: another connection reads
      // it and writes at once.
      seen = Count();
      auto on = db_->On(Ctx());
      EXPECT_FALSE(Add(on, "after")) << "a write from an after-commit function";
    });
    tx.AfterCommit([&] { ran.push_back("second"); });
    EXPECT_TRUE(ran.empty()) << "ran before the commit";
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  // Counted between the two writes: "kept" was stored and "after" not yet added, so 1 here and 2
  // below.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Count(), 2);
}

TEST_P(RunnerTest, AfterCommitIsDroppedWithWhatIsRolledBack) {
  const Error stop = Error::Sentinel("stop");
  std::vector<std::string> ran;
  // The name is captured by copy because the kept function runs after note has returned; ran
  // outlives every transaction here.
  auto note = [&](Tx& tx, std::string what) { tx.AfterCommit([&ran, what] { ran.push_back(what); }); };

  // A failed or throwing transaction runs none of its functions.
  EXPECT_TRUE(db_->InTx(Ctx(),
                        [&](Tx& tx) -> Error {
                          note(tx, "failed");
                          return stop;
                        })
                  .Is(stop));
  EXPECT_THROW((void)db_->InTx(Ctx(),
                               [&](Tx& tx) -> Error {
                                 note(tx, "threw");
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_TRUE(ran.empty());

  // Inside a committed transaction only the undone savepoints lose theirs,
  // a nested one without its parent.
  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    note(tx, "before");
    // The savepoint's error is consumed by the check, not returned, so the outer transaction goes
    // on and can still commit.
    EXPECT_TRUE(tx.Savepoint([&](Tx& sp) -> Error {
                    note(sp, "undone");
                    return stop;
                  }).Is(stop));
    // This savepoint succeeds although the one inside it is undone, so "kept" must survive while
    // "inner undone" is lost.
    CORV_RETURN_IF_ERROR(tx.Savepoint([&](Tx& sp) -> Error {
      note(sp, "kept");
      EXPECT_TRUE(sp.Savepoint([&](Tx& inner) -> Error {
                      note(inner, "inner undone");
                      return stop;
                    }).Is(stop));
      return Error();
    }));
    EXPECT_THROW((void)tx.Savepoint([&](Tx& sp) -> Error {
      note(sp, "threw");
      throw std::runtime_error("boom");
    }),
                 std::runtime_error);
    note(tx, "after");
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  // Of the six names noted, "undone", "inner undone" and "threw" went with their savepoints; the
  // other three keep the order they were noted in.
  EXPECT_EQ(ran, (std::vector<std::string>{"before", "kept", "after"}));
}

TEST_P(RunnerTest, TheRowLockHoldsTheRowUntilTheTransactionEnds) {
  const bool postgres = GetParam() == Engine::kPostgres;
  EXPECT_EQ(
      db_->dialect().LockRows("SELECT name FROM things WHERE id = ?"),
      postgres ? "SELECT name FROM things WHERE id = ? FOR UPDATE" : "SELECT name FROM things WHERE id = ?");
  auto on = db_->On(Ctx());
  ASSERT_FALSE(Add(on, "one"));
  const std::string locked = db_->dialect().LockRows("SELECT name FROM things WHERE id = ?");

  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(Row row, tx.QueryRow(locked, {1}));
    EXPECT_EQ(row.Text(0), "one");
    if (!postgres) return Error();  // SQLite's write transactions take turns: nothing more to hold
    // Another transaction may read the row but not lock it meanwhile.
    Error other = db_->InTx(Ctx(), [&](Tx& t2) -> Error {
      // The outer transaction cannot end before this call returns, so without a limit the second
      // lock would wait forever. SET LOCAL ends with this transaction and leaves the pooled
      // connection as it was.
      CORV_RETURN_IF_ERROR(t2.Exec("SET LOCAL lock_timeout = '200ms'").error());
      EXPECT_EQ(t2.QueryRow("SELECT name FROM things WHERE id = ?", {1})->Text(0), "one");
      return t2.QueryRow(locked, {1}).error();
    });
    EXPECT_TRUE(other) << "a second lock on the row was granted";
    // The message has to mention the lock, so that some unrelated failure does not pass for a
    // refused one.
    EXPECT_NE(other.message().find("lock"), std::string::npos) << other.message();
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  // Released with the commit.
  EXPECT_FALSE(db_->InTx(Ctx(), [&](Tx& tx) { return tx.QueryRow(locked, {1}).error(); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, RunnerTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const ::testing::TestParamInfo<Engine>& p) {
                           // These become part of the test names, where googletest accepts only
                           // letters, digits and underscores.
                           return p.param == Engine::kSQLite ? "SQLite" : "PostgreSQL";
                         });

}  // namespace
}  // namespace corv::store
