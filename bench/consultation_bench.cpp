// Doctors saving consultations against the whole assembled server (the
// clinic edition on a SQLite file, 127.0.0.1): simulated doctors each save
// one consultation after another on a kept connection, every one with two
// lab orders, an X-ray, a nurse's procedure and a prescribed medicine, so
// each save writes the consultation and raises a bill whose lines queue
// their work. The database holds 100,000 patients, and a waiting visit for
// every save, before the clock starts.
//
//   consultation_bench [doctors=70] [saves_per_doctor=30] [patients=100000]
//
// Prints saves per second and the p50/p95/p99 latency of a save.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "http/client.h"
#include "clinic_server.h"
#include "latency.h"
#include "store/db.h"

namespace corv {
namespace {

using bench::Must;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

int Run(int doctors, int saves, int patients) {
  bench::ClinicServer server;
  store::DB& db = server.db();
  const Ctx& bg = server.ctx();

  // The clinic: the rate items, the doctors, the patients, and each
  // doctor's waiting visits.
  auto t0 = Clock::now();
  std::vector<std::string> cookies;
  std::vector<std::vector<int64_t>> visits(doctors);
  std::string body;
  const std::string today = timeutil::LocalDate(std::chrono::system_clock::now()).String();
  Must(db.InTx(bg,
               [&](store::Tx& tx) -> Error {
                 auto item = [&](const char* code, const char* name, const char* category, const char* routes,
                                 const char* modality) -> Result<int64_t> {
                   return tx.InsertID(
                       "INSERT INTO rate_items (code, name, category, routes_to, rate_paise, modality) "
                       "VALUES (?, ?, ?, ?, 25000, ?)",
                       {code, name, category, routes, modality});
                 };
                 CORV_ASSIGN_OR_RETURN(int64_t cbc, item("B-CBC", "Complete blood count", "lab", "lab", ""));
                 CORV_ASSIGN_OR_RETURN(int64_t fbs, item("B-FBS", "Fasting sugar", "lab", "lab", ""));
                 CORV_ASSIGN_OR_RETURN(int64_t xr, item("B-XR", "X-ray chest", "procedure", "none", "xray"));
                 CORV_ASSIGN_OR_RETURN(int64_t drs, item("B-DRS", "Dressing", "procedure", "nurse", ""));
                 body = "{\"complaint\":\"fever for three days\",\"examination\":\"temp 101 F\","
                        "\"diagnosis\":\"viral fever\",\"advice\":\"fluids and rest\","
                        "\"prescription\":[{\"drug\":\"Paracetamol 500 mg\",\"dose\":\"1 tab\","
                        "\"frequency\":\"1-0-1\",\"days\":3}],\"orders\":[";
                 for (int64_t id : {cbc, fbs, xr, drs}) {
                   body += (id == cbc ? "" : ",") + std::string("{\"rateItemId\":") + std::to_string(id) +
                           ",\"qty\":1}";
                 }
                 body += "]}";

                 CORV_RETURN_IF_ERROR(bench::SeedPatients(tx, patients));
                 for (int d = 0; d < doctors; ++d) {
                   int64_t id = 0;
                   CORV_ASSIGN_OR_RETURN(std::string cookie,
                                         bench::AddSignedIn(tx, "Dr " + std::to_string(d), "doctor", &id));
                   cookies.push_back(std::move(cookie));
                   for (int k = 0; k < saves; ++k) {
                     const int64_t patient = 1 + (static_cast<int64_t>(d) * saves + k) * 7919 % patients;
                     CORV_ASSIGN_OR_RETURN(
                         int64_t visit,
                         tx.InsertID("INSERT INTO visits (patient_id, token_date, kind, doctor_id, status) "
                                     "VALUES (?, ?, 'op', ?, 'with_doctor')",
                                     {patient, today, id}));
                     visits[d].push_back(visit);
                   }
                 }
                 return Error();
               }),
       "seeding");
  std::printf("seeded %d patients, %d doctors and %d visits in %.1f s\n", patients, doctors, doctors * saves,
              std::chrono::duration<double>(Clock::now() - t0).count());

  server.Start();
  const int port = server.port();

  std::atomic<int> failures{0};
  std::vector<std::vector<double>> per(doctors);
  std::vector<std::thread> desks;
  auto start = Clock::now();
  for (int d = 0; d < doctors; ++d) {
    desks.emplace_back([&, d] {
      // Each doctor at a computer of their own.
      testhttp::Client c(port);
      c.BindFrom("127.0.0." + std::to_string(2 + d % 250));
      const testhttp::HeaderList h = {{"Cookie", cookies[d]}, {"Content-Type", "application/json"}};
      for (int64_t visit : visits[d]) {
        auto s0 = Clock::now();
        auto r = c.Do("POST", "/api/visits/" + std::to_string(visit) + "/consultation", h, body);
        auto s1 = Clock::now();
        if (r.status != 200) {
          if (failures.fetch_add(1) < 5) std::fprintf(stderr, "save: %d %s\n", r.status, r.body.c_str());
          continue;
        }
        per[d].push_back(Ms(s1 - s0).count());
      }
    });
  }
  for (auto& t : desks) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  server.Stop();

  std::vector<double> all;
  for (const auto& p : per) all.insert(all.end(), p.begin(), p.end());
  std::printf("consultation save: %d doctors, %d patients beforehand, 2 lab orders + X-ray + procedure + "
              "medicine each\n",
              doctors, patients);
  std::printf("  %zu saves in %.2f s: %.1f saves/s (%d failures)\n", all.size(), seconds,
              static_cast<double>(all.size()) / seconds, failures.load());
  bench::Print("save", all);
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  int doctors = argc > 1 ? std::atoi(argv[1]) : 70;
  int saves = argc > 2 ? std::atoi(argv[2]) : 30;
  int patients = argc > 3 ? std::atoi(argv[3]) : 100000;
  return corv::Run(doctors, saves, patients);
}
