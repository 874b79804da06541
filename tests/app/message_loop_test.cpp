// The message loop's pass: it queues what is due; in the hosted edition it
// serves every clinic, each on a connection bound to it, in ascending
// order.
#include "app/message_loop.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "service/common/secret_box.h"
#include "service/fixture.h"
#include "service/messages/messages.h"
#include "store/provision.h"

namespace corv::app {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

TEST(MessageLoopTest, APassQueuesWhatIsDue) {
  TestDB t(Engine::kSQLite);
  testkit::TempDir keys;
  service::Messages messages(t.db, nullptr, Logger::Discard(),
                             std::make_shared<service::SecretBox>(keys.Join("k")));
  int64_t doctor = t.AddStaff("Dr Rao", "doctor");
  int64_t patient = t.AddPatient("Asha");
  // Both the clinic's phone and the patient's phone with a consent time are filled in before the
  // pass, so the appointment below belongs to a patient who can be messaged.
  t.Exec("UPDATE clinic SET phone = '080 4000 1234' WHERE id = 1");
  t.Exec("UPDATE patients SET phone = '9845012345', whatsapp_consent_at = '2026-01-01 00:00:00' WHERE id = ?",
         {patient});
  // Worked out from the same system clock that is handed to PassMessages; a fixed date would stop
  // being tomorrow.
  const std::string tomorrow = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, 1).String();
  t.Exec("INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, ?, '09:30')",
         {patient, doctor, tomorrow});

  ForEachClinic(t.ctx, *t.db, false, *Logger::Discard(),
                [&](const Ctx& c) { PassMessages(c, messages, Clock::System(), *Logger::Discard()); });
  // Exactly one row: a missed reminder and a doubled one both fail.
  EXPECT_EQ(t.Int("SELECT COUNT(*) FROM messages WHERE kind = 'appointment'"), 1);
}

TEST(MessageLoopTest, HostedPassesServeEachClinicBound) {
  CORV_REQUIRE_POSTGRES();
  TestDB t(Engine::kPostgres);
  t.AddForeignClinic();
  auto ids = store::postgres::ClinicIDs(Ctx::Background(), *t.db);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // With a single clinic, the comparison below could not show any order.
  ASSERT_GE(ids->size(), 2u);

  std::vector<int64_t> served;
  // Each call notes the clinic bound to its context; a context with none bound shows up as 0 in
  // the list.
  ForEachClinic(Ctx::Background(), *t.db, true, *Logger::Discard(),
                [&](const Ctx& c) { served.push_back(store::ClinicFrom(c).value_or(0)); });
  // Comparing whole lists catches a clinic left out, served twice or served out of turn.
  EXPECT_EQ(served, *ids);

  // An ended context serves nobody.
  auto [ended, stop] = Ctx::Background().WithCancel();
  stop();
  // The list still holds the ids of the first pass and would fail the check for empty.
  served.clear();
  ForEachClinic(ended, *t.db, true, *Logger::Discard(), [&](const Ctx&) { served.push_back(1); });
  EXPECT_TRUE(served.empty());
}

}  // namespace
}  // namespace corv::app
