// The appointment book's routes through the real router and edge on
// 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition: every
// request bound to its session's clinic): clinic hours, booking by slot
// and by token, session limits, leave, arrival and status moves, closing
// past days, timetables and the follow-up list.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "http/route_fixture.h"
#include "service/appointments/appointments.h"
#include "service/fixture.h"
#include "service/reception/reception.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::Q;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Today at 10:00 local time: the appointment book's "now" in these tests.
Time TenOClockToday() {
  // The date comes from the system clock and the hour is fixed, so the tests see 10:00 whatever
  // time of day they run: with the default hours, 09:45 has gone and the rest of the morning
  // session is still ahead.
  return timeutil::LocalMidnight(timeutil::LocalDate(Clock::System().Now())) + std::chrono::hours(10);
}

// Runs each test against its own database and server, once per engine. Requests go through the
// real routes with the owner's or the desk's cookie, while the tests read and change rows directly
// through t where a route would refuse the state they need or hide what was stored.
class AppointmentRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and googletest then leaves out the test body, so t and the
    // cookies may stay empty here.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    // The service is kept in a member as well as in d, because d is moved into Serve and CloseDays
    // is called on the service directly. It works from the fixture's clock, so clock.Set changes
    // what it takes as now.
    appointments = std::make_shared<service::Appointments>(t->db, d.hub, d.reception, clock);
    d.appointments = appointments;
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    owner = routetest::SessionCookie(*t, t->AddStaff("Olga Owner", "owner"));
    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    nurse_id = t->AddStaff("Nina", "nurse");
    patient_id = t->AddPatient("Asha");
    // The hosted test clinic starts without a rate card.
    for (auto [code, category, rate] :
         {std::tuple{"REG", "registration", 10000}, std::tuple{"OPC-GEN", "consultation", 30000}}) {
      // A code is added only when it is missing, so a database that already holds REG or OPC-GEN
      // does not get a second one.
      if (t->Int("SELECT COUNT(*) FROM rate_items WHERE code = ?", {code}) == 0) {
        // The tuple holds category as a const char*, so comparing it with a bare literal would
        // compare pointers; the std::string makes it a comparison of text.
        t->AddRateItem(code, code, category, category == std::string("registration") ? "none" : "doctor",
                       rate);
      }
    }
  }

  // The offset is in days from the fixture clock's local date, not the system's: Day(-1) is
  // yesterday and Day(0) today. Moving the clock to another date would move these days too.
  std::string Day(int offset) const { return timeutil::LocalDate(clock.Now()).Add(0, 0, offset).String(); }

  // Posts a booking as the receptionist and returns the reply unjudged, so it serves refusals as
  // well as successes. The extra is a piece of raw JSON, such as "reason":"Fever", without braces
  // or a leading comma. A doctor of 0 stands for doctor_id.
  testhttp::Reply Book(const std::string& day, const std::string& slot, const std::string& extra = "",
                       int64_t doctor = 0) {
    std::string body = "{\"doctorId\":" + std::to_string(doctor ? doctor : doctor_id) + ",\"day\":" + Q(day) +
                       ",\"slot\":" + Q(slot);
    // The fixture's patient is sent unless the extra names one itself. The check searches the raw
    // text for the words, so an extra with only a reason still books for patient_id.
    if (extra.find("patientId") == std::string::npos && extra.find("name") == std::string::npos) {
      body += ",\"patientId\":" + std::to_string(patient_id);
    }
    return Post(desk, "/api/appointments", body + (extra.empty() ? "" : "," + extra) + "}");
  }
  json::Value MustBook(const std::string& day, const std::string& slot, const std::string& extra = "") {
    auto r = Book(day, slot, extra);
    // This is EXPECT and not ASSERT because googletest's fatal assertions can only be used in
    // functions that return void.
    EXPECT_EQ(r.status, 200) << r.body;
    // Find points into the temporary that Parse returns; returning by value copies the appointment
    // out before that temporary is destroyed.
    return *Parse(r.body).Find("appointment");
  }
  std::string Status(int64_t id) { return t->Text("SELECT status FROM appointments WHERE id = ?", {id}); }
  // The text is pasted into the UPDATE as it stands, so the caller writes the SQL quotes, as in
  // booking = 'tokens'. It skips the timetable route and its checks.
  void SetDoctor(const std::string& columns) {
    t->Exec("UPDATE staff SET " + columns + " WHERE id = ?", {doctor_id});
  }
  // A walk-in with the doctor today, arrived at the local time given.
  void WalkIn(int hour, int minute, int second = 0) {
    // The time is built from local midnight because sessions are matched by the local clock. The
    // row goes straight into visits, without a bill and without an appointment pointing to it,
    // which is what makes it a walk-in for the session count.
    const Time at = timeutil::LocalMidnight(timeutil::LocalDate(clock.Now())) + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + std::chrono::seconds(second);
    t->Exec(
        "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, arrived_at) "
        "VALUES (?, ?, 'op', 'waiting', ?, ?)",
        {patient_id, Day(0), doctor_id, store::SQLTime(at)});
  }

  FixedClock clock{TenOClockToday()};
  std::unique_ptr<TestDB> t;
  std::shared_ptr<service::Appointments> appointments;
  std::string owner, desk;
  int64_t doctor_id = 0, nurse_id = 0, patient_id = 0;
};

// The steps depend on their order: the default is read while no setting exists, the refusals must
// leave it so, and only the accepted save creates the row that the later UPDATE blanks.
TEST_P(AppointmentRoutesTest, ClinicHoursAreReadSetAndRefused) {
  auto unset = Get(owner, "/api/appointments/hours");
  ASSERT_EQ(unset.status, 200) << unset.body;
  EXPECT_EQ(TextAt(Parse(unset.body), "hours"), "09:00-13:00, 17:00-20:00");

  // The bad values are an end before its start, hours without minutes, a list with no sessions in
  // it, and nothing at all. They share one message that shows the expected form.
  for (const char* bad : {"13:00-09:00", "9-13", ",", ""}) {
    auto r = Post(owner, "/api/appointments/hours", "{\"hours\":" + Q(bad) + "}");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ErrorOf(r), "clinic hours look like \"09:00-13:00, 17:00-20:00\"") << bad;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM settings WHERE key = 'appointments.hours'"), 0);

  auto set = Post(owner, "/api/appointments/hours", "{\"hours\":\" 8:30-12:00 , 16:00-19:00 \"}");
  ASSERT_EQ(set.status, 200) << set.body;
  // The save's reply repeats the text as it was sent, outer spaces included, while the next read
  // gives it trimmed at both ends. The space before the comma stays and 8:30 gets no leading zero.
  EXPECT_EQ(TextAt(Parse(set.body), "hours"), " 8:30-12:00 , 16:00-19:00 ");
  EXPECT_EQ(TextAt(Parse(Get(owner, "/api/appointments/hours").body), "hours"), "8:30-12:00 , 16:00-19:00");
  EXPECT_EQ(Post(owner, "/api/appointments/hours", "[").status, 400);
  // A body that is not JSON gets its own message, apart from the one for hours that were read but
  // do not fit.
  EXPECT_EQ(ErrorOf(Post(owner, "/api/appointments/hours", "[")), "Those hours could not be read.");
  EXPECT_EQ(Get(desk, "/api/appointments/hours").status, 403);

  // Blank again: the default.
  t->Exec("UPDATE settings SET value = '   ' WHERE key = 'appointments.hours'");
  EXPECT_EQ(TextAt(Parse(Get(owner, "/api/appointments/hours").body), "hours"), "09:00-13:00, 17:00-20:00");
}

TEST_P(AppointmentRoutesTest, SlotBookingsFollowTheDoctorsGrid) {
  // 10:00 now: the current minute books, a minute earlier has gone.
  auto now = MustBook(Day(0), "10:00", "\"reason\":\"  cough \",\"specialist\":true");
  EXPECT_EQ(TextAt(now, "status"), "booked");
  EXPECT_EQ(TextAt(now, "patientName"), "Asha");
  EXPECT_EQ(TextAt(now, "reason"), "cough");
  EXPECT_EQ(TextAt(now, "day"), Day(0));
  // A slot booking has no token and no visit yet, and the reply leaves such keys out rather than
  // sending zero or null; Find returns nullptr for a missing key.
  EXPECT_EQ(now.Find("tokenNo"), nullptr);
  EXPECT_EQ(now.Find("visitId"), nullptr);

  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part) VALUES (?, ?, ?, 'morning')",
          {doctor_id, Day(2), Day(2)});
  // With 15-minute slots, 09:05 is off the grid and 13:00 is the session's end, the last start
  // being 12:45. "9:00" is refused because a slot must be written as the grid writes it, 09:00.
  // The last row meets the 10:00 booking made above, so it is a conflict, 409, where the others
  // are bad requests, 400. Only the nurse's row sets doctor; the rest leave it 0.
  struct Case {
    std::string day, slot;
    int status;
    std::string error;
    int64_t doctor = 0;
  } cases[] = {
      {"2027-13-01", "09:00", 400, "\"2027-13-01\" is not a date"},
      {Day(-1), "09:00", 400, "that day has already gone"},
      {Day(1), "09:00", 400, "appointments can only be booked with a doctor who sees patients", nurse_id},
      {Day(0), "09:45", 400, "that time has already gone today — a patient here now is a walk-in"},
      {Day(1), "9:00", 400, "that is not one of the doctor's times that day"},
      {Day(1), "09:05", 400, "that is not one of the doctor's times that day"},
      {Day(1), "13:00", 400, "that is not one of the doctor's times that day"},
      {Day(2), "09:00", 400, "the doctor is on leave then"},
      {Day(0), "10:00", 409, "that time has just been booked — pick another"},
  };
  for (const Case& c : cases) {
    auto r = Book(c.day, c.slot, "", c.doctor);
    EXPECT_EQ(r.status, c.status) << c.day << " " << c.slot << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.day << " " << c.slot;
  }
  MustBook(Day(2), "17:00");  // the evening survives morning leave

  // Cancelling frees the place.
  ASSERT_EQ(Post(desk, "/api/appointments/" + std::to_string(IntAt(now, "id")) + "/cancel").status, 200);
  MustBook(Day(0), "10:00");

  // An inactive doctor takes no bookings.
  SetDoctor("active = 0");
  // Day(1) at 09:00 is a free place on the grid, so the doctor being inactive is the only reason
  // left to refuse it.
  EXPECT_EQ(ErrorOf(Book(Day(1), "09:00")),
            "appointments can only be booked with a doctor who sees patients");
}

TEST_P(AppointmentRoutesTest, NewPatientsByPhoneAndConsent) {
  auto refused = Book(Day(1), "09:00", "\"phone\":\"98450 00000\",\"name\":\"  \"");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "a new patient needs a name");
  // The blank name must stop the whole booking: the one patient is Asha from SetUp, and neither a
  // nameless patient nor an appointment stays behind.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients"), 1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM appointments"), 0);

  auto first =
      MustBook(Day(1), "09:00", "\"phone\":\"98450 00000\",\"name\":\" Ravi \",\"whatsappConsent\":true");
  EXPECT_EQ(TextAt(first, "patientName"), "Ravi");
  // Phones are stored as ten bare digits: "98450 00000" and "+91 98450-00000" both become
  // 9845000000, which is how the second booking below finds the same patient.
  EXPECT_EQ(TextAt(first, "phone"), "9845000000");
  EXPECT_TRUE(first.Find("whatsapp")->boolean());
  // The same phone finds him again; his name is not changed, and without
  // the consent field his consent stays.
  auto again = MustBook(Day(1), "09:15", "\"phone\":\"+91 98450-00000\",\"name\":\"Someone\"");
  EXPECT_EQ(IntAt(again, "patientId"), IntAt(first, "patientId"));
  EXPECT_EQ(TextAt(again, "patientName"), "Ravi");
  EXPECT_TRUE(again.Find("whatsapp")->boolean());
  auto withdrawn = MustBook(Day(1), "09:30", "\"phone\":\"9845000000\",\"whatsappConsent\":false");
  EXPECT_FALSE(withdrawn.Find("whatsapp")->boolean());
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients"), 2);

  // A second clinic exists only in the hosted edition, so this part runs on PostgreSQL alone. The
  // other clinic's patient is answered with 404, as an id that does not exist would be, and 11:00
  // is used by no other booking here, so the count shows nothing was written.
  if (GetParam() == Engine::kPostgres) {
    auto foreign = t->AddForeignClinic();
    auto r = Book(Day(1), "11:00", "\"patientId\":" + std::to_string(foreign.patient));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM appointments WHERE slot = '11:00'"), 0);
  }
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments", "{\"day\":5}")), "That booking could not be read.");
}

TEST_P(AppointmentRoutesTest, TokensNumberEachSessionAndNeverReuse) {
  SetDoctor("booking = 'tokens'");
  // With tokens, the slot names the session by its start, so one slot takes several bookings and
  // the number tells them apart.
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(IntAt(MustBook(Day(1), "17:00"), "tokenNo"), want);
  const int64_t second = t->Int("SELECT id FROM appointments WHERE token_no = 2");
  ASSERT_EQ(Post(desk, "/api/appointments/" + std::to_string(second) + "/cancel").status, 200);
  // After the cancel two live bookings remain, with tokens 1 and 3. Counting them would give 3
  // again, so the next number must go past the highest one given, cancelled or not: 4.
  EXPECT_EQ(IntAt(MustBook(Day(1), "17:00"), "tokenNo"), 4);
  // Another session counts from 1; a slot that starts no session is refused.
  EXPECT_EQ(IntAt(MustBook(Day(1), "09:00"), "tokenNo"), 1);
  // 09:15 is a good time on the 15-minute grid for a doctor who books by slots; with tokens only
  // 09:00 and 17:00 are accepted.
  EXPECT_EQ(ErrorOf(Book(Day(1), "09:15")), "that is not one of the doctor's times that day");
  // Today at 10:00 the morning session has begun but not ended: it books.
  EXPECT_EQ(IntAt(MustBook(Day(0), "09:00"), "tokenNo"), 1);
  // Three hours after 10:00 is 13:00, exactly the end of the morning. A session is over at its end
  // minute, so its tokens stop there.
  clock.Set(TenOClockToday() + std::chrono::hours(3));
  EXPECT_EQ(ErrorOf(Book(Day(0), "09:00")),
            "that time has already gone today — a patient here now is a walk-in");
}

TEST_P(AppointmentRoutesTest, ASessionLimitCountsBookingsAndWalkIns) {
  SetDoctor("session_limit = 2");
  MustBook(Day(0), "11:00");
  WalkIn(8, 40);   // before the first session: counted in it
  WalkIn(21, 10);  // after the day: the evening's
  // The 11:00 booking and the 08:40 walk-in already make 2 in the morning, so 12:00 is refused
  // although nobody holds that time.
  auto full = Book(Day(0), "12:00");
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_EQ(ErrorOf(full), "that session is full — another session, or another doctor (2 of 2)");
  MustBook(Day(0), "17:00");
  // The evening holds the 21:10 walk-in and the 17:00 booking just made, again 2 of 2. The
  // morning's two do not count here, or 17:00 would have been refused already.
  EXPECT_EQ(ErrorOf(Book(Day(0), "18:00")),
            "that session is full — another session, or another doctor (2 of 2)");
  // A cancelled booking frees its place.
  ASSERT_EQ(
      Post(desk, "/api/appointments/" +
                     std::to_string(t->Int("SELECT id FROM appointments WHERE slot = '11:00'")) + "/cancel")
          .status,
      200);
  MustBook(Day(0), "12:00");
}

// A walk-in's arrival counts by the minute its local clock shows: a second
// before the morning ends is the morning's, the end itself the evening's.
TEST_P(AppointmentRoutesTest, AWalkInAtASessionsEndCountsByItsClockMinute) {
  SetDoctor("session_limit = 1");
  WalkIn(12, 59, 59);
  WalkIn(13, 0, 0);
  // With a limit of 1, both sessions are full only if the two walk-ins fell into different ones.
  // Had both been counted in the same session, the other would still take a booking.
  for (const char* slot : {"11:00", "17:00"}) {
    EXPECT_EQ(ErrorOf(Book(Day(0), slot)), "that session is full — another session, or another doctor (1 of 1)")
        << slot;
  }
}

// Each race sends one request from a second thread and one from this one; a is read only after
// join, so the test itself has no data race. The first two races use a fresh day each round, so no
// earlier round has used up the session.
TEST_P(AppointmentRoutesTest, TwoDesksBookingAtOnce) {
  SetDoctor("session_limit = 1");
  for (int round = 1; round <= 4; ++round) {
    const std::string day = Day(round);
    testhttp::Reply a, b;
    std::thread other([&] { a = Book(day, "09:00"); });
    // The two desks ask for different times, so a clash over one slot cannot be what refuses the
    // loser; only the session limit can, which means counting and inserting have to act as one
    // step.
    b = Book(day, "09:15");
    other.join();
    EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
    const testhttp::Reply& lost = a.status == 200 ? b : a;
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(ErrorOf(lost), "that session is full — another session, or another doctor (1 of 1)");
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM appointments WHERE day = ?", {day}), 1);
  }
  // Two desks taking tokens of one session at once both get one, numbered
  // apart.
  SetDoctor("session_limit = 0, booking = 'tokens'");
  for (int round = 1; round <= 4; ++round) {
    const std::string day = Day(round);
    testhttp::Reply a, b;
    std::thread other([&] { a = Book(day, "17:00"); });
    b = Book(day, "17:00");
    other.join();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    // Either desk may be first, so the sum is checked and not the order: two numbers counted from
    // 1 add up to 3 only as 1 and 2. A shared number would give 2.
    EXPECT_EQ(IntAt(*Parse(a.body).Find("appointment"), "tokenNo") +
                  IntAt(*Parse(b.body).Find("appointment"), "tokenNo"),
              3);
  }
  // Two desks booking one new phone at once make one patient.
  for (int round = 1; round <= 4; ++round) {
    // In round 1 both desks send "98450 10001", stored as 9845010001, which the count below looks
    // for. The doctor still books by tokens, so both requests for 17:00 succeed and the patient is
    // the only thing they can collide on.
    const std::string phone = "98450 1000" + std::to_string(round);
    const std::string extra = "\"phone\":" + Q(phone) + ",\"name\":\"Asha\"";
    testhttp::Reply a, b;
    std::thread other([&] { a = Book(Day(round), "17:00", extra); });
    b = Book(Day(round), "17:00", extra);
    other.join();
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE phone = ?", {"984501000" + std::to_string(round)}), 1);
  }
}

TEST_P(AppointmentRoutesTest, LeaveSplitsASessionAtTwo) {
  // The default hours leave a gap from 13:00 to 17:00, which would hide the split. One session
  // from 10:00 to 18:00 runs across it: under morning leave 13:45 is refused and 14:00, the next
  // slot, books.
  ASSERT_EQ(Post(owner, "/api/appointments/hours", "{\"hours\":\"10:00-18:00\"}").status, 200);
  // The leave covers Day(1) to Day(3) and the bookings are for Day(2), so a day inside the range
  // counts and not just its first or last.
  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part) VALUES (?, ?, ?, 'morning')",
          {doctor_id, Day(1), Day(3)});
  EXPECT_EQ(ErrorOf(Book(Day(2), "13:45")), "the doctor is on leave then");
  MustBook(Day(2), "14:00");
  // Removed leave no longer counts.
  t->Exec("UPDATE doctor_leave SET removed_at = ?", {store::SQLTime(clock.Now())});
  MustBook(Day(2), "13:45");
}

TEST_P(AppointmentRoutesTest, ArrivalRegistersTheVisitAndItsBill) {
  const int64_t id = IntAt(MustBook(Day(0), "11:00", "\"reason\":\"Fever\""), "id");
  const std::string path = "/api/appointments/" + std::to_string(id);
  auto arrived = Post(desk, path + "/arrive");
  ASSERT_EQ(arrived.status, 200) << arrived.body;
  json::Value reg = Parse(arrived.body);
  const int64_t visit = IntAt(*reg.Find("visit"), "id");
  EXPECT_EQ(TextAt(*reg.Find("visit"), "reason"), "Fever");
  EXPECT_EQ(TextAt(*reg.Find("visit"), "status"), "registered");
  // True because the booking was for Asha, who was already on record; arrival registers a visit
  // for her and no new patient.
  EXPECT_TRUE(reg.Find("existingPatient")->boolean());
  EXPECT_EQ(IntAt(*reg.Find("invoice"), "visitId"), visit);
  EXPECT_EQ(TextAt(*reg.Find("invoice"), "till"), "reception");
  EXPECT_EQ(Status(id), "arrived");
  // This link ties the visit to its booking. Without it the visit would look like a walk-in and
  // the patient would take two places in the session.
  EXPECT_EQ(t->Int("SELECT visit_id FROM appointments WHERE id = ?", {id}), visit);
  EXPECT_EQ(t->Int("SELECT doctor_id FROM visits WHERE id = ?", {visit}), doctor_id);

  // Every other move of an arrived booking is refused.
  for (const char* move : {"/arrive", "/cancel", "/no-show"}) {
    auto r = Post(desk, path + move);
    EXPECT_EQ(r.status, 409) << move;
    EXPECT_EQ(ErrorOf(r), "that appointment is no longer waiting for the patient") << move;
  }
  // The refused second arrival registered no second visit.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), 1);

  // An arrived walk-in no longer counts as a walk-in; the booking itself
  // does, so a limit of 1 is reached.
  SetDoctor("session_limit = 1");
  // The booking and the visit made from it are one patient in one place, so the reply reads 1 of
  // 1.
  EXPECT_EQ(ErrorOf(Book(Day(0), "12:00")),
            "that session is full — another session, or another doctor (1 of 1)");
}

// A booking records no age or sex; arrival asks for what the record
// lacks and fills those blanks only.
TEST_P(AppointmentRoutesTest, ArrivalRecordsTheSexAndAgeTheRecordLacks) {
  const json::Value booked = MustBook(Day(0), "11:00");
  EXPECT_EQ(booked.Find("sex"), nullptr);
  EXPECT_EQ(booked.Find("ageYears"), nullptr);
  const std::string arrive = "/api/appointments/" + std::to_string(IntAt(booked, "id")) + "/arrive";
  // The first four bodies are readable but hold a value outside the rules: a short form of the
  // sex, or an age outside 1 to 120. The last two fail earlier, while the body is read, and so get
  // the general message.
  struct Case {
    const char* body;
    std::string error;
  } refused[] = {
      {"{\"sex\":\"f\",\"ageYears\":34}", "sex is male, female or other, or left blank"},
      {"{\"sex\":\"female\",\"ageYears\":0}", "an age is in whole years, from 1 to 120"},
      {"{\"ageYears\":-2}", "an age is in whole years, from 1 to 120"},
      {"{\"ageYears\":130}", "an age is in whole years, from 1 to 120"},
      {"{\"ageYears\":\"thirty-four\"}", "That arrival could not be read."},
      {"[", "That arrival could not be read."},
  };
  for (const Case& c : refused) {
    auto r = Post(desk, arrive, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // The refusals must leave the booking as it was, since the accepted arrival below uses the same
  // one.
  EXPECT_EQ(Status(IntAt(booked, "id")), "booked");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), 0);

  auto came = Post(desk, arrive, "{\"sex\":\"female\",\"ageYears\":34}");
  ASSERT_EQ(came.status, 200) << came.body;
  // Joins the stored sex and age into one text to compare, with -1 for an age that is NULL:
  // "female 34", or " -1" when neither is known.
  auto record = [&](int64_t patient) {
    return t->Text("SELECT sex FROM patients WHERE id = ?", {patient}) + " " +
           std::to_string(t->Int("SELECT COALESCE(age_years, -1) FROM patients WHERE id = ?", {patient}));
  };
  EXPECT_EQ(record(patient_id), "female 34");
  // Arriving twice is refused and changes nothing.
  auto again = Post(desk, arrive, "{\"sex\":\"male\",\"ageYears\":50}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(record(patient_id), "female 34");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), 1);

  // What the record holds stays; a blank is filled, the rest left.
  struct Kept {
    const char* sex;
    std::optional<int64_t> age;
    std::string sent, after, slot;
  } kept[] = {
      {"male", 60, "{\"sex\":\"female\",\"ageYears\":20}", "male 60", "11:15"},
      {"", 60, "{\"sex\":\"other\",\"ageYears\":20}", "other 60", "11:30"},
      {"female", std::nullopt, "{\"sex\":\"male\",\"ageYears\":20}", "female 20", "11:45"},
      {"", std::nullopt, "", " -1", "12:00"},
  };
  for (const Kept& c : kept) {
    const int64_t p = t->AddPatient("Bala");
    t->Exec("UPDATE patients SET sex = ?, age_years = ? WHERE id = ?", {c.sex, c.age, p});
    const json::Value b = MustBook(Day(0), c.slot, "\"patientId\":" + std::to_string(p));
    // A blank sex or age is left out of the reply, so a missing key is turned back into "" or
    // nullopt before it is compared with the row.
    EXPECT_EQ(b.Find("sex") ? TextAt(b, "sex") : "", c.sex) << c.sent;
    EXPECT_EQ(b.Find("ageYears") ? std::optional<int64_t>(IntAt(b, "ageYears")) : std::nullopt, c.age) << c.sent;
    auto r = Post(desk, "/api/appointments/" + std::to_string(IntAt(b, "id")) + "/arrive", c.sent);
    ASSERT_EQ(r.status, 200) << c.sent << " " << r.body;
    EXPECT_EQ(record(p), c.after) << c.sent;
  }
}

TEST_P(AppointmentRoutesTest, ArrivalGuardsAndTheUndo) {
  const int64_t tomorrow = IntAt(MustBook(Day(1), "11:00"), "id");
  auto early = Post(desk, "/api/appointments/" + std::to_string(tomorrow) + "/arrive");
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(ErrorOf(early), "that appointment is for another day");
  EXPECT_EQ(Status(tomorrow), "booked");

  // Registration refuses a patient without a name: booked again, its error
  // is the reply, nothing registered.
  const int64_t today = IntAt(MustBook(Day(0), "11:00"), "id");
  // The name is blanked by SQL because the booking route itself refuses a patient without one.
  t->Exec("UPDATE patients SET name = '' WHERE id = ?", {patient_id});
  auto failed = Post(desk, "/api/appointments/" + std::to_string(today) + "/arrive");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(ErrorOf(failed), "a patient needs a name");
  EXPECT_EQ(Status(today), "booked");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), 0);

  EXPECT_EQ(Post(desk, "/api/appointments/424242/arrive").status, 404);
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/424242/cancel")), "That record no longer exists.");
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/x/no-show")), "That appointment could not be identified.");

  // Unlike arrival, a no-show is accepted before the day has come. It ends the booking all the
  // same, so the cancel after it gets 409.
  ASSERT_EQ(Post(desk, "/api/appointments/" + std::to_string(tomorrow) + "/no-show").status, 200);
  EXPECT_EQ(Status(tomorrow), "no_show");
  EXPECT_EQ(Post(desk, "/api/appointments/" + std::to_string(tomorrow) + "/cancel").status, 409);
}

TEST_P(AppointmentRoutesTest, CloseDaysTurnsOnlyPastBookingsNoShow) {
  // The rows are inserted directly, since the booking route refuses days that have gone. MAX(id)
  // is the row just added, as nothing else writes appointments meanwhile.
  auto add = [&](const std::string& day, const std::string& slot, const std::string& status) {
    t->Exec("INSERT INTO appointments (patient_id, doctor_id, day, slot, status) VALUES (?, ?, ?, ?, ?)",
            {patient_id, doctor_id, day, slot, status});
    return t->Int("SELECT MAX(id) FROM appointments");
  };
  const int64_t missed = add(Day(-1), "09:00", "booked");
  const int64_t older = add(Day(-7), "09:00", "booked");
  const int64_t came = add(Day(-1), "09:15", "arrived");
  const int64_t today = add(Day(0), "09:00", "booked");
  auto closed = appointments->CloseDays(t->ctx);
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  // The two are yesterday's and last week's open bookings. Today's 09:00 is already an hour behind
  // the clock but stays booked: the day decides, not the time. A second run finds nothing left to
  // close.
  EXPECT_EQ(*closed, 2);
  EXPECT_EQ(Status(missed), "no_show");
  EXPECT_EQ(Status(older), "no_show");
  EXPECT_EQ(Status(came), "arrived");
  EXPECT_EQ(Status(today), "booked");
  EXPECT_EQ(*appointments->CloseDays(t->ctx), 0);
}

TEST_P(AppointmentRoutesTest, TimetablesAreCheckedSavedAndStrandBookings) {
  const std::string path = "/api/staff/" + std::to_string(doctor_id) + "/timetable";
  auto empty = Get(owner, path);
  ASSERT_EQ(empty.status, 200) << empty.body;
  json::Value week = Parse(empty.body);
  EXPECT_EQ(TextAt(week, "doctorName"), "Dr Rao");
  EXPECT_EQ(TextAt(week, "booking"), "slots");
  EXPECT_EQ(IntAt(week, "slotMinutes"), 15);
  EXPECT_TRUE(week.Find("sessions")->is_array());
  EXPECT_TRUE(week.Find("consultationItemId")->is_null());
  EXPECT_EQ(TextAt(week, "clinicHours"), "09:00-13:00, 17:00-20:00");

  const std::string nurse = "/api/staff/" + std::to_string(nurse_id) + "/timetable";
  EXPECT_EQ(ErrorOf(Get(owner, nurse)), "appointments can only be booked with a doctor who sees patients");
  EXPECT_EQ(ErrorOf(Get(owner, "/api/staff/x/timetable")), "That doctor could not be identified.");
  EXPECT_EQ(ErrorOf(Post(owner, path, "{\"sessions\":3}")), "That timetable could not be read.");
  EXPECT_EQ(Get(desk, path).status, 403);

  const Date today = timeutil::LocalDate(clock.Now());
  // Days to the next Monday after today, from 1 to 7. From a Wednesday (3) it is 5; on a Monday
  // (1) the remainder is 0 and becomes 7, so the date is never today and no slot on it can have
  // passed already.
  const int until_monday = (8 - today.Weekday()) % 7 == 0 ? 7 : (8 - today.Weekday()) % 7;
  const std::string monday = today.Add(0, 0, until_monday).String();
  const std::string tuesday = today.Add(0, 0, until_monday + 1).String();
  // A save sends the whole timetable and replaces the week stored before. The extra goes after the
  // sessions and brings its own leading comma.
  auto save = [&](const std::string& sessions, const std::string& extra = "") {
    return Post(
        owner, path,
        "{\"booking\":\"slots\",\"slotMinutes\":30,\"sessionLimit\":0,\"room\":\" 4 \",\"sessions\":[" +
            sessions + "]" + extra + "}");
  };
  auto overlap =
      save(R"({"weekday":1,"starts":"09:00","ends":"13:00"},{"weekday":1,"starts":"12:00","ends":"14:00"})");
  EXPECT_EQ(overlap.status, 400);
  EXPECT_EQ(ErrorOf(overlap), "two sessions on the same day overlap: Monday, 09:00–13:00 and 12:00–14:00");

  const int64_t retired = t->AddRateItem("OPC-OLD", "Old fee", "consultation", "doctor", 100);
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {retired});
  const int64_t lab = t->AddRateItem("LAB-X", "A test", "lab", "lab", 100);
  // Each item breaks one half of the rule: the first is a consultation but no longer active, the
  // second is active but a lab test.
  for (int64_t item : {retired, lab}) {
    auto r = save("", ",\"consultationItemId\":" + std::to_string(item));
    EXPECT_EQ(ErrorOf(r), "a doctor's fee must be a consultation still on the rate card");
  }
  // The refused saves carried 30 minutes; the 15 still stored shows that a refusal writes none of
  // the timetable, not just no fee.
  EXPECT_EQ(t->Int("SELECT appointment_minutes FROM staff WHERE id = ?", {doctor_id}), 15);

  // Monday evenings in weeks 1 and 3 and every Monday morning.
  auto saved = save(
      R"({"weekday":1,"starts":"17:00","ends":"20:00"},{"weekday":1,"starts":"9:00","ends":"13:00","weeks":[3,1,3]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Parse(saved.body).Find("stranded")->items().size(), 0u);
  // The weeks belong to the 09:00 session and are stored sorted and without repeats, [3,1,3] as
  // "1,3". Its start was sent as "9:00" and is found here as "09:00". The evening has no weeks and
  // so runs on every Monday.
  EXPECT_EQ(t->Text("SELECT weeks FROM doctor_sessions WHERE starts = '09:00'"), "1,3");
  EXPECT_EQ(t->Text("SELECT room FROM staff WHERE id = ?", {doctor_id}), "4");
  week = Parse(Get(owner, path).body);
  ASSERT_EQ(week.Find("sessions")->items().size(), 2u);
  EXPECT_EQ(TextAt(week.Find("sessions")->items()[0], "starts"), "09:00");  // by weekday and start
  EXPECT_EQ(IntAt(week, "slotMinutes"), 30);

  // Only Monday's times now: Tuesday has none, Monday books on the new grid.
  EXPECT_EQ(ErrorOf(Book(tuesday, "09:00")), "that is not one of the doctor's times that day");
  // The booking is in the evening because the morning runs only in weeks 1 and 3, and the coming
  // Monday may fall in another week.
  const int64_t evening = IntAt(MustBook(monday, "17:30"), "id");

  // Moving the evening strands the 17:30 booking; it stays booked.
  auto moved = save(R"({"weekday":1,"starts":"18:00","ends":"21:00"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The parsed reply needs a name because stranded is a reference into it; taken from a temporary,
  // it would dangle on the next line.
  const json::Value moved_reply = Parse(moved.body);
  const auto& stranded = moved_reply.Find("stranded")->items();
  ASSERT_EQ(stranded.size(), 1u);
  EXPECT_EQ(IntAt(stranded[0], "id"), evening);
  EXPECT_EQ(Status(evening), "booked");

  // An empty week: the clinic hours every day again, nothing stranded.
  auto cleared = save("");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // With the week empty, 17:30 lies within the clinic's 17:00-20:00 again and on the 30-minute
  // grid, so the booking fits once more.
  EXPECT_EQ(Parse(cleared.body).Find("stranded")->items().size(), 0u);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM doctor_sessions"), 0);
  MustBook(tuesday, "09:00");
}

TEST_P(AppointmentRoutesTest, FollowUpsByReviewDate) {
  const int64_t other_doctor = t->AddStaff("Dr Iyer", "doctor");
  // A consultation seen on seen, asking for a review on review; the
  // patient's name decides the order among equal dates.
  auto consult = [&](const std::string& name, int seen, const std::string& review) {
    const int64_t patient = t->AddPatient(name);
    const int64_t visit = t->AddVisit(patient, "closed", Day(seen), doctor_id);
    t->Exec("INSERT INTO consultations (visit_id, doctor_id, diagnosis, review_on) VALUES (?, ?, 'Flu', ?)",
            {visit, doctor_id, review});
    return patient;
  };
  // Zara is added before Anil with the same review date, so the order expected below cannot come
  // from the order of insertion.
  consult("Zara", -3, Day(0));
  consult("Anil", -3, Day(0));
  consult("Overdue", -10, Day(-3));
  consult("Upcoming", -1, Day(5));
  consult("Too old", -40, Day(-31));
  consult("Too far", -1, Day(8));
  consult("No review", -1, "");
  const int64_t back = consult("Back", -10, Day(-2));
  // A visit to the same doctor after the consultation counts as coming back even when it is
  // earlier than the review date: seen at -10, back at -8, review at -2.
  t->AddVisit(back, "closed", Day(-8), doctor_id);
  const int64_t elsewhere = consult("Elsewhere", -10, Day(-1));
  // Neither of these visits counts as coming back: one is with another doctor, the other was
  // cancelled. The patient stays one day overdue.
  t->AddVisit(elsewhere, "closed", Day(-5), other_doctor);
  t->AddVisit(elsewhere, "cancelled", Day(-4), doctor_id);
  const int64_t booked = consult("Booked", -10, Day(1));
  t->Exec(
      "INSERT INTO appointments (patient_id, doctor_id, day, slot, status) VALUES (?, ?, ?, '17:00', "
      "'booked')",
      {booked, doctor_id, Day(7)});
  // This cancelled booking is earlier than the live one on Day(7), so it would show in bookedFor
  // if cancelled bookings were not passed over.
  t->Exec(
      "INSERT INTO appointments (patient_id, doctor_id, day, slot, status) VALUES (?, ?, ?, '09:00', "
      "'cancelled')",
      {booked, doctor_id, Day(2)});

  auto r = Get(desk, "/api/appointments/follow-ups");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value list = Parse(r.body);
  EXPECT_EQ(TextAt(list, "today"), Day(0));
  struct Want {
    const char* name;
    const char* status;
    int64_t days_overdue;  // -1: no key
    // The rows are in order of review date, from -3 to 5, then by name. The reviews at -31 and 8
    // days and the one without a date are not listed.
    std::string extra;     // cameBackOn or bookedFor
  } want[] = {
      {"Overdue", "overdue", 3, ""},    {"Back", "back", -1, Day(-8)},
      {"Elsewhere", "overdue", 1, ""},  {"Anil", "due", -1, ""},
      {"Zara", "due", -1, ""},          {"Booked", "booked", -1, Day(7) + " 17:00"},
      {"Upcoming", "upcoming", -1, ""},
  };
  const auto& rows = list.Find("followUps")->items();
  ASSERT_EQ(rows.size(), std::size(want)) << r.body;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(TextAt(rows[i], "patientName"), want[i].name) << i;
    EXPECT_EQ(TextAt(rows[i], "status"), want[i].status) << want[i].name;
    EXPECT_EQ(IntAt(rows[i], "daysOverdue"), want[i].days_overdue) << want[i].name;
    // At most one of the two keys is expected in a row, so joining them checks the value of one
    // and the absence of the other together.
    EXPECT_EQ(TextAt(rows[i], "cameBackOn") + TextAt(rows[i], "bookedFor"), want[i].extra) << want[i].name;
    EXPECT_EQ(TextAt(rows[i], "doctorName"), "Dr Rao");
  }
  // The count takes the overdue and the due, Overdue, Elsewhere, Anil and Zara, and leaves out
  // those who are back, booked or upcoming.
  EXPECT_EQ(IntAt(list, "due"), 4);
}

INSTANTIATE_TEST_SUITE_P(Engines, AppointmentRoutesTest,
                         ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
