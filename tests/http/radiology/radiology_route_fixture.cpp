/*
 * Sets up a test database, a served router and signed-in staff for one test, then drives the
 * radiology room over HTTP. NewStudy bills a visit at the desk and looks up the study that billing
 * made; InRoom adds the take-in on top. The request helpers return the raw reply, so a test can
 * expect a refusal as easily as a success. SetUp also registers a lab client on the hub, and
 * Events drains it, so a test that wants the messages of one action must drain the earlier ones
 * first.
 */
#include "radiology_route_fixture.h"

#include "service/branding/branding.h"
#include "service/radiology/radiology.h"
#include "service/system/access.h"

namespace corv::radiologytest {

std::string N(int64_t v) { return std::to_string(v); }

// A member that is there but is not a boolean also reads as false.
bool BoolAt(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f && f->is_bool() && f->boolean();
}

void RadiologyRoutes::SetUp() {
  // The skip returns from SetUp here, but TearDown still runs, with the hub and the unregister
  // callback unset.
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  t = std::make_unique<servicetest::TestDB>(GetParam());
  images_dir = dir.Join("lab-reports");
  http::Deps d = routetest::ClinicDeps(*t);
  d.access = std::make_shared<service::Access>(t->db);
  d.branding = std::make_shared<branding::Branding>(t->db, dir.Join("branding"));
  // Starts at the real time, so times the tests write from the system clock lie close to the
  // service's own now.
  clock.Set(Clock::System().Now());
  d.radiology = std::make_shared<service::Radiology>(t->db, d.hub, images_dir, d.branding, clock);
  // Kept before the dependencies are moved into Serve on the next line.
  hub = d.hub;
  ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
  owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
  lab_id = t->AddStaff("Lata", "lab");
  receptionist_id = t->AddStaff("Rita", "receptionist");
  nurse_id = t->AddStaff("Neha", "nurse");
  dev_id = t->AddStaff("Dev", "doctor");
  ravi_id = t->AddStaff("Ravi", "doctor");
  nina_id = t->AddStaff("Nina", "doctor");
  t->Exec("UPDATE staff SET practises = 1 WHERE role = 'doctor'");
  t->Exec("UPDATE staff SET reports_radiology = 1, pcpndt_listed = 1 WHERE id = ?", {dev_id});
  t->Exec("UPDATE staff SET reports_radiology = 1 WHERE id = ?", {ravi_id});
  owner = routetest::SessionCookie(*t, owner_id);
  lab = routetest::SessionCookie(*t, lab_id);
  receptionist = routetest::SessionCookie(*t, receptionist_id);
  nurse = routetest::SessionCookie(*t, nurse_id);
  dev = routetest::SessionCookie(*t, dev_id);
  ravi = routetest::SessionCookie(*t, ravi_id);
  nina = routetest::SessionCookie(*t, nina_id);
  // From here on the lab client queues what the hub sends it, billing included.
  std::tie(lab_client, unregister) = hub->Register(t->clinic_id, lab_id, "lab");
  xray_item = t->AddRateItem("XR-CH", "X-ray chest PA", "procedure", "none", 40000, 0, "xray");
  usg_item = t->AddRateItem("USG-OB", "USG obstetric", "procedure", "none", 90000, 0, "usg");
  xray_ordering_item = t->AddRateItem("XR-KN", "X-ray knee", "procedure", "none", 30000, 0, "xray");
  // This item's film goes from taken straight to done, with no report step.
  t->Exec("UPDATE rate_items SET reported_by = 'ordering' WHERE id = ?", {xray_ordering_item});
}

void RadiologyRoutes::TearDown() {
  // Empty when SetUp skipped or stopped early; calling an empty std::function would throw.
  if (unregister) unregister();
  RouteTest::TearDown();
}

// Messages leave the queue as they are read. One with topic "lab", kind "result_ready" and a
// payload comes out as lab/result_ready {"studyId":7}; without a payload the trailing space is
// left out too.
std::vector<std::string> RadiologyRoutes::Events() {
  std::vector<std::string> out;
  realtime::Encoded ev;
  while (lab_client->Messages().TryPop(&ev)) {
    auto v = json::Value::Parse(*ev);
    if (!v.ok()) continue;
    const json::Value* payload = v->Find("payload");
    out.push_back(routetest::TextAt(*v, "topic") + "/" + routetest::TextAt(*v, "kind") +
                  (payload ? " " + payload->Dump() : std::string()));
  }
  return out;
}

int64_t RadiologyRoutes::NewStudy(const std::string& modality, Patient who, bool paid,
                                  const std::string& reported_by) {
  const int64_t patient = t->AddPatient("Asha");
  t->Exec(
      "UPDATE patients SET sex = ?, age_years = ?, address = '12 MG Road', phone = '9845012345' WHERE id = ?",
      {who.sex, who.age, patient});
  const int64_t visit = t->AddVisit(patient, "waiting", std::nullopt, dev_id);
  // For a scan reported_by has no effect.
  const int64_t item = modality == "usg"           ? usg_item
                       : reported_by == "ordering" ? xray_ordering_item
                                                   : xray_item;
  auto bill = Post(receptionist, "/api/billing/invoices",
                   "{\"patientId\":" + N(patient) + ",\"visitId\":" + N(visit) +
                       ",\"lines\":[{\"rateItemId\":" + N(item) + "}]}");
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_EQ(bill.status, 200) << bill.body;
  if (paid) {
    const int64_t bill_id = routetest::IntAt(routetest::Parse(bill.body), "id");
    auto pay = Post(receptionist, "/api/billing/invoices/" + N(bill_id) + "/pay", "{\"mode\":\"cash\"}");
    EXPECT_EQ(pay.status, 200) << pay.body;
  }
  // The study is found by its visit, which has a single billed line.
  return t->Int("SELECT id FROM radiology_studies WHERE visit_id = ?", {visit});
}

int64_t RadiologyRoutes::PatientOf(int64_t study) {
  return t->Int("SELECT patient_id FROM radiology_studies WHERE id = ?", {study});
}

testhttp::Reply RadiologyRoutes::TakeIn(const std::string& cookie, int64_t study, const std::string& pregnant,
                                        bool doctor_agreed) {
  return Post(cookie, "/api/radiology/" + N(study) + "/take-in",
              "{\"pregnant\":" + routetest::Q(pregnant) +
                  ",\"doctorAgreed\":" + (doctor_agreed ? "true" : "false") + "}");
}

testhttp::Reply RadiologyRoutes::Report(const std::string& cookie, int64_t study, const std::string& findings,
                                        const std::string& impression, bool sign) {
  return Post(cookie, "/api/radiology/" + N(study) + "/report",
              "{\"clinical\":\"Pain\",\"findings\":" + routetest::Q(findings) + ",\"impression\":" +
                  routetest::Q(impression) + ",\"sign\":" + (sign ? "true" : "false") + "}");
}

// The overrides go in before the closing brace, so they are bare members without braces or a
// leading comma. The lmp is counted back from today, so the form does not age.
testhttp::Reply RadiologyRoutes::FileFormF(int64_t study, const std::string& overrides) {
  std::string body =
      "{\"relativeName\":\"Kiran\",\"address\":\"12 MG Road\",\"mobile\":\"9845012345\","
      "\"referredBy\":\"Dr Rao\",\"children\":\"1 son, 4 years\",\"lmp\":\"" +
      routetest::Day(-60) + "\",\"indication\":\"Dating scan\",\"sonologistId\":" + N(dev_id);
  if (!overrides.empty()) body += "," + overrides;
  return Post(dev, "/api/radiology/" + N(study) + "/form-f", body + "}");
}

// Sent with the lab technician's cookie, so the images are recorded as Lata's.
testhttp::Reply RadiologyRoutes::Attach(int64_t study, const std::string& name, const std::string& bytes,
                                        const std::string& field) {
  return testhttp::Fetch(
      port(), "POST", "/api/radiology/" + N(study) + "/images",
      {{"Cookie", lab},
       {"Content-Type", std::string("multipart/form-data; boundary=") + routetest::kBoundary}},
      routetest::MultipartBody({{field, bytes, name}}));
}

int64_t RadiologyRoutes::InRoom(const std::string& modality, const std::string& reported_by) {
  const int64_t study = NewStudy(modality, {}, true, reported_by);
  // The default patient is a woman of 30, so an answer is required; "no" lets a scan in without
  // Form F. Dev may take in both modalities.
  auto r = TakeIn(dev, study, "no");
  EXPECT_EQ(r.status, 200) << r.body;
  return study;
}

}  // namespace corv::radiologytest
