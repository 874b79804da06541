// The reception till's shift summary through the real route, on a SQLite
// file and on PostgreSQL: today's takings by mode and by person, refunds
// and the cash drawer, registrations, what is owed, and the latest
// receipts, with the day cut at local midnight.
#include <gtest/gtest.h>

#include <chrono>

#include "http/route_fixture.h"
#include "service/fixture.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reception/reception.h"
#include "service/reports/analytics.h"

namespace corv::http {
namespace {

using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;
using servicetest::TestDB;

class ShiftRouteTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    d.analytics = std::make_shared<service::Analytics>(t->db);
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    desk_id = t->AddStaff("Rita", "receptionist");
    other_desk_id = t->AddStaff("Meena", "receptionist");
    desk = routetest::SessionCookie(*t, desk_id);
    patient = t->AddPatient("Asha");
  }

  // Local midnight at the start of today, moved by minutes.
  static Time Midnight(int minutes) {
    return timeutil::LocalMidnight(timeutil::LocalDate(Clock::System().Now())) +
           std::chrono::minutes(minutes);
  }
  int64_t Bill(const std::string& till, const std::string& status, int64_t total,
               std::optional<int64_t> visit = {}, Time created = Midnight(60)) {
    t->Exec(
        "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, total_paise, "
        "paid_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"IN-" + std::to_string(++bills), patient, visit, status, till, total, total,
         status == "paid" ? std::optional<std::string>(store::SQLTime(created)) : std::nullopt,
         store::SQLTime(created)});
    return t->Int("SELECT MAX(id) FROM invoices");
  }
  void Pay(int64_t bill, const std::string& mode, int64_t paise, int64_t by, Time at) {
    t->Exec(
        "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by, created_at) VALUES (?, ?, ?, ?, "
        "?)",
        {bill, mode, paise, by, store::SQLTime(at)});
  }
  void Refund(int64_t bill, const std::string& till, const std::string& mode, int64_t paise, Time at) {
    t->Exec(
        "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by, "
        "created_at) VALUES (?, ?, ?, ?, ?, 'mistake', ?, ?, ?)",
        {"CN-" + std::to_string(++bills), bill, till, mode, paise, desk_id, desk_id, store::SQLTime(at)});
  }
  json::Value Shift() {
    auto r = Get(desk, "/api/shift");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }

  std::unique_ptr<TestDB> t;
  int64_t desk_id = 0, other_desk_id = 0, patient = 0;
  std::string desk;
  int bills = 0;
};

TEST_P(ShiftRouteTest, AnEmptyTill) {
  json::Value s = Shift();
  for (const char* key :
       {"collectedPaise", "collectedByYouPaise", "payments", "registered", "tokens", "outstandingPaise",
        "refundedPaise", "refunds", "cashRefundedPaise", "drawerPaise"}) {
    EXPECT_EQ(IntAt(s, key), 0) << key;
  }
  ASSERT_TRUE(s.Find("byMode")->is_object());
  EXPECT_EQ(s.Find("byMode")->Find("cash"), nullptr);
  EXPECT_TRUE(s.Find("recent")->is_null());
}

TEST_P(ShiftRouteTest, TheDaysTakingsRefundsAndDrawer) {
  // ₹500 cash taken by another receptionist, ₹200 of it refunded in cash.
  const int64_t visit = t->AddVisit(patient, "waiting", std::nullopt);
  t->Exec("UPDATE visits SET token = 'T-001' WHERE id = ?", {visit});
  const int64_t cash = Bill("reception", "paid", 50000, visit);
  t->Exec(
      "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
      "VALUES (?, 'Consultation', 'consultation', 1, 50000, 50000)",
      {cash});
  Pay(cash, "cash", 50000, other_desk_id, Midnight(9 * 60));
  Refund(cash, "reception", "cash", 20000, Midnight(10 * 60));
  // A UPI payment of mine; a bill settled on a company account.
  const int64_t upi = Bill("reception", "paid", 15000);
  Pay(upi, "upi", 15000, desk_id, Midnight(11 * 60));
  Refund(upi, "reception", "upi", 5000, Midnight(11 * 60 + 5));
  const int64_t company = Bill("reception", "paid", 70000);
  Pay(company, "account", 70000, desk_id, Midnight(12 * 60));
  // Pharmacy money never shows; nor does yesterday's, even a minute before
  // midnight; a minute after midnight counts.
  const int64_t pharmacy = Bill("pharmacy", "paid", 9900);
  Pay(pharmacy, "cash", 9900, desk_id, Midnight(13 * 60));
  Refund(pharmacy, "pharmacy", "cash", 900, Midnight(13 * 60));
  const int64_t late = Bill("reception", "paid", 2000, std::nullopt, Midnight(-1));
  Pay(late, "cash", 2000, desk_id, Midnight(-1));
  Refund(late, "reception", "cash", 2000, Midnight(-1));
  const int64_t early = Bill("reception", "paid", 3000, std::nullopt, Midnight(1));
  Pay(early, "card", 3000, desk_id, Midnight(1));
  // Still owed: last week's reception bill and today's; not the pharmacy's.
  Bill("reception", "due", 12000, std::nullopt, Midnight(-7 * 24 * 60));
  Bill("reception", "pending_payment", 4000);
  Bill("pharmacy", "pending_payment", 800);
  Bill("reception", "cancelled", 600);
  // Registrations of today, a cancelled one included; yesterday's not.
  t->AddVisit(patient, "cancelled", std::nullopt);
  t->AddVisit(patient, "waiting", timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -1).String());

  json::Value s = Shift();
  EXPECT_EQ(IntAt(s, "collectedPaise"), 50000 + 15000 + 3000);
  EXPECT_EQ(IntAt(s, "payments"), 3);
  EXPECT_EQ(IntAt(s, "collectedByYouPaise"), 15000 + 3000);
  EXPECT_EQ(IntAt(s, "registered"), 2);
  EXPECT_EQ(IntAt(s, "tokens"), 1);
  EXPECT_EQ(IntAt(s, "outstandingPaise"), 16000);
  const json::Value& modes = *s.Find("byMode");
  EXPECT_EQ(IntAt(modes, "cash"), 50000);
  EXPECT_EQ(IntAt(modes, "upi"), 15000);
  EXPECT_EQ(IntAt(modes, "card"), 3000);
  EXPECT_EQ(IntAt(modes, "account"), 70000);
  EXPECT_EQ(IntAt(s, "refundedPaise"), 25000);
  EXPECT_EQ(IntAt(s, "refunds"), 2);
  EXPECT_EQ(IntAt(s, "cashRefundedPaise"), 20000);
  EXPECT_EQ(IntAt(s, "drawerPaise"), 30000);

  // Newest bill first, one row per payment of today, account included.
  const auto& recent = s.Find("recent")->items();
  ASSERT_EQ(recent.size(), 4u);
  EXPECT_EQ(IntAt(recent[0], "invoiceId"), early);
  EXPECT_EQ(IntAt(recent[1], "invoiceId"), company);
  EXPECT_EQ(IntAt(recent[3], "invoiceId"), cash);
  EXPECT_EQ(TextAt(recent[3], "token"), "T-001");
  EXPECT_EQ(TextAt(recent[3], "items"), "Consultation");
  EXPECT_EQ(TextAt(recent[3], "patientName"), "Asha");
  EXPECT_EQ(IntAt(recent[3], "totalPaise"), 50000);
  EXPECT_EQ(TextAt(recent[0], "items", "absent"), "");
}

TEST_P(ShiftRouteTest, MoreCashOutThanInLeavesTheDrawerNegative) {
  const int64_t old = Bill("reception", "paid", 40000, std::nullopt, Midnight(-3 * 24 * 60));
  Refund(old, "reception", "cash", 40000, Midnight(9 * 60));
  json::Value s = Shift();
  EXPECT_EQ(IntAt(s, "drawerPaise"), -40000);
  EXPECT_TRUE(s.Find("recent")->is_null());
}

// Money taken through the routes: each till counts what it took, a pharmacy
// bill paid at the desk in the desk's drawer; each member sees what they
// took themselves beside the till's whole collection.
TEST_P(ShiftRouteTest, EachTillCountsWhatItTookAndEachMemberWhatTheyTook) {
  const int64_t owner_id = t->AddStaff("Olga", "owner", 100, true);
  const int64_t pharmacist_id = t->AddStaff("Pia", "pharmacist");
  const std::string owner = routetest::SessionCookie(*t, owner_id);
  const std::string pharmacist = routetest::SessionCookie(*t, pharmacist_id);
  const std::string other_desk = routetest::SessionCookie(*t, other_desk_id);
  const int64_t med = t->AddMedicine("Cough syrup", 10500, 0);
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
      "VALUES (?, 'C1', '2099-01', 10, 5000, 10500)",
      {med});
  const int64_t batch = t->Int("SELECT id FROM medicine_batches WHERE medicine_id = ?", {med});
  auto dispense = [&](const std::string& by, bool settle) {
    auto r = Post(by, "/api/pharmacy/dispense",
                  "{\"patientId\":" + std::to_string(patient) + ",\"settle\":" + (settle ? "true" : "false") +
                      ",\"payment\":{\"mode\":\"cash\"},\"lines\":[{\"medicineId\":" + std::to_string(med) +
                      ",\"qty\":1,\"batchId\":" + std::to_string(batch) + "}]}");
    EXPECT_EQ(r.status, 200) << r.body;
    return IntAt(Parse(r.body), "id");
  };
  auto pay = [&](const std::string& by, int64_t bill) {
    auto r = Post(by, "/api/billing/invoices/" + std::to_string(bill) + "/pay", "{\"mode\":\"cash\"}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  // Rita takes ₹105 for the pharmacy's bill at the desk and ₹300 for a
  // reception bill; Meena ₹998.50; the owner ₹50 at the desk and ₹105 at
  // the pharmacy counter; the pharmacist ₹105 at the counter.
  const int64_t handed = dispense(pharmacist, false);
  pay(desk, handed);
  pay(desk, Bill("reception", "pending_payment", 30000));
  pay(other_desk, Bill("reception", "pending_payment", 99850));
  pay(owner, Bill("reception", "pending_payment", 5000));
  dispense(owner, true);
  dispense(pharmacist, true);
  // Its refund comes out of the desk's drawer, which took the money.
  const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {handed});
  auto refund = Post(owner, "/api/billing/invoices/" + std::to_string(handed) + "/refund",
                     "{\"reason\":\"medicine_returned\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" +
                         std::to_string(line) + ",\"qty\":1}]}");
  ASSERT_EQ(refund.status, 200) << refund.body;

  const int64_t till = 10500 + 30000 + 99850 + 5000;
  struct Case {
    const char* who;
    std::string cookie;
    int64_t yours;
    std::vector<int64_t> receipts;  // the bills' totals, newest first
  } cases[] = {
      {"Rita", desk, 10500 + 30000, {30000, 10500}},
      {"Meena", other_desk, 99850, {99850}},
      {"the owner", owner, 5000, {5000}},
  };
  for (const Case& c : cases) {
    auto r = Get(c.cookie, "/api/shift");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value s = Parse(r.body);
    EXPECT_EQ(IntAt(s, "collectedPaise"), till) << c.who;
    EXPECT_EQ(IntAt(s, "payments"), 4) << c.who;
    EXPECT_EQ(IntAt(s, "collectedByYouPaise"), c.yours) << c.who;
    EXPECT_EQ(IntAt(*s.Find("byMode"), "cash"), till) << c.who;
    EXPECT_EQ(IntAt(s, "drawerPaise"), till - 10500) << c.who;
    EXPECT_EQ(IntAt(s, "refundedPaise"), 10500) << c.who;
    ASSERT_EQ(s.Find("recent")->items().size(), 4u) << c.who;
    std::vector<int64_t> yours;
    if (!s.Find("yourRecent")->is_null()) {
      for (const auto& row : s.Find("yourRecent")->items()) yours.push_back(IntAt(row, "totalPaise"));
    }
    EXPECT_EQ(yours, c.receipts) << c.who;
  }

  // The owner's count of who took the money: the desk's ₹105 once, at the
  // reception; each counter sale at the pharmacy.
  auto r = Get(owner, "/api/revenue?period=7days");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value revenue = Parse(r.body);
  std::map<std::string, int64_t> by_till;
  for (const auto& row : revenue.Find("byTill")->items()) by_till[TextAt(row, "name")] = IntAt(row, "amountPaise");
  EXPECT_EQ(by_till, (std::map<std::string, int64_t>{{"Meena — reception", 99850},
                                                     {"Olga — pharmacy", 10500},
                                                     {"Olga — reception", 5000},
                                                     {"Pia — pharmacy", 10500},
                                                     {"Rita — reception", 40500}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ShiftRouteTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
