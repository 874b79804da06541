// The clinic the record and report route tests read from: the router with
// the read views, the report viewer, the doctor's results, lab report
// files, patient messages and the record-access log over a test database
// (a SQLite file, or PostgreSQL in the hosted edition), the owner, a
// doctor, a lab technician and a receptionist signed in, and helpers that write a patient's history
// straight into the tables the views read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/billing/reads.h"
#include "service/clinical/clinical.h"
#include "service/clinical/viewer.h"
#include "service/common/secret_box.h"
#include "service/fixture.h"
#include "service/lab/lab_reports.h"
#include "service/branding/branding.h"
#include "service/messages/messages.h"
#include "service/radiology/radiology.h"
#include "service/system/access.h"
#include "testkit/testkit.h"

namespace corv::http {

using routetest::Day;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Short form for putting ids into paths, names and expected strings. It is inline because it is
// defined in a header that several test programs' sources may include.
inline std::string N(int64_t v) { return std::to_string(v); }

// Tests use the helpers to write rows straight into the database, then read them back over HTTP
// with one of the four cookies. Most helpers skip the services' own checks, so a test can build
// states such as a result on an unfinished order. Attach is the exception: it goes through the
// router.
class RecordsRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so nothing below may be needed
    // for a skipped test: t is still null then.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    // Supplies the common services, among them the hub and billing that are passed on below. The
    // lines that follow add what the record and report routes need.
    Deps d = routetest::ClinicDeps(*t);
    d.reads = std::make_shared<service::Reads>(t->db);
    d.lab_reports = std::make_shared<service::LabReports>(t->db, dir.Join("reports"));
    // Branding has to be set before radiology, and lab reports and radiology before the viewer.
    // Each constructor is handed the pointer as it stands at that moment, so a later assignment to
    // d would not reach it.
    d.branding = std::make_shared<branding::Branding>(t->db, dir.Join("branding"));
    // Radiology gets the same "reports" folder as the lab reports.
    d.radiology = std::make_shared<service::Radiology>(t->db, d.hub, dir.Join("reports"), d.branding);
    d.viewer = std::make_shared<service::Viewer>(t->db, d.lab_reports, d.radiology);
    d.messages = std::make_shared<service::Messages>(t->db, d.hub, Logger::Discard(),
                                                     std::make_shared<service::SecretBox>(dir.Join("key")), "");
    d.access = std::make_shared<service::Access>(t->db);
    d.clinical = std::make_shared<service::Clinical>(t->db, d.hub, d.billing);
    // A fatal failure inside Serve only leaves Serve itself. The wrapper makes SetUp stop as well,
    // instead of going on without a server. The dependencies are moved away here, so they must be
    // complete by this line.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    owner_id = t->AddStaff("Olga Owner", "owner");
    // The tests expect the name "Dr Rao" literally in timelines, directory rows and medicines.
    // Changing it here breaks them.
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    lab_id = t->AddStaff("Lalit", "lab");
    desk_id = t->AddStaff("Rita", "receptionist");
    // Sessions are made from staff ids, so the staff rows have to come first. The strings are sent
    // as the Cookie header.
    owner = routetest::SessionCookie(*t, owner_id);
    doctor = routetest::SessionCookie(*t, doctor_id);
    lab = routetest::SessionCookie(*t, lab_id);
    desk = routetest::SessionCookie(*t, desk_id);
  }

  // Returns the new row's id. A failed insert marks the test as failed but does not stop it, and
  // the caller goes on with id 0.
  int64_t Insert(const std::string& sql, const store::Args& args) {
    auto id = t->db->InsertID(t->ctx, sql, args);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
  // Adds the patient, then fills in the rest with an update. A missing age is stored as NULL,
  // while a missing phone or sex becomes an empty string: Patient("Chitra", "7000012345", 7) has
  // age 7 and sex "".
  int64_t Patient(const std::string& name, const std::string& phone = "", std::optional<int64_t> age = {},
                  const std::string& sex = "") {
    const int64_t id = t->AddPatient(name);
    t->Exec("UPDATE patients SET phone = ?, age_years = ?, sex = ? WHERE id = ?",
            {phone, age ? store::Value(*age) : store::Value(), sex, id});
    return id;
  }
  // The visit is closed from the start. The parameter hides the cookie member called doctor: here
  // it is a staff id, or nothing for a visit without a doctor.
  int64_t Visit(int64_t patient, const std::string& day, std::optional<int64_t> doctor = {}) {
    return t->AddVisit(patient, "closed", day, doctor);
  }
  // A zero for the author stands for the fixture's doctor. The diagnosis is stored exactly as
  // given, so tests can vary its case and spaces to see how problems are grouped.
  void Consultation(int64_t visit, const std::string& diagnosis, int64_t by = 0) {
    t->Exec("INSERT INTO consultations (visit_id, doctor_id, diagnosis, complaint) VALUES (?, ?, ?, 'Fever')",
            {visit, by ? by : doctor_id, diagnosis});
  }
  // The defaults read back as "1 tab · twice a day · 5 days" in the medicines list. Passing no
  // days stores NULL, which is a different row from one with 0 days. No sort_order is set.
  void Rx(int64_t visit, const std::string& drug, const std::string& dose = "1 tab",
          const std::string& frequency = "twice a day", std::optional<int64_t> days = 5) {
    t->Exec(
        "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by) VALUES (?, ?, ?, ?, "
        "?, ?)",
        {visit, drug, dose, frequency, days ? store::Value(*days) : store::Value(), doctor_id});
  }
  // The server's "now", as its services stamp rows (the database's own
  // clock is not the program's on PostgreSQL).
  static store::Value Now() { return store::SQLTime(Clock::System().Now()); }
  // A lab order of the visit, ordered now; completed ones get their release
  // and completion times.
  int64_t LabOrder(int64_t visit, const std::string& test, std::optional<int64_t> rate_item = {},
                   const std::string& status = "completed") {
    // The times follow from the status so that the row agrees with itself: "in_progress" is
    // released but has no completion time, "pending_payment" has neither, and "completed" has both
    // and names the lab technician.
    const bool released = status != "pending_payment" && status != "cancelled";
    const bool completed = status == "completed";
    return Insert(
        "INSERT INTO orders (visit_id, rate_item_id, kind, description, status, ordered_by, ordered_at, "
        "released_at, completed_at, completed_by) VALUES (?, ?, 'lab', ?, ?, ?, ?, ?, ?, ?)",
        {visit, rate_item ? store::Value(*rate_item) : store::Value(), test, status, doctor_id, Now(),
         released ? Now() : store::Value(), completed ? Now() : store::Value(),
         completed ? store::Value(lab_id) : store::Value()});
  }
  // The order's result with values (analyte, number or none, text, low,
  // high, flag), in that order.
  using Value = std::tuple<std::string, std::optional<double>, std::string, std::optional<double>,
                           std::optional<double>, std::string>;
  // Writes the result and its values but leaves the order's status alone. With an "in_progress"
  // order this gives a result that is entered while the order is not completed.
  void Result(int64_t order, const std::vector<Value>& values, const std::string& remarks = "") {
    const int64_t result =
        Insert("INSERT INTO lab_results (order_id, remarks, entered_by, completed_at) VALUES (?, ?, ?, ?)",
               {order, remarks, lab_id, Now()});
    int sort = 0;
    for (const auto& [analyte, num, text, low, high, flag] : values) {
      // An absent number or limit is stored as NULL, not as 0, which would read as a real
      // measurement.
      auto opt = [](const std::optional<double>& v) { return v ? store::Value(*v) : store::Value(); };
      // sort_order starts at 1 and follows the order of the vector, so summaries such as "Hb 10.5,
      // WBC 7000" come out as the test wrote them.
      t->Exec(
          "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, ref_low, ref_high, "
          "flag, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {result, analyte, opt(num), text, opt(low), opt(high), flag, ++sort});
    }
  }
  // A bill of the patient (on the visit when one is given).
  int64_t Bill(int64_t patient, std::optional<int64_t> visit, const std::string& status, int64_t total) {
    // Numbers run IN-T1, IN-T2 and so on within one test, and tests match on them, so the order of
    // Bill calls matters. Subtotal and total are the same amount, and only a "paid" bill gets a
    // payment time.
    return Insert(
        "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise, paid_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {"IN-T" + N(++bills_), patient, visit ? store::Value(*visit) : store::Value(), status, total, total,
         status == "paid" ? Now() : store::Value(), Now()});
  }
  // The patient is stored beside the visit, and nothing here checks that the two belong together:
  // the caller must pass the visit's own patient.
  int64_t Study(int64_t visit, int64_t patient, const std::string& description, const std::string& status,
                const std::string& impression = "") {
    return Insert(
        "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, impression, "
        "created_at) VALUES (?, ?, 'xray', ?, ?, ?, ?)",
        {visit, patient, description, status, impression, Now()});
  }
  // Uploads through the real route with the technician's cookie, so unlike the row helpers it also
  // leaves an "attach Lab report" line in the patient's access log. The name is part of the
  // content, so files with different names differ in their bytes. The caller checks the status.
  testhttp::Reply Attach(int64_t order, const std::string& name) {
    return testhttp::Fetch(
        port(), "POST", "/api/orders/" + N(order) + "/report",
        {{"Cookie", lab}, {"Content-Type", std::string("multipart/form-data; boundary=") + routetest::kBoundary}},
        routetest::MultipartBody({{"file", "%PDF-1.4 " + name, name}}));
  }
  // "action context" of each access-log line of the patient, oldest first.
  std::vector<std::string> AccessLog(int64_t patient) {
    // A failed query marks the test as failed and gives an empty list, so a check for an empty log
    // should be read together with that failure.
    std::vector<std::string> out;
    auto rows = t->db->Query(t->ctx, "SELECT action, context FROM record_access WHERE patient_id = ? ORDER BY id",
                             {patient});
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    if (rows.ok()) {
      for (const store::Row& r : *rows) out.push_back(r.Text(0) + " " + r.Text(1));
    }
    return out;
  }

  // Declared before the database, and members are destroyed in reverse order, so the folder
  // outlives t.
  testkit::TempDir dir;
  std::unique_ptr<TestDB> t;
  int64_t owner_id = 0, doctor_id = 0, lab_id = 0, desk_id = 0;
  std::string owner, doctor, lab, desk;

 private:
  // Starts from 0 in each test, because GoogleTest builds a new fixture object for each one.
  int bills_ = 0;
};

}  // namespace corv::http
