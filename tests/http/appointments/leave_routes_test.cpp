// Leave, running late, telling booked patients, moving waiting ones and
// the day book, through the real router on 127.0.0.1, on a SQLite file and
// on PostgreSQL (hosted: every request bound to its session's clinic).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/json.h"
#include "base/log.h"
#include "http/route_fixture.h"
#include "service/appointments/appointments.h"
#include "service/common/secret_box.h"
#include "service/fixture.h"
#include "service/messages/messages.h"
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

class LeaveRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing, clock);
    auto messages = std::make_shared<service::Messages>(
        t->db, d.hub, Logger::Discard(), std::make_shared<service::SecretBox>(keys.Join("k")), "", clock);
    auto appointments = std::make_shared<service::Appointments>(t->db, d.hub, d.reception, clock);
    appointments->WithMessages(messages);
    d.messages = messages;
    d.appointments = appointments;
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    rao = t->AddStaff("Dr Rao", "doctor");
    iyer = t->AddStaff("Dr Iyer", "doctor");
    nurse = t->AddStaff("Nina", "nurse");
    t->Exec("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 4000 1234' WHERE id = 1");
  }

  Date Day(int offset) const { return timeutil::LocalDate(clock.Now()).Add(0, 0, offset); }
  int64_t Patient(const std::string& name, const std::string& phone, bool consent) {
    int64_t id = t->AddPatient(name);
    t->Exec("UPDATE patients SET phone = ?, whatsapp_consent_at = ? WHERE id = ?",
            {phone, consent ? store::Value(store::SQLTime(clock.Now())) : store::Value(), id});
    return id;
  }
  int64_t Booking(int64_t patient, int64_t doctor, const Date& day, const std::string& slot,
                  int64_t token = 0, const std::string& status = "booked") {
    return t->db
        ->InsertID(t->ctx,
                   "INSERT INTO appointments (patient_id, doctor_id, day, slot, token_no, status) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {patient, doctor, day.String(), slot, token, status})
        .value();
  }
  testhttp::Reply MarkLeave(int64_t doctor, const std::string& from, const std::string& to,
                            const std::string& part = "", const std::string& reason = "") {
    return Post(desk, "/api/appointments/doctors/" + std::to_string(doctor) + "/leave",
                "{\"from\":" + Q(from) + ",\"to\":" + Q(to) + ",\"part\":" + Q(part) +
                    ",\"reason\":" + Q(reason) + "}");
  }
  testhttp::Reply Late(int64_t doctor, const std::string& minutes) {
    return Post(desk, "/api/appointments/doctors/" + std::to_string(doctor) + "/late",
                "{\"minutes\":" + minutes + "}");
  }
  testhttp::Reply BookToday(int64_t doctor, int64_t patient, const std::string& slot) {
    return Post(desk, "/api/appointments",
                "{\"doctorId\":" + std::to_string(doctor) + ",\"day\":" + Q(Day(0).String()) +
                    ",\"slot\":" + Q(slot) + ",\"patientId\":" + std::to_string(patient) + "}");
  }
  // A doctor's sessions in the day book: start, taken and whether full.
  std::vector<std::string> Sessions(int64_t doctor, const Date& day) {
    std::vector<std::string> out;
    const json::Value book = Parse(Get(desk, "/api/appointments?day=" + day.String()).body);
    for (const auto& c : book.Find("doctors")->items()) {
      if (IntAt(c, "id") != doctor) continue;
      for (const auto& s : c.Find("sessions")->items()) {
        out.push_back(TextAt(s, "starts") + " " + std::to_string(IntAt(s, "taken")) +
                      (s.Find("full")->boolean() ? " full" : ""));
      }
    }
    return out;
  }
  std::vector<std::string> Notices(int64_t appointment) {
    std::vector<std::string> out;
    auto rows = t->db->Query(
        t->ctx, "SELECT reason, text FROM appointment_notices WHERE appointment_id = ? ORDER BY id",
        {appointment});
    for (const auto& r : *rows) out.push_back(r.Text(0) + ": " + r.Text(1));
    return out;
  }

  // 10:05 today.
  FixedClock clock{timeutil::LocalMidnight(timeutil::LocalDate(Clock::System().Now())) +
                   std::chrono::minutes(605)};
  testkit::TempDir keys;
  std::unique_ptr<TestDB> t;
  std::string desk;
  int64_t rao = 0, iyer = 0, nurse = 0;
};

TEST_P(LeaveRoutesTest, MarkingListingAndRemovingLeave) {
  struct Case {
    int64_t doctor;
    std::string from, to, part;
    std::string error;
  } cases[] = {
      {rao, Day(-7).String(), Day(-1).String(), "",
       "leave runs from a day to the same day or a later one, and not in the past"},
      {rao, Day(2).String(), Day(1).String(), "",
       "leave runs from a day to the same day or a later one, and not in the past"},
      {rao, "2028-02-30", "2028-03-01", "",
       "leave runs from a day to the same day or a later one, and not in the past"},
      {rao, "2028-01-01", "2028-04-01", "", "leave is marked up to 90 days at a time"},
      {rao, Day(1).String(), Day(1).String(), "afternoon",
       "leave is for the whole day, the morning or the evening"},
      {nurse, Day(1).String(), Day(1).String(), "",
       "appointments can only be booked with a doctor who sees patients"},
      {rao, "2028-01-01", "2028-03-31", "evening", ""},
      {rao, Day(-1).String(), Day(1).String(), "", ""},
  };
  for (const Case& c : cases) {
    auto r = MarkLeave(c.doctor, c.from, c.to, c.part, "  conference ");
    EXPECT_EQ(r.status, c.error.empty() ? 200 : 400) << c.from << " " << c.to << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.from << " " << c.to;
  }
  // Ended more than a month ago, and removed: neither is listed.
  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day) VALUES (?, ?, ?)",
          {rao, Day(0).Add(0, -2, 0).String(), Day(0).Add(0, -1, -1).String()});
  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, removed_at) VALUES (?, ?, ?, ?)",
          {rao, Day(3).String(), Day(3).String(), store::SQLTime(clock.Now())});

  auto page = Get(desk, "/api/appointments/doctors/" + std::to_string(rao) + "/leave");
  ASSERT_EQ(page.status, 200) << page.body;
  auto v = Parse(page.body);
  EXPECT_EQ(TextAt(*v.Find("doctor"), "name"), "Dr Rao");
  const auto& leaves = v.Find("leaves")->items();
  ASSERT_EQ(leaves.size(), 2u) << page.body;
  EXPECT_EQ(TextAt(leaves[0], "from"), Day(-1).String());  // by first day
  EXPECT_EQ(TextAt(leaves[0], "part"), "day");
  EXPECT_EQ(TextAt(leaves[0], "reason"), "conference");
  EXPECT_EQ(TextAt(leaves[0], "markedBy"), "Rita");
  EXPECT_EQ(TextAt(leaves[0], "markedAt"), timeutil::RFC3339UTC(clock.Now()));
  EXPECT_EQ(TextAt(leaves[1], "part"), "evening");
  EXPECT_TRUE(v.Find("stranded")->is_array());
  EXPECT_TRUE(v.Find("waiting")->is_array());

  const std::string remove = "/api/appointments/leave/" + std::to_string(IntAt(leaves[0], "id")) + "/remove";
  EXPECT_EQ(Post(desk, remove).status, 200);
  EXPECT_EQ(Post(desk, remove).status, 404);
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/leave/x/remove")), "That leave could not be identified.");
  EXPECT_EQ(ErrorOf(Get(desk, "/api/appointments/doctors/x/leave")), "That doctor could not be identified.");
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/doctors/1/leave", "[")), "That leave could not be read.");
}

TEST_P(LeaveRoutesTest, RunningLateTellsTheBookingsStillAhead) {
  int64_t early = Booking(Patient("Asha", "9845012345", true), rao, Day(0), "09:45");
  int64_t ahead = Booking(Patient("Ravi", "9886011111", true), rao, Day(0), "10:30");
  int64_t held = Booking(Patient("Gopal", "9886022222", false), rao, Day(0), "11:00");
  int64_t landline = Booking(Patient("Sita", "2222 3333", true), rao, Day(0), "11:15");
  for (const char* bad : {"4", "301", "-5"}) {
    auto r = Late(rao, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(ErrorOf(r), "running late is between 5 minutes and 5 hours; zero takes it back");
  }
  EXPECT_EQ(ErrorOf(Late(nurse, "20")), "appointments can only be booked with a doctor who sees patients");

  auto told = Late(rao, "20");
  ASSERT_EQ(told.status, 200) << told.body;
  EXPECT_EQ(IntAt(Parse(told.body), "whatsapp"), 1);
  EXPECT_EQ(IntAt(Parse(told.body), "phone"), 2);
  EXPECT_TRUE(Notices(early).empty());
  EXPECT_EQ(Notices(ahead),
            (std::vector<std::string>{
                "late: Dr Rao is running about 20 minutes late today, so your 10:30 AM appointment "
                "will be nearer 10:50 AM."}));
  EXPECT_EQ(Notices(held).size(), 1u);  // recorded, held for consent
  EXPECT_TRUE(Notices(landline).empty());
  EXPECT_EQ(t->Text("SELECT status FROM messages m JOIN appointment_notices n ON n.id = m.ref_id "
                    "WHERE m.kind = 'notice' AND n.appointment_id = ?",
                    {held}),
            "no_consent");
  EXPECT_EQ(
      t->Text("SELECT body FROM messages m JOIN appointment_notices n ON n.id = m.ref_id "
              "WHERE m.kind = 'notice' AND n.appointment_id = ?",
              {ahead}),
      "Hello Ravi, this is Sunrise Clinic. Dr Rao is running about 20 minutes late today, so your 10:30 AM "
      "appointment will be nearer 10:50 AM. Call 080 4000 1234 with any questions.");
  auto book = Parse(Get(desk, "/api/appointments").body);
  EXPECT_EQ(IntAt(book.Find("doctors")->items()[1], "lateMinutes"), 20);  // Dr Iyer, Dr Rao

  // Saying it again tells again; zero takes it back and tells nobody.
  ASSERT_EQ(Late(rao, "30").status, 200);
  EXPECT_EQ(Notices(ahead).size(), 2u);
  EXPECT_EQ(t->Int("SELECT minutes FROM doctor_delays WHERE doctor_id = ?", {rao}), 30);
  auto back = Late(rao, "0");
  EXPECT_EQ(back.body, "{\"whatsapp\":0,\"phone\":0}\n");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM doctor_delays"), 0);
  EXPECT_EQ(Notices(ahead).size(), 2u);
  EXPECT_EQ(Parse(Get(desk, "/api/appointments").body).Find("doctors")->items()[1].Find("lateMinutes"),
            nullptr);
  // A late notice still waiting is withdrawn once its booking is cancelled.
  t->Exec("UPDATE appointments SET status = 'cancelled' WHERE id = ?", {held});
  ASSERT_EQ(Get(desk, "/api/messages").status, 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages m JOIN appointment_notices n ON n.id = m.ref_id "
                   "WHERE m.kind = 'notice' AND n.appointment_id = ? AND m.status = 'withdrawn'",
                   {held}),
            2);
}

TEST_P(LeaveRoutesTest, TokenBookingsAreToldTheirExpectedTime) {
  t->Exec("UPDATE staff SET booking = 'tokens', appointment_minutes = 10 WHERE id = ?", {rao});
  int64_t third = Booking(Patient("Asha", "9845012345", true), rao, Day(0), "17:00", 3);
  auto told = Late(rao, "20");
  ASSERT_EQ(told.status, 200) << told.body;
  EXPECT_EQ(Notices(third),
            (std::vector<std::string>{
                "late: Dr Rao is running about 20 minutes late today, so your 5:20 PM appointment "
                "will be nearer 5:40 PM."}));

  // A notice wording that cannot be filled: the notice is still recorded
  // and the patient still counted as told by WhatsApp, but nothing is queued.
  t->Exec("INSERT INTO settings (key, value) VALUES ('messages.notice.wording', '{notice} {test}')");
  auto again = Late(rao, "25");
  EXPECT_EQ(again.body, "{\"whatsapp\":1,\"phone\":0}\n");
  EXPECT_EQ(Notices(third).size(), 2u);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE kind = 'notice'"), 1);
}

TEST_P(LeaveRoutesTest, TellingStrandedPatientsOnce) {
  const Date tomorrow = Day(1);
  int64_t consented = Booking(Patient("Asha", "9845012345", true), rao, tomorrow, "09:30");
  int64_t no_consent = Booking(Patient("Ravi", "9886011111", false), rao, tomorrow, "09:45");
  int64_t token = Booking(Patient("Gopal", "9886022222", true), iyer, tomorrow, "17:00", 2);
  ASSERT_EQ(MarkLeave(rao, tomorrow.String(), tomorrow.String()).status, 200);

  auto stranded = Parse(Get(desk, "/api/appointments/doctors/" + std::to_string(rao) + "/stranded").body);
  EXPECT_EQ(stranded.Find("stranded")->items().size(), 2u);

  auto tell = [&](int64_t id) { return Post(desk, "/api/appointments/" + std::to_string(id) + "/tell"); };
  EXPECT_EQ(tell(consented).body, "{\"whatsapp\":1,\"phone\":0}\n");
  const std::string day = service::ShortDay(tomorrow);
  EXPECT_EQ(Notices(consented),
            (std::vector<std::string>{"leave: Dr Rao is away on " + day +
                                      ", so cannot see you at 9:30 AM as booked. We would be "
                                      "glad to give you another time."}));
  EXPECT_EQ(tell(consented).body, "{\"whatsapp\":1,\"phone\":0}\n");
  EXPECT_EQ(Notices(consented).size(), 1u);
  EXPECT_EQ(tell(no_consent).body, "{\"whatsapp\":0,\"phone\":1}\n");
  EXPECT_TRUE(Notices(no_consent).empty());
  // Not on leave: the doctor is not in (the timetable moved).
  EXPECT_EQ(tell(token).status, 200);
  EXPECT_EQ(Notices(token),
            (std::vector<std::string>{"timetable: Dr Iyer is not in on " + day +
                                      ", so cannot see you (token 2) as booked. We would be glad "
                                      "to give you another time."}));

  t->Exec("UPDATE appointments SET status = 'cancelled' WHERE id = ?", {no_consent});
  auto gone = tell(no_consent);
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(ErrorOf(gone), "that appointment is no longer waiting for the patient");
  EXPECT_EQ(tell(999999).status, 404);
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/x/tell")), "That appointment could not be identified.");
}

TEST_P(LeaveRoutesTest, MovingAWaitingPatient) {
  int64_t patient = Patient("Asha", "9845012345", true);
  int64_t visit = t->AddVisit(patient, "waiting", Day(0).String(), rao);
  t->Exec("UPDATE visits SET token = 'T-004' WHERE id = ?", {visit});
  auto page = Parse(Get(desk, "/api/appointments/doctors/" + std::to_string(rao) + "/leave").body);
  ASSERT_EQ(page.Find("waiting")->items().size(), 1u);
  EXPECT_EQ(TextAt(page.Find("waiting")->items()[0], "token"), "T-004");

  int64_t gone = t->AddStaff("Dr Old", "doctor");
  t->Exec("UPDATE staff SET active = 0 WHERE id = ?", {gone});
  auto move = [&](int64_t id, int64_t doctor) {
    return Post(desk, "/api/appointments/visits/" + std::to_string(id) + "/move",
                "{\"doctorId\":" + std::to_string(doctor) + "}");
  };
  struct Case {
    int64_t doctor;
    int status;
    std::string error;
  } cases[] = {
      {rao, 400, "that is the doctor they are already waiting for"},
      {gone, 400, "appointments can only be booked with a doctor who sees patients"},
      {iyer, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = move(visit, c.doctor);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(t->Int("SELECT doctor_id FROM visits WHERE id = ?", {visit}), iyer);
  EXPECT_EQ(t->Text("SELECT token FROM visits WHERE id = ?", {visit}), "T-004");
  t->Exec("UPDATE visits SET status = 'with_doctor' WHERE id = ?", {visit});
  auto called = move(visit, rao);
  EXPECT_EQ(called.status, 409);
  EXPECT_EQ(ErrorOf(called), "that patient is no longer waiting — they may already be with the doctor");
  EXPECT_EQ(move(999999, rao).status, 404);
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/visits/1/move", "[")), "That could not be read.");
}

// Morning bookings stranded by morning leave hold no place in the evening:
// neither in the booking's count nor in the day book's.
TEST_P(LeaveRoutesTest, BookingsStrandedByLeaveFillNoSession) {
  const Date tomorrow = Day(1);
  t->Exec("UPDATE staff SET session_limit = 2 WHERE id = ?", {rao});
  int64_t p = Patient("Asha", "9845012345", true);
  Booking(p, rao, tomorrow, "09:00");
  Booking(p, rao, tomorrow, "09:15");
  ASSERT_EQ(MarkLeave(rao, tomorrow.String(), tomorrow.String(), "morning").status, 200);

  auto book = [&](const std::string& slot) {
    return Post(desk, "/api/appointments",
                "{\"doctorId\":" + std::to_string(rao) + ",\"day\":" + Q(tomorrow.String()) +
                    ",\"slot\":" + Q(slot) + ",\"patientId\":" + std::to_string(p) + "}");
  };
  auto first = book("17:00");
  EXPECT_EQ(first.status, 200) << first.body;

  auto day_book = Parse(Get(desk, "/api/appointments?day=" + tomorrow.String()).body);
  const json::Value* col = nullptr;
  for (const auto& c : day_book.Find("doctors")->items()) {
    if (IntAt(c, "id") == rao) col = &c;
  }
  ASSERT_NE(col, nullptr);
  EXPECT_EQ(TextAt(*col, "onLeave"), "morning");
  const auto& sessions = col->Find("sessions")->items();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(TextAt(sessions[0], "starts"), "17:00");
  EXPECT_EQ(IntAt(sessions[0], "taken"), 1);
  EXPECT_FALSE(sessions[0].Find("full")->boolean());
  EXPECT_EQ(IntAt(day_book, "booked"), 3);

  auto stranded = Parse(Get(desk, "/api/appointments/doctors/" + std::to_string(rao) + "/stranded").body);
  std::vector<std::string> slots;
  for (const auto& a : stranded.Find("stranded")->items()) slots.push_back(TextAt(a, "slot"));
  EXPECT_EQ(slots, (std::vector<std::string>{"09:00", "09:15"}));

  // The limit still holds for the evening's own bookings.
  EXPECT_EQ(book("17:15").status, 200);
  auto full = book("17:30");
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_EQ(ErrorOf(full), "that session is full — another session, or another doctor (2 of 2)");
}

// Walk-ins counted from the leave as it stands: one not yet seen counts in
// the session of their arrival, or when leave takes it, in the next session
// left open; one already seen counts in the session they were seen in, and
// in none when leave now takes it.
TEST_P(LeaveRoutesTest, WalkInsCountWhereTheyAreSeenUnderTheLeaveAsItStands) {
  const Date today = Day(0);
  const Time midnight = timeutil::LocalMidnight(today);
  auto at = [&](int hour, int minute) -> store::Value {
    return store::SQLTime(midnight + std::chrono::minutes(hour * 60 + minute));
  };
  t->Exec("UPDATE staff SET session_limit = 5 WHERE id = ?", {rao});
  const int64_t p = Patient("Asha", "9845012345", true);
  struct WalkIn {
    int hour, minute;
    const char* status;
    int seen_hour = -1, seen_minute = 0;  // the first consultation, if any
    int closed_hour = -1;
  };
  const WalkIn walk_ins[] = {
      {8, 40, "waiting"},             // before opening, not yet seen
      {9, 30, "in_service", 9, 50},   // seen in the morning
      {9, 45, "closed", 10, 30, 11},  // seen in the morning and gone
      {11, 0, "closed", 13, 20, 13},  // the morning's, seen as it ran over
      {12, 59, "in_service", 17, 5},  // came in the morning, seen in the evening
      {13, 30, "waiting"},            // between the sessions: the evening's
      {17, 10, "registered"},         // the evening's, not yet paid
      {9, 0, "closed", -1, 0, 17},    // closed at 17:00 with no consultation
  };
  for (const WalkIn& w : walk_ins) {
    const int64_t v = t->db
                          ->InsertID(t->ctx,
                                     "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, "
                                     "arrived_at, closed_at) VALUES (?, ?, 'op', ?, ?, ?, ?)",
                                     {p, today.String(), std::string(w.status), rao, at(w.hour, w.minute),
                                      w.closed_hour < 0 ? store::Value() : at(w.closed_hour, 0)})
                          .value();
    if (w.seen_hour >= 0) {
      t->Exec("INSERT INTO consultations (visit_id, doctor_id, created_at) VALUES (?, ?, ?)",
              {v, rao, at(w.seen_hour, w.seen_minute)});
    }
  }
  // A patient who booked the morning is no walk-in; the booking holds its place.
  const int64_t booked =
      t->db
          ->InsertID(t->ctx,
                     "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, "
                     "arrived_at) VALUES (?, ?, 'op', 'waiting', ?, ?)",
                     {p, today.String(), rao, at(8, 50)})
          .value();
  t->Exec("UPDATE appointments SET visit_id = ? WHERE id = ?",
          {booked, Booking(p, rao, today, "09:15", 0, "arrived")});

  clock.Set(midnight + std::chrono::minutes(17 * 60 + 30));
  auto remove_all = [&] {
    for (const auto& r : *t->db->Query(t->ctx, "SELECT id FROM doctor_leave WHERE removed_at IS NULL")) {
      ASSERT_EQ(Post(desk, "/api/appointments/leave/" + std::to_string(r.Int(0)) + "/remove").status, 200);
    }
  };
  struct Case {
    std::vector<std::string> marks;  // marked in turn, the earlier ones removed first
    std::vector<std::string> sessions;
  };
  const Case cases[] = {
      {{}, {"09:00 5 full", "17:00 4"}},
      {{"morning"}, {"17:00 5 full"}},
      {{"morning", "morning"}, {"17:00 5 full"}},
      {{"evening", "morning"}, {"17:00 5 full"}},
      {{"evening"}, {"09:00 5 full"}},
      {{"morning", "evening"}, {"09:00 5 full"}},
      {{"day"}, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& m : c.marks) {
      name += m + " ";
      ASSERT_NO_FATAL_FAILURE(remove_all());
      ASSERT_EQ(MarkLeave(rao, today.String(), today.String(), m).status, 200) << name;
    }
    EXPECT_EQ(Sessions(rao, today), c.sessions) << name;
    ASSERT_NO_FATAL_FAILURE(remove_all());
  }

  // The evening full under morning leave is full to booking too.
  ASSERT_EQ(MarkLeave(rao, today.String(), today.String(), "morning").status, 200);
  auto full = BookToday(rao, p, "17:45");
  EXPECT_EQ(full.status, 409) << full.body;
  EXPECT_EQ(ErrorOf(full), "that session is full — another session, or another doctor (5 of 5)");
}

// Leave marked, removed and marked again while walk-ins wait: they count in
// the session they will be seen in each time, so the evening is not booked
// past its limit.
TEST_P(LeaveRoutesTest, WalkInsWaitingThroughLeaveMarkedRemovedAndMarkedAgainFillTheEvening) {
  const Date today = Day(0);
  const Time midnight = timeutil::LocalMidnight(today);
  t->Exec("UPDATE staff SET session_limit = 2 WHERE id IN (?, ?)", {rao, iyer});
  int64_t p = Patient("Asha", "9845012345", true);
  auto set = [&](int hour, int minute) { clock.Set(midnight + std::chrono::minutes(hour * 60 + minute)); };
  auto walk_ins = [&](int64_t doctor, std::vector<std::string> phones) {
    for (const std::string& phone : phones) {
      auto r = Post(
          desk, "/api/patients/register",
          "{\"name\":\"Walk-in\",\"phone\":" + Q(phone) + ",\"doctorId\":" + std::to_string(doctor) + "}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
  };
  const std::string full_text = "that session is full — another session, or another doctor (2 of 2)";

  set(8, 0);
  ASSERT_EQ(MarkLeave(rao, today.String(), today.String(), "morning").status, 200);
  set(9, 30);
  ASSERT_NO_FATAL_FAILURE(walk_ins(rao, {"9845011111", "9845022222"}));
  ASSERT_NO_FATAL_FAILURE(walk_ins(iyer, {"9845033333", "9845044444"}));
  EXPECT_EQ(Sessions(rao, today), (std::vector<std::string>{"17:00 2 full"}));

  set(10, 0);
  const int64_t leave = t->Int("SELECT id FROM doctor_leave WHERE doctor_id = ?", {rao});
  ASSERT_EQ(Post(desk, "/api/appointments/leave/" + std::to_string(leave) + "/remove").status, 200);
  EXPECT_EQ(Sessions(rao, today), (std::vector<std::string>{"09:00 2 full", "17:00 0"}));
  // Dr Iyer's two, still waiting when the morning is marked as leave.
  ASSERT_EQ(MarkLeave(iyer, today.String(), today.String(), "morning").status, 200);
  EXPECT_EQ(Sessions(iyer, today), (std::vector<std::string>{"17:00 2 full"}));

  set(10, 5);
  ASSERT_EQ(MarkLeave(rao, today.String(), today.String(), "morning").status, 200);
  EXPECT_EQ(Sessions(rao, today), (std::vector<std::string>{"17:00 2 full"}));
  for (int64_t doctor : {rao, iyer}) {
    for (const char* slot : {"17:00", "17:15"}) {
      auto r = BookToday(doctor, p, slot);
      EXPECT_EQ(r.status, 409) << slot << " " << r.body;
      EXPECT_EQ(ErrorOf(r), full_text) << slot;
    }
  }
}

// Two evening walk-ins still waiting when the evening goes on leave are
// carried into the next morning: they fill it for bookings made that
// evening and after midnight; one seen the next morning counts there, not in
// the morning of their own day; the carried one left unseen waits on.
TEST_P(LeaveRoutesTest, WalkInsCarriedPastMidnightCountInTheSessionWhereTheyWait) {
  const Date today = Day(0), tomorrow = Day(1), after = Day(2);
  auto at = [&](const Date& d, int hour, int minute) {
    return timeutil::LocalMidnight(d) + std::chrono::minutes(hour * 60 + minute);
  };
  t->Exec("UPDATE staff SET session_limit = 2 WHERE id = ?", {rao});
  const int64_t p = Patient("Asha", "9845012345", true);
  std::vector<int64_t> walk_ins;
  for (int i = 0; i < 2; ++i) {
    walk_ins.push_back(
        t->db
            ->InsertID(t->ctx,
                       "INSERT INTO visits (patient_id, token_date, token, kind, status, doctor_id, "
                       "arrived_at) VALUES (?, ?, ?, 'op', 'waiting', ?, ?)",
                       {p, today.String(), "T-00" + std::to_string(i + 1), rao, at(today, 18, 10 * i)})
            .value());
  }
  clock.Set(at(today, 19, 45));
  ASSERT_EQ(MarkLeave(rao, today.String(), today.String(), "evening").status, 200);
  auto book = [&](const Date& d, const std::string& slot) {
    return Post(desk, "/api/appointments",
                "{\"doctorId\":" + std::to_string(rao) + ",\"day\":" + Q(d.String()) +
                    ",\"slot\":" + Q(slot) + ",\"patientId\":" + std::to_string(p) + "}");
  };
  const std::string full = "that session is full — another session, or another doctor (2 of 2)";
  struct Check {
    const char* when;
    Time now;
    const char* slot;            // booked in tomorrow's morning
    std::function<void()> then;  // what happens at that time, before the lists are read
    std::vector<std::string> today_sessions, tomorrow_sessions;
  };
  const Check checks[] = {
      {"19:50, the evening on leave",
       at(today, 19, 50),
       "09:00",
       [] {},
       {"09:00 0"},
       {"09:00 2 full", "17:00 0"}},
      {"00:10, carried", at(tomorrow, 0, 10), "09:00", [] {}, {"09:00 0"}, {"09:00 2 full", "17:00 0"}},
      {"09:40, the first seen at 09:30",
       at(tomorrow, 9, 40),
       "09:45",
       [&] {
         t->Exec("UPDATE visits SET status = 'in_service' WHERE id = ?", {walk_ins[0]});
         t->Exec("INSERT INTO consultations (visit_id, doctor_id, created_at) VALUES (?, ?, ?)",
                 {walk_ins[0], rao, at(tomorrow, 9, 30)});
       },
       {"09:00 0"},
       {"09:00 2 full", "17:00 0"}},
  };
  for (const Check& c : checks) {
    clock.Set(c.now);
    c.then();
    EXPECT_EQ(Sessions(rao, today), c.today_sessions) << c.when;
    EXPECT_EQ(Sessions(rao, tomorrow), c.tomorrow_sessions) << c.when;
    auto r = book(tomorrow, c.slot);
    EXPECT_EQ(r.status, 409) << c.when << " " << r.body;
    EXPECT_EQ(ErrorOf(r), full) << c.when;
  }
  // The one left unseen was carried into that one morning and no further:
  // the day after, the morning it was carried into still holds both, and
  // the next holds neither.
  clock.Set(at(after, 8, 0));
  EXPECT_EQ(Sessions(rao, tomorrow), (std::vector<std::string>{"09:00 2 full", "17:00 0"}));
  EXPECT_EQ(Sessions(rao, after), (std::vector<std::string>{"09:00 0", "17:00 0"}));
  auto r = book(after, "09:00");
  EXPECT_EQ(r.status, 200) << r.body;
}

// A walk-in counts where a patient waits for the doctor: in the session of
// their own day, and a forgotten one never in a later day's; a visit that
// waits for no consultation (registered to pay a pharmacy bill or buy a
// dressing kit) never counts.
TEST_P(LeaveRoutesTest, AWalkInCountsOnlyWhereAPatientWaitsForTheDoctor) {
  const Date first = Day(1);
  auto at = [&](const Date& d, int hour, int minute) {
    return timeutil::LocalMidnight(d) + std::chrono::minutes(hour * 60 + minute);
  };
  t->Exec("UPDATE staff SET session_limit = 2 WHERE id = ?", {rao});
  const int64_t p = Patient("Asha", "9845012345", true);
  // A visit with the doctor, paid on one bill with lines of these kinds.
  auto walk_in = [&](Time arrived, const char* status, const std::vector<std::string>& lines) {
    const int64_t v = t->db
                          ->InsertID(t->ctx,
                                     "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, "
                                     "arrived_at) VALUES (?, ?, 'op', ?, ?, ?)",
                                     {p, timeutil::LocalDate(arrived).String(), std::string(status), rao, arrived})
                          .value();
    if (lines.empty()) return;
    const int64_t bill =
        t->db
            ->InsertID(t->ctx,
                       "INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, "
                       "total_paise, paid_at) VALUES (?, ?, ?, 'reception', 'paid', ?, ?, ?)",
                       {"R-" + std::to_string(v), p, v, int64_t(100) * static_cast<int64_t>(lines.size()),
                        int64_t(100) * static_cast<int64_t>(lines.size()), arrived})
            .value();
    for (const std::string& kind : lines) {
      t->Exec("INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
              "VALUES (?, ?, ?, 1, 100, 100)",
              {bill, kind, kind});
    }
  };
  struct Case {
    const char* name;
    int hour, minute;
    const char* status;
    std::vector<std::string> lines;
  };
  // All on the first day: each counts in the session it waits in, or none.
  const Case cases[] = {
      {"consultation paid, never seen", 10, 0, "waiting", {"registration", "consultation"}},
      {"nothing charged", 10, 5, "waiting", {}},
      {"a dressing kit only", 10, 10, "waiting", {"consumable"}},
      {"a pharmacy bill only", 10, 15, "registered", {"medicine"}},
      {"tokened at 19:50, never seen", 19, 50, "waiting", {"consultation"}},
      {"tokened at 19:50 too", 19, 50, "waiting", {"consultation"}},
  };
  for (const Case& c : cases) walk_in(at(first, c.hour, c.minute), c.status, c.lines);
  clock.Set(at(first, 20, 30));
  EXPECT_EQ(Sessions(rao, first), (std::vector<std::string>{"09:00 2 full", "17:00 2 full"}));

  // 08:30 the next day, three days after, and a week after: nobody there.
  for (int days : {1, 4, 8}) {
    const Date d = first.Add(0, 0, days);
    SCOPED_TRACE(d.String());
    clock.Set(at(d, 8, 30));
    EXPECT_EQ(Sessions(rao, d), (std::vector<std::string>{"09:00 0", "17:00 0"}));
    // One real walk-in at 09:10, and a 10:00 booking still has its place.
    clock.Set(at(d, 9, 10));
    walk_in(clock.Now(), "waiting", {"consultation"});
    auto r = Post(desk, "/api/appointments",
                  "{\"doctorId\":" + std::to_string(rao) + ",\"day\":" + Q(d.String()) +
                      ",\"slot\":\"10:00\",\"patientId\":" + std::to_string(p) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Sessions(rao, d), (std::vector<std::string>{"09:00 2 full", "17:00 0"}));
  }
}

// Two patients waiting for the doctor since 23:40 are on the leave page at
// 00:10, marked with their day, once the doctor's leave is marked for the
// new day: the desk is shown whom to move.
TEST_P(LeaveRoutesTest, TheLeavePageListsThePatientsCarriedPastMidnight) {
  const Date eve = Day(1), day = Day(2);
  const Time midnight = timeutil::LocalMidnight(day);
  const int64_t p = Patient("Asha", "9845012345", true);
  std::vector<int64_t> waiting;
  for (const char* token : {"T-011", "T-012"}) {
    waiting.push_back(t->db
                          ->InsertID(t->ctx,
                                     "INSERT INTO visits (patient_id, token_date, token, kind, status, doctor_id, "
                                     "arrived_at) VALUES (?, ?, ?, 'op', 'waiting', ?, ?)",
                                     {p, eve.String(), std::string(token), rao, midnight - std::chrono::minutes(20)})
                          .value());
  }
  // Seen already, and another doctor's: not Dr Rao's to move.
  t->Exec("UPDATE visits SET status = 'in_service', token = 'T-010' WHERE id = ?",
          {t->AddVisit(p, "waiting", eve.String(), rao)});
  t->Exec("UPDATE visits SET token = 'T-013' WHERE id = ?", {t->AddVisit(p, "waiting", eve.String(), iyer)});
  clock.Set(midnight + std::chrono::minutes(10));
  auto r = MarkLeave(rao, day.String(), day.String(), "day");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> listed;
  const json::Value page = Parse(r.body);
  for (const auto& w : page.Find("waiting")->items()) {
    listed.push_back(std::to_string(IntAt(w, "visitId")) + " " + TextAt(w, "token") + " " + TextAt(w, "tokenDate"));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{std::to_string(waiting[0]) + " T-011 " + eve.String(),
                                              std::to_string(waiting[1]) + " T-012 " + eve.String()}));
}

// Token n of the 17:00 session with 10-minute slots.
std::string FormatExpected(int n) { return service::FormatClock(17 * 60 + 10 * n); }

TEST_P(LeaveRoutesTest, TheDayBook) {
  // A Monday at least a day ahead; Dr Iyer works Mondays only, 09:00–13:00.
  Date monday = Day(1);
  while (monday.Weekday() != 1) monday = monday.Add(0, 0, 1);
  const Date tuesday = monday.Add(0, 0, 1);
  t->Exec("INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, 1, '09:00', '13:00')",
          {iyer});
  int64_t tokens = t->AddStaff("Dr Das", "doctor");
  t->Exec("UPDATE staff SET booking = 'tokens', appointment_minutes = 10, session_limit = 10 WHERE id = ?",
          {tokens});
  int64_t morning = t->AddStaff("Dr Menon", "doctor");
  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part) VALUES (?, ?, ?, 'morning')",
          {morning, monday.String(), monday.String()});

  int64_t p = Patient("Asha", "9845012345", true);
  Booking(p, rao, monday, "10:30", 0, "no_show");
  Booking(p, rao, monday, "10:30");
  Booking(p, rao, monday, "10:40", 0, "arrived");
  for (int64_t n : {3, 1, 2}) Booking(p, tokens, monday, "17:00", n);
  for (int64_t n : {4, 5, 6}) Booking(p, tokens, monday, "17:00", n, n == 4 ? "arrived" : "booked");
  Booking(p, tokens, monday, "17:00", 7, "no_show");
  // Four walk-ins with Dr Das in the evening session.
  for (int i = 0; i < 4; ++i) {
    t->Exec(
        "INSERT INTO visits (patient_id, token_date, kind, status, doctor_id, arrived_at) VALUES (?, ?, "
        "'op', "
        "'waiting', ?, ?)",
        {p, monday.String(), tokens,
         store::SQLTime(timeutil::LocalMidnight(monday) + std::chrono::hours(17))});
  }

  auto r = Get(desk, "/api/appointments?day=" + monday.String());
  ASSERT_EQ(r.status, 200) << r.body;
  auto book = Parse(r.body);
  EXPECT_EQ(TextAt(book, "hours"), "09:00-13:00, 17:00-20:00");
  EXPECT_EQ(IntAt(book, "booked"), 8);
  EXPECT_EQ(IntAt(book, "arrived"), 2);
  const auto& cols = book.Find("doctors")->items();
  ASSERT_EQ(cols.size(), 4u) << r.body;
  std::vector<std::string> names;
  for (const auto& c : cols) names.push_back(TextAt(c, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Dr Das", "Dr Iyer", "Dr Menon", "Dr Rao"}));

  // Dr Das: every token row at 17:00 in number order with its expected
  // time; the evening session is full.
  const json::Value& das = cols[0];
  EXPECT_EQ(TextAt(das, "booking"), "tokens");
  const auto& das_slots = das.Find("slots")->items();
  ASSERT_EQ(das_slots.size(), 7u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TextAt(das_slots[i], "time"), "17:00");
    EXPECT_EQ(IntAt(*das_slots[i].Find("appointment"), "tokenNo"), static_cast<int64_t>(i + 1));
    EXPECT_EQ(TextAt(*das_slots[i].Find("appointment"), "expected"), FormatExpected(static_cast<int>(i)));
  }
  const json::Value& evening = das.Find("sessions")->items()[1];
  EXPECT_EQ(IntAt(evening, "limit"), 10);
  EXPECT_EQ(IntAt(evening, "taken"), 10);  // 6 bookings (one arrived) and 4 walk-ins; the no-show not counted
  EXPECT_TRUE(evening.Find("full")->boolean());

  // Dr Menon: morning leave leaves the evening, and the grid starts there.
  const json::Value& menon = cols[2];
  EXPECT_EQ(TextAt(menon, "onLeave"), "morning");
  ASSERT_EQ(menon.Find("sessions")->items().size(), 1u);
  EXPECT_EQ(TextAt(menon.Find("sessions")->items()[0], "starts"), "17:00");
  EXPECT_EQ(TextAt(menon.Find("slots")->items()[0], "time"), "17:00");

  // Dr Rao: the 10:30 booking on the grid's row, the no-show and the 10:40
  // booking on rows of their own.
  std::vector<std::string> rows;
  for (const auto& s : cols[3].Find("slots")->items()) {
    if (TextAt(s, "time") < "10:15" || TextAt(s, "time") > "10:45") continue;
    const json::Value* a = s.Find("appointment");
    rows.push_back(TextAt(s, "time") + (a ? " " + TextAt(*a, "status") : ""));
  }
  EXPECT_EQ(rows,
            (std::vector<std::string>{"10:15", "10:30 no_show", "10:30 booked", "10:40 arrived", "10:45"}));

  // Tuesday: Dr Iyer does not work and has no bookings; Dr Rao keeps the clinic hours.
  auto tue = Parse(Get(desk, "/api/appointments?day=" + tuesday.String()).body);
  names.clear();
  for (const auto& c : tue.Find("doctors")->items()) names.push_back(TextAt(c, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"Dr Das", "Dr Menon", "Dr Rao"}));

  // No day: today's book.
  EXPECT_EQ(TextAt(Parse(Get(desk, "/api/appointments").body), "day"),
            timeutil::LocalDate(Clock::System().Now()).String());
  for (const char* bad : {"2024-02-30", "15-01-2025"}) {
    auto refused = Get(desk, std::string("/api/appointments?day=") + bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(ErrorOf(refused), "\"" + std::string(bad) + "\" is not a date");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LeaveRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
