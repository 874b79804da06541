// Names as they enter through the real routes on 127.0.0.1, on both
// engines (PostgreSQL runs the hosted edition): line breaks become spaces,
// and control characters and the marks that turn text around (U+202E and
// its kin) are dropped before anything is stored.
#include <gtest/gtest.h>

#include "http/route_fixture.h"
#include "service/branding/branding.h"
#include "service/reception/reception.h"
#include "service/system/staff_manager.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

class Names : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.staff = std::make_shared<service::StaffManager>(d.db, d.auth, d.logger, d.hosted(), *d.clock);
    d.branding = std::make_shared<branding::Branding>(d.db, dir.Join("branding"));
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner = routetest::SessionCookie(*t, t->AddStaff("Olga Owner", "owner", 100, true));
  }

  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  std::string owner;
};

TEST_P(Names, ControlAndDirectionCharactersAreDroppedFromNames) {
  struct Case {
    std::string path, body, content_type, query, want;
  } cases[] = {
      {"/api/patients/register", R"({"name":" Ra\u202evi\nKumar\t"})", "",
       "SELECT name FROM patients ORDER BY id DESC LIMIT 1", "Ravi Kumar"},
      {"/api/patients/register", R"({"name":"\u2067Meena\u2069\u0007 \u200fDas\u2028"})", "",
       "SELECT name FROM patients ORDER BY id DESC LIMIT 1", "Meena Das"},
      {"/api/staff",
       R"({"name":"Nina\r\u202dShah\u0085","role":"nurse","pin":"2468","email":"nina@clinic.example"})", "",
       "SELECT name FROM staff ORDER BY id DESC LIMIT 1", "Nina Shah"},
      {"/api/branding/assets",
       routetest::MultipartBody({{"kind", "logo", ""}, {"file", "<svg/>", "logo\u202egnp.svg"}}),
       std::string("multipart/form-data; boundary=") + routetest::kBoundary,
       "SELECT name FROM brand_assets ORDER BY id DESC LIMIT 1", "logognp.svg"},
  };
  for (const Case& c : cases) {
    testhttp::Reply r = testhttp::Fetch(
        port(), "POST", c.path,
        {{"Cookie", owner}, {"Content-Type", c.content_type.empty() ? "application/json" : c.content_type}},
        c.body);
    ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
    EXPECT_EQ(t->Text(c.query), c.want) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, Names, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
