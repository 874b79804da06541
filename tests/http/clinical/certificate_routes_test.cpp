// The medical certificate routes through the real router on 127.0.0.1, on
// a SQLite file and on PostgreSQL (hosted edition).
#include <functional>

#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

// Each test starts from one visit whose token and consultation are both of 5 March 2026, the day
// the expected wordings state. VisitPath and Preview work on that visit; a test that needs another
// day makes a visit of its own.
class CertificatesAt : public ClinicalRoutesTest {
 protected:
  void SetUp() override {
    ClinicalRoutesTest::SetUp();
    // A skip in the base set-up returns from that function only, so without this check the lines
    // below would run on a fixture that is not ready.
    if (IsSkipped()) return;
    visit = Visit("op", "with_doctor", "2026-03-05");
    SeenAt(visit, Date{2026, 3, 5}, 11, 0);
  }
  // The visit's consultation, saved at that local time.
  void SeenAt(int64_t v, const Date& day, int hour, int minute) {
    // The time is counted from the clinic's own midnight, so a test can place a consultation just
    // before or just after the local change of day.
    t->Exec("INSERT INTO consultations (visit_id, doctor_id, created_at) VALUES (?, ?, ?)",
            {v, doctor_id,
             timeutil::LocalMidnight(day) + std::chrono::hours(hour) + std::chrono::minutes(minute)});
  }
  std::string VisitPath(const std::string& rest = "") {
    return "/api/visits/" + std::to_string(visit) + "/certificates" + rest;
  }
  testhttp::Reply Preview(const std::string& body) { return Post(doctor, VisitPath("/preview"), body); }
  int64_t visit = 0;
};

TEST_P(CertificatesAt, TheWordsOfEachKind) {
  struct Case {
    std::string body;
    std::string words;
  };
  // Rest counts both ends: 5 to 7 March is 3 days, with duty from the 8th, and the same first and
  // last day reads "1 day", with duty from the next. Blanks around a diagnosis or remarks are
  // trimmed, and remarks of blanks alone add no paragraph.
  const std::vector<Case> cases = {
      {R"({"kind":"medical_leave","diagnosis":" Viral fever ","restFrom":"2026-03-05","restUntil":"2026-03-07"})",
       "This is to certify that Mr. Asha Kumari, aged 34, was examined by me on 5 March 2026 and is "
       "suffering "
       "from Viral fever. Rest is advised from 5 March 2026 to 7 March 2026 (3 days), and fitness to resume "
       "duty "
       "from 8 March 2026."},
      {R"({"kind":"medical_leave","diagnosis":"Migraine","restFrom":"2026-03-05","restUntil":"2026-03-05",)"
       R"("remarks":"  Light duties after.  "})",
       "This is to certify that Mr. Asha Kumari, aged 34, was examined by me on 5 March 2026 and is "
       "suffering "
       "from Migraine. Rest is advised from 5 March 2026 to 5 March 2026 (1 day), and fitness to resume duty "
       "from 6 March 2026.\n\nLight duties after."},
      {R"({"kind":"fitness_resume","diagnosis":"Typhoid","restFrom":"2026-03-12","remarks":"   "})",
       "This is to certify that Mr. Asha Kumari, aged 34, was examined by me on 5 March 2026, has recovered "
       "from Typhoid, and is fit to resume duty from 12 March 2026."},
      {R"({"kind":"fitness_activity","activity":"the school marathon"})",
       "This is to certify that Mr. Asha Kumari, aged 34, was examined by me on 5 March 2026 and found "
       "medically fit to take part in the school marathon."},
  };
  for (const Case& c : cases) {
    auto r = Preview(c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "body"), c.words) << c.body;
  }
  // A preview stores nothing: after all four the register is still empty.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM certificates"), 0);

  // A letter back to the referring doctor names them.
  t->Exec("INSERT INTO referrers (kind, name) VALUES ('doctor', 'Dr Menon')");
  // The letter needs both parts, a patient who came through a doctor and the referrer's row to
  // take the name from. MAX(id) is the row just added.
  t->Exec("UPDATE patients SET came_through = 'doctor', referrer_id = ? WHERE id = ?",
          {t->Int("SELECT MAX(id) FROM referrers"), patient});
  // The request also carries an activity, which this kind of letter has no place for. It is left
  // out of the words and does not cause a refusal.
  auto r =
      Preview(R"({"kind":"referral_reply","diagnosis":"Gallstones","restFrom":"2026-03-05","activity":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "body"),
            "Dear Dr Menon, thank you for referring Mr. Asha Kumari, aged 34, whom I saw on 5 March 2026. "
            "My findings: Gallstones.");
}

// A certificate states the day the patient was seen on the clinic's
// calendar, whatever day their token was of: a visit carried past midnight
// and seen days later, and one seen just after midnight (the day before in
// UTC).
TEST_P(CertificatesAt, TheDayThePatientWasSeen) {
  const Time local_0010 = timeutil::LocalMidnight(Date{2026, 3, 9}) + std::chrono::minutes(10);
  struct Case {
    const char* what;
    // Brings a visit into the state of its case. It takes the id because the loop makes a new
    // visit for each one.
    std::function<void(int64_t)> seen;
    const char* day;
  };
  // The day comes from the consultation, or from the closing time when there is none. With
  // neither, it is the day of writing, which is 10 March on the test's clock.
  const std::vector<Case> cases = {
      {"consultation at 00:20",
       [&](int64_t v) {
         SeenAt(v, Date{2026, 3, 7}, 0, 20);
       },
       "7 March 2026"},
      {"closed at 00:10 with no consultation",
       [&](int64_t v) {
         t->Exec("UPDATE visits SET status = 'closed', closed_at = ? WHERE id = ?", {local_0010, v});
       },
       "9 March 2026"},
      {"seen at 23:50 the day before the certificate",
       [&](int64_t v) {
         SeenAt(v, Date{2026, 3, 9}, 23, 50);
       },
       "9 March 2026"},
      {"not seen yet: examined as it is written", [](int64_t) {}, "10 March 2026"},
  };
  for (const Case& c : cases) {
    // The token day is 5 March for each visit, and none of the expected days is the 5th, so a
    // certificate dated by its token would fail in all the cases.
    const int64_t v = Visit("op", "waiting", "2026-03-05");
    c.seen(v);
    auto r = Post(doctor, "/api/visits/" + std::to_string(v) + "/certificates/preview",
                  R"({"kind":"fitness_activity","activity":"swimming"})");
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    // The words around the day are part of the search, so that "9 March 2026" cannot be found
    // inside "19 March 2026".
    EXPECT_NE(TextAt(Parse(r.body), "body").find(std::string("examined by me on ") + c.day + " and"),
              std::string::npos)
        << c.what << ": " << r.body;
  }
}

// Goes through the refusals first and then one missing fact, the age, from refusal to repair. No
// certificate may be stored on the way, which the count at the end checks.
TEST_P(CertificatesAt, WhatACertificateNeeds) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A piece of JSON and not a whole object: it ends in a comma so that the dates can follow inside
  // the braces added below.
  const std::string leave = R"("kind":"medical_leave","diagnosis":"Fever",)";
  // A date not written as year-month-day gets the same message as days in the wrong order, and a
  // diagnosis or activity of blanks alone counts as missing.
  const std::vector<Case> cases = {
      {R"({"kind":"death"})", "that is not a kind of certificate the clinic issues"},
      {"{" + leave + R"("restFrom":"2026-03-07","restUntil":"2026-03-05"})",
       "medical leave needs the first and last day of rest, the last not before the first"},
      {"{" + leave + R"("restFrom":"5/3/2026","restUntil":"2026-03-07"})",
       "medical leave needs the first and last day of rest, the last not before the first"},
      {R"({"kind":"medical_leave","diagnosis":"  ","restFrom":"2026-03-05","restUntil":"2026-03-05"})",
       "this certificate needs: a diagnosis"},
      {R"({"kind":"fitness_resume","diagnosis":"Flu"})",
       "fitness to resume needs the day the patient may resume"},
      {R"({"kind":"fitness_activity","activity":" "})", "fitness for an activity needs the activity"},
      {R"({"kind":"referral_reply","diagnosis":"Flu"})",
       "this certificate needs: a referring doctor — this patient did not come through one"},
  };
  // A patient who came through a camp has no referring doctor.
  t->Exec("INSERT INTO referrers (kind, name) VALUES ('camp', 'Health camp')");
  // Gives the referral_reply case a patient who does have a referrer, so the refusal must come
  // from the referrer's kind and not from an empty field.
  t->Exec("UPDATE patients SET came_through = 'camp', referrer_id = ? WHERE id = ?",
          {t->Int("SELECT MAX(id) FROM referrers"), patient});
  for (const Case& c : cases) {
    // Sent to the issuing route, because a preview may answer 200 and put the missing part in
    // "needs".
    auto r = Post(doctor, VisitPath(), c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // The default wording states the patient's age, so a record without one leaves a gap that the
  // request itself cannot fill.
  t->Exec("UPDATE patients SET age_years = NULL WHERE id = ?", {patient});
  // The preview says what is missing rather than refuse; the issue refuses.
  auto r = Preview(R"({"kind":"fitness_activity","activity":"swimming"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "body"), "");
  EXPECT_EQ(TextAt(Parse(r.body), "needs"), "this certificate needs: the patient's age — add it on their record");
  r = Post(doctor, VisitPath(), R"({"kind":"fitness_activity","activity":"swimming"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "this certificate needs: the patient's age — add it on their record");
  // The desk adds it when it registers the patient again.
  auto reg = Post(desk, "/api/patients/register",
                  "{\"patientId\":" + std::to_string(patient) + ",\"name\":\"Asha Kumari\",\"ageYears\":34," +
                      "\"doctorId\":" + std::to_string(doctor_id) + "}");
  ASSERT_EQ(reg.status, 200) << reg.body;
  r = Preview(R"({"kind":"fitness_activity","activity":"swimming"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(TextAt(Parse(r.body), "body").find("aged 34"), std::string::npos) << r.body;
  // The body lacks an activity as well, but the unknown visit decides the reply.
  EXPECT_EQ(Post(doctor, "/api/visits/999999/certificates/preview", R"({"kind":"fitness_activity"})").status,
            404);
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/visits/x/certificates", "{}")), "That visit could not be identified.");
  // Well-formed JSON, but a list where an object is expected.
  EXPECT_EQ(ErrorOf(Post(doctor, VisitPath(), "[1]")), "That certificate could not be read.");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM certificates"), 0);
}

TEST_P(CertificatesAt, TheOwnersWording) {
  // An unknown blank is caught when the wording is saved, before a doctor can meet it on a
  // certificate.
  auto r =
      Post(owner, "/api/certificates/wording", R"({"kind":"fitness_activity","wording":"Fit {doctor}"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "the wording uses a blank the app does not know: {doctor}");
  EXPECT_EQ(ErrorOf(Post(owner, "/api/certificates/wording", R"({"kind":"death","wording":"x"})")),
            "that is not a kind of certificate the clinic issues");
  // A blank the kind never fills is taken, and refused only at issue.
  ASSERT_EQ(
      Post(
          owner, "/api/certificates/wording",
          R"({"kind":"fitness_activity","wording":"  {patient} is fit for {activity} from {from}. {braces here} "})")
          .status,
      200);
  auto got = Parse(Get(owner, "/api/certificates/wording").body);
  EXPECT_EQ(TextAt(*got.Find("wording"), "fitness_activity"),
            "{patient} is fit for {activity} from {from}. {braces here}");
  EXPECT_EQ(TextAt(*got.Find("defaults"), "fitness_activity").substr(0, 21), "This is to certify th");
  EXPECT_EQ(ErrorOf(Post(doctor, VisitPath(), R"({"kind":"fitness_activity","activity":"cricket"})")),
            "this certificate needs: {from}");

  ASSERT_EQ(Post(owner, "/api/certificates/wording",
                 R"({"kind":"fitness_activity","wording":"{patient} plays {activity}. {braces here}"})")
                .status,
            200);
  // The owner's wording now stands in place of the default, and the braces that are no blank are
  // printed as they were typed.
  EXPECT_EQ(TextAt(Parse(Preview(R"({"kind":"fitness_activity","activity":"cricket"})").body), "body"),
            "Mr. Asha Kumari plays cricket. {braces here}");
  // An empty wording brings the default back.
  ASSERT_EQ(Post(owner, "/api/certificates/wording", R"({"kind":"fitness_activity","wording":" "})").status,
            200);
  // got was read before the reset and still holds the defaults. The wording must now equal the
  // default text and not come back empty.
  EXPECT_EQ(TextAt(*Parse(Get(owner, "/api/certificates/wording").body).Find("wording"), "fitness_activity"),
            TextAt(*got.Find("defaults"), "fitness_activity"));
  EXPECT_EQ(Get(doctor, "/api/certificates/wording").status, 403);
}

TEST_P(CertificatesAt, NumbersCancelsAndPrinting) {
  const std::string body = R"({"kind":"fitness_activity","activity":"swimming","remarks":"Annual check"})";
  auto issue = [&](const std::string& cookie) {
    auto r = Post(cookie, VisitPath(), body);
    EXPECT_EQ(r.status, 200) << r.body;
    // Copies the certificate out, since the parsed reply is a temporary and a pointer into it
    // would dangle after this statement.
    const json::Value c = *Parse(r.body).Find("certificate");
    return std::make_pair(IntAt(c, "id"), TextAt(c, "number"));
  };
  auto [first, first_no] = issue(doctor);
  auto [second, second_no] = issue(colleague);
  // Two doctors draw on one series, so the colleague's first certificate is number 2 and not
  // another number 1.
  EXPECT_EQ(first_no, "MC-2026-0001");
  EXPECT_EQ(second_no, "MC-2026-0002");

  // The reason goes into the JSON as it stands, so it must hold no quote or backslash.
  auto cancel = [&](const std::string& cookie, int64_t id, const std::string& reason) {
    return Post(cookie, "/api/certificates/" + std::to_string(id) + "/cancel",
                R"({"reason":")" + reason + "\"}");
  };
  EXPECT_EQ(ErrorOf(cancel(doctor, first, "  ")),
            "cancelling a certificate needs a reason, for the register");
  // The colleague is a doctor too, but did not issue this certificate.
  auto other = cancel(colleague, first, "wrong patient");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(ErrorOf(other), "only the doctor who issued a certificate, or the owner, can cancel it");
  EXPECT_EQ(cancel(doctor, first, " wrong dates ").status, 200);
  // The second cancel changes nothing: the list below still shows the first reason, trimmed to
  // "wrong dates".
  auto again = cancel(doctor, first, "again");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "that certificate is already cancelled");
  // The owner may cancel what someone else issued, here the colleague's certificate.
  EXPECT_EQ(cancel(owner, second, "duplicate").status, 200);
  EXPECT_EQ(cancel(owner, 999999, "gone").status, 404);

  // Cancelled certificates keep their numbers and count in the series.
  EXPECT_EQ(issue(doctor).second, "MC-2026-0003");

  auto list = Parse(Get(doctor, VisitPath()).body);
  // Refers into list, which therefore has to stay alive and unchanged while certs is in use.
  const auto& certs = list.Find("certificates")->items();
  ASSERT_EQ(certs.size(), 3u);
  // The newest comes first: number 3 is at index 0 and number 1 at index 2.
  EXPECT_EQ(TextAt(certs[2], "number"), "MC-2026-0001");
  EXPECT_EQ(TextAt(certs[2], "cancelledBy"), "Dr Rao");
  EXPECT_EQ(TextAt(certs[2], "cancelReason"), "wrong dates");
  EXPECT_EQ(TextAt(certs[2], "body"),
            "This is to certify that Mr. Asha Kumari, aged 34, was examined by me on 5 March 2026 and found "
            "medically fit to take part in swimming.\n\nAnnual check");
  // For a certificate still in force the field is absent, not an empty text.
  EXPECT_EQ(certs[0].Find("cancelledAt"), nullptr);

  // The front desk prints a cancelled certificate too; an unknown
  // letterhead falls back to the first active one.
  t->Exec("UPDATE staff SET qualifications = 'MBBS', council_reg_no = 'KMC 123' WHERE id = ?", {doctor_id});
  auto doc = Get(desk, "/api/certificates/" + std::to_string(first) + "/print?letterhead=4040");
  ASSERT_EQ(doc.status, 200) << doc.body;
  const json::Value d = Parse(doc.body);
  EXPECT_NE(d.Find("certificate")->Find("cancelledAt"), nullptr);
  EXPECT_EQ(IntAt(*d.Find("letterhead"), "id"),
            t->Int("SELECT MIN(id) FROM letterheads WHERE is_default = 1"));
  EXPECT_EQ(TextAt(*d.Find("doctor"), "name"), "Dr Rao");
  // This number was put on the staff record after the certificate was issued, so printing reads
  // the doctor's details as they are now and not as they were on the day of issue.
  EXPECT_EQ(TextAt(*d.Find("doctor"), "councilRegNo"), "KMC 123");
  EXPECT_EQ(TextAt(d, "patientName"), "Asha Kumari");
  EXPECT_EQ(d.Find("signatureAssetId"), nullptr);
  EXPECT_EQ(Get(desk, "/api/certificates/999999/print").status, 404);
  // The rights differ by task: the desk may print but not issue, and a nurse may not print.
  EXPECT_EQ(Get(nurse, "/api/certificates/" + std::to_string(first) + "/print").status, 403);
  EXPECT_EQ(Post(desk, VisitPath(), body).status, 403);
}

// Runs each test above once per engine, with the engine's name as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, CertificatesAt, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
