/*
 * Builds the state the lab route tests share: a test database, one set of services wired over it,
 * a running server, and four staff members with session cookies. SetUp must start serving before a
 * helper posts anything. Rate items, patients and visits are written straight to the database,
 * while bills and payments go through the billing routes under the receptionist's cookie. HeldTx
 * stands apart from the fixture: it parks a transaction on a second thread, and two atomic flags
 * hand control back and forth between that thread and the test.
 */
#include "lab_route_fixture.h"

#include <chrono>

#include "base/timeutil.h"
#include "service/billing/billing.h"
#include "service/billing/reads.h"
#include "service/clinical/clinical.h"
#include "service/clinical/viewer.h"
#include "service/lab/analysers.h"
#include "service/lab/lab_reports.h"
#include "service/lab/samples.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reception/reception.h"
#include "service/system/access.h"

namespace corv::labtest {

std::string N(int64_t v) { return std::to_string(v); }

// Returns once the work has run inside its open transaction, or once the transaction has ended
// without getting that far. The thread keeps a reference to t, so the database must outlive this
// object.
HeldTx::HeldTx(servicetest::TestDB& t, std::function<Error(store::Tx&)> work) {
  thread_ = std::thread([this, &t, work = std::move(work)] {
    err_ = t.db->InTx(t.ctx, [&](store::Tx& tx) -> Error {
      Error err = work(tx);
      held_ = true;
      while (!go_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return err;
    });
    // Covers a transaction that fails before it reaches the work; without this line the
    // constructor would wait for ever.
    held_ = true;
  });
  while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

HeldTx::~HeldTx() { (void)Release(); }

// err_ is a plain field written by the thread, so it is read only after the join. A second call,
// such as the destructor's, finds nothing to join and answers the same error.
Error HeldTx::Release() {
  go_ = true;
  if (thread_.joinable()) thread_.join();
  return err_;
}

void LabRoutes::SetUp() {
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  t = std::make_unique<servicetest::TestDB>(GetParam());
  reports_dir = dir.Join("lab-reports");
  http::Deps d = routetest::ClinicDeps(*t);
  d.samples = std::make_shared<service::Samples>(t->db, d.hub, d.billing);
  d.clinical = std::make_shared<service::Clinical>(t->db, d.hub, d.billing);
  // The pharmacy's finished work sits beside the benches' lists.
  d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
  analyser::ListenerOptions listen;
  listen.bind_host = "127.0.0.1";
  d.analysers = std::make_shared<service::Analysers>(
      t->db, d.hub, d.clinical, std::make_shared<analyser::Listeners>(d.logger, listen), d.logger);
  d.lab_reports = std::make_shared<service::LabReports>(t->db, reports_dir);
  d.reads = std::make_shared<service::Reads>(t->db);
  // The doctor's desk and the report view, where released results are read.
  d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
  d.viewer = std::make_shared<service::Viewer>(t->db, d.lab_reports, nullptr);
  d.access = std::make_shared<service::Access>(t->db);
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
  owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
  lab_id = t->AddStaff("Lata", "lab");
  receptionist_id = t->AddStaff("Rita", "receptionist");
  doctor_id = t->AddStaff("Dev", "doctor");
  owner = routetest::SessionCookie(*t, owner_id);
  lab = routetest::SessionCookie(*t, lab_id);
  receptionist = routetest::SessionCookie(*t, receptionist_id);
  doctor = routetest::SessionCookie(*t, doctor_id);
}

int64_t LabRoutes::LabItem(const std::string& code, const std::string& tube) {
  const int64_t id = t->AddRateItem(code, "Test " + code, "lab", "lab", 20000);
  t->Exec("UPDATE rate_items SET tube = ? WHERE id = ?", {tube, id});
  return id;
}

int64_t LabRoutes::Bill(int64_t patient, int64_t visit, const std::vector<int64_t>& items) {
  std::string lines;
  // Items 3 and 5 become {"rateItemId":3},{"rateItemId":5}: the comma goes before every line but
  // the first.
  for (int64_t item : items)
    lines += std::string(lines.empty() ? "" : ",") + "{\"rateItemId\":" + N(item) + "}";
  auto r = Post(receptionist, "/api/billing/invoices",
                "{\"patientId\":" + N(patient) + ",\"visitId\":" + N(visit) + ",\"lines\":[" + lines + "]}");
  EXPECT_EQ(r.status, 200) << r.body;
  return routetest::IntAt(routetest::Parse(r.body), "id");
}

void LabRoutes::Pay(int64_t bill) {
  auto r = Post(receptionist, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"cash\"}");
  EXPECT_EQ(r.status, 200) << r.body;
}

int64_t LabRoutes::PaidVisit(const std::vector<int64_t>& items, int64_t* patient_out) {
  const int64_t patient = t->AddPatient("Patient");
  const int64_t visit = t->AddVisit(patient);
  Pay(Bill(patient, visit, items));
  if (patient_out) *patient_out = patient;
  return visit;
}

int64_t LabRoutes::FirstOrder(int64_t visit) {
  return t->Int("SELECT MIN(id) FROM orders WHERE visit_id = ?", {visit});
}

std::string LabRoutes::NumberPrefix() {
  // The layout is two digits each of year, month and day, so 3 March 2026 gives S-260303-.
  return "S-" + timeutil::Format(Clock::System().Now(), "060102") + "-";
}

}  // namespace corv::labtest
