// Money beyond what any clinic bill can hold, through the real router on
// a SQLite file and on PostgreSQL: refused where it comes in, and a row of
// it already stored does not stop the reports over its period from
// answering.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "http/route_fixture.h"
#include "service/appointments/appointments.h"
#include "service/billing/printing.h"
#include "service/billing/reads.h"
#include "service/billing/tax.h"
#include "service/fixture.h"
#include "service/payouts/payouts.h"
#include "service/pharmacy/pharmacy.h"
#include "service/reception/reception.h"
#include "service/reports/analytics.h"
#include "service/reports/performance.h"
#include "service/system/access.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using servicetest::Engine;
using servicetest::TestDB;

// The top of the 64-bit range: adding even 1 to it overflows, so it shows up arithmetic done on an
// amount before its bound is checked.
constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
// The escapes are the UTF-8 bytes of the dash and the rupee sign. The literal is split before "1
// crore" because a hex escape takes in as many hex digits as follow it: joined up, the 1 would
// become part of the last byte.
constexpr char kTooMuch[] =
    "that amount is too large \xE2\x80\x94 no amount here can be above \xE2\x82\xB9"
    "1 crore";

std::string N(int64_t v) { return std::to_string(v); }

class HugeAmountRouteTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  // The services are built in the order they lean on each other: reads before printing, reception
  // before appointments, and performance last, since it takes analytics, appointments and payouts.
  void SetUp() override {
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    // The reports must share the clock that stamps the stored rows below, or period=today would
    // not hold them.
    d.clock = &Clock::System();
    d.access = std::make_shared<service::Access>(t->db);
    d.reads = std::make_shared<service::Reads>(t->db);
    d.printing = std::make_shared<service::Printing>(t->db, d.billing, d.reads);
    d.tax = std::make_shared<service::Tax>(t->db, Clock::System());
    d.analytics = std::make_shared<service::Analytics>(t->db);
    d.reception = std::make_shared<service::Reception>(t->db, d.hub, d.billing);
    d.pharmacy = std::make_shared<service::Pharmacy>(t->db, d.hub, d.billing);
    d.appointments = std::make_shared<service::Appointments>(t->db, d.hub, d.reception);
    d.payouts = std::make_shared<service::Payouts>(t->db, d.hub);
    d.performance = std::make_shared<service::Performance>(t->db, Clock::System(), d.analytics,
                                                           d.appointments, d.payouts);
    // A fatal failure inside Serve only returns from Serve; the wrapper ends SetUp as well. The
    // dependencies are moved away here, so they have to be complete by now.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
    desk_id = t->AddStaff("Rita", "receptionist", 10, true);
    owner = routetest::SessionCookie(*t, owner_id);
    desk = routetest::SessionCookie(*t, desk_id);
    patient = t->AddPatient("Asha");
  }

  // The lines go between the array's brackets as they are: one JSON object, or several joined by
  // commas. The reply comes back unjudged, so a test can expect a refusal.
  testhttp::Reply RaiseAs(const std::string& cookie, const std::string& lines) {
    return Post(cookie, "/api/billing/invoices",
                "{\"patientId\":" + N(patient) + ",\"lines\":[" + lines + "]}");
  }
  // The check is an EXPECT because ASSERT cannot be used in a function that returns a value. After
  // a failure the caller goes on with whatever id the body gave.
  int64_t Raise(const std::string& lines) {
    auto r = RaiseAs(desk, lines);
    EXPECT_EQ(r.status, 200) << r.body;
    return IntAt(Parse(r.body), "id");
  }

  std::unique_ptr<TestDB> t;
  int64_t owner_id = 0, desk_id = 0, patient = 0;
  std::string owner, desk;
};

// The receptionist's way in: an open-price custom line, then its payment.
TEST_P(HugeAmountRouteTest, TheDeskCannotRaiseOrSettleMoneyNoBillCanHold) {
  struct Case {
    std::string what, lines;
  };
  // One crore is 10,000,000 rupees of 100 paise each, so 1,000,000,000 paise. It stays text
  // because it is pasted into the request bodies.
  const std::string one_crore = "1000000000";  // one crore rupees, in paise
  // Each case passes the bound by another road: the price itself, price times quantity, the sum of
  // two lines, and the discount. In the sum case 1,000,000,000 is allowed alone and the second
  // line's 1 paisa tips it over.
  for (const Case& c : std::vector<Case>{
           {"the largest 64-bit price", "{\"description\":\"Dressing\",\"unitPricePaise\":" + N(kHuge) + "}"},
           {"a paisa past one crore rupees", "{\"description\":\"Dressing\",\"unitPricePaise\":1000000001}"},
           {"a sane price times a huge quantity",
            "{\"description\":\"Dressing\",\"unitPricePaise\":100,\"qty\":" + N(kHuge) + "}"},
           {"lines that pass one crore rupees together",
            "{\"description\":\"A\",\"unitPricePaise\":" + one_crore +
                "},{\"description\":\"B\",\"unitPricePaise\":1}"},
           {"a huge line discount",
            "{\"description\":\"A\",\"unitPricePaise\":100,\"discountPaise\":" + N(kHuge) + "}"},
       }) {
    SCOPED_TRACE(c.what);
    auto r = RaiseAs(desk, c.lines);
    EXPECT_EQ(r.status, 400) << r.body;
    // Only the shared words are looked for, as a quantity may be refused in its own wording rather
    // than the one for amounts.
    EXPECT_NE(ErrorOf(r).find("too large"), std::string::npos) << r.body;
  }
  auto r = RaiseAs(desk, "{\"description\":\"Dressing\",\"unitPricePaise\":" + N(kHuge) + "}");
  EXPECT_EQ(ErrorOf(r), kTooMuch);
  // A refusal must leave nothing behind: after six refused requests there is still no invoice row.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), 0);

  // One crore rupees exactly is the most one bill holds.
  const int64_t bill = Raise("{\"description\":\"Dressing\",\"unitPricePaise\":" + one_crore + "}");
  // The same bill meets both refusals, first the cash handed over and then a discount on the whole
  // bill.
  for (const std::string& body :
       {"{\"mode\":\"cash\",\"tenderedPaise\":" + N(kHuge) + "}",
        "{\"mode\":\"cash\",\"invoiceDiscountPaise\":" + N(kHuge) + ",\"discountReason\":\"regular\"}"}) {
    r = Post(desk, "/api/billing/invoices/" + N(bill) + "/pay", body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    EXPECT_EQ(ErrorOf(r), kTooMuch) << body;
  }
  // The refused payments must not have moved the bill on, or the payment of exactly one crore
  // below could not settle it.
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "pending_payment");
  r = Post(desk, "/api/billing/invoices/" + N(bill) + "/pay",
           "{\"mode\":\"cash\",\"tenderedPaise\":" + one_crore + "}");
  EXPECT_EQ(r.status, 200) << r.body;
}

// The other ways money and quantities come in are held to the same bounds.
TEST_P(HugeAmountRouteTest, PricesCostsAndQuantitiesElsewhereKeepToTheBounds) {
  const int64_t medicine = t->AddMedicine("Paracetamol", 500, 0);
  const int64_t supplier = *t->db->InsertID(t->ctx, "INSERT INTO suppliers (name) VALUES ('Medline')");
  // Builds a receipt of one medicine line, so each case can push just the quantity, the cost or
  // the MRP past its bound.
  auto purchase = [&](int64_t qty, int64_t cost, int64_t mrp) {
    return "{\"supplierId\":" + N(supplier) +
           ",\"invoiceNo\":\"INV-1\",\"invoiceDate\":\"2026-01-05\",\"lines\":[{\"medicineId\":" +
           N(medicine) + ",\"batch\":\"B1\",\"expiry\":\"2040-01\",\"qty\":" + N(qty) +
           ",\"costPaise\":" + N(cost) + ",\"mrpPaise\":" + N(mrp) + "}]}";
  };
  const std::string too_many = "that quantity is too large \xE2\x80\x94 no line can hold more than 1,00,000";
  struct Case {
    std::string what, path, body, error;
  };
  // The whole-cost case keeps each number within its own bound: 100,000 pieces at 20,000 paise
  // come to 2,000,000,000, twice the limit. The quantity cases use 100,001, one past the most a
  // line can hold.
  for (const Case& c : std::vector<Case>{
           {"a rate card price", "/api/rate-card",
            "{\"name\":\"Dressing\",\"category\":\"procedure\",\"routesTo\":\"none\",\"resultType\":\"none\","
            "\"ratePaise\":" +
                N(kHuge) + "}",
            kTooMuch},
           {"a stock cost and MRP", "/api/pharmacy/purchases", purchase(1, kHuge, kHuge), kTooMuch},
           {"a receipt's whole cost", "/api/pharmacy/purchases", purchase(100000, 20000, 20000), kTooMuch},
           {"a received quantity", "/api/pharmacy/purchases", purchase(100001, 1, 1), too_many},
           {"a bill line's quantity", "/api/billing/invoices",
            "{\"patientId\":" + N(patient) + ",\"lines\":[{\"medicineId\":" + N(medicine) +
                ",\"qty\":100001}]}",
            too_many},
       }) {
    SCOPED_TRACE(c.what);
    auto r = Post(owner, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM purchases"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM rate_items WHERE name = 'Dressing'"), 0);
  // Both bounds are met exactly: 100,000 pieces at 10,000 paise make 1,000,000,000. This also
  // shows that the refusals above came from the amounts and not from the shape of the request.
  auto r = Post(owner, "/api/pharmacy/purchases", purchase(100000, 10000, 10000));
  EXPECT_EQ(r.status, 200) << r.body;
}

// A row written before the bound existed (or behind the program's back)
// must not lock the owner out of the period that holds it.
TEST_P(HugeAmountRouteTest, ReportsStillAnswerOverAStoredHugeBill) {
  const int64_t sane = Raise("{\"description\":\"Dressing\",\"unitPricePaise\":50000}");
  ASSERT_EQ(Post(desk, "/api/billing/invoices/" + N(sane) + "/pay", "{\"mode\":\"cash\"}").status, 200);
  const std::string now = store::SQLTime(Clock::System().Now());
  // Two such bills are needed: one alone still fits in 64 bits, while a sum over both does not.
  // They are inserted directly because the routes would refuse them.
  for (int i = 0; i < 2; ++i) {
    const int64_t bill =
        *t->db->InsertID(t->ctx,
                         "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, "
                         "discount_paise, total_paise, "
                         "paid_at, created_by) VALUES (?, ?, 'paid', 'reception', ?, 0, ?, ?, ?)",
                         {"HUGE-" + N(i), patient, kHuge, kHuge, now, desk_id});
    // The item's category is what the drill-down for source=emergency below looks up, so that
    // report really meets the huge lines.
    t->Exec(
        "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise, "
        "is_custom) VALUES (?, 'Dressing', 'emergency', 1, ?, ?, 1)",
        {bill, kHuge, kHuge});
    t->Exec(
        "INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, collected_by) VALUES (?, "
        "'cash', ?, ?, ?)",
        {bill, kHuge, kHuge, desk_id});
  }
  const std::string today = timeutil::LocalDate(Clock::System().Now()).String();
  // The cookie is held by pointer; the fixture's strings outlive the loop, so it stays valid.
  struct Case {
    const std::string* cookie;
    std::string path;
  };
  for (const Case& c : std::vector<Case>{
           {&owner, "/api/revenue?period=today"},
           {&owner, "/api/revenue/items?period=today&source=emergency"},
           {&owner, "/api/revenue/payments?period=today"},
           {&owner, "/api/dashboard?period=today"},
           {&owner, "/api/tax?period=today"},
           {&owner, "/api/tax/export/gstr?period=today"},
           {&owner, "/api/tax/export/sales-register?period=today"},
           {&owner, "/api/analytics/services?period=today"},
           {&owner, "/api/analytics/doctors?period=today"},
           {&desk, "/api/shift"},
           {&desk, "/api/billing/bills?period=today"},
           {&desk, "/api/print/register/bills/" + today + ".pdf"},
       }) {
    auto r = Get(*c.cookie, c.path);
    // Only the status is checked. What figure a report gives for a sum beyond 64 bits is left open
    // here.
    EXPECT_EQ(r.status, 200) << c.path << " " << r.body;
  }
}

// Each test runs once per engine, with the engine's name as its suffix. On a machine without
// PostgreSQL, SetUp skips that half.
INSTANTIATE_TEST_SUITE_P(Engines, HugeAmountRouteTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
