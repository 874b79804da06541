// The day's lists and the appointment book on a clinic with a year behind
// it, through the assembled server on 127.0.0.1.
//
//   queue_bench [sqlite|postgres] [runs=30] [home_collections=3500] [unpaid=0] [booking] [days-in-order]
//
// A catalogue of 2,000 medicines and, added after them, the one every line
// prescribes. The year: 40,000 patients, 220,000 visits of earlier days
// (closed, every fiftieth cancelled) each with its paid bill, 11,000 of
// them come from an appointment, 3,500 home collections (each with its
// registered, paid visit, as a home collection leaves it; the third
// argument), registrations of earlier days whose bill was never paid (each
// visit left registered; the fourth argument), and 100 visits today. Half the year's closed visits
// have a consultation and a prescription (about 108,000), 60,000 of those
// lines were dispensed on the visit's bill; the other half each have a
// completed lab test with five filed values (about 540,000 values; every
// tenth result entered half an hour before its order completed, as a
// pathologist's signature leaves it), and the year holds 10,000 reported
// X-rays and 10,000 finished procedures and pharmacy orders. Today's
// visits each have a prescription, and the benches have work waiting and
// done today. Then, with 10, 1,000 and 10,000 visits of earlier days still
// open (waiting, with the doctor, in service, or registered and paid
// without a token; each with a prescription), p50 and p95 of every list a
// role opens (kLists below: a list added there is timed everywhere). Last,
// the same clinic seeded afresh without the year (staff, patients, today's
// visits and work, and 10 open visits) for the lists with the history
// removed. A list is timed for at most kListBudget seconds, and one that
// fails (a 504 at the 30 s deadline) is reported and left out after.
//
// The appointment book, on the year: 1,000 walk-ins today with one doctor who books by
// token with a session limit of 500, the clinic's hours cut in three
// sessions so that each holds about 333 of them. A booking into the session
// still ahead (each booking cancelled again, so the session never fills),
// the day book (GET /api/appointments), and a second desk registering a
// patient every 100 ms, alone and while the first desk books. With
// "booking" as the fifth argument the bench seeds the year and times the
// appointment book alone (no upgrade, no lists, no clinic without history),
// the registrations over 20 s each rather than 6.
//
// The year's days take turns (visit i is on day 1 + i % 365, and so its
// bills, lines and dispenses), so that a day's rows lie each on a page of
// its own. With "days-in-order" the year is seeded as a clinic writes it,
// day after day from the oldest (its bills, lines and dispenses in the same
// order, and about as many of each day's lines handed over), so that a
// day's rows lie on a few consecutive pages.
//
// When the migrations hold the open visits' indexes (open_visit_indexes,
// home_collection_visits, bills_by_visit_and_status), the finished
// work's (finished_work_indexes) and the worklist's finished studies by
// their time (radiology_done_at), the bench first times those upgrades
// on the year: what they made is undone as an older release left it and
// their scripts are run again.
//
// Built against an older tree the same file gives that tree's figures: the
// README's "before" and "after" are this bench from two trees, run one
// after the other on the same machine.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "benchkit.h"
#include "clinic_server.h"
#include "latency.h"
#include "store/migrate.h"
#include "store/provision.h"

namespace corv {
namespace {

using Steady = std::chrono::steady_clock;

double Ms(Steady::time_point since) {
  return std::chrono::duration<double, std::milli>(Steady::now() - since).count();
}

// Numbers 1..n; one argument, n.
constexpr const char* kSeries =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < CAST(? AS BIGINT)) ";

// SQL for the engine at hand: the local date `days` (an SQL integer
// expression) before the date given as the statement's argument, as text;
// and the stored time `minutes` after the stored time given as argument.
struct Dialect {
  bool postgres = false;
  bool days_in_order = false;  // the year seeded day after day (see the file comment)
  // The day (1 to 365 before today) of row i of n seeded over the year.
  std::string DayOf(const std::string& i, int n) const {
    if (days_in_order) return "(365 - ((" + i + ") - 1) * 365 / " + std::to_string(n) + ")";
    return "(1 + (" + i + ") % 365)";
  }
  std::string DaysBefore(const std::string& days) const {
    return postgres ? "CAST(CAST(CAST(? AS TEXT) AS DATE) - CAST(" + days + " AS INTEGER) AS TEXT)"
                    : "date(?, '-' || (" + days + ") || ' days')";
  }
  std::string MinutesAfter(const std::string& minutes) const {
    return postgres ? "CAST(CAST(? AS TEXT) AS TIMESTAMP) + (" + minutes + ") * interval '1 minute'"
                    : "datetime(?, (" + minutes + ") || ' minutes')";
  }
};

struct Clinic {
  std::string owner, desk, desk2, nurse, doctor, lab, pharmacist;  // cookies
  int64_t doctor_id = 0;                          // the signed-in doctor, first of ten
  int64_t booking_doctor = 0;                     // books by token, session limit 500
  int64_t first_patient = 0;
};

// Every list a role opens, timed at each count of open visits, with and
// without the year: the desk's queue, the doctor's desk, today and results,
// the nurse's, the benches' queues and finished work (lab, procedures,
// radiology), the pharmacy's prescriptions, orders and finished work.
struct ListToTime {
  const char* label;
  const char* path;
  std::string Clinic::*cookie;
};
const ListToTime kLists[] = {
    {"desk queue", "/api/queue/today", &Clinic::desk},
    {"doctor's today", "/api/doctor/today", &Clinic::doctor},
    {"doctor's desk", "/api/doctor/desk", &Clinic::doctor},
    {"doctor's results", "/api/doctor/results", &Clinic::doctor},
    {"nurse's list", "/api/nurse/vitals-pending", &Clinic::nurse},
    {"procedures", "/api/nurse/queue", &Clinic::nurse},
    {"lab queue", "/api/lab/queue", &Clinic::lab},
    {"lab done", "/api/lab/completed", &Clinic::lab},
    {"radiology", "/api/radiology", &Clinic::lab},
    {"pharmacy queue", "/api/pharmacy/queue", &Clinic::pharmacist},
    {"pharmacy orders", "/api/pharmacy/orders", &Clinic::pharmacist},
    {"nurse done", "/api/nurse/completed", &Clinic::nurse},
    {"pharmacy done", "/api/pharmacy/completed", &Clinic::pharmacist},
};

// Seconds a list is timed for at most, its untimed requests included.
constexpr double kListBudget = 6;

// p50 in ms by (clinic: the open count, or "removed 10"; list), for the
// summary at the end.
std::map<std::pair<std::string, std::string>, double>& Figures() {
  static std::map<std::pair<std::string, std::string>, double> figures;
  return figures;
}

Error Run(store::Tx& tx, const std::string& sql, const store::Args& args = {}) {
  auto r = tx.Exec(sql, args);
  if (!r.ok()) return Error::Wrap(r.error(), sql.substr(0, 120));
  return Error();
}

// The year's clinical work over its closed visits (see the file comment):
// consultations and prescriptions on the even ones, 60,000 of those lines
// dispensed on the visit's bill, a completed lab test with five values on
// the odd ones, and the X-rays, procedures and pharmacy orders.
Error SeedYearsWork(store::Tx& tx, const Dialect& d, const std::string& medicine, const std::string& batch) {
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO consultations (visit_id, doctor_id, complaint, diagnosis, created_at, "
          "updated_at) SELECT id, doctor_id, 'Fever', 'Viral fever', closed_at, closed_at "
          "FROM visits WHERE reason = 'Fever' AND status = 'closed' AND id % 2 = 0 ORDER BY id"));
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO prescriptions (visit_id, drug, medicine_id, dose, frequency, days, "
                           "prescribed_by, created_at) SELECT visit_id, 'Paracetamol 500', " +
                               medicine +
                               ", '1 tab', 'TDS', 3, doctor_id, created_at FROM consultations ORDER BY visit_id"));
  // 60,000 of the 108,000 lines: those of the first 60,000 prescriptions,
  // numbered in the order of their visits, whose days take turns, so that
  // each day has about as many lines handed over on both engines. (Read in
  // the order an index gave them, SQLite once numbered them by closing time
  // and left the last five months without a dispense, so its pharmacy queue
  // listed more of the day before's lines than PostgreSQL's.) With the days
  // in order the first 60,000 would be the oldest seven months': 21 lines
  // of every 37 instead, as many of each day's.
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO invoice_items (invoice_id, medicine_id, description, category, qty, "
          "unit_price_paise, amount_paise, created_at) SELECT i.id, " +
              medicine +
              ", 'Paracetamol 500', 'medicine', 10, 20, 200, i.created_at FROM prescriptions p "
              "JOIN invoices i ON i.visit_id = p.visit_id " +
              std::string(d.days_in_order ? "WHERE (p.id - (SELECT MIN(id) FROM prescriptions)) % 37 < 21"
                                          : "WHERE p.id <= (SELECT MIN(id) FROM prescriptions) + 59999")));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO dispenses (invoice_item_id, prescription_id, medicine_id, batch_id, qty, "
          "dispensed_at) SELECT ii.id, p.id, " +
              medicine + ", " + batch +
              ", 10, ii.created_at FROM invoice_items ii JOIN invoices i ON i.id = ii.invoice_id "
              "JOIN prescriptions p ON p.visit_id = i.visit_id WHERE ii.medicine_id IS NOT NULL"));
  // A lab test on each odd closed visit, completed as the visit closed.
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO orders (visit_id, kind, description, status, ordered_by, ordered_at, "
                           "released_at, started_at, completed_at) SELECT id, 'lab', 'Complete blood count', "
                           "'completed', doctor_id, arrived_at, arrived_at, arrived_at, closed_at "
                           "FROM visits WHERE reason = 'Fever' AND status = 'closed' AND id % 2 = 1"));
  // Every tenth result entered as the visit began and signed as it closed.
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO lab_results (order_id, number, remarks, completed_at, verified_at) "
                           "SELECT o.id, 'LB-' || CAST(o.id AS TEXT), '', "
                           "CASE WHEN o.id % 10 = 0 THEN o.ordered_at ELSE o.completed_at END, "
                           "CASE WHEN o.id % 10 = 0 THEN o.ordered_at ELSE o.completed_at END "
                           "FROM orders o WHERE o.kind = 'lab' AND o.status = 'completed'"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          std::string(kSeries) +
              "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, unit, ref_low, "
              "ref_high, flag, sort_order) SELECT lr.id, 'Analyte ' || CAST(n.i AS TEXT), 10 + n.i, "
              "'g/dL', 5, 20, 'normal', n.i FROM lab_results lr CROSS JOIN n",
          {5}));
  // 10,000 reported X-rays, and as many finished procedures and pharmacy
  // orders.
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, "
          "status, released_at, taken_at, impression, reported_at, created_at) "
          "SELECT id, patient_id, 'xray', 'X-ray chest', doctor_id, 'reported', arrived_at, "
          "arrived_at, 'No abnormality seen', closed_at, arrived_at FROM visits "
          "WHERE reason = 'Fever' AND status = 'closed' AND id % 22 = 3"));
  for (const char* kind : {"procedure", "pharmacy"}) {
    CORV_RETURN_IF_ERROR(
        Run(tx,
            "INSERT INTO orders (visit_id, kind, description, status, ordered_by, ordered_at, "
            "released_at, started_at, completed_at) SELECT id, ?, 'Dressing', 'completed', "
            "doctor_id, arrived_at, arrived_at, arrived_at, closed_at FROM visits "
            "WHERE reason = 'Fever' AND status = 'closed' AND id % 22 = ?",
            {kind, std::string(kind) == "procedure" ? 5 : 7}));
  }
  return Error();
}

// Today's work, with or without the year: a prescription on each of
// today's visits, and on the first ones 20 lab tests, 10 procedures and 10
// pharmacy orders waiting, 10 lab tests done, 5 X-rays waiting and 5
// reported.
Error SeedTodaysWork(store::Tx& tx, const std::string& medicine) {
  const std::string today = "FROM visits WHERE reason = 'Cough'";
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO prescriptions (visit_id, drug, medicine_id, dose, frequency, days, "
                           "prescribed_by, created_at) SELECT id, 'Paracetamol 500', " +
                               medicine + ", '1 tab', 'TDS', 3, doctor_id, arrived_at " + today));
  CORV_ASSIGN_OR_RETURN(auto first, tx.QueryRow("SELECT MIN(id) " + today));
  const std::string v0 = std::to_string(first.Int(0));
  struct Work {
    const char* kind;
    const char* status;
    int from, count;
  } work[] = {{"lab", "in_queue", 0, 20},
              {"procedure", "in_queue", 20, 10},
              {"pharmacy", "in_queue", 30, 10},
              {"lab", "completed", 40, 10}};
  for (const Work& w : work) {
    CORV_RETURN_IF_ERROR(
        Run(tx,
            "INSERT INTO orders (visit_id, kind, description, status, ordered_by, ordered_at, released_at, "
            "completed_at) SELECT id, ?, CASE WHEN ? = 'pharmacy' THEN 'Paracetamol 500' ELSE 'Complete "
            "blood count' "
            "END, ?, doctor_id, arrived_at, arrived_at, CASE WHEN ? = 'completed' THEN arrived_at END " +
                today + " AND id >= " + v0 + " + ? AND id < " + v0 + " + ?",
            {w.kind, w.kind, w.status, w.status, w.from, w.from + w.count}));
  }
  CORV_RETURN_IF_ERROR(Run(tx,
                           "INSERT INTO lab_results (order_id, number, remarks, completed_at, verified_at) "
                           "SELECT o.id, 'LT-' || CAST(o.id AS TEXT), '', o.completed_at, o.completed_at "
                           "FROM orders o JOIN visits v ON v.id = o.visit_id "
                           "WHERE v.reason = 'Cough' AND o.kind = 'lab' AND o.status = 'completed'"));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          std::string(kSeries) +
              "INSERT INTO lab_result_values (lab_result_id, analyte, value_num, unit, ref_low, "
              "ref_high, flag, sort_order) SELECT lr.id, 'Analyte ' || CAST(n.i AS TEXT), 10 + n.i, "
              "'g/dL', 5, 20, 'normal', n.i FROM lab_results lr JOIN orders o ON o.id = lr.order_id "
              "JOIN visits v ON v.id = o.visit_id CROSS JOIN n WHERE v.reason = 'Cough'",
          {5}));
  return Run(
      tx,
      "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, ordered_by, status, "
      "released_at, taken_at, impression, reported_at, created_at) SELECT id, patient_id, 'xray', "
      "'X-ray chest', doctor_id, CASE WHEN id < " +
          v0 + " + 55 THEN 'waiting' ELSE 'reported' END, arrived_at, CASE WHEN id < " + v0 +
          " + 55 THEN NULL ELSE arrived_at END, '', CASE WHEN id < " + v0 +
          " + 55 THEN NULL ELSE arrived_at END, arrived_at " + today + " AND id >= " + v0 +
          " + 50 AND id < " + v0 + " + 60");
}

// The clinic: staff, patients, today's 100 visits and, with `history`, the
// year before today.
Error SeedClinic(store::Tx& tx, const Dialect& d, bool history, int home_collections, int unpaid,
                 const std::string& today, const std::string& midnight, Clinic* c) {
  CORV_ASSIGN_OR_RETURN(c->owner, bench::AddSignedIn(tx, "Owner", "owner"));
  CORV_ASSIGN_OR_RETURN(c->desk, bench::AddSignedIn(tx, "Desk", "receptionist"));
  CORV_ASSIGN_OR_RETURN(c->desk2, bench::AddSignedIn(tx, "Second desk", "receptionist"));
  CORV_ASSIGN_OR_RETURN(c->nurse, bench::AddSignedIn(tx, "Nurse", "nurse"));
  CORV_ASSIGN_OR_RETURN(c->doctor, bench::AddSignedIn(tx, "Dr 0", "doctor", &c->doctor_id));
  CORV_ASSIGN_OR_RETURN(c->lab, bench::AddSignedIn(tx, "Lab", "lab"));
  CORV_ASSIGN_OR_RETURN(c->pharmacist, bench::AddSignedIn(tx, "Pharmacist", "pharmacist"));
  for (int i = 1; i < 10; ++i) {
    CORV_RETURN_IF_ERROR(Run(tx, "INSERT INTO staff (name, role, pin_hash) VALUES (?, 'doctor', '')",
                             {"Dr " + std::to_string(i)}));
  }
  CORV_ASSIGN_OR_RETURN(c->booking_doctor,
                        tx.InsertID("INSERT INTO staff (name, role, pin_hash, booking, session_limit) "
                                    "VALUES ('Dr Tokens', 'doctor', '', 'tokens', 500)"));
  const std::string d0 = std::to_string(c->doctor_id);
  CORV_RETURN_IF_ERROR(Run(
      tx,
      std::string(kSeries) + "INSERT INTO patients (code, name, phone, age_years, sex) SELECT 'P-' || "
                             "CAST(i AS TEXT), 'Patient ' || CAST(i AS TEXT), CAST(9000000000 + i AS TEXT), "
                             "20 + i % 60, CASE WHEN i % 2 = 0 THEN 'male' ELSE 'female' END FROM n",
      {40000}));
  CORV_ASSIGN_OR_RETURN(auto first, tx.QueryRow("SELECT MIN(id) FROM patients"));
  c->first_patient = first.Int(0);
  const std::string p0 = std::to_string(c->first_patient);
  // The catalogue: 2,000 medicines, then the one prescribed and ordered.
  CORV_RETURN_IF_ERROR(Run(tx,
                           std::string(kSeries) +
                               "INSERT INTO medicines (name, mrp_paise) SELECT 'Medicine ' || CAST(i AS TEXT), "
                               "100 + i FROM n",
                           {2000}));
  CORV_ASSIGN_OR_RETURN(
      const int64_t medicine,
      tx.InsertID("INSERT INTO medicines (name, mrp_paise) VALUES ('Paracetamol 500', 200)"));
  const std::string m0 = std::to_string(medicine);
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
          "VALUES (?, 'B1', '2030-12', 1000000, 100, 200)",
          {medicine}));
  CORV_ASSIGN_OR_RETURN(auto batch, tx.QueryRow("SELECT MIN(id) FROM medicine_batches"));
  const std::string b0 = std::to_string(batch.Int(0));

  if (history) {
    // The year's visits: day 1 to 365 before today, 08:00 to 20:00 local.
    const std::string day = d.DayOf("i", 220000);
    CORV_RETURN_IF_ERROR(Run(
        tx,
        std::string(kSeries) +
            "INSERT INTO visits (patient_id, token, token_date, kind, doctor_id, reason, status, arrived_at, "
            "closed_at) SELECT " +
            p0 + " + i % 40000, 'H' || CAST(i AS TEXT), " + d.DaysBefore(day) + ", 'op', " + d0 +
            " + i % 10, 'Fever', CASE WHEN i % 50 = 0 THEN 'cancelled' ELSE 'closed' END, " +
            d.MinutesAfter("-(" + day + ") * 1440 + 480 + (i * 37) % 720") + ", " +
            d.MinutesAfter("-(" + day + ") * 1440 + 500 + (i * 37) % 720") + " FROM n",
        {220000, today, midnight, midnight}));
    // Every twentieth came from an appointment (by token, numbered per day).
    CORV_RETURN_IF_ERROR(Run(tx,
                             "INSERT INTO appointments (patient_id, doctor_id, day, slot, status, visit_id, "
                             "token_no) SELECT patient_id, doctor_id, token_date, '09:00', 'arrived', id, "
                             "ROW_NUMBER() OVER (PARTITION BY doctor_id, token_date ORDER BY id) FROM visits "
                             "WHERE id % 20 = 0"));
    // Home collections: a registered visit with no doctor and its paid bill.
    if (home_collections > 0) {
      CORV_RETURN_IF_ERROR(
          Run(tx,
              std::string(kSeries) +
                  "INSERT INTO visits (patient_id, token_date, kind, reason, status, arrived_at) "
                  "SELECT " +
                  p0 + " + (i * 7) % 40000, " + d.DaysBefore(d.DayOf("i", home_collections)) +
                  ", 'op', 'Home collection', 'registered', " +
                  d.MinutesAfter("-" + d.DayOf("i", home_collections) + " * 1440 + 420") + " FROM n",
              {home_collections, today, midnight}));
    }
    // Registrations left unpaid: a registered visit with a doctor.
    if (unpaid > 0) {
      CORV_RETURN_IF_ERROR(
          Run(tx,
              std::string(kSeries) +
                  "INSERT INTO visits (patient_id, token_date, kind, doctor_id, reason, status, arrived_at) "
                  "SELECT " +
                  p0 + " + (i * 11) % 40000, " + d.DaysBefore(d.DayOf("i", unpaid)) + ", 'op', " + d0 +
                  " + i % 10, 'Left unpaid', 'registered', " +
                  d.MinutesAfter("-" + d.DayOf("i", unpaid) + " * 1440 + 600") +
                  " FROM n",
              {unpaid, today, midnight}));
    }
    // Every visit of the year has its bill, paid but for the registrations
    // left unpaid.
    CORV_RETURN_IF_ERROR(
        Run(tx,
            "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, "
            "total_paise, paid_at, created_at) SELECT 'IN-' || CAST(id AS TEXT), patient_id, "
            "id, CASE WHEN reason = 'Left unpaid' THEN 'pending_payment' ELSE 'paid' END, 50000, 50000, "
            "CASE WHEN reason = 'Left unpaid' THEN NULL ELSE arrived_at END, arrived_at FROM visits"));
    CORV_RETURN_IF_ERROR(
        Run(tx,
            "INSERT INTO home_collections (patient_id, visit_id, invoice_id, day, slot, address, "
            "status) SELECT v.patient_id, v.id, i.id, v.token_date, '07:00', 'At home', "
            "'collected' FROM visits v JOIN invoices i ON i.visit_id = v.id "
            "WHERE v.reason = 'Home collection'"));
    CORV_RETURN_IF_ERROR(SeedYearsWork(tx, d, m0, b0));
  }
  // Today: 100 patients waiting with their tokens.
  CORV_RETURN_IF_ERROR(Run(tx,
                           std::string(kSeries) +
                               "INSERT INTO visits (patient_id, token, token_date, kind, doctor_id, reason, "
                               "status, arrived_at) SELECT " +
                               p0 + " + 100 + i, 'T' || CAST(i AS TEXT), ?, 'op', " + d0 +
                               " + i % 10, 'Cough', 'waiting', " + d.MinutesAfter("i") + " FROM n",
                           {100, today, midnight}));
  return SeedTodaysWork(tx, m0);
}

// The booking doctor's 1,000 walk-ins today, spread over the day, and the
// clinic's hours in three sessions.
Error SeedWalkIns(store::Tx& tx, const Dialect& d, const Clinic& c, const std::string& today,
                  const std::string& midnight) {
  CORV_RETURN_IF_ERROR(Run(tx,
                           std::string(kSeries) +
                               "INSERT INTO visits (patient_id, token, token_date, kind, doctor_id, reason, "
                               "status, arrived_at) SELECT " +
                               std::to_string(c.first_patient) +
                               " + 1000 + i, 'W' || CAST(i AS TEXT), ?, 'op', " +
                               std::to_string(c.booking_doctor) + ", 'Fever', 'waiting', " +
                               d.MinutesAfter("(i * 1439) / 1000") + " FROM n",
                           {1000, today, midnight}));
  CORV_RETURN_IF_ERROR(Run(tx, "DELETE FROM settings WHERE key = 'appointments.hours'"));
  return Run(tx,
             "INSERT INTO settings (key, value, updated_at) VALUES ('appointments.hours', "
             "'00:00-08:00, 08:00-16:00, 16:00-23:59', CURRENT_TIMESTAMP)");
}

// Earlier-day visits still open, `count` more of them: waiting, with the
// doctor, in service, or registered with a paid bill and no token.
Error AddOpen(store::Tx& tx, const Dialect& d, const Clinic& c, const std::string& today,
              const std::string& midnight, int from, int count) {
  CORV_ASSIGN_OR_RETURN(auto before, tx.QueryRow("SELECT COALESCE(MAX(id), 0) FROM visits"));
  const std::string k = "(" + std::to_string(from) + " + i)";
  CORV_RETURN_IF_ERROR(Run(
      tx,
      std::string(kSeries) +
          "INSERT INTO visits (patient_id, token, token_date, kind, doctor_id, reason, status, arrived_at) "
          "SELECT " +
          std::to_string(c.first_patient) + " + 5000 + " + k + " % 30000, CASE WHEN " + k +
          " % 4 = 3 THEN NULL ELSE 'O' || CAST(" + k + " AS TEXT) END, " +
          d.DaysBefore("1 + " + k + " % 30") + ", 'op', " + std::to_string(c.doctor_id) + " + " + k +
          " % 10, 'Follow-up', CASE " + k +
          " % 4 WHEN 0 THEN 'waiting' WHEN 1 THEN 'with_doctor' WHEN 2 THEN 'in_service' ELSE 'registered' "
          "END, " +
          d.MinutesAfter("-(1 + " + k + " % 30) * 1440 + 600") + " FROM n",
      {count, today, midnight}));
  CORV_RETURN_IF_ERROR(
      Run(tx,
          "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise, paid_at, "
          "created_at) SELECT 'OP-' || CAST(id AS TEXT), patient_id, id, 'paid', 50000, 50000, arrived_at, "
          "arrived_at FROM visits WHERE id > ?",
          {before.Int(0)}));
  return Run(
      tx,
      "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, created_at) "
      "SELECT id, 'Paracetamol 500', '1 tab', 'TDS', 3, doctor_id, arrived_at FROM visits WHERE id > ?",
      {before.Int(0)});
}

// Open visits beyond the first `keep` added.
Error TrimOpen(store::Tx& tx, int keep) {
  const std::string extra =
      "SELECT id FROM visits WHERE reason = 'Follow-up' AND id > (SELECT MIN(id) FROM visits WHERE reason = "
      "'Follow-up') + " +
      std::to_string(keep - 1);
  CORV_RETURN_IF_ERROR(Run(tx, "DELETE FROM invoices WHERE visit_id IN (" + extra + ")"));
  CORV_RETURN_IF_ERROR(Run(tx, "DELETE FROM prescriptions WHERE visit_id IN (" + extra + ")"));
  return Run(tx, "DELETE FROM visits WHERE id IN (" + extra + ")");
}

// One served clinic, with or without its year.
class Bench {
 public:
  Bench(bool postgres, bool history, int runs, int home_collections, int unpaid, bool booking_only = false,
        bool days_in_order = false)
      : server_(postgres),
        history_(history),
        runs_(runs),
        home_collections_(home_collections),
        unpaid_(unpaid),
        booking_only_(booking_only) {
    d_.postgres = postgres;
    d_.days_in_order = days_in_order;
  }

  // The lists at 10, 1,000 and 10,000 open earlier-day visits (10 alone
  // without the history), then, on the year, the appointment book.
  void Main() {
    store::DB& db = server_.db();
    const Date today = timeutil::LocalDate(Clock::System().Now());
    today_ = today.String();
    midnight_ = timeutil::Stored(timeutil::LocalMidnight(today));
    if (d_.postgres) {
      auto reg = store::postgres::Register(bg_, db, "Clinic", "Owner", "owner@bench.example", "");
      bench::Must(reg.error(), "registering the clinic");
      clinic_id_ = reg->clinic_id;
    }
    const auto t0 = Steady::now();
    InClinic(
        [&](store::Tx& tx) {
          return SeedClinic(tx, d_, history_, home_collections_, unpaid_, today_, midnight_, &c_);
        },
        "seeding");
    InClinic([&](store::Tx& tx) { return AddOpen(tx, d_, c_, today_, midnight_, 0, 10); }, "open visits");
    Settle();
    if (unpaid_ > 0) std::printf("with %d registrations of earlier days left unpaid\n", unpaid_);
    std::printf("seeded %s in %.1f s (%s), load %.1f\n",
                !history_ ? "the clinic without history"
                : d_.days_in_order ? "the year, its days in order"
                                   : "the year, its days taking turns",
                Ms(t0) / 1000, d_.postgres ? "postgres" : "sqlite", bench::LoadAverage());
    if (history_ && !booking_only_) Upgrade();

    server_.Start();
    testhttp::Client client(server_.port());
    open_ = 10;
    for (int next : {10, 1000, 10000}) {
      if (booking_only_) break;  // straight to the book
      if (next > open_) {
        InClinic([&](store::Tx& tx) { return AddOpen(tx, d_, c_, today_, midnight_, open_, next - open_); },
                 "open visits");
        Settle();
        open_ = next;
      }
      std::printf("%s, %d open earlier-day visits (load %.1f):\n",
                  history_ ? "a year's history" : "history removed", open_, bench::LoadAverage());
      // The lists of 10 open visits, which the goal compares with the
      // clinic without its history, cost about a millisecond: timed over
      // five times the runs, since a tenth of a millisecond counts there.
      Lists(client, open_ == 10 ? 5 * runs_ : runs_);
      if (!history_) break;
    }
    if (history_) {
      InClinic([&](store::Tx& tx) { return TrimOpen(tx, 10); }, "trimming the open visits");
      InClinic([&](store::Tx& tx) { return SeedWalkIns(tx, d_, c_, today_, midnight_); }, "walk-ins");
      Settle();
      BookingDay(client);
    }
    std::printf("peak memory %.1f MB\n", bench::PeakRSSMB());
    server_.Stop();
  }

 private:
  // After a load: the planner's statistics on PostgreSQL; on SQLite the
  // write-ahead log copied back into the file and emptied, as the
  // checkpointer leaves a clinic between its busy moments (the reads of a
  // log of a whole year's rows are slower).
  void Settle() {
    server_.Analyze();
    if (!d_.postgres) {
      bench::Must(server_.db().QueryRow(bg_, "PRAGMA wal_checkpoint(TRUNCATE)").error(), "checkpointing");
    }
  }

  // Runs fn in one transaction, bound to the clinic on PostgreSQL.
  void InClinic(const std::function<Error(store::Tx&)>& fn, const char* what) {
    Ctx ctx = bg_;
    std::function<void()> release = [] {};
    if (d_.postgres) {
      auto bound = server_.db().Bind(bg_, clinic_id_);
      bench::Must(bound.error(), "binding the clinic");
      ctx = bound->ctx;
      release = bound->release;
    }
    bench::Must(server_.db().InTx(ctx, fn), what);
    release();
  }

  // The migrations that index the open visits, mark a home collection's
  // visit, index the bills by visit and status and the finished work by
  // its kind and its doctor, timed on the year one after the other after
  // undoing what they made; nothing for a migration this tree does not have.
  void Upgrade() {
    const std::string engine = d_.postgres ? "postgres/" : "sqlite/";
    std::vector<const EmbeddedFile*> scripts;
    for (const char* name : {"open_visit_indexes", "home_collection_visits", "bills_by_visit_and_status",
                             "finished_work_indexes", "radiology_done_at"}) {
      for (const EmbeddedFile& f : embedded::store_migrations()) {
        if (f.path.starts_with(engine) && f.path.find(name) != std::string_view::npos) scripts.push_back(&f);
      }
    }
    if (scripts.empty()) {
      std::printf("upgrade: this tree has no open_visit_indexes migration\n");
      return;
    }
    std::vector<std::string> undo = {"DROP INDEX idx_visits_unfinished",
                                     "DROP INDEX idx_home_collections_visit",
                                     "DROP INDEX idx_appointments_visit",
                                     "DROP INDEX idx_visits_closed"};
    if (!d_.postgres) {
      undo.push_back("DROP INDEX idx_visits_day_doctor");
      undo.push_back("CREATE INDEX idx_visits_doctor_day ON visits (doctor_id, token_date)");
    }
    for (const EmbeddedFile* script : scripts) {
      if (script->path.find("home_collection_visits") != std::string_view::npos) {
        undo.push_back("ALTER TABLE visits DROP COLUMN home_collection");
      }
      if (script->path.find("bills_by_visit_and_status") != std::string_view::npos) {
        undo.push_back("DROP INDEX idx_invoices_visit");
        undo.push_back("CREATE INDEX idx_invoices_visit ON invoices (visit_id)");
      }
      if (script->path.find("finished_work_indexes") != std::string_view::npos) {
        undo.push_back("DROP INDEX idx_orders_queue");
        undo.push_back(d_.postgres ? "CREATE INDEX idx_orders_queue ON orders (clinic_id, kind, status)"
                                   : "CREATE INDEX idx_orders_queue ON orders (kind, status)");
        undo.push_back("DROP INDEX idx_orders_by_doctor");
        undo.push_back("DROP INDEX idx_radiology_studies_by_doctor");
        undo.push_back("DROP INDEX idx_radiology_studies_done");
        undo.push_back("DROP INDEX idx_dispenses_day");
        undo.push_back("ALTER TABLE orders DROP COLUMN result_entered_at");
      }
      if (script->path.find("radiology_done_at") != std::string_view::npos) {
        undo.push_back("ALTER TABLE radiology_studies DROP COLUMN done_at");
      }
    }
    for (const std::string& s : undo) {
      if (d_.postgres) {
        server_.AsOwner(s);
      } else {
        bench::Must(server_.db().Exec(bg_, s).error(), s.c_str());
      }
    }
    for (const EmbeddedFile* script : scripts) {
      const auto t = Steady::now();
      server_.OwnerScript(std::string(script->data));
      std::printf("upgrade %s on the year: %.0f ms\n", std::string(script->path).c_str(), Ms(t));
    }
    if (d_.postgres) {
      server_.Analyze();
    } else {
      Settle();
    }
  }

  // p50 and p95 of GET path as the cookie's holder, over up to runs
  // requests after as many untimed ones (the first requests after a load
  // measured slower while the server's caches filled, which a server open
  // all day has done long before), for at most kListBudget seconds in all
  // and at least three timed. A request that fails is reported, and the
  // list left out from then on (*failed).
  void Time(testhttp::Client& client, const char* label, const std::string& path, const std::string& cookie,
            int runs, bool* failed = nullptr) {
    const testhttp::HeaderList h = {{"Cookie", cookie}};
    std::vector<double> ms;
    size_t bytes = 0;
    const auto start = Steady::now();
    int untimed = 0;
    for (int i = 0; i < 2 * runs; ++i) {
      const bool timed = untimed >= runs || (i >= 3 && Ms(start) > kListBudget * 500);
      if (timed && ms.size() >= 3 && Ms(start) > kListBudget * 1000) break;
      const auto s = Steady::now();
      auto r = client.Do("GET", path, h);
      const double took = Ms(s);
      if (r.status != 200) {
        std::printf("  %-22s %d after %.0f ms: %s\n", label, r.status, took, r.body.substr(0, 120).c_str());
        if (failed) *failed = true;
        return;
      }
      bytes = r.body.size();
      if (timed) {
        ms.push_back(took);
      } else {
        ++untimed;
      }
    }
    std::printf("  %-22s p50 %8.2f ms   p95 %8.2f ms   (n=%zu, %zu bytes)\n", label, bench::Pct(ms, 50),
                bench::Pct(ms, 95), ms.size(), bytes);
    Record(label, bench::Pct(ms, 50));
  }

  // Every list of kLists not yet failed.
  void Lists(testhttp::Client& client, int runs) {
    for (const ListToTime& l : kLists) {
      if (failed_.count(l.label)) continue;
      bool failed = false;
      Time(client, l.label, l.path, c_.*(l.cookie), runs, &failed);
      if (failed) failed_.insert(l.label);
    }
  }

  // Keeps a list's p50 under the clinic and open count being timed.
  void Record(const std::string& label, double p50) {
    Figures()[{history_ ? std::to_string(open_) : "removed " + std::to_string(open_), label}] = p50;
  }

  // The first of the three sessions that has not ended yet, as "HH:MM".
  std::string OpenSession() const {
    const std::string now = timeutil::Format(Clock::System().Now(), "15:04");
    for (const auto& [from, to] : {std::pair{"00:00", "08:00"}, {"08:00", "16:00"}, {"16:00", "23:59"}}) {
      if (now < to) return from;
    }
    return "";
  }

  // One booking into the open session and its cancelling; the booking's
  // milliseconds, or -1 when it was refused.
  double BookOnce(testhttp::Client& client, int n) {
    const testhttp::HeaderList h = {{"Cookie", c_.desk}, {"Content-Type", "application/json"}};
    const std::string body = "{\"patientId\":" + std::to_string(c_.first_patient + 20000 + n % 10000) +
                             ",\"doctorId\":" + std::to_string(c_.booking_doctor) + ",\"day\":\"" + today_ +
                             "\",\"slot\":\"" + OpenSession() + "\",\"reason\":\"Review\"}";
    const auto s = Steady::now();
    auto r = client.Do("POST", "/api/appointments", h, body);
    const double took = Ms(s);
    if (r.status != 200) {
      if (refusals_++ < 3) std::fprintf(stderr, "booking: %d %s\n", r.status, r.body.substr(0, 300).c_str());
      return -1;
    }
    auto v = json::Value::Parse(r.body);
    const json::Value* a = v.ok() ? v->Find("appointment") : nullptr;
    const json::Value* id = a ? a->Find("id") : nullptr;
    if (!id) return -1;
    auto cancelled =
        client.Do("POST", "/api/appointments/" + std::to_string(id->AsInt().value_or(0)) + "/cancel", h, "");
    if (cancelled.status != 200) std::fprintf(stderr, "cancelling: %d\n", cancelled.status);
    return took;
  }

  // The second desk: a registration every 100 ms for `seconds`; their ms.
  std::vector<double> Registrations(double seconds, int first) {
    testhttp::Client client(server_.port());
    const testhttp::HeaderList h = {{"Cookie", c_.desk2}, {"Content-Type", "application/json"}};
    std::vector<double> ms;
    const auto start = Steady::now();
    for (int i = 0; Ms(start) < seconds * 1000; ++i) {
      const auto due = start + std::chrono::milliseconds(100 * i);
      std::this_thread::sleep_until(due);
      // Patient 30,001 onwards of the seeded ones: their names and phones.
      const int64_t n = 30001 + first + i;
      const std::string body =
          "{\"patientId\":" + std::to_string(c_.first_patient + n - 1) + ",\"name\":\"Patient " +
          std::to_string(n) + "\",\"phone\":\"" + std::to_string(9000000000LL + n) +
          "\",\"doctorId\":" + std::to_string(c_.doctor_id + 1) + ",\"reason\":\"Fever\"}";
      const auto s = Steady::now();
      auto r = client.Do("POST", "/api/patients/register", h, body);
      if (r.status != 200) {
        std::fprintf(stderr, "registering: %d %s\n", r.status, r.body.substr(0, 300).c_str());
        continue;
      }
      ms.push_back(Ms(s));
    }
    return ms;
  }

  void BookingDay(testhttp::Client& client) {
    if (OpenSession().empty()) {
      std::printf("booking: no session left today (after 23:59)\n");
      return;
    }
    std::printf("a day of 1,000 walk-ins with one doctor, session limit 500, session from %s (load %.1f):\n",
                OpenSession().c_str(), bench::LoadAverage());
    std::vector<double> book;
    for (int i = 0; i < runs_ + 2; ++i) {
      const double took = BookOnce(client, i);
      if (i >= 2 && took >= 0) book.push_back(took);
    }
    bench::Print("booking", book);
    Time(client, "day book", "/api/appointments?day=" + today_, c_.desk, runs_);

    // Alone, the book has the time for more registrations: a steadier p50.
    const double seconds = booking_only_ ? 20 : 6;
    bench::Print("registration alone", Registrations(seconds, 0));
    std::atomic<bool> done{false};
    std::vector<double> during;
    std::thread booker([&] {
      testhttp::Client own(server_.port());
      for (int i = 1000; !done.load(); ++i) {
        const double took = BookOnce(own, i);
        if (took >= 0) during.push_back(took);
      }
    });
    auto regs = Registrations(seconds, 1000);
    done = true;
    booker.join();
    bench::Print("registration, booking", regs);
    bench::Print("bookings meanwhile", during);
  }

  bench::ClinicServer server_;
  bool history_;
  int runs_;
  int home_collections_;
  int unpaid_;
  bool booking_only_;
  Dialect d_;
  Ctx bg_;
  Clinic c_;
  int64_t clinic_id_ = 0;
  std::string today_, midnight_;
  int open_ = 0;
  std::set<std::string> failed_;
  int refusals_ = 0;
};

}  // namespace
}  // namespace corv

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, into a file too
  const std::string engine = argc > 1 ? argv[1] : "sqlite";
  if (engine != "sqlite" && engine != "postgres") {
    std::fprintf(stderr,
                 "usage: queue_bench [sqlite|postgres] [runs] [home_collections] [unpaid] [booking] "
                 "[days-in-order]\n");
    return 2;
  }
  const bool postgres = engine == "postgres";
  if (!corv::bench::ClinicServer::Available(postgres)) {
    std::fprintf(stderr, "postgres: set CORV_TEST_PG_* (bash scripts/pg-test-cluster start)\n");
    return 1;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 30;
  const int home_collections = argc > 3 ? std::atoi(argv[3]) : 3500;
  const int unpaid = argc > 4 ? std::atoi(argv[4]) : 0;
  bool booking = false, days_in_order = false;
  for (int i = 5; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "booking") {
      booking = true;
    } else if (word == "days-in-order") {
      days_in_order = true;
    } else {
      std::fprintf(stderr, "queue_bench: %s is neither booking nor days-in-order\n", argv[i]);
      return 2;
    }
  }
  if (booking) {
    corv::Bench(postgres, true, runs, home_collections, unpaid, true, days_in_order).Main();
    return 0;
  }
  corv::Bench(postgres, true, runs, home_collections, unpaid, false, days_in_order).Main();
  corv::Bench(postgres, false, runs, 0, 0).Main();
  // Each list's p50 at 10, 1,000 and 10,000 open visits on the year, without
  // the year at 10, and the year at 10 against it.
  std::printf("\nsummary, p50 ms (%s):\n%-22s %9s %9s %9s %9s %7s\n", engine.c_str(), "list", "10", "1000",
              "10000", "removed", "ratio");
  auto& f = corv::Figures();
  for (const corv::ListToTime& l : corv::kLists) {
    auto at = [&](const std::string& clinic) {
      auto it = f.find({clinic, l.label});
      return it == f.end() ? -1.0 : it->second;
    };
    const double year = at("10"), removed = at("removed 10");
    std::printf("%-22s %9.2f %9.2f %9.2f %9.2f %6.2fx\n", l.label, year, at("1000"), at("10000"), removed,
                year > 0 && removed > 0 ? year / removed : 0.0);
  }
  return 0;
}
