// Saving under an id that names no record of the clinic, through the real
// router on 127.0.0.1 on both engines (PostgreSQL runs the hosted edition):
// the answer is 404 "That record no longer exists." and nothing is written.
#include <gtest/gtest.h>

#include "http/route_fixture.h"
#include "service/appointments/appointments.h"
#include "service/billing/accounts.h"
#include "service/billing/reads.h"
#include "service/branding/branding.h"
#include "service/clinical/casualty.h"
#include "service/clinical/certificates.h"
#include "service/clinical/clinical.h"
#include "service/clinical/templates.h"
#include "service/clinical/vaccinations.h"
#include "service/clinical/viewer.h"
#include "service/common/secret_box.h"
#include "service/lab/analysers.h"
#include "service/lab/samples.h"
#include "service/messages/messages.h"
#include "service/payouts/payouts.h"
#include "service/pharmacy/pharmacy.h"
#include "service/radiology/radiology.h"
#include "service/reception/reception.h"
#include "service/system/access.h"
#include "service/system/staff_manager.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// Each test runs once per engine against a router served with the services that SetUp builds. The
// tests post as the clinic's owner, so a refusal comes from the id and not from the role. They
// then compare status and error text, and two of them also read the database through t to see that
// nothing was stored.
class MissingRecords : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  // Builds the services in dependency order, hands them to the server, and then adds the owner
  // straight to the database. A service passed to another one's constructor has to exist by then,
  // because a shared_ptr still unset in d would be passed on as null.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so t stays null only
    // where nothing reads it.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    // Made before the viewer, which takes d.radiology in its constructor on the next statement.
    d.radiology = std::make_shared<service::Radiology>(t->db, d.hub, dir.Join("reports"), nullptr);
    d.viewer = std::make_shared<service::Viewer>(t->db, nullptr, d.radiology);
    d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, d.hosted(), *d.clock);
    // Certificates and accounts further down are given this same object, so it is made ahead of
    // both.
    d.branding = std::make_shared<branding::Branding>(d.db, dir.Join("branding"));
    // Kept in a local as well, so that the appointments service is given the very object the
    // routes use.
    auto reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.reception = reception;
    auto appointments = std::make_shared<service::Appointments>(t->db, d.hub, reception);
    d.messages = std::make_shared<service::Messages>(
        t->db, d.hub, d.logger, std::make_shared<service::SecretBox>(dir.Join("secret.key")));
    // Messages is created after appointments and is joined to it here, on the concrete pointer,
    // before the server starts.
    appointments->WithMessages(d.messages);
    d.appointments = appointments;
    d.clinical = std::make_shared<service::Clinical>(t->db, d.hub, d.billing);
    d.casualty = std::make_shared<service::Casualty>(t->db, d.hub, d.billing);
    d.certificates = std::make_shared<service::Certificates>(t->db, d.branding);
    d.templates = std::make_shared<service::Templates>(t->db);
    d.vaccinations = std::make_shared<service::Vaccinations>(t->db);
    d.samples = std::make_shared<service::Samples>(t->db, d.hub, d.billing);
    // Takes d.clinical, so it has to follow the line that makes it.
    d.analysers = std::make_shared<service::Analysers>(t->db, d.hub, d.clinical, nullptr, d.logger);
    d.payouts = std::make_shared<service::Payouts>(t->db, d.hub);
    d.accounts = std::make_shared<service::Accounts>(t->db, d.branding);
    d.reads = std::make_shared<service::Reads>(t->db);
    d.access = std::make_shared<service::Access>(t->db);
    // d is moved into the server, so no service can be added or replaced through it afterwards.
    // The macro ends SetUp if Serve fails fatally, instead of going on with no server.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    // The owner is written to the database after the server is up, and the cookie is then made
    // from that staff id, so no sign-in request is needed.
    owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
    owner = routetest::SessionCookie(*t, owner_id);
  }

  // Declared before t and so destroyed after it: the directory outlives the database object.
  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  int64_t owner_id = 0;
  std::string owner;
};

TEST_P(MissingRecords, SavingAnIdOfNoRecordIsNotFound) {
  // The tables that the saving routes below would add to. The two printed routes are judged by
  // their replies alone.
  const std::vector<std::string> tables = {"radiology_templates", "medicines", "suppliers", "staff"};
  // Counts come back in the order of tables, so two results can be compared as whole vectors.
  auto counts = [&] {
    std::vector<int64_t> n;
    for (const auto& table : tables) n.push_back(t->Int("SELECT COUNT(*) FROM " + table));
    return n;
  };
  // Taken as a baseline and not assumed to be zero: SetUp has already put the owner into staff.
  const std::vector<int64_t> before = counts();
  // The id travels in the body for the saving routes and in the path for the PIN reset and the
  // printed marks. Both ways of naming a record have to end in the same answer.
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {
      {"/api/radiology/templates", R"({"id":987654,"modality":"usg","name":"Liver","findings":"Normal."})"},
      {"/api/medicines", R"({"id":987654,"name":"Paracetamol 500"})"},
      {"/api/suppliers", R"({"id":987654,"name":"Apex Pharma"})"},
      {"/api/staff/987654/reset-pin", R"({"pin":"2468"})"},
      {"/api/staff",
       R"({"id":987654,"name":"Nobody","role":"doctor","email":"nobody@clinic.example","active":true})"},
      {"/api/reports/lab/987654/printed", "{}"},
      {"/api/reports/radiology/987654/printed", R"({"download":true})"},
  };
  for (const Case& c : cases) {
    testhttp::Reply r = Post(owner, c.path, c.body);
    // EXPECT and not ASSERT, so one failing route does not hide the results of those after it. The
    // path in the message tells which case it was.
    EXPECT_EQ(r.status, 404) << c.path << " " << r.body;
    EXPECT_EQ(routetest::ErrorOf(r), "That record no longer exists.") << c.path;
  }
  // Catches a save that finds no row to update and falls through to an insert, which would raise
  // one of the counts by one.
  EXPECT_EQ(counts(), before);
}

// A letterhead and the identity name only the clinic's own files, and a
// letterhead is saved only over one of the clinic's own: an id of no file
// or letterhead, and in the hosted edition another clinic's, is refused and
// nothing saved.
TEST_P(MissingRecords, BrandingTakesOnlyTheClinicsOwnFiles) {
  // On SQLite this list stays at the one unused id, which makes five refused requests below. On
  // PostgreSQL a logo and a font of another clinic join it, which makes three ids and fifteen
  // requests.
  std::vector<int64_t> foreign = {987654};
  // Keeps the unused id on SQLite, and is replaced by a real row of the other clinic on
  // PostgreSQL.
  int64_t their_letterhead = 987654;
  if (GetParam() == Engine::kPostgres) {
    auto admin = t->schema_owner();
    auto other = admin->QueryRow(Ctx(), "INSERT INTO clinics (name) VALUES ('Lakeview') RETURNING id");
    ASSERT_TRUE(other.ok()) << other.error().message();
    // The INSERT statements below name no clinic, so the context they run on has to carry it. That
    // is why they use bound->ctx and not a plain Ctx().
    auto bound = admin->Bind(Ctx(), other->Int(0));
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    // One asset of both kinds, so a logo field and a font field are each tried with a foreign file
    // of the fitting kind as well as of the wrong one.
    for (const char* kind : {"logo", "font"}) {
      auto asset = admin->QueryRow(
          bound->ctx, "INSERT INTO brand_assets (kind, name, path) VALUES (?, 'theirs', 'theirs') RETURNING id",
          {kind});
      // EXPECT here, with a check before the value is used, lets a failed insert be reported while
      // the function still goes on to release the binding.
      EXPECT_TRUE(asset.ok()) << asset.error().message();
      if (asset.ok()) foreign.push_back(asset->Int(0));
    }
    auto letterhead = admin->QueryRow(
        bound->ctx, "INSERT INTO letterheads (name, clinic_name) VALUES ('Theirs', 'Lakeview') RETURNING id");
    EXPECT_TRUE(letterhead.ok()) << letterhead.error().message();
    if (letterhead.ok()) their_letterhead = letterhead->Int(0);
    // The binding to the other clinic ends before the baselines are read and the requests are
    // sent.
    bound->release();
  }
  // MAX over no rows gives NULL, which COALESCE turns into an empty string, so the query yields a
  // value even when the key was never set. The bar keeps the two values apart: "1|2" and "12|"
  // differ, while the bare digits would not.
  const std::string settings_before =
      t->Text("SELECT COALESCE(MAX(value), '') FROM settings WHERE key = 'brand.logo_asset_id'") + "|" +
      t->Text("SELECT COALESCE(MAX(value), '') FROM settings WHERE key = 'brand.interface_font_id'");
  // Read after the other clinic's rows are in place, so those inserts cannot shift the comparison
  // at the end.
  const int64_t before = t->Int("SELECT COUNT(*) FROM letterheads");
  for (int64_t id : foreign) {
    for (const char* field : {"logoAssetId", "headingFontId", "bodyFontId"}) {
      // The raw literal ends with an opening quote, which the field name and the closing quote
      // then complete. For logoAssetId and 987654 the body is
      // {"name":"Theirs","paper":"A4","logoAssetId":987654}. There is no letterhead id, so this
      // asks for a new letterhead and the file is what has to be refused.
      testhttp::Reply r = Post(owner, "/api/branding/letterheads",
                               R"({"name":"Theirs","paper":"A4",")" + std::string(field) +
                                   "\":" + std::to_string(id) + "}");
      EXPECT_EQ(r.status, 404) << field << " " << id << " " << r.body;
      EXPECT_EQ(routetest::ErrorOf(r), "That record no longer exists.") << field << " " << id;
    }
    for (const char* field : {"logoAssetId", "interfaceFontId"}) {
      // The same splicing for the identity. A hospital name goes along with the bad file id, so
      // that a half-done save would leave a trace for the last check.
      testhttp::Reply r = Post(owner, "/api/branding/identity",
                               R"({"hospitalName":"Theirs","interfaceFont":"uploaded",")" +
                                   std::string(field) + "\":" + std::to_string(id) + "}");
      EXPECT_EQ(r.status, 404) << field << " " << id << " " << r.body;
      EXPECT_EQ(routetest::ErrorOf(r), "That record no longer exists.") << field << " " << id;
    }
  }
  // This body names no file, so the letterhead's own id is the one thing in it that can lead to
  // the 404.
  testhttp::Reply over =
      Post(owner, "/api/branding/letterheads",
           R"({"id":)" + std::to_string(their_letterhead) + R"(,"name":"Mine","paper":"A4"})");
  EXPECT_EQ(over.status, 404) << over.body;
  EXPECT_EQ(routetest::ErrorOf(over), "That record no longer exists.");
  // Neither the new letterheads nor the save over a foreign one may have added a row.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM letterheads"), before);
  EXPECT_EQ(
      t->Text("SELECT COALESCE(MAX(value), '') FROM settings WHERE key = 'brand.logo_asset_id'") + "|" +
          t->Text("SELECT COALESCE(MAX(value), '') FROM settings WHERE key = 'brand.interface_font_id'"),
      settings_before);
  // The identity requests carried "Theirs" as the hospital name. Finding it here would mean that
  // the name was stored before the file id was refused.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM settings WHERE value = 'Theirs'"), 0);
}

// Every route that changes a record named in its path or body, given an id
// that names nothing (in the hosted edition, another clinic's rows are out
// of sight the same way): none of them answers as if it had done its work.
TEST_P(MissingRecords, ChangingAnIdOfNoRecordIsNotFound) {
  // Held as text because it is spliced into both paths and JSON bodies.
  const std::string X = "987654";
  // Two rate items that do exist, for the package case: its pieces are real, so the package's own
  // id is what names nothing.
  const std::string cbc = std::to_string(t->AddRateItem("T-CBC", "CBC", "lab", "lab", 20000));
  const std::string usg =
      std::to_string(t->AddRateItem("T-USG", "USG", "procedure", "none", 90000, 0, "usg"));
  // A few routes name the step the record is not at, in their own words.
  const std::string kSampleMoved = "that sample has moved on — refresh the list";
  const std::string kRunMoved = "that run has moved on — refresh the list";
  const std::string kStudyMoved = "that study is not at that step any more — the worklist has moved on";
  const std::string kNoDoctor = "appointments can only be booked with a doctor who sees patients";
  // Rows giving just a path and a body take the defaults, 404 and the common sentence. The status
  // comes after the words, so a row that expects 400 must spell out its words too, as the sample
  // rejection does with kSampleMoved, 400. The rate card row gives words alone and keeps the 404.
  struct Case {
    std::string path, body;
    // Aggregate initialisation fills this in when a row stops after the body.
    std::string words = "That record no longer exists.";
    int status = 404;
  } cases[] = {
      {"/api/medicines/" + X + "/retire", ""},
      {"/api/suppliers/" + X + "/retire", ""},
      {"/api/rate-card/" + X + "/retire", ""},
      {"/api/packages/" + X + "/retire", ""},
      {"/api/radiology/templates/" + X + "/delete", ""},
      {"/api/branding/letterheads", R"({"id":)" + X + R"(,"name":"Main","paper":"A4"})"},
      {"/api/branding/identity", R"({"hospitalName":"Sunrise","logoAssetId":)" + X + "}"},
      {"/api/branding/identity", R"({"interfaceFont":"uploaded","interfaceFontId":)" + X + "}"},
      {"/api/branding/asset/" + X + "/delete", ""},
      {"/api/appointments/" + X + "/arrive", "{}"},
      {"/api/appointments/" + X + "/cancel", R"({"reason":"unwell"})"},
      {"/api/appointments/" + X + "/no-show", "{}"},
      {"/api/appointments/leave/" + X + "/remove", "{}"},
      {"/api/appointments/" + X + "/tell", "{}"},
      {"/api/appointments/follow-ups/" + X + "/remind", "{}"},
      {"/api/messages/" + X + "/opened", "{}"},
      {"/api/billing/invoices/" + X + "/lines",
       R"({"lines":[{"description":"Dressing","unitPricePaise":100}]})"},
      {"/api/billing/invoices/" + X + "/lines/" + X + "/delete", ""},
      {"/api/billing/invoices/" + X + "/pay", R"({"method":"cash","amountPaise":100,"tenderedPaise":100})"},
      {"/api/accounts", R"({"id":)" + X + R"(,"name":"Acme","covers":["lab"],"creditLimitPaise":0})"},
      {"/api/accounts/" + X + "/2026-01/sent", "{}"},
      {"/api/rx-templates/" + X + "/delete", ""},
      {"/api/rx-templates/" + X + "/copy", ""},
      {"/api/rx-templates/" + X + "/used", ""},
      {"/api/rx-templates/" + X + "/star", ""},
      {"/api/rx-templates/" + X + "/unstar", ""},
      {"/api/certificates/" + X + "/cancel", R"({"reason":"issued by mistake"})"},
      {"/api/casualty/" + X + "/close", "{}"},
      {"/api/casualty/" + X + "/charges/" + X + "/remove", ""},
      {"/api/visits/" + X + "/close", "{}"},
      {"/api/visits/" + X + "/token", "{}"},
      {"/api/patients/" + X + "/whatsapp-consent", R"({"consent":true})"},
      {"/api/patients/" + X + "/date-of-birth", R"({"dateOfBirth":"1990-01-01"})"},
      {"/api/orders/" + X + "/start", "{}"},
      {"/api/lab/samples/" + X + "/receive", "{}"},
      {"/api/lab/samples/" + X + "/reject", R"({"reason":"haemolysed"})", kSampleMoved, 400},
      {"/api/home-collections/" + X + "/cancel", R"({"reason":"moved"})"},
      {"/api/lab/runs/" + X + "/verify", "{}"},
      {"/api/lab/runs/" + X + "/rerun", "{}", kRunMoved, 400},
      {"/api/analysers", R"({"id":)" + X + R"(,"name":"Cell counter","protocol":"hl7","port":0})"},
      {"/api/payouts/" + X + "/pay", R"({"method":"cash"})"},
      {"/api/radiology/" + X + "/take-in", "{}"},
      {"/api/radiology/" + X + "/taken", "{}", kStudyMoved, 400},
      {"/api/radiology/" + X + "/form-f/note", R"({"note":"seen"})"},
      {"/api/staff/" + X + "/timetable", R"({"sessions":[]})", kNoDoctor, 400},
      {"/api/staff/" + X + "/payout", R"({"from":"2026-01-01"})", kNoDoctor, 400},
      {"/api/appointments/doctors/" + X + "/leave", R"({"from":"2099-01-01","to":"2099-01-01","reason":"x"})",
       kNoDoctor, 400},
      {"/api/appointments/doctors/" + X + "/late", R"({"minutes":15})", kNoDoctor, 400},
      {"/api/appointments/visits/" + X + "/move", R"({"doctorId":)" + X + "}"},
      {"/api/packages", R"({"id":)" + X + R"(,"name":"Check","pricePaise":100,"pieces":[{"rateItemId":)" +
                            cbc + R"(},{"rateItemId":)" + usg + "}]}"},
      {"/api/rate-card",
       R"({"id":)" + X +
           R"(,"name":"CBC","category":"lab","routesTo":"lab","resultType":"none","ratePaise":100})",
       "That item no longer exists."},
      {"/api/rx-templates", R"({"id":)" + X + R"(,"name":"Fever","advice":"Rest."})"},
      {"/api/accounts/" + X + "/2026-01/receipt",
       R"({"amountPaise":100,"mode":"cash","receivedOn":"2026-02-01"})"},
      {"/api/billing/invoices/" + X + "/refund", R"({"reason":"x","lines":[]})"},
      {"/api/visits/" + X + "/consultation", R"({"complaint":"fever"})"},
      {"/api/visits/" + X + "/vitals", R"({"pulse":80})"},
      {"/api/visits/" + X + "/certificates",
       R"({"kind":"medical_leave","from":"2026-01-01","to":"2026-01-02"})"},
      {"/api/patients/" + X + "/vaccinations", R"({"vaccine":"BCG","givenOn":"2026-01-01"})"},
      {"/api/casualty/" + X + "/open", "{}"},
      {"/api/casualty/" + X, R"({"notes":"x"})"},
      {"/api/casualty/" + X + "/charges", R"({"items":[{"rateItemId":1}]})"},
      {"/api/orders/" + X + "/complete", R"({"notes":"done"})"},
      {"/api/home-collections/" + X + "/collect", "{}"},
      {"/api/lab/runs/" + X + "/values/" + X, R"({"value":"5"})"},
      {"/api/lab/runs/" + X + "/match", R"({"orderId":)" + X + "}"},
      {"/api/radiology/" + X + "/form-f", "{}"},
      {"/api/reports/lab/" + X + "/whatsapp", "{}"},
  };
  for (const Case& c : cases) {
    // An empty body is sent as it stands, for routes that take what they need from the path.
    testhttp::Reply r = Post(owner, c.path, c.body);
    // A route that refused the body on other grounds first would answer with another status or
    // other words, so a row whose body stops being acceptable shows up here too.
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(routetest::ErrorOf(r), c.words) << c.path;
  }
}

// Both engines are listed whether or not PostgreSQL is configured. Without it those instances
// still appear under their engine's name and are reported as skipped by SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, MissingRecords, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
