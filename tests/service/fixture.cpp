/*
 * Gives a test a migrated database on SQLite or Postgres, with the same helpers for adding rows
 * and reading values on either engine. The constructors leave db and ctx ready for use; on
 * Postgres ctx is bound to a newly made clinic, and that binding is held until the destructor.
 * Helpers run through db and ctx, while the admin handle makes clinics and analyses tables.
 * Results pass through Must with a label or the query text, so a failure can be traced to its
 * statement.
 */
#include "service/fixture.h"

#include <stdexcept>
#include <utility>

#include "base/timeutil.h"
#include "store/migrate.h"
#include "store/sqlite.h"

namespace corv::servicetest {

using testkit::Must;

std::string EngineName(Engine e) { return e == Engine::kSQLite ? "SQLite" : "Postgres"; }

// Postgres counts as available only when the test kit has an application URL for it; SQLite needs
// no setup.
bool TestDB::Available(Engine engine) {
  return engine == Engine::kSQLite || !testkit::PostgresAppURL().empty();
}

TestDB::TestDB(Engine engine, std::string sqlite_dir) : engine_(engine), sqlite_dir_(std::move(sqlite_dir)) {
  Ctx bg;
  if (engine == Engine::kSQLite) {
    // Without a directory from the caller a temporary one is made. This must come before
    // sqlite_path(), which prefers dir_ when it is set.
    if (sqlite_dir_.empty()) dir_.emplace();
    db = store::testing::MigratedSQLite(sqlite_path());
    ctx = bg;
    return;
  }
  pg_ = std::make_unique<store::testing::MigratedPostgres>("corv_svc_");
  admin_ = pg_->admin;
  app_url_ = pg_->app_url;
  db = pg_->db;
  // The clinic is made through the admin handle first, because Bind needs its id.
  clinic_id = Must(admin_->InsertID(bg, "INSERT INTO clinics (name) VALUES ('Test Clinic')"), "clinic");
  auto bound = Must(db->Bind(bg, clinic_id), "binding the clinic");
  // Statements after this point must use the bound context, starting with the clinic row below,
  // whose id of 1 SetGSTRegistered relies on.
  ctx = bound.ctx;
  release_ = bound.release;
  Must(db->Exec(ctx, "INSERT INTO clinic (id, name) VALUES (1, 'Test Clinic')").error(), "clinic row");
}

// Migrates to just before the older release's first new migration, lets older.fill add rows, then
// runs the remaining migrations over them, so a test can see what an upgrade does to existing
// data.
TestDB::TestDB(Engine engine, const Older& older) : engine_(engine) {
  Ctx bg;
  if (engine == Engine::kSQLite) {
    dir_.emplace();
    db = Must(store::sqlite::Open(bg, sqlite_path()), "opening sqlite");
    // The EmbeddedSet below only points into this vector, so it has to stay alive through the
    // call.
    const std::vector<EmbeddedFile> before =
        store::testing::MigrationsBefore("sqlite", older.sqlite_first_new);
    Must(store::Migrate(bg, *db, EmbeddedSet{before.data(), before.size()}, "sqlite").error(),
         "migrating sqlite to the older release");
    // Set before fill runs, since fill receives this fixture and its helpers need both db and ctx.
    ctx = bg;
    older.fill(*this);
    Must(store::Migrate(bg, *db, embedded::store_migrations(), "sqlite").error(), "upgrading sqlite");
    return;
  }
  pg_ = std::make_unique<store::testing::MigratedPostgres>(
      "corv_svc_", older.postgres_first_new, [&](store::testing::MigratedPostgres& pg) {
        // The members are set inside the callback because fill uses them before the last
        // migrations run. pg_ itself is not yet assigned at this point, so the callback goes
        // through its pg argument.
        admin_ = pg.admin;
        app_url_ = pg.app_url;
        db = pg.db;
        clinic_id = Must(admin_->InsertID(bg, "INSERT INTO clinics (name) VALUES ('Test Clinic')"), "clinic");
        auto bound = Must(db->Bind(bg, clinic_id), "binding the clinic");
        ctx = bound.ctx;
        release_ = bound.release;
        Must(db->Exec(ctx, "INSERT INTO clinic (id, name) VALUES (1, 'Test Clinic')").error(), "clinic row");
        older.fill(*this);
      });
}

TestDB::~TestDB() {
  // The binding is given back while the handles are still open; resetting pg_ first would close
  // them under it.
  if (release_) release_();
  if (pg_) {
    pg_.reset();  // closes both handles and drops the database
    return;
  }
  // The destructor body runs before members are destroyed, so the file is closed before dir_ goes
  // away.
  if (db) db->Close();
}

// Empty on Postgres, which has no file.
std::string TestDB::sqlite_path() const {
  if (engine_ != Engine::kSQLite) return "";
  return (dir_ ? dir_->path() : sqlite_dir_) + "/corvantile.db";
}

int64_t TestDB::AddStaff(const std::string& name, const std::string& role, int cap_percent,
                         bool can_approve) {
  return Must(
      db->InsertID(ctx,
                   "INSERT INTO staff (name, role, pin_hash, discount_cap_percent, can_approve_discount, "
                   "active) VALUES (?, ?, '', ?, ?, 1)",
                   {name, role, cap_percent, can_approve}),
      "staff row");
}

int64_t TestDB::AddPatient(const std::string& name) {
  // The counter lives in this object and is not read from the table, so codes are distinct among
  // the patients one fixture adds.
  std::string code = "P-" + std::to_string(++patients_);
  return Must(db->InsertID(ctx, "INSERT INTO patients (code, name) VALUES (?, ?)", {code, name}),
              "patient row");
}

int64_t TestDB::AddVisit(int64_t patient_id, const std::string& status, std::optional<std::string> token_date,
                         std::optional<int64_t> doctor) {
  // Without a date the visit falls on today by the system clock, so a test that fixes its own day
  // should pass token_date.
  std::string day = token_date.value_or(timeutil::LocalDate(Clock::System().Now()).String());
  return Must(db->InsertID(ctx,
                           "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id) "
                           "VALUES (?, ?, 'op', ?, ?)",
                           {patient_id, day, status, doctor}),
              "visit row");
}

int64_t TestDB::AddRateItem(const std::string& code, const std::string& name, const std::string& category,
                            const std::string& routes_to, int64_t rate_paise, int gst_bp,
                            const std::string& modality, bool open_price) {
  return Must(
      db->InsertID(ctx,
                   "INSERT INTO rate_items (code, name, category, routes_to, rate_paise, gst_rate_bp, "
                   "modality, is_open_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   {code, name, category, routes_to, rate_paise, gst_bp, modality, open_price}),
      "rate item row");
}

int64_t TestDB::AddMedicine(const std::string& name, int64_t mrp_paise, int gst_bp, bool active) {
  return Must(
      db->InsertID(ctx, "INSERT INTO medicines (name, mrp_paise, gst_rate_bp, active) VALUES (?, ?, ?, ?)",
                   {name, mrp_paise, gst_bp, active}),
      "medicine row");
}

// Adds a second clinic with one row of each kind and returns their ids, for tests that one clinic
// cannot reach another's rows. It needs a Postgres fixture, as admin_ is set only there.
TestDB::Foreign TestDB::AddForeignClinic() {
  Ctx bg;
  int64_t other = Must(admin_->InsertID(bg, "INSERT INTO clinics (name) VALUES ('Other Clinic')"), "clinic");
  auto bound = Must(db->Bind(bg, other), "binding the other clinic");
  Foreign f;
  // These inserts use bound.ctx; the member ctx would run them under the test's own clinic. Their
  // order matters too: the visit needs the patient's id, and the order needs the visit's and the
  // rate item's.
  f.patient = Must(db->InsertID(bound.ctx, "INSERT INTO patients (code, name) VALUES ('X-1', 'Other')"),
                   "other patient");
  f.visit = Must(
      db->InsertID(bound.ctx,
                   "INSERT INTO visits (patient_id, token_date, status) VALUES (?, '2026-01-01', 'waiting')",
                   {f.patient}),
      "other visit");
  // The columns that AddRateItem fills but this leaves out take the table's defaults.
  f.rate_item = Must(db->InsertID(bound.ctx,
                                  "INSERT INTO rate_items (code, name, category, routes_to, rate_paise) "
                                  "VALUES ('X-LAB', 'Other lab', 'lab', 'lab', 100)"),
                     "other rate item");
  f.package = Must(db->InsertID(bound.ctx,
                                "INSERT INTO packages (code, name, kind, price_paise) "
                                "VALUES ('HC-X', 'Other check', 'health_check', 100)"),
                   "other package");
  f.lab_order = Must(db->InsertID(bound.ctx,
                                  "INSERT INTO orders (visit_id, rate_item_id, kind, description) "
                                  "VALUES (?, ?, 'lab', 'Other lab')",
                                  {f.visit, f.rate_item}),
                     "other lab order");
  // Only ids leave this method, so the second binding can end here while the fixture's own stays
  // in force.
  bound.release();
  return f;
}

void TestDB::SetGSTRegistered(bool on) { Exec("UPDATE clinic SET gst_registered = ? WHERE id = 1", {on}); }

// Reads the first column of the row, so the query should select the wanted value first.
int64_t TestDB::Int(const std::string& query, const store::Args& args) {
  return Must(db->QueryRow(ctx, query, args), query).Int(0);
}

std::string TestDB::Text(const std::string& query, const store::Args& args) {
  return Must(db->QueryRow(ctx, query, args), query).Text(0);
}

void TestDB::Exec(const std::string& query, const store::Args& args) {
  Must(db->Exec(ctx, query, args).error(), query);
}

// Refreshes the planner's statistics, which matters to tests that look at query plans after adding
// many rows. Postgres skips tables the caller has no right to analyse, hence the admin handle
// there; on SQLite admin_ is unset and db does the work.
void TestDB::Analyze() {
  if (admin_) {
    Must(admin_->Exec(Ctx(), "ANALYZE").error(), "analysing the tables");
  } else {
    Must(db->Exec(ctx, "ANALYZE").error(), "analysing the tables");
  }
}

}  // namespace corv::servicetest
