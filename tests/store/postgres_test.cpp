// The hosted edition against a real PostgreSQL server: start-up with its
// migration lock, grants and role refusal, row-level security through the
// clinic binding, and the handle's statements on PostgreSQL.
#include "store/postgres.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "config/config.h"
#include "pg_fixture.h"
#include "store/migrate.h"
#include "store/open.h"
#include "store/sqlite.h"

namespace corv::store {
namespace {

using namespace std::chrono_literals;
using Versions = std::vector<std::string>;

Versions HostedVersions() {
  Versions out;
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    if (f.path.substr(0, 9) == "postgres/") out.emplace_back(f.path.substr(9, f.path.size() - 9 - 4));
  }
  return out;
}

config::Config HostedConfig(const testing::PgDatabase& pg, int pool) {
  config::Config cfg;
  cfg.edition = config::Edition::Saas;
  cfg.database_url = pg.AppURL();
  cfg.migration_database_url = pg.MigrationURL();
  cfg.db_max_conns = pool;
  return cfg;
}

// The application's handle on a fresh, migrated database.
std::shared_ptr<DB> StartHosted(const testing::PgDatabase& pg, int pool = 5, Versions* applied = nullptr) {
  std::string logged;
  Logger logger([&](std::string_view line) { logged += line; });
  Result<Opened> opened = store::Open(Ctx(), HostedConfig(pg, pool), logger);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  if (!opened.ok()) return nullptr;
  EXPECT_NE(logged.find("hosted edition: many clinics in one database, isolated by the database itself"),
            std::string::npos);
  EXPECT_NE(logged.find("pool=" + std::to_string(pool)), std::string::npos) << logged;
  if (applied) *applied = opened->applied;
  return opened->db;
}

int64_t NewClinic(DB& db, const std::string& name) {
  Result<int64_t> id = db.InsertID(Ctx(), "INSERT INTO clinics (name) VALUES (?)", {name});
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.value_or(0);
}

TEST(PostgresDialectTest, RewritesPlaceholdersAndGroupConcat) {
  struct Case {
    const char* in;
    const char* want;
  } rebind[] = {
      {"x = ? AND y = '?' AND z = ?", "x = $1 AND y = '?' AND z = $2"},
      {"SELECT 1", "SELECT 1"},
      {"a = 'it''s ?' AND b = ?", "a = 'it''s ?' AND b = $1"},
      {"?,?,?,?,?,?,?,?,?,?,?", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11"},
  };
  for (const Case& c : rebind) EXPECT_EQ(PostgresRebind(c.in), c.want) << c.in;

  std::unique_ptr<Dialect> pg = postgres::NewDialect();
  EXPECT_EQ(pg->Name(), "postgres");
  EXPECT_TRUE(pg->ReturnsInsertID());
  struct Case2 {
    const char* in;
    const char* want;
  } agg[] = {
      {"SELECT GROUP_CONCAT(a, ', ') FROM t WHERE b = ?", "SELECT string_agg(a, ', ') FROM t WHERE b = $1"},
      {"select group_concat (a, ', ')", "select string_agg(a, ', ')"},
      {"Group_Concat\n\t(x, '-')", "string_agg(x, '-')"},
      {"my_group_concat(x, ',')", "my_group_concat(x, ',')"},
      {"group_concat_x", "group_concat_x"},
  };
  for (const Case2& c : agg) EXPECT_EQ(pg->Rebind(c.in), c.want) << c.in;

  std::unique_ptr<Dialect> lite = sqlite::NewDialect();
  EXPECT_EQ(lite->Rebind("x = ? AND GROUP_CONCAT(a, ',')"), "x = ? AND GROUP_CONCAT(a, ',')");
  EXPECT_FALSE(lite->ReturnsInsertID());
}

TEST(PostgresRolesTest, RoleOfAndUnusableRoleNames) {
  EXPECT_EQ(postgres::RoleOf("postgres://app_rw:secret@db.example:5432/clinics?sslmode=require"), "app_rw");
  EXPECT_EQ(postgres::RoleOf("postgresql://app%5Frw@db/clinics"), "app_rw");
  EXPECT_EQ(postgres::RoleOf("host=db user=app_rw dbname=clinics"), "");
  EXPECT_EQ(postgres::RoleOf("postgres://db.example/clinics"), "");
  EXPECT_EQ(postgres::RoleOf("postgres://bad%zzname@db/clinics"), "");

  // Refused before any statement: the handle here would fail every one.
  testkit::TempDir dir;
  std::shared_ptr<DB> closed = *sqlite::Open(Ctx(), dir.Join("x.db"));
  closed->Close();
  for (const char* bad : {"App", "app-rw", "1app", "", "app; DROP TABLE staff"}) {
    Error e = postgres::GrantAppRole(Ctx(), *closed, bad);
    EXPECT_EQ(e.message(), text::Quote(bad) + " is not a usable role name");
  }
  EXPECT_EQ(postgres::GrantAppRole(Ctx(), *closed, "app_rw").message(),
            "granting rights to app_rw: " + ErrClosed.message());
}

TEST(PostgresStartTest, MigratesOnceGrantsAndServesTheApplicationRole) {
  CORV_FRESH_PG_DATABASE(pg);
  Versions applied;
  std::shared_ptr<DB> db = StartHosted(pg, 5, &applied);
  ASSERT_TRUE(db);
  EXPECT_EQ(applied, HostedVersions());
  EXPECT_EQ(applied.front(), "0001_schema");
  EXPECT_EQ(db->dialect().Name(), "postgres");
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT CURRENT_USER")->Text(0), "corv_app");
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM schema_migrations")->Int(0),
            static_cast<int64_t>(applied.size()));
  // The application role can write what it needs without owning anything.
  EXPECT_GT(NewClinic(*db, "Sunrise"), 0);
  EXPECT_FALSE(db->Exec(Ctx(), "DROP TABLE logins").ok());
  db->Close();

  Versions again;
  std::shared_ptr<DB> second = StartHosted(pg, 5, &again);
  ASSERT_TRUE(second);
  EXPECT_TRUE(again.empty());
}

TEST(PostgresStartTest, RefusesRolesThatBypassRowLevelSecurity) {
  CORV_FRESH_PG_DATABASE(pg);
  const std::string refusal =
      "refusing to start: this database role bypasses row-level security, so every clinic would see every "
      "other "
      "clinic's records. Connect as a role created with NOSUPERUSER NOBYPASSRLS";
  for (const std::string& url : {pg.AdminURL(), pg.MakeRole("NOSUPERUSER BYPASSRLS")}) {
    Result<std::shared_ptr<DB>> db = postgres::Open(Ctx(), url);
    ASSERT_FALSE(db.ok()) << url;
    EXPECT_EQ(db.error().message(), refusal);
  }
  // Through the whole start-up too, after migrating.
  config::Config cfg = HostedConfig(pg, 5);
  cfg.database_url = pg.AdminURL();
  Result<Opened> opened = store::Open(Ctx(), cfg, *Logger::Discard());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), refusal);

  // An address that cannot be parsed or reached.
  Result<std::shared_ptr<DB>> bad = postgres::Open(Ctx(), "host=127.0.0.1 bogus_option=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("parsing the postgres connection string: ", 0), 0u)
      << bad.error().message();
  Result<std::shared_ptr<DB>> down = postgres::Open(Ctx(), "postgres://x:y@127.0.0.1:1/db");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("connecting to postgres: ", 0), 0u) << down.error().message();
}

TEST(PostgresIsolationTest, EachBoundClinicSeesOnlyItsOwnRows) {
  CORV_FRESH_PG_DATABASE(pg);
  std::shared_ptr<DB> db = StartHosted(pg);
  ASSERT_TRUE(db);
  const int64_t a = NewClinic(*db, "A"), b = NewClinic(*db, "B");

  auto seed = [&](int64_t clinic, const std::string& doctor) -> int64_t {
    Result<Bound> bound = db->Bind(Ctx(), clinic);
    EXPECT_TRUE(bound.ok()) << bound.error().message();
    EXPECT_EQ(ClinicFrom(bound->ctx), clinic);
    EXPECT_FALSE(
        db->Exec(bound->ctx, "INSERT INTO clinic (name) VALUES (?)", {doctor + "'s clinic"}).error());
    // The settings upsert runs unchanged on both engines.
    for (const char* value : {"first", "second"}) {
      EXPECT_FALSE(
          db->Exec(bound->ctx,
                   "INSERT INTO settings (key, value) VALUES ('upi.id', ?) ON CONFLICT (clinic_id, key) "
                   "DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
                   {doctor + value})
              .error());
    }
    Result<int64_t> staff = db->InsertID(
        bound->ctx, "INSERT INTO staff (name, role, pin_hash, email) VALUES (?, 'doctor', '', ?)",
        {doctor, "dr@x.in"});
    EXPECT_TRUE(staff.ok()) << staff.error().message();
    EXPECT_FALSE(db->Exec(bound->ctx, "INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
                          {"digest-" + doctor, *staff, Time(std::chrono::system_clock::now() + 1h)})
                     .error());
    bound->release();
    return *staff;
  };
  const int64_t dr_a = seed(a, "Dr A");
  seed(b, "Dr B");

  Result<Bound> in_b = db->Bind(Ctx(), b);
  ASSERT_TRUE(in_b.ok());
  const Ctx& ctx = in_b->ctx;
  EXPECT_EQ(db->QueryRow(ctx, "SELECT corvantile_current_clinic()")->Int(0), b);
  Result<Rows> staff = db->Query(ctx, "SELECT name FROM staff");
  ASSERT_EQ(staff->size(), 1u);
  EXPECT_EQ((*staff)[0].Text(0), "Dr B");
  EXPECT_EQ(db->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1")->Text(0), "Dr B's clinic");
  EXPECT_EQ(db->QueryRow(ctx, "SELECT COUNT(*) FROM sessions")->Int(0), 1);
  Result<Row> upi = db->QueryRow(ctx, "SELECT value FROM settings WHERE key = 'upi.id'");
  ASSERT_TRUE(upi.ok()) << upi.error().message();
  EXPECT_EQ(upi->Text(0), "Dr Bsecond");
  // A's rows can be neither changed nor written from B.
  EXPECT_EQ(db->Exec(ctx, "UPDATE staff SET name = 'taken' WHERE id = ?", {dr_a})->rows_affected, 0);
  EXPECT_FALSE(
      db->Exec(ctx, "INSERT INTO staff (clinic_id, name, role, pin_hash) VALUES (?, 'x', 'nurse', '')", {a})
          .ok());
  // The same address may serve a doctor in each clinic; a second row in one clinic may not.
  Error dup =
      db->Exec(ctx, "INSERT INTO staff (name, role, pin_hash, email) VALUES ('x', 'nurse', '', 'dr@x.in')")
          .error();
  EXPECT_TRUE(IsUniqueViolation(dup)) << dup.message();
  EXPECT_TRUE(IsUniqueViolation(db->Exec(ctx, "INSERT INTO clinic (name) VALUES ('again')").error()));
  in_b->release();

  // Unbound: every session, no clinic row, and no writes into clinic tables.
  EXPECT_TRUE(db->QueryRow(Ctx(), "SELECT corvantile_current_clinic()")->IsNull(0));
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM sessions")->Int(0), 2);
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM staff")->Int(0), 0);
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM settings")->Int(0), 0);
  EXPECT_FALSE(db->Exec(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('x', 'nurse', '')").ok());
  EXPECT_FALSE(db->Exec(Ctx(), "INSERT INTO sessions (token, staff_id, expires_at) VALUES ('t', ?, ?)",
                        {dr_a, Time(std::chrono::system_clock::now())})
                   .ok());

  // The login registry: one clinic per address, lower case, never empty.
  const char* login = "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)";
  EXPECT_FALSE(db->Exec(Ctx(), login, {"dr@x.in", a, dr_a}).error());
  EXPECT_TRUE(IsUniqueViolation(db->Exec(Ctx(), login, {"dr@x.in", b, dr_a}).error()));
  EXPECT_FALSE(db->Exec(Ctx(), login, {"Dr@X.in", a, dr_a}).ok());
  EXPECT_FALSE(db->Exec(Ctx(), login, {"", a, dr_a}).ok());

  // Deleting a staff member takes their sessions and login with them.
  Result<Bound> in_a = db->Bind(Ctx(), a);
  ASSERT_TRUE(in_a.ok());
  ASSERT_FALSE(db->Exec(in_a->ctx, "DELETE FROM staff WHERE id = ?", {dr_a}).error());
  in_a->release();
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM sessions")->Int(0), 1);
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM logins")->Int(0), 0);
}

TEST(PostgresBindingTest, ReleaseAwayAndAFullPool) {
  CORV_FRESH_PG_DATABASE(pg);
  std::shared_ptr<DB> db = StartHosted(pg, 1);
  ASSERT_TRUE(db);
  const int64_t a = NewClinic(*db, "A"), b = NewClinic(*db, "B");

  Result<Bound> bound = db->Bind(Ctx(), a);
  ASSERT_TRUE(bound.ok());
  // The one connection is taken: another clinic waits until its ctx ends.
  auto [short_ctx, cancel] = Ctx().WithTimeout(100ms);
  Result<Bound> waiting = db->Bind(short_ctx, b);
  cancel();
  ASSERT_FALSE(waiting.ok());
  EXPECT_EQ(waiting.error().message(),
            "reserving a connection for clinic " + std::to_string(b) + ": " + ErrDeadlineExceeded.message());

  // Away gives the connection up while its function runs.
  int64_t seen_inside = 0;
  Error away = db->Away(bound->ctx, [&] {
    Result<Bound> other = db->Bind(Ctx(), b);
    ASSERT_TRUE(other.ok()) << other.error().message();
    seen_inside = db->QueryRow(other->ctx, "SELECT corvantile_current_clinic()")->Int(0);
    other->release();
  });
  EXPECT_FALSE(away) << away.message();
  EXPECT_EQ(seen_inside, b);
  EXPECT_EQ(db->QueryRow(bound->ctx, "SELECT corvantile_current_clinic()")->Int(0), a);

  bound->release();
  bound->release();
  EXPECT_EQ(db->IdleConnections(), 1);
  EXPECT_EQ(db->OpenConnections(), 1);
  // Statements of a released binding fail; they never reach the pool.
  Result<Row> after = db->QueryRow(bound->ctx, "SELECT 1");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(ErrBindingReleased));
  EXPECT_TRUE(db->InTx(bound->ctx, [](Tx&) { return Error(); }).Is(ErrBindingReleased));
  EXPECT_EQ(ClinicFrom(bound->ctx), a);
  // Nothing to give up any more: Away just runs.
  bool ran = false;
  EXPECT_FALSE(db->Away(bound->ctx, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  // The connection went back cleared.
  EXPECT_TRUE(db->QueryRow(Ctx(), "SELECT corvantile_current_clinic()")->IsNull(0));

  // Unbind gives a binding up at once.
  Result<Bound> c = db->Bind(Ctx(), a);
  ASSERT_TRUE(c.ok());
  DB::Unbind(c->ctx);
  EXPECT_TRUE(db->QueryRow(c->ctx, "SELECT 1").error().Is(ErrBindingReleased));
  c->release();
  EXPECT_EQ(db->IdleConnections(), 1);
}

TEST(PostgresBindingTest, ConnectionsTheServerClosedAreReplaced) {
  CORV_FRESH_PG_DATABASE(pg);
  std::shared_ptr<DB> db = StartHosted(pg, 1);
  ASSERT_TRUE(db);
  auto kill = [&](int64_t pid) {
    ASSERT_TRUE(pg.admin().QueryRow(Ctx(), "SELECT pg_terminate_backend(?)", {pid})->Bool(0));
    std::this_thread::sleep_for(100ms);
  };
  // An idle connection closed by the server is not handed out again.
  const int64_t idle_pid = db->QueryRow(Ctx(), "SELECT pg_backend_pid()")->Int(0);
  kill(idle_pid);
  Result<Row> fresh = db->QueryRow(Ctx(), "SELECT pg_backend_pid()");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_NE(fresh->Int(0), idle_pid);

  // A bound connection lost mid-request cannot be cleared: it is discarded.
  Result<Bound> bound = db->Bind(Ctx(), NewClinic(*db, "A"));
  ASSERT_TRUE(bound.ok());
  kill(db->QueryRow(bound->ctx, "SELECT pg_backend_pid()")->Int(0));
  EXPECT_FALSE(db->QueryRow(bound->ctx, "SELECT 1").ok());
  bound->release();
  EXPECT_EQ(db->OpenConnections(), 0);
  Result<Row> after = db->QueryRow(Ctx(), "SELECT corvantile_current_clinic()");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after->IsNull(0));
}

TEST(PostgresStatementsTest, ValuesInsertIdsTransactionsAndSavepoints) {
  CORV_FRESH_PG_DATABASE(pg);
  std::shared_ptr<DB> db = StartHosted(pg, 2);
  ASSERT_TRUE(db);
  Result<Bound> bound = db->Bind(Ctx(), NewClinic(*db, "A"));
  ASSERT_TRUE(bound.ok());
  const Ctx ctx = bound->ctx;

  Result<Row> v =
      db->QueryRow(ctx,
                   "SELECT ? AS i, ?::float8 AS d, ? AS t, ?::bytea AS b, NULL AS n, true AS yes, "
                   "SUM(x) AS total, TIMESTAMP '2026-03-01 00:00:00' AS at "
                   "FROM (VALUES (1::bigint), (2)) AS s(x)",
                   {int64_t{42}, 2.5, "it's", Blob{std::string("\0\xff", 2)}});
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->Int("i"), 42);
  EXPECT_DOUBLE_EQ(v->Double("d"), 2.5);
  EXPECT_EQ(v->Text("t"), "it's");
  EXPECT_EQ(std::get<Blob>(v->At("b").variant()).bytes, std::string("\0\xff", 2));
  EXPECT_TRUE(v->IsNull("n"));
  EXPECT_EQ(v->Int("yes"), 1);
  EXPECT_TRUE(v->At("total").is_int());
  EXPECT_EQ(v->Int("total"), 3);
  EXPECT_EQ(v->Text("at"), "2026-03-01T00:00:00Z");

  const char* add = "INSERT INTO staff (name, role, pin_hash, email) VALUES (?, 'nurse', '', ?)";
  Result<int64_t> first = db->InsertID(ctx, add, {"One", "one@x.in"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  Result<Row> grouped = db->QueryRow(ctx, "SELECT GROUP_CONCAT(name, ', ') FROM staff");
  EXPECT_EQ(grouped->Text(0), "One");

  // Rows written in a transaction are invisible outside it until commit,
  // and a failed one leaves nothing.
  const Error mine = Error::Sentinel("stop here");
  Error err = db->InTx(ctx, [&](Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(int64_t id, tx.InsertID(add, {"Two", "two@x.in"}));
    EXPECT_GT(id, *first);
    Result<Bound> other = db->Bind(Ctx(), *ClinicFrom(ctx));
    EXPECT_EQ(db->QueryRow(other->ctx, "SELECT COUNT(*) FROM staff")->Int(0), 1);
    other->release();
    return mine;
  });
  EXPECT_TRUE(err.Is(mine));
  EXPECT_EQ(err.message(), "stop here");
  EXPECT_EQ(db->QueryRow(ctx, "SELECT COUNT(*) FROM staff")->Int(0), 1);

  // After a duplicate, only a savepoint lets the transaction go on.
  err = db->InTx(ctx, [&](Tx& tx) -> Error {
    Error dup = tx.Savepoint([&](Tx& t) { return t.InsertID(add, {"Again", "one@x.in"}).error(); });
    EXPECT_TRUE(IsUniqueViolation(dup)) << dup.message();
    return tx.InsertID(add, {"Again", "again@x.in"}).error();
  });
  EXPECT_FALSE(err) << err.message();
  err = db->InTx(ctx, [&](Tx& tx) -> Error {
    EXPECT_TRUE(IsUniqueViolation(tx.Exec(add, {"Dup", "one@x.in"}).error()));
    return tx.Exec(add, {"Lost", "lost@x.in"}).error();
  });
  EXPECT_TRUE(err) << "a statement after a failure in the same transaction should fail";
  EXPECT_EQ(db->QueryRow(ctx, "SELECT COUNT(*) FROM staff")->Int(0), 2);
  bound->release();
}

TEST(PostgresStatementsTest, TimesAreUTCWhateverTheServerZone) {
  CORV_FRESH_PG_DATABASE(pg);
  ASSERT_TRUE(pg.admin().Exec(Ctx(), "ALTER DATABASE " + pg.name() + " SET timezone TO 'Asia/Tokyo'").ok());
  std::shared_ptr<DB> db = StartHosted(pg, 2);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT current_setting('TimeZone')")->Text(0), "UTC");
  const int64_t a = NewClinic(*db, "A");
  Result<Row> r = db->QueryRow(Ctx(), "SELECT created_at FROM clinics WHERE id = ?", {a});
  ASSERT_TRUE(r.ok());
  std::optional<Time> at = r->Instant(0);
  ASSERT_TRUE(at.has_value()) << r->Text(0);
  // Against the server's own clock as an instant (a test run on a moved
  // clock moves only ours).
  Result<Row> server_now = db->QueryRow(Ctx(), "SELECT CAST(EXTRACT(EPOCH FROM CURRENT_TIMESTAMP) AS BIGINT)");
  ASSERT_TRUE(server_now.ok()) << server_now.error().message();
  const Time pg_now{std::chrono::seconds(server_now->Int(0))};
  EXPECT_LT(std::chrono::abs(*at - pg_now), 5s) << r->Text(0);
  EXPECT_EQ(r->Text(0).back(), 'Z');
  // SQLTime text compares with the stored column.
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT COUNT(*) FROM clinics WHERE created_at > ? AND created_at < ?",
                         {Time(*at - 1min), Time(*at + 1min)})
                ->Int(0),
            1);
}

TEST(PostgresStatementsTest, CancelledStatementsStopAndTheConnectionLives) {
  CORV_FRESH_PG_DATABASE(pg);
  std::shared_ptr<DB> db = StartHosted(pg, 1);
  ASSERT_TRUE(db);
  auto [ctx, cancel] = Ctx().WithTimeout(150ms);
  const auto start = std::chrono::steady_clock::now();
  Result<ExecResult> r = db->Exec(ctx, "SELECT pg_sleep(10)");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(db->QueryRow(Ctx(), "SELECT 7")->Int(0), 7);
}

TEST(PostgresMigrateTest, TheLockSerialisesMigrators) {
  CORV_FRESH_PG_DATABASE(pg);
  Result<std::shared_ptr<DB>> holder = postgres::OpenForMigration(Ctx(), pg.MigrationURL());
  ASSERT_TRUE(holder.ok()) << holder.error().message();
  (*holder)->SizePool(1);
  ASSERT_TRUE((*holder)->Exec(Ctx(), "SELECT pg_advisory_lock(?)", {postgres::kMigrationLockKey}).ok());

  Result<std::shared_ptr<DB>> m1 = postgres::OpenForMigration(Ctx(), pg.MigrationURL());
  Result<std::shared_ptr<DB>> m2 = postgres::OpenForMigration(Ctx(), pg.MigrationURL());
  ASSERT_TRUE(m1.ok() && m2.ok());
  auto [ctx, cancel] = Ctx().WithTimeout(200ms);
  Result<Versions> blocked = postgres::Migrate(ctx, **m1);
  cancel();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "waiting for the migration lock: " + ErrDeadlineExceeded.message());
  EXPECT_FALSE((*m1)->QueryRow(Ctx(), "SELECT 1 FROM pg_tables WHERE tablename = 'schema_migrations'").ok());

  // Two starters at once: one applies everything, the other nothing.
  Result<Versions> r1 = Error::New("not run"), r2 = Error::New("not run");
  std::thread t1([&] { r1 = postgres::Migrate(Ctx(), **m1); });
  std::thread t2([&] { r2 = postgres::Migrate(Ctx(), **m2); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*holder)->Exec(Ctx(), "SELECT pg_advisory_unlock(?)", {postgres::kMigrationLockKey}).ok());
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r1->size() + r2->size(), HostedVersions().size());
  EXPECT_TRUE(r1->empty() || r2->empty());
  // Neither kept the lock.
  EXPECT_TRUE(
      (*holder)->QueryRow(Ctx(), "SELECT pg_try_advisory_lock(?)", {postgres::kMigrationLockKey})->Bool(0));
}

TEST(PostgresMigrateTest, AFailingScriptLeavesNothingOfItself) {
  CORV_FRESH_PG_DATABASE(pg);
  Result<std::shared_ptr<DB>> db = postgres::OpenForMigration(Ctx(), pg.MigrationURL());
  ASSERT_TRUE(db.ok());
  const EmbeddedFile files[] = {
      {"p/0001_a.sql", "CREATE TABLE a (x BIGINT);"},
      {"p/0002_b.sql", "CREATE TABLE b (x BIGINT); INSERT INTO a VALUES (1); SELECT nope FROM a;"},
  };
  Result<Versions> r = Migrate(Ctx(), **db, EmbeddedSet{files, 2}, "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("applying migration 0002_b.sql: ERROR: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ((*db)->QueryRow(Ctx(), "SELECT COUNT(*) FROM a")->Int(0), 0);
  EXPECT_FALSE((*db)->QueryRow(Ctx(), "SELECT 1 FROM pg_tables WHERE tablename = 'b'").ok());
  EXPECT_EQ((*db)->QueryRow(Ctx(), "SELECT GROUP_CONCAT(version, ',') FROM schema_migrations")->Text(0),
            "0001_a");
}

}  // namespace
}  // namespace corv::store
