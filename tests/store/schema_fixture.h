// A fresh database of either engine with every migration applied, for the
// schema tests. On PostgreSQL the application's handle (a role that
// row-level security binds) is used, one clinic is registered, and ctx() is
// bound to it; on SQLite ctx() is a plain context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/pg_fixture.h"
#include "testkit/testkit.h"

namespace corv::store::testing {

// What a statement is expected to meet.
enum class Want { kOk, kCheck, kUnique, kForeignKey };

// The kind of refusal in err ("ok", "check", "unique", "foreign key", or the
// error's own text when it is none of those).
std::string RefusalOf(const Error& err);
std::string WantName(Want w);

class SchemaDB {
 public:
  // engine is "sqlite" or "postgres". Failures are reported through error().
  explicit SchemaDB(const std::string& engine);
  ~SchemaDB();
  SchemaDB(const SchemaDB&) = delete;
  SchemaDB& operator=(const SchemaDB&) = delete;

  const std::string& error() const { return error_; }
  bool hosted() const { return hosted_; }
  DB& db() { return *db_; }
  std::shared_ptr<DB> shared() { return db_; }
  const Ctx& ctx() const { return ctx_; }
  int64_t clinic_id() const { return clinic_id_; }
  // The versions the migrations applied.
  const std::vector<std::string>& applied() const { return applied_; }
  // PostgreSQL only: the database and a handle with the migration role.
  PgDatabase* pg() { return pg_.get(); }
  DB& migrator() { return *migrator_; }

  // Statements on ctx(); failures of Insert and Int fail the test.
  Error Exec(std::string_view sql, const Args& args = {});
  int64_t Insert(std::string_view sql, const Args& args = {});
  int64_t Int(std::string_view sql, const Args& args = {});
  std::string Text(std::string_view sql, const Args& args = {});
  // The id of the rate item with this code.
  int64_t Item(const std::string& code);

 private:
  bool hosted_ = false;
  std::string error_;
  std::unique_ptr<testkit::TempDir> dir_;
  std::unique_ptr<PgDatabase> pg_;
  std::shared_ptr<DB> migrator_;
  std::shared_ptr<DB> db_;
  Ctx ctx_;
  std::function<void()> release_ = [] {};
  int64_t clinic_id_ = 0;
  std::vector<std::string> applied_;
};

// One statement and what it should meet.
struct Case {
  std::string what;
  std::string sql;
  Args args;
  Want want = Want::kOk;
};

// Runs every case in order, each on its own, and checks its outcome.
void RunCases(SchemaDB& s, const std::vector<Case>& cases);

// A test over both engines: the parameter is the engine's name.
class BothEngines : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override;
  std::unique_ptr<SchemaDB> s_;
};

}  // namespace corv::store::testing
