// The outbox and the scheduler behind it, through the real router on
// 127.0.0.1, on a SQLite file and on PostgreSQL (hosted: every request
// bound to its session's clinic): each reminder queued once and inside the
// sending window, the tidy that withdraws and releases, follow-up and
// report messages, vaccination reminders, link mode's links and the
// opened mark, and the desk's counts.
#include <gtest/gtest.h>

#include <chrono>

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
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;
using namespace std::chrono_literals;

// Builds a moment from the clinic's local midnight, so LocalAt(d, 21, 30) is half past nine in the
// evening of d. Counting on from midnight keeps the tests independent of the time at which they
// run.
Time LocalAt(const Date& d, int hour, int minute = 0) {
  return timeutil::LocalMidnight(d) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

// Tests write patients, appointments and consultations straight to the tables, move the clock, and
// then look at what the scheduler made of them. Status, Due and Count read the messages table, and
// Outbox reads the same rows as the desk sees them.
class OutboxRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    // Kept as a field as well as handed to the router, so that tests can call Schedule and
    // SendReport directly on the same service that answers the requests.
    messages = std::make_shared<service::Messages>(
        t->db, d.hub, Logger::Discard(), std::make_shared<service::SecretBox>(keys.Join("k")), "", clock);
    auto appointments = std::make_shared<service::Appointments>(t->db, d.hub, d.reception, clock);
    appointments->WithMessages(messages);
    d.messages = messages;
    d.appointments = appointments;
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    desk_id = t->AddStaff("Rita", "receptionist");
    desk = routetest::SessionCookie(*t, desk_id);
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    // The expected wordings below contain this name and number, so a change here must be carried
    // through to them.
    t->Exec("UPDATE clinic SET name = 'Sunrise Clinic', phone = '080 4000 1234' WHERE id = 1");
  }

  // Today by the test's clock, not the machine's, so the dates agree with what the services see.
  Date Today() const { return timeutil::LocalDate(clock.Now()); }
  // Without consent the consent time is left null, which the scheduler reads as not agreed.
  // Without a birth date that column is null too.
  int64_t Patient(const std::string& name, const std::string& phone, bool consent,
                  std::optional<std::string> born = std::nullopt) {
    int64_t id = t->AddPatient(name);
    t->Exec("UPDATE patients SET phone = ?, whatsapp_consent_at = ?, date_of_birth = ? WHERE id = ?",
            {phone, consent ? store::Value(store::SQLTime(clock.Now())) : store::Value(), born, id});
    return id;
  }
  // Written directly, past the booking route and its checks. The id it answers is the ref_id of
  // the reminder made for it.
  int64_t Appointment(int64_t patient, const Date& day, const std::string& slot) {
    return t->db
        ->InsertID(t->ctx, "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, ?)",
                   {patient, doctor_id, day.String(), slot})
        .value();
  }
  // More than a read: fetching the outbox also brings it up to date, queueing what has fallen due
  // and tidying what no longer applies. Several tests call it for that effect alone and ignore the
  // answer.
  json::Value Outbox() {
    auto r = Get(desk, "/api/messages");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // The outbox row of a kind and reference.
  std::string Status(const std::string& kind, int64_t ref) {
    return t->Text("SELECT status FROM messages WHERE kind = ? AND ref_id = ?", {kind, ref});
  }
  // Dereferenced without a check, so the message must exist: assert its status first.
  Time Due(const std::string& kind, int64_t ref) {
    return *timeutil::ParseStored(
        t->Text("SELECT due_at FROM messages WHERE kind = ? AND ref_id = ?", {kind, ref}));
  }
  int64_t Count() { return t->Int("SELECT COUNT(*) FROM messages"); }
  // Deleting before inserting sets the key whether or not it was there, in SQL that both engines
  // take.
  void Setting(const std::string& key, const std::string& value) {
    t->Exec("DELETE FROM settings WHERE key = ?", {key});
    t->Exec("INSERT INTO settings (key, value) VALUES (?, ?)", {key, value});
  }

  // Starts at 19:00 on the machine's own date, an hour at which messages may still go out. The
  // services follow this clock, so Set moves their time too. It is declared before them and so
  // destroyed after them.
  FixedClock clock{LocalAt(timeutil::LocalDate(Clock::System().Now()), 19)};
  testkit::TempDir keys;
  std::unique_ptr<TestDB> t;
  std::shared_ptr<service::Messages> messages;
  std::string desk;
  int64_t desk_id = 0, doctor_id = 0;
};

// One run through the life of a reminder: queued or held, not queued twice, released by consent,
// and withdrawn for good.
TEST_P(OutboxRoutesTest, AppointmentRemindersAreQueuedOnceAndTidied) {
  const Date tomorrow = Today().Add(0, 0, 1);
  // Four patients for four outcomes: a mobile with consent is queued, a mobile without consent is
  // held, and a number that is too short or a landline gets no message at all.
  int64_t asha = Patient("Asha Rao", "+91 98450 12345", true);
  int64_t ravi = Patient("Ravi", "98860 11111", false);
  int64_t short_phone = Patient("Sita", "12345", true);
  int64_t landline = Patient("Gopal", "2222 3333", true);
  int64_t a1 = Appointment(asha, tomorrow, "09:30");
  int64_t a2 = Appointment(ravi, tomorrow, "17:15");
  Appointment(short_phone, tomorrow, "09:45");
  Appointment(landline, tomorrow, "10:00");
  Appointment(asha, Today().Add(0, 0, 2), "09:30");  // not tomorrow

  auto box = Outbox();
  EXPECT_EQ(TextAt(box, "mode"), "link");
  const auto& rows = box.Find("messages")->items();
  // Five appointments leave two rows, since the unusable numbers and the day after tomorrow add
  // none.
  ASSERT_EQ(rows.size(), 2u) << box.Dump();
  // Queued first, then the one held for consent.
  EXPECT_EQ(TextAt(rows[0], "status"), "queued");
  EXPECT_EQ(TextAt(rows[0], "patientName"), "Asha Rao");
  EXPECT_EQ(TextAt(rows[0], "body"),
            "Hello Asha, this is Sunrise Clinic. Your appointment with Dr Rao is on " +
                service::ShortDay(tomorrow) + " at 9:30 AM. Reply or call 080 4000 1234 to change it.");
  EXPECT_EQ(TextAt(rows[0], "dueAt"), timeutil::RFC3339Local(clock.Now()));  // found at 19:00: due at once
  // Spaces and the plus sign are dropped from the stored phone: +91 98450 12345 becomes
  // 919845012345.
  EXPECT_EQ(TextAt(rows[0], "link").rfind("https://wa.me/919845012345?text=Hello+Asha%2C+this+is+Sunrise", 0),
            0u);
  EXPECT_EQ(TextAt(rows[1], "status"), "no_consent");
  EXPECT_EQ(rows[1].Find("link"), nullptr);
  // The held message is listed but does not count as one to send.
  EXPECT_EQ(IntAt(box, "toSend"), 1);
  // The blanks' values are stored beside the finished body, in the order the wording uses them.
  EXPECT_EQ(t->Text("SELECT params FROM messages WHERE ref_id = ?", {a1}),
            "[\"Asha\",\"Sunrise Clinic\",\"Dr Rao\",\"" + service::ShortDay(tomorrow) +
                "\",\"9:30 AM\",\"080 4000 1234\"]");

  // Running again queues nothing new.
  EXPECT_EQ(*messages->Schedule(t->ctx, clock.Now()), 0);
  EXPECT_EQ(Count(), 2);
  // A wording with a blank its kind never fills queues nothing, without an error.
  Setting("messages.appointment.wording", "Hello {patient}, your {test} is due.");
  // Mohan has consent, a mobile and an appointment tomorrow, so nothing but the wording can be
  // what stops his reminder.
  Appointment(Patient("Mohan", "9886033333", true), tomorrow, "11:30");
  auto none = messages->Schedule(t->ctx, clock.Now());
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(Count(), 2);

  // Consent arriving at 21:30 releases the held reminder into the next
  // sending window, not into the night.
  clock.Set(LocalAt(Today(), 21, 30));
  t->Exec("UPDATE patients SET whatsapp_consent_at = ? WHERE id = ?", {store::SQLTime(clock.Now()), ravi});
  Outbox();
  EXPECT_EQ(Status("appointment", a2), "queued");
  // 08:00 tomorrow, when sending starts again. That is still ahead of the appointment at 17:15.
  EXPECT_EQ(timeutil::Stored(Due("appointment", a2)), timeutil::Stored(LocalAt(Today().Add(0, 0, 1), 8)));

  // Cancelling withdraws; leave for the day withdraws too, and taking the
  // leave back does not bring the reminder back.
  t->Exec("UPDATE appointments SET status = 'cancelled' WHERE id = ?", {a1});
  t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part) VALUES (?, ?, ?, 'evening')",
          {doctor_id, tomorrow.String(), tomorrow.String()});
  Outbox();
  EXPECT_EQ(Status("appointment", a1), "withdrawn");
  EXPECT_EQ(Status("appointment", a2), "withdrawn");
  t->Exec("UPDATE doctor_leave SET removed_at = ?", {store::SQLTime(clock.Now())});
  Outbox();
  EXPECT_EQ(Status("appointment", a2), "withdrawn");
  // Withdrawn reminders stay as rows. That is also how the scheduler knows not to make them again.
  EXPECT_EQ(Count(), 2);
}

// Consent is checked for as long as a message waits, not just when it is queued. The same row
// moves from queued to held and back.
TEST_P(OutboxRoutesTest, WithdrawnConsentHoldsWhatWaits) {
  int64_t asha = Patient("Asha Rao", "9845012345", true);
  int64_t a = Appointment(asha, Today().Add(0, 0, 1), "09:30");
  const std::string consent = "/api/patients/" + std::to_string(asha) + "/whatsapp-consent";
  EXPECT_EQ(IntAt(Outbox(), "toSend"), 1);
  EXPECT_EQ(Status("appointment", a), "queued");

  // Withdrawn before it went: held, no link, nothing to send.
  ASSERT_EQ(Post(desk, consent, "{\"agree\":false}").status, 200);
  auto box = Outbox();
  EXPECT_EQ(TextAt(box.Find("messages")->items()[0], "status"), "no_consent") << box.Dump();
  EXPECT_EQ(box.Find("messages")->items()[0].Find("link"), nullptr);
  EXPECT_EQ(IntAt(box, "toSend"), 0);
  // The held message has no link, and marking it opened by its id is refused as well. The test has
  // a single message, so the query needs no condition.
  EXPECT_EQ(
      Post(desk, "/api/messages/" + std::to_string(t->Int("SELECT id FROM messages")) + "/opened", "").status,
      404);

  // Agreeing again releases it.
  ASSERT_EQ(Post(desk, consent, "{\"agree\":true}").status, 200);
  EXPECT_EQ(IntAt(Outbox(), "toSend"), 1);
  EXPECT_EQ(Status("appointment", a), "queued");
}

// Covers the messages that do not come from an appointment: follow-ups by schedule and by hand,
// then reports by schedule and by hand.
TEST_P(OutboxRoutesTest, FollowUpsAndReports) {
  // Before the 09:00 at which follow-up reminders fall due, so the due time below is seen to be
  // set ahead and not taken from the clock.
  clock.Set(LocalAt(Today(), 7, 30));
  int64_t asha = Patient("Asha Rao", "9845012345", true);
  int64_t ravi = Patient("Ravi Kumar", "9886011111", false);
  int64_t gopal = Patient("Gopal", "2222 3333", true);
  // A consultation on a visit closed two weeks ago, to be reviewed on the given day. An empty
  // review day means that no follow-up was asked for.
  auto consult = [&](int64_t patient, const std::string& review) {
    int64_t visit = t->AddVisit(patient, "closed", Today().Add(0, 0, -14).String(), doctor_id);
    return t->db
        ->InsertID(t->ctx, "INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)",
                   {visit, doctor_id, review})
        .value();
  };
  int64_t c1 = consult(asha, Today().String());
  int64_t c2 = consult(ravi, Today().String());
  int64_t c3 = consult(gopal, Today().String());
  int64_t none = consult(asha, "");

  Outbox();
  EXPECT_EQ(Status("follow_up", c1), "queued");
  EXPECT_EQ(timeutil::Stored(Due("follow_up", c1)), timeutil::Stored(LocalAt(Today(), 9)));
  EXPECT_EQ(Status("follow_up", c2), "no_consent");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE ref_id = ?", {c3}), 0);

  // Booking any appointment with the doctor withdraws the waiting reminder.
  Appointment(asha, Today().Add(0, 0, 20), "09:00");
  Outbox();
  EXPECT_EQ(Status("follow_up", c1), "withdrawn");

  // Reminding by hand: the refusals, and once only.
  struct Case {
    int64_t consultation;
    int status;
    std::string error;
  } cases[] = {
      {c2, 409, "this patient has not agreed to WhatsApp messages — phone them instead"},
      {c3, 409, "there is no mobile number on record to message"},
      {none, 404, "That record no longer exists."},
      {c1, 200, ""},
      {c1, 200, ""},
  };
  for (const Case& c : cases) {
    auto r = Post(desk, "/api/appointments/follow-ups/" + std::to_string(c.consultation) + "/remind");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(ErrorOf(Post(desk, "/api/appointments/follow-ups/x/remind")),
            "That follow-up could not be identified.");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE kind = 'follow_up' AND ref_id = ?", {c1}), 1);

  // Reports made today, with the report switch on: a lab order and a
  // radiology study with the same id get separate messages.
  Setting("messages.report.on", "1");
  // Noon, an hour after the reports' time of 11:00, so they are already made when the outbox is
  // brought up to date.
  clock.Set(LocalAt(Today(), 12));
  int64_t visit = t->AddVisit(asha, "closed", Today().String(), doctor_id);
  const std::string made = store::SQLTime(LocalAt(Today(), 11));
  // An order both completed and released at 11:00 today, which is what makes its report ready to
  // announce.
  auto completed_lab = [&](const std::string& test) {
    return t->db
        ->InsertID(t->ctx,
                   "INSERT INTO orders (visit_id, kind, description, status, released_at, completed_at) "
                   "VALUES (?, 'lab', ?, 'completed', ?, ?)",
                   {visit, test, made, made})
        .value();
  };
  int64_t order = completed_lab("CBC");
  // The study is given the order's id on purpose. A report message refers to an order by its id
  // and to a study by the id negated, so with order 5 the two are 5 and -5 and do not collide.
  t->Exec(
      "INSERT INTO radiology_studies (id, visit_id, patient_id, modality, description, status, reported_at) "
      "VALUES (?, ?, ?, 'xray', 'Chest X-ray', 'reported', ?)",
      {order, visit, asha, made});
  Outbox();
  EXPECT_EQ(t->Text("SELECT body FROM messages WHERE kind = 'report' AND ref_id = ?", {order}),
            "Hello Asha, your CBC report is ready at Sunrise Clinic. Call 080 4000 1234 if you have any "
            "questions.");
  EXPECT_EQ(Status("report", -order), "queued");

  // A report whose wording cannot be filled is refused the first time.
  Setting("messages.report.wording", "Hello {patient}, {doctor} has your {test} report.");
  // By hand the failure comes back as an error, so that whoever asked learns of it. The scheduler,
  // as the appointment test shows, passes over such a wording in silence.
  auto refused = messages->SendReport(t->ctx, completed_lab("LFT"));
  EXPECT_TRUE(refused.error().Is(service::ErrReportWording)) << refused.error().message();

  // Sending a report again puts it back in the queue, due now, with the same id.
  t->Exec("UPDATE messages SET status = 'sent', attempts = 2, last_error = 'x' WHERE kind = 'report'");
  clock.Set(LocalAt(Today(), 22));
  // The unusable wording is still set, yet this succeeds: the order already has a message, and its
  // first text is used again, as the link below shows.
  auto again = messages->SendReport(t->ctx, order);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->id, t->Int("SELECT id FROM messages WHERE kind = 'report' AND ref_id = ?", {order}));
  EXPECT_EQ(again->link.rfind("https://wa.me/919845012345?text=Hello+Asha%2C+your+CBC", 0), 0u);
  EXPECT_EQ(Status("report", order), "queued");
  // A report sent by hand at 22:00 is due at once. The sending window that held back the released
  // reminder does not apply here.
  EXPECT_EQ(timeutil::Stored(Due("report", order)), timeutil::Stored(clock.Now()));  // not moved to 08:00
  // The earlier attempts are forgotten, so the message starts afresh.
  EXPECT_EQ(t->Int("SELECT attempts FROM messages WHERE kind = 'report' AND ref_id = ?", {order}), 0);
}

// Two children of the same age. One is up to date and is reminded once; the other has an older
// dose open and gets nothing.
TEST_P(OutboxRoutesTest, VaccinationRemindersFromSevenDaysBefore) {
  // Born 31 May 2025: the 9–12 months group falls due on 3 March 2026.
  const Date due{2026, 3, 3};
  int64_t child = Patient("Meera Iyer", "9845012345", true, "2025-05-31");
  int64_t late = Patient("Arjun Iyer", "9845012346", true, "2025-05-31");
  // Everything before the group under test, so that this group is the first one open for Meera.
  for (const char* code : {"BCG", "OPV-0", "HEPB-0", "OPV-1", "PENTA-1", "RVV-1", "FIPV-1", "PCV-1", "OPV-2",
                           "PENTA-2", "RVV-2", "OPV-3", "PENTA-3", "FIPV-2", "RVV-3", "PCV-B"}) {
    t->Exec("INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2025-06-01')",
            {child, code});
    // Arjun misses PCV-2: his first open group is long overdue.
    if (std::string(code) != "PCV-B") {
      t->Exec("INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2025-06-01')",
              {late, code});
    }
  }
  // 23 February, one day too early.
  clock.Set(LocalAt(due.Add(0, 0, -8), 7));
  EXPECT_EQ(*messages->Schedule(t->ctx, clock.Now()), 0);
  // 24 February, the first day on which the reminder may be made. The single message is Meera's.
  clock.Set(LocalAt(due.Add(0, 0, -7), 7));
  EXPECT_EQ(*messages->Schedule(t->ctx, clock.Now()), 1);
  EXPECT_EQ(Count(), 1);
  // The reference joins the child's id and a number for the group: id times 100 plus 4, so child 7
  // has 704. One child can thus have a message for each group. Made at 07:00, it is due at 10:00.
  EXPECT_EQ(timeutil::Stored(Due("vaccine", child * 100 + 4)),
            timeutil::Stored(LocalAt(due.Add(0, 0, -7), 10)));
  EXPECT_EQ(
      t->Text("SELECT body FROM messages WHERE ref_id = ?", {child * 100 + 4}),
      "Hello, this is Sunrise Clinic. Meera's vaccination (MR-1, fIPV-3, PCV booster) is due on Tue 3 Mar. "
      "Please call 080 4000 1234 to book a time.");

  // Once the group's doses are all recorded the waiting reminder goes.
  for (const char* code : {"MR-1", "FIPV-3", "PCV-BOOST"}) {
    t->Exec("INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, ?, '2026-02-25')",
            {child, code});
  }
  // Withdrawing does not count as queueing, hence zero although the call changed a row.
  EXPECT_EQ(*messages->Schedule(t->ctx, clock.Now()), 0);
  EXPECT_EQ(Status("vaccine", child * 100 + 4), "withdrawn");
}

// The desk's side of link mode: a message is counted until someone opens it, then carries that
// person's name. The last part switches to automatic mode, where all of this is turned off.
TEST_P(OutboxRoutesTest, OpenedMarksCountsAndAutomaticMode) {
  int64_t asha = Patient("Asha Rao", "9845012345", true);
  Appointment(asha, Today().Add(0, 0, 1), "09:30");
  auto box = Outbox();
  const int64_t id = IntAt(box.Find("messages")->items()[0], "id");

  auto counts = Get(desk, "/api/appointments/counts");
  ASSERT_EQ(counts.status, 200) << counts.body;
  // The reminder was queued when the outbox was read above.
  EXPECT_EQ(IntAt(Parse(counts.body), "remindersToSend"), 1);
  EXPECT_EQ(IntAt(Parse(counts.body), "followUpsDue"), 0);

  EXPECT_EQ(Post(desk, "/api/messages/" + std::to_string(id) + "/opened").status, 200);
  EXPECT_EQ(t->Text("SELECT status FROM messages WHERE id = ?", {id}), "opened");
  EXPECT_EQ(t->Int("SELECT opened_by FROM messages WHERE id = ?", {id}), desk_id);
  EXPECT_EQ(TextAt(Outbox().Find("messages")->items()[0], "openedBy"), "Rita");
  // Only a waiting message can be opened. The second try finds none, so it cannot replace the name
  // of the first.
  auto twice = Post(desk, "/api/messages/" + std::to_string(id) + "/opened");
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(ErrorOf(twice), "That record no longer exists.");
  EXPECT_EQ(ErrorOf(Post(desk, "/api/messages/x/opened")), "That message could not be identified.");

  // A message done eight days ago is no longer listed; one held for consent
  // for a month still is.
  t->Exec("UPDATE messages SET created_at = ? WHERE id = ?", {store::SQLTime(clock.Now() - 24h * 8), id});
  int64_t old = Patient("Ravi", "9886011111", false);
  // Written directly with a creation time thirty days back, since the scheduler would stamp a new
  // message with the present. Reference 999 belongs to no consultation in this test.
  t->Exec(
      "INSERT INTO messages (patient_id, kind, ref_id, phone, body, status, due_at, created_at) "
      "VALUES (?, 'follow_up', 999, '9886011111', 'Hello', 'no_consent', ?, ?)",
      {old, store::SQLTime(clock.Now() - 24h * 30), store::SQLTime(clock.Now() - 24h * 30)});
  auto listed = Outbox();
  const auto& rows = listed.Find("messages")->items();
  // Asha's opened message has dropped out by its age, and the older held one is what remains.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(IntAt(rows[0], "patientId"), old);

  // Automatic mode: no links, nothing to send by hand, nothing to open.
  Setting("messages.mode", "cloud");
  // Puts the opened message back in the queue. In link mode it would now have a link and count as
  // one to send, so the mode alone explains what follows.
  t->Exec("UPDATE messages SET status = 'queued'");
  box = Outbox();
  EXPECT_EQ(TextAt(box, "mode"), "cloud");
  EXPECT_EQ(box.Find("messages")->items()[0].Find("link"), nullptr);
  EXPECT_EQ(IntAt(box, "toSend"), 0);
  EXPECT_EQ(IntAt(Parse(Get(desk, "/api/appointments/counts").body), "remindersToSend"), 0);
  auto refused = Post(desk, "/api/messages/" + std::to_string(id) + "/opened");
  // A conflict and not a 404: the message is there, but in this mode opening is refused whatever
  // its state.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(ErrorOf(refused), "messages go by themselves here; there is nothing to open");
}

// The same tests on both engines, which also checks that the scheduler's queries and stored times
// behave alike on each.
INSTANTIATE_TEST_SUITE_P(Engines, OutboxRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
