// The real executable killed (SIGKILL) while desk users register visits at
// once: every registration it answered is in the file afterwards, and no
// visit stands without its first bill.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/service.h"
#include "base/json.h"
#include "http/client.h"
#include "store/migrated_db.h"
#include "store/sqlite.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

// A null object, a missing key and a value that is no integer all come back as 0, so a caller can
// read 0 as "no id in the reply".
int64_t IntOf(const json::Value* v, std::string_view key) {
  const json::Value* f = v ? v->Find(key) : nullptr;
  return f ? f->AsInt().value_or(0) : 0;
}

TEST(Crash, AnsweredRegistrationsSurviveAKill) {
  testkit::TempDir dir;
  const std::string data = dir.Join("data");
  std::filesystem::create_directories(data);
  int64_t doctor = 0;
  const std::string token = "crash-test-session";
  {
    auto db = store::testing::MigratedSQLite(data + "/corvantile.db");
    doctor = *db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
    const int64_t desk =
        *db->InsertID(Ctx(), "INSERT INTO staff (name, role, pin_hash) VALUES ('Desk', 'receptionist', '')");
    // The row holds the digest while the desks send the plain token in their cookie. The two hours
    // of validity keep the session live for the whole run.
    ASSERT_TRUE(db->Exec(Ctx(), "INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
                         {auth::TokenDigest(token), desk,
                          store::SQLTime(std::chrono::system_clock::now() + std::chrono::hours(2))})
                    .ok());
    // The seeding handle is closed before the child process starts and opens the same file.
    db->Close();
  }

  const int port = testkit::FreePort();
  testkit::Child server({testkit::ExePath(), "serve"}, dir.path(),
                        {{"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(port)},
                         {"CORVANTILE_TLS_ADDR", "off"},
                         {"CORVANTILE_DATA_DIR", data}});
  ASSERT_TRUE(server.WaitForOutput("Corvantile is running", 20000)) << server.Output();

  std::mutex mu;
  std::vector<std::pair<int64_t, int64_t>> answered;  // visit, bill
  std::atomic<bool> stop{false};
  // Shared by all desks, so no two requests carry the same phone: the first gets 9100000000, the
  // next 9100000001, whichever thread asks.
  std::atomic<int> next_phone{0};
  std::vector<std::thread> desks;
  for (int d = 0; d < 32; ++d) {
    desks.emplace_back([&] {
      testhttp::Client c(port);
      const testhttp::HeaderList h = {{"Cookie", "corvantile_session=" + token},
                                      {"Content-Type", "application/json"}};
      // A desk sends its next request as soon as the last one ends, so up to 32 registrations are
      // in flight when the kill comes.
      while (!stop) {
        const std::string phone = std::to_string(9100000000LL + next_phone++);
        auto r = c.Do("POST", "/api/patients/register", h,
                      "{\"name\":\"Caller " + phone + "\",\"phone\":\"" + phone +
                          "\",\"doctorId\":" + std::to_string(doctor) + ",\"reason\":\"Fever\"}",
                      5000);
        if (r.status != 200) continue;  // refused, or cut off by the kill
        auto v = json::Value::Parse(r.body);
        if (!v.ok()) continue;
        std::lock_guard<std::mutex> lock(mu);
        // Recorded only after a complete 200 reply has been parsed. A registration that was stored
        // but whose reply was lost is therefore not in the list, and the per-bill check below does
        // not cover it.
        answered.emplace_back(IntOf(v->Find("visit"), "id"), IntOf(v->Find("invoice"), "id"));
      }
    });
  }
  // Kill it in full flow, once a good number have been answered.
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The wait is bounded at 400 rounds of 10 ms, about four seconds plus locking. On a slow
      // machine the kill goes ahead with fewer than 300 answers.
      if (answered.size() >= 300) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The order matters: the desks are still sending when the signal lands, and stop is set only
  // once the process is gone. Setting it earlier would let the traffic drain before the kill.
  server.Signal(SIGKILL);
  server.Wait(10000);
  stop = true;
  for (auto& d : desks) d.join();

  // The server has ended and the desks are joined, so nothing else writes the file and answered
  // can be read without the lock.
  auto db = store::sqlite::Open(Ctx(), data + "/corvantile.db");
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_FALSE(answered.empty()) << server.Output();
  for (const auto& [visit, bill] : answered) {
    ASSERT_NE(bill, 0) << "visit " << visit << " was answered without a bill";
    auto row = (*db)->QueryRow(Ctx(), "SELECT visit_id FROM invoices WHERE id = ?", {bill});
    ASSERT_TRUE(row.ok()) << "bill " << bill << " of an answered registration is missing";
    EXPECT_EQ(row->Int(0), visit);
  }
  // This looks at every visit in the file, including those whose reply the kill cut off, so a
  // visit stored apart from its bill shows here.
  EXPECT_EQ((*db)->QueryRow(Ctx(),
                            "SELECT COUNT(*) FROM visits v WHERE NOT EXISTS "
                            "(SELECT 1 FROM invoices i WHERE i.visit_id = v.id)")
                ->Int(0),
            0);
  (*db)->Close();
}

}  // namespace
}  // namespace corv
