/*
 * Brings up a clinic behind the router and gives tests short ways to raise bills, settle them and
 * fetch PDFs. SetUp hands one set of services to the server and keeps billing and hub from it, so
 * a test can call the same objects the routes use. Raise, Pay and FetchPDF go over HTTP, while
 * PayAtCounter calls the billing service directly.
 */
#include "desk_fixture.h"

#include "service/billing/billing.h"
#include "service/billing/payment.h"
#include "service/reception/reception.h"
#include "service/reports/analytics.h"
#include "service/system/access.h"

namespace corv::http {

using routetest::IntAt;
using routetest::Parse;

void DeskRoutesTest::SetUp() {
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  // The clinic's staff and its patient.
  auto people = [this](servicetest::TestDB& db) {
    owner_id = db.AddStaff("Olga Owner", "owner", 100, true);
    rita_id = db.AddStaff("Rita", "receptionist", 10, true);
    phil_id = db.AddStaff("Phil", "pharmacist", 100, true);
    doctor_id = db.AddStaff("Dr Rao", "doctor");
    patient = db.AddPatient("Asha");
    db.Exec("UPDATE patients SET age_years = 34, sex = 'female' WHERE id = ?", {patient});
  };
  if (older_) {
    // The callback works on the db it is given, because t is not assigned until make_unique
    // returns. people runs first so that fill can use the staff and patient ids.
    t = std::make_unique<servicetest::TestDB>(
        GetParam(), servicetest::TestDB::Older{older_->sqlite_first_new, older_->postgres_first_new,
                                               [&](servicetest::TestDB& db) {
                                                 people(db);
                                                 older_->fill(db);
                                               }});
  } else {
    t = std::make_unique<servicetest::TestDB>(GetParam());
    people(*t);
  }
  Deps d = routetest::ClinicDeps(*t);
  billing = d.billing;
  hub = d.hub;
  d.access = std::make_shared<service::Access>(t->db);
  d.reads = std::make_shared<service::Reads>(t->db);
  // Printing is given d.reads, so Reads has to be made before it.
  d.printing = std::make_shared<service::Printing>(t->db, d.billing, d.reads);
  d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
  d.analytics = std::make_shared<service::Analytics>(t->db);
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

  owner = SignIn(owner_id);
  rita = SignIn(rita_id);
  phil = SignIn(phil_id);
  doctor = SignIn(doctor_id);
}

// A visit of 0 leaves visitId out. ASSERT cannot be used in a function that returns a value, so a
// refused bill is reported and its body still parsed.
json::Value DeskRoutesTest::Raise(const std::string& lines, const std::string& till, int64_t visit) {
  std::string body = "{\"patientId\":" + N(patient) + ",\"till\":\"" + till + "\",";
  if (visit) body += "\"visitId\":" + N(visit) + ",";
  auto r = Post(owner, "/api/billing/invoices", body + "\"lines\":[" + lines + "]}");
  EXPECT_EQ(r.status, 200) << r.body;
  return Parse(r.body);
}

void DeskRoutesTest::Pay(int64_t bill, const std::string& mode) {
  auto r = Post(owner, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"" + mode + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
}

// MarkPaidTx needs an open transaction, which InTx supplies; the callback passes on only its
// error.
void DeskRoutesTest::PayAtCounter(int64_t bill) {
  domain::Staff pharmacist;
  pharmacist.id = phil_id;
  pharmacist.name = "Phil";
  pharmacist.role = "pharmacist";
  service::PaymentRequest cash;
  cash.mode = "cash";
  Error err = t->db->InTx(t->ctx, [&](store::Tx& tx) -> Error {
    return billing->MarkPaidTx(tx, bill, pharmacist, cash, true).error();
  });
  EXPECT_FALSE(err) << err.message();
}

// The till picks the way to pay: pharmacy bills go through PayAtCounter as Phil, others through
// the pay route as the owner.
int64_t DeskRoutesTest::Paid(const std::string& lines, const std::string& till, int64_t visit) {
  const int64_t id = IntAt(Raise(lines, till, visit), "id");
  if (till == "pharmacy") {
    PayAtCounter(id);
  } else {
    Pay(id);
  }
  return id;
}

pdf::Doc DeskRoutesTest::FetchPDF(const std::string& cookie, const std::string& path) {
  auto r = Get(cookie, path);
  EXPECT_EQ(r.status, 200) << path << " " << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/pdf") << path;
  return pdf::Doc{r.Header("Content-Disposition"), r.body};
}

std::string DeskRoutesTest::Words(const pdf::Doc& doc) { return pdftest::Words(doc); }

}  // namespace corv::http
