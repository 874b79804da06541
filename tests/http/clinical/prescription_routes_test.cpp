// The printable prescription through the real router on 127.0.0.1, on a
// SQLite file and on PostgreSQL (hosted edition).
#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

using PrescriptionRoutesTest = ClinicalRoutesTest;

TEST_P(PrescriptionRoutesTest, TheConsultationOnTheLetterhead) {
  // The visit is dated 5 March, yet the printed date checked below is 10 March, so the sheet
  // cannot be taking its date from the visit.
  const int64_t visit = Visit("op", "with_doctor", "2026-03-05");
  t->Exec("UPDATE visits SET token = 'A-7' WHERE id = ?", {visit});
  t->Exec("UPDATE patients SET language = 'hi' WHERE id = ?", {patient});
  // These details go on the colleague who writes the consultation, not on the doctor who prints
  // it. The sheet must show the author's registration number whoever sends the request.
  t->Exec("UPDATE staff SET qualifications = 'MBBS, MD', council_reg_no = 'KMC 55' WHERE id = ?",
          {colleague_id});
  // The adjacent literals join first, then Orders() adds its text and the last "}" closes the
  // object. That is why the literal ends in a comma after the advised list. The second medicine
  // leaves out dose, frequency and days so that the defaults can be checked further down.
  auto r =
      Consult(colleague, visit,
              R"({"diagnosis":"Viral fever","icdCode":"B34.9","advice":"Fluids","reviewOn":"2099-01-09",)"
              R"("prescription":[{"drug":"Paracetamol 650","dose":"1","frequency":"TDS","days":3},)"
              R"({"drug":"ORS","instructions":"after stools"}],"advised":[{"text":"MRI brain"}],)" +
                  Orders({cbc, xray, dressing, sugar}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // A refunded lab test still prints among the tests ordered here.
  t->Exec(
      "UPDATE orders SET status = 'cancelled', released_at = NULL WHERE visit_id = ? AND description = "
      "'Fasting sugar'",
      {visit});
  // Two vitals rows for one visit: the sheet must print the one inserted second, 120/80 with pulse
  // 78, and nothing from this one.
  t->Exec(
      "INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse, temp_f) VALUES (?, 110, 70, 90, 101)",
      {visit});
  t->Exec(
      "INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, pulse, temp_f) VALUES (?, 120, 80, 78, 98.6)",
      {visit});

  // "nine" is not a number, so the request falls back to the default letterhead instead of being
  // refused. The check on the letterhead id below relies on this.
  auto got = Get(doctor, "/api/visits/" + std::to_string(visit) + "/prescription?letterhead=nine");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value doc = Parse(got.body);
  EXPECT_EQ(TextAt(*doc.Find("doctor"), "name"), "Dr Iyer");
  EXPECT_EQ(TextAt(*doc.Find("doctor"), "councilRegNo"), "KMC 55");
  EXPECT_EQ(TextAt(doc, "ageSex"), "34 M");
  EXPECT_EQ(TextAt(doc, "token"), "A-7");
  EXPECT_EQ(TextAt(doc, "date"), "10 Mar 2026");  // the day of printing
  EXPECT_EQ(TextAt(doc, "icdCode"), "B34.9");
  EXPECT_EQ(TextAt(doc, "language"), "hi");
  EXPECT_EQ(TextAt(doc, "reviewOn"), "2099-01-09");
  EXPECT_EQ(TextAt(doc, "vitals"), "BP 120/80 · Pulse 78 · Temp 98.6°F");
  // Comparing the whole dump fixes key order and defaults too: a missing text becomes "" and
  // missing days become 0, so the page finds the same five keys on both medicines.
  EXPECT_EQ(doc.Find("prescription")->Dump(),
            R"([{"drug":"Paracetamol 650","dose":"1","frequency":"TDS","days":3,"instructions":""},)"
            R"({"drug":"ORS","dose":"","frequency":"","days":0,"instructions":"after stools"}])");
  // Every test, procedure and study ordered, as ordered.
  EXPECT_EQ(doc.Find("investigationsHere")->Dump(), R"(["Haemoglobin","X-ray chest","Dressing","Fasting sugar"])");
  EXPECT_EQ(doc.Find("advisedOutside")->Dump(), R"(["MRI brain"])");
  EXPECT_EQ(IntAt(*doc.Find("letterhead"), "id"),
            t->Int("SELECT MIN(id) FROM letterheads WHERE is_default = 1"));
  // The three columns are joined so that one comparison covers them. The staff id is that of the
  // doctor who printed, not of the colleague who wrote the prescription.
  EXPECT_EQ(
      t->Text("SELECT action || '|' || context || '|' || staff_id FROM record_access WHERE patient_id = ?",
              {patient}),
      "print|Prescription|" + std::to_string(doctor_id));
}

TEST_P(PrescriptionRoutesTest, AVisitWithoutConsultation) {
  const int64_t visit = Visit();
  // With no age, ageSex is the full word "female". With both known, the test above expects the
  // short form "34 M".
  t->Exec("UPDATE patients SET age_years = NULL, sex = 'female' WHERE id = ?", {patient});
  // Only the systolic half of the blood pressure is stored. A reading without its other half is
  // left off the line, so "Pulse 78" stands alone.
  t->Exec("INSERT INTO vitals (visit_id, bp_systolic, pulse) VALUES (?, 120, 78)", {visit});
  auto got = Get(owner, "/api/visits/" + std::to_string(visit) + "/prescription");
  ASSERT_EQ(got.status, 200) << got.body;
  const json::Value doc = Parse(got.body);
  // The owner asks for the sheet, but it names Dr Rao: the name is not taken from whoever prints.
  EXPECT_EQ(TextAt(*doc.Find("doctor"), "name"), "Dr Rao");
  EXPECT_EQ(TextAt(doc, "ageSex"), "female");
  EXPECT_EQ(TextAt(doc, "vitals"), "Pulse 78");
  // Without a consultation the diagnosis is an empty string and the prescription an empty list,
  // while reviewOn and token are missing altogether. A reader of this answer has to handle both
  // forms.
  EXPECT_EQ(TextAt(doc, "diagnosis"), "");
  EXPECT_EQ(doc.Find("reviewOn"), nullptr);
  EXPECT_EQ(doc.Find("token"), nullptr);
  EXPECT_EQ(doc.Find("prescription")->Dump(), "[]");

  EXPECT_EQ(Get(doctor, "/api/visits/999999/prescription").status, 404);
  EXPECT_EQ(ErrorOf(Get(doctor, "/api/visits/x/prescription")), "That visit could not be identified.");
  EXPECT_EQ(Get(nurse, "/api/visits/" + std::to_string(visit) + "/prescription").status, 403);
  // Without an active letterhead there is nothing to print on, and nothing is logged.
  t->Exec("UPDATE letterheads SET active = 0");
  // The same visit printed at the start of this test, so the 404 comes from the letterheads and
  // not from the visit.
  EXPECT_EQ(Get(doctor, "/api/visits/" + std::to_string(visit) + "/prescription").status, 404);
  // The doctor's requests in this test were all refused, so the count must be 0. Counting by staff
  // id keeps the owner's earlier successful print out of it.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE staff_id = ?", {doctor_id}), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, PrescriptionRoutesTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
