// A value read outside a transaction is trusted inside one only while none
// of the tables it was read from has been written since; on PostgreSQL,
// where other processes write too, never.
#include "store/table_changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pg_fixture.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store {
namespace {

TEST(TableChangesTest, AWriteToAWatchedTableSinceTheMarkIsTold) {
  testkit::TempDir dir;
  Result<std::shared_ptr<DB>> opened = sqlite::Open(Ctx(), dir.Join("corvantile.db"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  DB& db = **opened;
  ASSERT_FALSE(db.Exec(Ctx(), "CREATE TABLE counted (id INTEGER PRIMARY KEY)").error());
  ASSERT_FALSE(db.Exec(Ctx(), "CREATE TABLE other (id INTEGER PRIMARY KEY)").error());
  TableChanges changes(db, {"counted"});

  std::optional<uint64_t> mark = changes.Mark();
  ASSERT_TRUE(mark);
  ASSERT_FALSE(db.Exec(Ctx(), "INSERT INTO other (id) VALUES (1)").error());
  EXPECT_TRUE(changes.Unchanged(mark)) << "another table";
  ASSERT_FALSE(db.Exec(Ctx(), "INSERT INTO counted (id) VALUES (1)").error());
  EXPECT_FALSE(changes.Unchanged(mark));
  mark = changes.Mark();
  EXPECT_TRUE(changes.Unchanged(mark));
  ASSERT_FALSE(db.Exec(Ctx(), "DELETE FROM counted").error());
  EXPECT_FALSE(changes.Unchanged(mark)) << "a delete of every row too";

  // A mark taken after a write that has not committed yet is stale once it
  // commits: what was read then did not hold that write.
  Error err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO counted (id) VALUES (2)").error());
    mark = changes.Mark();
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(changes.Unchanged(mark));
  // And a write undone counts too: it may have been seen.
  mark = changes.Mark();
  err = db.InTx(Ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(tx.Exec("INSERT INTO counted (id) VALUES (3)").error());
    return Error::New("undone");
  });
  EXPECT_FALSE(changes.Unchanged(mark));
  EXPECT_FALSE(changes.Unchanged(std::nullopt));
}

TEST(TableChangesTest, PostgresNeverVouches) {
  CORV_REQUIRE_POSTGRES();
  testing::PgDatabase pg;
  ASSERT_TRUE(pg.error().empty()) << pg.error();
  Result<std::shared_ptr<DB>> opened = postgres::OpenForMigration(Ctx(), pg.AdminURL());
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  DB& db = **opened;
  TableChanges changes(db, {"counted"});
  EXPECT_FALSE(changes.Mark());
  EXPECT_FALSE(changes.Unchanged(changes.Mark()));
  db.Close();
}

}  // namespace
}  // namespace corv::store
