// The front desk's pure pieces (phone numbers, periods, wordings, sealed
// secrets) and the rules that depend on the day (age from a date of birth).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/timeutil.h"
#include "service/common/errors.h"
#include "service/fixture.h"
#include "service/messages/messages.h"
#include "service/common/period.h"
#include "service/common/phone.h"
#include "service/reception/reception.h"
#include "service/common/secret_box.h"

namespace corv::service {
namespace {

// Everything but ASCII digits is dropped and the last ten are kept, so +91 98450-12345 gives
// 919845012345 and then 9845012345. Fewer than ten digits stay as they are.
TEST(PhoneTest, NormalisesToTheLastTenDigits) {
  struct Case {
    const char* in;
    const char* want;
    // The country code 91 and the ten digits, or empty when the number does not qualify: 12345 is
    // too short, and 5845012345 has ten digits but begins with 5.
    const char* indian;
  };
  const Case cases[] = {
      {"+91 98450-12345", "9845012345", "919845012345"},
      {"098450 12345", "9845012345", "919845012345"},
      {"9845012345", "9845012345", "919845012345"},
      {"(0)91-98450 12345 ", "9845012345", "919845012345"},
      {"12345", "12345", ""},
      {"5845012345", "5845012345", ""},
      {"call me", "", ""},
      {"९८४५०१२३४५", "", ""},  // digits of another script are not digits here
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalisePhone(c.in), c.want) << c.in;
    EXPECT_EQ(IndianNumber(c.in), c.indian) << c.in;
  }
}

// Adds elapsed hours to local midnight, which matches the wall clock only on a day without a
// change of offset. Hour 0 gives the first instant of the day.
Time LocalAt(int y, int m, int d, int hour = 10) {
  return timeutil::LocalMidnight(Date{y, m, d}) + std::chrono::hours(hour);
}

// Named periods run up to and including today, so the exclusive end is tomorrow. Weeks begin on
// Monday: Sunday 20 December still belongs to the week of the 14th. Today counts as one of the
// days, so 7days on 14 December starts on the 8th, and 3months starts on 15 September, a day after
// the same date three months back.
TEST(PeriodTest, ResolvesNamesToLocalDays) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    Time now;
    const char* want_name;
    const char* want_from;  // local dates, to exclusive
    const char* want_to;
    const char* label;
  };
  // 14 Dec 2026 is a Monday.
  const Case cases[] = {
      {"", "", "", LocalAt(2026, 12, 14), "today", "2026-12-14", "2026-12-15", "Today"},
      {"Today", "", "", LocalAt(2026, 12, 14), "today", "2026-12-14", "2026-12-15", "Today"},
      {"yesterday", "", "", LocalAt(2026, 3, 1), "yesterday", "2026-02-28", "2026-03-01", "Yesterday"},
      {"week", "", "", LocalAt(2026, 12, 14), "week", "2026-12-14", "2026-12-15", "This week"},
      {"week", "", "", LocalAt(2026, 12, 20), "week", "2026-12-14", "2026-12-21", "This week"},
      {"month", "", "", LocalAt(2026, 12, 1), "month", "2026-12-01", "2026-12-02", "This month"},
      {"year", "", "", LocalAt(2027, 1, 1), "year", "2027-01-01", "2027-01-02", "This year"},
      {"7days", "", "", LocalAt(2026, 12, 14), "7days", "2026-12-08", "2026-12-15", "Last 7 days"},
      {"30days", "", "", LocalAt(2026, 12, 14), "30days", "2026-11-15", "2026-12-15", "Last 30 days"},
      {"3months", "", "", LocalAt(2026, 12, 14), "3months", "2026-09-15", "2026-12-15", "Last 3 months"},
      {"custom", "2026-12-05", "2026-12-14", LocalAt(2027, 2, 1), "custom", "2026-12-05", "2026-12-15",
       "5 Dec to 14 Dec 2026"},
      {"custom", "5/12/2026", "2026-12-14", LocalAt(2026, 12, 20), "custom", "2026-12-20", "2026-12-15",
       "20 Dec to 14 Dec 2026"},
      {"custom", "x", "y", LocalAt(2026, 12, 20), "custom", "2026-12-20", "2026-12-21",
       "20 Dec to 20 Dec 2026"},
      // Years no report can span read as no date at all.
      {"custom", "1000-01-01", "9999-12-01", LocalAt(2026, 12, 20), "custom", "2026-12-20", "2026-12-21",
       "20 Dec to 20 Dec 2026"},
      {"custom", "1969-12-31", "2100-01-01", LocalAt(2026, 12, 20), "custom", "2026-12-20", "2026-12-21",
       "20 Dec to 20 Dec 2026"},
      {"custom", "1970-01-01", "2099-12-31", LocalAt(2026, 12, 20), "custom", "1970-01-01", "2100-01-01",
       "1 Jan to 31 Dec 2099"},
  };
  for (const Case& c : cases) {
    // In a custom period each bound is read separately, and one that does not parse, or lies
    // outside 1970 to 2099, becomes today. With 5/12/2026 as the start and a good end, the span
    // runs from 20 December back to 14 December, and it is kept in that order rather than swapped.
    Period p = ResolveDashboardPeriod(c.name, c.from, c.to, c.now);
    // The name comes back in lower case, and an empty one becomes today.
    EXPECT_EQ(p.name, c.want_name) << c.name;
    EXPECT_EQ(p.Dates().first, c.want_from) << c.name;
    EXPECT_EQ(p.Dates().second, c.want_to) << c.name;
    // A custom label shows the last day included, not the exclusive end, and gives the year only
    // once, after that day, even when the span starts in another year.
    EXPECT_EQ(p.label, c.label) << c.name;
    // The start is the beginning of its local day, although the clock in these cases stands at
    // 10:00.
    EXPECT_EQ(timeutil::LocalSecondsOfDay(p.from), 0) << c.name;
  }
  // The short names only the dashboard knows are today elsewhere.
  EXPECT_EQ(ResolvePeriod("30days", "", "", LocalAt(2026, 12, 14)).name, "today");

  // Bounds in the stored form, UTC: local midnight in India is 18:30 the day before.
  Period p = ResolvePeriod("custom", "2026-12-05", "2026-12-05", LocalAt(2026, 12, 14));
  // One day picked as both ends still covers a full 24 hours. These strings hold only while the
  // process runs in Indian time.
  EXPECT_EQ(p.Args().first, "2026-12-04 18:30:00");
  EXPECT_EQ(p.Args().second, "2026-12-05 18:30:00");

  auto [cur, prev] = DashPeriods(ResolveDashboardPeriod("30days", "", "", LocalAt(2026, 12, 14)));
  EXPECT_EQ(prev.name, "30days-previous");
  EXPECT_EQ(prev.label, "Previous Last 30 days");
  // The end is exclusive, so sharing this instant leaves neither a gap nor an overlap. The current
  // 30 days start on 15 November, and 30 days before that is 16 October.
  EXPECT_EQ(prev.to, cur.from);
  EXPECT_EQ(prev.Dates().first, "2026-10-16");

  // The widest custom spans, either way round, keep the period before them
  // inside the calendar.
  for (auto [from, to] : {std::pair{"1970-01-01", "2099-12-31"}, std::pair{"2099-12-31", "1970-01-01"}}) {
    auto [wide, before] = DashPeriods(ResolveDashboardPeriod("custom", from, to, LocalAt(2026, 12, 14)));
    EXPECT_EQ(before.to, wide.from) << from;
    // The widest span is 130 years, so the period before it starts about 1840. The reversed span
    // has a negative length, which puts that start after its own, about 2229. The range allowed
    // leaves a little room at both ends.
    const int year = std::stoi(before.Dates().first.substr(0, 4));
    EXPECT_TRUE(year >= 1839 && year <= 2230) << from << ": " << before.Dates().first;
  }
}

// Fill and TemplateText must agree on what a placeholder is and on their order, because the
// parameters from one fill the numbered blanks of the other.
TEST(WordingTest, FillAndTemplateNumberThePlaceholdersInOrder) {
  // Values are trimmed and names are case-sensitive, so patient and Patient are two keys. Braces
  // with spaces or nothing inside are ordinary text and stay. An unknown name is a placeholder: it
  // is replaced by nothing and makes ok false.
  Filled f =
      Fill("Hi {patient}, {patient}! {Patient} { x } {} {unknown}", {{"patient", "  A  "}, {"Patient", "B"}});
  EXPECT_EQ(f.text, "Hi A, A! B { x } {} ");
  // One entry for each occurrence rather than for each name, so patient appears twice, and the
  // unknown name keeps its place as an empty string.
  EXPECT_EQ(f.params, (std::vector<std::string>{"A", "A", "B", ""}));
  EXPECT_FALSE(f.ok);
  // A value of spaces alone is trimmed to nothing and counts as missing, just like an unknown
  // name.
  f = Fill("{patient} and {patient}", {{"patient", "   "}});
  EXPECT_EQ(f.text, " and ");
  EXPECT_EQ(f.params, (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(f.ok);
  EXPECT_TRUE(Fill("{patient}", {{"patient", " a "}}).ok);

  const std::string wording = MessageSettings::Defaults().appointment.wording;
  // The order is that of the wording itself, so a change to the default appointment wording that
  // adds, drops or moves a placeholder must be matched here.
  EXPECT_EQ(Placeholders(wording),
            (std::vector<std::string>{"patient", "clinic", "doctor", "date", "time", "phone"}));
  // The repeated name gets a new number, 3, not 1 again, in step with the repeated parameters from
  // Fill.
  EXPECT_EQ(TemplateText("{a} {b} {a}"), "{{1}} {{2}} {{3}}");
  EXPECT_EQ(TemplateText("No blanks {here } at all"), "No blanks {here } at all");
  EXPECT_EQ(ReviewNote(Date{2025, 3, 5}), "Review — seen 5 Mar");
  EXPECT_EQ(ReviewNote(Date{2025, 12, 25}), "Review — seen 25 Dec");
}

TEST(SecretBoxTest, SealsUnderAPrivateKeyFile) {
  testkit::TempDir dir;
  SecretBox box(dir.Join("secrets.key"));
  // An empty secret stays empty instead of becoming a sealed value, so a blank setting still reads
  // as blank.
  EXPECT_EQ(*box.Seal(""), "");
  auto a = box.Seal("token-1");
  auto b = box.Seal("token-1");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_TRUE(SecretBox::IsSealed(*a));
  EXPECT_EQ(a->find("token-1"), std::string::npos);
  EXPECT_EQ(*box.Open(*a), "token-1");
  // A value without the sealed form is handed back unchanged, so settings stored in plain text can
  // still be read.
  EXPECT_EQ(*box.Open("stored-in-plain"), "stored-in-plain");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join("secrets.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // Another key, or a damaged value, cannot open it.
  testkit::TempDir other;
  SecretBox stranger(other.Join("secrets.key"));
  // Tried both before and after the stranger seals something of its own, so the refusal does not
  // depend on whether it has used its key yet.
  EXPECT_TRUE(stranger.Open(*a).error().Is(ErrSecretUnreadable));
  ASSERT_TRUE(stranger.Seal("x").ok());
  EXPECT_TRUE(stranger.Open(*a).error().Is(ErrSecretUnreadable));
  std::string damaged = *a;
  // Picks a character that differs from the present one, so the value is really changed whatever
  // it ended in.
  damaged.back() = damaged.back() == '0' ? '1' : '0';
  EXPECT_TRUE(box.Open(damaged).error().Is(ErrSecretUnreadable));
  // The prefix marks this as sealed, so a body that cannot be read is an error and is not passed
  // through like plain text.
  EXPECT_TRUE(box.Open("sealed:v1:zz").error().Is(ErrSecretUnreadable));
}

// Carries only the engine, so each test checks that the engine is available before it builds its
// own database. The patient code and doctor's queue tests share it too.
class AgeTest : public ::testing::TestWithParam<servicetest::Engine> {};

TEST_P(AgeTest, AgeFromADateOfBirthCountsTheBirthday) {
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  servicetest::TestDB t(GetParam());
  FixedClock clock(LocalAt(2025, 3, 14));
  Reception reception(t.db, nullptr, nullptr, clock);
  const int64_t patient = t.AddPatient("Asha");
  ASSERT_FALSE(reception.SetDateOfBirth(t.ctx, patient, "1990-03-15"));
  // 2025 less 1990 is 35, but on 14 March the birthday is still a day away, so 34.
  EXPECT_EQ(t.Int("SELECT age_years FROM patients WHERE id = ?", {patient}), 34);
  // Reception sees the clock move after it was built. The age is stored when the date of birth is
  // set, so the date has to be set again to bring the age up to date.
  clock.Set(LocalAt(2025, 3, 15, 0));
  ASSERT_FALSE(reception.SetDateOfBirth(t.ctx, patient, "1990-03-15"));
  EXPECT_EQ(t.Int("SELECT age_years FROM patients WHERE id = ?", {patient}), 35);
  ASSERT_FALSE(reception.SetDateOfBirth(t.ctx, patient, "2025-03-15"));
  EXPECT_EQ(t.Int("SELECT age_years FROM patients WHERE id = ?", {patient}), 0);
  // Born today is accepted with age 0, but tomorrow is refused, as is a date not written year
  // first.
  EXPECT_TRUE(reception.SetDateOfBirth(t.ctx, patient, "2025-03-16").Is(ErrDateOfBirth));
  EXPECT_TRUE(reception.SetDateOfBirth(t.ctx, patient, "15-03-1990").Is(ErrDateOfBirth));
  // The two refused dates left the last good one in place.
  EXPECT_EQ(t.Text("SELECT date_of_birth FROM patients WHERE id = ?", {patient}), "2025-03-15");
  EXPECT_TRUE(reception.SetDateOfBirth(t.ctx, 424242, "1990-03-15").Is(ErrNotFound));
}

TEST_P(AgeTest, PatientCodesFollowTheHighestId) {
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  servicetest::TestDB t(GetParam());
  // Nothing is inserted in this transaction, so asking for a code does not use it up.
  auto code = [&] {
    std::string out;
    EXPECT_FALSE(t.db->InTx(t.ctx, [&](store::Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(out, Reception::NextPatientCode(tx));
      return {};
    }));
    return out;
  };
  EXPECT_EQ(code(), "P-000001");
  // The next code comes from the highest id, not from the stored code X. Six digits is a minimum
  // width, so after 999999 the number grows to seven instead of being cut.
  t.Exec("INSERT INTO patients (id, code, name) VALUES (999999, 'X', 'Last of six')");
  EXPECT_EQ(code(), "P-1000000");
}

TEST_P(AgeTest, DoctorsQueueSplitsReadyFromWaiting) {
  if (!servicetest::TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
  servicetest::TestDB t(GetParam());
  Reception reception(t.db, nullptr, nullptr);
  const int64_t doctor = t.AddStaff("Dr Rao", "doctor");
  const int64_t other = t.AddStaff("Dr Iyer", "doctor");
  const int64_t p = t.AddPatient("Asha");
  const int64_t no_vitals = t.AddVisit(p, "waiting", std::nullopt, doctor);
  const int64_t with_vitals = t.AddVisit(p, "waiting", std::nullopt, doctor);
  // The vitals are what set this visit apart from the one before it: both are waiting for the same
  // doctor, but only this one is ready.
  t.Exec("INSERT INTO vitals (visit_id, pulse) VALUES (?, 72)", {with_vitals});
  const int64_t seeing = t.AddVisit(p, "with_doctor", std::nullopt, doctor);
  const int64_t emergency = t.AddVisit(p, "registered", std::nullopt, doctor);
  // A casualty visit is ready while still only registered and without vitals, and it goes ahead of
  // visits added earlier.
  t.Exec("UPDATE visits SET kind = 'casualty' WHERE id = ?", {emergency});
  const int64_t closed = t.AddVisit(p, "closed", std::nullopt, doctor);
  t.AddVisit(p, "waiting", std::nullopt, other);
  t.AddVisit(p, "cancelled", std::nullopt, doctor);

  // Reduces the rows to their visit ids, so comparing the vectors checks the order as well as the
  // members.
  auto ids = [](const std::vector<QueueRow>& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r.visit_id);
    return out;
  };
  auto lists = reception.DoctorQueue(t.ctx, doctor);
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  // The closed visit, the cancelled one and the other doctor's visit must be in neither list.
  EXPECT_EQ(ids(lists->ready), (std::vector<int64_t>{emergency, with_vitals, seeing}));
  EXPECT_EQ(ids(lists->waiting), (std::vector<int64_t>{no_vitals}));
  EXPECT_EQ(lists->waiting[0].waiting_for, "");
  // The doctor's list of the day keeps the closed visits, never the cancelled.
  auto day = reception.QueuedVisits(t.ctx, doctor, true);
  ASSERT_TRUE(day.ok());
  // Ready and waiting visits are not separated here. The emergency still comes first, and the rest
  // follow in the order they were added.
  EXPECT_EQ(ids(*day), (std::vector<int64_t>{emergency, no_vitals, with_vitals, seeing, closed}));
}

INSTANTIATE_TEST_SUITE_P(Engines, AgeTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
