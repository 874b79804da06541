// The pharmacy route tests' fixture: the router with the pharmacy service
// (and the owner's revenue report, which counts what it sold) over a test
// database (SQLite file or PostgreSQL, hosted edition), the
// owner, a pharmacist and a receptionist signed in, and helpers that make
// medicines, batches and suppliers.
#pragma once

#include <memory>
#include <string>

#include "http/route_fixture.h"
#include "realtime/hub.h"
#include "service/fixture.h"

namespace corv::pharmacytest {

std::string N(int64_t v);

class PharmacyRoutes : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override;

  // A batch of the medicine as the shelf holds it (cost 100, MRP 500).
  int64_t Batch(int64_t medicine, const std::string& no, const std::string& expiry, int64_t qty);
  int64_t Qty(int64_t batch);
  // This month and a month long past, on the clinic's calendar.
  std::string ThisMonth() const;

  std::unique_ptr<servicetest::TestDB> t;
  std::shared_ptr<realtime::Hub> hub;
  int64_t owner_id = 0, pharmacist_id = 0, receptionist_id = 0;
  std::string owner, pharmacist, receptionist;
};

}  // namespace corv::pharmacytest
