// The owner's revenue, dashboard and exemption routes through the real
// router, on a SQLite file and on PostgreSQL. The clinic is seeded from a
// small model of its bills, and the expected figures are worked out from
// that model here, so they do not lean on the reports' own SQL.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "http/route_fixture.h"
#include "service/appointments/appointments.h"
#include "service/fixture.h"
#include "service/payouts/payouts.h"
#include "service/reception/reception.h"
#include "service/reports/analytics.h"
#include "service/reports/performance.h"

namespace corv::http {
namespace {

using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

// Local midnight of today moved by days, then by minutes.
Time LocalAt(int days, int minutes) {
  // The days are added to the calendar date before midnight is taken, so the result is a true
  // local midnight even when a day between was not 24 hours long. Negative minutes reach into the
  // day before: LocalAt(-4, -60) is 23:00 on the fifth day ago.
  Date d = timeutil::LocalDate(Clock::System().Now()).Add(0, 0, days);
  return timeutil::LocalMidnight(d) + std::chrono::minutes(minutes);
}

// A missing key gives a shared null instead of a pointer, so lookups can be nested without checks.
// Otherwise the reference points into v, which must outlive it. Where absent and null have to be
// told apart, the tests call Find themselves.
const json::Value& At(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  const json::Value* m = v.Find(key);
  return m ? *m : kNull;
}
// A missing or non-numeric value becomes NaN, which equals nothing, so a comparison against any
// expected figure fails instead of passing on a default 0.
double Num(const json::Value& v, std::string_view key) {
  auto d = At(v, key).AsDouble();
  return d.ok() ? *d : std::nan("");
}

// The tests fill this by position, so the order of the fields matters. {"Paracetamol", "medicine",
// 1, 75000, 5000} is one piece at 75,000 less 5,000, an amount of 70,000.
struct LineSeed {
  std::string description;
  std::string category;
  int64_t qty = 1;
  int64_t unit_paise = 0;
  int64_t discount_paise = 0;
  int64_t cost_per_unit = 0;  // dispensed from a batch of this cost when above 0
  int64_t amount() const { return qty * unit_paise - discount_paise; }
};

// This is filled by position as well. The people are indexes into the fixture's lists and not
// database ids, so a model can be written down before anything is stored.
struct BillSeed {
  int patient = 0;  // index into the clinic's patients
  int doctor = -1;  // index into the doctors; -1: no visit
  std::string status = "paid";
  std::string till = "reception";
  Time at{};  // paid (and created) at
  std::vector<LineSeed> lines;
  std::string mode = "cash";
  int collector = 0;  // index into the desk staff
  // Net of line discounts. Adding discount() gives the price before them, which Seed stores as the
  // subtotal.
  int64_t total() const {
    int64_t t = 0;
    for (const auto& l : lines) t += l.amount();
    return t;
  }
  int64_t discount() const {
    int64_t t = 0;
    for (const auto& l : lines) t += l.discount_paise;
    return t;
  }
};

// Holds a fresh database per test, the services behind the report routes, and the helpers that
// write rows directly. Bills do not go through the billing routes, so they can be dated in the
// past.
class ReportRouteTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.analytics = std::make_shared<service::Analytics>(t->db);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.appointments = std::make_shared<service::Appointments>(t->db, d.hub, d.reception);
    d.payouts = std::make_shared<service::Payouts>(t->db, d.hub);
    d.performance = std::make_shared<service::Performance>(t->db, Clock::System(), d.analytics,
                                                           d.appointments, d.payouts);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner = routetest::SessionCookie(*t, t->AddStaff("Owner", "owner"));
    // The order fixes the indexes the seeds use: doctor 0 is Dr Anand, desk 0 is Rita, patient 0
    // is Asha. Expected names further down rely on it.
    for (const char* name : {"Dr Anand", "Dr Bhavna"}) doctors.push_back(t->AddStaff(name, "doctor"));
    for (const char* name : {"Rita", "Meena"}) desks.push_back(t->AddStaff(name, "receptionist"));
    for (const char* name : {"Asha", "Babu", "Chitra", "Dev"}) patients.push_back(t->AddPatient(name));
    medicine = t->AddMedicine("Paracetamol", 500, 0);
    // The staff have been with the clinic long before any period asked for.
    t->Exec("UPDATE staff SET created_at = ?", {store::SQLTime(LocalAt(-400, 0))});
  }

  // A failed insert is reported but does not stop the test; the caller goes on with id 0, so later
  // failures may only follow from the first.
  int64_t Insert(const std::string& q, const store::Args& args) {
    auto id = t->db->InsertID(t->ctx, q, args);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  // Writes one bill with its lines, discount rows, dispenses and payment;
  // answers its id and its lines' ids.
  std::pair<int64_t, std::vector<int64_t>> Seed(const BillSeed& b) {
    std::optional<int64_t> visit;
    // Without a doctor no visit is made and the invoice's visit stays NULL, which the reports show
    // as "Registration only". With one, each call makes a new visit, so two bills of one visit
    // cannot be seeded this way.
    if (b.doctor >= 0) visit = t->AddVisit(patients[b.patient], "closed", std::nullopt, doctors[b.doctor]);
    const bool paid = b.status == "paid";
    // Only a paid bill gets paid_at. An unpaid or cancelled one still has created_at, so it has a
    // date but no moment of payment.
    int64_t bill = Insert(
        "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, discount_paise, "
        "total_paise, paid_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"IN-" + std::to_string(++numbers), patients[b.patient], visit, b.status, b.till,
         b.total() + b.discount(), b.discount(), b.total(),
         paid ? std::optional<std::string>(store::SQLTime(b.at)) : std::nullopt, store::SQLTime(b.at)});
    std::vector<int64_t> lines;
    for (const LineSeed& l : b.lines) {
      int64_t line = Insert(
          "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, "
          "discount_paise, "
          "amount_paise) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {bill, l.description, l.category, l.qty, l.unit_paise, l.discount_paise, l.amount()});
      lines.push_back(line);
      if (l.discount_paise > 0) {
        t->Exec(
            "INSERT INTO discounts (invoice_id, invoice_item_id, kind, value, amount_paise, reason, "
            "approved_by) "
            "VALUES (?, ?, 'flat', ?, ?, 'regular', ?)",
            {bill, line, l.discount_paise, l.discount_paise, desks[0]});
      }
      // The cost reaches the reports through the dispense and its batch, not through the invoice
      // line. Each costed line gets a batch of its own, so its cost per unit is exact: 10 pieces
      // at 300 cost 3,000.
      if (l.cost_per_unit > 0) {
        int64_t batch = Insert(
            "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise) VALUES (?, ?, "
            "'2030-01-01', 0, ?)",
            {medicine, "B" + std::to_string(++numbers), l.cost_per_unit});
        t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, ?)",
                {line, medicine, batch, l.qty});
      }
    }
    // A paid bill of 0 gets no payment row. Such a bill counts as sold but adds nothing to the
    // payment modes.
    if (paid && b.total() > 0) {
      t->Exec(
          "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) VALUES (?, ?, ?, "
          "?, ?)",
          {bill, b.mode, b.total(), desks[b.collector], store::SQLTime(b.at)});
    }
    return {bill, lines};
  }

  // A credit note of paise against one line, given at `at`.
  void Refund(int64_t bill, int64_t line, int64_t paise, Time at) {
    // The refund row carries the money as a whole, and the refund_items row ties it to a line,
    // which lets a report take it off the right source. Till and mode are fixed to reception cash.
    int64_t r = Insert(
        "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by, "
        "created_at) VALUES (?, ?, 'reception', 'cash', ?, 'mistake', ?, ?, ?)",
        {"CN-" + std::to_string(++numbers), bill, paise, desks[0], desks[0], store::SQLTime(at)});
    t->Exec("INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) VALUES (?, ?, ?)",
            {r, line, paise});
  }

  // Asks as the owner. The status is checked first, but the body is parsed either way, so a
  // refusal shows its text in the failure message.
  json::Value GetJSON(const std::string& path, int want = 200) {
    auto r = Get(owner, path);
    EXPECT_EQ(r.status, want) << path << ": " << r.body;
    return Parse(r.body);
  }

  std::unique_ptr<TestDB> t;
  std::string owner;
  std::vector<int64_t> doctors, desks, patients;
  int64_t medicine = 0;
  // One counter serves invoice, batch and credit note numbers, so no number comes up twice within
  // a test.
  int numbers = 0;
};

TEST_P(ReportRouteTest, AnEmptyClinic) {
  json::Value rev = GetJSON("/api/revenue");
  EXPECT_EQ(TextAt(At(rev, "period"), "label"), "Today");
  EXPECT_EQ(TextAt(At(rev, "period"), "name"), "today");
  for (const char* key : {"collectedPaise", "patients", "discountsPaise", "outstandingPaise", "refundedPaise",
                          "keptPaise", "pharmacyCostPaise", "pharmacyMarginPaise"}) {
    EXPECT_EQ(IntAt(rev, key), 0) << key;
  }
  // The type is checked before emptiness: an empty list must come as [], not as null or a missing
  // key, both of which At would turn into null.
  for (const char* key : {"sources", "byDoctor", "byTill", "payments"}) {
    EXPECT_TRUE(At(rev, key).is_array() && At(rev, key).items().empty()) << key;
  }
  EXPECT_TRUE(At(rev, "byMode").is_object() && At(rev, "byMode").members().empty());

  json::Value board = GetJSON("/api/dashboard");
  EXPECT_EQ(TextAt(At(board, "period"), "label"), "Last 30 days");
  EXPECT_EQ(TextAt(At(board, "previousPeriod"), "name"), "30days-previous");
  // This has to be an ASSERT, because front() and back() below may not be called on an empty list.
  // Thirty days including today run from 29 days ago to today, and days without money are listed
  // too.
  ASSERT_EQ(At(board, "series").items().size(), 30u);
  EXPECT_EQ(At(board, "previousSeries").items().size(), 30u);
  EXPECT_EQ(TextAt(At(board, "series").items().back(), "date"), routetest::Day(0));
  EXPECT_EQ(TextAt(At(board, "series").items().front(), "date"), routetest::Day(-29));
  EXPECT_EQ(IntAt(At(board, "series").items().front(), "collectedPaise"), 0);
  EXPECT_TRUE(At(board, "hours").is_array() && At(board, "hours").items().empty());
  EXPECT_TRUE(At(board, "bestSellers").is_array() && At(board, "bestSellers").items().empty());
  EXPECT_TRUE(At(At(board, "patients"), "percent").is_null());

  json::Value services = GetJSON("/api/analytics/services");
  EXPECT_EQ(TextAt(services, "period"), "Last 30 days");
  EXPECT_TRUE(At(services, "turnaround").is_null());
  // With no critical call to measure the answer is -1, since 0 would read as an instant call.
  EXPECT_EQ(IntAt(services, "criticalWithin"), -1);
  EXPECT_TRUE(At(services, "packages").is_array() && At(services, "packages").items().empty());
  EXPECT_TRUE(At(services, "owed").is_array() && At(services, "owed").items().empty());
  EXPECT_TRUE(At(services, "modes").is_object() && At(services, "modes").members().empty());

  auto ex = Get(owner, "/api/system/exemptions");
  EXPECT_EQ(ex.status, 200);
  // The whole body is compared, so the empty list, the order of the keys and the closing newline
  // are all pinned.
  EXPECT_EQ(ex.body, "{\"exemptions\":[],\"outstandingPaise\":0}\n");
}

TEST_P(ReportRouteTest, PeriodLabelsAndTheOwnerGate) {
  json::Value custom = GetJSON("/api/revenue?period=custom&from=2026-12-05&to=2026-12-14");
  EXPECT_EQ(TextAt(At(custom, "period"), "label"), "5 Dec to 14 Dec 2026");
  json::Value today = GetJSON("/api/dashboard?period=today");
  // A period of one day is set against the one day before it, so both series hold a single point.
  EXPECT_EQ(At(today, "series").items().size(), 1u);
  ASSERT_EQ(At(today, "previousSeries").items().size(), 1u);
  EXPECT_EQ(TextAt(At(today, "previousSeries").items()[0], "date"), routetest::Day(-1));
  EXPECT_EQ(TextAt(At(GetJSON("/api/dashboard?period=7days"), "period"), "label"), "Last 7 days");

  // The same paths the owner may read must answer 403 to a receptionist, including the drill-downs
  // and not only the main pages.
  std::string desk = routetest::SessionCookie(*t, desks[0]);
  for (const char* path : {"/api/revenue", "/api/revenue/items?source=lab", "/api/revenue/payments",
                           "/api/dashboard", "/api/system/exemptions"}) {
    EXPECT_EQ(Get(desk, path).status, 403) << path;
  }
}

// Forty-odd bills over the last eight weeks, of every source, mode, till and
// doctor, some unpaid; the 30-day revenue and dashboard against sums taken
// over the model.
TEST_P(ReportRouteTest, FiguresMatchTheSeededClinic) {
  // Lines step through this table by 3. Since a bill has at most three lines, they take the
  // offsets 0, 3 and 6 and are of different kinds.
  const char* kinds[][2] = {
      {"Paracetamol", "medicine"}, {"Consultation", "consultation"}, {"CBC", "lab"},
      {"Dressing", "procedure"},   {"Registration", "registration"}, {"Gauze", "consumable"},
      {"Ambulance", "outside"},    {"Casualty care", "emergency"}};
  const char* modes[] = {"cash", "upi", "card", "account"};
  // Five of the eight entries are paid, so the 48 bills split into 30 paid, 6 due, 6 pending and 6
  // cancelled.
  const char* statuses[] = {"paid", "paid", "paid", "paid", "paid", "due", "pending_payment", "cancelled"};
  std::vector<BillSeed> bills;
  // Everything about a bill follows from i, so the model is the same on each run and only its
  // dates move with today.
  for (int i = 0; i < 48; ++i) {
    BillSeed b;
    b.patient = i % 4;
    b.doctor = i % 3 == 2 ? -1 : i % 2;
    b.status = statuses[i % 8];
    b.till = i % 5 == 0 ? "pharmacy" : "reception";
    // 7 and 55 share no factor, so the 48 bills fall on 48 different days, at most 54 days back.
    // The time runs from 08:00 to 21:59. Bill 5 is 35 days back, 485 minutes after 08:00, so at
    // 16:05.
    b.at = LocalAt(-((i * 7) % 55), 8 * 60 + (i * 97) % (14 * 60));
    b.mode = modes[i % 4];
    b.collector = i % 2;
    for (int j = 0; j < 1 + i % 3; ++j) {
      const auto& k = kinds[(i + j * 3) % 8];
      // Quantities run from 1 to 3 and prices from 1,000 to 2,500, so a discount of 200 never
      // takes a line to zero. The first line of bill 0 is one Paracetamol at 1,000 less 200, an
      // amount of 800.
      LineSeed l{k[0], k[1], 1 + (i + j) % 3, 1000 + 250 * ((i * 3 + j) % 7), (i + j) % 4 == 0 ? 200 : 0};
      if (l.category == "medicine") l.cost_per_unit = 600;
      b.lines.push_back(l);
    }
    bills.push_back(b);
  }
  for (const BillSeed& b : bills) Seed(b);

  // The period is half-open: it starts at midnight 29 days ago and ends before tomorrow's
  // midnight. Bills seeded for later today therefore count as well.
  const Time from = LocalAt(-29, 0), to = LocalAt(1, 0);
  const Time prev_from = LocalAt(-59, 0);
  // The test's own grouping of categories into sources: consumables count with medicines as
  // pharmacy, and outside work is "other". The remaining categories are sources under their own
  // names.
  auto source = [](const std::string& category) -> std::string {
    if (category == "medicine" || category == "consumable") return "pharmacy";
    if (category == "outside") return "other";
    return category;
  };
  int64_t collected = 0, discounts = 0, outstanding = 0, cost = 0, outstanding_count = 0;
  std::set<int> pats;
  std::map<std::string, int64_t> by_source, by_mode, by_doctor, by_till;
  std::map<std::string, int64_t> day_total, prev_day_total;
  std::map<std::pair<int, int>, int64_t> hours;
  int64_t prev_kept = 0;
  for (const BillSeed& b : bills) {
    // This comes before any check of dates, as what is owed is a standing figure and is not
    // limited to the period. Cancelled bills are owed by nobody.
    if (b.status == "due" || b.status == "pending_payment") {
      outstanding += b.total();
      ++outstanding_count;
    }
    if (b.status != "paid") continue;
    // The previous 30 days end exactly where the current ones begin, so a bill at that midnight
    // belongs to one period only.
    if (b.at >= prev_from && b.at < from) {
      prev_kept += b.total();
      prev_day_total[timeutil::LocalDate(b.at).String()] += b.total();
    }
    if (b.at < from || b.at >= to) continue;
    collected += b.total();
    discounts += b.discount();
    pats.insert(b.patient);
    for (const LineSeed& l : b.lines) {
      by_source[source(l.category)] += l.amount();
      cost += l.qty * l.cost_per_unit;
    }
    by_mode[b.mode] += b.total();
    by_doctor[b.doctor < 0 ? "Registration only" : b.doctor == 0 ? "Dr Anand" : "Dr Bhavna"] += b.total();
    // Account bills are left out because their money is not taken at a till, though they do count
    // by mode and by doctor.
    if (b.mode != "account")
      by_till[std::string(b.collector == 0 ? "Rita" : "Meena") + " — " + b.till] += b.total();
    Date day = timeutil::LocalDate(b.at);
    day_total[day.String()] += b.total();
    // Weekday() gives Sunday as 0, while the report counts from Monday as 0. Adding 6 modulo 7
    // turns Sunday into 6 and Monday into 0.
    hours[{(day.Weekday() + 6) % 7, timeutil::LocalSecondsOfDay(b.at) / 3600}] += b.total();
  }
  // Guards the divisions below, and makes sure the comparisons are not all of 0 against 0.
  ASSERT_GT(collected, 0);

  json::Value rev = GetJSON("/api/revenue?period=30days");
  EXPECT_EQ(IntAt(rev, "collectedPaise"), collected);
  EXPECT_EQ(IntAt(rev, "keptPaise"), collected);
  EXPECT_EQ(IntAt(rev, "patients"), static_cast<int64_t>(pats.size()));
  EXPECT_EQ(IntAt(rev, "discountsPaise"), discounts);
  EXPECT_EQ(IntAt(rev, "outstandingPaise"), outstanding);
  EXPECT_EQ(IntAt(rev, "outstandingCount"), outstanding_count);
  EXPECT_EQ(IntAt(rev, "pharmacyRevenuePaise"), by_source["pharmacy"]);
  EXPECT_EQ(IntAt(rev, "pharmacyCostPaise"), cost);
  EXPECT_EQ(IntAt(rev, "pharmacyMarginPaise"), by_source["pharmacy"] - cost);

  std::vector<std::string> order;
  // by_source[...] creates a 0 for a name the model does not know, so an unexpected source with
  // money fails here instead of being passed over.
  for (const auto& s : At(rev, "sources").items()) {
    order.push_back(TextAt(s, "source"));
    EXPECT_EQ(IntAt(s, "amountPaise"), by_source[TextAt(s, "source")]) << TextAt(s, "source");
    EXPECT_NEAR(Num(s, "percent"), 100.0 * by_source[TextAt(s, "source")] / collected, 1e-9);
  }
  // The sources come in a fixed order and not by size, and one without money is left out.
  // Comparing the whole vector checks both at once.
  std::vector<std::string> want_order;
  for (const char* s :
       {"pharmacy", "consultation", "lab", "emergency", "procedure", "registration", "other"}) {
    if (by_source[s] > 0) want_order.push_back(s);
  }
  EXPECT_EQ(order, want_order);

  std::map<std::string, int64_t> got_mode;
  for (const auto& [k, v] : At(rev, "byMode").members()) got_mode[k] = *v.AsInt();
  EXPECT_EQ(got_mode, by_mode);
  // Collects the rows by name while checking that the amounts never rise; equal neighbours are
  // allowed. A name listed twice would overwrite its first amount and so fail the comparison with
  // the model.
  auto named = [&](const json::Value& list) {
    std::map<std::string, int64_t> m;
    int64_t last = INT64_MAX;
    for (const auto& row : list.items()) {
      m[TextAt(row, "name")] = IntAt(row, "amountPaise");
      EXPECT_LE(IntAt(row, "amountPaise"), last) << "largest first";
      last = IntAt(row, "amountPaise");
    }
    return m;
  };
  EXPECT_EQ(named(At(rev, "byDoctor")), by_doctor);
  EXPECT_EQ(named(At(rev, "byTill")), by_till);

  json::Value board = GetJSON("/api/dashboard");
  EXPECT_EQ(IntAt(board, "collectedPaise"), collected);
  EXPECT_DOUBLE_EQ(Num(At(board, "collectedChange"), "previous"), static_cast<double>(prev_kept));
  // The divisor is the number of different patients and not of bills: a patient with several bills
  // in the period is counted once.
  EXPECT_DOUBLE_EQ(Num(At(board, "averageBill"), "value"), static_cast<double>(collected) / pats.size());
  // The share is taken of the price before discounts, so what was collected and what was given
  // away are added up first.
  EXPECT_NEAR(Num(At(board, "discountShare"), "value"), 100.0 * discounts / (collected + discounts), 1e-9);
  // Days without a bill read as 0 from the map, so the report must give 0 for them too.
  for (const auto& p : At(board, "series").items()) {
    EXPECT_EQ(IntAt(p, "collectedPaise"), day_total[TextAt(p, "date")]) << TextAt(p, "date");
  }
  for (const auto& p : At(board, "previousSeries").items()) {
    EXPECT_EQ(IntAt(p, "collectedPaise"), prev_day_total[TextAt(p, "date")]) << TextAt(p, "date");
  }
  std::map<std::pair<int, int>, int64_t> got_hours;
  // Each cell is assigned, not added, so the report has to list a weekday and hour once. Comparing
  // whole maps also requires that hours without money are left out.
  for (const auto& c : At(board, "hours").items()) {
    got_hours[{static_cast<int>(IntAt(c, "weekday")), static_cast<int>(IntAt(c, "hour"))}] =
        IntAt(c, "collectedPaise");
  }
  EXPECT_EQ(got_hours, hours);
}

// A package opened into its parts, a refund split by the parts' shares, a
// refunded lab test, and the item and payment drill-downs.
TEST_P(ReportRouteTest, PackagesRefundsItemsAndPayments) {
  BillSeed pkg{0, 0, "paid", "reception", LocalAt(0, 9 * 60), {{"Health check", "package", 1, 100000}}};
  auto [pkg_bill, pkg_lines] = Seed(pkg);
  int64_t package = Insert("INSERT INTO packages (code, name) VALUES ('HC', 'Health check')", {});
  t->Exec("UPDATE invoice_items SET package_id = ? WHERE id = ?", {package, pkg_lines[0]});
  // Shares are in parts per million of the line: 600,000 of the 100,000 line is 60,000 for the lab
  // and 400,000 is 40,000 for consultations.
  t->Exec(
      "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) VALUES "
      "(?, 'Lipid profile', 'lab', 600000), (?, 'Physician review', 'consultation', 400000)",
      {pkg_lines[0], pkg_lines[0]});
  auto [lab_bill, lab_lines] =
      Seed({1, -1, "paid", "reception", LocalAt(0, 10 * 60), {{"Thyroid profile", "lab", 1, 50000}}});
  auto [med_bill, med_lines] =
      Seed({2,
            -1,
            "paid",
            "pharmacy",
            LocalAt(0, 11 * 60),
            {{"Paracetamol", "medicine", 10, 500, 0, 300}, {"Gauze", "consumable", 2, 100}}});
  (void)med_bill;
  (void)med_lines;
  Seed({3,
        1,
        "paid",
        "reception",
        LocalAt(0, 12 * 60),
        {{"Consultation", "consultation", 1, 40000}},
        "account"});

  // A refund on a package follows the same shares: of 10,000, the lab gives back 6,000 and
  // consultations 4,000.
  Refund(pkg_bill, pkg_lines[0], 10000, LocalAt(0, 13 * 60));
  Refund(lab_bill, lab_lines[0], 50000, LocalAt(0, 13 * 60));

  json::Value rev = GetJSON("/api/revenue");
  std::map<std::string, int64_t> sources;
  for (const auto& s : At(rev, "sources").items()) sources[TextAt(s, "source")] = IntAt(s, "amountPaise");
  // Lab: 60,000 of the package + 50,000 - 6,000 - 50,000; consultation: 40,000
  // of the package + 40,000 - 4,000; pharmacy: 5,000 + 200.
  EXPECT_EQ(sources,
            (std::map<std::string, int64_t>{{"lab", 54000}, {"consultation", 76000}, {"pharmacy", 5200}}));
  EXPECT_EQ(IntAt(rev, "refundedPaise"), 60000);
  EXPECT_EQ(IntAt(rev, "refundCount"), 2);
  // Collected is 100,000 + 50,000 + 5,200 + 40,000 = 195,200. Kept money takes off the two
  // refunds, leaving 135,200.
  EXPECT_EQ(IntAt(rev, "keptPaise"), 195200 - 60000);
  // The account payment counts by mode but not at a till.
  EXPECT_EQ(IntAt(At(rev, "byMode"), "account"), 40000);
  int64_t at_tills = 0;
  for (const auto& row : At(rev, "byTill").items()) at_tills += IntAt(row, "amountPaise");
  EXPECT_EQ(at_tills, 195200 - 40000);

  // The drill-down answers 404 for "other" and not an empty list.
  EXPECT_EQ(Get(owner, "/api/revenue/items?source=other").status, 404);
  json::Value items = GetJSON("/api/revenue/items?source=pharmacy");
  EXPECT_EQ(TextAt(items, "source"), "pharmacy");
  ASSERT_EQ(At(items, "items").items().size(), 2u);
  const json::Value& para = At(items, "items").items()[0];
  EXPECT_EQ(TextAt(para, "description"), "Paracetamol");
  EXPECT_EQ(IntAt(para, "grossPaise"), 5000);
  EXPECT_EQ(IntAt(para, "costPaise"), 3000);
  EXPECT_EQ(IntAt(para, "marginPaise"), 2000);
  // The gauze brought in 200 but has no dispense, hence no known cost. Its margin is given as 0
  // and not as the full 200.
  EXPECT_EQ(IntAt(At(items, "items").items()[1], "marginPaise"), 0);  // nothing dispensed
  json::Value labs = GetJSON("/api/revenue/items?source=lab");
  ASSERT_EQ(At(labs, "items").items().size(), 2u);
  EXPECT_EQ(TextAt(At(labs, "items").items()[0], "description"), "Lipid profile");
  // The item list shows what was sold before refunds: 60,000 here, although the source total above
  // has lost 6,000 of it.
  EXPECT_EQ(IntAt(At(labs, "items").items()[0], "netPaise"), 60000);

  json::Value all = GetJSON("/api/revenue/payments");
  EXPECT_EQ(TextAt(all, "item"), "");
  ASSERT_EQ(At(all, "payments").items().size(), 4u);
  const json::Value& newest = At(all, "payments").items()[0];
  EXPECT_EQ(TextAt(newest, "mode"), "account");
  EXPECT_EQ(TextAt(newest, "time"), timeutil::RFC3339UTC(LocalAt(0, 12 * 60)));
  EXPECT_EQ(TextAt(At(all, "payments").items()[1], "items"), "Paracetamol, Gauze");
  // Payments are searched by the lines as billed. The part's name finds nothing, while the
  // package's own name finds its payment.
  EXPECT_EQ(At(GetJSON("/api/revenue/payments?item=Lipid%20profile"), "payments").items().size(), 0u);
  json::Value only = GetJSON("/api/revenue/payments?item=Health%20check");
  ASSERT_EQ(At(only, "payments").items().size(), 1u);
  EXPECT_EQ(IntAt(At(only, "payments").items()[0], "amountPaise"), 100000);
}

// An X-ray or ultrasound is radiology's income, whatever its category, and
// not the nurse's; a package's scan counts there too.
TEST_P(ReportRouteTest, ScansAreRadiologysOwnSource) {
  // All three items share the category procedure; only the modality sets the scans apart from the
  // dressing.
  auto item = [&](const char* code, const char* name, const char* modality) {
    return Insert(
        "INSERT INTO rate_items (code, name, category, routes_to, rate_paise, modality) VALUES (?, ?, "
        "'procedure', 'none', 0, ?)",
        {code, name, modality});
  };
  const int64_t xray = item("XR-CHEST", "X-Ray Chest PA view", "xray");
  const int64_t usg = item("USG-ABD", "USG abdomen", "usg");
  const int64_t dressing = item("PR-DRESS", "Dressing", "");
  auto [bill, lines] = Seed({0,
                             0,
                             "paid",
                             "reception",
                             LocalAt(0, 9 * 60),
                             {{"X-Ray Chest PA view", "procedure", 1, 46000},
                              {"USG abdomen", "procedure", 1, 200000},
                              {"Dressing", "procedure", 1, 14332}}});
  // Seed does not know rate items, so the link is added afterwards. Without it the scans' lines
  // could not be told from other procedures.
  for (auto [line, rate_item] : {std::pair{lines[0], xray}, {lines[1], usg}, {lines[2], dressing}})
    t->Exec("UPDATE invoice_items SET rate_item_id = ? WHERE id = ?", {rate_item, line});
  auto [pkg_bill, pkg_lines] =
      Seed({1, -1, "paid", "reception", LocalAt(0, 10 * 60), {{"Antenatal check", "package", 1, 100000}}});
  int64_t package = Insert("INSERT INTO packages (code, name) VALUES ('ANC', 'Antenatal check')", {});
  t->Exec("UPDATE invoice_items SET package_id = ? WHERE id = ?", {package, pkg_lines[0]});
  // The scan's part carries its rate item, so 70,000 of the 100,000 goes to radiology. The review
  // has none and counts by its category as 30,000 of consultations.
  t->Exec(
      "INSERT INTO invoice_item_parts (invoice_item_id, description, category, rate_item_id, share_ppm) "
      "VALUES (?, 'USG abdomen', 'procedure', ?, 700000), (?, 'Physician review', 'consultation', NULL, "
      "300000)",
      {pkg_lines[0], usg, pkg_lines[0]});
  Refund(bill, lines[0], 6000, LocalAt(0, 11 * 60));
  (void)pkg_bill;

  json::Value rev = GetJSON("/api/revenue");
  std::vector<std::tuple<std::string, std::string, int64_t>> sources;
  for (const auto& s : At(rev, "sources").items())
    sources.emplace_back(TextAt(s, "source"), TextAt(s, "label"), IntAt(s, "amountPaise"));
  // Radiology is the X-ray's 46,000 less the 6,000 refund, the ultrasound's 200,000 and the
  // package's 70,000, together 310,000. The nurse keeps only the dressing's 14,332.
  EXPECT_EQ(sources, (std::vector<std::tuple<std::string, std::string, int64_t>>{
                         {"consultation", "Consultations", 30000},
                         {"procedure", "Procedures — nurse", 14332},
                         {"radiology", "Radiology", 40000 + 200000 + 70000}}));

  auto names = [&](const std::string& source) {
    std::vector<std::pair<std::string, int64_t>> out;
    // The answer needs a name: At returns a reference into it, and before C++23 a temporary in the
    // loop header would be gone before the first item is read.
    const json::Value answer = GetJSON("/api/revenue/items?source=" + source);
    for (const auto& i : At(answer, "items").items())
      out.emplace_back(TextAt(i, "description"), IntAt(i, "netPaise"));
    return out;
  };
  // The billed scan and the one inside the package join under one description, 200,000 + 70,000.
  // The X-ray stays at 46,000, since the refund does not touch the item list.
  EXPECT_EQ(names("radiology"), (std::vector<std::pair<std::string, int64_t>>{
                                    {"USG abdomen", 270000}, {"X-Ray Chest PA view", 46000}}));
  EXPECT_EQ(names("procedure"), (std::vector<std::pair<std::string, int64_t>>{{"Dressing", 14332}}));
}

TEST_P(ReportRouteTest, PaymentsStopAtTheNewest200) {
  // One payment a minute from midnight on, so the newest is minute 204. Of 205, the five oldest,
  // minutes 0 to 4, fall off and the last one shown is minute 5.
  for (int i = 0; i < 205; ++i)
    Seed({i % 4, -1, "paid", "reception", LocalAt(0, i), {{"Registration", "registration", 1, 100}}});
  json::Value rev = GetJSON("/api/revenue");
  ASSERT_EQ(At(rev, "payments").items().size(), 200u);
  EXPECT_EQ(TextAt(At(rev, "payments").items()[0], "time"), timeutil::RFC3339UTC(LocalAt(0, 204)));
  EXPECT_EQ(TextAt(At(rev, "payments").items()[199], "time"), timeutil::RFC3339UTC(LocalAt(0, 5)));
}

// Local days and hours: a bill just after local midnight (the evening
// before in UTC), a Sunday evening, the day's average and margin, and the
// movements against an empty previous period.
TEST_P(ReportRouteTest, DashboardDaysHoursAndMovements) {
  // The latest Sunday that is not yesterday.
  int to_sunday = -(timeutil::LocalDate(Clock::System().Now()).Weekday());
  // Yesterday's totals are checked exactly below, so the Sunday bill must not land there. On a
  // Monday the Sunday a week earlier is taken, which is still within the 30 days.
  if (to_sunday == -1) to_sunday = -8;
  Seed({0,
        -1,
        "paid",
        "reception",
        LocalAt(to_sunday, 19 * 60 + 40),
        {{"Consultation", "consultation", 1, 1000}}});
  Seed({1, -1, "paid", "reception", LocalAt(-1, 10), {{"Consultation", "consultation", 1, 1000}}});
  Seed({2, -1, "paid", "pharmacy", LocalAt(-1, 600), {{"Paracetamol", "medicine", 1, 10000, 0, 7000}}});
  Seed({3, -1, "paid", "reception", LocalAt(-1, 700), {{"Registration", "registration", 1, 1001}}});

  json::Value board = GetJSON("/api/dashboard");
  std::map<std::string, json::Value> days;
  for (const auto& p : At(board, "series").items()) days[TextAt(p, "date")] = p;
  const json::Value& yesterday = days[routetest::Day(-1)];
  EXPECT_EQ(IntAt(yesterday, "bills"), 3);
  EXPECT_EQ(IntAt(yesterday, "patients"), 3);
  EXPECT_EQ(IntAt(yesterday, "collectedPaise"), 12001);
  // 1,000 + 10,000 + 1,001 is 12,001; over three patients that is 4,000.33, given as 4,000.
  EXPECT_EQ(IntAt(yesterday, "averagePaise"), 4000);
  // The medicine sold for 10,000 and cost 7,000, so 3,000 of 10,000 remains.
  EXPECT_DOUBLE_EQ(Num(yesterday, "pharmacyMarginPercent"), 30);
  // A day without pharmacy sales has nothing to divide by, and its margin must be a plain 0.
  EXPECT_EQ(Num(days[routetest::Day(to_sunday)], "pharmacyMarginPercent"), 0);
  EXPECT_EQ(IntAt(days[routetest::Day(to_sunday)], "collectedPaise"), 1000);

  std::map<std::pair<int64_t, int64_t>, int64_t> hours;
  for (const auto& c : At(board, "hours").items())
    hours[{IntAt(c, "weekday"), IntAt(c, "hour")}] += IntAt(c, "collectedPaise");
  // The inner parentheses are needed because a macro splits its arguments at commas inside braces.
  // Sunday is weekday 6 here, and 19:40 falls in hour 19.
  EXPECT_EQ((hours[{6, 19}]), 1000);
  const int y = (timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -1).Weekday() + 6) % 7;
  EXPECT_EQ((hours[{y, 0}]), 1000);

  // With nothing in the period before, a percentage has no base and is null. The change in points
  // is then the whole value, and a rise from 0 counts as better.
  for (const char* key : {"collectedChange", "patients", "averageBill"}) {
    const json::Value& m = At(board, key);
    EXPECT_EQ(Num(m, "previous"), 0) << key;
    EXPECT_TRUE(At(m, "percent").is_null()) << key;
    EXPECT_EQ(Num(m, "points"), Num(m, "value")) << key;
    EXPECT_TRUE(At(m, "better").boolean()) << key;
  }
  EXPECT_FALSE(At(At(board, "discountShare"), "better").boolean());  // 0 against 0 is no fall
  ASSERT_FALSE(At(board, "bestSellers").items().empty());
  EXPECT_EQ(TextAt(At(board, "bestSellers").items()[0], "description"), "Paracetamol");
  // The best sellers give 0 as cost even though this medicine was dispensed from a batch that cost
  // 7,000.
  EXPECT_EQ(IntAt(At(board, "bestSellers").items()[0], "costPaise"), 0);
}

// The pharmacy's counter sales are billed to a record that is nobody: its
// money counts, the record counts as no patient.
TEST_P(ReportRouteTest, TheCounterSalesRecordIsNoPatient) {
  patients.push_back(t->AddPatient("Counter sale"));
  t->Exec("UPDATE patients SET code = 'P-COUNTER' WHERE id = ?", {patients.back()});
  // Seeds name patients by index, so the new record is appended to the list and its place kept.
  const int counter = static_cast<int>(patients.size()) - 1;
  Seed({0, -1, "paid", "reception", LocalAt(0, 1), {{"Registration", "registration", 1, 10000}}});
  Seed({counter, -1, "paid", "pharmacy", LocalAt(0, 2), {{"Paracetamol", "medicine", 1, 2000}}});
  Seed({counter, -1, "paid", "pharmacy", LocalAt(0, 3), {{"Paracetamol", "medicine", 2, 2000}}});

  json::Value rev = GetJSON("/api/revenue?period=today");
  // 10,000 + 2,000 + two pieces at 2,000 make 16,000. All three bills count as money and as bills,
  // while the patient counts stay at 1.
  EXPECT_EQ(IntAt(rev, "collectedPaise"), 16000);
  EXPECT_EQ(IntAt(rev, "patients"), 1);
  ASSERT_EQ(At(rev, "byDoctor").items().size(), 1u);
  EXPECT_EQ(TextAt(At(rev, "byDoctor").items()[0], "name"), "Registration only");
  // The count beside a doctor's name leaves the counter record out too: three bills without a
  // visit, but one person.
  EXPECT_EQ(IntAt(At(rev, "byDoctor").items()[0], "count"), 1);

  json::Value board = GetJSON("/api/dashboard");
  const json::Value& today = At(board, "series").items().back();
  EXPECT_EQ(IntAt(today, "bills"), 3);
  EXPECT_EQ(IntAt(today, "patients"), 1);
}

TEST_P(ReportRouteTest, ExemptionsAndWhatTheirVisitsOwe) {
  int64_t casualty = t->AddVisit(patients[0], "in_service");
  t->Exec("UPDATE visits SET token = 'C-1' WHERE id = ?", {casualty});
  // Writes bills directly because Seed would make a new visit each time, and here several bills
  // must share one. No payment rows are written, so the paid figure has to come from the invoices'
  // own status.
  auto bill = [&](int64_t visit, const std::string& status, int64_t total) {
    t->Exec(
        "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise, paid_at) "
        "VALUES (?, (SELECT patient_id FROM visits WHERE id = ?), ?, ?, ?, ?, ?)",
        {"IN-" + std::to_string(++numbers), visit, visit, status, total, total,
         status == "paid" ? std::optional<std::string>(store::SQLTime(LocalAt(0, 60))) : std::nullopt});
  };
  // The visit's live bills are 30,000 paid and 50,000 pending, so 80,000 is billed. The cancelled
  // 90,000 must show up nowhere.
  bill(casualty, "paid", 30000);
  bill(casualty, "pending_payment", 50000);
  bill(casualty, "cancelled", 90000);
  auto order = [&](int64_t visit, const std::string& what) {
    return Insert(
        "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES (?, 'lab', ?, "
        "'in_queue', ?)",
        {visit, what, store::SQLTime(LocalAt(0, 30))});
  };
  // Without an order the exemption covers the visit and has no item. Without a person it is shown
  // as given by "the system".
  auto exempt = [&](int64_t visit, std::optional<int64_t> ord, std::optional<int64_t> by, int minute,
                    const std::string& note) {
    t->Exec(
        "INSERT INTO gate_exemptions (visit_id, order_id, reason, note, authorised_by, created_at) VALUES "
        "(?, ?, 'casualty', ?, ?, ?)",
        {visit, ord, note, by, store::SQLTime(LocalAt(0, minute))});
  };
  exempt(casualty, std::nullopt, desks[0], 10, "Emergency: treated before billing");
  exempt(casualty, order(casualty, "CBC"), doctors[0], 20, "Emergency: work started before payment");
  exempt(casualty, order(casualty, "X-ray chest"), std::nullopt, 30, "");
  // A visit whose live bills are all paid owes nothing.
  int64_t settled = t->AddVisit(patients[1], "closed");
  bill(settled, "paid", 20000);
  bill(settled, "cancelled", 5000);
  exempt(settled, std::nullopt, desks[1], 5, "");

  json::Value r = GetJSON("/api/system/exemptions");
  const auto& rows = At(r, "exemptions").items();
  ASSERT_EQ(rows.size(), 4u);
  // Three exemptions belong to the same visit, yet its 50,000 is counted once and not three times.
  EXPECT_EQ(IntAt(r, "outstandingPaise"), 50000);
  // The newest comes first: minutes 30, 20 and 10 of the casualty visit, then minute 5 of the
  // settled one.
  EXPECT_EQ(TextAt(rows[0], "item"), "X-ray chest");
  EXPECT_EQ(TextAt(rows[0], "by"), "the system");
  // An empty note is left out of the row altogether. Find is used because At would give null both
  // for a missing key and for a null.
  EXPECT_EQ(rows[0].Find("note"), nullptr);
  EXPECT_EQ(TextAt(rows[1], "by"), "Dr Anand");
  EXPECT_EQ(TextAt(rows[2], "note"), "Emergency: treated before billing");
  EXPECT_EQ(rows[2].Find("item"), nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(TextAt(rows[i], "token"), "C-1");
    EXPECT_EQ(IntAt(rows[i], "billedPaise"), 80000);
    EXPECT_EQ(IntAt(rows[i], "paidPaise"), 30000);
  }
  EXPECT_EQ(rows[3].Find("token"), nullptr);
  EXPECT_EQ(TextAt(rows[3], "when"), timeutil::RFC3339UTC(LocalAt(0, 5)));
}

TEST_P(ReportRouteTest, ServicesTurnaroundSamplesAndCalls) {
  int64_t visit = t->AddVisit(patients[0], "closed");
  int64_t home_visit = t->AddVisit(patients[1], "closed");
  int64_t cancelled_home = t->AddVisit(patients[2], "closed");
  // A visit counts as a home collection through this row, but not when it is cancelled: the
  // cancelled one's 360 minutes are expected under routine work.
  auto home = [&](int64_t v, const std::string& status) {
    t->Exec(
        "INSERT INTO home_collections (patient_id, visit_id, day, slot, address, status) VALUES "
        "((SELECT patient_id FROM visits WHERE id = ?), ?, ?, '07:00', 'MG Road', ?)",
        {v, v, routetest::Day(-1), status});
  };
  home(home_visit, "collected");
  home(cancelled_home, "cancelled");
  // Times are minutes after yesterday's midnight, so released 600 and completed 690 is a span of
  // 90 minutes.
  auto lab = [&](int64_t v, int released, int completed) {
    return Insert(
        "INSERT INTO orders (visit_id, kind, description, status, released_at, completed_at) VALUES "
        "(?, 'lab', 'CBC', 'completed', ?, ?)",
        {v, store::SQLTime(LocalAt(-1, released)), store::SQLTime(LocalAt(-1, completed))});
  };
  lab(visit, 600, 690);
  lab(visit, 600, 720);
  lab(cancelled_home, 600, 960);
  lab(home_visit, 420, 900);
  lab(visit, 600, 590);  // finished before its release: not measured
  t->Exec(
      "INSERT INTO radiology_studies (visit_id, patient_id, modality, description, status, released_at, "
      "reported_at) VALUES (?, ?, 'usg', 'USG abdomen', 'reported', ?, ?)",
      {visit, patients[0], store::SQLTime(LocalAt(-2, 600)), store::SQLTime(LocalAt(-2, 645))});

  // Three rejected out of 40 is 7.5%, which the report rounds to 8.
  for (int i = 0; i < 40; ++i) {
    t->Exec(
        "INSERT INTO lab_samples (number, visit_id, patient_id, status, collected_at) VALUES (?, ?, ?, ?, ?)",
        {"S" + std::to_string(i), visit, patients[0], i < 3 ? "rejected" : "received",
         store::SQLTime(LocalAt(-3, i))});
  }
  int64_t sample = t->Int("SELECT MIN(id) FROM lab_samples");
  int64_t called = lab(visit, 500, 560);
  t->Exec("UPDATE orders SET sample_id = ? WHERE id = ?", {sample, called});
  int64_t analyser = Insert("INSERT INTO analysers (name) VALUES ('Cell counter')", {});
  // The half minute makes rounding visible. The last run before the call came at 08:53:30 and the
  // call at 09:19, which is 25.5 minutes; a run that came in later must not be used.
  for (int minute : {530, 533, 600}) {  // the last came after the call
    t->Exec("INSERT INTO analyser_runs (analyser_id, sample_id, received_at) VALUES (?, ?, ?)",
            {analyser, sample, store::SQLTime(LocalAt(-1, minute) + std::chrono::seconds(30))});
  }
  // This order has no sample, so no analyser run belongs to it. Its call still counts among the
  // critical calls, and its 61 minutes among the routine spans.
  int64_t uncalled = lab(visit, 500, 561);
  auto call = [&](int64_t order, int minute) {
    t->Exec(
        "INSERT INTO critical_calls (order_id, analyte, value, told_whom, told_by, told_at) VALUES "
        "(?, 'K', '6.9', 'Dr Anand', ?, ?)",
        {order, desks[0], store::SQLTime(LocalAt(-1, minute))});
  };
  call(called, 559);
  call(uncalled, 562);

  json::Value r = GetJSON("/api/analytics/services");
  const auto& rows = At(r, "turnaround").items();
  ASSERT_EQ(rows.size(), 3u) << r.Dump();
  EXPECT_EQ(TextAt(rows[0], "service"), "Lab · routine");
  // Routine spans 90, 120 and 360, plus the two critical orders' 60 and 61.
  EXPECT_EQ(IntAt(rows[0], "done"), 5);
  // In order the spans are 60, 61, 90, 120 and 360. The middle one is 90, and nine tenths of five
  // reaches the fifth, 360.
  EXPECT_EQ(IntAt(rows[0], "medianMinutes"), 90);
  EXPECT_EQ(IntAt(rows[0], "ninetyMinutes"), 360);
  EXPECT_EQ(IntAt(rows[0], "targetMinutes"), 240);
  EXPECT_EQ(TextAt(rows[1], "service"), "Lab · home collection");
  EXPECT_EQ(IntAt(rows[1], "medianMinutes"), 480);
  EXPECT_EQ(TextAt(rows[2], "service"), "Ultrasound");
  EXPECT_EQ(IntAt(rows[2], "medianMinutes"), 45);
  EXPECT_EQ(IntAt(r, "samples"), 40);
  EXPECT_EQ(IntAt(r, "rejectedPercent"), 8);
  EXPECT_EQ(IntAt(r, "criticalCalls"), 2);
  EXPECT_EQ(IntAt(r, "criticalWithin"), 25);  // 25.5 minutes, fraction dropped
}

TEST_P(ReportRouteTest, ServicesPackagesModesAgeingAndCohort) {
  auto [first, first_lines] =
      Seed({0, 0, "paid", "reception", LocalAt(-2, 600), {{"Health check", "package", 1, 100000}}, "cash"});
  auto [second, second_lines] =
      Seed({1, 0, "paid", "reception", LocalAt(-1, 600), {{"Health check", "package", 1, 60000}}, "upi"});
  auto [third, third_lines] =
      Seed({2, -1, "paid", "reception", LocalAt(-1, 700), {{"Fever panel", "package", 1, 0}}});
  (void)first;
  (void)second;
  (void)third;
  int64_t package = Insert("INSERT INTO packages (code, name) VALUES ('HC', 'Health check')", {});
  // All three lines point to one package, yet the report lists two names. The rows therefore go by
  // what the line was called when sold.
  for (int64_t line : {first_lines[0], second_lines[0], third_lines[0]}) {
    t->Exec("UPDATE invoice_items SET package_id = ? WHERE id = ?", {package, line});
  }
  int64_t visit = t->AddVisit(patients[0], "closed");
  // The parts of a package are tied to it by the invoice line. Each is released when the first
  // bill was paid, so a finishing minute can be read against 600.
  auto piece = [&](int64_t line, const std::string& what, const std::string& status,
                   std::optional<Time> done) {
    t->Exec(
        "INSERT INTO orders (visit_id, invoice_item_id, kind, description, status, released_at, "
        "completed_at) "
        "VALUES (?, ?, 'lab', ?, ?, ?, ?)",
        {visit, line, what, status, store::SQLTime(LocalAt(-2, 600)),
         done ? std::optional<std::string>(store::SQLTime(*done)) : std::nullopt});
  };
  // The first package is finished: its last part is the X-ray taken at minute 900, 300 after 600.
  // The cancelled sugar test does not hold it open.
  piece(first_lines[0], "Lipid profile", "completed", LocalAt(-2, 800));
  piece(first_lines[0], "Sugar", "cancelled", std::nullopt);
  t->Exec(
      "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, modality, description, status, "
      "released_at, taken_at) VALUES (?, ?, ?, 'xray', 'X-ray chest', 'done', ?, ?)",
      {visit, patients[0], first_lines[0], store::SQLTime(LocalAt(-2, 600)),
       store::SQLTime(LocalAt(-2, 900))});
  // One part still in the queue leaves the second package unfinished, and the report names that
  // part as the one waited for.
  piece(second_lines[0], "Lipid profile", "in_queue", std::nullopt);
  piece(second_lines[0], "Sugar", "completed", LocalAt(-1, 650));

  // Company accounts: a month five months back owing 12,000, this month owing
  // 3,000, and a month paid in full.
  int64_t payer = Insert("INSERT INTO payers (name) VALUES ('Acme Mills')", {});
  Date today = timeutil::LocalDate(Clock::System().Now());
  // Counts back from the first of the month, since going back from the 31st could land on a day
  // the month does not have. The first seven characters of the date are its year and month.
  auto month = [&](int back) {
    return Date{today.year, today.month, 1}.Add(0, -back, 0).String().substr(0, 7);
  };
  // The bill is paid 200 days back, outside the period, so it does not disturb the shares by mode.
  // Its age as a debt comes from account_month, which is set separately.
  auto account = [&](const std::string& m, int64_t total) {
    auto [bill, lines] = Seed({3,
                               -1,
                               "paid",
                               "reception",
                               LocalAt(-200, 600),
                               {{"Consultation", "consultation", 1, total}},
                               "account"});
    (void)lines;
    t->Exec("UPDATE invoices SET payer_id = ?, account_month = ? WHERE id = ?", {payer, m, bill});
  };
  account(month(5), 20000);
  account(month(0), 3000);
  account(month(2), 5000);
  auto receipt = [&](const std::string& m, int64_t paise, int64_t tds) {
    t->Exec(
        "INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, received_on, "
        "recorded_by) "
        "VALUES (?, ?, ?, ?, 'neft', ?, ?)",
        {payer, m, paise, tds, routetest::Day(0), desks[0]});
  };
  // The tax held back settles the debt as well: 20,000 less 7,000 received and 1,000 deducted
  // leaves 12,000. The month two back is met in full and must add nothing.
  receipt(month(5), 7000, 1000);
  receipt(month(2), 5000, 0);

  json::Value r = GetJSON("/api/analytics/services");
  const auto& packages = At(r, "packages").items();
  ASSERT_EQ(packages.size(), 2u) << r.Dump();
  EXPECT_EQ(TextAt(packages[0], "name"), "Fever panel");
  // The fever panel has no parts to wait for, so it counts as finished at once, in 0 minutes.
  EXPECT_EQ(IntAt(packages[0], "finished"), 1);
  EXPECT_EQ(IntAt(packages[0], "tookMinutes"), 0);
  EXPECT_EQ(packages[0].Find("unfinished"), nullptr);
  EXPECT_EQ(TextAt(packages[1], "name"), "Health check");
  EXPECT_EQ(IntAt(packages[1], "sold"), 2);
  EXPECT_EQ(IntAt(packages[1], "finished"), 1);
  EXPECT_EQ(IntAt(packages[1], "tookMinutes"), 300);
  EXPECT_EQ(TextAt(packages[1], "unfinished"), "1 unfinished: 1 waiting for the Lipid profile");

  // Payments of the period: 100,000 cash and 60,000 UPI.
  std::map<std::string, int64_t> modes;
  for (const auto& [k, v] : At(r, "modes").members()) modes[k] = *v.AsInt();
  // 100,000 of 160,000 is 62.5% and 60,000 is 37.5%. Each is rounded up by itself, so the two add
  // up to 101.
  EXPECT_EQ(modes, (std::map<std::string, int64_t>{{"cash", 63}, {"upi", 38}}));

  const auto& owed = At(r, "owed").items();
  ASSERT_EQ(owed.size(), 1u);
  EXPECT_EQ(TextAt(owed[0], "payer"), "Acme Mills");
  std::vector<int64_t> bands;
  for (const auto& b : At(owed[0], "bandsPaise").items()) bands.push_back(*b.AsInt());
  // The bands run from the newest debt to the oldest: this month's 3,000 first, the 12,000 of five
  // months ago last.
  EXPECT_EQ(bands, (std::vector<int64_t>{3000, 0, 0, 12000}));
  EXPECT_EQ(IntAt(owed[0], "totalPaise"), 15000);

  json::Value dec = GetJSON("/api/analytics/services?period=custom&from=2026-12-01&to=2026-12-30");
  // The cohort is the asked period moved back 90 days: 1 December becomes 2 September and 30
  // December becomes 1 October.
  EXPECT_EQ(TextAt(dec, "cohort"), "2 Sep to 1 Oct");
  EXPECT_EQ(TextAt(dec, "period"), "1 Dec to 30 Dec 2026");
}

// A doctor of the speciality seeing at most limit patients a session (0: no
// limit).
int64_t AddDoctor(TestDB& t, const std::string& name, const std::string& speciality, int limit) {
  int64_t id = t.AddStaff(name, "doctor");
  // SetUp dates back only the staff who exist by then. A doctor added later needs the same, or
  // sessions before today would not count as theirs.
  t.Exec("UPDATE staff SET speciality = ?, session_limit = ?, created_at = ? WHERE id = ?",
         {speciality, limit, store::SQLTime(LocalAt(-400, 0)), id});
  return id;
}

// A doctor added yesterday had no sessions before: the last 30 days plan
// and hold only yesterday's and today's, in the owner's report and the
// doctor's own.
TEST_P(ReportRouteTest, SessionsCountFromTheDayTheDoctorWasAdded) {
  // The two seeded doctors are switched off so that the report lists only the doctors under test.
  t->Exec("UPDATE staff SET active = 0 WHERE id IN (?, ?)", {doctors[0], doctors[1]});
  const int64_t nisha = AddDoctor(*t, "Dr Nisha", "", 0);
  // Added at 17:00, yet the whole of yesterday counts: two days of two sessions make 4. What
  // matters is the day and not the hour.
  t->Exec("UPDATE staff SET created_at = ? WHERE id = ?", {store::SQLTime(LocalAt(-1, 17 * 60)), nisha});
  const int64_t old_hand = AddDoctor(*t, "Dr Old", "", 0);

  json::Value r = GetJSON("/api/analytics/doctors?period=30days");
  std::map<std::string, json::Value> rows;
  for (const auto& row : At(r, "doctors").items()) rows[TextAt(row, "name")] = row;
  ASSERT_EQ(rows.size(), 2u);
  // The default clinic hours hold two sessions a day.
  EXPECT_EQ(IntAt(rows["Dr Nisha"], "sessionsPlanned"), 4);
  EXPECT_EQ(IntAt(rows["Dr Nisha"], "sessionsHeld"), 4);
  EXPECT_EQ(At(rows["Dr Nisha"], "days").items().size(), 2u);
  // The older doctor has the full 30 days of two sessions, 60, and with the newcomer's 4 the
  // clinic planned 64.
  EXPECT_EQ(IntAt(rows["Dr Old"], "sessionsPlanned"), 60);
  EXPECT_EQ(IntAt(r, "sessionsPlanned"), 64);

  json::Value own = Parse(Get(routetest::SessionCookie(*t, nisha), "/api/analytics/me").body);
  ASSERT_EQ(At(own, "doctors").items().size(), 1u);
  EXPECT_EQ(IntAt(At(own, "doctors").items()[0], "sessionsPlanned"), 4);
  (void)old_hand;
}

// Three doctors over five past days of the default clinic hours (two
// sessions a day): one limited to 20 a session, one without a limit in the
// same speciality, and one with leave, waits, bookings and follow-ups.
TEST_P(ReportRouteTest, DoctorsSessionsPatientsAndInsights) {
  const int64_t kavya = AddDoctor(*t, "Dr Kavya", "Cardiology", 20);
  const int64_t lal = AddDoctor(*t, "Dr Lal", "Cardiology", 0);
  const int64_t mohan = AddDoctor(*t, "Dr Mohan", "", 0);
  // The seeded doctors see nobody; they only add their sessions.
  t->Exec("UPDATE staff SET active = 0 WHERE id IN (?, ?)", {doctors[0], doctors[1]});

  // The wait is the time from arrival at 10:00 to the call, in seconds. Visits made without it
  // have no wait at all, so they stay out of the waiting figures.
  auto visit = [&](int64_t patient, int64_t doc, int day, std::optional<int> waited = {}) {
    int64_t v = t->AddVisit(patient, "closed", routetest::Day(day), doc);
    if (waited) {
      t->Exec("UPDATE visits SET arrived_at = ?, called_at = ? WHERE id = ?",
              {store::SQLTime(LocalAt(day, 600)),
               store::SQLTime(LocalAt(day, 600) + std::chrono::seconds(*waited)), v});
    }
    return v;
  };
  const int64_t regular = patients[0];
  visit(regular, lal, -30);  // seen long before: never new again
  // The visits are dealt evenly over the five days: 30 a day for Dr Kavya and, below, 16 a day for
  // Dr Lal.
  for (int i = 0; i < 150; ++i) visit(regular, kavya, -5 + i % 5);
  for (int i = 0; i < 80; ++i) visit(regular, lal, -5 + i % 5);
  // A first-ever visit to two doctors on one day is one new patient.
  const int64_t nila = t->AddPatient("Nila");
  // The report may credit her to either doctor, so the check further down adds up both doctors'
  // new patients and does not name one.
  visit(nila, kavya, -3);
  visit(nila, mohan, -3);
  // In minutes these are 10, 20, 31 and 40. The median lies between 20 and 31, at 25.5.
  for (int seconds : {600, 1200, 1860, 2400}) visit(regular, mohan, -4, seconds);

  // A morning leave takes one of the day's two sessions and a whole day takes both, so the two
  // leaves cost 3 of 10.
  auto leave = [&](int day, const std::string& part, Time marked) {
    t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, created_at) VALUES (?, ?, ?, ?, ?)",
            {mohan, routetest::Day(day), routetest::Day(day), part, store::SQLTime(marked)});
  };
  leave(-3, "morning", LocalAt(-4, 10 * 60));  // the day before: short notice
  leave(-2, "day", LocalAt(-4, -60));          // 23:00 two days before: not
  // A leave that was taken back loses no session, so yesterday must still count as held.
  t->Exec(
      "INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, removed_at) VALUES (?, ?, ?, 'day', ?)",
      {mohan, routetest::Day(-1), routetest::Day(-1), store::SQLTime(LocalAt(-6, 0))});

  for (int i = 0; i < 12; ++i) {
    // Two of the twelve bookings were missed, 16.7%, shown as 17. The slots are only labels that
    // differ from each other.
    t->Exec(
        "INSERT INTO appointments (patient_id, doctor_id, day, slot, status) VALUES (?, ?, ?, ?, ?)",
        {regular, mohan, routetest::Day(-5 + i % 5), "1" + std::to_string(i), i < 2 ? "no_show" : "arrived"});
  }
  // Follow-ups due four days ago: one back on the seventh day after, one on
  // the eighth.
  for (int back : {7, 8}) {
    // The visits back fall three and four days from now, outside the asked period, so they add
    // nothing to its patients. Only the seventh day still counts as coming back: one of two, 50%.
    int64_t p = t->AddPatient("Follow " + std::to_string(back));
    int64_t v = visit(p, mohan, -5);
    t->Exec("INSERT INTO consultations (visit_id, doctor_id, review_on) VALUES (?, ?, ?)",
            {v, mohan, routetest::Day(-4)});
    visit(p, mohan, -4 + back);
  }
  // A paid consultation on Dr Kavya's visit, with no payout terms.
  auto [bill, lines] =
      Seed({1, -1, "paid", "reception", LocalAt(-2, 600), {{"Consultation", "consultation", 1, 50000}}});
  (void)lines;
  // Seed is given no doctor and the bill is then tied to a visit made here, because that visit
  // must have a chosen day.
  t->Exec("UPDATE invoices SET visit_id = ? WHERE id = ?", {visit(patients[1], kavya, -2), bill});

  json::Value r = GetJSON("/api/analytics/doctors?period=custom&from=" + routetest::Day(-5) +
                          "&to=" + routetest::Day(-1));
  std::map<std::string, json::Value> rows;
  for (const auto& row : At(r, "doctors").items()) rows[TextAt(row, "name")] = row;
  ASSERT_EQ(rows.size(), 3u) << r.Dump();
  const json::Value& k = rows["Dr Kavya"];
  EXPECT_EQ(IntAt(k, "sessionsHeld"), 10);
  // 150 visits of the regular patient, Nila's one and the one billed above.
  EXPECT_EQ(IntAt(k, "patients"), 152);
  EXPECT_EQ(IntAt(k, "capacity"), 76);  // 152 of 20 x 10
  EXPECT_EQ(IntAt(k, "collectedPaise"), 50000);
  EXPECT_EQ(IntAt(k, "keepsPaise"), 50000);
  EXPECT_TRUE(At(k, "noTerms").boolean());
  // Without a session limit there is nothing to fill, which is told as -1 and not as 0%.
  EXPECT_EQ(IntAt(rows["Dr Lal"], "capacity"), -1);
  // New: Nila once for both doctors, Babu, and the two follow-up patients.
  EXPECT_EQ(IntAt(k, "new") + IntAt(rows["Dr Mohan"], "new"), 4);

  const json::Value& m = rows["Dr Mohan"];
  EXPECT_EQ(IntAt(m, "sessionsPlanned"), 10);
  // Ten planned sessions less the one morning and the one whole day leave 7.
  EXPECT_EQ(IntAt(m, "sessionsHeld"), 7);
  EXPECT_EQ(IntAt(m, "lostToLeave"), 3);
  EXPECT_EQ(IntAt(m, "shortNotice"), 1);
  EXPECT_EQ(IntAt(m, "waitMinutes"), 26);  // 10, 20, 31, 40: 25.5 rounded up
  EXPECT_EQ(IntAt(m, "noShow"), 17);
  std::map<std::string, json::Value> days;
  for (const auto& d : At(m, "days").items()) days[TextAt(d, "day")] = d;
  EXPECT_EQ(days.size(), 5u);
  // A single day shows 40, the highest of its four waits, while the doctor's own row shows the
  // median.
  EXPECT_EQ(IntAt(days[routetest::Day(-4)], "waitMinutes"), 40);
  EXPECT_EQ(IntAt(days[routetest::Day(-3)], "held"), 1);
  EXPECT_EQ(IntAt(days[routetest::Day(-2)], "held"), 0);

  EXPECT_EQ(IntAt(r, "sessionsPlanned"), 30);
  // Only doctors with a limit enter the clinic's figure. Dr Lal's 80 visits would otherwise push
  // it above 76.
  EXPECT_EQ(IntAt(r, "capacity"), 76);
  EXPECT_EQ(IntAt(r, "capacityChange"), 76);  // the five days before: sessions, nobody seen
  EXPECT_EQ(IntAt(r, "followUpsDue"), 2);
  EXPECT_EQ(IntAt(r, "cameBack"), 50);
  EXPECT_EQ(TextAt(r, "previous"), "Previous " + TextAt(r, "period"));

  const auto& specs = At(r, "specialities").items();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(TextAt(specs[0], "name"), "Cardiology");
  // Patients are added up over both cardiologists, while the capacity beside them still rests on
  // the one with a limit.
  EXPECT_EQ(IntAt(specs[0], "patients"), 152 + 80);
  EXPECT_EQ(IntAt(specs[0], "capacity"), 76);
  EXPECT_EQ(specs[0].Find("doctorId"), nullptr);
  EXPECT_EQ(TextAt(specs[1], "name"), "General");
  ASSERT_EQ(At(r, "insights").items().size(), 1u);
  EXPECT_EQ(At(r, "insights").items()[0].text(),
            "17% of Dr Mohan's booked patients did not come. A reminder the evening before may help.");

  // Days after today are neither planned nor held.
  json::Value ahead =
      GetJSON("/api/analytics/doctors?period=custom&from=" + routetest::Day(-1) + "&to=" + routetest::Day(5));
  // Of the seven days asked for only yesterday and today have come, and two sessions on each make
  // 4.
  for (const auto& row : At(ahead, "doctors").items())
    EXPECT_EQ(IntAt(row, "sessionsPlanned"), 4) << TextAt(row, "name");

  // A doctor's own report: their row only, without money.
  auto mine = Get(routetest::SessionCookie(*t, kavya), "/api/analytics/me?period=year");
  ASSERT_EQ(mine.status, 200) << mine.body;
  json::Value own = Parse(mine.body);
  ASSERT_EQ(At(own, "doctors").items().size(), 1u);
  // The period asked for in the query is not followed here: a doctor's own report stays at the
  // last 30 days.
  EXPECT_EQ(TextAt(own, "period"), "Last 30 days");
  EXPECT_EQ(IntAt(At(own, "doctors").items()[0], "collectedPaise"), 0);
  EXPECT_EQ(IntAt(At(own, "doctors").items()[0], "patients"), 152);
  // The parts that speak of other doctors are null, not empty lists.
  EXPECT_TRUE(At(own, "specialities").is_null());
  EXPECT_TRUE(At(own, "insights").is_null());
  EXPECT_EQ(Get(routetest::SessionCookie(*t, desks[0]), "/api/analytics/me").status, 403);
  EXPECT_TRUE(At(GetJSON("/api/analytics/me"), "doctors").items().empty());  // the owner is no doctor
}

// The rules the seeded clinic above does not reach: a full doctor with long
// waits, sessions lost at short notice, a salaried doctor's money, the wait
// against the period before, specialities in byte order, and the owner's
// gate on everyone's figures.
TEST_P(ReportRouteTest, DoctorsFullLostAtShortNoticeAndSalaried) {
  const int64_t full = AddDoctor(*t, "Dr Full", "ENT", 2);
  // The small first letter is deliberate: in byte order "dermatology" comes after any name that
  // starts with a capital.
  const int64_t away = AddDoctor(*t, "Dr Away", "dermatology", 0);
  auto visit = [&](int64_t doc, int day, int waited_minutes) {
    int64_t v = t->AddVisit(patients[0], "closed", routetest::Day(day), doc);
    t->Exec("UPDATE visits SET arrived_at = ?, called_at = ? WHERE id = ?",
            {store::SQLTime(LocalAt(day, 600)),
             store::SQLTime(LocalAt(day, 600) + std::chrono::minutes(waited_minutes)), v});
    return v;
  };
  // Three days of two sessions each, four patients a day waiting 45 minutes;
  // the three days before, one patient a day waiting 30.
  for (int day = -3; day <= -1; ++day) {
    // Twelve visits in three days, and the billed one below makes 13. Against 2 patients in each
    // of 6 sessions that is 108%, which shows the figure is not cut off at 100.
    for (int i = 0; i < 4; ++i) visit(full, day, 45);
    // The three days before hold 3 visits for 12 places, 25%, with a wait of 30 minutes. The
    // changes are measured from there: 108 - 25 and 45 - 30.
    visit(full, day - 3, 30);
    // Each leave is marked at 08:00 on the day itself, so both sessions of all three days are lost
    // at short notice, 6 in total.
    t->Exec("INSERT INTO doctor_leave (doctor_id, from_day, to_day, part, created_at) VALUES (?, ?, ?, 'day', ?)",
            {away, routetest::Day(day), routetest::Day(day), store::SQLTime(LocalAt(day, 8 * 60))});
  }
  t->Exec("INSERT INTO payout_rules (doctor_id, starts_on, salaried) VALUES (?, '2020-01-01', 1)", {full});
  auto [bill, lines] =
      Seed({1, -1, "paid", "reception", LocalAt(-2, 700), {{"Consultation", "consultation", 1, 40000}}});
  (void)lines;
  t->Exec("UPDATE invoices SET visit_id = ? WHERE id = ?", {visit(full, -2, 45), bill});

  json::Value r = GetJSON("/api/analytics/doctors?period=custom&from=" + routetest::Day(-3) +
                          "&to=" + routetest::Day(-1));
  std::map<std::string, json::Value> rows;
  for (const auto& row : At(r, "doctors").items()) rows[TextAt(row, "name")] = row;
  const json::Value& f = rows["Dr Full"];
  EXPECT_EQ(IntAt(f, "capacity"), 108);  // 13 of 2 x 6
  EXPECT_EQ(IntAt(f, "waitMinutes"), 45);
  EXPECT_EQ(IntAt(f, "collectedPaise"), 40000);
  // A salaried doctor gets no share of a bill, so both money figures stay 0 although 40,000 was
  // collected. That is not the same as having no terms, which is checked below.
  EXPECT_EQ(IntAt(f, "paidOutPaise"), 0);
  EXPECT_EQ(IntAt(f, "keepsPaise"), 0);
  EXPECT_TRUE(At(f, "salaried").boolean());
  EXPECT_FALSE(At(f, "noTerms").boolean());
  EXPECT_EQ(IntAt(rows["Dr Away"], "sessionsHeld"), 0);
  EXPECT_EQ(IntAt(rows["Dr Away"], "shortNotice"), 6);
  EXPECT_EQ(IntAt(r, "waitChange"), 15);
  EXPECT_EQ(IntAt(r, "capacityChange"), 108 - 25);  // 3 of 2 x 6 before

  std::vector<std::string> specs;
  for (const auto& s : At(r, "specialities").items()) specs.push_back(TextAt(s, "name"));
  // "General" comes from the two seeded doctors, who are still active here and have no speciality.
  EXPECT_EQ(specs, (std::vector<std::string>{"ENT", "General", "dermatology"}));
  std::vector<std::string> insights;
  for (const auto& s : At(r, "insights").items()) insights.push_back(s.text());
  EXPECT_EQ(insights, (std::vector<std::string>{
                          "6 of Dr Away's sessions were lost at short notice.",
                          "Dr Full is full every session and patients wait 45 minutes. A second session, or "
                          "longer appointments, would be worth asking about."}));

  const std::string full_cookie = routetest::SessionCookie(*t, full);
  // The report on everyone is refused even to a doctor who appears in it; /api/analytics/me is
  // their way in.
  EXPECT_EQ(Get(full_cookie, "/api/analytics/doctors").status, 403);

  // Their own reports: the flags as computed, no money, and without a
  // session limit no capacity to compare.
  auto own = [&](const std::string& cookie) {
    auto res = Get(cookie, "/api/analytics/me");
    EXPECT_EQ(res.status, 200) << res.body;
    return Parse(res.body);
  };
  json::Value mine = own(full_cookie);
  EXPECT_TRUE(At(At(mine, "doctors").items().at(0), "salaried").boolean());
  EXPECT_EQ(IntAt(At(mine, "doctors").items().at(0), "collectedPaise"), 0);
  json::Value theirs = own(routetest::SessionCookie(*t, away));
  EXPECT_EQ(IntAt(theirs, "capacity"), -1);
  // With -1 on both sides there is no change to speak of, so 0 is expected.
  EXPECT_EQ(IntAt(theirs, "capacityChange"), 0);
  EXPECT_EQ(IntAt(theirs, "shortNotice"), 6);
}

// New patients of the last 30 days by how they came, and the cohort of 90
// days earlier: one back on the 90th day, one a day too late.
TEST_P(ReportRouteTest, ServicesNewPatientsSourcesAndCameBack) {
  auto referrer = [&](const std::string& name) {
    return Insert("INSERT INTO referrers (kind, name, place) VALUES ('doctor', ?, 'Pune')", {name});
  };
  const int64_t kale = referrer("Dr Kale"), joshi = referrer("Dr Joshi");
  patients.push_back(t->AddPatient("Esha"));
  // Sets how the patient came and then gives one visit for each day listed. The earliest visit
  // decides whether the patient is new in the period or belongs to the earlier cohort.
  auto came = [&](int p, const std::string& kind, std::optional<int64_t> by, std::vector<int> days) {
    t->Exec("UPDATE patients SET came_through = ?, referrer_id = ? WHERE id = ?", {kind, by, patients[p]});
    for (int d : days) t->AddVisit(patients[p], "closed", routetest::Day(d));
  };
  came(0, "doctor", kale, {-5, -2});
  came(1, "doctor", joshi, {-10});
  // The 30 days reach back to 29 days ago, so this first visit is the earliest that still counts
  // as new.
  came(2, "", std::nullopt, {-29});
  came(3, "walk_in", std::nullopt, {-100, -10});  // cohort, back after 90 days
  came(4, "camp", std::nullopt, {-119, -28});     // cohort, back after 91 days
  // A cancelled visit is no first visit. If it counted, this patient would have started 125 days
  // ago, before the cohort's first day, and the share that came back would be 100 instead of 50.
  t->AddVisit(patients[4], "cancelled", routetest::Day(-125));

  json::Value r = GetJSON("/api/analytics/services");
  EXPECT_EQ(IntAt(r, "new"), 3);
  std::map<std::string, int64_t> sources;
  for (const auto& [k, v] : At(r, "sources").members()) sources[k] = *v.AsInt();
  // Only the three new patients appear here. The walk-in and the camp patient came long before, so
  // their sources are missing instead of being listed with 0.
  EXPECT_EQ(sources, (std::map<std::string, int64_t>{{"", 1}, {"doctor", 2}}));
  EXPECT_EQ(IntAt(r, "cameBack"), 50);
  const Date today = timeutil::LocalDate(Clock::System().Now());
  EXPECT_EQ(TextAt(r, "cohort"),
            timeutil::Format(timeutil::LocalMidnight(today.Add(0, 0, -119)), "2 Jan") + " to " +
                timeutil::Format(timeutil::LocalMidnight(today.Add(0, 0, -90)), "2 Jan"));
  EXPECT_EQ(Get(routetest::SessionCookie(*t, doctors[0]), "/api/analytics/services").status, 403);
}

// Past 200 exemptions only the newest 200 are listed, and only their visits
// count towards what is owed; rows written in one second come newest first.
TEST_P(ReportRouteTest, ExemptionsStopAtTheNewest200) {
  // An open visit with one unpaid bill, which is what an exemption's visit owes.
  auto owing = [&](int p, int64_t total) {
    int64_t visit = t->AddVisit(patients[p], "in_service");
    t->Exec(
        "INSERT INTO invoices (number, patient_id, visit_id, status, subtotal_paise, total_paise) "
        "VALUES (?, ?, ?, 'pending_payment', ?, ?)",
        {"IN-" + std::to_string(++numbers), patients[p], visit, total, total});
    return visit;
  };
  const int64_t oldest = owing(0, 10000), busy = owing(1, 7000);
  auto exempt = [&](int64_t visit, Time at, std::optional<int64_t> order) {
    t->Exec(
        "INSERT INTO gate_exemptions (visit_id, order_id, reason, created_at) VALUES (?, ?, 'casualty', ?)",
        {visit, order, store::SQLTime(at)});
  };
  // This exemption is the oldest of 201, so it is the one cut off, and its visit's 10,000 must
  // leave the total with it.
  exempt(oldest, LocalAt(-2, 0), std::nullopt);
  for (int i = 0; i < 198; ++i) exempt(busy, LocalAt(-1, i), std::nullopt);
  // Both are written at the same moment. The one inserted last has to come first, so ties cannot
  // be left to the database's own order.
  for (const char* what : {"CBC", "ECG"}) {
    int64_t order =
        Insert("INSERT INTO orders (visit_id, kind, description, status) VALUES (?, 'lab', ?, 'cancelled')",
               {busy, std::string(what)});
    exempt(busy, LocalAt(0, 0), order);
  }

  json::Value r = GetJSON("/api/system/exemptions");
  const auto& rows = At(r, "exemptions").items();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(TextAt(rows[0], "item"), "ECG");
  EXPECT_EQ(TextAt(rows[1], "item"), "CBC");
  EXPECT_EQ(TextAt(rows[199], "when"), timeutil::RFC3339UTC(LocalAt(-1, 0)));
  // The busy visit has 200 listed exemptions but owes its 7,000 once.
  EXPECT_EQ(IntAt(r, "outstandingPaise"), 7000);
}

// A source that refunds outweigh (an outside line paid earlier, refunded
// today) is left out of the list but still lowers the total the others'
// shares are taken of; a period without paid bills still shows what is
// unpaid; the dashboard's money is kept money while its average bill counts
// what the bills came to.
TEST_P(ReportRouteTest, RefundsOutweighingASourceAndAnEmptyPeriod) {
  auto [old_bill, old_lines] =
      Seed({3, -1, "paid", "reception", LocalAt(-3, 10 * 60), {{"Ambulance", "outside", 1, 10000}}});
  Refund(old_bill, old_lines[0], 10000, LocalAt(0, 13 * 60));
  Seed({0, -1, "paid", "pharmacy", LocalAt(0, 9 * 60), {{"Paracetamol", "medicine", 1, 75000, 5000}}});
  Seed({1, -1, "paid", "reception", LocalAt(0, 10 * 60), {{"CBC", "lab", 1, 40000}}});
  Seed({2, -1, "pending_payment", "reception", LocalAt(-2, 9 * 60), {{"Consultation", "consultation", 1, 3000}}});

  json::Value rev = GetJSON("/api/revenue");
  std::vector<std::tuple<std::string, int64_t, double>> sources;
  for (const auto& s : At(rev, "sources").items())
    sources.emplace_back(TextAt(s, "source"), IntAt(s, "amountPaise"), Num(s, "percent"));
  // The shares are taken of 70,000 + 40,000 - 10,000 = 100,000, so the two listed come to 110%.
  // The source at -10,000 is missing from the list.
  EXPECT_EQ(sources, (std::vector<std::tuple<std::string, int64_t, double>>{{"pharmacy", 70000, 70.0},
                                                                            {"lab", 40000, 40.0}}));
  EXPECT_EQ(IntAt(rev, "collectedPaise"), 110000);
  EXPECT_EQ(IntAt(rev, "refundedPaise"), 10000);
  EXPECT_EQ(IntAt(rev, "keptPaise"), 100000);
  EXPECT_EQ(IntAt(rev, "pharmacyRevenuePaise"), 70000);

  // No bill was paid or refunded yesterday. The 3,000 still shows because it is unpaid now, though
  // its bill is from the day before that.
  json::Value quiet = GetJSON("/api/revenue?period=yesterday");
  for (const char* key : {"collectedPaise", "patients", "discountsPaise", "refundedPaise", "keptPaise"})
    EXPECT_EQ(IntAt(quiet, key), 0) << key;
  for (const char* key : {"sources", "byDoctor", "byTill", "payments"})
    EXPECT_TRUE(At(quiet, key).is_array() && At(quiet, key).items().empty()) << key;
  EXPECT_TRUE(At(quiet, "byMode").is_object() && At(quiet, "byMode").members().empty());
  EXPECT_EQ(IntAt(quiet, "outstandingPaise"), 3000);
  EXPECT_EQ(IntAt(quiet, "outstandingCount"), 1);

  json::Value board = GetJSON("/api/dashboard?period=today");
  // The same key means different things on the two pages: the dashboard has already taken off the
  // refund, while the revenue page gives 110,000 and the refund beside it.
  EXPECT_EQ(IntAt(board, "collectedPaise"), 100000);
  EXPECT_EQ(IntAt(board, "refundedPaise"), 10000);
  EXPECT_DOUBLE_EQ(Num(At(board, "collectedChange"), "value"), 100000);
  // 110,000 over two patients; with the refund taken off it would be 50,000.
  EXPECT_DOUBLE_EQ(Num(At(board, "averageBill"), "value"), 55000);
  // 5,000 was given away on a price of 110,000 + 5,000, about 4.3%. The refund plays no part in
  // this share.
  EXPECT_DOUBLE_EQ(Num(At(board, "discountShare"), "value"), 5000.0 / 115000 * 100);
  EXPECT_EQ(IntAt(board, "outstandingPaise"), 3000);
}

INSTANTIATE_TEST_SUITE_P(Engines, ReportRouteTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
