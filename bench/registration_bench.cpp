// The front desk's registration flow against the whole assembled server on
// 127.0.0.1: simulated desk users each find a caller by phone, register the
// visit (a known patient or a new one), pay the first bill in cash and take
// the token, one flow after another on a kept connection.
//
//   registration_bench [sqlite|postgres] [seconds=4] [patients=100000] [users=70] [known%=70]
//
// sqlite: the clinic edition on a SQLite file. postgres: the hosted edition
// with 100 clinics on a fresh database of the test cluster (CORV_TEST_PG_*
// from scripts/pg-test-cluster start; that cluster runs with fsync off).
// The patients are preloaded with plain INSERT ... SELECT statements before
// the clock starts.
//
// Modes, each run for the given seconds:
//   serial    one user, no pause (a flow's cost without any queueing)
//   closed    every user, no pause between flows
//   rate N    N flows a second offered by all users together, each user
//             starting its flows on a fixed schedule; a flow's latency is
//             counted from its scheduled start, so falling behind shows
//
// Before the modes the same writes are done on a copy of the database in
// raw SQLite (prepared statements, one thread, WAL, synchronous=NORMAL, no
// automatic checkpoints):
// the baseline a registration's writes are measured against; then the
// same writes through the store (DB::InTx from one caller), giving what
// a write transaction costs there beside the raw one.
//
// Each mode prints flows a second, the p50/p95/p99 latency of the whole
// flow and of each request, and the 1-minute load average of the machine
// when it started (the machine may be shared). The process's peak resident
// memory (server and clients together) is printed at the end.
//
// A day's out-patient tokens stop at T-1000: whenever about 700 tokens have
// been taken, the visits that hold one are moved to a past day.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "bench/benchkit.h"
#include "clinic_server.h"
#include "http/client.h"
#include "latency.h"
#include "store/db.h"
#include "store/provision.h"

namespace corv {
namespace {

using bench::Must;
using bench::Print;
using SteadyClock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int kPGClinics = 100;

struct Samples {
  std::vector<double> flow, find, reg, pay, token;
  void Add(const Samples& o) {
    for (auto [dst, src] :
         {std::pair{&flow, &o.flow}, {&find, &o.find}, {&reg, &o.reg}, {&pay, &o.pay}, {&token, &o.token}}) {
      dst->insert(dst->end(), src->begin(), src->end());
    }
  }
};

int64_t IntOf(const json::Value& v, std::string_view key) {
  const json::Value* f = v.Find(key);
  return f ? f->AsInt().value_or(0) : 0;
}

// One desk user: the session cookie, the clinic's doctor and the phone
// numbers of the clinic's preloaded patients (first and count).
struct Desk {
  std::string cookie;
  int64_t doctor = 0;
  int64_t first_phone = 0;
  int64_t phones = 0;
  int64_t staff = 0;
};

// The clinic's staff: a doctor and the desks' receptionists with sessions,
// and `patients` patients whose phones start at first_phone. Statements
// run on tx (bound to the clinic on PostgreSQL).
Error SeedClinic(store::Tx& tx, int desks, int64_t first_phone, int patients, std::vector<Desk>* out) {
  CORV_ASSIGN_OR_RETURN(int64_t doctor, tx.InsertID("INSERT INTO staff (name, role, pin_hash) VALUES "
                                                    "('Dr Rao', 'doctor', '')"));
  for (int i = 0; i < desks; ++i) {
    int64_t id = 0;
    CORV_ASSIGN_OR_RETURN(std::string cookie,
                          bench::AddSignedIn(tx, "Desk " + std::to_string(out->size()), "receptionist", &id));
    out->push_back(Desk{cookie, doctor, first_phone, patients, id});
  }
  return tx
      .Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS BIGINT)) "
            "INSERT INTO patients (code, name, phone, age_years, sex) "
            "SELECT 'P-' || CAST(CAST(? AS BIGINT) + i AS TEXT), 'Patient ' || CAST(i AS TEXT), "
            "CAST(CAST(? AS BIGINT) + i AS TEXT), "
            "20 + i % 60, CASE WHEN i % 2 = 1 THEN 'female' ELSE 'male' END FROM n",
            {patients, first_phone, first_phone})
      .error();
}

// ---- The raw SQLite baseline ----

struct RawStmt {
  sqlite3_stmt* s = nullptr;
  ~RawStmt() { sqlite3_finalize(s); }
};

void RawMust(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "raw baseline, %s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Runs a statement with integer or text arguments to its end; the first
// column of the first row when there is one, else 0.
template <class... A>
int64_t Step(sqlite3* db, RawStmt& st, A... args) {
  int i = 0;
  [[maybe_unused]] auto bind = [&](auto v) {
    ++i;
    if constexpr (std::is_integral_v<decltype(v)>) {
      sqlite3_bind_int64(st.s, i, v);
    } else {
      sqlite3_bind_text(st.s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
  };
  (bind(args), ...);
  int64_t out = 0;
  int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) out = sqlite3_column_int64(st.s, 0);
  while (rc == SQLITE_ROW) rc = sqlite3_step(st.s);
  RawMust(db, rc, sqlite3_sql(st.s));
  sqlite3_reset(st.s);
  return out;
}

// A registration's writes, the same in raw SQLite and through the store:
// find by phone, then one transaction (a new patient when unknown, the
// visit, the bill and its line) and one more (the payment, the bill paid,
// the token).
namespace flow {
constexpr const char* kFind = "SELECT id FROM patients WHERE phone = ? ORDER BY id LIMIT 1";
constexpr const char* kPatient = "INSERT INTO patients (code, name, phone) VALUES (?, ?, ?)";
constexpr const char* kVisit =
    "INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status) "
    "VALUES (?, '2001-01-01', 'op', ?, 'Fever', 'registered')";
constexpr const char* kBill =
    "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, total_paise, "
    "created_by) VALUES (?, ?, ?, 'pending_payment', 'reception', 30000, 30000, ?)";
constexpr const char* kLine =
    "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
    "VALUES (?, 'Consultation', 'consultation', 1, 30000, 30000)";
constexpr const char* kPay =
    "INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, change_paise, collected_by) "
    "VALUES (?, 'cash', 30000, 30000, 0, ?)";
constexpr const char* kPaid = "UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE id = ?";
constexpr const char* kToken = "UPDATE visits SET token = ?, status = 'waiting' WHERE id = ?";

// The caller's phone for flow n: a known patient's, or a new number.
std::string Phone(std::mt19937_64& rng, const Desk& desk, int known_percent, const std::string& prefix, int64_t n) {
  const bool known = static_cast<int>(rng() % 100) < known_percent;
  return known ? std::to_string(desk.first_phone + 1 + static_cast<int64_t>(rng() % desk.phones))
               : prefix + std::to_string(n);
}

// Flows a second and the mean time of a write transaction (from its BEGIN
// to its COMMIT), in microseconds.
struct Cost {
  double flows_per_second = 0;
  double us_per_tx = 0;
};

// Runs one flow after another for the given seconds; run(n, &tx_ms) does
// flow n and adds the time its transactions took.
template <class F>
Cost Measure(double seconds, F run) {
  int64_t flows = 0;
  double tx_ms = 0;
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < until) run(flows++, &tx_ms);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return Cost{static_cast<double>(flows) / secs, 1000.0 * tx_ms / static_cast<double>(2 * flows)};
}
}  // namespace flow

// The flow's writes in raw SQLite on a copy of the database.
flow::Cost RawBaseline(const std::string& path, const Desk& desk, double seconds, int known_percent) {
  sqlite3* db = nullptr;
  RawMust(db, sqlite3_open(path.c_str(), &db), "open");
  RawMust(db,
          sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                       "PRAGMA wal_autocheckpoint=0;",  // no checkpoint inside a measured commit
                       nullptr, nullptr, nullptr),
          "pragmas");
  auto prep = [&](RawStmt& st, const char* sql) {
    RawMust(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st.s, nullptr), sql);
  };
  RawStmt find, begin, commit, patient, visit, bill, line, pay, paid, token;
  prep(find, flow::kFind);
  prep(begin, "BEGIN IMMEDIATE");
  prep(commit, "COMMIT");
  prep(patient, flow::kPatient);
  prep(visit, flow::kVisit);
  prep(bill, flow::kBill);
  prep(line, flow::kLine);
  prep(pay, flow::kPay);
  prep(paid, flow::kPaid);
  prep(token, flow::kToken);

  std::mt19937_64 rng(7);
  flow::Cost cost = flow::Measure(seconds, [&](int64_t n, double* tx_ms) {
    const std::string phone = flow::Phone(rng, desk, known_percent, "70", n);
    int64_t id = Step(db, find, std::string_view(phone));
    auto t0 = SteadyClock::now();
    Step(db, begin);
    if (id == 0) {
      Step(db, patient, std::string_view("RAW-" + phone), std::string_view("Caller " + phone),
           std::string_view(phone));
      id = sqlite3_last_insert_rowid(db);
    }
    Step(db, visit, id, desk.doctor);
    const int64_t v = sqlite3_last_insert_rowid(db);
    Step(db, bill, std::string_view("RAW-" + std::to_string(n)), id, v, desk.staff);
    const int64_t b = sqlite3_last_insert_rowid(db);
    Step(db, line, b);
    Step(db, commit);
    Step(db, begin);
    Step(db, pay, b, desk.staff);
    Step(db, paid, b);
    Step(db, token, std::string_view("R-" + std::to_string(n)), v);
    Step(db, commit);
    *tx_ms += Ms(SteadyClock::now() - t0).count();
  });
  std::printf("raw SQLite baseline (1 thread, the same writes, 2 commits a flow): %.0f flows/s, "
              "%.1f us a write transaction  [load %.2f]\n",
              cost.flows_per_second, cost.us_per_tx, bench::LoadAverage());
  sqlite3_close_v2(db);  // closes once the statements are finalised
  return cost;
}

// The same writes through the store (DB::InTx, one caller), on the server's
// own database before it serves.
void StoreBaseline(store::DB& db, const Desk& desk, double seconds, int known_percent, const flow::Cost& raw) {
  Ctx bg;
  std::mt19937_64 rng(8);
  flow::Cost cost = flow::Measure(seconds, [&](int64_t n, double* tx_ms) {
    const std::string phone = flow::Phone(rng, desk, known_percent, "71", n);
    auto found = db.Query(bg, flow::kFind, {phone});
    Must(found.error(), "finding by phone");
    int64_t id = found->empty() ? 0 : (*found)[0].Int(0);
    int64_t v = 0, b = 0;
    auto t0 = SteadyClock::now();
    Must(db.InTx(bg,
                 [&](store::Tx& tx) -> Error {
                   if (id == 0) {
                     CORV_ASSIGN_OR_RETURN(id, tx.InsertID(flow::kPatient, {"STORE-" + phone, "Caller " + phone, phone}));
                   }
                   CORV_ASSIGN_OR_RETURN(v, tx.InsertID(flow::kVisit, {id, desk.doctor}));
                   CORV_ASSIGN_OR_RETURN(b, tx.InsertID(flow::kBill, {"STORE-" + std::to_string(n), id, v, desk.staff}));
                   return tx.Exec(flow::kLine, {b}).error();
                 }),
         "registering");
    Must(db.InTx(bg,
                 [&](store::Tx& tx) -> Error {
                   CORV_RETURN_IF_ERROR(tx.Exec(flow::kPay, {b, desk.staff}).error());
                   CORV_RETURN_IF_ERROR(tx.Exec(flow::kPaid, {b}).error());
                   return tx.Exec(flow::kToken, {"S-" + std::to_string(n), v}).error();
                 }),
         "paying");
    *tx_ms += Ms(SteadyClock::now() - t0).count();
  });
  std::printf("the same writes through the store (DB::InTx, 1 caller): %.0f flows/s, %.1f us a write "
              "transaction, %.2fx the raw baseline's  [load %.2f]\n",
              cost.flows_per_second, cost.us_per_tx, cost.us_per_tx / raw.us_per_tx, bench::LoadAverage());
}

// ---- The flows through the server ----

class Bench {
 public:
  Bench(int port, store::DB* db, bool sqlite, std::vector<Desk> desks, int known_percent)
      : port_(port), db_(db), sqlite_(sqlite), desks_(std::move(desks)), known_percent_(known_percent) {}

  // users desk users for the given seconds; rate 0 is a closed loop, else
  // the flows a second offered by all of them together.
  void Run(const char* name, int users, double rate, double seconds) {
    const double load = bench::LoadAverage();
    std::vector<Samples> per(users);
    std::vector<std::thread> desks;
    failures_ = 0;
    const auto start = SteadyClock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    const auto interval = rate > 0 ? std::chrono::duration<double>(users / rate) : std::chrono::duration<double>(0);
    for (int u = 0; u < users; ++u) {
      desks.emplace_back([&, u] {
        std::mt19937_64 rng(1000 * runs_ + u);
        testhttp::Client c(port_);
        // Desks of a clinic sit at machines of their own: at most 32 users
        // an address, below the edge's cap on connections per address.
        c.BindFrom("127.0.0." + std::to_string(2 + u / 32));
        const Desk& desk = desks_[u % desks_.size()];
        auto next = start + std::chrono::duration_cast<SteadyClock::duration>(interval * u / users);
        for (;;) {
          auto f0 = SteadyClock::now();
          if (rate > 0) {
            if (next >= until) break;
            std::this_thread::sleep_until(next);
            f0 = next;
            next += std::chrono::duration_cast<SteadyClock::duration>(interval);
          } else if (f0 >= until) {
            break;
          }
          Flow(c, desk, rng, f0, &per[u]);
        }
      });
    }
    for (auto& d : desks) d.join();
    const double busy = std::chrono::duration<double>(SteadyClock::now() - start).count();
    Samples all;
    for (const auto& s : per) all.Add(s);
    ++runs_;
    std::printf("%s: %d users%s, %zu flows in %.2f s: %.1f flows/s (%d failures)  [load %.2f]\n", name, users,
                rate > 0 ? (", " + std::to_string(static_cast<int>(rate)) + " flows/s offered").c_str() : "",
                all.flow.size(), busy, static_cast<double>(all.flow.size()) / busy, failures_.load(), load);
    Print("whole flow", all.flow);
    Print("find by phone", all.find);
    Print("register", all.reg);
    Print("pay", all.pay);
    Print("token", all.token);
    std::fflush(stdout);
  }

  int failures() const { return failures_.load(); }
  int total_failures() const { return total_failures_; }

 private:
  void Flow(testhttp::Client& c, const Desk& desk, std::mt19937_64& rng, SteadyClock::time_point f0,
            Samples* s) {
    const testhttp::HeaderList h = {{"Cookie", desk.cookie}, {"Content-Type", "application/json"}};
    const bool known = static_cast<int>(rng() % 100) < known_percent_;
    const std::string phone =
        std::to_string(known ? desk.first_phone + 1 + static_cast<int64_t>(rng() % desk.phones)
                             : 8000000000LL + new_numbers_.fetch_add(1));
    auto found = c.Do("GET", "/api/patients/by-phone?phone=" + phone, h);
    auto f1 = SteadyClock::now();
    auto fv = json::Value::Parse(found.body);
    int64_t patient = 0;
    if (fv.ok() && fv->Find("patient") && fv->Find("patient")->is_object()) {
      patient = IntOf(*fv->Find("patient"), "id");
    }
    auto reg = c.Do("POST", "/api/patients/register", h,
                    "{\"patientId\":" + std::to_string(patient) + ",\"name\":\"Caller " + phone +
                        "\",\"phone\":\"" + phone + "\",\"doctorId\":" + std::to_string(desk.doctor) +
                        ",\"reason\":\"Fever\"}");
    auto f2 = SteadyClock::now();
    auto rv = json::Value::Parse(reg.body);
    if (reg.status != 200 || !rv.ok()) return Failed("register", reg);
    const int64_t visit = IntOf(*rv->Find("visit"), "id");
    const json::Value* bill = rv->Find("invoice");
    if (bill && bill->is_object()) {
      auto paid =
          c.Do("POST", "/api/billing/invoices/" + std::to_string(IntOf(*bill, "id")) + "/pay", h,
               "{\"mode\":\"cash\",\"tenderedPaise\":" + std::to_string(IntOf(*bill, "totalPaise")) + "}");
      if (paid.status != 200) return Failed("pay", paid);
    }
    auto f3 = SteadyClock::now();
    MoveDayWhenFull();
    auto tok = c.Do("POST", "/api/visits/" + std::to_string(visit) + "/token", h);
    auto f4 = SteadyClock::now();
    if (tok.status != 200) return Failed("token", tok);
    ++tokens_;
    s->find.push_back(Ms(f1 - f0).count());
    s->reg.push_back(Ms(f2 - f1).count());
    if (bill && bill->is_object()) s->pay.push_back(Ms(f3 - f2).count());
    s->token.push_back(Ms(f4 - f3).count());
    s->flow.push_back(Ms(f4 - f0).count());
  }

  void Failed(const char* what, const testhttp::Reply& r) {
    ++total_failures_;
    if (failures_.fetch_add(1) < 5) std::fprintf(stderr, "%s: %d %s\n", what, r.status, r.body.c_str());
  }

  // The clinic edition's day holds 999 out-patient tokens: the visits that
  // hold one go to a past day of their own (in-flight flows keep theirs).
  void MoveDayWhenFull() {
    if (!sqlite_ || tokens_.load() < 700) return;
    std::unique_lock<std::mutex> lock(move_mu_, std::try_to_lock);
    if (!lock.owns_lock() || tokens_.load() < 700) return;
    using namespace std::chrono;
    const year_month_day day{sys_days{year{2000} / January / 1} + days{++moved_days_}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    Must(db_->Exec(Ctx(), "UPDATE visits SET token_date = ? WHERE token_date = ? AND token IS NOT NULL",
                   {std::string(text), timeutil::LocalDate(system_clock::now()).String()})
             .error(),
         "moving the day on");
    tokens_ = 0;
  }

  int port_;
  store::DB* db_;
  bool sqlite_;
  std::vector<Desk> desks_;
  int known_percent_;
  int runs_ = 0;
  std::atomic<int> failures_{0};
  std::atomic<int> total_failures_{0};
  std::atomic<int64_t> new_numbers_{0};
  std::atomic<int> tokens_{0};
  std::mutex move_mu_;
  int moved_days_ = 0;
};

int Main(bool postgres, double seconds, int patients, int users, int known_percent) {
  if (!bench::ClinicServer::Available(postgres)) {
    std::fprintf(stderr, "postgres: set CORV_TEST_PG_* (bash scripts/pg-test-cluster start)\n");
    return 2;
  }
  bench::ClinicServer server(postgres);
  store::DB& db = server.db();
  Ctx bg;
  auto t0 = SteadyClock::now();
  std::vector<Desk> desks;
  if (!postgres) {
    Must(db.InTx(bg, [&](store::Tx& tx) { return SeedClinic(tx, users, 9000000000LL, patients, &desks); }),
         "seeding");
  } else {
    const int per_clinic = patients / kPGClinics;
    for (int c = 0; c < kPGClinics; ++c) {
      auto reg = store::postgres::Register(bg, db, "Clinic " + std::to_string(c), "Owner",
                                           "owner" + std::to_string(c) + "@bench.example", "");
      Must(reg.error(), "registering a clinic");
      auto bound = db.Bind(bg, reg->clinic_id);
      Must(bound.error(), "binding a clinic");
      const int clinic_desks = users / kPGClinics + (c < users % kPGClinics ? 1 : 0);
      Must(db.InTx(bound->ctx,
                   [&](store::Tx& tx) {
                     return SeedClinic(tx, clinic_desks, 9000000000LL + int64_t{c} * per_clinic, per_clinic,
                                       &desks);
                   }),
           "seeding a clinic");
      bound->release();
    }
  }
  std::printf("preloaded %d patients and %d desk users%s in %.1f s\n", patients, users,
              postgres ? " over 100 clinics" : "", std::chrono::duration<double>(SteadyClock::now() - t0).count());

  if (!postgres) {
    const std::string copy = server.dir() + "/raw.db";
    Must(db.Exec(bg, "VACUUM INTO ?", {copy}).error(), "copying the database");
    const flow::Cost raw = RawBaseline(copy, desks[0], std::min(seconds, 3.0), known_percent);
    StoreBaseline(db, desks[0], std::min(seconds, 3.0), known_percent, raw);
  } else {
    std::printf("PostgreSQL: the test cluster runs with fsync off; its figures are not durable commits\n");
  }

  server.Start();
  Bench b(server.port(), &db, !postgres, std::move(desks), known_percent);
  b.Run("serial", 1, 0, std::min(seconds, 2.0));
  b.Run("closed", users, 0, seconds);
  b.Run("rate 70", users, 70, seconds);
  b.Run("rate 350", users, 350, seconds);
  b.Run("closed again", users, 0, seconds);
  std::printf("peak resident memory (server and clients): %.1f MB\n", bench::PeakRSSMB());
  return b.total_failures() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  const std::string engine = argc > 1 ? argv[1] : "sqlite";
  if (engine != "sqlite" && engine != "postgres") {
    std::fprintf(stderr, "usage: registration_bench [sqlite|postgres] [seconds] [patients] [users] [known%%]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 4;
  const int patients = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int users = argc > 4 ? std::atoi(argv[4]) : 70;
  const int known = argc > 5 ? std::atoi(argv[5]) : 70;
  return corv::Main(engine == "postgres", seconds, patients, users, known);
}
