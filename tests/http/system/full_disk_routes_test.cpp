// A data disk with no room left, through the real router on 127.0.0.1: on a
// SQLite file on a small tmpfs of the test's own, filled to its last block,
// and on PostgreSQL (hosted edition), whose server is made to answer every
// write as a full disk does (SQLSTATE 53100). Every write is answered 503
// in the same words (the edition's), sign-in included, nothing is half-written, health
// says so, and the same writes go through as soon as there is room again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/password.h"
#include "base/disk_space.h"
#include "http/route_fixture.h"
#include "http/server.h"
#include "service/branding/branding.h"
#include "service/fixture.h"
#include "service/reception/reception.h"
#include "store/provision.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Sends the same six writes twice, first with the disk full and then with room again, and compares
// replies, row counts, logo files and the health route. SetUp puts the data on a small disk for
// SQLite, or puts a trigger on each PostgreSQL table, and gives the server a disk reserve that
// sees the same state. Fill and Free switch that state on either engine, so the test body is
// nearly the same for both. Whatever the writes depend on, such as staff, sessions and a bill,
// must exist before Fill.
std::string N(int64_t v) { return std::to_string(v); }

// Every write to any table of the test database fails as a full disk
// fails, until Free.
constexpr const char* kRefuseWrites =
    "CREATE OR REPLACE FUNCTION corv_test_disk() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "RAISE EXCEPTION 'could not extend file: No space left on device' USING ERRCODE = 'disk_full'; END $f$";
// Replaces the body of the same function, so the triggers already in place change behaviour
// without being made again. PostgreSQL ignores what a statement-level trigger returns, so NULL
// here lets the write go ahead.
constexpr const char* kTakeWrites =
    "CREATE OR REPLACE FUNCTION corv_test_disk() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
    "RETURN NULL; END $f$";
// Covers the tables that exist when it runs; one created later would have no trigger. Being per
// statement, the trigger fires even for an UPDATE or DELETE that matches no row.
constexpr const char* kOnEveryTable =
    "DO $d$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
    "current_schema() "
    "LOOP EXECUTE format('CREATE TRIGGER corv_test_disk BEFORE INSERT OR UPDATE OR DELETE ON %I "
    "FOR EACH STATEMENT EXECUTE FUNCTION corv_test_disk()', t); END LOOP; END $d$";

class FullDiskRouteTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    disk.emplace(dir.Join("disk"));
    // Only SQLite needs the real mount. PostgreSQL uses the path just for logo files and as the
    // name given to the disk reserve.
    if (sqlite() && !disk->mounted())
      GTEST_SKIP() << "no tmpfs of the test's own: a full disk cannot be made";
    t = std::make_unique<TestDB>(GetParam(), sqlite() ? disk->path() : "");
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    // Logos go on the same disk as the SQLite file, so filling it affects both.
    d.branding = std::make_shared<branding::Branding>(t->db, disk->path() + "/branding");
    d.config.rate_limit_off = true;
    DiskReserve::Reader reader;  // the tmpfs itself on SQLite
    if (!sqlite()) {
      // The server may call this from its own threads while the test switches the state, hence the
      // atomic flag. The first figure is 60 MiB (60 << 20 = 62914560 bytes) with room and 0 when
      // full; the second stays at 64 MiB.
      reader = [this](const std::string&) -> Result<DiskUsage> {
        return DiskUsage{full ? 0 : uint64_t{60} << 20, uint64_t{64} << 20};
      };
    }
    d.disk = std::make_shared<DiskReserve>(disk->path(), kDefaultReserveCap, reader);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    if (!sqlite()) {
      // The function has to exist before a trigger can name it, and it starts in the form that
      // lets writes through, so the test can still add its own rows.
      ASSERT_TRUE(t->schema_owner()->Exec(Ctx(), kTakeWrites).ok());
      auto made = t->schema_owner()->Exec(Ctx(), kOnEveryTable);
      ASSERT_TRUE(made.ok()) << made.error().message();
    }
  }

  bool sqlite() const { return GetParam() == Engine::kSQLite; }

  // The ASSERT returns only from this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
  // On SQLite the flag has no reader; the disk itself is filled.
  void Fill() {
    full = true;
    if (sqlite()) return disk->Fill(0);
    ASSERT_TRUE(t->schema_owner()->Exec(Ctx(), kRefuseWrites).ok());
  }
  void Free() {
    full = false;
    if (sqlite()) return disk->Free();
    ASSERT_TRUE(t->schema_owner()->Exec(Ctx(), kTakeWrites).ok());
  }

  // Members are destroyed in reverse order, so the database goes before the disk it lies on, and
  // the disk before the directory that holds it.
  testkit::TempDir dir;
  std::optional<testkit::SmallDisk> disk;
  std::unique_ptr<TestDB> t;
  std::atomic<bool> full{false};
};

TEST_P(FullDiskRouteTest, EveryWriteIsRefusedInWordsUntilThereIsRoomAgain) {
  const int64_t owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
  const std::string owner = routetest::SessionCookie(*t, owner_id);
  const std::string desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
  const int64_t signer = t->AddStaff("Sita", "receptionist");
  // The signer gets both secrets because the editions sign in differently: staff id and PIN on
  // SQLite, email and password on PostgreSQL, which also needs the login added below.
  t->Exec("UPDATE staff SET email = 'sita@clinic.example', pin_hash = ?, password_hash = ? WHERE id = ?",
          {*auth::BcryptHash("2580"), *auth::BcryptHash("sita-password-1"), signer});
  if (!sqlite())
    ASSERT_FALSE(store::postgres::AddLogin(t->ctx, *t->db, "sita@clinic.example", t->clinic_id, signer));
  const std::string sign_in = sqlite() ? "{\"staffId\":" + N(signer) + ",\"pin\":\"2580\"}"
                                       : R"({"email":"sita@clinic.example","password":"sita-password-1"})";
  const int64_t patient = t->AddPatient("Asha");
  // Raised while there is still room, since two of the writes act on this bill.
  auto raised = Post(owner, "/api/billing/invoices",
                     "{\"patientId\":" + N(patient) +
                         ",\"lines\":[{\"description\":\"Dressing\",\"unitPricePaise\":20000}]}");
  ASSERT_EQ(raised.status, 200) << raised.body;
  const std::string bill = N(IntAt(Parse(raised.body), "id"));

  struct Case {
    const char* what;
    std::string cookie, path, body, type = "application/json";
  };
  // On the second pass the order counts: the line is added while the bill is still pending, and
  // the payment then settles it.
  const std::vector<Case> writes = {
      {"registration", desk, "/api/patients/register", R"({"name":"Bala","phone":"9876501234"})"},
      {"adding a line", desk, "/api/billing/invoices/" + bill + "/lines",
       R"({"lines":[{"description":"Injection","unitPricePaise":5000}]})"},
      {"paying", desk, "/api/billing/invoices/" + bill + "/pay", R"({"mode":"cash"})"},
      {"an owner's setting", owner, "/api/settings/upi", R"({"id":"clinic@upi","payee":"Sunrise"})"},
      {"signing in", "", "/api/auth/signin", sign_in},
      {"a logo", owner, "/api/branding/assets",
       routetest::MultipartBody(
           {{"kind", "logo", ""}, {"file", "<svg xmlns='http://www.w3.org/2000/svg'/>", "logo.svg"}}),
       std::string("multipart/form-data; boundary=") + routetest::kBoundary},
  };
  auto send = [&](const Case& c) {
    return testhttp::Fetch(port(), "POST", c.path, {{"Cookie", c.cookie}, {"Content-Type", c.type}}, c.body);
  };
  // Counts the tables these writes would add to. The attempts table is among them, so a refused
  // sign-in may not leave a record of the try either.
  auto rows = [&] {
    return std::vector<int64_t>{
        t->Int("SELECT COUNT(*) FROM patients"),    t->Int("SELECT COUNT(*) FROM invoice_items"),
        t->Int("SELECT COUNT(*) FROM payments"),    t->Int("SELECT COUNT(*) FROM settings"),
        t->Int("SELECT COUNT(*) FROM sessions"),    t->Int("SELECT COUNT(*) FROM auth_attempts"),
        t->Int("SELECT COUNT(*) FROM brand_assets")};
  };
  auto health = [&] { return testhttp::Fetch(port(), "GET", "/api/health"); };
  auto h = health();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(TextAt(Parse(h.body), "status"), "ok");
  EXPECT_EQ(TextAt(Parse(h.body), "disk"), "ok");

  // Taken after all the preparation, whose sessions and bill lines are therefore part of the
  // baseline.
  const auto before = rows();
  ASSERT_NO_FATAL_FAILURE(Fill());
  for (const Case& c : writes) {
    auto r = send(c);
    EXPECT_EQ(r.status, 503) << c.what << ": " << r.body;
    // The clinic's own disk is the staff's to free; the hosted edition's
    // disks are out of their reach.
    EXPECT_EQ(ErrorOf(r),
              sqlite() ? "The disk that Corvantile keeps its data on is nearly full. Free some space on it, then try "
                         "again."
                       : "The service is short of storage space just now, so this was not saved. Try again later.")
        << c.what;
    EXPECT_EQ(r.Header("Retry-After"), "60") << c.what;
  }
  EXPECT_EQ(rows(), before);
  // The folder may not have been created at all, and that counts as no logo left as well.
  const std::string logos = disk->path() + "/branding";
  EXPECT_TRUE(!std::filesystem::exists(logos) || std::filesystem::is_empty(logos)) << "a logo file was left";
  // A payment also changes the bill's status, which the row counts would not show.
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "pending_payment");
  h = health();
  // Health itself still answers 200 on a full disk; the trouble is told only in the body.
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(TextAt(Parse(h.body), "status"), "degraded");
  EXPECT_EQ(TextAt(Parse(h.body), "disk"), "nearly full");

  // Room again: the same writes go through at once, each once.
  ASSERT_NO_FATAL_FAILURE(Free());
  for (const Case& c : writes) {
    auto r = send(c);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
  }
  // Exact counts show that the refused first pass left nothing to double up. The bill has 2 lines,
  // the dressing it was raised with and the injection, and the signer has 1 session because the
  // cookies made earlier belong to other staff.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE name = 'Bala'"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {bill}), 2);
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "paid");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM sessions WHERE staff_id = ?", {signer}), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM brand_assets"), 1);
  EXPECT_EQ(TextAt(Parse(health().body), "disk"), "ok");
  // SQLite's own check that the database file is still sound after its disk ran full.
  if (sqlite()) EXPECT_EQ(t->Text("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Engines, FullDiskRouteTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
