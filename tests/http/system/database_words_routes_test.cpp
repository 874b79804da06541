// Input that only the database's own checks used to catch is refused in
// the system's own words, through the real router on a SQLite file and on
// PostgreSQL (hosted edition), and nothing of it is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/route_fixture.h"
#include "service/clinical/casualty.h"
#include "service/fixture.h"
#include "service/pharmacy/pharmacy.h"
#include "service/system/staff_manager.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using servicetest::Engine;
using servicetest::TestDB;

// Sends requests that break a uniqueness or value rule and checks both the refusal's exact words
// and the rows left behind. SetUp serves the pharmacy, casualty and staff services over one test
// database, and gtest repeats the test for each engine. The test first records one valid purchase
// and opens one valid case sheet, so the bad requests have something to clash with or to change.
// The closing queries then show that those first rows stand as they were.
std::string N(int64_t v) { return std::to_string(v); }

class DatabaseWordsRouteTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the body can use t without
    // checking it for null.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    // The added services share the hub and billing already in d, and they have to be set before d
    // is moved into Serve.
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    d.casualty = std::make_shared<service::Casualty>(t->db, d.hub, d.billing);
    d.staff =
        std::make_shared<service::StaffManager>(t->db, d.auth, d.logger, GetParam() == Engine::kPostgres);
    // A fatal failure inside Serve returns from Serve alone; the macro makes SetUp stop too,
    // instead of going on without a server.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner = routetest::SessionCookie(*t, t->AddStaff("Olga Owner", "owner", 100, true));
    // Added only where the database has no such item yet, so the code is not entered twice.
    if (t->Int("SELECT COUNT(*) FROM rate_items WHERE code = 'EMG-ATT'") == 0) {
      t->AddRateItem("EMG-ATT", "Emergency attendance", "emergency", "none", 50000);
    }
  }

  std::unique_ptr<TestDB> t;
  std::string owner;
};

TEST_P(DatabaseWordsRouteTest, RefusedInTheSystemsOwnWordsBeforeAnythingIsWritten) {
  const int64_t medicine = t->AddMedicine("Paracetamol", 500, 0);
  const int64_t supplier = *t->db->InsertID(t->ctx, "INSERT INTO suppliers (name) VALUES ('Medline')");
  // Only the invoice number and batch vary. The repeat sends INV-7 with batch B2, so the invoice
  // number is what clashes, and a stray B2 row would show that part of the refused purchase was
  // stored.
  auto purchase = [&](const std::string& invoice, const std::string& batch) {
    return "{\"supplierId\":" + N(supplier) + ",\"invoiceNo\":\"" + invoice +
           "\",\"invoiceDate\":\"2026-01-05\",\"lines\":[{\"medicineId\":" + N(medicine) + ",\"batch\":\"" +
           batch + "\",\"expiry\":\"2040-01\",\"qty\":10,\"costPaise\":300,\"mrpPaise\":500}]}";
  };
  auto first = Post(owner, "/api/pharmacy/purchases", purchase("INV-7", "B1"));
  ASSERT_EQ(first.status, 200) << first.body;

  const int64_t patient = t->AddPatient("Asha");
  const int64_t visit = t->AddVisit(patient, "in_service");
  t->Exec("UPDATE visits SET kind = 'casualty' WHERE id = ?", {visit});
  auto opened = Post(owner, "/api/casualty/" + N(visit) + "/open", "{\"caseType\":\"burns\"}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // A second casualty visit with no sheet yet: trying the unknown kind on the first one could be
  // refused merely because its sheet is already open.
  const int64_t other_visit = t->AddVisit(patient, "in_service");
  t->Exec("UPDATE visits SET kind = 'casualty' WHERE id = ?", {other_visit});
  // Rita starts at 10 percent, a value that neither 150 nor -1 could leave in place if it were
  // written.
  const int64_t rita = t->AddStaff("Rita", "receptionist", 10, true);

  struct Case {
    std::string what, path, body;
    int status;
    std::string error;
  };
  // The cases run in turn on one database with no clean-up between them, which works because each
  // is expected to change nothing. A repeat of a recorded invoice is a conflict, 409; a value
  // outside the permitted set or range is 400.
  for (const Case& c : std::vector<Case>{
           {"the same supplier invoice again", "/api/pharmacy/purchases", purchase("INV-7", "B2"), 409,
            "That supplier invoice is already recorded."},
           {"a case sheet opened as an unknown kind", "/api/casualty/" + N(other_visit) + "/open",
            "{\"caseType\":\"meteor\"}", 400, "that is not a kind of case the casualty sheet records"},
           {"a case sheet changed to an unknown kind", "/api/casualty/" + N(visit),
            "{\"caseType\":\"meteor\"}", 400, "that is not a kind of case the casualty sheet records"},
           {"a case sheet given an unknown outcome", "/api/casualty/" + N(visit),
            "{\"outcome\":\"vanished\"}", 400, "that is not an outcome the casualty sheet records"},
           {"a case closed with an unknown outcome", "/api/casualty/" + N(visit) + "/close",
            "{\"outcome\":\"vanished\"}", 400, "that is not an outcome the casualty sheet records"},
           {"a discount cap of 150", "/api/staff",
            "{\"id\":" + N(rita) + ",\"name\":\"Rita\",\"role\":\"receptionist\",\"discountCapPercent\":150}",
            400, "A discount cap is between 0 and 100 percent of the bill."},
           {"a discount cap below 0", "/api/staff",
            "{\"id\":" + N(rita) + ",\"name\":\"Rita\",\"role\":\"receptionist\",\"discountCapPercent\":-1}",
            400, "A discount cap is between 0 and 100 percent of the bill."},
       }) {
    SCOPED_TRACE(c.what);
    auto r = Post(owner, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM purchases"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM medicine_batches WHERE batch_no = 'B2'"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM casualty_cases WHERE visit_id = ?", {other_visit}), 0);
  // Joins both columns into one value: "burns" and an empty outcome give "burns/". A stored meteor
  // would read "meteor/", a stored outcome "burns/vanished", and a NULL outcome would make the
  // whole expression NULL.
  EXPECT_EQ(t->Text("SELECT case_type || '/' || outcome FROM casualty_cases WHERE visit_id = ?", {visit}),
            "burns/");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM casualty_cases WHERE closed_at IS NOT NULL"), 0);
  EXPECT_EQ(t->Int("SELECT discount_cap_percent FROM staff WHERE id = ?", {rita}), 10);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseWordsRouteTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
