// The patient directory, a patient's record and one visit, through the
// real router on 127.0.0.1, on a SQLite file and on PostgreSQL (hosted
// edition): the directory's limits, search and filters; the record of a
// patient with history (totals, timeline, problems, medicines, trends and
// its access-log line); the caps on problems and medicines; the visit view
// with and without its side panels; and the refusals.
#include <gtest/gtest.h>

#include <algorithm>

#include "records_fixture.h"

namespace corv::http {
namespace {

// Takes one text field from each item and keeps the list's order, so comparing the outcome with a
// vector checks order as well as content.
std::vector<std::string> Texts(const json::Value& list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& v : list.items()) out.push_back(TextAt(v, key));
  return out;
}

TEST_P(RecordsRoutesTest, DirectoryLimits) {
  Error err = t->db->InTx(t->ctx, [&](store::Tx& tx) -> Error {
    // 205 is more than the largest limit asked for below. Getting exactly 200 rows therefore shows
    // the limit at work and not a shortage of patients.
    for (int i = 0; i < 205; ++i) {
      auto r = tx.Exec("INSERT INTO patients (code, name) VALUES (?, ?)", {"P-L" + N(i), "Load " + N(i)});
      if (!r.ok()) return r.error();
    }
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  // The patients were inserted one after another, so the two highest ids are the first two rows
  // expected in a list sorted newest first.
  const int64_t newest = t->Int("SELECT MAX(id) FROM patients");
  struct Case {
    std::string query;
    // A limit that is too large, not a number or zero falls back to the default of 50. In
    // particular 500 is not cut down to 200. Limits of 3 and 200 are taken as they are.
    size_t rows;
  } cases[] = {{"", 50}, {"?limit=500", 50}, {"?limit=abc", 50}, {"?limit=0", 50}, {"?limit=200", 200},
               {"?limit=3", 3}};
  for (const auto& c : cases) {
    auto r = Get(desk, "/api/patients" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    const json::Value v = Parse(r.body);
    const auto& rows = v.Find("patients")->items();
    // This has to be an ASSERT, since the next lines index rows 0 and 1.
    ASSERT_EQ(rows.size(), c.rows) << c.query;
    EXPECT_EQ(IntAt(rows[0], "id"), newest) << c.query;
    EXPECT_EQ(IntAt(rows[1], "id"), newest - 1) << c.query;
  }
}

TEST_P(RecordsRoutesTest, DirectorySearchFiltersAndRows) {
  const int64_t asha = Patient("Asha Kumari", "9845012345", 34, "female");
  Visit(asha, Day(-10), doctor_id);
  const int64_t today = Visit(asha, Day(0));  // the newest visit has no doctor
  // Asha's dues are the pending and the due bill, 5000 + 2500 = 7500, whether or not a visit is
  // attached. The paid 9999 must not be added.
  Bill(asha, today, "pending_payment", 5000);
  Bill(asha, {}, "due", 2500);
  Bill(asha, today, "paid", 9999);
  const int64_t bala = Patient("Bala", "9845099999", {}, "male");
  Visit(bala, Day(-3), doctor_id);
  // The phone shares its last five digits with Asha's but not with Bala's, which the search for
  // 12345 uses. There is no visit, no bill and no sex, so the row has to cope with all of them
  // missing.
  Patient("Chitra", "7000012345", 7);
  // The record the pharmacy's counter sales are billed to is nobody: never listed.
  const int64_t counter = Patient("Counter sale", "", {}, "");
  // The code is what marks this record, so the one given on creation is overwritten. The name
  // alone would not hide it.
  t->Exec("UPDATE patients SET code = 'P-COUNTER' WHERE id = ?", {counter});
  // The unpaid bill would bring the record into the dues filter if that filter did not leave it
  // out too.
  Bill(counter, {}, "due", 1000);

  // Uses EXPECT because an ASSERT cannot return from a lambda that yields a value.
  auto list = [&](const std::string& query) {
    auto r = Get(doctor, "/api/patients" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return Texts(*Parse(r.body).Find("patients"), "name");
  };
  using Names = std::vector<std::string>;
  // Newest patient first, not latest visit first: Asha was seen today and still comes last.
  EXPECT_EQ(list(""), (Names{"Chitra", "Bala", "Asha Kumari"}));
  // The digits are found at the end of the phone number, so the search is not tied to its start:
  // 9845012345 and 7000012345 match, 9845099999 does not.
  EXPECT_EQ(list("?q=12345"), (Names{"Chitra", "Asha Kumari"}));
  // %25 decodes to a single percent sign. None of the names or phones here contains one, yet
  // everyone is listed.
  EXPECT_EQ(list("?q=%25"), (Names{"Chitra", "Bala", "Asha Kumari"}));
  // Each plus decodes to a space. The spaces around "Ash" are dropped, and the rest matches part
  // of a name.
  EXPECT_EQ(list("?q=+Ash+"), (Names{"Asha Kumari"}));
  EXPECT_EQ(list("?q=nobody"), Names{});
  EXPECT_EQ(list("?q=Counter"), Names{});
  EXPECT_EQ(list("?q=P-COUNTER"), Names{});
  EXPECT_EQ(list("?filter=today"), (Names{"Asha Kumari"}));
  EXPECT_EQ(list("?filter=dues"), (Names{"Asha Kumari"}));
  EXPECT_EQ(list("?filter=all"), (Names{"Chitra", "Bala", "Asha Kumari"}));
  // Search and filter both have to hold: Bala matches the name, but his visit was three days ago.
  EXPECT_EQ(list("?filter=today&q=Bala"), Names{});

  const json::Value all = Parse(Get(doctor, "/api/patients").body);
  const auto& rows = all.Find("patients")->items();
  ASSERT_EQ(rows.size(), 3u);
  // Expected rows in list order: Chitra, Bala, Asha. Age or sex stands alone when the other is
  // missing. The doctor is that of the newest visit, so Asha's is empty although Dr Rao saw her
  // ten days ago.
  struct Want {
    std::string age_sex, last_visit, doctor;
    int64_t dues;
  } want[] = {{"7", "", "", 0}, {"male", Day(-3), "Dr Rao", 0}, {"34 female", Day(0), "", 7500}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TextAt(rows[i], "ageSex"), want[i].age_sex) << i;
    EXPECT_EQ(TextAt(rows[i], "lastVisit"), want[i].last_visit) << i;
    EXPECT_EQ(TextAt(rows[i], "doctor"), want[i].doctor) << i;
    EXPECT_EQ(IntAt(rows[i], "duesPaise"), want[i].dues) << i;
  }
  EXPECT_EQ(TextAt(rows[2], "phone"), "9845012345");
  EXPECT_EQ(TextAt(rows[2], "code"), t->Text("SELECT code FROM patients WHERE id = ?", {asha}));
}

TEST_P(RecordsRoutesTest, RecordOfAPatientWithHistory) {
  const int64_t asha = Patient("Asha Kumari", "9845012345", 34, "female");
  const int64_t hba1c = t->AddRateItem("T-A1C", "HbA1c", "lab", "lab", 50000);

  const int64_t first = Visit(asha, Day(-60), doctor_id);
  // This diagnosis and the next visit's differ in case and in a trailing space. They must count as
  // one problem, seen twice.
  Consultation(first, "Type 2 Diabetes");
  Rx(first, "Metformin 500", "500 mg", "twice a day", 30);
  Result(LabOrder(first, "HbA1c", hba1c), {{"HbA1c", 8.1, "", 4, 5.6, "high"}});
  Bill(asha, first, "paid", 50000);

  const int64_t second = Visit(asha, Day(-30), doctor_id);
  Consultation(second, "type 2 diabetes ");
  // The same medicine as Metformin 500, with other case and outer spaces. The empty frequency and
  // 0 days should drop out of the last dose, leaving just "1 tab".
  Rx(second, " metformin 500 ", "1 tab", "", 0);
  // "Note" has text and no number: it belongs in the timeline's summary but cannot become a trend.
  Result(LabOrder(second, "HbA1c", hba1c), {{"HbA1c", 7.2, "", 4, 5.6, "high"}, {"Note", {}, "fasting", {}, {}, "normal"}});
  // Written directly, because LabOrder creates orders of kind 'lab' only. The notes are what the
  // timeline shows as the detail of a procedure.
  t->Exec(
      "INSERT INTO orders (visit_id, kind, description, status, notes, released_at, completed_at) "
      "VALUES (?, 'procedure', 'Dressing', 'completed', 'Clean wound', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {second});
  // The id is kept so that the timeline's bill entry can be matched to this very invoice.
  const int64_t due = Bill(asha, second, "due", 20000);

  const int64_t third = Visit(asha, Day(-5), doctor_id);
  Consultation(third, "Hypertension");
  // The order is not completed, but a filed report is enough to list it: the entry has an empty
  // detail and a report count of 1.
  const int64_t lipid = LabOrder(third, "Lipid profile", {}, "in_progress");
  ASSERT_EQ(Attach(lipid, "lipid.pdf").status, 200);
  LabOrder(third, "Thyroid", {}, "in_queue");  // neither done nor filed: not listed
  // Entered but waiting for the pathologist's signature: not yet done, so
  // neither listed nor plotted.
  Result(LabOrder(third, "Glucose", {}, "in_progress"), {{"Glucose", 240, "", 70, 140, "high"}});
  // The three studies cover three states. A reported one shows its impression, a "done" one a
  // fixed sentence instead, and a waiting one stays off the timeline.
  const int64_t chest = Study(third, asha, "X-ray chest", "reported", "No active disease");
  const int64_t knee = Study(third, asha, "X-ray knee", "done");
  Study(third, asha, "X-ray spine", "waiting");
  Bill(asha, {}, "pending_payment", 3000);  // counted, never on the timeline

  auto r = Get(desk, "/api/patients/" + N(asha));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value v = Parse(r.body);
  EXPECT_EQ(IntAt(*v.Find("patient"), "id"), asha);
  EXPECT_EQ(TextAt(*v.Find("patient"), "name"), "Asha Kumari");
  EXPECT_EQ(IntAt(v, "visits"), 3);
  // Only the paid bill counts as billed, 50000. Dues are the unpaid ones, 20000 + 3000 = 23000,
  // including the bill that has no visit.
  EXPECT_EQ(IntAt(v, "lifetimeBilledPaise"), 50000);
  EXPECT_EQ(IntAt(v, "duesPaise"), 23000);

  // The timeline: newest day first; within a day the engine's order.
  const auto& timeline = v.Find("timeline")->items();
  std::vector<std::string> entries, days;
  for (const auto& e : timeline) {
    days.push_back(TextAt(e, "when"));
    // Each entry is flattened into one string: kind, day, title, detail, flag ("-" when the key is
    // missing), report count, and "R" if there is a report. A mismatch then shows the whole entry
    // at once. For bills the detail is the amount and the flag is the status.
    std::string s = TextAt(e, "kind") + "|" + TextAt(e, "when") + "|" + TextAt(e, "title") + "|" +
                    TextAt(e, "detail") + "|" + TextAt(e, "flag", "-") + "|" + N(IntAt(e, "reportCount")) + "|" +
                    (e.Find("hasReport")->boolean() ? "R" : "");
    if (TextAt(e, "kind") == "radiology") s += "|" + N(IntAt(e, "studyId"));
    // The marker is added only if the entry carries the id of the due invoice, so a wrong
    // invoiceId shows up as a missing suffix in the comparison.
    if (TextAt(e, "kind") == "bill" && IntAt(e, "invoiceId") == due) s += "|due bill";
    entries.push_back(s);
  }
  // Read from the back, the days must ascend, which means newest first from the front. Equal days
  // are allowed.
  EXPECT_TRUE(std::is_sorted(days.rbegin(), days.rend())) << r.body;
  // Entries of one day may come in a different order on the two engines, so both sides are sorted
  // before they are compared. The day order was already checked above, on the unsorted list.
  std::sort(entries.begin(), entries.end());
  // The helpers stamp orders, studies and bills with the present time, yet the expected days are
  // those of the visits. The consultation keeps the trailing space of "type 2 diabetes " as
  // stored, while the problems list trims it.
  std::vector<std::string> want = {
      "bill|" + Day(-30) + "|IN-T2|20000|due|0||due bill",
      "bill|" + Day(-60) + "|IN-T1|50000|paid|0|",
      "consultation|" + Day(-30) + "|Dr Rao|type 2 diabetes |-|0|",
      "consultation|" + Day(-5) + "|Dr Rao|Hypertension|-|0|",
      "consultation|" + Day(-60) + "|Dr Rao|Type 2 Diabetes|-|0|",
      "lab|" + Day(-30) + "|HbA1c|HbA1c 7.2, Note fasting|high|0|",
      "lab|" + Day(-5) + "|Lipid profile||-|1|R",
      "lab|" + Day(-60) + "|HbA1c|HbA1c 8.1|high|0|",
      "procedure|" + Day(-30) + "|Dressing|Clean wound|-|0|",
      "radiology|" + Day(-5) + "|X-ray chest|No active disease|reported|0||" + N(chest),
      "radiology|" + Day(-5) + "|X-ray knee|Read by the ordering doctor|done|0||" + N(knee),
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries, want) << r.body;

  const auto& problems = v.Find("problems")->items();
  ASSERT_EQ(problems.size(), 2u) << r.body;
  // The merged problem shows the wording of its newest visit, trimmed. It comes before
  // Hypertension, which was seen later but only once, so the number of times weighs more than the
  // date.
  EXPECT_EQ(TextAt(problems[0], "diagnosis"), "type 2 diabetes");
  EXPECT_EQ(IntAt(problems[0], "times"), 2);
  EXPECT_EQ(TextAt(problems[0], "firstSeen"), Day(-60));
  EXPECT_EQ(TextAt(problems[0], "lastSeen"), Day(-30));
  EXPECT_EQ(TextAt(problems[1], "diagnosis"), "Hypertension");

  const auto& medicines = v.Find("medicines")->items();
  ASSERT_EQ(medicines.size(), 1u) << r.body;
  // As with problems, the newest spelling is shown without its outer spaces, and the dose and the
  // prescriber come with it.
  EXPECT_EQ(TextAt(medicines[0], "drug"), "metformin 500");
  EXPECT_EQ(IntAt(medicines[0], "times"), 2);
  EXPECT_EQ(TextAt(medicines[0], "lastGiven"), Day(-30));
  EXPECT_EQ(TextAt(medicines[0], "lastDose"), "1 tab");
  EXPECT_EQ(TextAt(medicines[0], "lastBy"), "Dr Rao");

  const json::Value* trends = v.Find("trends");
  ASSERT_EQ(trends->members().size(), 1u) << r.body;  // text values have no trend
  const auto& points = trends->Find("HbA1c")->items();
  ASSERT_EQ(points.size(), 2u);
  // Trend points run oldest first, the opposite of the timeline.
  EXPECT_EQ(TextAt(points[0], "when"), Day(-60));
  // Compared as text, so the number must be written as 8.1 and not with rounding digits from a
  // floating-point value.
  EXPECT_EQ(points[0].Find("value")->text(), "8.1");
  EXPECT_EQ(TextAt(points[1], "flag"), "high");

  // The upload was logged first, by Attach, and then the one view of the record. Rows written by
  // the other helpers leave no line.
  EXPECT_EQ(AccessLog(asha), (std::vector<std::string>{"attach Lab report", "view Patient record"}));

  // A new patient: no timeline (null), empty lists and trends.
  const int64_t fresh = Patient("New");
  const json::Value empty = Parse(Get(desk, "/api/patients/" + N(fresh)).body);
  // A patient without history gets null here, while problems and medicines are empty lists and
  // trends an empty object. Code reading the answer has to accept null for the timeline.
  EXPECT_TRUE(empty.Find("timeline")->is_null());
  EXPECT_TRUE(empty.Find("problems")->items().empty());
  EXPECT_TRUE(empty.Find("medicines")->is_array());
  EXPECT_TRUE(empty.Find("trends")->members().empty());
}

// The access line travels with the record's own reads; when it cannot be
// written the record is still answered in full, and the same as before.
TEST_P(RecordsRoutesTest, RecordIsWholeWhenItsAccessLineFails) {
  const int64_t p = Patient("Meera", "9845077777", 52, "female");
  const int64_t visit = Visit(p, Day(-3), doctor_id);
  Consultation(visit, "Hypertension");
  Rx(visit, "Amlodipine 5", "1 tab", "once a day", 30);
  Result(LabOrder(visit, "Hb"), {{"Hb", 10.5, "", 12, 16, "low"}});
  Bill(p, visit, "paid", 40000);

  // The first read is the reference: it is logged normally, and its body is what the second read
  // must repeat.
  auto logged = Get(desk, "/api/patients/" + N(p));
  ASSERT_EQ(logged.status, 200) << logged.body;
  EXPECT_EQ(AccessLog(p), (std::vector<std::string>{"view Patient record"}));

  // Uses the schema owner's connection when the test database has one, otherwise the ordinary one.
  // The change below alters a table, not just its rows.
  auto schema = t->schema_owner() ? t->schema_owner() : t->db;
  // Renaming the column makes the write of the access line fail while the patient's own tables
  // stay as they were.
  ASSERT_TRUE(schema->Exec(Ctx::Background(), "ALTER TABLE record_access RENAME COLUMN context TO screen").ok());
  auto unlogged = Get(desk, "/api/patients/" + N(p));
  ASSERT_EQ(unlogged.status, 200) << unlogged.body;
  // The bodies must match to the byte, so a failed access line may neither drop a part of the
  // record nor add a notice to it.
  EXPECT_EQ(unlogged.body, logged.body);
  // AccessLog cannot be used any more, as it selects the renamed column. The count stays at 1, the
  // line from the first read.
  auto lines = t->db->Query(t->ctx, "SELECT COUNT(*) FROM record_access WHERE patient_id = ?", {p});
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_EQ((*lines)[0].Int(0), 1);
}

TEST_P(RecordsRoutesTest, ProblemsAndMedicinesAreCapped) {
  const int64_t p = Patient("Ravi");
  // 20 visits, one distinct drug each; Aspirin at 4 of them, the newest with
  // its own dose. Fever and Cough are seen 3 times each, Cough last.
  for (int i = 0; i < 20; ++i) {
    // The visits run from 100 days ago to 81 days ago, one a day, so a higher i means a newer
    // visit.
    const int64_t v = Visit(p, Day(-100 + i), doctor_id);
    Rx(v, "Drug " + N(i));
    // Aspirin is given at visits 0, 5, 10 and 15. Only the last has 75 mg and 0 days, so the
    // checks can tell the newest dose from the older ones.
    if (i % 5 == 0) Rx(v, "Aspirin", i == 15 ? "75 mg" : "150 mg", "once a day", i == 15 ? 0 : 7);
    if (i < 3) Consultation(v, "Fever");
    if (i >= 5 && i < 8) Consultation(v, "Cough");
    if (i == 9) Consultation(v, "Sprain");
  }
  const json::Value v = Parse(Get(doctor, "/api/patients/" + N(p)).body);
  const auto& medicines = v.Find("medicines")->items();
  // There are 21 different drugs, the 20 numbered ones and Aspirin. Aspirin takes one of the 15
  // places, and Drug 19 down to Drug 6 fill the other 14.
  ASSERT_EQ(medicines.size(), 15u);
  // Newest first: visit 19's drug, then 18's, ... Aspirin sits at visit 15.
  EXPECT_EQ(TextAt(medicines[0], "drug"), "Drug 19");
  const auto drugs = Texts(*v.Find("medicines"), "drug");
  // Aspirin and Drug 15 belong to the same visit, so which of them comes first is left open and
  // Aspirin is looked up by name.
  auto aspirin = std::find(drugs.begin(), drugs.end(), "Aspirin");
  ASSERT_NE(aspirin, drugs.end());
  const auto& a = medicines[aspirin - drugs.begin()];
  EXPECT_EQ(IntAt(a, "times"), 4);
  // The 0 days are left out of the text. Day(-85) below is visit 15, since -100 + 15 = -85.
  EXPECT_EQ(TextAt(a, "lastDose"), "75 mg \u00b7 once a day");
  EXPECT_EQ(TextAt(a, "lastGiven"), Day(-85));
  EXPECT_EQ(std::find(drugs.begin(), drugs.end(), "Drug 4"), drugs.end());  // sixteenth newest
  EXPECT_EQ(TextAt(medicines[1], "lastDose"), "1 tab \u00b7 twice a day \u00b7 5 days");

  // Cough and Fever both count 3, and Cough was seen later, so it leads. Sprain is the most recent
  // of all but was seen once and comes last.
  EXPECT_EQ(Texts(*v.Find("problems"), "diagnosis"), (std::vector<std::string>{"Cough", "Fever", "Sprain"}));
}

TEST_P(RecordsRoutesTest, VisitView) {
  const int64_t p = Patient("Meena", "9845011111", 41, "female");
  t->Exec("UPDATE patients SET allergies = 'sulfa', address = 'MG Road' WHERE id = ?", {p});
  const int64_t before = Visit(p, Day(-20), doctor_id);
  Consultation(before, "Migraine");
  Rx(before, "Sumatriptan");
  const int64_t old_lab = LabOrder(before, "CBC");
  // One value is low and the other normal. The summary names both, and the flag for the whole test
  // is the abnormal one.
  Result(old_lab, {{"Hb", 10.5, "", 12, 16, "low"}, {"WBC", 7000, "", 4000, 11000, "normal"}});
  // Unfinished, but with a report attached: it must appear among the results with an empty
  // summary.
  const int64_t filed = LabOrder(before, "Culture", {}, "in_progress");
  ASSERT_EQ(Attach(filed, "culture.pdf").status, 200);
  const int64_t chest = Study(before, p, "X-ray chest", "reported", "Right lower lobe consolidation");
  const int64_t knee = Study(before, p, "X-ray knee", "done");
  Study(before, p, "X-ray spine", "waiting");

  // A bare visit: no vitals key, an empty consultation, empty lists.
  const int64_t bare = Visit(p, Day(0));
  auto r = Get(lab, "/api/visits/" + N(bare));
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value v = Parse(r.body);
  EXPECT_EQ(v.Find("vitals"), nullptr);
  EXPECT_EQ(v.Find("token"), nullptr);
  // Without a consultation the object still has all its keys, with empty texts and 0 for referTo,
  // whereas vitals and token are left out entirely.
  EXPECT_EQ(v.Find("consultation")->Dump(),
            R"({"complaint":"","examination":"","diagnosis":"","icdCode":"","advice":"","reviewOn":"","referTo":0})");
  for (const char* key : {"prescription", "advised", "orders"}) {
    // Checks the type first: an empty list must arrive as [] and not as null.
    ASSERT_TRUE(v.Find(key)->is_array()) << key;
    EXPECT_TRUE(v.Find(key)->items().empty()) << key;
  }
  // The count includes the visit being viewed, but lastVisit does not: it gives the day of the
  // other visit, 20 days ago, and not today.
  EXPECT_EQ(IntAt(v, "visitCount"), 2);
  EXPECT_EQ(TextAt(v, "lastVisit"), Day(-20));
  const json::Value* patient = v.Find("patient");
  EXPECT_EQ(TextAt(*patient, "allergies"), "sulfa");
  EXPECT_EQ(patient->Find("address"), nullptr);  // not read for the visit
  EXPECT_EQ(IntAt(*patient, "ageYears"), 41);
  // The patient's results of any visit, the filed one too, and the read
  // studies (each by its own id); problems and medicines as in the record.
  const auto& recent = v.Find("recentResults")->items();
  ASSERT_EQ(recent.size(), 4u) << r.body;
  std::vector<std::string> got;
  for (const auto& s : recent) {
    // Only studies carry a studyId. Lab results show "-" in that place, and studies show 0 as
    // their order id.
    const json::Value* study = s.Find("studyId");
    got.push_back(TextAt(s, "test") + "|" + TextAt(s, "summary") + "|" + TextAt(s, "flag", "-") + "|" +
                  N(IntAt(s, "reportCount")) + "|" + TextAt(s, "completedAt") + "|" + TextAt(s, "patientName") +
                  "|" + N(IntAt(s, "orderId")) + "|" + (study ? study->text() : "-") + "|" +
                  (s.Find("hasReport")->boolean() ? "report" : "none"));
  }
  std::sort(got.begin(), got.end());
  // The reported X-ray counts as having a report although its file count is 0, because the two
  // fields are separate. The one that is only done has none. The days are the visit's, although
  // the helpers stamped the orders with the present time.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "CBC|Hb 10.5, WBC 7000|low|0|" + Day(-20) + "|Meena|" + N(old_lab) + "|-|none",
                     "Culture||-|1|" + Day(-20) + "|Meena|" + N(filed) + "|-|report",
                     "X-ray chest|Right lower lobe consolidation|-|0|" + Day(-20) + "|Meena|0|" + N(chest) +
                         "|report",
                     "X-ray knee|Film back with you to read|-|0|" + Day(-20) + "|Meena|0|" + N(knee) + "|none"}));
  EXPECT_EQ(Texts(*v.Find("problems"), "diagnosis"), std::vector<std::string>{"Migraine"});
  EXPECT_EQ(Texts(*v.Find("medicines"), "drug"), std::vector<std::string>{"Sumatriptan"});

  // A full visit: the newest vitals row, the first consultation, the
  // prescription by its order, the advice and the orders by id.
  const int64_t full = Visit(p, Day(-1), doctor_id);
  t->Exec("UPDATE visits SET token = 'A-7', reason = 'Headache' WHERE id = ?", {full});
  t->Exec("INSERT INTO vitals (visit_id, pulse) VALUES (?, 90)", {full});
  // The newest row has no pulse, and the older row's 90 must not be filled in: the view shows one
  // row, not a blend of both.
  t->Exec("INSERT INTO vitals (visit_id, bp_systolic, bp_diastolic, temp_f) VALUES (?, 130, 85, 99.5)", {full});
  Consultation(full, "Tension headache");
  // Runs before the second consultation is added, so the referral and the review date land on the
  // first one only. The view must show that first one, while for vitals it takes the newest row.
  t->Exec("UPDATE consultations SET refer_to = ?, review_on = ? WHERE visit_id = ?", {doctor_id, Day(6), full});
  Consultation(full, "Later note");
  // Inserted in the opposite order to their sort_order, so listing them by id would put "Second"
  // on top.
  t->Exec("INSERT INTO prescriptions (visit_id, drug, sort_order) VALUES (?, 'Second', 2)", {full});
  t->Exec("INSERT INTO prescriptions (visit_id, drug, days, sort_order) VALUES (?, 'First', 3, 1)", {full});
  t->Exec("INSERT INTO advised_outside (visit_id, text) VALUES (?, 'MRI brain')", {full});
  const int64_t pending = LabOrder(full, "ESR", {}, "pending_payment");
  // Assigning v replaces the document that patient and recent refer to, so neither may be used
  // from here on.
  v = Parse(Get(desk, "/api/visits/" + N(full)).body);
  EXPECT_EQ(TextAt(v, "token"), "A-7");
  EXPECT_EQ(TextAt(v, "reason"), "Headache");
  EXPECT_EQ(v.Find("vitals")->Dump(), R"({"systolic":130,"diastolic":85,"tempF":99.5})");
  EXPECT_EQ(TextAt(*v.Find("consultation"), "diagnosis"), "Tension headache");
  EXPECT_EQ(IntAt(*v.Find("consultation"), "referTo"), doctor_id);
  EXPECT_EQ(TextAt(*v.Find("consultation"), "reviewOn"), Day(6));
  const auto& rx = v.Find("prescription")->items();
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(TextAt(rx[0], "drug"), "First");
  EXPECT_EQ(IntAt(rx[0], "days"), 3);
  EXPECT_EQ(IntAt(rx[1], "days"), 0);  // null days
  const auto& advised = v.Find("advised")->items();
  ASSERT_EQ(advised.size(), 1u);
  // The advice was stored without a rate item, which reads as 0.
  EXPECT_EQ(IntAt(advised[0], "rateItemId"), 0);
  EXPECT_EQ(TextAt(advised[0], "text"), "MRI brain");
  const auto& orders = v.Find("orders")->items();
  // Just the order of this visit: the CBC and Culture of the earlier visit must not be listed
  // here.
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(IntAt(orders[0], "orderId"), pending);
  EXPECT_EQ(TextAt(orders[0], "status"), "pending_payment");
  // The order is stamped with the present time, so only the form can be checked: the closing Z
  // marks the time as UTC.
  EXPECT_TRUE(TextAt(orders[0], "orderedAt").ends_with("Z"));
  EXPECT_EQ(IntAt(v, "visitCount"), 3);
  EXPECT_EQ(TextAt(v, "lastVisit"), Day(0));  // the latest of the others, a later day included
  // Earlier visits' diagnoses and drugs only: this visit's own are on its form.
  EXPECT_EQ(Texts(*v.Find("problems"), "diagnosis"), std::vector<std::string>{"Migraine"});
  EXPECT_EQ(Texts(*v.Find("medicines"), "drug"), std::vector<std::string>{"Sumatriptan"});
}

TEST_P(RecordsRoutesTest, Refusals) {
  // An id that is not a number gives 400 with a message naming what was asked for. A number
  // without a record gives 404 with the same message for patients and visits.
  struct Case {
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"/api/patients/x", 400, "That patient could not be identified."},
      {"/api/patients/999999", 404, "That record no longer exists."},
      {"/api/visits/x", 400, "That visit could not be identified."},
      {"/api/visits/999999", 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    auto r = Get(lab, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  // An empty cookie means no session, so the answer is 401.
  EXPECT_EQ(Get("", "/api/patients").status, 401);
  // Asking for a patient who does not exist leaves no line in the access log.
  EXPECT_TRUE(AccessLog(999999).empty());

  // Only the PostgreSQL run has a second clinic to keep apart. Its patient and visit answer 404,
  // just like ids that do not exist, so the reply does not reveal that they are there.
  if (GetParam() == Engine::kPostgres) {
    const auto foreign = t->AddForeignClinic();
    EXPECT_EQ(Get(desk, "/api/patients/" + N(foreign.patient)).status, 404);
    EXPECT_EQ(Get(desk, "/api/visits/" + N(foreign.visit)).status, 404);
    const json::Value all = Parse(Get(desk, "/api/patients").body);
    const auto& rows = all.Find("patients")->items();
    // Another clinic's patient must also stay out of the directory, where no id is asked for and
    // the 404 checks above say nothing.
    for (const auto& row : rows) EXPECT_NE(IntAt(row, "id"), foreign.patient);
  }
}

// Runs each test once per engine, with the engine's name in the test name. Where PostgreSQL is not
// set up, SetUp skips those runs instead of failing them.
INSTANTIATE_TEST_SUITE_P(Engines, RecordsRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
