// Databases for the service tests: a migrated SQLite file, or a fresh
// PostgreSQL database (made through the admin address, migrated, dropped at
// the end) with one clinic whose binding every statement runs under.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "store/db.h"
#include "store/migrated_db.h"
#include "testkit/testkit.h"

namespace corv::servicetest {

enum class Engine { kSQLite, kPostgres };
std::string EngineName(Engine e);

class TestDB {
 public:
  // A fresh database of that engine. PostgreSQL needs CORV_TEST_PG_* (check
  // with Available first). The SQLite file goes in sqlite_dir when given (a
  // disk of the test's own), else in a temporary folder.
  explicit TestDB(Engine engine, std::string sqlite_dir = "");

  // A database as an older release left it, filled, then upgraded: the
  // migrations before the first of the engine's new ones applied, fill run
  // with db and ctx open (the clinic made and bound on PostgreSQL), then
  // the rest. fill stores rows as that release did, with the helpers below
  // where their columns were already there.
  struct Older {
    std::string sqlite_first_new;    // "0057"
    std::string postgres_first_new;  // "0043"
    std::function<void(TestDB&)> fill;
  };
  TestDB(Engine engine, const Older& older);
  ~TestDB();
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  static bool Available(Engine engine);

  Engine engine() const { return engine_; }
  // The application's handle, and a context bound to the test clinic
  // (unbound on SQLite).
  std::shared_ptr<store::DB> db;
  Ctx ctx;
  int64_t clinic_id = 0;

  // Opens a new database on the same engine for the same clinic (what a
  // server started on this database would see).
  std::string sqlite_path() const;
  std::string app_url() const { return app_url_; }

  int64_t AddStaff(const std::string& name, const std::string& role, int cap_percent = 0,
                   bool can_approve = false);
  int64_t AddPatient(const std::string& name);
  // A visit of today (local date) unless a date is given.
  int64_t AddVisit(int64_t patient_id, const std::string& status = "waiting",
                   std::optional<std::string> token_date = std::nullopt,
                   std::optional<int64_t> doctor = std::nullopt);
  int64_t AddRateItem(const std::string& code, const std::string& name, const std::string& category,
                      const std::string& routes_to, int64_t rate_paise, int gst_bp = 0,
                      const std::string& modality = "", bool open_price = false);
  int64_t AddMedicine(const std::string& name, int64_t mrp_paise, int gst_bp, bool active = true);
  void SetGSTRegistered(bool on);

  // PostgreSQL only: rows of a second clinic, which this clinic's binding
  // must not reach.
  struct Foreign {
    int64_t patient = 0;
    int64_t visit = 0;
    int64_t rate_item = 0;
    int64_t package = 0;
    int64_t lab_order = 0;  // on the visit, for the rate item
  };
  Foreign AddForeignClinic();

  // PostgreSQL only: the handle of the database's owner (the migration
  // role, whose statements no clinic binding limits), for a test that
  // changes the schema itself; null on SQLite.
  std::shared_ptr<store::DB> schema_owner() const { return admin_; }

  // One value of a one-row query, as an integer or text.
  int64_t Int(const std::string& query, const store::Args& args = {});
  std::string Text(const std::string& query, const store::Args& args = {});
  void Exec(const std::string& query, const store::Args& args = {});
  // Gathers the planner's statistics of every table, as a database in use
  // has them (on PostgreSQL through the owner's handle: the clinic's role
  // may not).
  void Analyze();

 private:
  Engine engine_;
  std::optional<testkit::TempDir> dir_;
  std::string sqlite_dir_;
  std::unique_ptr<store::testing::MigratedPostgres> pg_;
  std::string app_url_;
  std::shared_ptr<store::DB> admin_;  // pg_'s migration handle
  std::function<void()> release_;
  int patients_ = 0;
};

}  // namespace corv::servicetest
