/*
 * Gives each pharmacy route test a fresh database on the engine it is parameterised with, a
 * running router over it and three signed-in staff. SetUp fills the shared members; Batch and Qty
 * then go straight to the table, so a test can compare what a route did with what is stored.
 */
#include "pharmacy_route_fixture.h"

#include "service/billing/billing.h"
#include "service/pharmacy/held_dispenses.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reports/analytics.h"

namespace corv::pharmacytest {

std::string N(int64_t v) { return std::to_string(v); }

void PharmacyRoutes::SetUp() {
  // A skip here also keeps the test body from running, so nothing uses t while it is null.
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  t = std::make_unique<servicetest::TestDB>(GetParam());
  http::Deps d = routetest::ClinicDeps(*t);
  hub = d.hub;
  d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
  d.analytics = std::make_shared<service::Analytics>(t->db);
  // The services must be in d before this line, which moves it away.
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
  owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
  pharmacist_id = t->AddStaff("Pia", "pharmacist");
  receptionist_id = t->AddStaff("Rita", "receptionist");
  owner = routetest::SessionCookie(*t, owner_id);
  pharmacist = routetest::SessionCookie(*t, pharmacist_id);
  receptionist = routetest::SessionCookie(*t, receptionist_id);
}

int64_t PharmacyRoutes::Batch(int64_t medicine, const std::string& no, const std::string& expiry,
                              int64_t qty) {
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
      "VALUES (?, ?, ?, ?, 100, 500)",
      {medicine, no, expiry, qty});
  return t->Int("SELECT id FROM medicine_batches WHERE medicine_id = ? AND batch_no = ?", {medicine, no});
}

int64_t PharmacyRoutes::Qty(int64_t batch) {
  return t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch});
}

std::string PharmacyRoutes::ThisMonth() const { return service::LocalMonth(Clock::System().Now()); }

}  // namespace corv::pharmacytest
