// The lab route tests' fixture: the router with the lab's services over a
// test database (SQLite file or PostgreSQL, hosted edition) and a reports
// folder of its own, the owner, a lab technician, a receptionist and a
// doctor signed in, and helpers that bill and pay lab tests through the
// real billing routes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/route_fixture.h"
#include "service/fixture.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace corv::labtest {

std::string N(int64_t v);

// Runs work in a transaction on a thread of its own and keeps that
// transaction open (its rows locked, or SQLite's writer held) until
// Release, so that requests sent meanwhile meet it under way.
class HeldTx {
 public:
  HeldTx(servicetest::TestDB& t, std::function<Error(store::Tx&)> work);
  ~HeldTx();
  // Lets the transaction commit; answers its error.
  Error Release();

 private:
  std::atomic<bool> held_{false}, go_{false};
  Error err_;
  std::thread thread_;
};

class LabRoutes : public routetest::RouteTest<::testing::TestWithParam<servicetest::Engine>> {
 protected:
  void SetUp() override;

  // An active rate-card item routed to the lab, drawn into that tube.
  int64_t LabItem(const std::string& code, const std::string& tube);
  // A bill on the visit with one line per item, as the front desk raises it;
  // answers the bill's id.
  int64_t Bill(int64_t patient, int64_t visit, const std::vector<int64_t>& items);
  void Pay(int64_t bill);
  // A visit of a new patient whose tests are billed and paid.
  int64_t PaidVisit(const std::vector<int64_t>& items, int64_t* patient_out = nullptr);
  // The visit's first lab order.
  int64_t FirstOrder(int64_t visit);
  // Today's sample-number prefix, "S-YYMMDD-".
  static std::string NumberPrefix();

  std::unique_ptr<servicetest::TestDB> t;
  testkit::TempDir dir;
  std::string reports_dir;
  int64_t owner_id = 0, lab_id = 0, receptionist_id = 0, doctor_id = 0;
  std::string owner, lab, receptionist, doctor;
};

}  // namespace corv::labtest
