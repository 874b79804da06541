// The front desk's registration flow against the whole assembled server (the
// clinic edition on a SQLite file, 127.0.0.1): simulated desk users each
// find a caller by phone, register the visit (a known patient or a new one),
// pay the first bill in cash and take the token, one flow after another on
// a kept connection. The database holds 100,000 patients before the clock
// starts.
//
// A day's out-patient tokens stop at T-1000, so the flows run in rounds of
// at most 980; between rounds the finished visits are moved to a past day.
//
//   registration_bench [users=70] [rounds=3] [patients=100000] [known%=70]
//
// Prints registrations per second and the p50/p95/p99 latency of the whole
// flow and of each request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "clinic_server.h"
#include "latency.h"
#include "http/client.h"
#include "store/db.h"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Samples {
  std::vector<double> flow, find, reg, pay, token;
  void Add(const Samples& o) {
    for (auto [dst, src] :
         {std::pair{&flow, &o.flow}, {&find, &o.find}, {&reg, &o.reg}, {&pay, &o.pay}, {&token, &o.token}}) {
      dst->insert(dst->end(), src->begin(), src->end());
    }
  }
};

using bench::Must;
using bench::Print;

int64_t IntOf(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f ? f->AsInt().value_or(0) : 0;
}

int Run(int users, int rounds, int patients, int known_percent) {
  bench::ClinicServer server;
  store::DB& db = server.db();
  const Ctx& bg = server.ctx();

  // The clinic: a doctor, one receptionist per desk user, and the patients.
  auto t0 = Clock::now();
  int64_t doctor = 0;
  std::vector<std::string> cookies;
  Must(db.InTx(bg,
               [&](store::Tx& tx) -> Error {
                 CORV_ASSIGN_OR_RETURN(
                     doctor, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', "
                                         "'doctor', '')"));
                 for (int i = 0; i < users; ++i) {
                   CORV_ASSIGN_OR_RETURN(std::string cookie,
                                         bench::AddSignedIn(tx, "Desk " + std::to_string(i), "receptionist"));
                   cookies.push_back(std::move(cookie));
                 }
                 return bench::SeedPatients(tx, patients);
               }),
       "seeding");
  std::printf("seeded %d patients and %d desk users in %.1f s\n", patients, users,
              std::chrono::duration<double>(Clock::now() - t0).count());

  server.Start();
  const int port = server.port();

  const int per_user = std::max(1, 980 / users);
  std::atomic<int64_t> new_numbers{0};
  std::atomic<int> failures{0};
  Samples all;
  double busy_seconds = 0;
  int64_t flows = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Samples> per(users);
    std::vector<std::thread> desks;
    auto start = Clock::now();
    for (int u = 0; u < users; ++u) {
      desks.emplace_back([&, u] {
        std::mt19937_64 rng(1000 * round + u);
        testhttp::Client c(port);
        const testhttp::HeaderList h = {{"Cookie", cookies[u]}, {"Content-Type", "application/json"}};
        for (int k = 0; k < per_user; ++k) {
          const bool known = static_cast<int>(rng() % 100) < known_percent;
          const std::string phone =
              known ? std::to_string(9000000000LL + 1 + static_cast<int64_t>(rng() % patients))
                    : std::to_string(8000000000LL + new_numbers.fetch_add(1));
          auto f0 = Clock::now();
          auto found = c.Do("GET", "/api/patients/by-phone?phone=" + phone, h);
          auto f1 = Clock::now();
          auto fv = json::Value::Parse(found.body);
          int64_t patient = 0;
          if (fv.ok() && fv->Find("patient") && fv->Find("patient")->is_object()) {
            patient = IntOf(*fv->Find("patient"), "id");
          }
          auto reg = c.Do("POST", "/api/patients/register", h,
                          "{\"patientId\":" + std::to_string(patient) + ",\"name\":\"Caller " + phone +
                              "\",\"phone\":\"" + phone + "\",\"doctorId\":" + std::to_string(doctor) +
                              ",\"reason\":\"Fever\"}");
          auto f2 = Clock::now();
          auto rv = json::Value::Parse(reg.body);
          if (reg.status != 200 || !rv.ok()) {
            if (failures.fetch_add(1) < 5)
              std::fprintf(stderr, "register: %d %s\n", reg.status, reg.body.c_str());
            continue;
          }
          const int64_t visit = IntOf(*rv->Find("visit"), "id");
          const json::Value* bill = rv->Find("invoice");
          if (bill) {
            auto paid = c.Do(
                "POST", "/api/billing/invoices/" + std::to_string(IntOf(*bill, "id")) + "/pay", h,
                "{\"mode\":\"cash\",\"tenderedPaise\":" + std::to_string(IntOf(*bill, "totalPaise")) + "}");
            if (paid.status != 200 && failures.fetch_add(1) < 5) {
              std::fprintf(stderr, "pay: %d %s\n", paid.status, paid.body.c_str());
            }
          }
          auto f3 = Clock::now();
          auto tok = c.Do("POST", "/api/visits/" + std::to_string(visit) + "/token", h);
          auto f4 = Clock::now();
          if (tok.status != 200) {
            if (failures.fetch_add(1) < 5)
              std::fprintf(stderr, "token: %d %s\n", tok.status, tok.body.c_str());
            continue;
          }
          Samples& s = per[u];
          s.find.push_back(Ms(f1 - f0).count());
          s.reg.push_back(Ms(f2 - f1).count());
          if (bill) s.pay.push_back(Ms(f3 - f2).count());
          s.token.push_back(Ms(f4 - f3).count());
          s.flow.push_back(Ms(f4 - f0).count());
        }
      });
    }
    for (auto& d : desks) d.join();
    busy_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (const auto& s : per) {
      flows += static_cast<int64_t>(s.flow.size());
      all.Add(s);
    }
    // The day's token series is full: move the round's visits to a past day.
    char day[16];
    std::snprintf(day, sizeof day, "2000-01-%02d", round + 1);
    Must(db.Exec(bg, "UPDATE visits SET token_date = ? WHERE token_date = ?",
                 {std::string(day), timeutil::LocalDate(std::chrono::system_clock::now()).String()})
             .error(),
         "moving the day on");
  }
  server.Stop();

  std::printf("registration flow: %d desk users, %d patients beforehand, %d%% known callers\n", users,
              patients, known_percent);
  std::printf("  %lld registrations in %.2f s: %.1f registrations/s (%d failures)\n",
              static_cast<long long>(flows), busy_seconds, static_cast<double>(flows) / busy_seconds,
              failures.load());
  Print("whole flow", all.flow);
  Print("find by phone", all.find);
  Print("register", all.reg);
  Print("pay", all.pay);
  Print("token", all.token);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  int users = argc > 1 ? std::atoi(argv[1]) : 70;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int patients = argc > 3 ? std::atoi(argv[3]) : 100000;
  int known = argc > 4 ? std::atoi(argv[4]) : 70;
  return corv::Run(users, rounds, patients, known);
}
