#include "store/migrated_db.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>

#include "store/conn.h"
#include "store/migrate.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv::store::testing {

using testkit::Must;

namespace {

// FNV-1a over every migration (path and text) and the given extra texts.
std::string MigrationsDigest(std::initializer_list<std::string> extra) {
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
    h ^= 0xff;  // separates one text from the next
    h *= 1099511628211ull;
  };
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    mix(f.path);
    mix(f.data);
  }
  for (const std::string& s : extra) mix(s);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The migrated SQLite file that new test databases copy, kept in the build
// folder under the migrations' digest. A process that finds none makes its
// own under a name of its own and renames it into place, so processes
// racing to make it each leave a whole file.
const std::string& SQLiteTemplate() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    const std::string dir = testkit::BinaryDir() + "/test-templates";
    std::filesystem::create_directories(dir);
    const std::string wanted = dir + "/sqlite-" + MigrationsDigest({}) + ".db";
    if (!std::filesystem::exists(wanted)) {
      Ctx ctx;
      const std::string work = dir + "/making-" + std::to_string(getpid());
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work);
      const std::string made = wanted + "." + std::to_string(getpid());
      {
        auto db = Must(sqlite::Open(ctx, work + "/corvantile.db"), "opening the sqlite template");
        Must(Migrate(ctx, *db, embedded::store_migrations(), "sqlite").error(), "migrating the sqlite template");
        // One file, whatever the write-ahead log still holds.
        Must(db->Exec(ctx, "VACUUM INTO ?", {made}).error(), "writing the sqlite template");
        db->Close();
      }
      std::filesystem::remove_all(work);
      std::filesystem::rename(made, wanted);
    }
    path = wanted;
  });
  return path;
}

}  // namespace

std::shared_ptr<DB> MigratedSQLite(const std::string& path) {
  Ctx ctx;
  // A new file starts as a copy of the migrated template; an existing one
  // is opened as it is.
  if (!std::filesystem::exists(path)) std::filesystem::copy_file(SQLiteTemplate(), path);
  auto db = Must(sqlite::Open(ctx, path), "opening sqlite");
  Must(Migrate(ctx, *db, embedded::store_migrations(), "sqlite").error(), "migrating sqlite");
  return db;
}

std::vector<EmbeddedFile> MigrationsBefore(const std::string& engine, const std::string& first_new) {
  const std::string prefix = engine + "/";
  std::vector<EmbeddedFile> before;
  for (const EmbeddedFile& f : embedded::store_migrations()) {
    if (f.path.starts_with(prefix) && f.path < prefix + first_new) before.push_back(f);
  }
  return before;
}

namespace {

// The test server through its superuser, for the process: each test
// database is made and dropped through it rather than through a sign-in of
// its own, which costs more than the statement. Never closed; it ends with
// the process.
DB& Server() {
  static std::shared_ptr<DB>* const server = [] {
    Ctx ctx;
    return new std::shared_ptr<DB>(
        Must(postgres::OpenForMigration(ctx, testkit::PostgresAdminURL()), "admin connection"));
  }();
  return **server;
}

// Serialises the processes that may build the template at once.
constexpr int64_t kTemplateLockKey = 8374221905517442002;

std::string TemplateName() {
  return "corv_template_" + MigrationsDigest({postgres::RoleOf(testkit::PostgresMigrationURL()),
                                              postgres::RoleOf(testkit::PostgresAppURL())});
}

bool TemplateExists(const Ctx& ctx, detail::Conn& conn, const std::string& name) {
  auto r = Must(conn.Run(ctx, "SELECT 1 FROM pg_database WHERE datname = $1 AND datistemplate", {name}),
                "looking for the template database");
  return !r.rows.empty();
}

void BuildTemplate(const Ctx& ctx, detail::Conn& server, const std::string& name) {
  const std::string building = name + "_building";
  // A build cut short by a killed process leaves its half-made copy.
  Must(server.Run(ctx, "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)", {}).error(),
       "dropping an unfinished template");
  Must(server.Run(ctx, "CREATE DATABASE " + building, {}).error(), "creating the template database");
  const std::string migration_role = postgres::RoleOf(testkit::PostgresMigrationURL());
  if (!migration_role.empty()) {
    Must(server.Run(ctx, "ALTER DATABASE " + building + " OWNER TO " + migration_role, {}).error(),
         "giving the template to the migration role");
  }
  {
    auto db = Must(postgres::OpenForMigration(
                       ctx, testkit::WithDatabase(testkit::PostgresMigrationURL(), building)),
                   "template migration connection");
    Must(postgres::Migrate(ctx, *db).error(), "migrating the template");
    const std::string app_role = postgres::RoleOf(testkit::PostgresAppURL());
    if (!app_role.empty() && app_role != migration_role) {
      Must(postgres::GrantAppRole(ctx, *db, app_role), "granting the application role on the template");
    }
    db->Close();
  }
  // Renamed only once complete, so its name promises a whole schema.
  Must(server.Run(ctx, "ALTER DATABASE " + building + " RENAME TO " + name, {}).error(),
       "naming the template");
  Must(server.Run(ctx, "ALTER DATABASE " + name + " IS_TEMPLATE true", {}).error(),
       "marking the template");
}

}  // namespace

const std::string& MigratedTemplate() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    Ctx ctx;
    const std::string wanted = TemplateName();
    auto conn = Must(Server().pool().Acquire(ctx), "reserving an admin connection");
    if (!TemplateExists(ctx, *conn, wanted)) {
      Must(conn->Run(ctx, "SELECT pg_advisory_lock($1)", {kTemplateLockKey}).error(),
           "waiting for the template lock");
      if (!TemplateExists(ctx, *conn, wanted)) BuildTemplate(ctx, *conn, wanted);
      Must(conn->Run(ctx, "SELECT pg_advisory_unlock($1)", {kTemplateLockKey}).error(),
           "releasing the template lock");
    }
    Server().pool().Put(std::move(conn));
    name = wanted;
  });
  return name;
}

FreshPostgres::FreshPostgres(const std::string& prefix, const std::string& from_template) {
  Ctx ctx;
  static std::atomic<int> seq{0};
  std::random_device rd;
  name =
      prefix + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + std::to_string(rd() % 100000);
  DB& server = Server();
  const std::string migration_role = postgres::RoleOf(testkit::PostgresMigrationURL());
  if (!from_template.empty()) {
    // The template's objects already belong to the migration role.
    Must(server.Exec(ctx, "CREATE DATABASE " + name + " TEMPLATE " + from_template +
                              (migration_role.empty() ? "" : " OWNER " + migration_role))
             .error(),
         "copying the template database");
    return;
  }
  Must(server.Exec(ctx, "CREATE DATABASE " + name).error(), "creating the test database");
  // The migration role may differ from the superuser: give it the database.
  if (!migration_role.empty()) {
    (void)server.Exec(ctx, "ALTER DATABASE " + name + " OWNER TO " + migration_role);
  }
}

FreshPostgres::~FreshPostgres() {
  Ctx ctx;
  (void)Server().Exec(ctx, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
}

MigratedPostgres::MigratedPostgres(const std::string& prefix)
    : FreshPostgres(prefix, MigratedTemplate()) {
  Ctx ctx;
  migration_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), name);
  app_url = testkit::WithDatabase(testkit::PostgresAppURL(), name);
  admin = Must(postgres::OpenForMigration(ctx, migration_url), "migration connection");
  // The copy holds the template's grants to the application role already.
  Must(postgres::Migrate(ctx, *admin).error(), "migrating postgres");
  db = Must(postgres::Open(ctx, app_url), "application connection");
}

MigratedPostgres::MigratedPostgres(const std::string& prefix, const std::string& first_new,
                                   const std::function<void(MigratedPostgres&)>& fill)
    : FreshPostgres(prefix) {
  Ctx ctx;
  migration_url = testkit::WithDatabase(testkit::PostgresMigrationURL(), name);
  app_url = testkit::WithDatabase(testkit::PostgresAppURL(), name);
  admin = Must(postgres::OpenForMigration(ctx, migration_url), "migration connection");
  const std::vector<EmbeddedFile> before = MigrationsBefore("postgres", first_new);
  Must(Migrate(ctx, *admin, EmbeddedSet{before.data(), before.size()}, "postgres").error(),
       "migrating postgres to the older release");
  const std::string app_role = postgres::RoleOf(testkit::PostgresAppURL());
  const bool grant = !app_role.empty() && app_role != postgres::RoleOf(testkit::PostgresMigrationURL());
  if (grant) Must(postgres::GrantAppRole(ctx, *admin, app_role), "granting the application role");
  db = Must(postgres::Open(ctx, app_url), "application connection");
  fill(*this);
  Must(postgres::Migrate(ctx, *admin).error(), "upgrading postgres");
  if (grant) Must(postgres::GrantAppRole(ctx, *admin, app_role), "granting the application role");
}

MigratedPostgres::~MigratedPostgres() {
  if (db) db->Close();
  if (admin) admin->Close();
}

}  // namespace corv::store::testing
