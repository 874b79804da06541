// The radiology room through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition): the worklist, the take-in's checks in
// their order, the taken step, drafts and signing, the printable report,
// images, templates, and the routes' own sentences.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "radiology_route_fixture.h"
#include "service/system/uploads.h"
#include "store/db.h"

namespace corv::radiologytest {
namespace {

namespace fs = std::filesystem;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// The one sentence shared by the take-in, the taken step, the report and the printable report when
// the study's status does not fit the request. Tests compare it whole, so a change of wording in
// the service has to be made here as well.
constexpr const char* kMovedOn = "that study is not at that step any more — the worklist has moved on";

class StudyRoutesTest : public RadiologyRoutes {
 protected:
  // The worklist's studies by id.
  std::map<int64_t, json::Value> Worklist(const std::string& cookie) {
    auto r = Get(cookie, "/api/radiology");
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<int64_t, json::Value> out;
    // Held in a named value because the loop walks items that live inside it; the rows are copied
    // into the map before it goes.
    const json::Value v = Parse(r.body);
    for (const json::Value& s : v.Find("studies")->items()) out[IntAt(s, "id")] = s;
    return out;
  }
  // Times written straight into the table must have the same text form as the service's own, or
  // comparing and parsing them would not work.
  std::string Stored(Time t) { return store::SQLTime(t); }
};

TEST_P(StudyRoutesTest, WorklistShowsTheRoomsWorkAndTodaysFinishedOnes) {
  const Time now = Clock::System().Now();
  // The day's edge is the local midnight, so the rows below are placed minutes on either side of
  // it.
  const Time midnight = timeutil::LocalMidnight(timeutil::LocalDate(now));
  const int64_t waiting = NewStudy("xray");
  const int64_t unpaid = NewStudy("xray", {}, false);
  const int64_t in_room = InRoom("usg");
  const int64_t reported_today = NewStudy("xray");
  const int64_t done_yesterday = NewStudy("xray");
  const int64_t reported_yesterday_taken_today = NewStudy("xray");
  const int64_t cancelled = NewStudy("xray");
  // Released 90 s ago: one whole minute of waiting.
  t->Exec("UPDATE radiology_studies SET released_at = ? WHERE id = ?",
          {Stored(now - std::chrono::seconds(90)), waiting});
  // Taken at 23:00 the day before and reported at 00:01 today: it counts as today's work.
  t->Exec(
      "UPDATE radiology_studies SET status = 'reported', taken_at = ?, reported_at = ? WHERE id = ?",
      {Stored(midnight - std::chrono::hours(1)), Stored(midnight + std::chrono::minutes(1)), reported_today});
  // A film that is done without a report has no report time, so its take-in time, 23:59 the day
  // before, puts it off the list.
  t->Exec("UPDATE radiology_studies SET status = 'done', taken_at = ? WHERE id = ?",
          {Stored(midnight - std::chrono::minutes(1)), done_yesterday});
  // The report's time decides, not the take-in's.
  t->Exec("UPDATE radiology_studies SET status = 'reported', taken_at = ?, reported_at = ? WHERE id = ?",
          {Stored(midnight + std::chrono::minutes(5)), Stored(midnight - std::chrono::minutes(5)),
           reported_yesterday_taken_today});
  t->Exec("UPDATE radiology_studies SET status = 'cancelled' WHERE id = ?", {cancelled});

  auto list = Worklist(receptionist);
  // Four of the seven studies must be missing: the unpaid one, the two finished yesterday and the
  // cancelled one. The size check then leaves room for the other three and nothing else.
  EXPECT_EQ(list.count(unpaid), 0u);
  EXPECT_EQ(list.count(done_yesterday), 0u);
  EXPECT_EQ(list.count(reported_yesterday_taken_today), 0u);
  EXPECT_EQ(list.count(cancelled), 0u);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(TextAt(list[waiting], "status"), "waiting");
  EXPECT_EQ(IntAt(list[waiting], "waitingMinutes"), 1);
  EXPECT_EQ(TextAt(list[waiting], "ageSex"), "30 F");
  EXPECT_EQ(TextAt(list[waiting], "orderedBy"), "Dev");
  EXPECT_EQ(IntAt(list[waiting], "orderedById"), dev_id);
  EXPECT_EQ(TextAt(list[waiting], "description"), "X-ray chest PA");
  EXPECT_TRUE(BoolAt(list[waiting], "asksPregnancy"));
  // Find gives null for an absent member, so an X-ray's row has no formF at all, while files is an
  // array even when nothing is attached.
  EXPECT_EQ(list[waiting].Find("formF"), nullptr);
  EXPECT_TRUE(list[waiting].Find("files")->is_array());
  EXPECT_EQ(TextAt(list[in_room], "status"), "in_room");
  EXPECT_EQ(TextAt(list[in_room], "takenBy"), "Dev");
  EXPECT_FALSE(TextAt(list[in_room], "takenAt").empty());
  EXPECT_EQ(IntAt(list[in_room], "waitingMinutes"), 0);
  EXPECT_EQ(TextAt(list[reported_today], "status"), "reported");

  // Under a minute of waiting is still 0 minutes (58 s: the stored form
  // drops the fraction, and the request takes its own moment).
  t->Exec("UPDATE radiology_studies SET released_at = ? WHERE id = ?",
          {Stored(Clock::System().Now() - std::chrono::seconds(58)), waiting});
  EXPECT_EQ(IntAt(Worklist(lab)[waiting], "waitingMinutes"), 0);
}

// A study still open from an earlier day's visit is marked with that day,
// as the queues mark their rows; today's are not.
TEST_P(StudyRoutesTest, WorklistMarksAStudyOfAnEarlierDayWithItsDay) {
  // Taken once, so the dates written and the dates expected are worked out from the same day.
  const Date today = timeutil::LocalDate(Clock::System().Now());
  struct Case {
    const char* what;
    std::string status;
    int days_back;
  } cases[] = {
      {"waiting since yesterday", "waiting", 1},
      {"in the room since three days back", "in_room", 3},
      {"to report from yesterday", "to_report", 1},
      {"waiting since today", "waiting", 0},
  };
  std::vector<int64_t> studies;
  for (const Case& c : cases) {
    const int64_t study = NewStudy("xray");
    // The status is written directly, which reaches steps such as to_report without going through
    // the room's checks.
    t->Exec("UPDATE radiology_studies SET status = ? WHERE id = ?", {c.status, study});
    // The day comes from the visit's token date and not from the study's own times, so the visit
    // is the row to move back.
    t->Exec("UPDATE visits SET token_date = ? WHERE id = (SELECT visit_id FROM radiology_studies WHERE id = ?)",
            {today.Add(0, 0, -c.days_back).String(), study});
    studies.push_back(study);
  }
  auto list = Worklist(lab);
  for (size_t i = 0; i < studies.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(list.count(studies[i]), 1u) << c.what;
    // The third argument is what TextAt returns when the member is missing. It tells a row without
    // tokenDate from one with an empty text: 0 days back expects "absent", 3 days back expects the
    // date three days before today.
    EXPECT_EQ(TextAt(list[studies[i]], "tokenDate", "absent"),
              c.days_back == 0 ? "absent" : today.Add(0, 0, -c.days_back).String())
        << c.what;
  }
}

TEST_P(StudyRoutesTest, TakeInRefusesInItsOrder) {
  const int64_t unpaid = NewStudy("usg", {}, false);
  const int64_t scan = NewStudy("usg");
  const int64_t xray = NewStudy("xray");
  // The cases follow the order of the checks: the study's step, the answer, a doctor who reports,
  // the PCPNDT listing, then Form F. Callers are chosen to fail a later check too. Nina with no
  // answer on an unpaid scan would fail three, and must be told about the step; on the paid scan
  // she must be told about the answer. The X-ray skips the staff checks and asks for the ordering
  // doctor's agreement instead.
  struct Case {
    const char* what;
    int64_t study;
    std::string cookie, pregnant;
    bool agreed;
    std::string error;
  } cases[] = {
      {"not yet paid", unpaid, nina, "", false, kMovedOn},
      {"no answer, before any staff check", scan, nina, "", false, "ask first: could she be pregnant?"},
      {"an answer the room does not know", scan, dev, "maybe", false, "ask first: could she be pregnant?"},
      {"scan by someone who does not report, though not pregnant", scan, lab, "no", false,
       "an ultrasound is done by a doctor who reports scans"},
      {"reporting but not listed", scan, ravi, "yes", false,
       "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"},
      {"listed, but no Form F", scan, dev, "unsure", false,
       "Form F must be complete before this scan starts"},
      {"X-ray of a woman who may be pregnant", xray, lab, "unsure", false,
       "she may be pregnant: ask the ordering doctor before taking the X-ray"},
  };
  for (const Case& c : cases) {
    // The same scan goes through five refusals in a row, so a refusal that moved it would make the
    // next case fail with the wrong sentence.
    auto r = TakeIn(c.cookie, c.study, c.pregnant, c.agreed);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), c.error) << c.what;
  }
  // The refused scan kept its answer, so the room sees that it needs its
  // Form F; nothing else moved.
  auto list = Worklist(lab);
  // The last answer given for the scan was Dev's "unsure", refused for want of the form, and that
  // is the one read back here.
  EXPECT_EQ(TextAt(list[scan], "status"), "waiting");
  EXPECT_EQ(TextAt(list[scan], "pregnant"), "unsure");
  EXPECT_TRUE(BoolAt(list[scan], "needsFormF"));
  // The X-ray's refusal, unlike the scan's, leaves no answer behind; it has to be sent again
  // together with the agreement.
  EXPECT_EQ(TextAt(list[xray], "pregnant"), "");

  // With the ordering doctor's agreement the X-ray goes in, by anyone.
  auto agreed = TakeIn(lab, xray, "unsure", true);
  ASSERT_EQ(agreed.status, 200) << agreed.body;
  EXPECT_EQ(TextAt(Parse(agreed.body), "status"), "in_room");
  EXPECT_EQ(TextAt(Parse(agreed.body), "takenBy"), "Lata");
  // A second take-in finds it moved on.
  EXPECT_EQ(ErrorOf(TakeIn(lab, xray, "unsure", true)), kMovedOn);

  // Once the form is filed the same take-in succeeds.
  ASSERT_EQ(FileFormF(scan).status, 200);
  auto in = TakeIn(dev, scan, "unsure");
  ASSERT_EQ(in.status, 200) << in.body;
  // The answer is still "unsure", but the filed form has met the need, so the flag goes off.
  EXPECT_FALSE(BoolAt(Parse(in.body), "needsFormF"));
}

TEST_P(StudyRoutesTest, WhoIsAskedAboutPregnancy) {
  // The asked ages run from 12 to 50, both included, and an unknown age counts as inside them. An
  // empty sex follows the same ages as "female"; "male" and "other" are not asked at any age tried
  // here.
  struct Case {
    const char* what;
    Patient who;
    bool asked;
  } cases[] = {
      {"woman of 50", {"female", 50}, true},
      {"woman of 12", {"female", 12}, true},
      {"woman of unknown age", {"female", std::nullopt}, true},
      {"woman of 51", {"female", 51}, false},
      {"girl of 11", {"female", 11}, false},
      {"man", {"male", 30}, false},
      {"sex recorded as other", {"other", 30}, false},
      // A patient known only from a booking: asked as a woman would be.
      {"sex not recorded", {"", 30}, true},
      {"sex and age not recorded", {"", std::nullopt}, true},
      {"sex not recorded, 60", {"", 60}, false},
  };
  for (const Case& c : cases) {
    // The lab technician sends no agreement, so a "yes" that counted would be refused. A man of 30
    // sent in with "yes" must therefore get 200 and an empty answer, which shows that it was
    // ignored.
    const int64_t study = NewStudy("xray", c.who);
    // "no" goes in without the doctor's agreement; an answer that is not
    // asked for is dropped.
    auto r = TakeIn(lab, study, c.asked ? "no" : "yes");
    ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(BoolAt(Parse(r.body), "asksPregnancy"), c.asked) << c.what;
    EXPECT_EQ(TextAt(Parse(r.body), "pregnant"), c.asked ? "no" : "") << c.what;
  }
}

// An obstetric scan of a patient whose sex was never recorded is held to
// Form F as a woman's would be, and the form files with her age.
TEST_P(StudyRoutesTest, AScanOfAPatientOfUnrecordedSexWaitsForItsForm) {
  // Neither sex nor age is on record, and both gaps lead to the question being asked.
  const int64_t scan = NewStudy("usg", {"", std::nullopt});
  EXPECT_TRUE(BoolAt(Worklist(dev)[scan], "asksPregnancy"));
  EXPECT_EQ(ErrorOf(TakeIn(dev, scan, "")), "ask first: could she be pregnant?");
  EXPECT_EQ(ErrorOf(TakeIn(dev, scan, "yes")), "Form F must be complete before this scan starts");
  // The refused "yes" was kept, and it is what makes the study need its form.
  EXPECT_TRUE(BoolAt(Worklist(dev)[scan], "needsFormF"));
  // The usual form body has no ageYears and this patient has no age on record, so the test
  // supplies 29 itself.
  auto filed = FileFormF(scan, "\"ageYears\":29");
  ASSERT_EQ(filed.status, 200) << filed.body;
  auto in = TakeIn(dev, scan, "yes");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_FALSE(BoolAt(Parse(in.body), "needsFormF"));
}

TEST_P(StudyRoutesTest, XrayIsTakenThenReportedAndSigned) {
  // The two modalities take different paths. An X-ray goes from in_room to to_report and then
  // reported; a scan goes from in_room to reported, with its report written while the patient is
  // still in the room.
  const int64_t xray = InRoom("xray");
  const int64_t scan = InRoom("usg");
  // An X-ray in the room has no report yet; a scan has no taken step.
  EXPECT_EQ(ErrorOf(Report(dev, xray, "Clear lungs", "Normal", true)), kMovedOn);
  EXPECT_EQ(ErrorOf(Post(lab, "/api/radiology/" + N(scan) + "/taken")), kMovedOn);

  auto taken = Post(lab, "/api/radiology/" + N(xray) + "/taken");
  ASSERT_EQ(taken.status, 200) << taken.body;
  EXPECT_EQ(TextAt(Parse(taken.body), "status"), "to_report");
  // The first call moved the film to to_report, so repeating it is refused rather than accepted
  // quietly.
  EXPECT_EQ(ErrorOf(Post(lab, "/api/radiology/" + N(xray) + "/taken")), kMovedOn);

  // Drafts: empty texts allowed, never a change of status; trimmed.
  for (int64_t study : {xray, scan}) {
    auto draft = Report(dev, study, "", "", false);
    ASSERT_EQ(draft.status, 200) << draft.body;
    // Ravi carries on the draft that Dev began: a draft is not tied to the doctor who started it.
    draft = Report(ravi, study, "  Clear lungs  ", "", false);
    ASSERT_EQ(draft.status, 200) << draft.body;
    EXPECT_EQ(TextAt(Parse(draft.body), "findings"), "Clear lungs");
    // The report number is given at signing, so a draft has none.
    EXPECT_EQ(TextAt(Parse(draft.body), "number"), "");
  }
  // Two drafts later both studies stand where they were, the X-ray waiting for its report and the
  // scan in the room.
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies WHERE id = ?", {xray}), "to_report");
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies WHERE id = ?", {scan}), "in_room");

  // The film is now at the right step, so these refusals come from the person or the text. Being a
  // doctor is not enough: Nina lacks the reporting flag and may not save even a draft.
  EXPECT_EQ(ErrorOf(Report(lab, xray, "Clear lungs", "Normal", true)),
            "reports are written by a doctor who reports X-rays and scans");
  EXPECT_EQ(ErrorOf(Report(nina, xray, "Clear lungs", "Normal", false)),
            "reports are written by a doctor who reports X-rays and scans");
  // The single space is trimmed to nothing, so the impression counts as missing. A draft with the
  // same text would be saved.
  EXPECT_EQ(ErrorOf(Report(dev, xray, "Clear lungs", " ", true)),
            "a signed report has findings and an impression");

  auto signed_ = Report(ravi, xray, "Clear lungs", "Normal chest", true);
  ASSERT_EQ(signed_.status, 200) << signed_.body;
  const json::Value s = Parse(signed_.body);
  EXPECT_EQ(TextAt(s, "status"), "reported");
  // The number is 20 characters long, "RD-" and 17 more; a change in its format shows up here.
  EXPECT_EQ(TextAt(s, "number").substr(0, 3), "RD-");
  EXPECT_EQ(TextAt(s, "number").size(), 20u);
  EXPECT_EQ(TextAt(s, "reportedBy"), "Ravi");
  EXPECT_EQ(IntAt(s, "reportedById"), ravi_id);
  // Signed just now: its clock alone, as the client writes a time of today.
  EXPECT_EQ(TextAt(s, "reportedAt"),
            timeutil::Format(*store::ParseSQLTime(
                                 t->Text("SELECT reported_at FROM radiology_studies WHERE id = ?", {xray})),
                             "15:04"));
  // Even a draft is refused after signing, for another reporting doctor as well. The stored
  // impression is read afterwards to show that the refused text was not written.
  EXPECT_EQ(ErrorOf(Report(dev, xray, "Changed", "Changed", false)),
            "that report is signed and released; it is not edited");
  EXPECT_EQ(t->Text("SELECT impression FROM radiology_studies WHERE id = ?", {xray}), "Normal chest");

  // The scan is signed straight from the room.
  auto scan_signed = Report(dev, scan, "Single live foetus", "8 weeks", true);
  ASSERT_EQ(scan_signed.status, 200) << scan_signed.body;
  EXPECT_EQ(TextAt(Parse(scan_signed.body), "status"), "reported");
}

TEST_P(StudyRoutesTest, EachChangeIsAnnouncedToTheLab) {
  const int64_t scan = NewStudy("usg");
  // Payloads are compared as text, so the member's name and the compact form without spaces both
  // matter.
  const std::string changed = "lab/radiology_changed {\"studyId\":" + N(scan) + "}";
  // Billing and paying for the study have already sent messages to the lab; they are thrown away
  // so that the first step starts from an empty queue.
  Events();
  // The steps run in this order on one scan and lean on each other: the second take-in passes
  // because the form was filed, and the signature needs the scan in the room. A refused take-in, a
  // correction and a draft send nothing, while the signature sends two messages, the change first
  // and then the result.
  struct Step {
    const char* what;
    std::function<int()> act;
    std::vector<std::string> events;
  } steps[] = {
      {"a refused take-in", [&] { return TakeIn(dev, scan, "yes").status; }, {}},
      {"the Form F filed", [&] { return FileFormF(scan).status; }, {changed}},
      {"a correction",
       [&] { return Post(lab, "/api/radiology/" + N(scan) + "/form-f/note", R"({"note":"x"})").status; },
       {}},
      {"the take-in", [&] { return TakeIn(dev, scan, "yes").status; }, {changed}},
      {"an image", [&] { return Attach(scan, "scan.pdf", "%PDF").status; }, {changed}},
      {"a draft", [&] { return Report(dev, scan, "Live", "", false).status; }, {}},
      {"the signature",
       [&] { return Report(dev, scan, "Live", "8 weeks", true).status; },
       {changed, "lab/result_ready {\"studyId\":" + N(scan) + "}"}},
  };
  for (const Step& step : steps) {
    step.act();
    // Read as soon as the reply is back, without waiting, so a change has to be announced before
    // its request is answered.
    EXPECT_EQ(Events(), step.events) << step.what;
  }
}

TEST_P(StudyRoutesTest, FilmReadByTheOrderingDoctorTakesNoReport) {
  // Billed with the knee item, whose films are read by the ordering doctor.
  const int64_t knee = InRoom("xray", "ordering");
  auto taken = Post(lab, "/api/radiology/" + N(knee) + "/taken");
  ASSERT_EQ(taken.status, 200) << taken.body;
  // An ordinary X-ray would now be to_report; this one is finished once it is taken.
  EXPECT_EQ(TextAt(Parse(taken.body), "status"), "done");
  // Dev may write reports, so it is the study's step that refuses, for a signature and a draft
  // alike, and there is no document to print either.
  EXPECT_EQ(ErrorOf(Report(dev, knee, "Fine", "Fine", true)), kMovedOn);
  EXPECT_EQ(ErrorOf(Report(dev, knee, "Fine", "Fine", false)), kMovedOn);
  EXPECT_EQ(ErrorOf(Get(dev, "/api/radiology/" + N(knee) + "/report-doc")), kMovedOn);
}

TEST_P(StudyRoutesTest, ScanOfAPregnantWomanIsNotSignedWithoutItsForm) {
  const int64_t scan = InRoom("usg");
  // Marked pregnant after the take-in (the form page's own path): the
  // report waits for the form even with every text in place.
  t->Exec("UPDATE radiology_studies SET pregnant = 'yes' WHERE id = ?", {scan});
  // Signing checks the form again, with the take-in's own sentence. Without this second check, an
  // answer changed after a "no" at the door would let the report out with no form.
  EXPECT_EQ(ErrorOf(Report(dev, scan, "Live foetus", "8 weeks", true)),
            "Form F must be complete before this scan starts");
  // The form can still be filed once the scan is in the room, and the same report then goes
  // through.
  ASSERT_EQ(FileFormF(scan).status, 200);
  EXPECT_EQ(Report(dev, scan, "Live foetus", "8 weeks", true).status, 200);
}

TEST_P(StudyRoutesTest, OneStudyWithItsNoteAndItsAccessLog) {
  const int64_t study = NewStudy("xray");
  const int64_t visit = t->Int("SELECT visit_id FROM radiology_studies WHERE id = ?", {study});
  // The study's clinical text is made from the visit's first consultation, complaint and diagnosis
  // joined by a full stop and a space: "Cough for 3 weeks. Suspected TB".
  t->Exec("INSERT INTO consultations (visit_id, doctor_id, complaint, diagnosis) VALUES (?, ?, ?, ?)",
          {visit, dev_id, "Cough for 3 weeks", "Suspected TB"});
  // A second note on the same visit, which must not replace the first.
  t->Exec("INSERT INTO consultations (visit_id, doctor_id, complaint, diagnosis) VALUES (?, ?, ?, ?)",
          {visit, dev_id, "Later visit note", ""});

  // Read twice on purpose: each view adds its own row to the access log, so the count below must
  // be 2 and not 1.
  for (int i = 0; i < 2; ++i) {
    auto r = Get(lab, "/api/radiology/" + N(study));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "clinical"), "Cough for 3 weeks. Suspected TB");
  }
  // Shown, not stored, and not in the worklist.
  EXPECT_EQ(t->Text("SELECT clinical FROM radiology_studies WHERE id = ?", {study}), "");
  EXPECT_EQ(TextAt(Worklist(lab)[study], "clinical"), "");
  // The study was opened twice, and the worklist call just above shows this patient too but must
  // not add to the count.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE patient_id = ? AND action = 'view' AND "
                   "context = 'Radiology study'",
                   {PatientOf(study)}),
            2);
  // The worklist logs nothing.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE context LIKE 'Radiology%'"), 2);
}

TEST_P(StudyRoutesTest, PrintableReport) {
  const int64_t xray = InRoom("xray");
  ASSERT_EQ(Post(lab, "/api/radiology/" + N(xray) + "/taken").status, 200);
  t->Exec("UPDATE staff SET qualifications = 'MD Radiology', council_reg_no = 'KMC 4411' WHERE id = ?",
          {dev_id});
  // Not yet signed: no document.
  EXPECT_EQ(ErrorOf(Get(lab, "/api/radiology/" + N(xray) + "/report-doc")), kMovedOn);
  ASSERT_EQ(Report(dev, xray, "Clear", "Normal", true).status, 200);
  // Set before the X-ray's document is fetched, so the empty registration in it comes from the
  // modality and not from a setting still to be filled in.
  auto owner_set = Post(owner, "/api/settings/pcpndt", "{\"registration\":\"PNDT/KA/0042\"}");
  ASSERT_EQ(owner_set.status, 200) << owner_set.body;

  // A hosted clinic gets its letterhead at sign-up, which this database
  // skipped.
  if (t->Int("SELECT COUNT(*) FROM letterheads") == 0) {
    t->Exec(
        "INSERT INTO letterheads (name, is_default, clinic_name) VALUES ('Default', 1, 'Sunrise Clinic')");
  }
  // A letterhead that is not an id does not refuse the document; it still comes with a letterhead
  // that has a clinic name.
  auto doc = Get(receptionist, "/api/radiology/" + N(xray) + "/report-doc?letterhead=x");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const json::Value v = Parse(doc.body);
  EXPECT_EQ(TextAt(*v.Find("study"), "number").substr(0, 3), "RD-");
  EXPECT_EQ(TextAt(*v.Find("doctor"), "name"), "Dev");
  EXPECT_EQ(TextAt(*v.Find("doctor"), "qualifications"), "MD Radiology");
  EXPECT_EQ(TextAt(*v.Find("doctor"), "councilRegNo"), "KMC 4411");
  EXPECT_EQ(TextAt(*v.Find("doctor"), "role"), "");
  EXPECT_TRUE(v.Find("letterhead")->is_object());
  EXPECT_FALSE(TextAt(*v.Find("letterhead"), "clinicName").empty());
  // No signature image is stored for Dev in this test, so the member is left out rather than sent
  // empty.
  EXPECT_EQ(v.Find("signatureAssetId"), nullptr);
  // The paper's time is the whole instant, to be printed with its date on
  // the day of the report as on any other.
  EXPECT_EQ(TextAt(v, "reportedOn"),
            timeutil::RFC3339Local(*store::ParseSQLTime(
                t->Text("SELECT reported_at FROM radiology_studies WHERE id = ?", {xray}))));
  // An X-ray carries no centre registration; a scan does.
  EXPECT_EQ(TextAt(v, "centreRegistration", "absent"), "");
  // The document was asked for twice, but the first request was refused before signing, and a
  // refusal is not a view.
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM record_access WHERE action = 'view' AND context = 'Radiology report'"), 1);

  const int64_t scan = InRoom("usg");
  ASSERT_EQ(Report(dev, scan, "Live", "8 weeks", true).status, 200);
  auto scan_doc = Get(receptionist, "/api/radiology/" + N(scan) + "/report-doc");
  ASSERT_EQ(scan_doc.status, 200) << scan_doc.body;
  EXPECT_EQ(TextAt(Parse(scan_doc.body), "centreRegistration"), "PNDT/KA/0042");
}

TEST_P(StudyRoutesTest, ImagesAreStoredAndServed) {
  // The study is still waiting: an image may be attached before the take-in.
  const int64_t study = NewStudy("xray");
  // The extension is in capitals to show that case does not matter: the name is kept as sent, and
  // the type served below is still image/png.
  auto first = Attach(study, "chest.PNG", "png-bytes");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(BoolAt(Parse(first.body), "ok"));
  // The folder part of the sent name is dropped and the space is kept, so it is listed as "lateral
  // view.jpg".
  ASSERT_EQ(Attach(study, "../lateral view.jpg", "jpeg bytes!").status, 200);

  const json::Value read = Parse(Get(lab, "/api/radiology/" + N(study)).body);
  const auto& files = read.Find("files")->items();
  // Images are numbered from 1 in the order they were attached, and that number is what the image
  // route takes.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(IntAt(files[0], "number"), 1);
  EXPECT_EQ(TextAt(files[0], "name"), "chest.PNG");
  EXPECT_EQ(TextAt(files[0], "by"), "Lata");
  EXPECT_FALSE(TextAt(files[0], "when").empty());
  EXPECT_EQ(IntAt(files[1], "number"), 2);
  EXPECT_EQ(TextAt(files[1], "name"), "lateral view.jpg");
  // The size and a content hash of 64 characters are stored with each of the two files.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_files WHERE study_id = ? AND size_bytes > 0 AND "
                   "length(content_hash) = 64",
                   {study}),
            2);

  // A number below 1 or one that cannot be read falls back to the first image, so "0" and "abc"
  // both give the PNG. A number past the last, 3 of 2, is not found.
  struct Case {
    std::string n;
    int status;
    std::string body, type;
  } cases[] = {
      {"1", 200, "png-bytes", "image/png"},
      {"2", 200, "jpeg bytes!", "image/jpeg"},
      {"0", 200, "png-bytes", "image/png"},
      {"abc", 200, "png-bytes", "image/png"},
      {"3", 404, "", ""},
  };
  for (const Case& c : cases) {
    // Any signed-in role may load an image.
    auto r = Get(nurse, "/api/radiology/" + N(study) + "/images/" + c.n);
    ASSERT_EQ(r.status, c.status) << c.n << ": " << r.body;
    if (c.status != 200) {
      EXPECT_EQ(ErrorOf(r), "That record no longer exists.");
      continue;
    }
    EXPECT_EQ(r.body, c.body) << c.n;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    // Patient images must not stay in a browser's or a proxy's cache.
    EXPECT_EQ(r.Header("Cache-Control"), "private, no-store");
  }
  // ...but not the study itself.
  EXPECT_EQ(Get(nurse, "/api/radiology/" + N(study)).status, 403);

  // A file gone from the folder is not found.
  fs::remove(
      t->Text("SELECT stored_path FROM radiology_files WHERE study_id = ? ORDER BY id LIMIT 1", {study}));
  // The row is still in radiology_files; the missing file alone turns the answer into 404.
  EXPECT_EQ(Get(lab, "/api/radiology/" + N(study) + "/images/1").status, 404);
}

TEST_P(StudyRoutesTest, ImageRefusalsLeaveNoFile) {
  const int64_t study = NewStudy("xray");
  auto gif = Attach(study, "scan.gif", "GIF89a");
  EXPECT_EQ(gif.status, 400);
  // The refusal names the extension it did not accept, so the user can see what was wrong.
  EXPECT_NE(ErrorOf(gif).find(".gif"), std::string::npos) << gif.body;
  // The route looks for the field "file"; a good image under another name counts as none chosen.
  EXPECT_EQ(ErrorOf(Attach(study, "scan.png", "bytes", "other")), "Choose an image or PDF to attach.");
  EXPECT_EQ(ErrorOf(Attach(study, "empty.png", "")), "that file is empty");
  // No study has this id, and the answer is 404 rather than a complaint about the file.
  auto unknown = Attach(999999, "scan.png", "bytes");
  EXPECT_EQ(unknown.status, 404);

  // Between 25 and 26 MiB the upload check answers; past 26 MiB the body
  // is not read at all.
  auto big = Attach(study, "big.png", std::string(service::kMaxUploadBytes + 1, 'x'));
  // One byte over the limit, which the upload check sees and explains.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(ErrorOf(big), "that file is too large — keep reports under 25 MB");
  auto huge = Attach(study, "huge.png", std::string(26 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(huge.status, 400);
  // With the body unread there is no file field to find, so the sentence is the one for no file
  // chosen and not the one about size.
  EXPECT_EQ(ErrorOf(huge), "Choose an image or PDF to attach.");

  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_files"), 0);
  // The folder may not have been made yet, as nothing was accepted in this test; missing and empty
  // both mean that no file was left.
  EXPECT_TRUE(!fs::exists(images_dir) || fs::is_empty(images_dir));
}

TEST_P(StudyRoutesTest, Templates) {
  auto save = [&](const std::string& body) { return Post(dev, "/api/radiology/templates", body); };
  // The spaces around the name are trimmed before it is stored, so the list below shows "Chest
  // normal".
  ASSERT_EQ(
      save(R"({"modality":"xray","name":" Chest normal ","findings":"Clear lungs","impression":""})").status,
      200);
  // The same name is free again under another modality: names must differ within one modality, not
  // across them.
  ASSERT_EQ(
      save(R"({"modality":"usg","name":"Chest normal","findings":"","impression":"No effusion"})").status,
      200);
  ASSERT_EQ(
      save(R"({"modality":"xray","name":"Abdomen","findings":"Gas pattern normal","starred":true})").status,
      200);
  ASSERT_EQ(save(R"({"modality":"xray","name":"Ankle","findings":"No fracture"})").status, 200);

  auto list = Get(lab, "/api/radiology/templates?modality=xray");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value listed = Parse(list.body);
  const auto& xray = listed.Find("templates")->items();
  // Three of the four saved templates; the scan's "Chest normal" is left out by the filter.
  ASSERT_EQ(xray.size(), 3u);
  EXPECT_EQ(TextAt(xray[0], "name"), "Abdomen");  // starred first
  EXPECT_EQ(TextAt(xray[1], "name"), "Ankle");
  EXPECT_EQ(TextAt(xray[2], "name"), "Chest normal");
  const int64_t ankle = IntAt(xray[1], "id");
  // Listing an unknown modality gives an empty list, though saving a template for it is refused
  // below.
  EXPECT_EQ(Parse(Get(lab, "/api/radiology/templates?modality=ct").body).Find("templates")->items().size(),
            0u);

  // The first three cases share one general sentence. In the raw string \n reaches the JSON as an
  // escape and becomes a newline, so findings and impression are both blank after trimming. In the
  // last case Ankle keeps its own id but asks for a name held by another X-ray template.
  struct Case {
    const char* what;
    std::string body, error;
  } refused[] = {
      {"blank name", R"({"modality":"xray","name":"  ","findings":"x"})",
       "a template needs at least one drug, test or line of advice"},
      {"no modality", R"({"modality":"ct","name":"CT","findings":"x"})",
       "a template needs at least one drug, test or line of advice"},
      {"no text", R"({"modality":"xray","name":"Empty","findings":" ","impression":"\n"})",
       "a template needs at least one drug, test or line of advice"},
      {"a name the modality has", R"({"modality":"xray","name":"Abdomen","findings":"x"})",
       "you already have a template with that name"},
      {"renamed to a name the modality has",
       R"({"id":)" + N(ankle) + R"(,"modality":"xray","name":"Chest normal","findings":"x"})",
       "you already have a template with that name"},
  };
  for (const Case& c : refused) {
    auto r = save(c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), c.error) << c.what;
  }
  // A whole update keeps the modality.
  ASSERT_EQ(
      save(R"({"id":)" + N(ankle) + R"(,"modality":"usg","name":"Ankle AP","findings":"No fracture seen"})")
          .status,
      200);
  // The update asked for "usg" and a new name; the name changed and the modality did not.
  EXPECT_EQ(t->Text("SELECT modality || ' ' || name FROM radiology_templates WHERE id = ?", {ankle}),
            "xray Ankle AP");

  // The front desk may delete a template that a doctor saved. The second delete finds nothing and
  // says so with 404.
  EXPECT_EQ(Post(receptionist, "/api/radiology/templates/" + N(ankle) + "/delete").status, 200);
  EXPECT_EQ(Post(receptionist, "/api/radiology/templates/" + N(ankle) + "/delete").status, 404) << "gone";
  // Four were saved and one deleted; the refused saves added no rows.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_templates"), 3);
  EXPECT_EQ(ErrorOf(Post(lab, "/api/radiology/templates/x/delete")),
            "That template could not be identified.");
  EXPECT_EQ(ErrorOf(save("not json")), "That template could not be read.");
}

TEST_P(StudyRoutesTest, RoutesAnswerInTheirOwnWords) {
  const int64_t study = NewStudy("xray");
  // An id that is not a number is a bad request, while a number that no study has is a missing
  // record, so the two answer with 400 and 404.
  EXPECT_EQ(Get(lab, "/api/radiology/abc").status, 400);
  EXPECT_EQ(ErrorOf(Get(lab, "/api/radiology/abc")), "That study could not be identified.");
  auto missing = Get(lab, "/api/radiology/999999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorOf(missing), "That record no longer exists.");
  // The study's id is checked first, so the valid image number after it makes no difference.
  EXPECT_EQ(ErrorOf(Get(lab, "/api/radiology/abc/images/1")), "That study could not be identified.");

  struct Case {
    std::string path, error;
  } unreadable[] = {
      {"/take-in", "That could not be read."},
      {"/report", "That report could not be read."},
      {"/form-f", "That form could not be read."},
      {"/form-f/note", "That note could not be read."},
  };
  for (const Case& c : unreadable) {
    // The body is form text and not JSON. Dev is sent in because a doctor gets past the role check
    // on all four routes, which leaves the unreadable body as the reason for the refusal.
    auto r = Post(dev, "/api/radiology/" + N(study) + c.path, "pregnant=no");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(ErrorOf(r), c.error) << c.path;
  }
  // "pregnant=no" would have been a good answer in JSON, but an unreadable take-in must leave the
  // study where it was.
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies WHERE id = ?", {study}), "waiting");

  // The room is for lab staff, doctors and the front desk; its setting is
  // the owner's.
  EXPECT_EQ(Get(nurse, "/api/radiology").status, 403);
  // The lab technician may work in the room but may not even read its registration setting.
  EXPECT_EQ(Get(lab, "/api/settings/pcpndt").status, 403);
}

// Runs the whole suite once per engine, with the engine's name in the test's name. The PostgreSQL
// runs are skipped by SetUp when that database is not configured.
INSTANTIATE_TEST_SUITE_P(Engines, StudyRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::radiologytest
