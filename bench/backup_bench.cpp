// A backup of a busy clinic against the whole assembled server (the clinic
// edition on a SQLite file, 127.0.0.1): the database holds 100,000 patients
// and 300,000 paid bills (each with its visit, line and payment); desk users
// register callers without pause, first with no backup running, then while
// a backup is taken into a folder of the bench's own.
//
//   backup_bench [desks=8] [patients=100000] [bills=300000] [quiet_seconds=8]
//
// Prints the backup's time and archive size, and the p50/p95/p99 latency
// of POST /api/patients/register without and during the backup.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "auth/service.h"
#include "base/ctx.h"
#include "base/log.h"
#include "http/client.h"
#include "http/deps.h"
#include "service/system/backup.h"
#include "store/db.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

using Steady = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// The start time is kept beside the latency so that Run can sort requests into the quiet or the
// backup phase after the desks have finished.
struct Sample {
  Steady::time_point start;
  double ms;
};

// Nearest-rank percentile: sorts its own copy, so the caller's order is untouched, and rounds p's
// position to the closest index. With ten values p95 gives 0.95 * 9 + 0.5 = 9.05, index 9, the
// largest. An empty vector returns 0 early, before size() - 1 could wrap round.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void Print(const char* what, const std::vector<double>& v, double seconds) {
  std::printf("  %-16s p50 %7.2f ms   p95 %7.2f ms   p99 %7.2f ms   (n=%zu, %.1f/s)\n", what, Pct(v, 50),
              Pct(v, 95), Pct(v, 99), v.size(), static_cast<double>(v.size()) / seconds);
}

// Ends the whole process on an error, also when called from the server thread; an Error that tests
// false passes through.
void Must(const Error& e, const char* what) {
  if (e) {
    std::fprintf(stderr, "%s: %s\n", what, e.message().c_str());
    std::exit(1);
  }
}

// Numbers 1..n as a recursive common table expression.
std::string Series(int64_t n) {
  // Goes in front of an INSERT ... SELECT ... FROM n, so SQLite makes the rows itself and one
  // statement fills a table. The first row does not depend on n, so even n = 0 yields the single
  // row 1.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") ";
}

int Run(int desks, int patients, int bills, int quiet_seconds) {
  testkit::TempDir dir;
  config::Config cfg;
  cfg.edition = config::Edition::Offline;
  cfg.data_dir = dir.Join("data");
  cfg.addr = "127.0.0.1:" + std::to_string(testkit::FreePort());
  cfg.tls_addr = "off";
  // A refused request would count as a failure, and the desks post without pause, so the limiter
  // must be off.
  cfg.rate_limit_off = true;
  std::filesystem::create_directories(cfg.data_dir);
  Ctx bg;
  auto app = app::App::New(bg, Logger::Discard(), cfg, nullptr);
  Must(app.error(), "building the server");
  store::DB& db = *(*app)->db();

  auto t0 = Steady::now();
  int64_t doctor = 0;
  std::vector<std::string> cookies;
  // All seeding shares one transaction, and the first failing statement ends it. The lambda also
  // fills doctor and cookies, which the desk threads read later.
  Must(db.InTx(
           bg,
           [&](store::Tx& tx) -> Error {
             CORV_ASSIGN_OR_RETURN(doctor, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES "
                                                       "('Dr Rao', 'doctor', '')"));
             for (int i = 0; i < desks; ++i) {
               CORV_ASSIGN_OR_RETURN(
                   int64_t id,
                   tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES (?, 'receptionist', '')",
                               {"Desk " + std::to_string(i)}));
               std::string token = "bench-session-" + std::to_string(id);
               CORV_RETURN_IF_ERROR(
                   tx.Exec("INSERT INTO sessions (token, staff_id, expires_at) VALUES (?, ?, ?)",
                           {auth::TokenDigest(token), id,
                            store::SQLTime(std::chrono::system_clock::now() + std::chrono::hours(12))})
                       .error());
               cookies.push_back("corvantile_session=" + token);
             }
             const std::string d = std::to_string(doctor);
             const std::string p = std::to_string(patients);
             // Order matters: visits point at patients, invoices at visits, and items and payments
             // at invoices. The links are computed from i, not looked up, so they rely on empty
             // tables whose ids start at 1. Visits and invoices share the expression 1 + i %
             // patients, which keeps a bill with its visit's patient. For i = 1000 and 100,000
             // patients that is patient 1001, token T-101 on 2024-01-02, as each date takes at
             // most 900 tokens.
             for (const std::string& sql : {
                      Series(patients) + "INSERT INTO patients (code, name, phone, age_years, sex) SELECT "
                                         "printf('P-%06d', i), "
                                         "'Patient ' || i, CAST(9000000000 + i AS TEXT), 20 + i % 60, "
                                         "CASE i % 2 WHEN 1 THEN 'female' ELSE 'male' END FROM n",
                      Series(bills) +
                          "INSERT INTO visits (patient_id, token, token_date, doctor_id, reason, status) "
                          "SELECT 1 + i % " +
                          p +
                          ", printf('T-%03d', i % 900 + 1), "
                          "date('2024-01-01', '+' || (i / 900) || ' days'), " +
                          d + ", 'Fever', 'closed' FROM n",
                      Series(bills) +
                          "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
                          "total_paise, created_by, paid_at) SELECT printf('IN-%09d', i), 1 + i % " +
                          p + ", i, 'paid', 50000, 50000, " + d + ", '2024-06-01 10:00:00' FROM n",
                      Series(bills) +
                          "INSERT INTO invoice_items (invoice_id, description, category, unit_price_paise, "
                          "amount_paise) SELECT i, 'Consultation', 'consultation', 50000, 50000 FROM n",
                      Series(bills) +
                          "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) "
                          "SELECT i, 'cash', 50000, " +
                          d + " FROM n",
                  }) {
               CORV_RETURN_IF_ERROR(tx.Exec(sql).error());
             }
             return Error();
           }),
       "seeding");
  std::printf("seeded %d patients and %d bills in %.1f s; database %.1f MB\n", patients, bills,
              std::chrono::duration<double>(Steady::now() - t0).count(),
              static_cast<double>(std::filesystem::file_size(cfg.DBPath())) / 1e6);

  auto backups = (*app)->deps()->backups;
  // Chosen before Serve starts, and beside the data folder rather than within it.
  Must(backups->SetBackupDir(bg, dir.Join("drive")), "choosing the backup folder");

  auto [ctx, stop_server] = bg.WithCancel();
  // The thread holds its own copy of the context; stop_server() cancels it later so that Serve can
  // return and the thread be joined.
  std::thread server([&, c = ctx] { Must((*app)->Serve(c), "serving"); });
  const int port = std::stoi(cfg.addr.substr(cfg.addr.rfind(':') + 1));
  // Polls every 20 ms for at most 200 tries, then goes on whether or not the server has answered.
  for (int i = 0; i < 200 && testhttp::Fetch(port, "GET", "/api/health").status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The housekeeping loop's first pass takes a scheduled backup at once;
  // wait for it so the measured one runs alone.
  for (int i = 0; i < 3000 && db.QueryRow(bg, "SELECT COUNT(*) FROM backups")->Int(0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> next_phone{0};
  std::atomic<int> failures{0};
  // Guards samples while the desks append to it; the other values they change together are
  // atomics.
  std::mutex mu;
  std::vector<Sample> samples;
  std::vector<std::thread> threads;
  for (int u = 0; u < desks; ++u) {
    threads.emplace_back([&, u] {
      // Seeded with the desk's number, so a desk draws the same sequence of random numbers in each
      // run.
      std::mt19937_64 rng(u);
      testhttp::Client c(port);
      const testhttp::HeaderList h = {{"Cookie", cookies[u]}, {"Content-Type", "application/json"}};
      // Kept per desk and merged once at the end, so the lock never adds to a measured request.
      std::vector<Sample> mine;
      while (!stop) {
        // About 70% of callers use a seeded phone, 9000000001 up to 9000000000 + patients. The
        // rest take the next number from 8000000000 on, shared by all desks, so no two new callers
        // get the same one.
        const bool known = rng() % 100 < 70;
        const std::string phone =
            known ? std::to_string(9000000000LL + 1 + static_cast<int64_t>(rng() % patients))
                  : std::to_string(8000000000LL + next_phone.fetch_add(1));
        auto s = Steady::now();
        auto r = c.Do("POST", "/api/patients/register", h,
                      "{\"name\":\"Caller " + phone + "\",\"phone\":\"" + phone +
                          "\",\"doctorId\":" + std::to_string(doctor) + ",\"reason\":\"Fever\"}");
        // The count goes up only for a failed request, and only the first five are printed. Failed
        // requests still enter the samples below.
        if (r.status != 200 && failures.fetch_add(1) < 5) {
          std::fprintf(stderr, "register: %d %s\n", r.status, r.body.c_str());
        }
        mine.push_back({s, Ms(Steady::now() - s).count()});
      }
      std::lock_guard<std::mutex> lock(mu);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }

  // Taken after the desks are started; requests begun earlier fall outside both phases.
  const auto quiet0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(quiet_seconds));
  const auto b0 = Steady::now();
  // Called directly on this thread, not through HTTP, so b0 to b1 spans just this call while the
  // desks keep posting.
  auto path = backups->Backup(bg, cfg.DBPath(), cfg.data_dir, service::kBackupManual, 0);
  const auto b1 = Steady::now();
  // The desks finish before the server is stopped; the other way round, requests still in flight
  // would fail and be counted. After the joins samples can be read without the lock.
  stop = true;
  for (auto& t : threads) t.join();
  stop_server();
  server.join();
  // Checked only now, when no desk or server thread is left running for the exit to cut across.
  Must(path.error(), "backing up");

  std::vector<double> quiet, during;
  for (const Sample& s : samples) {
    // The start decides the phase: a request begun just before b0 counts as quiet even if it ends
    // during the backup, and one begun at b1 or later is dropped.
    if (s.start >= quiet0 && s.start < b0) quiet.push_back(s.ms);
    if (s.start >= b0 && s.start < b1) during.push_back(s.ms);
  }
  const double backup_s = std::chrono::duration<double>(b1 - b0).count();
  std::printf("backup of %d patients and %d bills: %.2f s, archive %.1f MB (%s)\n", patients, bills, backup_s,
              static_cast<double>(std::filesystem::file_size(*path)) / 1e6, path->c_str());
  std::printf("POST /api/patients/register with %d desk users:\n", desks);
  Print("no backup", quiet, std::chrono::duration<double>(b0 - quiet0).count());
  Print("during backup", during, backup_s);
  std::printf("  failures: %d\n", failures.load());
  // A single failed registration makes the exit code 1, even though the figures have been printed.
  return failures.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  // Arguments are positional, so setting bills means giving desks and patients too.
  int desks = argc > 1 ? std::atoi(argv[1]) : 8;
  int patients = argc > 2 ? std::atoi(argv[2]) : 100000;
  int bills = argc > 3 ? std::atoi(argv[3]) : 300000;
  int quiet = argc > 4 ? std::atoi(argv[4]) : 8;
  return corv::Run(desks, patients, bills, quiet);
}
