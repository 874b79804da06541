// The consultation and visit-close routes through the real router on
// 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition).
#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

using ConsultationRoutesTest = ClinicalRoutesTest;

// The reply carries little beyond the bill, so what a save stored is read back from the tables.
// The first body is deliberately untidy, to show what is trimmed, dropped or defaulted. The second
// comes from another doctor after the visit was closed, to show what a later save replaces and
// what it keeps.
TEST_P(ConsultationRoutesTest, SavesNotesPrescriptionAndAdviceAndReplacesThemOnTheNextSave) {
  int64_t visit = Visit();
  // Registered before the save, since the listener can only show events published after it joins
  // the hub.
  auto billing = Listen(desk_id, "receptionist");
  // The body holds a padded and a blank drug, a days of 0, one rate item advised twice (without
  // and with its own text), and an advice line with neither item nor text.
  auto r = Consult(doctor, visit,
                   R"({"complaint":"  fever ","examination":"warm","diagnosis":"viral fever","icdCode":"B34.9",)"
                   R"("advice":"fluids","reviewOn":"   ",)"
                   R"("prescription":[{"drug":" Paracetamol ","dose":"500 mg","frequency":"1-0-1","days":3},)"
                   R"({"drug":"  "},{"drug":"ORS","days":0,"instructions":"after stools"}],)"
                   R"("advised":[{"rateItemId":)" +
                       std::to_string(sugar) + R"(},{"rateItemId":)" + std::to_string(sugar) +
                       R"(,"text":"  HbA1c outside "},{"text":"  "}],"orders":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"invoice\":null}\n");
  EXPECT_TRUE(billing->Take().empty()) << "a save without orders raises no bill";

  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "in_service");
  // The complaint keeps its spaces as typed, while a review date of spaces alone is stored as
  // empty. The referral is NULL here and needs the COALESCE, because joining NULL with || would
  // make the whole text NULL.
  EXPECT_EQ(t->Text("SELECT complaint || '|' || icd_code || '|' || review_on || '|' || "
                    "COALESCE(CAST(refer_to AS TEXT), 'none') FROM consultations WHERE visit_id = ?",
                    {visit}),
            "  fever |B34.9||none");
  // The blank drug leaves no row but still uses up its place: the lines were sent at 0, 1 and 2,
  // so ORS stays at 2. Its days of 0 is stored as NULL, shown here as '-'.
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(drug || ':' || sort_order || ':' || COALESCE(CAST(days AS TEXT), '-'), "
                    "', ') FROM (SELECT * FROM prescriptions WHERE visit_id = ? ORDER BY sort_order) x",
                    {visit}),
            "Paracetamol:0:3, ORS:2:-");
  // An advised item without text takes the rate item's name. Text of its own is trimmed and wins
  // over the name, while the item's id is kept. The blank line leaves no row.
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(text || ':' || CAST(rate_item_id AS TEXT), ', ') FROM "
                    "(SELECT * FROM advised_outside WHERE visit_id = ? ORDER BY id) x",
                    {visit}),
            "Fasting sugar:" + std::to_string(sugar) + ", HbA1c outside:" + std::to_string(sugar));

  // A colleague's later save updates the same row, keeps who first saved
  // it, and replaces the lines whole; a closed visit goes back into service.
  ASSERT_EQ(Post(doctor, "/api/visits/" + std::to_string(visit) + "/close").status, 200);
  r = Consult(colleague, visit, R"({"diagnosis":"dengue","prescription":[{"drug":"Dolo"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM consultations WHERE visit_id = ?", {visit}), 1);
  EXPECT_EQ(t->Int("SELECT doctor_id FROM consultations WHERE visit_id = ?", {visit}), doctor_id);
  // The second body has no complaint, and the stored one is emptied: a save writes the whole
  // consultation and does not merge with the earlier one.
  EXPECT_EQ(t->Text("SELECT diagnosis || '|' || complaint FROM consultations WHERE visit_id = ?", {visit}),
            "dengue|");
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(drug, ',') FROM prescriptions WHERE visit_id = ?", {visit}), "Dolo");
  // The same holds for lists: leaving out "advised" removes both earlier rows.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM advised_outside WHERE visit_id = ?", {visit}), 0);
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "in_service");
}

// A line the pharmacy has acted on (held on a bill, or handed over) stays
// through later saves; the rest of the prescription is still replaced.
TEST_P(ConsultationRoutesTest, LinesThePharmacyActedOnOutliveALaterSave) {
  const int64_t visit = Visit();
  const std::string paracetamol = R"({"drug":"Paracetamol","dose":"500 mg","frequency":"1-0-1","days":3})";
  ASSERT_EQ(Consult(doctor, visit, R"({"prescription":[)" + paracetamol + R"(,{"drug":"ORS"}]})").status, 200);
  // The row's id is kept so that the checks below can tell a line updated in place from one
  // deleted and inserted again.
  const int64_t line = t->Int("SELECT id FROM prescriptions WHERE visit_id = ? AND drug = 'Paracetamol'", {visit});
  const int64_t tabs = t->AddMedicine("Paracetamol 500", 200, 0);
  // The pharmacy's side is written straight into the tables: an unpaid bill for 3 tablets at 200
  // paise, 600 in all. The hold goes in last because it needs the ids of the bill's item, the
  // prescription line and the medicine.
  const int64_t bill = t->db
                           ->InsertID(t->ctx,
                                      "INSERT INTO invoices (number, patient_id, visit_id, status, till, "
                                      "subtotal_paise, total_paise) SELECT 'IN-RX', patient_id, id, "
                                      "'pending_payment', 'pharmacy', 600, 600 FROM visits WHERE id = ?",
                                      {visit})
                           .value();
  const int64_t item = t->db
                           ->InsertID(t->ctx,
                                      "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, "
                                      "qty, unit_price_paise, amount_paise) VALUES (?, ?, 'Paracetamol 500', "
                                      "'medicine', 3, 200, 600)",
                                      {bill, tabs})
                           .value();
  t->Exec("INSERT INTO dispense_holds (invoice_item_id, prescription_id, medicine_id, qty) VALUES (?, ?, ?, 3)",
          {item, line, tabs});
  // Lists the lines by place, with the id settling ties so that the text compared is stable.
  auto lines = [&] {
    return t->Text("SELECT GROUP_CONCAT(drug || ':' || sort_order, ', ') FROM (SELECT * FROM prescriptions "
                   "WHERE visit_id = ? ORDER BY sort_order, id) x",
                   {visit});
  };

  // Repeated, the held line keeps its row and takes its new place.
  auto r = Consult(doctor, visit, R"({"diagnosis":"viral fever","prescription":[{"drug":"Cetirizine"},)" +
                                      paracetamol + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Paracetamol was at 0 and moves to 1 behind Cetirizine. ORS had no hold and is gone, and no
  // second Paracetamol row appears beside the held one.
  EXPECT_EQ(lines(), "Cetirizine:0, Paracetamol:1");
  // The same id matters because the hold points at this row.
  EXPECT_EQ(t->Int("SELECT id FROM prescriptions WHERE visit_id = ? AND drug = 'Paracetamol'", {visit}), line);
  // Left out, it stays all the same: the medicine is on a bill.
  r = Consult(doctor, visit, R"({"diagnosis":"dengue","prescription":[{"drug":"Dolo"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(lines(), "Dolo:0, Paracetamol:1");
  EXPECT_EQ(t->Text("SELECT diagnosis FROM consultations WHERE visit_id = ?", {visit}), "dengue");
}

// All cases are sent to one visit in turn, so an accepted case must also clear what an earlier one
// stored.
TEST_P(ConsultationRoutesTest, ReviewDateAndReferralRules) {
  int64_t visit = Visit();
  int64_t gone = t->AddStaff("Dr Gone", "doctor");
  t->Exec("UPDATE staff SET active = 0 WHERE id = ?", {gone});
  // This nurse differs from the fixture's only in the practises flag, so the pair shows that the
  // flag, not the doctor role alone, allows a referral.
  int64_t practising_nurse = t->AddStaff("Nurse Practitioner", "nurse");
  t->Exec("UPDATE staff SET practises = 1 WHERE id = ?", {practising_nurse});
  const std::string review = "a review date is a day after this visit";
  // An inactive doctor, a nurse who does not practise and an id that does not exist all get this
  // one message, with status 400 even for the unknown id.
  const std::string referral = "appointments can only be booked with a doctor who sees patients";
  // Tomorrow is the earliest date accepted, and spaces around it are trimmed. 2099-1-5 lies in the
  // future but is refused for its form, without the leading zeros. A doctor who refers to himself
  // is accepted, but no referral is stored.
  struct Case {
    std::string body;
    std::string error;    // "" when accepted
    std::string stored;   // review_on|refer_to when accepted
  } cases[] = {
      {R"({"reviewOn":"  "})", "", "|none"},
      {R"({"reviewOn":")" + Day(0) + "\"}", review, ""},
      {R"({"reviewOn":")" + Day(-3) + "\"}", review, ""},
      {R"({"reviewOn":" )" + Day(1) + " \"}", "", Day(1) + "|none"},
      {R"({"reviewOn":"2099-1-5"})", review, ""},
      {R"({"reviewOn":"next week"})", review, ""},
      {R"({"referTo":)" + std::to_string(doctor_id) + "}", "", "|none"},
      {R"({"referTo":)" + std::to_string(gone) + "}", referral, ""},
      {R"({"referTo":)" + std::to_string(nurse_id) + "}", referral, ""},
      {R"({"referTo":999999})", referral, ""},
      {R"({"referTo":)" + std::to_string(practising_nurse) + "}", "", "|" + std::to_string(practising_nurse)},
      {R"({"referTo":)" + std::to_string(colleague_id) + "}", "", "|" + std::to_string(colleague_id)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Consult(doctor, visit, c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    // Both columns are compared each time: after the case that stores tomorrow's date, the next
    // accepted one expects the date empty again.
    EXPECT_EQ(t->Text("SELECT review_on || '|' || COALESCE(CAST(refer_to AS TEXT), 'none') FROM consultations "
                      "WHERE visit_id = ?",
                      {visit}),
              c.stored);
  }
}

TEST_P(ConsultationRoutesTest, OrdersAreBilledAndACasualtysPassTheGateWithAnExemptionEach) {
  // An out-patient's orders wait for payment; each save bills its orders anew.
  int64_t op = Visit();
  auto billing = Listen(desk_id, "receptionist");
  auto r = Consult(doctor, op, "{" + Orders({cbc, sugar}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value bill = *Parse(r.body).Find("invoice");
  EXPECT_EQ(TextAt(bill, "status"), "pending_payment");
  EXPECT_EQ(bill.Find("items")->items().size(), 2u);
  EXPECT_EQ(IntAt(bill, "visitId"), op);
  // One event for the bill, not one for each of its two orders.
  EXPECT_EQ(billing->Take().size(), 1u) << "invoice_pending";
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(status, ',') FROM orders WHERE visit_id = ?", {op}),
            "pending_payment,pending_payment");
  // The same orders sent again make a second bill. Orders add up from save to save, unlike
  // prescription lines, which are replaced.
  ASSERT_EQ(Consult(doctor, op, "{" + Orders({cbc, sugar}) + "}").status, 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices WHERE visit_id = ?", {op}), 2);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM gate_exemptions"), 0);

  // A casualty's orders go to the benches at once; the X-ray is released
  // too but carries no exemption of its own.
  int64_t casualty = Visit("casualty", "in_service");
  r = Consult(doctor, casualty, "{" + Orders({cbc, sugar, xray}) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The bill still waits for payment although the work is released.
  EXPECT_EQ(TextAt(*Parse(r.body).Find("invoice"), "status"), "pending_payment");
  // Only the two lab tests are found here; the X-ray is checked in radiology_studies below.
  EXPECT_EQ(t->Text("SELECT GROUP_CONCAT(status, ',') FROM orders WHERE visit_id = ? AND released_at IS NOT NULL",
                    {casualty}),
            "in_queue,in_queue");
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies WHERE visit_id = ?", {casualty}), "waiting");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM gate_exemptions e JOIN orders o ON o.id = e.order_id "
                   "WHERE e.visit_id = ? AND e.reason = 'casualty' AND e.authorised_by = ? "
                   "AND e.note = 'Emergency: work started before payment'",
                   {casualty, doctor_id}),
            2);
  // Counting the whole table shows that the X-ray added none, which the join on orders above could
  // not show.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM gate_exemptions"), 2);

  // A bill that cannot be raised is answered, and leaves the consultation
  // saved with no part of the bill behind.
  int64_t later = Visit();
  // One known item and one unknown: the consultation is kept, but the known item must not be
  // billed or ordered on its own.
  r = Consult(doctor, later, R"({"diagnosis":"sprain",)" + Orders({cbc, 999999}) + "}");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(t->Text("SELECT diagnosis FROM consultations WHERE visit_id = ?", {later}), "sprain");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {later}), "in_service");
  // Neither count can be negative, so a sum of 0 means both are 0.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices WHERE visit_id = ?", {later}) +
                t->Int("SELECT COUNT(*) FROM orders WHERE visit_id = ?", {later}),
            0);
}

TEST_P(ConsultationRoutesTest, CancelledAndMissingVisitsAndClosingTwice) {
  int64_t cancelled = Visit("op", "cancelled");
  auto r = Consult(doctor, cancelled, R"({"complaint":"x",)" + Orders({cbc}) + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "that visit was cancelled");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {cancelled}), "cancelled");
  // Whole tables can be counted here because nothing has been saved yet in this test's database.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM consultations") + t->Int("SELECT COUNT(*) FROM invoices"), 0);
  r = Post(doctor, "/api/visits/" + std::to_string(cancelled) + "/close");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "that visit was cancelled");

  for (const std::string& path : {"/api/visits/999999/consultation", "/api/visits/999999/close"}) {
    r = Post(doctor, path, "{}");
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(ErrorOf(r), "That record no longer exists.");
  }
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/visits/x1/consultation", "{}")), "That visit could not be identified.");
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/visits/1/consultation", "[1]")), "That consultation could not be read.");
  // The visit and the body are both acceptable, so only the nurse's role can be the reason for the
  // refusal.
  EXPECT_EQ(Consult(nurse, Visit(), "{}").status, 403);

  int64_t visit = Visit();
  auto everyone = Listen(nurse_id, "nurse");
  for (int i = 0; i < 2; ++i) {
    r = Post(doctor, "/api/visits/" + std::to_string(visit) + "/close");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Two closes, one event: the second close is answered with 200 but publishes nothing.
  EXPECT_EQ(everyone->Take(), std::vector<std::string>{"tokens/visit_closed {\"visitId\":" +
                                                       std::to_string(visit) + "}"});
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "closed");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE id = ? AND closed_at IS NOT NULL", {visit}), 1);

  if (GetParam() == Engine::kPostgres) {
    // Another clinic's visit is not there for this clinic's doctor.
    auto foreign = t->AddForeignClinic();
    // The answer is the same 404 as for a visit that does not exist.
    r = Consult(doctor, foreign.visit, R"({"complaint":"x"})");
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

TEST_P(ConsultationRoutesTest, DoctorsTodayListsOwnVisitsClosedIncluded) {
  int64_t mine = Visit("op", "closed");
  // Inserted directly because Visit() gives every visit to the fixture's first doctor.
  t->Exec("INSERT INTO visits (patient_id, token_date, kind, status, doctor_id) VALUES (?, ?, 'op', 'waiting', ?)",
          {patient, Day(0), colleague_id});
  auto r = Get(doctor, "/api/doctor/today");
  ASSERT_EQ(r.status, 200) << r.body;
  auto queue = Parse(r.body).Find("queue")->items();
  // Stops the test on a wrong size, since the next lines read the first entry.
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(IntAt(queue[0], "visitId"), mine);
  EXPECT_EQ(TextAt(queue[0], "ageSex"), "34 male");
  // The owner's list takes in both doctors' visits, where the doctor's held only his own.
  r = Get(owner, "/api/doctor/today");
  EXPECT_EQ(Parse(r.body).Find("queue")->items().size(), 2u);
}

// Runs each test once per engine, with the engine's name in the test's name. SetUp skips the
// PostgreSQL runs where no server is configured.
INSTANTIATE_TEST_SUITE_P(Engines, ConsultationRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
