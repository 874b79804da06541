// Names as they enter through the real routes on 127.0.0.1, on both
// engines (PostgreSQL runs the hosted edition): line breaks become spaces,
// and control characters and the marks that turn text around (U+202E and
// its kin) are dropped before anything is stored, while the joiners that
// Indic scripts need (ZWJ U+200D, ZWNJ U+200C) stay.
#include <gtest/gtest.h>

#include "auth/setup.h"
#include "http/route_fixture.h"
#include "service/branding/branding.h"
#include "service/reception/reception.h"
#include "service/system/staff_manager.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// Text with control and direction characters is sent through a server on either engine, and the
// stored value is then read back with SQL and compared exactly. SetUp supplies the services these
// routes need, an owner's cookie and one patient to bill. The requests run in table order, because
// most queries read the newest row and one row reads what the request before it stored.
class Names : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // Returns from SetUp as skipped before a database object is made.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, d.hosted(), *d.clock);
    d.branding = std::make_shared<branding::Branding>(d.db, dir.Join("branding"));
    d.setup = std::make_shared<auth::Setup>(d.db, d.auth, dir.path());
    // Takes d over, so the services have to be complete by here.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner = routetest::SessionCookie(*t, t->AddStaff("Olga Owner", "owner", 100, true));
    // The invoice case needs a patient id that exists. The registration cases add newer rows, so
    // their queries do not pick this one up.
    patient = t->AddPatient("Ravi Kumar");
  }

  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  std::string owner;
  int64_t patient = 0;
};

TEST_P(Names, ControlAndDirectionCharactersAreDroppedFromNames) {
  // The engine decides the edition, and with it which rows of the table run.
  const bool hosted = GetParam() == Engine::kPostgres;
  const std::string json = "application/json";
  // The boundary has to be the one MultipartBody writes between the parts, or the server could not
  // split the form.
  const std::string form = std::string("multipart/form-data; boundary=") + routetest::kBoundary;
  // The clinic edition's set-up, and the hosted edition's sign-up; each
  // edition refuses the other's route.
  const std::string setup =
      R"({"clinicName":" Sun\u202erise\u2028Clinic","ownerName":"Dr.\u2067 Asha\nRao ","ownerPin":"2468",)"
      R"("acceptTerms":true,"acceptPrivacy":true})";
  const std::string signup = routetest::MultipartBody({{"clinicName", "Moon\u202elight\u2028Care\u0085", ""},
                                                       {"ownerName", "Bala\u202e Iyer", ""},
                                                       {"email", "bala@moonlight.example", ""},
                                                       {"password", "a long enough password", ""}});
  struct Case {
    std::string path, body, content_type, query, want;
    // A row that says nothing runs in both editions. "true, false" limits it to the clinic edition
    // and "false, true" to the hosted one.
    bool clinic_edition = true, hosted_edition = true;
  } cases[] = {
      {"/api/patients/register", R"({"name":" Ra\u202evi\nKumar\t"})", json,
       "SELECT name FROM patients ORDER BY id DESC LIMIT 1", "Ravi Kumar"},
      {"/api/patients/register", R"({"name":"\u2067Meena\u2069\u0007 \u200fDas\u2028"})", json,
       "SELECT name FROM patients ORDER BY id DESC LIMIT 1", "Meena Das"},
      // Joiners inside Devanagari and Malayalam stay where they are.
      {"/api/patients/register",
       R"({"name":"\u0915\u094d\u200d\u0937\u202e\u093e \u0d28\u0d4d\u200c\u0d2e"})", json,
       "SELECT name FROM patients ORDER BY id DESC LIMIT 1",
       "\u0915\u094d\u200d\u0937\u093e \u0d28\u0d4d\u200c\u0d2e"},
      {"/api/staff",
       R"({"name":"Nina\r\u202dShah\u0085","role":"nurse","pin":"2468","email":"nina@clinic.example"})", json,
       "SELECT name FROM staff ORDER BY id DESC LIMIT 1", "Nina Shah"},
      {"/api/branding/assets",
       routetest::MultipartBody({{"kind", "logo", ""}, {"file", "<svg/>", "logo\u202egnp.svg"}}), form,
       "SELECT name FROM brand_assets ORDER BY id DESC LIMIT 1", "logognp.svg"},
      // A charge typed at the desk is printed on the bill.
      {"/api/billing/invoices",
       "{\"patientId\":" + std::to_string(patient) +
           R"(,"lines":[{"description":"Ambu\u202elance\nfrom\u2029home","unitPricePaise":50000}]})",
       json, "SELECT description FROM invoice_items ORDER BY id DESC LIMIT 1", "Ambulance from home"},
      {"/api/branding/letterheads",
       R"({"name":"Main\u202e","clinicName":"Sun\u202erise\nClinic","subtitle":"MG Road\u2028Ph 1",)"
       R"("footerText":"Thank\u0085you"})",
       json,
       "SELECT clinic_name || '|' || subtitle || '|' || footer_text FROM letterheads ORDER BY id DESC LIMIT "
       "1",
       "Sunrise Clinic|MG Road Ph 1|Thank you"},
      {"/api/setup/install", setup, json, "SELECT name FROM clinic WHERE id = 1", " Sunrise Clinic", true,
       false},
      // The owner's name is served to anyone on the sign-in list.
      {"/api/setup/install", "", "", "SELECT name FROM staff WHERE role = 'owner' ORDER BY id DESC LIMIT 1",
       "Dr. Asha Rao ", true, false},
      {"/api/register", signup, form, "SELECT name FROM clinics ORDER BY id DESC LIMIT 1", "Moonlight Care",
       false, true},
  };
  for (const Case& c : cases) {
    if (!(hosted ? c.hosted_edition : c.clinic_edition)) continue;
    // An empty body means no request: the row reads a second value left by the row before it. The
    // owner's name is checked this way after the set-up request, so those two rows must stay
    // together and in this order.
    if (!c.body.empty()) {
      // Sent with Fetch so that the content type can differ by row, JSON for most and a form for
      // the upload and the sign-up.
      testhttp::Reply r = testhttp::Fetch(port(), "POST", c.path,
                                          {{"Cookie", owner}, {"Content-Type", c.content_type}}, c.body);
      // Stops the test, because after a refused request the query for the newest row would return
      // an older one and the mismatch would mislead.
      ASSERT_LT(r.status, 300) << c.path << " " << r.body;
    }
    // The new clinic's rows are out of this clinic's sight.
    const std::string got = hosted && c.path == "/api/register"
                                ? testkit::Must(t->schema_owner()->QueryRow(Ctx(), c.query), c.query).Text(0)
                                : t->Text(c.query);
    EXPECT_EQ(got, c.want) << c.path;
  }
  if (!hosted) {
    // Sent without a cookie, as the sign-in page would ask for it.
    testhttp::Reply list = testhttp::Fetch(port(), "GET", "/api/auth/staff");
    // The quotes in the search text pin the whole name, so extra characters at either end would
    // make it fail.
    EXPECT_NE(list.body.find("\"Dr. Asha Rao \""), std::string::npos) << list.body;
  } else {
    auto admin = t->schema_owner();
    // The sign-up was the last thing to add a clinic, so the highest id is the new one.
    auto clinic = testkit::Must(admin->QueryRow(Ctx(), "SELECT MAX(id) FROM clinics"), "the new clinic");
    // The new clinic's staff are read through a context bound to that clinic.
    auto bound = testkit::Must(admin->Bind(Ctx(), clinic.Int(0)), "binding the new clinic");
    auto owner_row = admin->QueryRow(bound.ctx, "SELECT name FROM staff WHERE role = 'owner'");
    // Released ahead of the ASSERT, which would return from the test on failure and skip it.
    bound.release();
    ASSERT_TRUE(owner_row.ok()) << owner_row.error().message();
    EXPECT_EQ(owner_row->Text(0), "Bala Iyer");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Names, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
