// Saving under an id that names no record of the clinic, through the real
// router on 127.0.0.1 on both engines (PostgreSQL runs the hosted edition):
// the answer is 404 "That record no longer exists." and nothing is written.
#include <gtest/gtest.h>

#include "http/route_fixture.h"
#include "service/branding/branding.h"
#include "service/clinical/viewer.h"
#include "service/pharmacy/pharmacy.h"
#include "service/radiology/radiology.h"
#include "service/system/staff_manager.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

class MissingRecords : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    d.radiology = std::make_shared<service::Radiology>(t->db, d.hub, dir.Join("reports"), nullptr);
    d.viewer = std::make_shared<service::Viewer>(t->db, nullptr, d.radiology);
    d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, d.hosted(), *d.clock);
    d.branding = std::make_shared<branding::Branding>(d.db, dir.Join("branding"));
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner = routetest::SessionCookie(*t, t->AddStaff("Olga Owner", "owner", 100, true));
  }

  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  std::string owner;
};

TEST_P(MissingRecords, SavingAnIdOfNoRecordIsNotFound) {
  const std::vector<std::string> tables = {"radiology_templates", "medicines", "suppliers", "staff"};
  auto counts = [&] {
    std::vector<int64_t> n;
    for (const auto& table : tables) n.push_back(t->Int("SELECT COUNT(*) FROM " + table));
    return n;
  };
  const std::vector<int64_t> before = counts();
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
    EXPECT_EQ(r.status, 404) << c.path << " " << r.body;
    EXPECT_EQ(routetest::ErrorOf(r), "That record no longer exists.") << c.path;
  }
  EXPECT_EQ(counts(), before);
}

// A letterhead names only the clinic's own files: an id of no file, and in
// the hosted edition another clinic's file, is refused and nothing saved.
TEST_P(MissingRecords, ALetterheadTakesOnlyTheClinicsOwnFiles) {
  std::vector<int64_t> foreign = {987654};
  if (GetParam() == Engine::kPostgres) {
    auto admin = t->schema_owner();
    auto other = admin->QueryRow(Ctx(), "INSERT INTO clinics (name) VALUES ('Lakeview') RETURNING id");
    ASSERT_TRUE(other.ok()) << other.error().message();
    auto bound = admin->Bind(Ctx(), other->Int(0));
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    for (const char* kind : {"logo", "font"}) {
      auto asset = admin->QueryRow(
          bound->ctx, "INSERT INTO brand_assets (kind, name, path) VALUES (?, 'theirs', 'theirs') RETURNING id",
          {kind});
      EXPECT_TRUE(asset.ok()) << asset.error().message();
      if (asset.ok()) foreign.push_back(asset->Int(0));
    }
    bound->release();
  }
  const int64_t before = t->Int("SELECT COUNT(*) FROM letterheads");
  for (int64_t id : foreign) {
    for (const char* field : {"logoAssetId", "headingFontId", "bodyFontId"}) {
      testhttp::Reply r = Post(owner, "/api/branding/letterheads",
                               R"({"name":"Theirs","paper":"A4",")" + std::string(field) +
                                   "\":" + std::to_string(id) + "}");
      EXPECT_EQ(r.status, 404) << field << " " << id << " " << r.body;
      EXPECT_EQ(routetest::ErrorOf(r), "That record no longer exists.") << field << " " << id;
    }
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM letterheads"), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, MissingRecords, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
