// The migration runner on a real SQLite file, with file sets of its own.
#include "store/migrate.h"

#include <gtest/gtest.h>

#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store {
namespace {

using Versions = std::vector<std::string>;

// gtest builds a new fixture for each test, so each starts on an empty database file. Members are
// destroyed in reverse order, so db_ gives up its handle before dir_ goes; keep dir_ declared
// first.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<DB>> db = sqlite::Open(Ctx(), dir_.Join("m.db"));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = *db;
  }
  // Reads the rows without checking the result, so schema_migrations must exist by then, made by a
  // run of Migrate or by the test itself.
  Versions Recorded() {
    Versions out;
    Result<Rows> rows = db_->Query(Ctx(), "SELECT version FROM schema_migrations ORDER BY version");
    for (const Row& r : *rows) {
      out.push_back(r.Text(0));
    }
    return out;
  }
  // True only when the query yields a row; a failed query reads as false too.
  bool HasTable(const std::string& name) {
    return db_->QueryRow(Ctx(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).ok();
  }

  testkit::TempDir dir_;
  std::shared_ptr<DB> db_;
};

TEST_F(MigrateTest, AppliesInNameOrderOnceAndIgnoresOtherEntries) {
  // Listed out of order, with entries that are not scripts of the folder.
  const EmbeddedFile files[] = {
      {"m/0010_third.sql", "INSERT INTO a (x) VALUES ((SELECT COUNT(*) FROM b));"},
      {"m/0002_second.sql", "CREATE TABLE b (y INTEGER); INSERT INTO b VALUES (1);"},
      {"m/0001_first.sql", "CREATE TABLE a (x INTEGER);"},
      {"m/README", "not a script"},
      {"m/0003_note.sql.txt", "not a script either"},
      {"m/old/0004_inside_a_folder.sql", "CREATE TABLE c (z INTEGER);"},
      {"other/0005_other_folder.sql", "CREATE TABLE d (z INTEGER);"},
  };
  // Versions order as text, so the zero padding matters: "0002" sorts before "0010", where a bare
  // "10" would come before "2".
  const EmbeddedSet set{files, std::size(files)};
  Result<Versions> first = Migrate(Ctx(), *db_, set, "m");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, (Versions{"0001_first", "0002_second", "0010_third"}));
  EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT x FROM a")->Int(0), 1);  // 0010 ran after 0002
  EXPECT_FALSE(HasTable("c"));
  EXPECT_FALSE(HasTable("d"));
  // The time it was applied is recorded.
  EXPECT_TRUE(
      db_->QueryRow(Ctx(), "SELECT applied_at FROM schema_migrations LIMIT 1")->Instant(0).has_value());

  Result<Versions> second = Migrate(Ctx(), *db_, set, "m");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->empty());
  // The insert in 0010 would add a second row if it ran again, so a count of 1 shows it was
  // skipped.
  EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM a")->Int(0), 1);
}

// The bad script fails at its third statement, after two that work, so there is something to undo.
TEST_F(MigrateTest, AFailingScriptLeavesNothingOfItselfAndStops) {
  const EmbeddedFile files[] = {
      {"m/0001_good.sql", "CREATE TABLE a (x INTEGER);"},
      {"m/0002_bad.sql",
       "CREATE TABLE half (x INTEGER); INSERT INTO a VALUES (1); INSERT INTO nowhere VALUES (1);"},
      {"m/0003_later.sql", "CREATE TABLE later (x INTEGER);"},
  };
  Result<Versions> r = Migrate(Ctx(), *db_, EmbeddedSet{files, std::size(files)}, "m");
  ASSERT_FALSE(r.ok());
  // rfind from position 0 can match only at the start, which makes this a prefix test; the text
  // after it is the database's own.
  EXPECT_EQ(r.error().message().rfind("applying migration 0002_bad.sql: ", 0), 0u) << r.error().message();
  EXPECT_EQ(Recorded(), Versions{"0001_good"});
  EXPECT_TRUE(HasTable("a"));
  EXPECT_FALSE(HasTable("half"));
  EXPECT_FALSE(HasTable("later"));
  // Table a outlives the failure, but the row the bad script put in it must not.
  EXPECT_EQ(db_->QueryRow(Ctx(), "SELECT COUNT(*) FROM a")->Int(0), 0);

  // Mended, the next run carries on from there.
  const EmbeddedFile mended[] = {
      files[0],
      {"m/0002_bad.sql", "CREATE TABLE half (x INTEGER);"},
      files[2],
  };
  // This also needs the earlier rollback: a leftover table half would make the mended CREATE TABLE
  // fail.
  Result<Versions> again = Migrate(Ctx(), *db_, EmbeddedSet{mended, std::size(mended)}, "m");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, (Versions{"0002_bad", "0003_later"}));
}

TEST_F(MigrateTest, RecordedVersionsWithoutAFileAreIgnored) {
  ASSERT_TRUE(
      db_->Exec(Ctx(),
                "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TIMESTAMP NOT NULL)")
          .ok());
  ASSERT_TRUE(db_->Exec(Ctx(), "INSERT INTO schema_migrations VALUES ('0009_gone', CURRENT_TIMESTAMP)").ok());
  const EmbeddedFile files[] = {{"m/0001_a.sql", "CREATE TABLE a (x INTEGER);"}};
  // 0001_a sorts below the recorded 0009_gone and must still run, so what is pending is settled
  // version by version, not by the highest one recorded.
  Result<Versions> r = Migrate(Ctx(), *db_, EmbeddedSet{files, 1}, "m");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, Versions{"0001_a"});
  EXPECT_EQ(Recorded(), (Versions{"0001_a", "0009_gone"}));
}

}  // namespace
}  // namespace corv::store
