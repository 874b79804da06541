// The day's queues just after local midnight, through the real router on
// 127.0.0.1, on a SQLite file and on PostgreSQL (hosted edition): the
// visits of the evening before that are still open stay at the front desk
// and with the doctor, and a prescription of the evening before still to
// be dispensed stays at the pharmacy, each marked with its day, until it is
// closed or dispensed; today's tokens are numbered afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/route_fixture.h"
#include "service/billing/billing.h"
#include "service/clinical/clinical.h"
#include "service/fixture.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reception/reception.h"

namespace corv::http {
namespace {

using routetest::IntAt;
using routetest::ItemsAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

constexpr Date kToday{2026, 3, 11};
const std::string kTodayText = "2026-03-11";
const std::string kYesterday = "2026-03-10";

// A local time of the day before as stored (UTC), from "HH:MM".
std::string LastNight(int hour, int minute) {
  return store::SQLTime(timeutil::LocalMidnight(kToday.Add(0, 0, -1)) + std::chrono::hours(hour) +
                        std::chrono::minutes(minute));
}

class OpenVisitsRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.billing = std::make_shared<service::Billing>(t->db, d.hub, clock);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing, clock);
    d.clinical = std::make_shared<service::Clinical>(t->db, d.hub, d.billing, clock);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing, clock);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    desk = routetest::SessionCookie(*t, t->AddStaff("Rita", "receptionist"));
    doctor = routetest::SessionCookie(*t, doctor_id);
    pharmacist = routetest::SessionCookie(*t, t->AddStaff("Pia", "pharmacist"));
    nurse = routetest::SessionCookie(*t, t->AddStaff("Nina", "nurse"));
  }

  // A visit with the doctor: its token date, status, token and arrival.
  int64_t Visit(const std::string& name, const std::string& day, const std::string& status,
                std::optional<std::string> token, const std::string& arrived) {
    const int64_t id = t->AddVisit(t->AddPatient(name), status, day, doctor_id);
    t->Exec("UPDATE visits SET token = ?, arrived_at = ? WHERE id = ?", {token, arrived, id});
    return id;
  }
  int64_t Prescribe(int64_t visit, const std::string& drug) {
    t->Exec("INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by) "
            "VALUES (?, ?, '1 tab', '1-0-1', 3, ?)",
            {visit, drug, doctor_id});
    return t->Int("SELECT MAX(id) FROM prescriptions");
  }
  // "<visit id> <token date or today>" of each row, in order.
  static std::vector<std::string> Rows(const std::vector<json::Value>& rows, const char* id = "visitId") {
    std::vector<std::string> out;
    for (const json::Value& r : rows) out.push_back(std::to_string(IntAt(r, id)) + " " + TextAt(r, "tokenDate", "today"));
    return out;
  }
  static std::string Row(int64_t id, const std::string& day) { return std::to_string(id) + " " + day; }

  // 00:10 local time: ten minutes into the day.
  FixedClock clock{timeutil::LocalMidnight(kToday) + std::chrono::minutes(10)};
  std::unique_ptr<TestDB> t;
  int64_t doctor_id = 0;
  std::string desk, doctor, pharmacist, nurse;
};

TEST_P(OpenVisitsRoutesTest, OpenWorkOfTheDayBeforeStaysInTheQueuesMarkedWithItsDay) {
  // Paid and waiting since 23:50 with vitals taken; in consultation since 23:58.
  const int64_t waiting = Visit("Anil", kYesterday, "waiting", "T-001", LastNight(23, 50));
  t->Exec("INSERT INTO vitals (visit_id, pulse) VALUES (?, 80)", {waiting});
  const int64_t consulting = Visit("Bina", kYesterday, "with_doctor", "T-002", LastNight(23, 40));
  // Seen to the end, cancelled, or never paid: not in any token queue.
  Visit("Chand", kYesterday, "closed", "T-003", LastNight(20, 0));
  Visit("Dev", kYesterday, "cancelled", std::nullopt, LastNight(22, 0));
  const int64_t unpaid = Visit("Esha", kYesterday, "registered", std::nullopt, LastNight(23, 55));
  t->Exec("INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, total_paise) "
          "SELECT 'R-9', patient_id, id, 'reception', 'pending_payment', 30000, 30000 FROM visits WHERE id = ?",
          {unpaid});
  // Seen a week ago and never closed: its day and the next are long gone,
  // so it is on no list.
  Visit("Farid", "2026-03-04", "in_service", "T-010", "2026-03-04 05:00:00");
  // Registered at 00:05 today: the day's tokens start again at 1.
  const int64_t fresh = Visit("Gita", kTodayText, "registered", std::nullopt, store::SQLTime(clock.Now()));
  auto r = Post(desk, "/api/visits/" + std::to_string(fresh) + "/token");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "token"), "T-001");

  r = Get(desk, "/api/queue/today");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")),
            (std::vector<std::string>{Row(consulting, kYesterday), Row(waiting, kYesterday), Row(fresh, "today")}));
  // The unpaid visit of the day before is owed at the till, not queued.
  r = Get(desk, "/api/billing/pending");
  ASSERT_EQ(ItemsAt(Parse(r.body), "pending").size(), 1u) << r.body;
  EXPECT_EQ(TextAt(ItemsAt(Parse(r.body), "pending")[0], "patientName"), "Esha");

  // The doctor's desk: both of last night's ready, today's patient with the nurse.
  r = Get(doctor, "/api/doctor/desk");
  ASSERT_EQ(r.status, 200) << r.body;
  auto desk_lists = Parse(r.body);
  EXPECT_EQ(Rows(ItemsAt(desk_lists, "queue")),
            (std::vector<std::string>{Row(consulting, kYesterday), Row(waiting, kYesterday)}));
  EXPECT_EQ(Rows(ItemsAt(desk_lists, "awaitingVitals")), (std::vector<std::string>{Row(fresh, "today")}));
  EXPECT_EQ(IntAt(desk_lists, "seenToday"), 0);

  // Closed after midnight: gone from the desk's queue, and today's work on
  // the doctor's list of the day, as today's closed visits are.
  ASSERT_EQ(Post(doctor, "/api/visits/" + std::to_string(consulting) + "/close", "{}").status, 200);
  r = Get(desk, "/api/queue/today");
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")),
            (std::vector<std::string>{Row(waiting, kYesterday), Row(fresh, "today")}));
  EXPECT_EQ(Rows(ItemsAt(Parse(Get(doctor, "/api/doctor/today").body), "queue")),
            (std::vector<std::string>{Row(consulting, kYesterday), Row(waiting, kYesterday), Row(fresh, "today")}));
}

// A visit paid two evenings ago whose token call never came gets its token
// today and is prescribed and closed: the pharmacy lists its lines, the
// doctor's list of the day keeps it once closed, and the desk counts it
// seen today, each marked with its own day.
TEST_P(OpenVisitsRoutesTest, AVisitCarriedTwoDaysIsTodaysWorkEverywhere) {
  const std::string two_days_ago = "2026-03-09";
  const int64_t visit = Visit("Anil", two_days_ago, "registered", std::nullopt, "2026-03-09 18:20:00");
  t->Exec(
      "INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, total_paise, "
      "paid_at) SELECT 'R-1', patient_id, id, 'reception', 'paid', 30000, 30000, '2026-03-09 18:21:00' "
      "FROM visits WHERE id = ?",
      {visit});
  const std::string path = "/api/visits/" + std::to_string(visit);
  ASSERT_EQ(Post(desk, path + "/token").status, 200);
  auto r = Post(doctor, path + "/consultation",
                R"({"diagnosis":"Tonsillitis","prescription":[{"drug":"Amoxicillin","dose":"500 mg",)"
                R"("frequency":"1-0-1","days":5}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Get(pharmacist, "/api/pharmacy/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")), (std::vector<std::string>{Row(visit, two_days_ago)}));

  ASSERT_EQ(Post(doctor, path + "/close", "{}").status, 200);
  EXPECT_EQ(Rows(ItemsAt(Parse(Get(pharmacist, "/api/pharmacy/queue").body), "queue")),
            (std::vector<std::string>{Row(visit, two_days_ago)}));
  EXPECT_EQ(Rows(ItemsAt(Parse(Get(doctor, "/api/doctor/today").body), "queue")),
            (std::vector<std::string>{Row(visit, two_days_ago)}));
  EXPECT_TRUE(ItemsAt(Parse(Get(desk, "/api/queue/today").body), "queue").empty());
  EXPECT_EQ(IntAt(Parse(Get(doctor, "/api/doctor/desk").body), "seenToday"), 1);
}

// Which earlier days' visits the pharmacy and the doctor's list of the day
// hold, by how far each was carried and when it was closed: the lines of
// the visits the day's lists hold, and the day before's still to be handed
// over.
TEST_P(OpenVisitsRoutesTest, ThePharmacyAndTheDoctorsDayHoldWhatTheDayHolds) {
  const int64_t med = t->AddMedicine("Amoxicillin", 1200, 0);
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
      "VALUES (?, 'A1', '2099-01', 50, 100, 1200)",
      {med});
  struct Case {
    const char* name;
    std::string day;
    const char* status;
    std::optional<std::string> closed;  // stored closed_at
    bool dispensed;
    bool pharmacy, doctor;
  };
  const std::string today_0005 = store::SQLTime(timeutil::LocalMidnight(kToday) + std::chrono::minutes(5));
  // By arrival (10:00 on each one's day).
  const Case cases[] = {
      {"in service for a week", "2026-03-04", "in_service", std::nullopt, false, false, false},
      {"closed today, carried, handed over", "2026-03-09", "closed", today_0005, true, true, true},
      {"closed yesterday, carried a day", "2026-03-09", "closed", LastNight(21, 0), false, true, false},
      {"closed yesterday, handed over", "2026-03-09", "closed", LastNight(21, 0), true, false, false},
      {"closed the day before yesterday", "2026-03-08", "closed", "2026-03-09 06:00:00", false, false, false},
      {"closed today, carried two days", "2026-03-09", "closed", today_0005, false, true, true},
      {"in service since the day before yesterday", "2026-03-09", "in_service", std::nullopt, false, true, false},
      {"cancelled", "2026-03-09", "cancelled", std::nullopt, false, false, false},
      {"in service since yesterday", kYesterday, "in_service", std::nullopt, true, true, true},
  };
  std::vector<std::string> want_pharmacy, want_doctor;
  int minute = 0;
  for (const Case& c : cases) {
    const int64_t v = Visit(c.name, c.day, c.status, "T-00" + std::to_string(minute + 1),
                            store::SQLTime(timeutil::LocalMidnight(*ParseDate(c.day)) +
                                           std::chrono::hours(10) + std::chrono::minutes(minute)));
    ++minute;
    t->Exec("UPDATE visits SET closed_at = ? WHERE id = ?", {c.closed, v});
    const int64_t rx = Prescribe(v, "Amoxicillin");
    if (c.dispensed) {
      auto r =
          Post(pharmacist, "/api/pharmacy/dispense",
               "{\"patientId\":" + std::to_string(t->Int("SELECT patient_id FROM visits WHERE id = ?", {v})) +
                   ",\"visitId\":" + std::to_string(v) +
                   ",\"settle\":true,\"payment\":{\"mode\":\"cash\"},\"lines\":[{\"medicineId\":" +
                   std::to_string(med) + ",\"prescriptionId\":" + std::to_string(rx) + ",\"qty\":1}]}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    if (c.pharmacy) want_pharmacy.push_back(Row(rx, c.day));
    if (c.doctor) want_doctor.push_back(Row(v, c.day));
  }
  auto r = Get(pharmacist, "/api/pharmacy/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue"), "prescriptionId"), want_pharmacy);
  r = Get(doctor, "/api/doctor/today");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")), want_doctor);
  // Seen today: the two closed today, not those still in service.
  EXPECT_EQ(IntAt(Parse(Get(doctor, "/api/doctor/desk").body), "seenToday"), 2);
}

// A procedure of a visit of the day before waits on the nurse's bench with
// its day, so its token is not taken for today's of the same number.
TEST_P(OpenVisitsRoutesTest, TheNursesBenchMarksAnEarlierDaysToken) {
  const int64_t last_night = Visit("Anil", kYesterday, "in_service", "T-001", LastNight(22, 0));
  const int64_t today = Visit("Bina", kTodayText, "in_service", "T-001", store::SQLTime(clock.Now()));
  for (int64_t v : {last_night, today}) {
    t->Exec(
        "INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at) "
        "VALUES (?, 'procedure', 'Dressing', 'in_queue', ?, ?)",
        {v, doctor_id, LastNight(22, 5)});
  }
  auto r = Get(nurse, "/api/nurse/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")),
            (std::vector<std::string>{Row(last_night, kYesterday), Row(today, "today")}));
}

// Just after midnight the nurse's list holds every visit the desk still
// queues that has no vitals, marked with its day, and the doctor's lists
// agree; a visit paid before midnight whose token call never came stays at
// the desk and takes its token of its own day's series.
TEST_P(OpenVisitsRoutesTest, LastNightsOpenVisitsReachTheNurseAndAPaidVisitWithoutItsTokenStays) {
  struct Case {
    const char* name;
    std::string day;
    const char* status;
    std::optional<std::string> token;
    std::vector<std::string> bills;  // the statuses of the visit's bills
    bool home_collection, vitals;
    bool desk;           // on the desk's queue
    const char* doctor;  // the doctor's list: "ready", "waiting" or ""
    bool with_doctor = true;
  };
  const Case cases[] = {
      {"Anil", kYesterday, "waiting", "T-001", {"paid"}, false, false, true, "waiting"},
      {"Bina", kYesterday, "registered", std::nullopt, {"paid"}, false, false, true, "waiting"},
      {"Chand", kYesterday, "registered", std::nullopt, {"paid", "pending_payment"}, false, false, false, ""},
      {"Dev", kYesterday, "registered", std::nullopt, {"due"}, false, false, false, ""},
      {"Esha", kYesterday, "registered", std::nullopt, {}, false, false, false, ""},
      {"Farid", kYesterday, "registered", std::nullopt, {"paid"}, true, false, false, ""},
      {"Gita", kYesterday, "in_service", "T-002", {"paid"}, false, true, true, "ready"},
      {"Hari", kYesterday, "waiting", "T-003", {"paid"}, false, true, true, "ready"},
      {"Indu", kYesterday, "closed", "T-004", {"paid"}, false, false, false, ""},
      {"Jaya", kYesterday, "cancelled", std::nullopt, {"paid"}, false, false, false, ""},
      // The visit a lab bill opened for a walk-in: no doctor, so no vitals.
      {"Lata", kYesterday, "waiting", std::nullopt, {"paid"}, false, false, true, "", false},
      {"Kiran", kTodayText, "registered", std::nullopt, {"pending_payment"}, false, false, true, "waiting"},
  };
  std::vector<std::string> want_desk, want_nurse, want_ready, want_waiting;
  std::map<std::string, int64_t> ids;
  int minute = 0;
  for (const Case& c : cases) {
    const std::string arrived =
        c.day == kTodayText ? store::SQLTime(clock.Now()) : LastNight(23, 10 + minute++);
    const int64_t id = Visit(c.name, c.day, c.status, c.token, arrived);
    ids[c.name] = id;
    if (!c.with_doctor) t->Exec("UPDATE visits SET doctor_id = NULL WHERE id = ?", {id});
    for (const std::string& bill : c.bills) {
      t->Exec(
          "INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, total_paise, "
          "paid_at) SELECT ?, patient_id, id, 'reception', ?, 30000, 30000, ? FROM visits WHERE id = ?",
          {"R-" + std::to_string(id) + "-" + bill, bill,
           bill == "paid" ? store::Value(LastNight(23, 30)) : store::Value(), id});
    }
    if (c.home_collection) {
      t->Exec(
          "INSERT INTO home_collections (patient_id, visit_id, day, slot, address) "
          "SELECT patient_id, id, token_date, '07:00', 'MG Road' FROM visits WHERE id = ?",
          {id});
      t->Exec("UPDATE visits SET home_collection = 1 WHERE id = ?", {id});
    }
    if (c.vitals) t->Exec("INSERT INTO vitals (visit_id, pulse) VALUES (?, 80)", {id});
    const std::string row = Row(id, c.day == kTodayText ? "today" : c.day);
    if (c.desk) want_desk.push_back(row);
    if (c.desk && !c.vitals && c.with_doctor) want_nurse.push_back(row);
    if (std::string(c.doctor) == "ready") want_ready.push_back(row);
    if (std::string(c.doctor) == "waiting") want_waiting.push_back(row);
  }

  auto r = Get(desk, "/api/queue/today");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")), want_desk);
  r = Get(nurse, "/api/nurse/vitals-pending");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "pending")), want_nurse);
  r = Get(doctor, "/api/doctor/desk");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")), want_ready);
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "awaitingVitals")), want_waiting);

  // Bina's token, of last night's series; the nurse then takes her vitals
  // and she is ready for the doctor, still marked with her day.
  const std::string bina = std::to_string(ids["Bina"]);
  r = Post(desk, "/api/visits/" + bina + "/token");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "token"), "T-005");
  ASSERT_EQ(Post(nurse, "/api/visits/" + bina + "/vitals", "{\"pulse\":72}").status, 200);
  r = Get(nurse, "/api/nurse/vitals-pending");
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "pending")),
            (std::vector<std::string>{Row(ids["Anil"], kYesterday), Row(ids["Kiran"], "today")}));
  r = Get(doctor, "/api/doctor/desk");
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue")),
            (std::vector<std::string>{Row(ids["Bina"], kYesterday), Row(ids["Gita"], kYesterday),
                                      Row(ids["Hari"], kYesterday)}));
  const json::Value queue = Parse(Get(desk, "/api/queue/today").body);
  std::vector<std::string> bina_rows;
  for (const json::Value& row : ItemsAt(queue, "queue")) {
    if (IntAt(row, "visitId") == ids["Bina"])
      bina_rows.push_back(TextAt(row, "token") + " " + TextAt(row, "status"));
  }
  EXPECT_EQ(bina_rows, (std::vector<std::string>{"T-005 waiting"}));
}

TEST_P(OpenVisitsRoutesTest, APrescriptionOfTheDayBeforeWaitsAtThePharmacyUntilDispensed) {
  const int64_t med = t->AddMedicine("Amoxicillin", 1200, 0);
  t->Exec("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
          "VALUES (?, 'A1', '2099-01', 50, 100, 1200)",
          {med});
  // Written at 21:11 and the visit closed; not collected before midnight.
  const int64_t evening = Visit("Anil", kYesterday, "closed", "T-001", LastNight(21, 11));
  const int64_t rx = Prescribe(evening, "Amoxicillin");
  const int64_t cancelled = Visit("Bina", kYesterday, "cancelled", std::nullopt, LastNight(21, 30));
  Prescribe(cancelled, "Amoxicillin");
  const int64_t older = Visit("Chand", "2026-03-09", "closed", "T-004", "2026-03-09 05:00:00");
  Prescribe(older, "Amoxicillin");
  const int64_t today = Visit("Dev", kTodayText, "waiting", "T-001", store::SQLTime(clock.Now()));
  const int64_t today_rx = Prescribe(today, "Amoxicillin");

  auto r = Get(pharmacist, "/api/pharmacy/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue"), "prescriptionId"),
            (std::vector<std::string>{Row(rx, kYesterday), Row(today_rx, "today")}));

  r = Post(pharmacist, "/api/pharmacy/dispense",
           "{\"patientId\":" + std::to_string(t->Int("SELECT patient_id FROM visits WHERE id = ?", {evening})) +
               ",\"visitId\":" + std::to_string(evening) +
               ",\"settle\":true,\"payment\":{\"mode\":\"cash\"},\"lines\":[{\"medicineId\":" + std::to_string(med) +
               ",\"prescriptionId\":" + std::to_string(rx) + ",\"qty\":6}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Get(pharmacist, "/api/pharmacy/queue");
  EXPECT_EQ(Rows(ItemsAt(Parse(r.body), "queue"), "prescriptionId"),
            (std::vector<std::string>{Row(today_rx, "today")}));
}

// A consultation seen and closed three days ago is corrected at 00:10 and
// the visit closed again: it stays the day it was seen on. It is not
// today's work at the pharmacy or with the doctor, nor seen today, while
// opened again or once closed, nor the day before's work tomorrow.
TEST_P(OpenVisitsRoutesTest, ACorrectedConsultationKeepsItsVisitsDay) {
  const std::string day = "2026-03-08";
  const Time seen = timeutil::LocalMidnight(*ParseDate(day)) + std::chrono::minutes(10 * 60 + 20);
  const int64_t visit = Visit("Anil", day, "closed", "T-001", store::SQLTime(seen - std::chrono::minutes(20)));
  t->Exec("INSERT INTO consultations (visit_id, doctor_id, diagnosis, created_at) VALUES (?, ?, 'Fever', ?)",
          {visit, doctor_id, store::SQLTime(seen)});
  const std::string closed = store::SQLTime(seen + std::chrono::minutes(15));
  t->Exec("UPDATE visits SET closed_at = ? WHERE id = ?", {closed, visit});
  Prescribe(visit, "Paracetamol");
  // Today's own patient, seen at 00:10: the lists' and the count's only one.
  const int64_t fresh = Visit("Bina", kTodayText, "waiting", "T-001", store::SQLTime(clock.Now()));
  const std::string fresh_path = "/api/visits/" + std::to_string(fresh);
  ASSERT_EQ(Post(doctor, fresh_path + "/consultation",
                 R"({"diagnosis":"Cold","prescription":[{"drug":"Cetirizine","dose":"10 mg","frequency":"0-0-1","days":3}]})")
                .status,
            200);

  auto expect_its_own_day = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> pharmacy;
    const json::Value queue = Parse(Get(pharmacist, "/api/pharmacy/queue").body);
    for (const json::Value& r : ItemsAt(queue, "queue")) {
      pharmacy.push_back(std::to_string(IntAt(r, "visitId")));
    }
    EXPECT_EQ(pharmacy, (std::vector<std::string>{std::to_string(fresh)}));
    EXPECT_EQ(Rows(ItemsAt(Parse(Get(doctor, "/api/doctor/today").body), "queue")),
              (std::vector<std::string>{Row(fresh, "today")}));
    EXPECT_EQ(Rows(ItemsAt(Parse(Get(desk, "/api/queue/today").body), "queue")),
              (std::vector<std::string>{Row(fresh, "today")}));
    EXPECT_EQ(IntAt(Parse(Get(doctor, "/api/doctor/desk").body), "seenToday"), 1);
  };
  const std::string path = "/api/visits/" + std::to_string(visit);
  auto r = Post(doctor, path + "/consultation",
                R"({"diagnosis":"Viral fever","prescription":[{"drug":"Paracetamol","dose":"650 mg",)"
                R"("frequency":"1-1-1","days":3}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "in_service");
  expect_its_own_day("opened again");

  ASSERT_EQ(Post(doctor, path + "/close", "{}").status, 200);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE id = ? AND status = 'closed' AND closed_at = ?",
                   {visit, closed}),
            1);
  expect_its_own_day("closed again");
  // Tomorrow the pharmacy holds today's line still to be handed over, not
  // the corrected one.
  clock.Set(clock.Now() + std::chrono::hours(24));
  std::vector<int64_t> visits;
  const json::Value queue = Parse(Get(pharmacist, "/api/pharmacy/queue").body);
  for (const json::Value& row : ItemsAt(queue, "queue")) {
    visits.push_back(IntAt(row, "visitId"));
  }
  EXPECT_EQ(visits, (std::vector<int64_t>{fresh}));
}

// At 00:10 a bill raised at the desk for a lab test, naming no visit, of a
// patient waiting since 23:40 goes on that visit: the desk lists the
// patient once and no walk-in visit opens.
TEST_P(OpenVisitsRoutesTest, ADeskBillAfterMidnightGoesOnTheCarriedVisit) {
  const int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 35000);
  const int64_t carried = Visit("Anil", kYesterday, "waiting", "T-007", LastNight(23, 40));
  t->Exec(
      "INSERT INTO invoices (number, patient_id, visit_id, till, status, subtotal_paise, total_paise, "
      "paid_at) SELECT 'R-1', patient_id, id, 'reception', 'paid', 30000, 30000, ? FROM visits WHERE id = ?",
      {LastNight(23, 41), carried});
  const int64_t patient = t->Int("SELECT patient_id FROM visits WHERE id = ?", {carried});
  auto r = Post(desk, "/api/billing/invoices",
                "{\"patientId\":" + std::to_string(patient) + ",\"lines\":[{\"rateItemId\":" + std::to_string(cbc) +
                    "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "visitId"), carried);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits WHERE patient_id = ?", {patient}), 1);
  EXPECT_EQ(Rows(ItemsAt(Parse(Get(desk, "/api/queue/today").body), "queue")),
            (std::vector<std::string>{Row(carried, kYesterday)}));

  // A patient with nothing open today still gets a walk-in visit of today.
  const int64_t other = t->AddPatient("Bina");
  r = Post(desk, "/api/billing/invoices",
           "{\"patientId\":" + std::to_string(other) + ",\"lines\":[{\"rateItemId\":" + std::to_string(cbc) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t walk_in = IntAt(Parse(r.body), "visitId");
  EXPECT_NE(walk_in, carried);
  EXPECT_EQ(t->Text("SELECT token_date || ' ' || reason FROM visits WHERE id = ?", {walk_in}), kTodayText + " Walk-in");
}

INSTANTIATE_TEST_SUITE_P(Engines, OpenVisitsRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
