// The handle on a real SQLite file: values, times, insert ids,
// transactions, savepoints, unique violations, cancellation and the
// clinic edition's (absent) binding.
#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/db.h"
#include "testkit/testkit.h"

namespace corv::store {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir_.Join("corvantile.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(
        db_->Exec(Ctx(),
                  "CREATE TABLE things (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, "
                  "n INTEGER, r REAL, b BLOB, at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)")
            .ok());
  }
  int64_t Count() { return db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM things")->Int(0); }

  testkit::TempDir dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(SqliteTest, OpensWithWalForeignKeysAndNormalSync) {
  EXPECT_EQ(db_->dialect().Name(), "sqlite");
  EXPECT_EQ(db_->QueryRow(Ctx(), "PRAGMA journal_mode")->Text(0), "wal");
  EXPECT_EQ(db_->QueryRow(Ctx(), "PRAGMA foreign_keys")->Int(0), 1);
  EXPECT_EQ(db_->QueryRow(Ctx(), "PRAGMA synchronous")->Int(0), 1);  // NORMAL
}

TEST_F(SqliteTest, OpenFailsOnAFolderThatCannotHoldTheFile) {
  Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir_.Join("missing/corvantile.db"));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message().rfind(
                "connecting to sqlite database at " + dir_.Join("missing/corvantile.db") + ": ", 0),
            0u)
      << db.error().message();
}

TEST_F(SqliteTest, ValuesRoundTripAndTimestampsReadAsRFC3339UTC) {
  const Time t = timeutil::FromUnix(1772323200);  // 2026-03-01 00:00:00 UTC
  ASSERT_TRUE(db_->Exec(Ctx(), "INSERT INTO things (name, n, r, b, at) VALUES (?, ?, ?, ?, ?)",
                        {"a'?b", int64_t{1} << 40, 2.5, Blob{std::string("\0\x01\xff", 3)}, t})
                  .ok());
  ASSERT_TRUE(
      db_->Exec(Ctx(), "INSERT INTO things (name, n) VALUES (?, ?)", {"plain", std::optional<int>()}).ok());
  Result<Rows> rows = db_->Query(Ctx(), "SELECT name, n, r, b, at, id FROM things ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.Text("name"), "a'?b");
  EXPECT_EQ(r.Int("n"), int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(r.Double("r"), 2.5);
  EXPECT_EQ(std::get<Blob>(r.At("b").variant()).bytes, std::string("\0\x01\xff", 3));
  EXPECT_EQ(r.Text("at"), "2026-03-01T00:00:00Z");
  EXPECT_EQ(r.Instant("at"), t);
  const Row& plain = (*rows)[1];
  EXPECT_TRUE(plain.IsNull("n"));
  EXPECT_EQ(plain.OptInt("n"), std::nullopt);
  EXPECT_EQ(plain.Int("n"), 0);
  // The default CURRENT_TIMESTAMP is UTC too.
  std::optional<Time> at = plain.Instant("at");
  ASSERT_TRUE(at.has_value()) << plain.Text("at");
  EXPECT_LT(std::chrono::abs(*at - std::chrono::system_clock::now()), 5s);
  EXPECT_EQ(plain.Text("at").back(), 'Z');
  EXPECT_THROW(r.Text("nope"), std::out_of_range);
}

TEST_F(SqliteTest, QueryRowWithoutRowsIsErrNoRows) {
  Result<Row> row = db_->QueryRow(Ctx(), "SELECT id FROM things WHERE name = ?", {"none"});
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().Is(ErrNoRows));
  EXPECT_FALSE(IsUniqueViolation(row.error()));
}

TEST_F(SqliteTest, WrongArgumentCountIsAnError) {
  EXPECT_FALSE(db_->Exec(Ctx(), "INSERT INTO things (name) VALUES (?)", {}).ok());
  EXPECT_FALSE(db_->Exec(Ctx(), "INSERT INTO things (name) VALUES (?)", {"a", "b"}).ok());
}

TEST_F(SqliteTest, InsertIDAndTransactionVisibility) {
  Result<int64_t> first = db_->InsertID(Ctx(), "INSERT INTO things (name) VALUES (?)", {"one"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, 1);
  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(int64_t id, tx.InsertID("INSERT INTO things (name) VALUES (?)", {"two"}));
    EXPECT_EQ(id, 2);
    CORV_ASSIGN_OR_RETURN(int64_t id3, tx.InsertID("INSERT INTO things (name) VALUES (?)", {"three"}));
    EXPECT_EQ(id3, 3);
    // Another connection does not see the rows before commit.
    EXPECT_EQ(Count(), 1);
    return Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(Count(), 3);
}

TEST_F(SqliteTest, FailedTransactionLeavesNoTraceAndReturnsTheSameError) {
  const Error mine = Error::Sentinel("that bill is already paid");
  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO things (name) VALUES (?)", {"gone"}).error());
    return mine;
  });
  EXPECT_TRUE(err.Is(mine));
  EXPECT_EQ(err.message(), mine.message());
  EXPECT_EQ(Count(), 0);

  EXPECT_THROW(db_->InTx(Ctx(),
                         [&](Tx& tx) -> Error {
                           (void)tx.Exec("INSERT INTO things (name) VALUES (?)", {"thrown"});
                           throw std::runtime_error("fault");
                         }),
               std::runtime_error);
  EXPECT_EQ(Count(), 0);
  // The connections are usable afterwards.
  EXPECT_TRUE(db_->Exec(Ctx(), "INSERT INTO things (name) VALUES ('after')").ok());
}

TEST_F(SqliteTest, UniqueViolationsAreRecognisedAndSavepointsRetry) {
  ASSERT_TRUE(db_->Exec(Ctx(), "INSERT INTO things (id, name) VALUES (1, 'x')").ok());
  Result<ExecResult> dup_unique = db_->Exec(Ctx(), "INSERT INTO things (name) VALUES ('x')");
  Result<ExecResult> dup_key = db_->Exec(Ctx(), "INSERT INTO things (id, name) VALUES (1, 'y')");
  Result<ExecResult> not_null = db_->Exec(Ctx(), "INSERT INTO things (name) VALUES (NULL)");
  ASSERT_FALSE(dup_unique.ok());
  ASSERT_FALSE(dup_key.ok());
  ASSERT_FALSE(not_null.ok());
  EXPECT_TRUE(IsUniqueViolation(dup_unique.error())) << dup_unique.error().message();
  EXPECT_TRUE(IsUniqueViolation(Error::Wrap(dup_key.error(), "adding a thing")));
  EXPECT_FALSE(IsUniqueViolation(not_null.error()));
  EXPECT_FALSE(IsUniqueViolation(Error()));
  EXPECT_FALSE(IsUniqueViolation(Error::New("UNIQUE constraint failed: but only text")));

  // A duplicate inside a savepoint is undone alone; the retry commits.
  Error err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO things (name) VALUES ('kept')").error());
    Error dup = tx.Savepoint([](Tx& t) -> Error {
      CORV_RETURN_IF_ERROR(t.Exec("INSERT INTO things (name) VALUES ('undone')").error());
      return t.Exec("INSERT INTO things (name) VALUES ('x')").error();
    });
    EXPECT_TRUE(IsUniqueViolation(dup));
    return tx.Savepoint([](Tx& t) { return t.Exec("INSERT INTO things (name) VALUES ('x2')").error(); });
  });
  ASSERT_FALSE(err) << err.message();
  Result<Rows> names = db_->Query(Ctx(), "SELECT name FROM things ORDER BY name");
  std::vector<std::string> got;
  for (const Row& r : *names) got.push_back(r.Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"kept", "x", "x2"}));
}

TEST_F(SqliteTest, TwoWritersTakeTurns) {
  std::atomic<bool> first_in{false};
  Error a_err, b_err;
  std::thread a([&] {
    a_err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO things (name) VALUES ('a')").error());
      first_in = true;
      std::this_thread::sleep_for(300ms);
      return tx.Exec("UPDATE things SET n = (SELECT COUNT(*) FROM things) WHERE name = 'a'").error();
    });
  });
  while (!first_in) std::this_thread::sleep_for(1ms);
  std::thread b([&] {
    b_err = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(Row r, tx.QueryRow("SELECT COUNT(*) FROM things"));
      return tx.Exec("INSERT INTO things (name, n) VALUES ('b', ?)", {r.Int(0)}).error();
    });
  });
  a.join();
  b.join();
  EXPECT_FALSE(a_err) << a_err.message();
  EXPECT_FALSE(b_err) << b_err.message();
  // b ran after a committed, so it counted a's row.
  EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT n FROM things WHERE name = 'b'")->Int(0), 1);
}

// With every connection taken, callers queue: a connection given back goes
// to the longest waiter, first come, first served.
TEST_F(SqliteTest, AFreedConnectionGoesToTheLongestWaiter) {
  db_->SizePool(1);
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    EXPECT_FALSE(db_->InTx(Ctx(), [&](Tx&) -> Error {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return Error();
    }));
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < 5; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_FALSE(db_->InTx(Ctx(), [&](Tx&) -> Error {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
        return Error();
      }));
    });
    std::this_thread::sleep_for(30ms);  // each one queued before the next comes
  }
  release = true;
  holder.join();
  for (auto& w : writers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Transactions queued behind a long one are committed together, each in
// a savepoint of its own: one caller's failure (an error or an exception)
// undoes only that caller's rows and reaches only that caller.
TEST_F(SqliteTest, OneFailingWriterInAGroupLeavesTheOthersCommitted) {
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    EXPECT_FALSE(db_->InTx(Ctx(), [&](Tx& tx) -> Error {
      holding = true;
      while (!release) std::this_thread::sleep_for(1ms);
      return tx.Exec("INSERT INTO things (name) VALUES ('holder')").error();
    }));
  });
  while (!holding) std::this_thread::sleep_for(1ms);

  enum class Ends { kCommit, kError, kThrow, kDuplicate };
  const std::pair<std::string, Ends> callers[] = {
      {"a", Ends::kCommit}, {"b", Ends::kError},     {"c", Ends::kCommit},
      {"d", Ends::kThrow},  {"e", Ends::kDuplicate}, {"f", Ends::kCommit},
  };
  const Error refused = Error::New("refused by the caller");
  std::vector<Error> errs(std::size(callers));
  std::vector<bool> threw(std::size(callers));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(callers); ++i) {
    threads.emplace_back([&, i] {
      const auto& [name, ends] = callers[i];
      try {
        errs[i] = db_->InTx(Ctx(), [&](Tx& tx) -> Error {
          CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO things (name) VALUES (?)", {name}).error());
          if (ends == Ends::kError) return refused;
          if (ends == Ends::kThrow) throw std::runtime_error("a fault");
          if (ends == Ends::kDuplicate) return tx.Exec("INSERT INTO things (name) VALUES ('a')").error();
          return Error();
        });
      } catch (const std::runtime_error&) {
        threw[i] = true;
      }
    });
    std::this_thread::sleep_for(10ms);  // queued in this order behind the holder
  }
  release = true;
  holder.join();
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < std::size(callers); ++i) {
    const auto& [name, ends] = callers[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(threw[i], ends == Ends::kThrow);
    if (ends == Ends::kCommit) EXPECT_FALSE(errs[i]) << errs[i].message();
    if (ends == Ends::kError) EXPECT_TRUE(errs[i].Is(refused)) << errs[i].message();
    if (ends == Ends::kDuplicate) EXPECT_TRUE(IsUniqueViolation(errs[i])) << errs[i].message();
    EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM things WHERE name = ?", {name})->Int(0),
              ends == Ends::kCommit ? 1 : 0);
  }
  EXPECT_EQ(Count(), 4);  // the holder, a, c and f
}

// No commit copies the WAL back into the database; the checkpointer does,
// and empties it once the writes have stopped.
TEST_F(SqliteTest, TheWalIsEmptiedWhenTheWritesStop) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db_->Exec(Ctx(), "INSERT INTO things (name, b) VALUES (?, ?)",
                          {"n" + std::to_string(i), Blob{std::string(3000, 'x')}})
                    .ok());
  }
  const std::string wal = dir_.Join("corvantile.db-wal");
  EXPECT_GT(std::filesystem::file_size(wal), 300u * 3000u) << "every page still in the WAL";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(wal) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  EXPECT_EQ(Count(), 300);
}

TEST_F(SqliteTest, CancelledStatementsStop) {
  auto [ctx, cancel] = Ctx().WithTimeout(100ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Row> r = db_->QueryRow(ctx,
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                "SELECT COUNT(*) FROM c");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  cancel();

  // A writer waiting for the lock gives up when its ctx ends.
  std::atomic<bool> holding{false}, done{false};
  std::thread holder([&] {
    (void)db_->InTx(Ctx(), [&](Tx& tx) -> Error {
      (void)tx.Exec("INSERT INTO things (name) VALUES ('h')");
      holding = true;
      while (!done) std::this_thread::sleep_for(5ms);
      return Error();
    });
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  auto [wctx, wcancel] = Ctx().WithTimeout(150ms);
  Error werr =
      db_->InTx(wctx, [](Tx& tx) { return tx.Exec("INSERT INTO things (name) VALUES ('w')").error(); });
  done = true;
  holder.join();
  EXPECT_TRUE(werr.Is(ErrDeadlineExceeded)) << werr.message();
  wcancel();
}

TEST_F(SqliteTest, BindingChangesNothingInTheClinicEdition) {
  Result<Bound> b = db_->Bind(Ctx(), 7);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(ClinicFrom(b->ctx), std::nullopt);
  b->release();
  b->release();
  // Statements with the context still run on the pool.
  EXPECT_TRUE(db_->Exec(b->ctx, "INSERT INTO things (name) VALUES ('bound')").ok());
  bool ran = false;
  EXPECT_FALSE(db_->Away(b->ctx, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(SQLTimeTest, StoredFormAndParsing) {
  // Fractions of a second are dropped.
  const Time midnight = timeutil::FromUnix(1772323200);
  EXPECT_EQ(SQLTime(midnight + 750ms), "2026-03-01 00:00:00");
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2026-03-01 00:00:00", midnight},
      {"2026-03-01 00:00:00.25", midnight + 250ms},
      {"2026-03-01T00:00:00Z", midnight},
      {"2026-03-01T05:30:00.5+05:30", midnight + 500ms},
      {"2026-03-01 00:00:00+00:00", midnight},
      {"2026-03-01 00:00:00 UTC", midnight},
      {"2026-03-01", std::nullopt},
      {"", std::nullopt},
      {"2026-02-30 00:00:00", std::nullopt},
      {"2026-03-01 25:00:00", std::nullopt},
      {"not a time at all!!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSQLTime(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace corv::store
