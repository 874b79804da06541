/*
 * Checks how a patient's bill is raised, changed, settled and refused, against SQLite and, where
 * configured, PostgreSQL. A test starts from a new database with the same staff, patient and rate
 * card items, calls Billing, and then reads both the returned invoice and the rows beneath it,
 * because a line may start an order or a scan study of its own. Amounts are whole paise and GST
 * rates are hundredths of a percent, so 1200 is 12 %. States that a bench or a payment would bring
 * about are often set with plain SQL.
 */
#include "service/billing/billing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "domain/docnumber.h"
#include "realtime/hub.h"
#include "service/clinical/orders.h"
#include "service/common/errors.h"
#include "service/fixture.h"
#include "service/radiology/studies.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;

// These builders fill in what their kind of line needs and leave the rest of LineRequest at its
// defaults. The id that is set tells what the line is: a rate card item, a medicine or a package.
LineRequest Rate(int64_t id, int64_t qty = 1, int64_t discount = 0) {
  LineRequest l;
  l.rate_item_id = id;
  l.qty = qty;
  l.discount_paise = discount;
  return l;
}
LineRequest Medicine(int64_t id, int64_t qty = 1) {
  LineRequest l;
  l.medicine_id = id;
  l.qty = qty;
  return l;
}
LineRequest Package(int64_t id) {
  LineRequest l;
  l.package_id = id;
  return l;
}
// Neither an item, a medicine nor a package is named, which makes this a custom line; its
// description and price come from the request itself.
LineRequest Custom(std::string description, int64_t price) {
  LineRequest l;
  l.description = std::move(description);
  l.unit_price_paise = price;
  return l;
}

// The prefix and 17 digits.
bool NumberLike(const std::string& number, const std::string& prefix) {
  // The length is checked first, so "PH-" needs exactly 20 characters. The search then starts
  // after the prefix, and finding nothing but digits gives npos.
  if (number.size() != prefix.size() + 17 || number.compare(0, prefix.size(), prefix) != 0) return false;
  return number.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// The engine is the test parameter, so each test body runs once per engine and has to hold on
// both.
class BillingTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the null pointers left behind are not
    // used.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    // The function tells the hub which clinic a context belongs to; a context without one counts
    // as clinic 0.
    hub = std::make_shared<realtime::Hub>(Logger::Discard(),
                                          [](const Ctx& c) { return store::ClinicFrom(c).value_or(0); });
    billing = std::make_unique<Billing>(t->db, hub);
    reception = t->AddStaff("Rita", "receptionist");
    doctor = t->AddStaff("Dr Rao", "doctor");
    patient = t->AddPatient("Asha");
    // The fourth argument decides the work that a billed line starts: "lab", "nurse" and "stock"
    // lead to an order, while "doctor" and "none" do not. The scan below has "none" too but also
    // names "usg", and its line becomes a radiology study.
    lab = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 35000);
    nurse = t->AddRateItem("T-INJ", "Injection", "procedure", "nurse", 15000);
    stock = t->AddRateItem("T-GLV", "Gloves", "consumable", "stock", 22000, 1200);
    consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 30000);
    usg = t->AddRateItem("T-USG", "USG Abdomen", "procedure", "none", 90000, 0, "usg");
    // The last argument opens the price: the request must bring its own, and the 0 here is not
    // billed.
    open = t->AddRateItem("T-OPN", "Custom charge", "emergency", "none", 0, 0, "", true);
  }

  // Counts orders through the bill's lines, so an order whose line is gone is not seen. extra is
  // pasted onto the WHERE clause and therefore has to begin with " AND".
  int64_t Orders(int64_t bill, const std::string& extra = "") {
    return t->Int(
        "SELECT COUNT(*) FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id WHERE "
        "ii.invoice_id = ?" +
            extra,
        {bill});
  }

  // Declared before billing, which works on its database, so it is destroyed after it.
  std::unique_ptr<TestDB> t;
  std::shared_ptr<realtime::Hub> hub;
  std::unique_ptr<Billing> billing;
  int64_t reception = 0, doctor = 0, patient = 0;
  int64_t lab = 0, nurse = 0, stock = 0, consult = 0, usg = 0, open = 0;
};

TEST_P(BillingTest, GSTInsideThePriceOfMedicines) {
  t->SetGSTRegistered(true);
  auto a = t->AddMedicine("A", 11200, 1200);
  auto b = t->AddMedicine("B", 100, 1200);
  auto c = t->AddMedicine("C", 14, 1200);
  auto d = t->AddMedicine("D", 10000, 500);
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "pharmacy", reception,
                                     {Medicine(a), Medicine(b), Medicine(c), Medicine(d), Rate(consult)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  EXPECT_TRUE(NumberLike(bill->number, "PH-")) << bill->number;
  EXPECT_FALSE(bill->visit_id) << "medicines need no visit";
  ASSERT_EQ(bill->items.size(), 5u);
  // The tax is taken out of the price, not added to it: 11200 at 12 % is 10000 plus 1200. 100
  // holds 10.71 and gives 11, 10000 at 5 % holds 476.19 and gives 476, and 14 holds exactly 1.5,
  // where 1 is expected. The consultation has no rate and gives 0.
  const int64_t want[] = {1200, 11, 1, 476, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(bill->items[i].gst.value(), want[i]) << i;
  EXPECT_EQ(bill->items[0].gst_rate_bp, 1200);
  EXPECT_EQ(bill->items[0].category, "medicine");
  EXPECT_EQ(bill->items[4].gst_rate_bp, 0);
  // The bill's tax is the sum of the rounded line taxes, not a tax worked out anew on the
  // subtotal.
  EXPECT_EQ(bill->tax.value(), 1200 + 11 + 1 + 476);
  EXPECT_EQ(bill->subtotal.value(), 11200 + 100 + 14 + 10000 + 30000);
  // The total equals the subtotal, because the tax is already inside the prices and no discount
  // was given.
  EXPECT_EQ(bill->total, bill->subtotal);
  EXPECT_EQ(bill->status, "pending_payment");

  // The same medicine in a clinic that is not registered keeps no tax.
  t->SetGSTRegistered(false);
  auto plain = billing->CreateInvoice(t->ctx, patient, std::nullopt, "pharmacy", reception, {Medicine(a)});
  ASSERT_TRUE(plain.ok());
  // The medicine still has its 12 % rate; the line records 0 because the clinic's registration is
  // looked at when the bill is raised.
  EXPECT_EQ(plain->items[0].gst_rate_bp, 0);
  EXPECT_EQ(plain->items[0].gst.value(), 0);
  EXPECT_EQ(plain->tax.value(), 0);
}

TEST_P(BillingTest, EachKindOfLineAndTheWorkItStarts) {
  t->SetGSTRegistered(true);
  // Two lines of the same open item test the description: one of spaces only falls back to the
  // item's name, and a real one is trimmed and kept.
  LineRequest open_blank = Rate(open);
  open_blank.unit_price_paise = 5000;
  open_blank.description = "   ";
  LineRequest open_named = Rate(open);
  open_named.unit_price_paise = 7000;
  open_named.description = "  Dressing kit ";
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                     {Rate(lab, 3), Rate(nurse, 0), Rate(stock), Rate(consult), Rate(usg),
                                      Custom("  Ambulance ", 50000), open_blank, open_named});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  EXPECT_TRUE(NumberLike(bill->number, "IN-")) << bill->number;

  // The lab line needs a visit: a walk-in visit is opened for today.
  ASSERT_TRUE(bill->visit_id);
  EXPECT_EQ(t->Text("SELECT reason FROM visits WHERE id = ?", {*bill->visit_id}), "Walk-in");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {*bill->visit_id}), "waiting");
  EXPECT_EQ(t->Text("SELECT kind FROM visits WHERE id = ?", {*bill->visit_id}), "op");

  const auto& it = bill->items;
  ASSERT_EQ(it.size(), 8u);
  EXPECT_EQ(it[0].qty, 3);
  // Three units at 35000.
  EXPECT_EQ(it[0].amount.value(), 105000);
  EXPECT_EQ(it[1].qty, 1) << "a quantity below 1 is billed as 1";
  // 22000 at 12 % holds 2357.14, rounded to 2357.
  EXPECT_EQ(it[2].gst.value(), 2357) << "a consumable carries GST inside its price";
  EXPECT_EQ(it[5].description, "Ambulance");
  EXPECT_EQ(it[5].category, "emergency");
  EXPECT_TRUE(it[5].is_custom);
  // A custom charge has no rate card item behind it. An open item is also marked custom, but
  // because its price came from the request.
  EXPECT_FALSE(it[5].rate_item_id);
  EXPECT_EQ(it[6].description, "Custom charge");
  EXPECT_TRUE(it[6].is_custom);
  EXPECT_EQ(it[6].unit_price.value(), 5000);
  EXPECT_EQ(it[7].description, "Dressing kit");
  EXPECT_FALSE(it[3].is_custom);

  // One order per line (the lab line's three units make one), by routing;
  // the scan becomes a study and no order; the consultation makes nothing.
  EXPECT_EQ(Orders(bill->id), 3);
  // With the filter the count is still 3, so none of the orders is released before the bill is
  // paid.
  EXPECT_EQ(Orders(bill->id, " AND o.status = 'pending_payment' AND o.released_at IS NULL"), 3);
  EXPECT_EQ(t->Text("SELECT kind FROM orders WHERE invoice_item_id = ?", {it[0].id}), "lab");
  EXPECT_EQ(t->Text("SELECT kind FROM orders WHERE invoice_item_id = ?", {it[1].id}), "procedure");
  EXPECT_EQ(t->Text("SELECT kind FROM orders WHERE invoice_item_id = ?", {it[2].id}), "pharmacy");
  // The person who raised the bill stands as the one who ordered, as no doctor is involved here.
  EXPECT_EQ(t->Int("SELECT ordered_by FROM orders WHERE invoice_item_id = ?", {it[0].id}), reception);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE invoice_item_id = ?", {it[4].id}), 0);
  // The study waits for payment just as the orders do.
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies WHERE invoice_item_id = ?", {it[4].id}),
            "pending_payment");
  EXPECT_EQ(t->Text("SELECT reporting FROM radiology_studies WHERE invoice_item_id = ?", {it[4].id}),
            "radiologist");

  // A second bill of the day finds the same visit.
  auto again = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(lab)});
  ASSERT_TRUE(again.ok());
  // Comparing the ids proves that no second walk-in visit was opened.
  EXPECT_EQ(again->visit_id, bill->visit_id);
}

TEST_P(BillingTest, WalkInVisitSkipsCancelledAndUsesTheNewest) {
  int64_t cancelled = t->AddVisit(patient, "cancelled");
  int64_t closed = t->AddVisit(patient, "closed");
  // The visit added last belongs to 2020, so taking the newest row without looking at the day
  // would pick the wrong one. Of today's two, the cancelled one is passed over and the closed one
  // still serves.
  t->AddVisit(patient, "waiting", "2020-01-01");
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(lab)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  EXPECT_EQ(bill->visit_id, std::optional<int64_t>(closed));
  EXPECT_NE(*bill->visit_id, cancelled);
}

TEST_P(BillingTest, Refusals) {
  int64_t outside = t->AddRateItem("T-EXT", "MRI Brain", "outside", "prints_only", 0);
  int64_t prints = t->AddRateItem("T-PRT", "Advice \"x\"", "procedure", "prints_only", 100);
  int64_t retired = t->AddRateItem("T-OLD", "Old test", "lab", "lab", 100);
  // A retired item stays in the table but must read as not found, like an id that never existed.
  t->Exec("UPDATE rate_items SET active = 0 WHERE id = ?", {retired});
  int64_t inactive = t->AddMedicine("Gone", 100, 0, false);
  int64_t other = t->AddPatient("Ravi");
  int64_t others_visit = t->AddVisit(other);
  // It has a description, so the missing price alone must cause the refusal.
  LineRequest open_no_price = Rate(open);
  open_no_price.description = "Something";

  struct Case {
    const char* name;
    std::vector<LineRequest> lines;
    std::optional<int64_t> visit;
    std::string want;
    // An empty Error means that the failure has no sentinel to match, and then the message alone
    // is compared.
    Error is;
  };
  const Case cases[] = {
      {"no lines", {}, std::nullopt, "there is nothing to pay on this bill", ErrNothingToPay},
      {"custom without price",
       {Custom("Ambulance", 0)},
       std::nullopt,
       "a custom charge needs a description and a price",
       ErrCustomChargeNeedsPrice},
      {"custom without description",
       {Custom("  ", 100)},
       std::nullopt,
       "a custom charge needs a description and a price",
       ErrCustomChargeNeedsPrice},
      {"open price without price",
       {open_no_price},
       std::nullopt,
       "a custom charge needs a description and a price",
       ErrCustomChargeNeedsPrice},
      {"outside test",
       {Rate(outside)},
       std::nullopt,
       "\"MRI Brain\" is advice, not a service this clinic bills for",
       Error()},
      {"prints only",
       {Rate(prints)},
       std::nullopt,
       "\"Advice \\\"x\\\"\" is advice, not a service this clinic bills for",
       Error()},
      {"retired item",
       {Rate(retired)},
       std::nullopt,
       "not found: rate card item " + std::to_string(retired),
       ErrNotFound},
      {"unknown item", {Rate(999999)}, std::nullopt, "not found: rate card item 999999", ErrNotFound},
      {"inactive medicine",
       {Medicine(inactive)},
       std::nullopt,
       "not found: medicine " + std::to_string(inactive),
       ErrNotFound},
      {"unknown package", {Package(424242)}, std::nullopt, "not found: package 424242", ErrNotFound},
      {"discount above gross",
       {Rate(lab, 1, 35001)},
       std::nullopt,
       "a discount of \xE2\x82\xB9"
       "350.01 is more than the \xE2\x82\xB9"
       "350.00 being charged",
       Error()},
      {"someone else's visit",
       {Rate(lab)},
       others_visit,
       "that visit belongs to another patient \xE2\x80\x94 pick one of this patient's visits",
       Error()},
      {"unknown visit", {Rate(lab)}, 987654, "not found: visit 987654", ErrNotFound},
      {"price past the bound",
       {[&] {
         // Three times this price does not fit in 64 bits, so the bound has to catch it without
         // relying on a product that has overflowed.
         LineRequest l = Custom("Huge", std::numeric_limits<int64_t>::max() / 2);
         l.qty = 3;
         return l;
       }()},
       std::nullopt,
       "that amount is too large \xE2\x80\x94 no amount here can be above \xE2\x82\xB9"
       "1 crore",
       domain::ErrAmountOutOfBounds},
      {"line past the bound",
       {[&] {
         // The unit price is within the bound; the line is not. 1,000,000 times 1001 is
         // 1,001,000,000 paise, while 1 crore rupees is 1,000,000,000 paise.
         LineRequest l = Custom("Many", 1000000);
         l.qty = 1001;
         return l;
       }()},
       std::nullopt,
       "that amount is too large \xE2\x80\x94 no amount here can be above \xE2\x82\xB9"
       "1 crore",
       domain::ErrAmountOutOfBounds},
  };
  // The setup has already added a visit, so the comparison is with the counts from before the
  // calls and not with zero.
  const int64_t bills_before = t->Int("SELECT COUNT(*) FROM invoices");
  const int64_t visits_before = t->Int("SELECT COUNT(*) FROM visits");
  for (const auto& c : cases) {
    auto r = billing->CreateInvoice(t->ctx, patient, c.visit, "reception", reception, c.lines);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // An Error that is set converts to true, so cases without a sentinel skip this check.
    if (c.is) {
      EXPECT_TRUE(r.error().Is(c.is)) << c.name;
    }
  }
  // A failure in a later line leaves nothing of the earlier ones behind.
  auto partial = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                        {Rate(lab), Rate(retired)});
  EXPECT_FALSE(partial.ok());
  // The lab line comes first and on its own would open a visit and make an order, so unchanged
  // counts show that the whole call was undone.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), bills_before);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM visits"), visits_before);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders"), 0);

  // Unknown patient and unknown till.
  auto nobody = billing->CreateInvoice(t->ctx, 777777, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_FALSE(nobody.ok());
  EXPECT_TRUE(nobody.error().Is(ErrNotFound));
  // The consultation can be billed, so the unknown till is what causes the refusal.
  auto till = billing->CreateInvoice(t->ctx, patient, std::nullopt, "canteen", reception, {Rate(consult)});
  ASSERT_FALSE(till.ok());
  EXPECT_EQ(till.error().message(), "a bill is raised at the reception or the pharmacy till");
}

// Every row a bill writes carries the clinic's clock, not the database's:
// with the clock years away and a second before the clinic's midnight, the
// visit, the bill and its lines, the work it starts, the discount and the
// payment all read that instant, so each is filed on that day.
TEST_P(BillingTest, WhatABillWritesIsStampedByTheClinicsClock) {
  // The instant is 23:59:59 on 10 March 2031 by the clinic's calendar. A time read from the
  // database's clock, or rounded up by a second, would land on another day.
  FixedClock clock{timeutil::LocalMidnight(Date{2031, 3, 11}) - std::chrono::seconds(1)};
  // A second Billing on the same database, because the fixture's own was built without this clock.
  Billing at(t->db, hub, clock);
  auto bill = at.CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                               {Rate(lab), Rate(nurse), Rate(stock), Rate(usg), Rate(consult)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  ASSERT_TRUE(bill->visit_id);
  domain::Staff desk;
  desk.id = reception;
  desk.name = "Rita";
  // The right and a cap of 100 % let the small discount through, so that a discount row exists to
  // be checked below.
  desk.can_approve_discount = true;
  desk.discount_cap_percent = 100;
  PaymentRequest req;
  req.invoice_discount_paise = 100;
  req.discount_reason = "staff";
  ASSERT_TRUE(at.MarkPaid(t->ctx, bill->id, desk, req).ok());

  // Both sides are turned into text by SQLTime, so they are compared in the same form and
  // precision.
  const std::string stamp = store::SQLTime(clock.Now());
  // The bill's id is the one parameter in each of the statements below, including those that reach
  // their rows through the lines or the visit.
  const store::Args of_bill{bill->id};
  const std::string lines = "(SELECT id FROM invoice_items WHERE invoice_id = ?)";
  for (const auto& [what, sql] : std::vector<std::pair<std::string, std::string>>{
           {"the bill", "SELECT created_at FROM invoices WHERE id = ?"},
           {"the bill, changed", "SELECT updated_at FROM invoices WHERE id = ?"},
           {"its lines", "SELECT created_at FROM invoice_items WHERE invoice_id = ?"},
           {"its orders", "SELECT ordered_at FROM orders WHERE invoice_item_id IN " + lines},
           {"its study", "SELECT created_at FROM radiology_studies WHERE invoice_item_id IN " + lines},
           {"its discount", "SELECT created_at FROM discounts WHERE invoice_id = ?"},
           {"its payment", "SELECT created_at FROM payments WHERE invoice_id = ?"},
           {"the walk-in visit",
            "SELECT created_at FROM visits WHERE id = (SELECT visit_id FROM invoices "
            "WHERE id = ?)"},
           {"its arrival",
            "SELECT arrived_at FROM visits WHERE id = (SELECT visit_id FROM invoices WHERE id = ?)"},
       }) {
    SCOPED_TRACE(what);
    auto rows = t->db->Query(t->ctx, sql, of_bill);
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    // Without this check a query that finds nothing would skip the loop and pass.
    ASSERT_FALSE(rows->empty());
    for (const store::Row& r : *rows) EXPECT_EQ(store::SQLTime(*r.Instant(0)), stamp);
  }
}

// A line may be discounted down to zero. No staff member is passed for a limit check here, so the
// full discount of 30000 goes through.
TEST_P(BillingTest, DiscountUpToTheGross) {
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                     {Rate(consult, 1, 30000), Rate(nurse, 2, 1000)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  EXPECT_EQ(bill->items[0].amount.value(), 0);
  // The subtotal stays before discounts: 30000 plus two times 15000 is 60000. Taking off 30000 and
  // 1000 leaves 29000.
  EXPECT_EQ(bill->subtotal.value(), 60000);
  EXPECT_EQ(bill->discount.value(), 31000);
  EXPECT_EQ(bill->total.value(), 29000);
}

TEST_P(BillingTest, LineDiscountsAskedAtTheDeskAreHeldToTheRightAndCap) {
  // The first person has a cap of 50 % but not the right to approve, the second has the right but
  // a cap of 10 %. This keeps the two reasons for a refusal apart.
  domain::Staff cannot;
  cannot.name = "Rita";
  cannot.discount_cap_percent = 50;
  domain::Staff capped;
  capped.name = "Meena";
  capped.can_approve_discount = true;
  capped.discount_cap_percent = 10;

  // The last argument names the person whose limit applies. 100 paise is far below half of the
  // bill, so the missing right alone refuses it.
  auto r = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                  {Rate(consult, 1, 100)}, &cannot);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDiscountAboveLimit));
  EXPECT_EQ(r.error().message(),
            "that discount is above your limit: Rita may suggest a discount but not approve one");

  // 10 % of a gross of 30,000 + 15,000 is 4,500.
  r = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                             {Rate(consult, 1, 4000), Rate(nurse, 1, 501)}, &capped);
  // 4000 and 501 make 4501, one paisa above the cap: the limit counts the discounts of the lines
  // together, not line by line.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "that discount is above your limit: Meena can waive up to \xE2\x82\xB9"
            "45.00 on this bill, not "
            "\xE2\x82\xB9"
            "45.01");
  // 4000 and 500 are exactly 4500, so a discount equal to the cap is allowed.
  r = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                             {Rate(consult, 1, 4000), Rate(nurse, 1, 500)}, &capped);
  ASSERT_TRUE(r.ok()) << r.error().message();

  // Added lines count together with the discounts already on the bill.
  // 10 % of 75,000 is 7,500: 4,500 given and 3,001 more is one paisa too many.
  auto more = billing->AddLines(t->ctx, r->id, {Rate(consult, 1, 3001)}, reception, &capped);
  ASSERT_FALSE(more.ok());
  EXPECT_TRUE(more.error().Is(ErrDiscountAboveLimit));
  // 4500 and 3000 would be just within a 10 % cap, but this person may not approve a discount at
  // all.
  more = billing->AddLines(t->ctx, r->id, {Rate(consult, 1, 3000)}, reception, &cannot);
  EXPECT_FALSE(more.ok());
  // Lines without a discount are never refused for the discounts already given.
  more = billing->AddLines(t->ctx, r->id, {Rate(lab)}, reception, &cannot);
  EXPECT_TRUE(more.ok()) << more.error().message();
}

TEST_P(BillingTest, AddLinesAndRemoveLine) {
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_TRUE(bill.ok());
  // A consultation starts no work that needs a visit, so none is opened yet.
  EXPECT_FALSE(bill->visit_id);

  auto added = billing->AddLines(t->ctx, bill->id, {Rate(lab), Rate(usg)}, doctor);
  ASSERT_TRUE(added.ok()) << added.error().message();
  ASSERT_TRUE(added->visit_id) << "work that needs a visit attaches the bill to one";
  EXPECT_EQ(added->items.size(), 3u);
  EXPECT_EQ(added->subtotal.value(), 30000 + 35000 + 90000);
  EXPECT_EQ(added->total.value(), 30000 + 35000 + 90000);
  // The lab line makes the one order; the scan makes a study, which is not counted here.
  EXPECT_EQ(Orders(bill->id), 1);
  // The lines were added by the doctor, and so the study names the doctor and not the receptionist
  // who raised the bill.
  EXPECT_EQ(
      t->Int("SELECT ordered_by FROM radiology_studies WHERE invoice_item_id = ?", {added->items[2].id}),
      doctor);

  // A line of another bill changes nothing.
  auto other = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_TRUE(other.ok());
  // The id is real but belongs to another bill. The call succeeds and answers the bill as it was,
  // instead of failing.
  auto same = billing->RemoveLine(t->ctx, bill->id, other->items[0].id);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->items.size(), 3u);

  // Removing the lab line takes its order; the scan's study goes with its line.
  auto removed = billing->RemoveLine(t->ctx, bill->id, added->items[1].id);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(Orders(bill->id), 0);
  // Orders joins through the lines and would miss an order left without one, so the whole table is
  // counted as well.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders"), 0);
  removed = billing->RemoveLine(t->ctx, bill->id, added->items[2].id);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_studies"), 0);
  removed = billing->RemoveLine(t->ctx, bill->id, added->items[0].id);
  ASSERT_TRUE(removed.ok());
  // A bill may lose its last line and remains, with zero sums, waiting for payment.
  EXPECT_TRUE(removed->items.empty());
  EXPECT_EQ(removed->subtotal.value(), 0);
  EXPECT_EQ(removed->total.value(), 0);
  EXPECT_EQ(removed->tax.value(), 0);
  EXPECT_EQ(removed->status, "pending_payment");

  // An empty list answers the bill unchanged, even a paid one; lines are not
  // added to or removed from a paid bill.
  t->Exec("UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE id = ?", {other->id});
  // The empty list is answered before the paid status can matter, whereas one real line on the
  // same bill is refused below.
  auto unchanged = billing->AddLines(t->ctx, other->id, {}, reception);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(unchanged->status, "paid");
  auto paid = billing->AddLines(t->ctx, other->id, {Rate(lab)}, reception);
  ASSERT_FALSE(paid.ok());
  EXPECT_TRUE(paid.error().Is(ErrAlreadySettled));
  paid = billing->RemoveLine(t->ctx, other->id, other->items[0].id);
  ASSERT_FALSE(paid.ok());
  EXPECT_TRUE(paid.error().Is(ErrAlreadySettled));

  auto missing = billing->AddLines(t->ctx, 555555, {Rate(lab)}, reception);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  missing = billing->RemoveLine(t->ctx, 555555, 1);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  missing = billing->Invoice(t->ctx, 555555);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.error().Is(ErrNotFound)) << "a missing bill reads as a read failure";
  // Only the start of the message is fixed; what follows may differ between the engines.
  EXPECT_EQ(missing.error().message().rfind("reading invoice 555555: ", 0), 0u);
}

// A settlement holds the bill while it runs; a line added or removed at the
// same moment must wait for it and then find the bill paid, so the paid
// bill keeps the lines and the total its payment row was taken for.
TEST_P(BillingTest, LinesChangedWhileTheBillIsBeingSettledAreRefused) {
  struct Case {
    const char* name;
    std::function<Result<domain::Invoice>(const Ctx&, const domain::Invoice&)> change;
  };
  // The two ways to change a bill. The removal takes the second line, which is the lab test in the
  // bills made below.
  const Case cases[] = {
      {"add",
       [&](const Ctx& ctx, const domain::Invoice& b) {
         return billing->AddLines(ctx, b.id, {Rate(nurse)}, reception);
       }},
      {"remove", [&](const Ctx& ctx,
                     const domain::Invoice& b) { return billing->RemoveLine(ctx, b.id, b.items[1].id); }},
  };
  // The change runs as another request would: on PostgreSQL with a
  // connection of its own.
  Ctx other = t->ctx;
  // Gives the bound connection back at the end of the test, also when an ASSERT returns early.
  // With SQLite release stays empty and nothing is called.
  struct Unbind {
    std::function<void()> release;
    ~Unbind() {
      if (release) release();
    }
  } unbind;
  if (GetParam() == Engine::kPostgres) {
    auto bound = t->db->Bind(Ctx{}, t->clinic_id);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    other = bound->ctx;
    unbind.release = bound->release;
  }
  domain::Staff desk;
  desk.id = reception;
  desk.name = "Rita";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                       {Rate(consult), Rate(lab)});
    ASSERT_TRUE(bill.ok()) << bill.error().message();

    // Two signals order the threads: settled says that the payment is written in a transaction
    // still open, and commit lets that transaction end.
    std::promise<void> settled, commit;
    std::shared_future<void> go = commit.get_future().share();
    Error settle_err;
    std::thread settle([&] {
      // InTx ends the transaction when this function returns, so waiting inside it keeps the
      // settlement uncommitted while the other thread tries its change.
      settle_err = t->db->InTx(t->ctx, [&](store::Tx& tx) -> Error {
        auto s = billing->MarkPaidTx(tx, bill->id, desk, PaymentRequest{});
        // Set whether or not the settlement worked, so the main thread cannot wait here for ever;
        // the error itself is checked after the joins.
        settled.set_value();
        go.wait();
        return s.error();
      });
    });
    settled.get_future().wait();
    // A placeholder that is not ErrAlreadySettled, so a change that did not run would fail the
    // test instead of passing it.
    Result<domain::Invoice> changed = Error::New("not run");
    // The change needs a thread of its own: it is expected to block until the settlement commits,
    // which the main thread has yet to allow.
    std::thread change([&] { changed = c.change(other, *bill); });
    // Give the change time to reach the bill before the settlement commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    commit.set_value();
    // Both threads are joined before the first check, because they use locals of this loop and a
    // failing ASSERT would leave it.
    settle.join();
    change.join();

    ASSERT_FALSE(settle_err) << settle_err.message();
    ASSERT_FALSE(changed.ok()) << "the paid bill was changed";
    EXPECT_TRUE(changed.error().Is(ErrAlreadySettled)) << changed.error().message();
    auto after = billing->Invoice(t->ctx, bill->id);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->items.size(), 2u);
    EXPECT_EQ(after->total.value(), 30000 + 35000);
    // The payment must equal the total read afterwards, which a change slipping in between would
    // have broken.
    EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {bill->id}),
              after->total.value());
  }
}

TEST_P(BillingTest, StartedWorkKeepsItsLine) {
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception,
                                     {Rate(lab), Rate(nurse), Rate(usg)});
  ASSERT_TRUE(bill.ok());
  // A casualty case lets work through before payment; the bench starts it.
  t->Exec(
      "UPDATE orders SET status = 'in_progress', released_at = CURRENT_TIMESTAMP, started_at = "
      "CURRENT_TIMESTAMP WHERE invoice_item_id = ?",
      {bill->items[0].id});
  // A study has its own states; "in_room" is one in which the scan counts as started.
  t->Exec("UPDATE radiology_studies SET status = 'in_room' WHERE invoice_item_id = ?", {bill->items[2].id});
  for (int64_t line : {bill->items[0].id, bill->items[2].id}) {
    auto r = billing->RemoveLine(t->ctx, bill->id, line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "the work on that line has already started \xE2\x80\x94 it cannot be taken off the bill");
  }
  // The lab and nurse orders are both still there, so a refused removal took nothing away.
  EXPECT_EQ(Orders(bill->id), 2);
  // Work that is only queued still goes with its line.
  t->Exec("UPDATE orders SET status = 'in_queue', released_at = CURRENT_TIMESTAMP WHERE invoice_item_id = ?",
          {bill->items[1].id});
  auto r = billing->RemoveLine(t->ctx, bill->id, bill->items[1].id);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The order that is left is the lab one, whose work has started.
  EXPECT_EQ(Orders(bill->id), 1);
}

// What a bench records before it starts the work (a casualty case lets
// the work through unpaid) is clinical record too; queued work with nothing
// recorded still goes with its line.
TEST_P(BillingTest, RecordsMadeBeforeTheWorkStartsKeepTheirLine) {
  // The queue state is the same within a kind of work, so the recorded row alone decides whether
  // the line is kept.
  struct Case {
    const char* name;
    int64_t item;
    std::string record;  // run with the line's order or study id; empty: none
    bool kept;
  };
  const Case cases[] = {
      {"lab report attached to a queued test", lab,
       "INSERT INTO lab_results (order_id, remarks) VALUES (?, '')", true},
      {"Form F filed for a waiting scan", usg,
       "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, "
       "children, lmp, indication) SELECT 'F-2026-0001', id, patient_id, 'R', 'A', '9876543210', 'Dr', "
       "'0', '2026-01-01', 'I' FROM radiology_studies WHERE id = ?",
       true},
      {"image attached to a waiting scan", usg,
       "INSERT INTO radiology_files (study_id, stored_path) VALUES (?, 'study-1/a.jpg')", true},
      {"queued test, nothing recorded", lab, "", false},
      {"waiting scan, nothing recorded", usg, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(c.item)});
    ASSERT_TRUE(bill.ok()) << bill.error().message();
    const int64_t line = bill->items[0].id;
    // Both updates run for every case, but a line has either an order or a study, so one of them
    // matches nothing.
    t->Exec(
        "UPDATE orders SET status = 'in_queue', released_at = CURRENT_TIMESTAMP WHERE invoice_item_id = ?",
        {line});
    t->Exec(
        "UPDATE radiology_studies SET status = 'waiting', released_at = CURRENT_TIMESTAMP WHERE "
        "invoice_item_id = ?",
        {line});
    const std::string work = c.item == usg ? "radiology_studies" : "orders";
    // The id is read before the removal, because the work can no longer be found through its line
    // once that is gone.
    const int64_t work_id = t->Int("SELECT id FROM " + work + " WHERE invoice_item_id = ?", {line});
    if (!c.record.empty()) t->Exec(c.record, {work_id});

    auto r = billing->RemoveLine(t->ctx, bill->id, line);
    if (c.kept) {
      // The same sentence as for started work, although the status still says queued or waiting.
      EXPECT_EQ(r.error().message(),
                "the work on that line has already started \xE2\x80\x94 it cannot be taken off the bill");
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
    // The line and its work stay together or go together; neither may be left without the other.
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_items WHERE id = ?", {line}), c.kept ? 1 : 0);
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM " + work + " WHERE id = ?", {work_id}), c.kept ? 1 : 0);
  }
}

TEST_P(BillingTest, InvoicePendingIsPublishedAfterTheCommit) {
  // The client is registered before the bill is raised, with the clinic's id, so the event can
  // reach it. Messages are taken straight from its queue, without a network.
  auto [client, unregister] = hub->Register(t->clinic_id, reception, "receptionist");
  auto bill = billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_TRUE(bill.ok());
  (void)billing->CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {});
  realtime::Encoded ev;
  // TryPop does not wait, so the event must already be queued when CreateInvoice returns.
  ASSERT_TRUE(client->Messages().TryPop(&ev));
  EXPECT_NE(ev->find("\"kind\":\"invoice_pending\""), std::string::npos) << *ev;
  EXPECT_NE(ev->find("\"payload\":{\"invoiceId\":" + std::to_string(bill->id) + ",\"number\":\"" +
                     bill->number + "\",\"total\":30000}"),
            std::string::npos)
      << *ev;
  // Two calls were made and one message was taken. The second call had no lines and failed, so the
  // queue must now be empty.
  EXPECT_FALSE(client->Messages().TryPop(&ev)) << "a failed call publishes nothing";
  unregister();
}

TEST_P(BillingTest, StudiesAreOrderedByADoctorAndReleasedOnce) {
  int64_t xray = t->AddRateItem("T-XR", "X-ray chest", "procedure", "none", 40000, 0, "xray");
  // The item's setting is carried over to the study's reporting column, where the plain scan of
  // the earlier test got "radiologist".
  t->Exec("UPDATE rate_items SET reported_by = 'ordering' WHERE id = ?", {xray});
  // This visit has a doctor, unlike a walk-in visit, so there is somebody to name as the orderer.
  int64_t visit = t->AddVisit(patient, "waiting", std::nullopt, doctor);
  auto bill = billing->CreateInvoice(t->ctx, patient, visit, "reception", reception, {Rate(xray), Rate(usg)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  // The receptionist does not order: the visit's doctor stands as orderer.
  EXPECT_EQ(t->Int("SELECT ordered_by FROM radiology_studies WHERE invoice_item_id = ?", {bill->items[0].id}),
            doctor);
  EXPECT_EQ(t->Text("SELECT reporting FROM radiology_studies WHERE invoice_item_id = ?", {bill->items[0].id}),
            "ordering");
  EXPECT_EQ(t->Int("SELECT patient_id FROM radiology_studies WHERE invoice_item_id = ?", {bill->items[0].id}),
            patient);

  // Releases the bill's studies in a transaction of its own and returns how many changed. It
  // starts at -1 so that a failure cannot be taken for "none released".
  auto release = [&]() -> int64_t {
    int64_t n = -1;
    Error err = t->db->InTx(t->ctx, [&](store::Tx& tx) -> Error {
      CORV_ASSIGN_OR_RETURN(n, ReleaseStudies(tx, bill->id, Clock::System().Now()));
      return {};
    });
    EXPECT_FALSE(err) << err.message();
    return n;
  };
  // The first call releases the X-ray and the scan. The second finds both released already and
  // answers 0, so repeating it is harmless.
  EXPECT_EQ(release(), 2);
  EXPECT_EQ(release(), 0);
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM radiology_studies WHERE status = 'waiting' AND released_at IS NOT NULL"),
      2);
}

TEST_P(BillingTest, ResultsPendingForAPaidHealthCheckWithAReview) {
  int64_t lab2 = t->AddRateItem("T-LIP", "Lipids", "lab", "lab", 70000);
  int64_t review = t->AddRateItem("T-REV", "Review", "consultation", "doctor", 15000);
  t->Exec(
      "INSERT INTO packages (code, name, kind, price_paise) VALUES ('HC-X', 'Check', 'health_check', "
      "100000)");
  int64_t pkg = t->Int("SELECT id FROM packages WHERE code = 'HC-X'");
  int i = 0;
  // The package is put together from two lab tests, a scan and a consultation; sort_order keeps
  // them in this order.
  for (int64_t item : {lab, lab2, usg, review}) {
    t->Exec("INSERT INTO package_items (package_id, rate_item_id, sort_order) VALUES (?, ?, ?)",
            {pkg, item, i++});
  }
  int64_t visit = t->AddVisit(patient);
  auto bill = billing->CreateInvoice(t->ctx, patient, visit, "reception", reception, {Package(pkg)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  // The text counts the lab tests, names the scan and calls the consultation a review.
  EXPECT_EQ(bill->items[0].includes, "2 lab tests, USG Abdomen and a review");
  // Asked of many visits at once, past one statement's share: only the
  // health check's visit has anything outstanding.
  const int64_t plain = t->AddVisit(patient);
  // 620 entries, nearly all the same visit, with the health check's at index 570, so a lookup that
  // stopped after a first batch would miss it.
  std::vector<int64_t> asked(620, plain);
  asked[570] = visit;
  auto pending = [&]() -> std::string {
    std::map<int64_t, std::string> all = ResultsPending(t->ctx, *t->db, asked);
    // A visit with nothing outstanding must be absent from the map, not present with an empty
    // text.
    EXPECT_EQ(all.count(plain), 0u);
    auto it = all.find(visit);
    return it == all.end() ? "" : it->second;
  };
  EXPECT_EQ(pending(), "") << "not paid yet";

  t->Exec("UPDATE invoices SET status = 'paid', paid_at = CURRENT_TIMESTAMP WHERE id = ?", {bill->id});
  t->Exec("UPDATE orders SET status = 'completed', released_at = CURRENT_TIMESTAMP WHERE rate_item_id = ?",
          {lab});
  // A cancelled test is no longer waited for and drops out of the total. That leaves the finished
  // test and the scan, hence "1 of 2" below; the review is not counted as a result.
  t->Exec("UPDATE orders SET status = 'cancelled' WHERE rate_item_id = ?", {lab2});
  // "to_report" means that the scan still lacks its result, so it counts in the total but not as
  // back.
  t->Exec("UPDATE radiology_studies SET status = 'to_report'");
  EXPECT_EQ(pending(), "Health check: 1 of 2 results back");
  t->Exec("UPDATE radiology_studies SET status = 'reported'");
  // With both results back the visit disappears from the answer again, just as before payment.
  EXPECT_EQ(pending(), "");
}

TEST_P(BillingTest, ATakenNumberIsDrawnAgainWithinTheTransaction) {
  // A clock far ahead of every number drawn so far, so the numbers it gives
  // are known: one millisecond apart from T on.
  const Time at = *timeutil::ParseRFC3339(GetParam() == Engine::kSQLite ? "2031-05-01T10:00:00Z"
                                                                        : "2032-05-01T10:00:00Z");
  FixedClock clock(at);
  // No hub is passed, so this Billing has nowhere to publish.
  Billing b(t->db, nullptr, clock);
  // Occupies the number that belongs to the given millisecond after the start with an otherwise
  // bare invoice.
  auto take = [&](int ms) {
    t->Exec("INSERT INTO invoices (number, patient_id) VALUES (?, ?)",
            {domain::FormatDocumentNumber("IN", at + std::chrono::milliseconds(ms)), patient});
  };
  // The first three numbers are taken, so the bill must get the fourth, 3 ms after the start,
  // although the clock itself stands still.
  for (int ms : {0, 1, 2}) take(ms);
  auto bill = b.CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_TRUE(bill.ok()) << bill.error().message();
  EXPECT_EQ(bill->number, domain::FormatDocumentNumber("IN", at + std::chrono::milliseconds(3)));
  // The line is there once, so drawing the number again did not repeat it.
  EXPECT_EQ(bill->items.size(), 1u);

  // The next number would be the one at 4 ms. With five in a row taken the call gives up, although
  // 9 ms is free.
  for (int ms : {4, 5, 6, 7, 8}) take(ms);
  const int64_t before = t->Int("SELECT COUNT(*) FROM invoices");
  auto none = b.CreateInvoice(t->ctx, patient, std::nullopt, "reception", reception, {Rate(consult)});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "could not allocate a receipt number");
  // The count is taken after the blocking invoices were inserted, so an equal count means that the
  // failed call left no bill.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), before);
}

TEST_P(BillingTest, AnotherClinicsRowsAreNotFound) {
  if (GetParam() != Engine::kPostgres) GTEST_SKIP() << "one clinic per database";
  auto other = t->AddForeignClinic();
  int64_t own_visit = t->AddVisit(patient);
  struct Case {
    int64_t patient;
    std::optional<int64_t> visit;
    LineRequest line;
  };
  // Each case brings in exactly one row of the other clinic: the patient, the visit, the rate card
  // item or the package. The rest belongs to this clinic, so the foreign row is what causes the
  // refusal.
  const Case cases[] = {
      {other.patient, std::nullopt, Rate(consult)},
      {patient, other.visit, Rate(consult)},
      {patient, own_visit, Rate(other.rate_item)},
      {patient, own_visit, Package(other.package)},
  };
  for (const auto& c : cases) {
    auto r = billing->CreateInvoice(t->ctx, c.patient, c.visit, "reception", reception, {c.line});
    ASSERT_FALSE(r.ok());
    // The answer is the same as for an id that does not exist, so it does not reveal that the row
    // belongs to someone else.
    EXPECT_TRUE(r.error().Is(ErrNotFound)) << r.error().message();
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices"), 0);
}

// The name function puts the engine into the test's name, so a failure shows which database it
// happened on.
INSTANTIATE_TEST_SUITE_P(Engines, BillingTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::service
