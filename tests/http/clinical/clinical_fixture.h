// The clinic the clinical route tests work in: the router with the
// clinical, reception and billing services over a test database (a SQLite
// file, or PostgreSQL in the hosted edition), a doctor and a colleague, a
// nurse, a lab technician, a receptionist and the owner signed in, a lab
// test with a reference range and a panic limit, a nurse's procedure and an
// X-ray, a fixed clock for the services that number what they write, the
// pharmacy (which hands over the consumables that casualty and the desk
// bill) and the owner's revenue report, and a listener on the hub for the
// events a route publishes.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "realtime/hub.h"
#include "service/clinical/clinical.h"
#include "service/clinical/templates.h"
#include "service/branding/branding.h"
#include "service/clinical/casualty.h"
#include "service/clinical/certificates.h"
#include "service/clinical/prescription_doc.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reports/analytics.h"
#include "service/system/access.h"
#include "testkit/testkit.h"
#include "service/fixture.h"
#include "service/reception/reception.h"

namespace corv::http {

using routetest::Day;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;


class ClinicalRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    hub = d.hub;
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.clinical = std::make_shared<service::Clinical>(t->db, d.hub, d.billing);
    clinical = d.clinical;
    d.templates = std::make_shared<service::Templates>(t->db);
    d.casualty = std::make_shared<service::Casualty>(t->db, d.hub, d.billing, clock);
    d.branding = std::make_shared<branding::Branding>(t->db, brand_dir.Join("branding"));
    d.certificates = std::make_shared<service::Certificates>(t->db, d.branding, clock);
    d.prescriptions = std::make_shared<service::PrescriptionDocs>(t->db, d.branding, clock);
    d.access = std::make_shared<service::Access>(t->db);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    d.analytics = std::make_shared<service::Analytics>(t->db);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    owner_id = t->AddStaff("Olga Owner", "owner");
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    colleague_id = t->AddStaff("Dr Iyer", "doctor");
    nurse_id = t->AddStaff("Nina", "nurse");
    lab_id = t->AddStaff("Lalit", "lab");
    desk_id = t->AddStaff("Rita", "receptionist");
    owner = SignIn(owner_id);
    doctor = SignIn(doctor_id);
    colleague = SignIn(colleague_id);
    nurse = SignIn(nurse_id);
    lab = SignIn(lab_id);
    desk = SignIn(desk_id);

    // A clinic of the hosted edition starts with the letterhead, rate card
    // and casualty packages of the seed that sign-up runs, as the clinic
    // edition's migrations give them.
    if (GetParam() == Engine::kPostgres) {
      std::ifstream in(testkit::SourceDir() + "/src/store/seed/clinic.sql");
      std::stringstream read;
      read << in.rdbuf();
      const std::string seed = read.str();
      auto part = [&](const std::string& from, const std::string& to) {
        const size_t a = seed.find(from);
        return seed.substr(a, seed.find(to, a) - a);
      };
      const std::string script = part("INSERT INTO letterheads", "INSERT INTO settings") +
                                 part("INSERT INTO rate_items", "INSERT INTO settings");
      Error err = t->db->InTx(t->ctx, [&](store::Tx& tx) { return tx.ExecScript(script); });
      ASSERT_FALSE(err) << err.message();
    }
    cbc = t->AddRateItem("T-HB", "Haemoglobin", "lab", "lab", 20000);
    t->Exec("UPDATE rate_items SET result_type = 'number', unit = 'g/dL', ref_low = 13, ref_high = 17, "
            "panic_high = 7 WHERE id = ?",
            {cbc});
    sugar = t->AddRateItem("T-FBS", "Fasting sugar", "lab", "lab", 15000);
    dressing = t->AddRateItem("T-DRS", "Dressing", "procedure", "nurse", 10000);
    xray = t->AddRateItem("T-XR", "X-ray chest", "procedure", "none", 40000, 0, "xray");

    patient = t->AddPatient("Asha Kumari");
    t->Exec("UPDATE patients SET age_years = 34, sex = 'male', allergies = 'penicillin' WHERE id = ?", {patient});
  }

  std::string SignIn(int64_t staff_id) { return routetest::SessionCookie(*t, staff_id); }

  // A visit of the patient (today unless a day is given) with the doctor.
  int64_t Visit(const std::string& kind = "op", const std::string& status = "waiting",
                const std::string& day = Day(0)) {
    t->Exec("INSERT INTO visits (patient_id, token_date, kind, status, doctor_id) VALUES (?, ?, ?, ?, ?)",
            {patient, day, kind, status, doctor_id});
    return t->Int("SELECT MAX(id) FROM visits");
  }

  testhttp::Reply Consult(const std::string& cookie, int64_t visit, const std::string& body) {
    return Post(cookie, "/api/visits/" + std::to_string(visit) + "/consultation", body);
  }
  static std::string Orders(const std::vector<int64_t>& items) {
    std::string s = "\"orders\":[";
    for (size_t i = 0; i < items.size(); ++i) {
      s += (i ? "," : "") + std::string("{\"rateItemId\":") + std::to_string(items[i]) + ",\"qty\":1}";
    }
    return s + "]";
  }

  // Orders the items on a new visit, pays the bill at the desk, and gives
  // the released orders' ids in billing order.
  std::vector<int64_t> PaidOrders(const std::vector<int64_t>& items) {
    int64_t visit = Visit();
    auto r = Consult(doctor, visit, "{" + Orders(items) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    int64_t bill = IntAt(*Parse(r.body).Find("invoice"), "id");
    auto pay = Post(desk, "/api/billing/invoices/" + std::to_string(bill) + "/pay",
                    "{\"mode\":\"cash\",\"tenderedPaise\":100000000}");
    EXPECT_EQ(pay.status, 200) << pay.body;
    std::vector<int64_t> ids;
    auto rows = t->db->Query(t->ctx, "SELECT id FROM orders WHERE visit_id = ? ORDER BY id", {visit});
    EXPECT_TRUE(rows.ok());
    for (const store::Row& row : *rows) ids.push_back(row.Int(0));
    return ids;
  }

  std::string Status(int64_t order) { return t->Text("SELECT status FROM orders WHERE id = ?", {order}); }

  // Events reach a client registered on the hub for that staff member.
  struct Listener {
    std::shared_ptr<realtime::Client> client;
    std::function<void()> unregister;
    ~Listener() {
      if (unregister) unregister();
    }
    // "topic/kind payload" of each event received since the last call.
    std::vector<std::string> Take() {
      std::vector<std::string> out;
      realtime::Encoded ev;
      while (client->Messages().TryPop(&ev)) {
        auto v = json::Value::Parse(*ev);
        if (!v.ok()) continue;
        const json::Value* payload = v->Find("payload");
        out.push_back(TextAt(*v, "topic") + "/" + TextAt(*v, "kind") +
                      (payload ? " " + payload->Dump() : std::string()));
      }
      return out;
    }
  };
  std::unique_ptr<Listener> Listen(int64_t staff_id, const std::string& role) {
    auto l = std::make_unique<Listener>();
    std::tie(l->client, l->unregister) = hub->Register(t->clinic_id, staff_id, role);
    return l;
  }

  // The clock of the services that stamp or number what they write:
  // 10 March 2026, 10:00 local time.
  FixedClock clock{timeutil::LocalMidnight(Date{2026, 3, 10}) + std::chrono::hours(10)};
  testkit::TempDir brand_dir;
  std::unique_ptr<TestDB> t;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<service::Clinical> clinical;
  int64_t owner_id = 0, doctor_id = 0, colleague_id = 0, nurse_id = 0, lab_id = 0, desk_id = 0;
  std::string owner, doctor, colleague, nurse, lab, desk;
  int64_t cbc = 0, sugar = 0, dressing = 0, xray = 0, patient = 0;
};

}  // namespace corv::http
