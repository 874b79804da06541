// Form F through the real router on 127.0.0.1, on a SQLite file and on
// PostgreSQL (hosted edition): prefilling, the checks the Act asks for,
// numbering within the local year (also under concurrent filing),
// corrections, the monthly register as JSON and CSV, and the centre's
// registration setting.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "radiology_route_fixture.h"
#include "store/db.h"

namespace corv::radiologytest {
namespace {

using routetest::Day;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;

// One message covers a missing field and an unacceptable one alike and does not name the field, so
// the case tables below print their own label when a check fails.
constexpr const char* kIncomplete = "Form F needs every field the Act asks for";
// Compared byte for byte with the CSV, so the column order and the closing newline both count.
constexpr const char* kHeader =
    "Form F number,Date,Patient,Age/sex,Husband/father,Address,Mobile,Referred by,Children living,LMP,Weeks,"
    "Indication,Sonologist,Centre registration,Corrections\n";

// Both helpers read the system clock, not the fixture's clock, so a test that sets that clock has
// to spell out its years and months itself.
std::string ThisYear() { return std::to_string(timeutil::LocalDate(Clock::System().Now()).year); }
std::string ThisMonth() { return timeutil::Format(Clock::System().Now(), "2006-01"); }

// InsertForm goes round the filing route, so a test can choose a number and a date that the route
// would not give. RegisterNumbers and Note go through the routes, signed in as lab.
class FormFRoutesTest : public RadiologyRoutes {
 protected:
  // A form filed earlier, written straight into the table.
  void InsertForm(const std::string& number, Time created_at) {
    // Each form gets a scan of its own, because the filing route allows one form per scan and the
    // rows should look the same way.
    const int64_t scan = NewStudy("usg");
    // None of the route's checks run here. The LMP is 30 days before today whatever created_at is,
    // so a form dated long ago has an LMP later than its filing; the tests that use this helper
    // look at numbers only.
    t->Exec(
        "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, "
        "children, lmp, indication, sonologist_id, created_at) VALUES (?, ?, ?, 'K', 'A', '9845012345', 'R', "
        "'C', ?, 'I', ?, ?)",
        {number, scan, PatientOf(scan), Day(-30), dev_id, store::SQLTime(created_at)});
  }
  // The numbers of a month's register, in its order (this month for "").
  std::vector<std::string> RegisterNumbers(const std::string& month) {
    auto r = Get(lab, "/api/radiology/register?month=" + month);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(r.status, 200) << r.body;
    const json::Value v = Parse(r.body);
    std::vector<std::string> numbers;
    for (const auto& f : v.Find("forms")->items()) numbers.push_back(TextAt(f, "number"));
    return numbers;
  }
  // Q supplies the quotes, so callers pass the note as plain text, spaces and all.
  testhttp::Reply Note(int64_t study, const std::string& note) {
    return Post(lab, "/api/radiology/" + N(study) + "/form-f/note", "{\"note\":" + Q(note) + "}");
  }
};

TEST_P(FormFRoutesTest, UnfiledFormIsPrefilledFromWhatTheClinicKnows) {
  const int64_t scan = NewStudy("usg");
  // Nina is given everything that would put her on the list of sonologists except being active, so
  // if she appears below, the active flag was ignored.
  t->Exec("UPDATE staff SET pcpndt_listed = 1, reports_radiology = 1, active = 0 WHERE id = ?", {nina_id});
  auto r = Get(lab, "/api/radiology/" + N(scan) + "/form-f");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value f = Parse(r.body);
  // An id of 0 with an empty number is how the reply says that nothing has been filed yet.
  EXPECT_EQ(IntAt(f, "id"), 0);
  EXPECT_EQ(TextAt(f, "number"), "");
  EXPECT_EQ(IntAt(f, "studyId"), scan);
  EXPECT_EQ(TextAt(f, "patientName"), "Asha");
  EXPECT_EQ(TextAt(f, "ageSex"), "30 F");
  EXPECT_EQ(IntAt(f, "ageYears"), 30);
  EXPECT_EQ(TextAt(f, "address"), "12 MG Road");
  EXPECT_EQ(TextAt(f, "mobile"), "9845012345");
  EXPECT_EQ(TextAt(f, "referredBy"), "Dev · here");
  EXPECT_TRUE(f.Find("notes")->items().empty());
  // Active listed doctors only.
  const auto& sonologists = f.Find("sonologists")->items();
  // Fatal on a wrong count, since the next lines index the first entry.
  ASSERT_EQ(sonologists.size(), 1u);
  EXPECT_EQ(TextAt(sonologists[0], "name"), "Dev");
  EXPECT_EQ(IntAt(sonologists[0], "id"), dev_id);

  // A referring doctor on the patient's record comes first.
  auto referrer =
      t->db->InsertID(t->ctx, "INSERT INTO referrers (kind, name) VALUES ('doctor', 'Dr Meera Rao')");
  ASSERT_TRUE(referrer.ok()) << referrer.error().message();
  t->Exec("UPDATE patients SET referrer_id = ? WHERE id = ?", {*referrer, PatientOf(scan)});
  EXPECT_EQ(TextAt(Parse(Get(lab, "/api/radiology/" + N(scan) + "/form-f").body), "referredBy"),
            "Dr Meera Rao");
}

// The refused cases all use one scan. Had any of them been saved, the good filing further down
// would be refused as a second form.
TEST_P(FormFRoutesTest, FilingChecksEveryFieldTheActAsksFor) {
  const int64_t scan = NewStudy("usg");
  // Each override changes one field of the body FileFormF sends, a body that other tests file with
  // success, so that field alone accounts for the refusal.
  struct Case {
    const char* what;
    std::string overrides, error;
  } cases[] = {
      {"LMP tomorrow", "\"lmp\":\"" + Day(1) + "\"", kIncomplete},
      {"LMP 315 days back", "\"lmp\":\"" + Day(-315) + "\"", kIncomplete},
      {"LMP not a date", "\"lmp\":\"last month\"", kIncomplete},
      {"blank relative", "\"relativeName\":\"   \"", kIncomplete},
      {"no indication", "\"indication\":\"\"", kIncomplete},
      {"no children's line", "\"children\":null", kIncomplete},
      {"mobile starting with 5", "\"mobile\":\"5845012345\"", kIncomplete},
      {"mobile too short", "\"mobile\":\"98450\"", kIncomplete},
      {"sonologist not listed", "\"sonologistId\":" + N(ravi_id),
       "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"},
      {"no sonologist", "\"sonologistId\":0",
       "only a doctor listed on the centre's PCPNDT registration may scan a pregnant woman"},
  };
  for (const Case& c : cases) {
    auto r = FileFormF(scan, c.overrides);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), c.error) << c.what;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM form_f"), 0);

  // Trimmed, the mobile cut to its last ten digits, an LMP 314 days back
  // accepted.
  auto filed = FileFormF(
      scan, "\"mobile\":\" +91 98450-12345 \",\"relativeName\":\" Kiran \",\"lmp\":\"" + Day(-314) + "\"");
  ASSERT_EQ(filed.status, 200) << filed.body;
  const json::Value f = Parse(filed.body);
  // Serial 0001 after ten refusals shows that a refused filing uses up no number.
  EXPECT_EQ(TextAt(f, "number"), "F-" + ThisYear() + "-0001");
  EXPECT_GT(IntAt(f, "id"), 0);
  // Without the spaces, the plus and the hyphen, 919845012345 is left; its last ten digits are
  // 9845012345.
  EXPECT_EQ(TextAt(f, "mobile"), "9845012345");
  EXPECT_EQ(TextAt(f, "relativeName"), "Kiran");
  // 314 days are 44 × 7 + 6. One day more makes 45 full weeks, the case refused above, so the two
  // together pin the limit.
  EXPECT_EQ(TextAt(f, "weeks"), "44 weeks 6 days");
  EXPECT_EQ(TextAt(f, "sonologist"), "Dev");
  EXPECT_FALSE(TextAt(f, "createdAt").empty());
  // A filed form names its sonologist and no longer carries the list to choose from.
  EXPECT_EQ(f.Find("sonologists"), nullptr);
  // Filed before the take-in: she counts as pregnant.
  EXPECT_EQ(t->Text("SELECT pregnant FROM radiology_studies WHERE id = ?", {scan}), "yes");
  auto study = Get(lab, "/api/radiology/" + N(scan));
  EXPECT_EQ(TextAt(Parse(study.body), "formF"), "F-" + ThisYear() + "-0001");

  auto again = FileFormF(scan);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(ErrorOf(again), "this scan already has its Form F; correct it with a note");
}

TEST_P(FormFRoutesTest, OnlyAScanOfAWomanWhoMayBePregnant) {
  // Each case breaks one condition and keeps the others: the man is 30 and on ultrasound, and the
  // X-ray is of a woman of 30.
  struct Case {
    const char* what;
    std::string modality;
    Patient who;
  } cases[] = {
      {"woman of 51", "usg", {"female", 51}},
      {"man", "usg", {"male", 30}},
      {"X-ray", "xray", {"female", 30}},
  };
  for (const Case& c : cases) {
    auto r = FileFormF(NewStudy(c.modality, c.who));
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), "Form F is for a pregnant woman's scan") << c.what;
  }
  // A study that does not exist is a 404, kept apart from the 400 for a scan that exists but may
  // not have the form.
  EXPECT_EQ(FileFormF(999999).status, 404);
  // A woman whose age is not recorded may have one, her age given on it;
  // an LMP of today is 0 weeks 0 days.
  auto unknown_age =
      FileFormF(NewStudy("usg", {"female", std::nullopt}), "\"lmp\":\"" + Day(0) + "\",\"ageYears\":28");
  ASSERT_EQ(unknown_age.status, 200) << unknown_age.body;
  EXPECT_EQ(TextAt(Parse(unknown_age.body), "weeks"), "0 weeks 0 days");
}

// The Act asks for her age: a record without one takes it from the form,
// and a form without it is not saved. What the record holds is never
// replaced.
TEST_P(FormFRoutesTest, HerAgeIsOnTheFormAndFillsHerRecordsBlank) {
  const int64_t scan = NewStudy("usg", {"female", std::nullopt});
  const json::Value unfiled = Parse(Get(lab, "/api/radiology/" + N(scan) + "/form-f").body);
  // An unknown age is left out of the reply altogether, not sent as 0.
  EXPECT_EQ(unfiled.Find("ageYears"), nullptr);
  // The refusals differ by kind. A missing or null age is an incomplete form; 0, -4 and 130 are
  // outside 1 to 120, so 0 does not count as missing; words fail to parse; 11 and 51 are real
  // ages, but not ones the form is for.
  struct Case {
    const char* what;
    std::string overrides, error;
  } cases[] = {
      {"no age", "", kIncomplete},
      {"age null", "\"ageYears\":null", kIncomplete},
      {"age 0", "\"ageYears\":0", "an age is in whole years, from 1 to 120"},
      {"age negative", "\"ageYears\":-4", "an age is in whole years, from 1 to 120"},
      {"age 130", "\"ageYears\":130", "an age is in whole years, from 1 to 120"},
      {"age in words", "\"ageYears\":\"thirty\"", "That form could not be read."},
      {"age 51", "\"ageYears\":51", "Form F is for a pregnant woman's scan"},
      {"age 11", "\"ageYears\":11", "Form F is for a pregnant woman's scan"},
  };
  for (const Case& c : cases) {
    auto r = FileFormF(scan, c.overrides);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(ErrorOf(r), c.error) << c.what;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM form_f"), 0);
  // A refused form leaves the record blank too, even for 51, which is a possible age and fails
  // only the later rule.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE age_years IS NOT NULL AND id = ?", {PatientOf(scan)}), 0);

  // These are accepted. Where the record has no sex, filing writes female as well as the age,
  // which is why the second case expects 34 F and a changed record.
  struct Filed {
    const char* what;
    Patient who;
    std::string overrides, age_sex;
    int64_t age;
  } filed[] = {
      {"age given", {"female", std::nullopt}, "\"ageYears\":28", "28 F", 28},
      {"neither sex nor age recorded", {"", std::nullopt}, "\"ageYears\":34", "34 F", 34},
      {"age recorded, the form's the same", {"female", 30}, "\"ageYears\":30", "30 F", 30},
  };
  for (const Filed& c : filed) {
    const int64_t study = NewStudy("usg", c.who);
    auto r = FileFormF(study, c.overrides);
    ASSERT_EQ(r.status, 200) << c.what << " " << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "ageSex"), c.age_sex) << c.what;
    EXPECT_EQ(t->Int("SELECT age_years FROM patients WHERE id = ?", {PatientOf(study)}), c.age) << c.what;
    EXPECT_EQ(t->Text("SELECT sex FROM patients WHERE id = ?", {PatientOf(study)}), "female") << c.what;
    // Serials rise with each filing and the register runs in number order, so back() is the form
    // just filed and not one from an earlier case.
    EXPECT_EQ(TextAt(Parse(Get(lab, "/api/radiology/register").body).Find("forms")->items().back(), "ageSex"),
              c.age_sex)
        << c.what;
  }
}

// An age sent that is not the one on her record is refused, both named,
// so that whichever is wrong is corrected; nothing is filed.
TEST_P(FormFRoutesTest, AnAgeThatIsNotHerRecordsIsRefused) {
  struct Case {
    int64_t record, form;
    std::string error;
  } cases[] = {
      {28, 35, "her record gives her age as 28 but the form says 35: correct whichever is wrong"},
      {30, 29, "her record gives her age as 30 but the form says 29: correct whichever is wrong"},
      // An age the form could never hold is refused as such first.
      {30, 0, "an age is in whole years, from 1 to 120"},
  };
  for (const Case& c : cases) {
    // A new patient for each case, with the record's age already set, so there is something for
    // the form to disagree with.
    const int64_t scan = NewStudy("usg", {"female", c.record});
    auto r = FileFormF(scan, "\"ageYears\":" + N(c.form));
    EXPECT_EQ(r.status, 400) << c.record << "/" << c.form;
    EXPECT_EQ(ErrorOf(r), c.error) << c.record << "/" << c.form;
    // The form may fill a blank age but not overwrite one, so the record still holds its own
    // figure after the refusal.
    EXPECT_EQ(t->Int("SELECT age_years FROM patients WHERE id = ?", {PatientOf(scan)}), c.record);
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM form_f"), 0);
}

// A filed form is a statutory record: her age on it is the one it was
// filed with, on the form, the register and its CSV, whatever her record
// says later.
TEST_P(FormFRoutesTest, AFiledFormKeepsTheAgeItWasFiledWith) {
  // Each change would show if the form were built from the live record: an age of 46, no age at
  // all, or a man of 60 in place of 26 F.
  struct Case {
    const char* what;
    std::string change;
  } cases[] = {
      {"date of birth corrected back", "UPDATE patients SET date_of_birth = '1980-01-01', age_years = 46 WHERE id = ?"},
      {"age cleared", "UPDATE patients SET age_years = NULL WHERE id = ?"},
      {"recorded as a man", "UPDATE patients SET sex = 'male', age_years = 60 WHERE id = ?"},
  };
  for (const Case& c : cases) {
    const int64_t scan = NewStudy("usg", {"female", 26});
    // The body sends no age, so the 26 can only come from her record at the moment of filing.
    auto filed = FileFormF(scan);
    ASSERT_EQ(filed.status, 200) << filed.body;
    // Forms from earlier cases stay in the register, so the number is kept to find this one among
    // them.
    const std::string number = TextAt(Parse(filed.body), "number");
    t->Exec(c.change, {PatientOf(scan)});

    const json::Value form = Parse(Get(lab, "/api/radiology/" + N(scan) + "/form-f").body);
    EXPECT_EQ(IntAt(form, "ageYears"), 26) << c.what;
    EXPECT_EQ(TextAt(form, "ageSex"), "26 F") << c.what;
    // Without this flag, a register that had lost the form would pass, as the loop would skip
    // every row.
    bool listed = false;
    const json::Value reg = Parse(Get(lab, "/api/radiology/register").body);
    for (const auto& f : reg.Find("forms")->items()) {
      if (TextAt(f, "number") != number) continue;
      listed = true;
      EXPECT_EQ(TextAt(f, "ageSex"), "26 F") << c.what;
    }
    EXPECT_TRUE(listed) << c.what;
    const std::string csv = Get(lab, "/api/radiology/register.csv").body;
    // The comma ends the number, so it cannot match the start of a longer one.
    const size_t row = csv.find(number + ",");
    // Fatal, because substr throws when it starts at npos.
    ASSERT_NE(row, std::string::npos) << c.what;
    // The search is cut to this form's line: every case files for an Asha of 26, so another case's
    // row would match in the whole file. The commas on both sides make it match whole cells.
    EXPECT_NE(csv.substr(row, csv.find('\n', row) - row).find(",Asha,26 F,"), std::string::npos)
        << c.what << "\n" << csv;
  }
}

TEST_P(FormFRoutesTest, NumbersRunWithinTheLocalYear) {
  // Last year ended at 0350: this year starts again at 0001.
  InsertForm("F-" + std::to_string(std::stoi(ThisYear()) - 1) + "-0350",
             Clock::System().Now() - std::chrono::hours(24 * 400));
  // The form above is dated 400 days back, more than a leap year's 366, so it falls before this
  // year on whatever day the test runs. Serials that did not restart would go on with 0351.
  for (const std::string serial : {"0001", "0002"}) {
    auto r = FileFormF(NewStudy("usg"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "number"), "F-" + ThisYear() + "-" + serial);
  }
}

TEST_P(FormFRoutesTest, TheYearAndTheDatesAreTheClinicsLocalOnes) {
  // The two moments are one hour apart, at 18:00 and 19:00 UTC on 31 December. A year taken from
  // UTC would number the second form F-2026-0002.
  struct Case {
    Time at;
    std::string number, created_at, weeks;
  } cases[] = {
      // The last evening of the year, local time.
      {timeutil::LocalMidnight(Date{2026, 12, 31}) + std::chrono::minutes(23 * 60 + 30), "F-2026-0001",
       "2026-12-31T23:30:00+05:30", "8 weeks 4 days"},
      // 1 January, 00:30 local, while it is still 31 December in UTC.
      {timeutil::LocalMidnight(Date{2027, 1, 1}) + std::chrono::minutes(30), "F-2027-0001",
       "2027-01-01T00:30:00+05:30", "8 weeks 5 days"},
  };
  for (const Case& c : cases) {
    // Set before filing, because the number's year, createdAt and the weeks are all expected to
    // follow this moment.
    clock.Set(c.at);
    auto r = FileFormF(NewStudy("usg"), R"("lmp":"2026-11-01")");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value f = Parse(r.body);
    EXPECT_EQ(TextAt(f, "number"), c.number);
    EXPECT_EQ(TextAt(f, "createdAt"), c.created_at);
    // From 1 November to 31 December is 60 days, 8 × 7 + 4. An hour later the local date has moved
    // on, which makes 61 days, or 8 weeks 5 days.
    EXPECT_EQ(TextAt(f, "weeks"), c.weeks);
  }
  // In UTC both forms were filed in December; by the local month each register holds just one.
  EXPECT_EQ(RegisterNumbers("2026-12"), std::vector<std::string>{"F-2026-0001"});
  EXPECT_EQ(RegisterNumbers("2027-01"), std::vector<std::string>{"F-2027-0001"});
}

TEST_P(FormFRoutesTest, FilingsAtOnceKeepTheSerialsWithoutGaps) {
  constexpr int kForms = 6;
  std::vector<int64_t> scans;
  // The scans are made before any thread starts, so the threads compete over filing alone.
  for (int i = 0; i < kForms; ++i) scans.push_back(NewStudy("usg"));
  // Each scan filed twice at the same moment: one form each, no gaps, and
  // the second filing told the scan has its form.
  std::vector<testhttp::Reply> replies(2 * kForms);
  // The replies vector already has its full size and each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kForms; ++i) {
    // i is captured by value because the loop goes on changing it. Threads i and i + 6 take the
    // same scan: 0 and 6 both file scans[0].
    threads.emplace_back([&, i] { replies[i] = FileFormF(scans[i % kForms]); });
  }
  // Joined before the replies are read, and before the locals captured by reference go away.
  for (auto& th : threads) th.join();
  // Two forms with the same number would collapse into one entry here, and the set would then fall
  // short of the expected six.
  std::set<std::string> numbers;
  int refused = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      numbers.insert(TextAt(Parse(r.body), "number"));
    } else {
      EXPECT_EQ(ErrorOf(r), "this scan already has its Form F; correct it with a note") << r.body;
      ++refused;
    }
  }
  EXPECT_EQ(refused, kForms);
  std::set<std::string> expected;
  // The fixed three zeros pad a single digit, so this holds for kForms up to 9.
  for (int i = 1; i <= kForms; ++i) expected.insert("F-" + ThisYear() + "-000" + std::to_string(i));
  EXPECT_EQ(numbers, expected);
}

TEST_P(FormFRoutesTest, CorrectionsAreNotesNeverEdits) {
  const int64_t scan = NewStudy("usg");
  // There is nothing to correct before a form is filed, so the note is a 404.
  EXPECT_EQ(Note(scan, "Wrong LMP").status, 404);
  ASSERT_EQ(FileFormF(scan).status, 200);
  // Spaces alone count as empty. The count of two notes further down also shows that this one was
  // not stored.
  EXPECT_EQ(ErrorOf(Note(scan, "   ")), "a correction says what was wrong");
  ASSERT_EQ(Note(scan, " LMP was 3 Jan ").status, 200);
  auto r = Note(scan, "Mobile corrected");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value form = Parse(r.body);
  const auto& notes = form.Find("notes")->items();
  ASSERT_EQ(notes.size(), 2u);
  // Notes come back trimmed, the earliest first.
  EXPECT_EQ(TextAt(notes[0], "note"), "LMP was 3 Jan");
  EXPECT_EQ(TextAt(notes[0], "by"), "Lata");
  EXPECT_FALSE(TextAt(notes[0], "at").empty());
  EXPECT_EQ(TextAt(notes[1], "note"), "Mobile corrected");
  // The form's own fields read as they were filed; a correction stands beside them.
  EXPECT_EQ(TextAt(Parse(r.body), "relativeName"), "Kiran");
}

TEST_P(FormFRoutesTest, EmptyMonthsRegisterIsItsHeaderLine) {
  auto csv = Get(receptionist, "/api/radiology/register.csv?month=2026-02");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.body, kHeader);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"form-f-2026-02.csv\"");
  // A month that is missing, unreadable or out of range (13) falls back to the current one without
  // an error. The file name shows which month was used.
  for (const std::string q : {"", "?month=garbage", "?month=2026-13"}) {
    auto now = Get(receptionist, "/api/radiology/register.csv" + q);
    EXPECT_EQ(now.Header("Content-Disposition"), "attachment; filename=\"form-f-" + ThisMonth() + ".csv\"")
        << q;
  }

  auto reg = Get(lab, "/api/radiology/register?month=2026-03");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const json::Value v = Parse(reg.body);
  EXPECT_EQ(TextAt(v, "month"), "2026-03");
  EXPECT_EQ(TextAt(v, "label"), "March 2026");
  // The due date is the 5th of the month after the register's, so December's falls in the next
  // year, as the last line checks.
  EXPECT_EQ(TextAt(v, "dueBy"), "5 April 2026");
  EXPECT_EQ(TextAt(v, "centreRegistration"), "");
  // An empty month is an empty array, not null, so a reader can loop over it without a special
  // case.
  EXPECT_TRUE(v.Find("forms")->is_array());
  EXPECT_TRUE(v.Find("forms")->items().empty());
  EXPECT_EQ(TextAt(Parse(Get(lab, "/api/radiology/register?month=2026-12").body), "dueBy"), "5 January 2027");
}

TEST_P(FormFRoutesTest, RegisterFollowsTheLocalMonthAndGuardsItsCells) {
  ASSERT_EQ(Post(owner, "/api/settings/pcpndt", R"({"registration":"  PNDT/KA/0042 "})").status, 200);
  const int64_t scan = NewStudy("usg");
  // The raw string needs the x delimiter: the )" after HYPERLINK(1 would end a plain one.
  ASSERT_EQ(FileFormF(scan, R"x("relativeName":"=HYPERLINK(1)","children":"None")x").status, 200);
  // This note begins with an equals sign to show how the corrections cell treats such text.
  ASSERT_EQ(Note(scan, "=1+1 was wrong").status, 200);
  ASSERT_EQ(Note(scan, "Second").status, 200);
  // 30 minutes into 1 March, local time, is still 28 February in UTC.
  t->Exec("UPDATE form_f SET created_at = '2026-02-28 19:00:00' WHERE study_id = ?", {scan});
  // Both notes get the same time, so their order in the expected row cannot come from the time.
  // 04:30 UTC is 10:00 local.
  t->Exec("UPDATE form_f_notes SET created_at = '2026-03-02 04:30:00'");

  // By its UTC date the form would be in February; the local month leaves that register empty.
  EXPECT_EQ(Get(lab, "/api/radiology/register.csv?month=2026-02").body, kHeader);
  auto march = Get(lab, "/api/radiology/register?month=2026-03");
  ASSERT_EQ(march.status, 200) << march.body;
  const json::Value reg = Parse(march.body);
  const auto& forms = reg.Find("forms")->items();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(TextAt(forms[0], "createdAt"), "2026-03-01T00:30:00+05:30");
  EXPECT_EQ(TextAt(forms[0].Find("notes")->items()[0], "at"), "2026-03-02T10:00:00+05:30");
  EXPECT_EQ(TextAt(forms[0], "centreRegistration"), "PNDT/KA/0042");
  EXPECT_EQ(forms[0].Find("notes")->items().size(), 2u);

  auto csv = Get(lab, "/api/radiology/register.csv?month=2026-03");
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The number, the LMP and the weeks depend on the day the test runs, so they are taken from the
  // JSON reply. The rest of the row is written out.
  const std::string number = TextAt(forms[0], "number");
  const std::string lmp = TextAt(forms[0], "lmp");
  // The relative's name gets a leading apostrophe so that a spreadsheet shows it as text and does
  // not run it as a formula. The note needs none, because its cell starts with a date. Cells that
  // contain a comma are in double quotes, and the notes are joined by a bar.
  EXPECT_EQ(csv.body, std::string(kHeader) + number +
                          ",\"1 Mar 2026, 00:30\",Asha,30 F,'=HYPERLINK(1),12 MG Road," +
                          "9845012345,Dr Rao,None," + lmp + "," + TextAt(forms[0], "weeks") +
                          ",Dating scan,Dev,PNDT/KA/0042,\"2 Mar 2026, 10:00: =1+1 was wrong | "
                          "2 Mar 2026, 10:00: Second\"\n");
}

TEST_P(FormFRoutesTest, RegisterThatFailsIsAnErrorNotAShortFile) {
  const int64_t scan = NewStudy("usg");
  ASSERT_EQ(FileFormF(scan).status, 200);
  // The month's corrections can no longer be read.
  auto schema = t->schema_owner() ? t->schema_owner() : t->db;
  ASSERT_TRUE(schema->Exec(Ctx::Background(), "ALTER TABLE form_f_notes RENAME COLUMN note TO body").ok());
  // The form itself can still be read; only its notes fail. The route therefore has to read
  // everything before it sends the CSV headers, since a status already sent cannot be taken back.
  auto r = Get(lab, "/api/radiology/register.csv");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"), "");
  // rfind with position 0 tests for a prefix. What follows it is left open, as the two engines
  // word their errors differently.
  EXPECT_EQ(ErrorOf(r).rfind("reading the Form F corrections: ", 0), 0u) << r.body;
}

TEST_P(FormFRoutesTest, RegisterIsInNumberOrderAsText) {
  const std::string year = ThisYear();
  // Inserted in neither text nor numeric order, so the register has to sort them itself.
  for (const std::string number : {"F-" + year + "-2000", "F-" + year + "-10000", "F-" + year + "-0999"}) {
    InsertForm(number, Clock::System().Now());
  }
  // As text, the first digit of the serial decides: 0, then 1, then 2. That puts 10000 before
  // 2000, though it is the larger number.
  EXPECT_EQ(RegisterNumbers(""),
            (std::vector<std::string>{"F-" + year + "-0999", "F-" + year + "-10000", "F-" + year + "-2000"}));
}

TEST_P(FormFRoutesTest, CentreRegistrationSetting) {
  auto empty = Get(owner, "/api/settings/pcpndt");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // The last argument is what TextAt gives for a missing key, so this tells an empty registration
  // from one that is not in the reply.
  EXPECT_EQ(TextAt(Parse(empty.body), "registration", "absent"), "");
  ASSERT_EQ(Post(owner, "/api/settings/pcpndt", R"({"registration":" PNDT/KA/0042 "})").status, 200);
  EXPECT_EQ(TextAt(Parse(Get(owner, "/api/settings/pcpndt").body), "registration"), "PNDT/KA/0042");
  // A form not yet filed already shows the centre's registration, taken from the setting.
  EXPECT_EQ(
      TextAt(Parse(Get(lab, "/api/radiology/" + N(NewStudy("usg")) + "/form-f").body), "centreRegistration"),
      "PNDT/KA/0042");
  // An empty registration is accepted and clears the setting.
  ASSERT_EQ(Post(owner, "/api/settings/pcpndt", R"({"registration":""})").status, 200);
  EXPECT_EQ(TextAt(Parse(Get(owner, "/api/settings/pcpndt").body), "registration", "absent"), "");
  EXPECT_EQ(ErrorOf(Post(owner, "/api/settings/pcpndt", "nope")), "That could not be read.");
  // The lab account files forms and reads the register but may not change the centre's
  // registration.
  EXPECT_EQ(Post(lab, "/api/settings/pcpndt", R"({"registration":"x"})").status, 403);
}

// Runs every test above once on each engine, with the engine's name in the test's name in place of
// an index.
INSTANTIATE_TEST_SUITE_P(Engines, FormFRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::radiologytest
