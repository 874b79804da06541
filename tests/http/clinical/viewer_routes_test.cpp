// The report viewer, report sending and the print log, through the real
// router on 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition):
// a lab report with its previous report and the better-or-worse mark on
// each value, which earlier order counts as the same test, an order still
// waiting for payment, sending on WhatsApp in link mode, the access-log
// lines of views, sends, prints and downloads, and the refusals.
#include <gtest/gtest.h>

#include <regex>

#include "base/timeutil.h"
#include "records_fixture.h"
#include "store/migrate.h"

namespace corv::http {
namespace {

// Gives the records fixture a named clinic and one patient, Asha, who has both a mobile number and
// consent to WhatsApp. Her reports can therefore be sent unless a test takes one of these away,
// and the access log is checked mostly against her.
class ViewerRoutesTest : public RecordsRoutesTest {
 protected:
  void SetUp() override {
    RecordsRoutesTest::SetUp();
    // The skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    t->Exec("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 4000 1234' WHERE id = 1");
    asha = Patient("Asha Kumari", "9845012345", 34, "female");
    t->Exec("UPDATE patients SET whatsapp_consent_at = CURRENT_TIMESTAMP WHERE id = ?", {asha});
  }
  // Reads a report as the desk. A successful view also writes a line to the patient's access log,
  // so the log checks below depend on how many times a test calls this.
  json::Value View(const std::string& kind, int64_t id) {
    auto r = Get(desk, "/api/reports/" + kind + "/" + N(id));
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  int64_t asha = 0;
};

// Files the same test twice, 30 days apart, with values picked so that each analyte shows a
// different rule of the comparison.
TEST_P(ViewerRoutesTest, LabReportBesideItsPrevious) {
  const int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  const int64_t before = LabOrder(Visit(asha, Day(-30), doctor_id), "CBC", cbc);
  // Each row gives the name, number, text, low and high limits and flag. The first name is in
  // lower case, to show that it still pairs with "A" in the later report, and its own range of 1
  // to 2 is not the one the trend uses.
  Result(before, {{"a", 15, "", 1, 2, "high"},
                  {"B", 8, "", 4, 11, "normal"},
                  {"C", 3, "", 4, 11, "low"},
                  {"D", 5, "", 4, 11, "normal"},
                  {"E", 9, "", {}, {}, "normal"},
                  {"F", {}, "Clear", {}, {}, "normal"},
                  {"B", 9, "", 4, 11, "normal"}});  // the later of two values of one name counts
  const int64_t now = LabOrder(Visit(asha, Day(0), doctor_id), "CBC", cbc);
  Result(now,
         {{"A", 12, "", 4, 11, "high"},
          {"B", 12, "", 4, 11, "high"},
          {"C", 12, "", 4, 11, "high"},
          {"D", 6, "", 4, 11, "normal"},
          {"E", 12, "", {}, {}, "normal"},
          {"F", {}, "Cloudy", {}, {}, "normal"},
          {"G", 1, "", 4, 11, "low"}},
         "Repeat in a month");

  const json::Value v = View("lab", now);
  EXPECT_EQ(TextAt(v, "kind"), "lab");
  EXPECT_EQ(IntAt(v, "id"), now);
  EXPECT_EQ(IntAt(v, "patientId"), asha);
  EXPECT_EQ(TextAt(v, "patientName"), "Asha Kumari");
  EXPECT_EQ(TextAt(v, "ageSex"), "34 F");
  EXPECT_EQ(TextAt(v, "title"), "CBC");
  EXPECT_EQ(TextAt(v, "orderedBy"), "Dr Rao");
  EXPECT_EQ(TextAt(v, "signedBy"), "Lalit");
  // The orders are dated by the real clock, so the expected date is worked out at run time in the
  // report's format.
  EXPECT_EQ(TextAt(v, "date"), timeutil::Format(Clock::System().Now(), "2 Jan 2006"));
  // Its whole date and the 24-hour clock, as printed with the report.
  EXPECT_TRUE(std::regex_match(TextAt(v, "signedAt"), std::regex(TextAt(v, "date") + R"(, \d{2}:\d{2})")))
      << TextAt(v, "signedAt");
  EXPECT_EQ(TextAt(v, "status"), "completed");
  EXPECT_EQ(TextAt(v, "remarks"), "Repeat in a month");
  // With no pathologist to show, the field is left out altogether.
  EXPECT_EQ(v.Find("pathologist"), nullptr);
  EXPECT_TRUE(v.Find("files")->is_array());
  EXPECT_TRUE(v.Find("canSend")->boolean());

  // Range 4 to 11, measured for both numbers against the current range.
  struct Want {
    // The rows follow the order in which the values were filed. The trend compares how far each
    // number lies outside the range, on whichever side, and a number inside counts as 0. For A
    // that is 15 - 11 = 4 before and 12 - 11 = 1 now, so better. For C it is 4 - 3 = 1 below and
    // then 12 - 11 = 1 above, so no trend, although the value crossed the whole range.
    std::string previous, previous_text, trend;
  } want[] = {
      {"15", "", "better"},  // 4 outside, now 1
      {"9", "", "worse"},    // inside, now 1 outside
      {"3", "", ""},         // 1 outside either way
      {"5", "", ""},         // inside both times
      {"9", "", ""},         // no range, no trend
      {"-", "Clear", ""},    // text only
      {"-", "", ""},         // not in the previous report
  };
  const auto& values = v.Find("values")->items();
  // Asserted before the loop, which would otherwise read past the seven expected rows if the
  // report held more.
  ASSERT_EQ(values.size(), 7u) << v.Dump();
  for (size_t i = 0; i < values.size(); ++i) {
    const json::Value* prev = values[i].Find("previous");
    // The dash stands for a missing field, so a value without an earlier number is told apart from
    // one whose number is merely different.
    EXPECT_EQ(prev ? prev->text() : "-", want[i].previous) << TextAt(values[i], "analyte");
    EXPECT_EQ(TextAt(values[i], "previousText"), want[i].previous_text) << TextAt(values[i], "analyte");
    EXPECT_EQ(TextAt(values[i], "trend"), want[i].trend) << TextAt(values[i], "analyte");
  }
  // A result in words keeps its "value" field, set to null, whereas an earlier number that does
  // not exist is left out.
  EXPECT_TRUE(values[5].Find("value")->is_null());
  EXPECT_EQ(TextAt(values[5], "text"), "Cloudy");

  const json::Value* previous = v.Find("previous");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(IntAt(*previous, "id"), before);
  // The comparison goes one step back: the earlier report inside this one carries no earlier
  // report of its own. It cannot be sent from there either, though the patient has agreed to
  // messages.
  EXPECT_EQ(previous->Find("previous"), nullptr);
  EXPECT_FALSE(previous->Find("canSend")->boolean());
  // Both values named "B" are still in the earlier report itself. The later one wins just for the
  // comparison.
  EXPECT_EQ(previous->Find("values")->items().size(), 7u);

  // The earlier report has none before it.
  EXPECT_EQ(View("lab", before).Find("previous"), nullptr);
  // Two views, two lines: showing the earlier report inside the first one is not logged as a view
  // of its own.
  EXPECT_EQ(AccessLog(asha), (std::vector<std::string>{"view Lab report", "view Lab report"}));
}

// Each wrong candidate differs from the right order in one respect and is added after it, so a
// search that took the latest match would land on a wrong one as soon as that check was lost.
TEST_P(ViewerRoutesTest, WhichEarlierOrderIsTheSameTest) {
  const int64_t sugar = t->AddRateItem("T-FBS", "Fasting sugar", "lab", "lab", 15000);
  const int64_t other = t->AddRateItem("T-FBS2", "Fasting sugar (home)", "lab", "lab", 25000);
  const int64_t visit = Visit(asha, Day(-10), doctor_id);
  const int64_t typed = LabOrder(visit, "Sugar");                  // no rate item, same description
  LabOrder(visit, "Sugar", other);                                  // another rate item: never
  LabOrder(visit, "Sugar", sugar, "in_progress");                   // not completed
  LabOrder(Visit(Patient("Bala"), Day(-5)), "Sugar", sugar);        // another patient
  // Has a rate item, so an earlier order matches on that item, or on the description if it was
  // typed without one. The order under the other item has the same description and still does not
  // count.
  const int64_t now = LabOrder(Visit(asha, Day(0)), "Sugar", sugar);
  // By now the order just above is a completed "Sugar" of the same patient, but it has a rate
  // item. This one has none, so the search has to pass over it and go back to the typed order.
  const int64_t later_typed = LabOrder(Visit(asha, Day(0)), "Sugar");

  const json::Value by_rate_item = View("lab", now);
  const json::Value* previous = by_rate_item.Find("previous");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(IntAt(*previous, "id"), typed);
  // Without a rate item only typed orders of the description count.
  const json::Value by_description = View("lab", later_typed);
  previous = by_description.Find("previous");
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(IntAt(*previous, "id"), typed);
}

// An unpaid order can be opened, with no results to show, but there is no report yet that could be
// sent.
TEST_P(ViewerRoutesTest, OrderWaitingForPayment) {
  const int64_t bala = Patient("Bala", "9845099999");  // no consent on record
  const int64_t waiting = LabOrder(Visit(bala, Day(0)), "ESR", {}, "pending_payment");
  const json::Value v = View("lab", waiting);
  EXPECT_EQ(TextAt(v, "status"), "pending_payment");
  // The third argument is the answer for a missing field, so these two lines pass just when the
  // field is there and empty.
  EXPECT_EQ(TextAt(v, "signedAt", "absent"), "");
  EXPECT_EQ(TextAt(v, "signedBy", "absent"), "");
  EXPECT_EQ(TextAt(v, "date"), timeutil::Format(Clock::System().Now(), "2 Jan 2006"));
  // Without a filed result the list of values is missing, not empty.
  EXPECT_EQ(v.Find("values"), nullptr);
  EXPECT_FALSE(v.Find("canSend")->boolean());

  // The same kind of order for a patient with a mobile number and consent. The flag speaks of
  // whether the patient can be messaged and not of the order's state, which is why the send itself
  // is tried next.
  const int64_t mine = LabOrder(Visit(asha, Day(0)), "ESR", {}, "pending_payment");
  EXPECT_TRUE(View("lab", mine).Find("canSend")->boolean());
  auto r = Post(desk, "/api/reports/lab/" + N(mine) + "/whatsapp");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(ErrorOf(r), "That record no longer exists.");
  // The one line comes from the view. The refused send adds none, and the view of the other
  // patient's order is not in this log.
  EXPECT_EQ(AccessLog(asha), (std::vector<std::string>{"view Lab report"}));
}

// In link mode the reply carries a ready-made wa.me link. The test follows one message through
// repeated sends, then a study, then the two reasons for refusing a patient.
TEST_P(ViewerRoutesTest, SendingInLinkMode) {
  const int64_t order = LabOrder(Visit(asha, Day(0), doctor_id), "CBC");
  Result(order, {{"Hb", 12.5, "", 12, 16, "normal"}});

  auto first = Post(doctor, "/api/reports/lab/" + N(order) + "/whatsapp");
  ASSERT_EQ(first.status, 200) << first.body;
  const json::Value sent = Parse(first.body);
  // Looks the message up by what it refers to, so that the id in the reply is checked against the
  // stored row.
  const int64_t id = t->Int("SELECT id FROM messages WHERE kind = 'report' AND ref_id = ?", {order});
  EXPECT_EQ(IntAt(sent, "id"), id);
  EXPECT_EQ(TextAt(sent, "mode"), "link");
  // The stored ten digits get the country code 91 in front. The greeting uses the first name
  // alone, and the text is URL-encoded, with a plus for a space and %2C for the comma.
  EXPECT_TRUE(TextAt(sent, "link").starts_with("https://wa.me/919845012345?text=Hello+Asha%2C+your+CBC"))
      << first.body;

  // Again while queued: left alone; again once sent: queued afresh. The
  // same message each time.
  EXPECT_EQ(IntAt(Parse(Post(doctor, "/api/reports/lab/" + N(order) + "/whatsapp").body), "id"), id);
  // Marks the message as sent directly in the table. The next post must find this same row and put
  // it back in the queue.
  t->Exec("UPDATE messages SET status = 'sent', attempts = 2 WHERE id = ?", {id});
  EXPECT_EQ(IntAt(Parse(Post(doctor, "/api/reports/lab/" + N(order) + "/whatsapp").body), "id"), id);
  EXPECT_EQ(t->Text("SELECT status FROM messages WHERE id = ?", {id}), "queued");
  // Three sends so far and still one row, because a repeated send reuses the message of that
  // report.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE kind = 'report'"), 1);

  // A reported study goes as minus its id.
  const int64_t study = Study(Visit(asha, Day(0)), asha, "X-ray chest", "reported", "Clear fields");
  // Orders and studies are numbered separately but share the one message kind. The sign keeps them
  // apart: order 5 is stored as 5 and study 5 as -5, so neither can take the other's message.
  auto xray = Post(doctor, "/api/reports/radiology/" + N(study) + "/whatsapp");
  ASSERT_EQ(xray.status, 200) << xray.body;
  EXPECT_EQ(IntAt(Parse(xray.body), "id"),
            t->Int("SELECT id FROM messages WHERE kind = 'report' AND ref_id = ?", {-study}));

  // No mobile number, or no consent: refused, and nothing logged.
  const int64_t landline = Patient("Kiran", "2222 3333");
  // Consent is given here so that the number is the one thing wrong. Further down it is the other
  // way round: Asha has a mobile number and her consent is withdrawn.
  t->Exec("UPDATE patients SET whatsapp_consent_at = CURRENT_TIMESTAMP WHERE id = ?", {landline});
  const int64_t theirs = LabOrder(Visit(landline, Day(0)), "CBC");
  auto no_mobile = Post(doctor, "/api/reports/lab/" + N(theirs) + "/whatsapp");
  EXPECT_EQ(no_mobile.status, 400);
  EXPECT_EQ(ErrorOf(no_mobile), "there is no mobile number on record to message");
  EXPECT_TRUE(AccessLog(landline).empty());
  // Consent is checked at each send. This order already has a message from before, and sending it
  // again is still refused.
  t->Exec("UPDATE patients SET whatsapp_consent_at = NULL WHERE id = ?", {asha});
  auto refused = Post(doctor, "/api/reports/lab/" + N(order) + "/whatsapp");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "this patient has not agreed to WhatsApp messages \u2014 phone them instead");

  // The repeated sends of the lab report are logged each time, even the one that left the queued
  // message alone. The refused send adds nothing.
  EXPECT_EQ(AccessLog(asha), (std::vector<std::string>{"export Lab report sent on WhatsApp",
                                                       "export Lab report sent on WhatsApp",
                                                       "export Lab report sent on WhatsApp",
                                                       "export Radiology report sent on WhatsApp"}));
}

// The client reports here that it has printed or downloaded a report, and the access log is what
// the test is after.
TEST_P(ViewerRoutesTest, PrintsAndDownloadsAreLogged) {
  const int64_t order = LabOrder(Visit(asha, Day(0)), "CBC");
  const int64_t study = Study(Visit(asha, Day(0)), asha, "X-ray chest", "reported");
  // A download is logged as "export". False, or a body without the field, is logged as "print".
  // The log expected at the end follows the order of these rows.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/reports/lab/" + N(order) + "/printed", R"({"download":true})"},
      {"/api/reports/lab/" + N(order) + "/printed", R"({"download":false})"},
      {"/api/reports/radiology/" + N(study) + "/printed", "{}"},
  };
  for (const auto& c : cases) {
    auto r = Post(lab, c.path, c.body);
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
    // The whole body is compared, including the newline at its end.
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << c.path;
  }
  EXPECT_EQ(AccessLog(asha),
            (std::vector<std::string>{"export Lab report", "print Lab report", "print Radiology report"}));
}

// Goes through bad kinds, bad ids, bad bodies and missing records, and then checks that none of
// them left a trace.
TEST_P(ViewerRoutesTest, Refusals) {
  const int64_t order = LabOrder(Visit(asha, Day(0)), "CBC");
  // Written by hand to get an order that is not a lab test. Its id is real, so the lab route has
  // to look at the kind as well as at the id.
  t->Exec(
      "INSERT INTO orders (visit_id, kind, description, status, released_at) "
      "VALUES (?, 'procedure', 'Dressing', 'in_queue', CURRENT_TIMESTAMP)",
      {Visit(asha, Day(0))});
  // Takes the highest id, so it must run straight after the insert, before another order is added.
  const int64_t dressing = t->Int("SELECT MAX(id) FROM orders");
  // Both sendable: a minus sign on the path must not reach the other kind.
  const int64_t study = Study(Visit(asha, Day(0)), asha, "X-ray chest", "reported");
  // The negative ids matter because a study's message is stored under minus its id: "lab/-7" could
  // otherwise pass for study 7, and "radiology/-7" for order 7. The longest number is the smallest
  // 64-bit integer, which has no positive counterpart, so it has to be refused before its sign is
  // turned. An unknown kind answers 404 when viewing or sending but 400 when reporting a print,
  // and a "download" that is text and not true or false is a body that cannot be read.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/reports/xray/" + N(order), "", 404, "That report could not be found."},
      {"GET", "/api/reports/lab/abc", "", 404, "That report could not be found."},
      {"POST", "/api/reports/xray/" + N(order) + "/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/lab/1x/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/lab/-" + N(study) + "/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/radiology/-" + N(order) + "/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/radiology/-9223372036854775808/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/lab/0/whatsapp", "", 404, "That report could not be found."},
      {"POST", "/api/reports/xray/" + N(order) + "/printed", "{}", 400, "That could not be read."},
      {"POST", "/api/reports/lab/999999/printed", R"({"download":true})", 404, "That record no longer exists."},
      {"POST", "/api/reports/lab/" + N(order) + "/printed", "{", 400, "That could not be read."},
      {"POST", "/api/reports/lab/" + N(order) + "/printed", R"({"download":"yes"})", 400,
       "That could not be read."},
      {"GET", "/api/reports/lab/999999", "", 404, "That record no longer exists."},
      {"GET", "/api/reports/lab/" + N(dressing), "", 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? Get(desk, c.path) : Post(desk, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.method << " " << c.path;
  }
  // A refused request neither logs an access nor queues a message, even where it named one of
  // Asha's real records.
  EXPECT_TRUE(AccessLog(asha).empty());
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages"), 0);

  // Another clinic's order exists in the same hosted database, yet the answer is a plain 404, as
  // for an id that does not exist.
  if (GetParam() == Engine::kPostgres) {
    auto r = Get(desk, "/api/reports/lab/" + N(t->AddForeignClinic().lab_order));
    EXPECT_EQ(r.status, 404) << r.body;
  }
}

// Covers the same ground as the lab report for studies: how the earlier one is found, the files,
// and which states can be viewed or sent.
TEST_P(ViewerRoutesTest, RadiologyReports) {
  // Two rate items of one modality. The earlier study gets the portable one and the current study
  // the other, so a match on the rate item alone would find nothing.
  const int64_t chest = t->AddRateItem("T-XR", "X-ray chest PA", "procedure", "none", 40000, 0, "xray");
  const int64_t portable = t->AddRateItem("T-XRP", "X-ray chest portable", "procedure", "none", 60000, 0, "xray");
  const int64_t visit = Visit(asha, Day(-40), doctor_id);
  // Another rate item, but the same modality and description: alike.
  const int64_t older = Study(visit, asha, "X-ray chest", "reported", "Old healed lesion");
  t->Exec("UPDATE radiology_studies SET rate_item_id = ? WHERE id = ?", {portable, older});
  Study(visit, asha, "X-ray chest", "waiting");  // not reported: never the previous
  const int64_t now = Study(Visit(asha, Day(0), doctor_id), asha, "X-ray chest", "reported", "No active disease");
  // Fills in the parts of a finished study that the helper's call does not give: who ordered and
  // reported it, its number, the findings and both times.
  t->Exec(
      "UPDATE radiology_studies SET rate_item_id = ?, ordered_by = ?, reported_by = ?, number = 'RD-7', "
      "findings = 'Lungs clear', taken_at = ?, reported_at = ? WHERE id = ?",
      {chest, doctor_id, doctor_id, Now(), Now(), now});
  // The stored path and the original name differ, so the checks below can tell which of the two
  // the viewer shows. The capital letters of the extension must not keep the file from being an
  // image.
  t->Exec(
      "INSERT INTO radiology_files (study_id, stored_path, original_name, attached_by) "
      "VALUES (?, 'x.jpg', 'film.JPG', ?)",
      {now, lab_id});

  const json::Value v = View("radiology", now);
  EXPECT_EQ(TextAt(v, "kind"), "radiology");
  EXPECT_EQ(IntAt(v, "patientId"), asha);
  EXPECT_EQ(TextAt(v, "ageSex"), "34 F");
  EXPECT_EQ(TextAt(v, "title"), "X-ray chest");
  EXPECT_EQ(TextAt(v, "orderedBy"), "Dr Rao");
  EXPECT_EQ(TextAt(v, "signedBy"), "Dr Rao");
  // Taken and reported today, and printed from the drawer as shown: each
  // with its full date, on the 24-hour clock.
  for (const char* key : {"signedAt", "date"}) {
    const std::string at = TextAt(v, key);
    EXPECT_TRUE(at.starts_with(timeutil::Format(Clock::System().Now(), "2 Jan 2006, "))) << key << " " << at;
    EXPECT_FALSE(at.ends_with(" AM") || at.ends_with(" PM")) << key << " " << at;
    // The time itself is not known, but its length is. With today's date in front, a text of equal
    // length has no room for seconds or an AM or PM mark.
    EXPECT_EQ(at.size(), timeutil::Format(Clock::System().Now(), "2 Jan 2006, 15:04").size()) << key << " " << at;
  }
  EXPECT_EQ(TextAt(v, "status"), "reported");
  EXPECT_EQ(TextAt(v, "number"), "RD-7");
  EXPECT_EQ(TextAt(v, "modality"), "xray");
  EXPECT_EQ(TextAt(v, "findings"), "Lungs clear");
  EXPECT_EQ(TextAt(v, "impression"), "No active disease");
  EXPECT_EQ(v.Find("values"), nullptr);
  const auto& files = v.Find("files")->items();
  // Asserted because the first file is indexed below.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(TextAt(files[0], "name"), "film.JPG");
  EXPECT_EQ(TextAt(files[0], "type"), "image");
  EXPECT_EQ(TextAt(files[0], "by"), "Lalit");
  // The address is built from the study and the file, and does not give away the stored path.
  EXPECT_EQ(TextAt(files[0], "url"), "/api/radiology/" + N(now) + "/images/1");
  EXPECT_TRUE(v.Find("canSend")->boolean());
  ASSERT_NE(v.Find("previous"), nullptr);
  EXPECT_EQ(IntAt(*v.Find("previous"), "id"), older);
  EXPECT_EQ(TextAt(*v.Find("previous"), "impression"), "Old healed lesion");

  // Read by the ordering doctor: nobody signed, and nothing to send.
  const int64_t read = Study(Visit(asha, Day(0)), asha, "X-ray knee", "done");
  // A study marked "done" can be viewed, with its signing fields present but empty. The send below
  // is answered 404, since there is no written report to send.
  const json::Value done = View("radiology", read);
  EXPECT_EQ(TextAt(done, "status"), "done");
  EXPECT_EQ(TextAt(done, "signedBy", "absent"), "");
  EXPECT_EQ(TextAt(done, "signedAt", "absent"), "");
  auto send = Post(desk, "/api/reports/radiology/" + N(read) + "/whatsapp");
  EXPECT_EQ(send.status, 404) << send.body;

  // Still on the worklist, or no study at all.
  const int64_t waiting = Study(Visit(asha, Day(0)), asha, "X-ray hand", "waiting");
  // The study exists but is not ready to be viewed, so the answer is a 400 with its own message.
  // The 404 is kept for an id without a study.
  auto r = Get(desk, "/api/reports/radiology/" + N(waiting));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r), "that study is not at that step any more \u2014 the worklist has moved on");
  r = Get(desk, "/api/reports/radiology/999999");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(ErrorOf(r), "That record no longer exists.");

  // Two successful views make the two lines. The refused send, the waiting study and the unknown
  // id add none.
  EXPECT_EQ(AccessLog(asha), (std::vector<std::string>{"view Radiology report", "view Radiology report"}));
}

// Calls the function directly and needs no database, so it is a plain test that does not run once
// per engine.
TEST(ViewerFiles, TypeByExtension) {
  // The extension is what follows the last dot of the last path part, in either case. In "a.b/c"
  // and "dir.png\file" the dot belongs to a folder, so neither has an extension, and "trailing."
  // has an empty one.
  struct Case {
    std::string name, type;
  } cases[] = {{"scan.JPG", "image"}, {"photo.webp", "image"},    {"report.pdf", "pdf"},
               {"notes.txt", "other"}, {"README", "other"},       {"a.b/c", "other"},
               {"x.PDF", "pdf"},       {"dir.png\\file", "other"}, {"trailing.", "other"}};
  for (const auto& c : cases) EXPECT_EQ(service::FileType(c.name), c.type) << c.name;
}

// A clinic upgraded over values as the releases before left them: a
// glucose filed from an HL7 run without the range the analyser sent the
// wrong way round (110-70), and a potassium called in to the doctor whose
// flag the earlier form of the upgrade cleared (it judged it by another
// analyser's limit above 8). After the upgrade the report view and the
// doctor's results read them as the same values filed today would.
TEST_P(ViewerRoutesTest, AnUpgradeShowsWhatTheRunSentAndWhatTheDoctorWasTold) {
  const int64_t glucose_test = t->AddRateItem("T-GLU", "Glucose", "lab", "lab", 10000);
  const int64_t potassium_test = t->AddRateItem("T-K", "Potassium", "lab", "lab", 10000);
  // Two analysers share the code K with different upper limits, 8 and 6.5. A potassium of 7.4 lies
  // between them, so it is high just by the limit of the analyser that ran it, which is the second
  // one.
  const int64_t old_chemistry =
      Insert("INSERT INTO analysers (name, protocol, port) VALUES ('Old chemistry', 'hl7', 0)", {});
  const int64_t chemistry =
      Insert("INSERT INTO analysers (name, protocol, port) VALUES ('Chemistry', 'hl7', 0)", {});
  // Glucose gets no panic limit, so its flag has to come from the range sent with the run.
  t->Exec(
      "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte, panic_high) VALUES "
      "(?, 'K', ?, 'Potassium', 8), (?, 'K', ?, 'Potassium', 6.5), (?, 'GLU', ?, 'Glucose', NULL)",
      {old_chemistry, potassium_test, chemistry, potassium_test, chemistry, glucose_test});
  const int64_t visit = Visit(asha, Day(-40), doctor_id);
  // Each test from its own sample, filed from a verified run of Chemistry.
  auto filed = [&](const std::string& test, int64_t item, const std::string& code, const std::string& text,
                   const std::string& unit, store::Value run_low, store::Value run_high) {
    // The rows are added in the order in which they refer to each other: the sample before the
    // order and the run that name it, and each run or result before its values.
    const int64_t order = LabOrder(visit, test, item);
    const int64_t sample = Insert("INSERT INTO lab_samples (number, visit_id, patient_id) VALUES (?, ?, ?)",
                                  {"S-" + code, visit, asha});
    t->Exec("UPDATE orders SET sample_id = ? WHERE id = ?", {sample, order});
    const int64_t run = Insert(
        "INSERT INTO analyser_runs (analyser_id, sample_number, sample_id, status, verified_by) "
        "VALUES (?, ?, ?, 'verified', ?)",
        {chemistry, "S-" + code, sample, lab_id});
    // The run keeps the limits exactly as the analyser sent them, even the wrong way round. This
    // is the source the upgrade can go back to.
    t->Exec(
        "INSERT INTO analyser_values (run_id, code, value_num, value_text, unit, ref_low, ref_high) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {run, code, std::stod(text), text, unit, run_low, run_high});
    const int64_t result =
        Insert("INSERT INTO lab_results (order_id, entered_by, completed_at) VALUES (?, ?, ?)",
               {order, lab_id, Now()});
    // The filed value has no limits and an empty flag, which is the state the upgrade has to mend.
    t->Exec(
        "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, value_text, unit, flag) "
        "VALUES (?, ?, ?, ?, ?, '')",
        {result, test, std::stod(text), text, unit});
    return order;
  };
  // Low 110 and high 70, as sent. Potassium on the next line gets no limits at all, so no range
  // can explain its flag.
  const int64_t glucose = filed("Glucose", glucose_test, "GLU", "60", "mg/dL", 110.0, 70.0);
  const int64_t potassium = filed("Potassium", potassium_test, "K", "7.4", "mmol/L", {}, {});
  // The record of the call to the doctor, made for the same order and analyte with the value as it
  // was told.
  t->Exec(
      "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by) "
      "VALUES (?, 'Potassium', '7.4 mmol/L', 'Dr Rao', ?)",
      {potassium, lab_id});

  // The upgrade runs again over them, as at the first start of this release.
  const bool hosted = GetParam() == Engine::kPostgres;
  // On PostgreSQL the schema is changed through its owner's connection, while on SQLite the
  // ordinary connection serves for both.
  store::DB& owner_db = hosted ? *t->schema_owner() : *t->db;
  // Forgetting the version makes the migration count as not yet applied. Its number differs
  // between the engines, so the name is put together from the engine's own number and the shared
  // ending.
  ASSERT_TRUE(owner_db
                  .Exec(Ctx(), "DELETE FROM schema_migrations WHERE version = ?",
                        {std::string(hosted ? "0045" : "0060") + "_lab_flags_by_their_run"})
                  .ok());
  auto applied =
      store::Migrate(Ctx(), owner_db, embedded::store_migrations(), hosted ? "postgres" : "sqlite");
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  // Exactly one migration ran, so the changes read below come from that one and not from others.
  ASSERT_EQ(applied->size(), 1u);

  const json::Value report = View("lab", glucose);
  const auto& values = report.Find("values")->items();
  ASSERT_EQ(values.size(), 1u) << report.Dump();
  // The limits come out in the right order, 70 to 110, and 60 lies below 70, hence the low flag.
  // The fallback of -1 makes a missing number fail the check without throwing.
  EXPECT_EQ(values[0].Find("value")->AsDouble().value_or(-1), 60);
  EXPECT_EQ(values[0].Find("refLow")->AsDouble().value_or(-1), 70);
  EXPECT_EQ(values[0].Find("refHigh")->AsDouble().value_or(-1), 110);
  EXPECT_EQ(TextAt(values[0], "flag"), "low");
  const json::Value called = View("lab", potassium);
  ASSERT_EQ(called.Find("values")->items().size(), 1u) << called.Dump();
  // 7.4 is above the 6.5 of the analyser that ran it, though still below the 8 of the other one.
  EXPECT_EQ(TextAt(called.Find("values")->items()[0], "flag"), "high");

  auto r = Get(doctor, "/api/doctor/results");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<int64_t, std::string> flags;
  const json::Value results = Parse(r.body);
  // Keyed by order, so the check does not depend on the order of the list. A result missing from
  // the reply gives an empty flag below, and the comparison fails.
  for (const json::Value& s : results.Find("results")->items()) flags[IntAt(s, "orderId")] = TextAt(s, "flag");
  EXPECT_EQ(flags[glucose], "low");
  EXPECT_EQ(flags[potassium], "high");
}

// Covers the tests declared with TEST_P. The file type test runs once, outside this list.
INSTANTIATE_TEST_SUITE_P(Engines, ViewerRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
