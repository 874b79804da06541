/*
 * Builds a migrated database for one engine and turns the outcome of a statement into a word that
 * tests can compare. The constructor works in stages and stops at the first failure, leaving its
 * message in error_, so error() has to be checked before the handles are used. The statement
 * helpers share ctx_, which on PostgreSQL is set last, once a clinic exists to bind it to.
 * RunCases joins the two halves by running each statement and comparing its refusal with the
 * expected one.
 */
#include "store/schema_fixture.h"

#include "base/embed.h"
#include "store/migrate.h"
#include "store/postgres.h"
#include "store/provision.h"
#include "store/sqlite.h"

namespace corv::store::testing {

namespace {
bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
}  // namespace

// Check and foreign key refusals are told by SQLite's wording or PostgreSQL's SQLSTATE. Anything
// else comes back as its own text, so a failed comparison shows the real error.
std::string RefusalOf(const Error& err) {
  if (!err) return "ok";
  if (IsUniqueViolation(err)) return "unique";
  const std::string& m = err.message();
  if (Has(m, "CHECK constraint failed") || Has(m, "SQLSTATE 23514")) return "check";
  if (Has(m, "FOREIGN KEY constraint failed") || Has(m, "SQLSTATE 23503")) return "foreign key";
  return m;
}

// The words must match those of RefusalOf exactly, since RunCases compares the two as strings.
std::string WantName(Want w) {
  switch (w) {
    case Want::kOk: return "ok";
    case Want::kCheck: return "check";
    case Want::kUnique: return "unique";
    case Want::kForeignKey: return "foreign key";
  }
  return "?";
}

// Any name other than "sqlite" takes the PostgreSQL path.
SchemaDB::SchemaDB(const std::string& engine) {
  Ctx ctx;
  if (engine == "sqlite") {
    dir_ = std::make_unique<testkit::TempDir>();
    Result<std::shared_ptr<DB>> db = sqlite::Open(ctx, dir_->Join("clinic.db"));
    if (!db.ok()) {
      error_ = db.error().message();
      return;
    }
    db_ = *db;
    Result<std::vector<std::string>> applied = Migrate(ctx, *db_, embedded::store_migrations(), "sqlite");
    if (!applied.ok()) {
      error_ = applied.error().message();
      return;
    }
    applied_ = *applied;
    ctx_ = ctx;
    return;
  }

  hosted_ = true;
  pg_ = std::make_unique<PgDatabase>();
  if (!pg_->error().empty()) {
    error_ = pg_->error();
    return;
  }
  Result<std::shared_ptr<DB>> migrator = postgres::OpenForMigration(ctx, pg_->MigrationURL());
  if (!migrator.ok()) {
    error_ = migrator.error().message();
    return;
  }
  migrator_ = *migrator;
  Result<std::vector<std::string>> applied = postgres::Migrate(ctx, *migrator_);
  if (!applied.ok()) {
    error_ = applied.error().message();
    return;
  }
  applied_ = *applied;
  const std::string app_role = postgres::RoleOf(pg_->AppURL());
  // The grant is needed only when the application connects as a role other than the one that ran
  // the migrations. It comes before the application's handle is opened and used.
  if (!app_role.empty() && app_role != postgres::RoleOf(pg_->MigrationURL())) {
    if (Error e = postgres::GrantAppRole(ctx, *migrator_, app_role)) {
      error_ = e.message();
      return;
    }
  }
  Result<std::shared_ptr<DB>> db = postgres::Open(ctx, pg_->AppURL());
  if (!db.ok()) {
    error_ = db.error().message();
    return;
  }
  db_ = *db;
  // Registering goes through the application's handle and yields the clinic id that Bind needs
  // next.
  Result<postgres::Registered> reg =
      postgres::Register(ctx, *db_, "Sunrise Clinic", "Dr Meera", "meera@sunrise.example", "hash");
  if (!reg.ok()) {
    error_ = reg.error().message();
    return;
  }
  clinic_id_ = reg->clinic_id;
  Result<Bound> bound = db_->Bind(ctx, clinic_id_);
  if (!bound.ok()) {
    error_ = bound.error().message();
    return;
  }
  ctx_ = bound->ctx;
  // Kept until the destructor, so the binding lasts as long as the fixture.
  release_ = bound->release;
}

SchemaDB::~SchemaDB() {
  // Runs before db_ is closed, as the binding came from that handle. After an early return it is
  // still the empty function it started as.
  release_();
  if (db_) db_->Close();
  if (migrator_) migrator_->Close();
}

Error SchemaDB::Exec(std::string_view sql, const Args& args) { return db_->Exec(ctx_, sql, args).error(); }

int64_t SchemaDB::Insert(std::string_view sql, const Args& args) {
  Result<int64_t> id = db_->InsertID(ctx_, sql, args);
  EXPECT_TRUE(id.ok()) << sql << ": " << id.error().message();
  // A failed insert gives 0 and the test carries on, so later statements using that id may fail
  // too.
  return id.value_or(0);
}

int64_t SchemaDB::Int(std::string_view sql, const Args& args) {
  Result<Row> r = db_->QueryRow(ctx_, sql, args);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
  return r.ok() ? r->Int(0) : -1;
}

std::string SchemaDB::Text(std::string_view sql, const Args& args) {
  Result<Row> r = db_->QueryRow(ctx_, sql, args);
  EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
  return r.ok() ? r->Text(0) : "";
}

int64_t SchemaDB::Item(const std::string& code) {
  return Int("SELECT id FROM rate_items WHERE code = ?", {code});
}

// A refused case does not stop the rest, and what an accepted one writes is there for those after
// it, so their order matters.
void RunCases(SchemaDB& s, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf(s.Exec(c.sql, c.args)), WantName(c.want)) << c.what;
  }
}

void BothEngines::SetUp() {
  if (GetParam() == "postgres") CORV_REQUIRE_POSTGRES();
  s_ = std::make_unique<SchemaDB>(GetParam());
  ASSERT_TRUE(s_->error().empty()) << s_->error();
}

}  // namespace corv::store::testing
