// Delivery over WhatsApp on a SQLite file and on PostgreSQL, against the
// Cloud API stand-in on 127.0.0.1: what a pass sends, how each reply is
// recorded (sent, failed at once, or retried after a back-off inside the
// sending window), the batch of 50, and link mode. Also the window rules
// and the click-to-chat link.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/log.h"
#include "service/common/secret_box.h"
#include "service/fixture.h"
#include "service/messages/messages.h"
#include "service/messages/whatsapp.h"
#include "service/messages/whatsapp_standin.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;
using namespace std::chrono_literals;

Time LocalAt(const Date& d, int hour, int minute = 0) {
  return timeutil::LocalMidnight(d) + std::chrono::hours(hour) + std::chrono::minutes(minute);
}
const Date kDay{2026, 3, 10};

TEST(SendingWindowTest, WithinAndAt) {
  struct Case {
    Time t;
    int at_hour;  // -1: Within only
    Time want;
  } cases[] = {
      {LocalAt(kDay, 7, 59), -1, LocalAt(kDay, 8)},
      {LocalAt(kDay, 8), -1, LocalAt(kDay, 8)},
      {LocalAt(kDay, 20, 59), -1, LocalAt(kDay, 20, 59)},
      {LocalAt(kDay, 21), -1, LocalAt(kDay.Add(0, 0, 1), 8)},
      // An appointment found at 21:30, 19:00 and 07:00; a follow-up at 07:30 and 22:00.
      {LocalAt(kDay, 21, 30), 18, LocalAt(kDay.Add(0, 0, 1), 8)},
      {LocalAt(kDay, 19), 18, LocalAt(kDay, 19)},
      {LocalAt(kDay, 7), 18, LocalAt(kDay, 18)},
      {LocalAt(kDay, 7, 30), 9, LocalAt(kDay, 9)},
      {LocalAt(kDay, 22), 9, LocalAt(kDay.Add(0, 0, 1), 8)},
  };
  for (const Case& c : cases) {
    Time got = c.at_hour < 0 ? Within(c.t) : At(c.t, c.at_hour);
    EXPECT_EQ(timeutil::Stored(got), timeutil::Stored(c.want))
        << timeutil::Stored(c.t) << " at " << c.at_hour;
  }
  EXPECT_EQ(timeutil::Stored(StartOfDay(LocalAt(kDay, 13, 5))), timeutil::Stored(LocalAt(kDay, 0)));
}

TEST(ClickToChatTest, EncodesTheNumberAndText) {
  EXPECT_EQ(LinkURL("+91 98450-12345", "Hello Asha, ₹50 & 100%~ok"),
            "https://wa.me/919845012345?text=Hello+Asha%2C+%E2%82%B950+%26+100%25~ok");
  EXPECT_EQ(LinkURL("12345", "Hi"), "https://wa.me/?text=Hi");
}

class DeliveryTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    patient = t->AddPatient("Asha Rao");
    t->Exec("UPDATE patients SET phone = '9845012345' WHERE id = ?", {patient});
  }

  std::unique_ptr<Messages> Service(const std::string& base) {
    return std::make_unique<Messages>(t->db, nullptr, Logger::Discard(),
                                      std::make_shared<SecretBox>(keys.Join("secrets.key")), base, clock);
  }
  void Cloud(Messages& m) {
    MessageSettings s = MessageSettings::Defaults();
    s.mode = "cloud";
    s.phone_number_id = whatsapptest::kPhoneNumberID;
    s.token = whatsapptest::kToken;
    ASSERT_FALSE(m.SaveSettings(t->ctx, s));
  }
  // A queued message due at `due`, created `age` ago, after `attempts` tries.
  int64_t Queue(const std::string& kind, int64_t ref, Time due, std::chrono::hours age = 1h,
                int64_t attempts = 0, const std::string& params = "[\"Asha\",\"Dr Rao\"]",
                const std::string& status = "queued") {
    return t->db
        ->InsertID(
            t->ctx,
            "INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, attempts, "
            "created_at) VALUES (?, ?, ?, '9845012345', 'Hello', ?, ?, ?, ?, ?)",
            {patient, kind, ref, params, status, store::SQLTime(due), attempts,
             store::SQLTime(clock.Now() - age)})
        .value();
  }
  std::string Col(const std::string& col, int64_t id) {
    return t->Text("SELECT " + col + " FROM messages WHERE id = ?", {id});
  }
  Time DueAt(int64_t id) { return *timeutil::ParseStored(Col("due_at", id)); }

  FixedClock clock{LocalAt(timeutil::LocalDate(Clock::System().Now()), 10)};
  testkit::TempDir keys;
  std::unique_ptr<TestDB> t;
  int64_t patient = 0;
};

TEST_P(DeliveryTest, SendsWhatIsDueAsTemplates) {
  whatsapptest::StandIn api;
  auto m = Service(api.base() + "/");  // a trailing slash is not doubled
  ASSERT_NO_FATAL_FAILURE(Cloud(*m));
  const Time now = clock.Now();
  int64_t reminder = Queue("appointment", 1, now - 1h);
  int64_t report = Queue("report", 2, now, 1h, 0, "null");
  int64_t later = Queue("follow_up", 3, now + 1min);
  int64_t held = Queue("vaccine", 4, now - 1h, 1h, 0, "[]", "no_consent");

  auto sent = m->SendDue(t->ctx, now);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(*sent, 2);
  EXPECT_TRUE(api.refused().empty()) << api.refused().front();
  auto got = api.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].to, "919845012345");
  EXPECT_EQ(got[0].name, "appointment_reminder");
  EXPECT_EQ(got[0].language, "en");
  EXPECT_EQ(got[0].params, (std::vector<std::string>{"Asha", "Dr Rao"}));
  EXPECT_EQ(got[1].name, "report_ready");
  EXPECT_TRUE(got[1].params.empty());

  EXPECT_EQ(Col("status", reminder), "sent");
  EXPECT_EQ(Col("provider_id", reminder), "wamid.1");
  EXPECT_EQ(Col("attempts", reminder), "1");
  EXPECT_FALSE(Col("done_at", reminder).empty());
  EXPECT_EQ(Col("status", report), "sent");
  EXPECT_EQ(Col("status", later), "queued");
  EXPECT_EQ(Col("status", held), "no_consent");
}

TEST_P(DeliveryTest, RefusalsFailRetriesBackOffStaleMessagesGiveUp) {
  whatsapptest::StandIn api;
  auto m = Service(api.base());
  ASSERT_NO_FATAL_FAILURE(Cloud(*m));
  const Time now = clock.Now();
  const std::string busy = "WhatsApp is not taking messages right now: ";
  const std::string refused = "WhatsApp refused this message: ";
  // The id lies past the 64 KiB that are read: the cut body does not parse.
  const std::string huge =
      "{\"pad\":\"" + std::string(70 << 10, 'x') + "\",\"messages\":[{\"id\":\"wamid.big\"}]}";
  struct Case {
    whatsapptest::Answer answer;
    std::chrono::hours age;
    int64_t attempts;
    std::string status, error;
    std::chrono::minutes wait;  // for a retry
  } cases[] = {
      {{400, "{\"error\":{\"message\":\"Template name does not exist\",\"code\":132001}}"},
       1h,
       0,
       "failed",
       refused + "Template name does not exist",
       {}},
      {{400, ""}, 1h, 0, "failed", refused + "Bad Request", {}},
      {{200, "{}"}, 1h, 0, "failed", refused + "OK", {}},
      {{200, huge}, 1h, 0, "failed", refused + "OK", {}},
      {{503, ""}, 1h, 0, "queued", busy + "Service Unavailable", 1min},
      {{429, "{\"error\":{\"message\":\"Rate limit hit\"}}"}, 1h, 3, "queued", busy + "Rate limit hit", 8min},
      {{500, ""}, 1h, 6, "queued", busy + "Internal Server Error", 64min},
      {{503, ""}, 1h, 9, "queued", busy + "Service Unavailable", 64min},
      {{503, ""}, 25h, 0, "failed", busy + "Service Unavailable", {}},
  };
  int64_t ref = 100;
  for (const Case& c : cases) {
    api.Script({c.answer});
    int64_t id = Queue("appointment", ++ref, now, c.age, c.attempts);
    auto sent = m->SendDue(t->ctx, now);
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    EXPECT_EQ(*sent, 0);
    SCOPED_TRACE(c.answer.status);
    EXPECT_EQ(Col("status", id), c.status);
    EXPECT_EQ(Col("last_error", id), c.error);
    EXPECT_EQ(Col("attempts", id), std::to_string(c.attempts + 1));
    if (c.status == "queued") {
      EXPECT_EQ(timeutil::Stored(DueAt(id)), timeutil::Stored(now + c.wait));
      EXPECT_TRUE(Col("done_at", id).empty());
    } else {
      EXPECT_FALSE(Col("done_at", id).empty());
    }
  }

  // A retry that would fall at 21:00 or later waits for 08:00.
  t->Exec("UPDATE messages SET status = 'failed' WHERE status = 'queued'");
  clock.Set(LocalAt(timeutil::LocalDate(now), 20, 59) + 30s);
  api.Script({{503, ""}});
  int64_t late = Queue("appointment", ++ref, clock.Now());
  ASSERT_TRUE(m->SendDue(t->ctx, clock.Now()).ok());
  EXPECT_EQ(timeutil::Stored(DueAt(late)),
            timeutil::Stored(LocalAt(timeutil::LocalDate(now).Add(0, 0, 1), 8)));
}

TEST_P(DeliveryTest, NoReplyIsRetriedAndNoAccountFails) {
  const Time now = clock.Now();
  {
    // Nothing listens on port 1.
    auto m = Service("http://127.0.0.1:1/v22.0");
    ASSERT_NO_FATAL_FAILURE(Cloud(*m));
    int64_t id = Queue("appointment", 1, now);
    ASSERT_TRUE(m->SendDue(t->ctx, now).ok());
    EXPECT_EQ(Col("status", id), "queued");
    EXPECT_EQ(Col("last_error", id).rfind("reaching WhatsApp: ", 0), 0u) << Col("last_error", id);
    EXPECT_EQ(Col("last_error", id).find(whatsapptest::kToken), std::string::npos);
  }
  // Automatic mode stored without an account (not through the settings'
  // checks): every due message is given up.
  whatsapptest::StandIn api;
  auto m = Service(api.base());
  t->Exec("UPDATE messages SET status = 'failed'");
  t->Exec("DELETE FROM settings WHERE key = 'messages.token'");
  int64_t id = Queue("report", 2, now);
  ASSERT_TRUE(m->SendDue(t->ctx, now).ok());
  EXPECT_EQ(Col("status", id), "failed");
  EXPECT_EQ(Col("last_error", id), "WhatsApp refused this message: no WhatsApp Business account is set up");
  EXPECT_TRUE(api.received().empty());
}

TEST_P(DeliveryTest, FiftyAPassOldestDueFirstAndNothingInLinkMode) {
  whatsapptest::StandIn api;
  auto m = Service(api.base());
  const Time now = clock.Now();
  std::vector<int64_t> ids;
  for (int i = 0; i < 55; ++i) ids.push_back(Queue("appointment", i + 1, now - std::chrono::minutes(55 - i)));

  // Link mode (the default): nothing is sent.
  auto none = m->SendDue(t->ctx, now);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(api.received().empty());
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE status = 'queued'"), 55);

  ASSERT_NO_FATAL_FAILURE(Cloud(*m));
  EXPECT_EQ(*m->SendDue(t->ctx, now), 50);
  EXPECT_EQ(Col("status", ids[49]), "sent");
  EXPECT_EQ(Col("status", ids[50]), "queued");
  EXPECT_EQ(*m->SendDue(t->ctx, now), 5);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE status = 'sent'"), 55);
}

// A token sealed under a key that is not this computer's (a data folder
// restored or moved without its key): nothing goes out, nothing is failed
// as if no account were set up, and the log says why.
TEST_P(DeliveryTest, ATokenThisKeyCannotOpenSendsAndFailsNothing) {
  whatsapptest::StandIn api;
  std::string log;
  auto logger = std::make_shared<Logger>([&](std::string_view line) { (log += line) += "\n"; });
  Messages m(t->db, nullptr, logger, std::make_shared<SecretBox>(keys.Join("secrets.key")), api.base(),
             clock);
  ASSERT_NO_FATAL_FAILURE(Cloud(m));
  std::ofstream(keys.Join("secrets.key"), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  const int64_t due = Queue("appointment", 1, clock.Now() - 1h);

  auto sent = m.SendDue(t->ctx, clock.Now());
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(),
            "the stored WhatsApp access token cannot be read; enter it again in the message settings");
  EXPECT_TRUE(api.received().empty());
  EXPECT_EQ(Col("status", due), "queued");
  EXPECT_EQ(Col("attempts", due), "0");
  EXPECT_EQ(Col("last_error", due), "held: the stored WhatsApp access token cannot be read");
  EXPECT_NE(
      log.find("level=WARN msg=\"the stored WhatsApp access token cannot be read; enter it again in the "
               "message settings\""),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find(whatsapptest::kToken), std::string::npos);
}

// Messages held while the token could not be read go out when it is
// entered again, except those queued more than a day ago: they fail, as a
// failure of a message that old does, and the log says so. A message that
// old but never held is sent as usual.
TEST_P(DeliveryTest, HeldMessagesPastADayFailWhenSendingResumes) {
  whatsapptest::StandIn api;
  std::string log;
  auto logger = std::make_shared<Logger>([&](std::string_view line) { (log += line) += "\n"; });
  Messages m(t->db, nullptr, logger, std::make_shared<SecretBox>(keys.Join("secrets.key")), api.base(),
             clock);
  ASSERT_NO_FATAL_FAILURE(Cloud(m));
  std::ofstream(keys.Join("secrets.key"), std::ios::binary | std::ios::trunc) << std::string(32, 'k');
  const Time held_at = clock.Now();
  struct Case {
    const char* what;
    std::chrono::hours age;  // when it was queued, before the hold's pass
    std::chrono::hours due;  // due this long before the hold's pass (negative: after it)
    std::string status, error;
  } cases[] = {
      {"held, queued a day and more ago", 30h, 1h, "failed",
       "not sent: more than 24 hours old when the WhatsApp access token could be read again"},
      {"held, queued 23 hours before sending resumes", 20h, 1h, "sent", ""},
      {"not yet due while held, queued long ago", 72h, -2h, "sent", ""},
  };
  std::vector<int64_t> ids;
  int64_t ref = 0;
  for (const Case& c : cases) ids.push_back(Queue("appointment", ++ref, held_at - c.due, c.age));
  ASSERT_FALSE(m.SendDue(t->ctx, held_at).ok());
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE last_error LIKE 'held:%'"), 2);

  // Entered again three hours later.
  clock.Set(held_at + 3h);
  ASSERT_NO_FATAL_FAILURE(Cloud(m));
  auto sent = m.SendDue(t->ctx, clock.Now());
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(*sent, 2);
  EXPECT_EQ(api.received().size(), 2u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Col("status", ids[i]), cases[i].status) << cases[i].what;
    EXPECT_EQ(Col("last_error", ids[i]), cases[i].error) << cases[i].what;
    EXPECT_EQ(Col("attempts", ids[i]), "1") << cases[i].what;
    EXPECT_FALSE(Col("done_at", ids[i]).empty()) << cases[i].what;
  }
  EXPECT_NE(log.find("level=WARN msg=\"messages held while the WhatsApp access token could not be read were "
                     "failed as more than 24 hours old\" messages=1"),
            std::string::npos)
      << log;

  // The next pass finds nothing more to fail.
  EXPECT_EQ(*m.SendDue(t->ctx, clock.Now()), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM messages WHERE status = 'failed'"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, DeliveryTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
