// Settling bills, company payers, the bill list and detail, and UPI pay
// links, through the real router and edge on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition: every request bound to its session's
// clinic, each test on a database of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "base/json.h"
#include "domain/lookup.h"
#include "http/route_fixture.h"
#include "realtime/hub.h"
#include "realtime/ws_client.h"
#include "service/billing/accounts.h"
#include "service/billing/billing.h"
#include "service/billing/reads.h"
#include "service/fixture.h"

namespace corv::http {
namespace {

using namespace std::chrono_literals;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using servicetest::Engine;
using servicetest::TestDB;

// Tells an empty member from a missing one.
std::string TextAt(const json::Value& v, std::string_view key) {
  // A key that was not sent answers the marker, so a test that expects "" also proves that the key
  // is there, as the bill list does for the mode of an unpaid bill.
  return routetest::TextAt(v, key, "<absent>");
}

using routetest::ItemsAt;

std::string N(int64_t v) { return std::to_string(v); }

// What a phone's camera reads from an SVG: rendered to PNG, then decoded.
std::string DecodeQR(const std::string& svg) { return testkit::ReadQR(svg, 400); }

// Serves the real router over a database made for the one test and signs in four people whose
// rights differ. Tests act through HTTP with one of the four cookies and then check the answer,
// the rows in the database and, where it matters, the events on the hub.
class SettlementRoutesTest : public routetest::RouteTest<::testing::TestWithParam<Engine>> {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so it never meets the empty members
    // below.
    if (!TestDB::Available(GetParam())) GTEST_SKIP() << "PostgreSQL not configured";
    t = std::make_unique<TestDB>(GetParam());
    Deps d = routetest::ClinicDeps(*t);
    // Keep the hub before the dependencies are moved into the server: tests count the connected
    // sockets on the same hub that the server publishes to.
    hub = d.hub;
    d.accounts = std::make_shared<service::Accounts>(t->db);
    // Shared with the server and kept here too, since one test calls it directly.
    reads = std::make_shared<service::Reads>(t->db);
    d.reads = reads;
    // Serve makes assertions of its own. Without this wrapper a failure in it would end only
    // Serve, and SetUp would go on to sign people in.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));

    // The number is the percentage of a bill the person may waive, the flag whether they may
    // approve a discount at all. Hari has the higher number but not the right, which tells the two
    // rules apart.
    owner_id = t->AddStaff("Olga Owner", "owner", 100, true);
    rita_id = t->AddStaff("Rita", "receptionist", 10, true);
    hari_id = t->AddStaff("Hari", "receptionist", 50, false);
    doctor_id = t->AddStaff("Dr Rao", "doctor");
    owner = SignIn(owner_id);
    rita = SignIn(rita_id);
    hari = SignIn(hari_id);
    doctor = SignIn(doctor_id);
    patient = t->AddPatient("Asha");
  }

  std::string SignIn(int64_t staff_id) { return routetest::SessionCookie(*t, staff_id); }

  // Raises a bill through the bill route; lines is the inside of the list.
  json::Value Raise(const std::string& lines, const std::string& till = "", const std::string& cookie = "") {
    // Without a cookie the owner raises the bill. Who raises it matters, because a discount on a
    // line counts against the limit of the person who put it there.
    auto r = Post(cookie.empty() ? owner : cookie, "/api/billing/invoices",
                  "{\"patientId\":" + N(patient) + ",\"till\":\"" + till + "\",\"lines\":[" + lines + "]}");
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // The text goes into the JSON as it is, so it must hold no quotes or backslashes.
  static std::string Custom(const std::string& what, int64_t paise, int64_t discount = 0) {
    return "{\"description\":\"" + what + "\",\"unitPricePaise\":" + N(paise) +
           ",\"discountPaise\":" + N(discount) + "}";
  }
  static std::string Item(int64_t rate_item) { return "{\"rateItemId\":" + N(rate_item) + "}"; }
  // Answers the raw reply without checking it, as many tests expect a refusal.
  testhttp::Reply Pay(const std::string& cookie, int64_t bill, const std::string& body) {
    return Post(cookie, "/api/billing/invoices/" + N(bill) + "/pay", body);
  }

  // Members are destroyed from the last to the first, so the readers below go before the database
  // they were built on.
  std::unique_ptr<TestDB> t;
  std::shared_ptr<realtime::Hub> hub;
  std::shared_ptr<service::Reads> reads;
  int64_t owner_id = 0, rita_id = 0, hari_id = 0, doctor_id = 0, patient = 0;
  std::string owner, rita, hari, doctor;
};

// Cash is the only mode here that gives change. Each case also shows that the amount stored is the
// bill's total, whatever was handed over.
TEST_P(SettlementRoutesTest, EachModeStoresItsPaymentAndChange) {
  struct Case {
    std::string body;
    std::string mode;
    int64_t tendered, change;
    std::string reference;
  };
  // 100,000 against 50,000 leaves 50,000 change; 40,000 is below the total and stores change 0,
  // not a negative number. A missing mode means cash, a UPI payment without a tender stores 0, and
  // a reference is trimmed at both ends.
  const Case cases[] = {
      {"{\"mode\":\"cash\",\"tenderedPaise\":100000}", "cash", 100000, 50000, ""},
      {"{\"tenderedPaise\":40000}", "cash", 40000, 0, ""},
      {"{\"mode\":\"upi\",\"reference\":\"  UTR 4471  \"}", "upi", 0, 0, "UTR 4471"},
      {"{\"mode\":\"card\",\"tenderedPaise\":50000,\"reference\":\"auth 9\"}", "card", 50000, 0, "auth 9"},
  };
  int64_t first = 0;
  for (const auto& c : cases) {
    const int64_t id = IntAt(Raise(Custom("Dressing", 50000)), "id");
    // Kept for the refusal further down that pays a settled bill again.
    if (!first) first = id;
    auto r = Pay(rita, id, c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    auto bill = Parse(r.body);
    EXPECT_EQ(TextAt(bill, "status"), "paid");
    EXPECT_NE(bill.Find("paidAt"), nullptr);
    EXPECT_EQ(IntAt(bill, "totalPaise"), 50000);
    EXPECT_EQ(t->Text("SELECT mode FROM payments WHERE invoice_id = ?", {id}), c.mode) << c.body;
    EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {id}), 50000);
    EXPECT_EQ(t->Int("SELECT tendered_paise FROM payments WHERE invoice_id = ?", {id}), c.tendered) << c.body;
    EXPECT_EQ(t->Int("SELECT change_paise FROM payments WHERE invoice_id = ?", {id}), c.change) << c.body;
    EXPECT_EQ(t->Text("SELECT reference FROM payments WHERE invoice_id = ?", {id}), c.reference);
    // The collector is whoever is signed in, not the person who raised the bill, here the owner.
    EXPECT_EQ(t->Int("SELECT collected_by FROM payments WHERE invoice_id = ?", {id}), rita_id);
  }

  // A mode the clinic does not take is refused and leaves the bill as it
  // was, a bill with nothing left to pay too.
  const int64_t cheque = IntAt(Raise(Custom("Dressing", 50000)), "id");
  // This bill has to stay unpaid to the end of the test, as most of the refusals below are tried
  // on it.
  auto r = Pay(rita, cheque, "{\"mode\":\"cheque\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "a bill is paid in cash, by UPI, by card or on account") << r.body;
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {cheque}), "pending_payment");
  // Modes are compared with their case, so "Cash" is unknown. The discount would bring the bill to
  // 0, where no payment is needed, and the mode is refused all the same.
  r = Pay(owner, cheque, "{\"mode\":\"Cash\",\"invoiceDiscountPaise\":50000,\"discountReason\":\"camp\"}");
  EXPECT_EQ(ErrorOf(r), "a bill is paid in cash, by UPI, by card or on account") << r.body;
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {cheque}), "pending_payment");

  struct Refusal {
    std::string path, body, cookie;
    int status;
    std::string error;
  };
  // The malformed bodies fail in two ways: [1] is valid JSON but no object, and "lots" is text
  // where a number belongs. Both get the same answer, unlike an unreadable bill id.
  const std::vector<Refusal> refusals = {
      {"/api/billing/invoices/" + N(first) + "/pay", "{}", rita, 409, "that bill has already been settled"},
      {"/api/billing/invoices/x7/pay", "{}", rita, 400, "That bill could not be identified."},
      {"/api/billing/invoices/" + N(cheque) + "/pay", "[1]", rita, 400, "That payment could not be read."},
      {"/api/billing/invoices/" + N(cheque) + "/pay", "{\"tenderedPaise\":\"lots\"}", rita, 400,
       "That payment could not be read."},
      {"/api/billing/invoices/987654/pay", "{}", rita, 404, "That record no longer exists."},
      {"/api/billing/invoices/" + N(cheque) + "/pay", "{}", doctor, 403,
       "Your role does not have access to this."},
  };
  for (const auto& c : refusals) {
    auto reply = Post(c.cookie, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path << " " << c.body;
  }
  // The attempt to pay the first bill again did not add a second payment.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {first}), 1);
}

TEST_P(SettlementRoutesTest, BillDiscountIsHeldToTheApproverAndSpreadOverTheLines) {
  // 10 % of 12,345 is 1,234.5, which goes up; the flat amount sent with it
  // is ignored, and the doctor who suggested it is kept.
  int64_t id = IntAt(Raise(Custom("Dressing", 12345)), "id");
  auto r = Pay(rita, id,
               "{\"discountPercent\":10,\"invoiceDiscountPaise\":5000,\"discountReason\":\" staff family \","
               "\"suggestedByStaffId\":" +
                   N(doctor_id) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // 1,234.5 rounded up is 1,235, which leaves 11,110 of 12,345 to pay.
  EXPECT_EQ(IntAt(Parse(r.body), "discountPaise"), 1235);
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 11110);
  // The percentage is stored in hundredths, so 10 % is 1000. The reason has lost the spaces around
  // it.
  EXPECT_EQ(
      t->Text("SELECT kind || ':' || value || ':' || amount_paise || ':' || reason FROM discounts WHERE "
              "invoice_id = ?",
              {id}),
      "percent:1000:1235:staff family");
  // The person who suggested a discount and the one who answers for it are stored apart: the
  // doctor comes from the request, the approver from the session.
  EXPECT_EQ(t->Int("SELECT suggested_by FROM discounts WHERE invoice_id = ?", {id}), doctor_id);
  EXPECT_EQ(t->Int("SELECT approved_by FROM discounts WHERE invoice_id = ?", {id}), rita_id);
  EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {id}), 11110);

  // Rita may waive 10 % of a bill of 1,00,000 paise; the refusals leave
  // nothing behind. A reason is asked for before the right is looked at.
  id = IntAt(Raise(Custom("Procedure", 100000)), "id");
  struct Refusal {
    std::string cookie, body, error;
  };
  // 15,000 is above Rita's 10 % of 100,000. Hari with a blank reason hears about the reason first.
  // The huge percentage would overflow an int64 if multiplied by ten, so its range has to be
  // checked before any arithmetic.
  const Refusal refusals[] = {
      {rita, "{\"invoiceDiscountPaise\":15000,\"discountReason\":\"old patient\"}",
       "that discount is above your limit: Rita can waive up to \xE2\x82\xB9"
       "100.00 on this bill, not "
       "\xE2\x82\xB9"
       "150.00"},
      {hari, "{\"invoiceDiscountPaise\":100,\"discountReason\":\"old patient\"}",
       "that discount is above your limit: Hari may suggest a discount but not approve one"},
      {hari, "{\"invoiceDiscountPaise\":100,\"discountReason\":\"   \"}", "a discount needs a reason"},
      {rita, "{\"discountPercent\":922337203685477581,\"discountReason\":\"typo\"}",
       "a discount in percent is a whole number from 0 to 100"},
      {owner, "{\"discountPercent\":101,\"discountReason\":\"typo\"}",
       "a discount in percent is a whole number from 0 to 100"},
      {owner, "{\"discountPercent\":-5,\"discountReason\":\"typo\"}",
       "a discount in percent is a whole number from 0 to 100"},
  };
  // All of them are tried on one bill, which works only because a refusal leaves it unpaid and
  // unchanged.
  for (const auto& c : refusals) {
    auto reply = Pay(c.cookie, id, c.body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error);
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts WHERE invoice_id = ?", {id}), 0);
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "pending_payment");
  // Exactly at the limit of 10,000 passes, so the limit itself is included.
  r = Pay(rita, id, "{\"invoiceDiscountPaise\":10000,\"discountReason\":\"old patient\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 90000);

  // The cap holds the bill's whole discount: Rita's 10 % on a line leaves
  // her no room for a bill discount on top; the owner may give it.
  id = IntAt(Raise(Custom("Procedure", 100000, 10000), "", rita), "id");
  // 10 % of the 90,000 still standing is 9,000. With the 10,000 already off the line that makes
  // 19,000, against a limit of 10 % of the 100,000 the bill stood at before discounts.
  r = Pay(rita, id, "{\"discountPercent\":10,\"discountReason\":\"old patient\"}");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ErrorOf(r),
            "that discount is above your limit: Rita can waive up to \xE2\x82\xB9"
            "100.00 on this bill, not \xE2\x82\xB9"
            "190.00");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts WHERE invoice_id = ?", {id}), 0);
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "pending_payment");
  r = Pay(owner, id, "{\"discountPercent\":10,\"discountReason\":\"old patient\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // 90,000 less 9,000; the percentage is taken from what is left after the line's own discount.
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 81000);

  // Spreading: shares 66 and 33, the paisa left to the larger line; equal
  // lines give the first paisa to the lower id; a line already at nothing
  // takes nothing.
  struct Spread {
    std::string lines;
    int64_t discount;
    std::vector<int64_t> want;  // each line's discount afterwards, in id order
  };
  // 100 over 1,000 and 500 gives 66 and 33, and the larger line takes the remaining paisa, so 67
  // and 33. The second case turns the lines round to show that size decides, not position. In the
  // last one the first line is already at 0 and keeps its 1,000, while the other carries the whole
  // 100.
  const Spread spreads[] = {
      {Custom("A", 1000) + "," + Custom("B", 500), 100, {67, 33}},
      {Custom("B", 500) + "," + Custom("A", 1000), 100, {33, 67}},
      {Custom("A", 500) + "," + Custom("B", 500), 1, {1, 0}},
      {Custom("A", 1000, 1000) + "," + Custom("B", 500), 100, {1000, 100}},
  };
  for (const auto& s : spreads) {
    id = IntAt(Raise(s.lines), "id");
    r = Pay(owner, id, "{\"invoiceDiscountPaise\":" + N(s.discount) + ",\"discountReason\":\"goodwill\"}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto bill = Parse(r.body);
    const auto& items = ItemsAt(bill, "items");
    // Checked before the loop, which uses the same index in both lists.
    ASSERT_EQ(items.size(), s.want.size());
    int64_t total = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(IntAt(items[i], "discountPaise"), s.want[i]) << s.lines << " line " << i;
      // After the spread each line still has to add up by itself: price times quantity less its
      // discount.
      EXPECT_EQ(IntAt(items[i], "amountPaise"),
                IntAt(items[i], "unitPricePaise") * IntAt(items[i], "qty") - s.want[i]);
      total += IntAt(items[i], "amountPaise");
    }
    EXPECT_EQ(IntAt(bill, "totalPaise"), total);
    // The bill's discount covers both kinds, those given on the lines when it was raised and the
    // one given at payment.
    EXPECT_EQ(IntAt(bill, "discountPaise"), IntAt(bill, "subtotalPaise") - total);
  }

  // GST follows the discounted amount: 11,200 at 12 % less 1,120 is 10,080
  // carrying 1,080, and the bill's tax moves with it.
  t->SetGSTRegistered(true);
  // The price includes the tax, and the rate is in hundredths of a percent: 1200 is 12 %.
  const int64_t med = t->AddMedicine("Syrup", 11200, 1200);
  id = IntAt(Raise("{\"medicineId\":" + N(med) + "}", "pharmacy"), "id");
  r = Pay(owner, id, "{\"discountPercent\":10,\"discountReason\":\"senior\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto bill = Parse(r.body);
  EXPECT_EQ(IntAt(ItemsAt(bill, "items")[0], "amountPaise"), 10080);
  // 10,080 times 12 over 112 is 1,080: the tax is worked out again from the discounted amount, not
  // carried over from the full price.
  EXPECT_EQ(IntAt(ItemsAt(bill, "items")[0], "gstPaise"), 1080);
  EXPECT_EQ(IntAt(bill, "taxPaise"), 1080);
}

// A person's cap holds what that person gives on the bill: the bill
// discount and the discounts on the lines they raised, on what the bill
// stood at before them. A line another person raised with a discount was
// held to that person's cap, and what it took off is not in the base.
TEST_P(SettlementRoutesTest, TheCapCountsOnlyTheDiscountsTheSettlerGave) {
  // Kept apart from the amounts that follow it, since a hex escape would take their digits for its
  // own.
  const std::string rupees = "\xE2\x82\xB9";
  // Writes out the refusal with both amounts, so a case checks the base of the limit as well as
  // the fact that it was passed.
  auto over = [&](const std::string& cap, const std::string& asked) {
    return "that discount is above your limit: Rita can waive up to " + rupees + cap + " on this bill, not " +
           rupees + asked;
  };
  // The bill stands at 50,000 after the owner's half, so Rita's 10 % is 5,000. A discount of 5,000
  // or 10 % is just allowed, while 5,100 and 11 %, which is 5,500, are not. Had the owner's 50,000
  // counted as hers, even the first case would fail.
  const std::string owners_half = Custom("Procedure", 100000, 50000);
  struct Case {
    const char* what;
    // With a line of Rita's own the base is the owner's 25,000 and her 50,000 before her discount,
    // 75,000 in all, so her limit is 7,500. Her line took 5,000, which leaves 2,500: that passes,
    // and 2,600 makes 7,600.
    std::string owners_line, ritas_line;  // ritas_line added by Rita to the owner's bill
    std::string discount;                 // the bill discount Rita asks for
    std::string error;                    // empty: settled
  } cases[] = {
      {"owner's 50 % line, Rita's ₹1", owners_half, "", "\"invoiceDiscountPaise\":100", ""},
      {"owner's 50 % line, Rita's ₹50", owners_half, "", "\"invoiceDiscountPaise\":5000", ""},
      {"owner's 50 % line, Rita's 10 %", owners_half, "", "\"discountPercent\":10", ""},
      {"owner's 50 % line, Rita's ₹51", owners_half, "", "\"invoiceDiscountPaise\":5100",
       over("50.00", "51.00")},
      {"owner's 50 % line, Rita's ₹100", owners_half, "", "\"invoiceDiscountPaise\":10000",
       over("50.00", "100.00")},
      {"owner's 50 % line, Rita's 11 %", owners_half, "", "\"discountPercent\":11", over("50.00", "55.00")},
      {"Rita's own ₹50 line and ₹25", Custom("Procedure", 50000, 25000), Custom("Dressing", 50000, 5000),
       "\"invoiceDiscountPaise\":2500", ""},
      {"Rita's own ₹50 line and ₹26", Custom("Procedure", 50000, 25000), Custom("Dressing", 50000, 5000),
       "\"invoiceDiscountPaise\":2600", over("75.00", "76.00")},
  };
  for (const Case& c : cases) {
    const int64_t id = IntAt(Raise(c.owners_line), "id");
    if (!c.ritas_line.empty()) {
      // Added by Rita through the lines route, so that the line and its discount count as hers
      // although the bill is the owner's.
      auto added =
          Post(rita, "/api/billing/invoices/" + N(id) + "/lines", "{\"lines\":[" + c.ritas_line + "]}");
      ASSERT_EQ(added.status, 200) << c.what << ": " << added.body;
    }
    auto r = Pay(rita, id, "{" + c.discount + ",\"discountReason\":\"old patient\"}");
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
      EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "paid") << c.what;
    } else {
      EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
      EXPECT_EQ(ErrorOf(r), c.error) << c.what;
      // A refused discount writes no row, even where Rita's own line has a discount that was
      // accepted earlier.
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts WHERE invoice_id = ?", {id}), 0) << c.what;
    }
  }

  // Lines Rita adds are held to her cap with her own lines only, on the
  // bill less the owner's ₹250: on ₹1,100 her ₹50 and ₹70 pass her ₹85.
  const int64_t id = IntAt(Raise(Custom("Procedure", 50000, 25000)), "id");
  // Answers the reply unchecked, as one of the three lines is meant to be refused.
  auto add = [&](const std::string& line) {
    return Post(rita, "/api/billing/invoices/" + N(id) + "/lines", "{\"lines\":[" + line + "]}");
  };
  ASSERT_EQ(add(Custom("Dressing", 50000, 5000)).status, 200);
  // The base is 25,000, 50,000 and 10,000, together 85,000, so the limit is 8,500. 5,000 and 7,000
  // make 12,000.
  auto refused = add(Custom("Swab", 10000, 7000));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ErrorOf(refused), over("85.00", "120.00"));
  // The owner's line and the dressing; the refused swab was not put on the bill.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_items WHERE invoice_id = ?", {id}), 2);
  // 5,000 and 3,500 come to exactly 8,500.
  EXPECT_EQ(add(Custom("Swab", 10000, 3500)).status, 200);
}

TEST_P(SettlementRoutesTest, AZeroTotalIsPaidWithoutAPaymentAndStillReleasesItsWork) {
  const int64_t lab = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  int64_t id = IntAt(Raise(Item(lab)), "id");
  // The owner's limit of 100 % allows the whole bill to be waived, which leaves no amount to take
  // a payment for.
  auto r = Pay(owner, id, "{\"discountPercent\":100,\"discountReason\":\"camp\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 0);
  EXPECT_EQ(TextAt(Parse(r.body), "status"), "paid");
  // No payment row is written for 0, so a bill can be paid without having one.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 0);
  // The order still reaches its queue: the release hangs on the bill being settled, not on a
  // payment.
  EXPECT_EQ(t->Text("SELECT status FROM orders"), "in_queue");

  // A bill already standing at 0: a percentage is no discount at all (no
  // reason asked), a flat amount is more than what is charged.
  id = IntAt(Raise(Custom("Waived", 1000, 1000)), "id");
  // 10 % of 0 is 0, so not even Hari, who may not approve a discount, needs a reason or a right.
  r = Pay(hari, id, "{\"discountPercent\":10}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts WHERE invoice_id = ?", {id}), 0);
  id = IntAt(Raise(Custom("Waived", 1000, 1000)), "id");
  // The 1,000 already off the line and these 500 make 1,500, more than the 1,000 charged. The
  // message speaks of the whole discount, not only of the part asked for now.
  r = Pay(owner, id, "{\"invoiceDiscountPaise\":500,\"discountReason\":\"again\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r),
            "a discount of \xE2\x82\xB9"
            "15.00 is more than the \xE2\x82\xB9"
            "10.00 being charged");
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "pending_payment");
}

// Reads live events from a socket until one of kind `last` arrives.
std::vector<json::Value> EventsUntil(testws::Client& c, const std::string& last) {
  std::vector<json::Value> out;
  // At most ten events, with 5 seconds for each. After a timeout the caller gets what came until
  // then, and its check on the number fails.
  for (int i = 0; i < 10; ++i) {
    auto m = c.Read(5s);
    if (!m.ok()) break;
    out.push_back(Parse(*m));
    // The event looked for is kept as the last one, and so are those of other kinds before it.
    // That lets a test show that nothing else arrived.
    if (TextAt(out.back(), "kind") == last) break;
  }
  return out;
}

// Payment moves the waiting work into its queues and tells each bench about its own part. Work
// that was released earlier is neither moved again nor announced.
TEST_P(SettlementRoutesTest, PaymentReleasesOrdersAndStudiesAndTellsTheBenches) {
  const int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  const int64_t lft = t->AddRateItem("T-LFT", "LFT", "lab", "lab", 50000);
  const int64_t inj = t->AddRateItem("T-INJ", "Injection", "procedure", "nurse", 15000);
  const int64_t kit = t->AddRateItem("T-KIT", "Dressing kit", "consumable", "stock", 8000);
  // An imaging item makes a radiology study and not an order.
  const int64_t usg = t->AddRateItem("T-USG", "USG abdomen", "procedure", "none", 90000, 0, "usg");
  auto bill = Raise(Item(cbc) + "," + Item(lft) + "," + Item(inj) + "," + Item(kit) + "," + Item(usg));
  const int64_t id = IntAt(bill, "id");
  // Four orders from five lines; the fifth is the study.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE status = 'pending_payment'"), 4);
  // A casualty case already let the LFT through: it is neither moved nor
  // counted again.
  t->Exec(
      "UPDATE orders SET status = 'in_queue', released_at = '2026-01-01 00:00:00' WHERE description = 'LFT'");

  std::map<std::string, std::unique_ptr<testws::Client>> socks;
  // The names are both the keys of the sockets and, for the three added next, the roles of the
  // staff.
  std::map<std::string, std::string> cookies = {{"owner", owner}, {"receptionist", rita}};
  for (const char* role : {"lab", "nurse", "pharmacist"}) cookies[role] = SignIn(t->AddStaff(role, role));
  for (const auto& [role, cookie] : cookies) {
    auto c = testws::Client::Dial(port(), "/api/ws", {{"Cookie", cookie}});
    ASSERT_TRUE(c.ok()) << role << ": " << c.error().message();
    socks[role] = std::move(*c);
  }
  // Every socket has to be known to the hub before the payment, because an event sent earlier
  // would be missed. Gives up after 5 seconds, and the assertion then reports it.
  for (int i = 0; i < 500 && hub->Count() != socks.size(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(hub->Count(), socks.size());

  auto r = Pay(rita, id, "{\"mode\":\"cash\",\"tenderedPaise\":200000}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three released now, and the LFT that was in its queue before.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE status = 'in_queue' AND released_at IS NOT NULL"), 4);
  // Its early release time is still there, so the payment did not write over it.
  EXPECT_EQ(t->Text("SELECT released_at FROM orders WHERE description = 'LFT'").substr(0, 10), "2026-01-01");
  EXPECT_EQ(t->Text("SELECT status FROM radiology_studies"), "waiting");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM radiology_studies WHERE released_at IS NOT NULL"), 1);

  // Turns an event into one line of text, so that topic, kind, count and bill are compared
  // together. A missing payload shows as -1, which matches nothing expected.
  auto released = [&](const json::Value& e) {
    const json::Value* p = e.Find("payload");
    return TextAt(e, "topic") + "/" + TextAt(e, "kind") + " count=" + N(p ? IntAt(*p, "count") : -1) +
           " bill=" + N(p ? IntAt(*p, "invoiceId") : -1);
  };
  const std::string one = " count=1 bill=" + N(id);
  // The owner hears everything, the bill's paid event last.
  auto all = EventsUntil(*socks["owner"], "invoice_paid");
  // Four releases and the payment. Asserted, because the lines below take the last event without
  // looking.
  ASSERT_EQ(all.size(), 5u);
  std::multiset<std::string> got;
  // Leaves out the last event. Written as i + 1 < size because size() - 1 on an empty list would
  // wrap round to a huge number.
  for (size_t i = 0; i + 1 < all.size(); ++i) got.insert(released(all[i]));
  // The lab topic comes twice with a count of 1: once for the CBC and once for the ultrasound
  // study. The LFT is in neither count. Order does not matter among the releases.
  EXPECT_EQ(got,
            (std::multiset<std::string>{"lab/orders_released" + one, "lab/orders_released" + one,
                                        "nurse/orders_released" + one, "pharmacy/orders_released" + one}));
  EXPECT_EQ(TextAt(all.back(), "topic"), "billing");
  EXPECT_EQ(IntAt(*all.back().Find("payload"), "invoiceId"), id);
  EXPECT_EQ(TextAt(*all.back().Find("payload"), "number"), TextAt(bill, "number"));
  // Each bench hears its own.
  auto lab_events = EventsUntil(*socks["lab"], "orders_released");
  // Each call stops at the first release it hears, so the second one needs another call.
  auto lab_second = EventsUntil(*socks["lab"], "orders_released");
  ASSERT_EQ(lab_events.size() + lab_second.size(), 2u);
  EXPECT_EQ(released(lab_events[0]), "lab/orders_released" + one);
  EXPECT_EQ(released(lab_second[0]), "lab/orders_released" + one);
  // With at, a bench that heard nothing makes the test fail with an exception and does not read
  // past the end of an empty list.
  EXPECT_EQ(released(EventsUntil(*socks["nurse"], "orders_released").at(0)), "nurse/orders_released" + one);
  EXPECT_EQ(released(EventsUntil(*socks["pharmacist"], "orders_released").at(0)),
            "pharmacy/orders_released" + one);
  // Reads up to the payment. One event in the list means that no release came to the front desk
  // before it.
  auto desk = EventsUntil(*socks["receptionist"], "invoice_paid");
  ASSERT_EQ(desk.size(), 1u) << "the front desk hears only the bill";
  EXPECT_EQ(TextAt(desk[0], "kind"), "invoice_paid");
}

// Rita and the owner pay the same bill at the same moment, and either of them may win. Six bills
// give the race more than one chance to fall differently.
TEST_P(SettlementRoutesTest, TwoSettlementsAtOnceExactlyOneWins) {
  constexpr int kBills = 6;
  for (int i = 0; i < kBills; ++i) {
    const int64_t id = IntAt(Raise(Custom("Dressing", 50000)), "id");
    // A starting line: each thread counts itself in and spins until both are there, so that the
    // two requests overlap as far as possible.
    std::atomic<int> ready{0};
    // Each thread writes only the slot of its own number, and the slots are read after both have
    // ended, so no lock is needed.
    int status[2] = {0, 0};
    std::string error[2];
    auto pay = [&](int k) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      auto r = Pay(k ? owner : rita, id, "{\"mode\":\"upi\",\"reference\":\"UTR" + N(k) + "\"}");
      status[k] = r.status;
      error[k] = ErrorOf(r);
    };
    std::thread a(pay, 0), b(pay, 1);
    a.join();
    b.join();
    // Compared without regard to order, since which of the two is served first is open.
    std::multiset<int> statuses{status[0], status[1]};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 409})) << error[0] << " / " << error[1];
    // Picks the text of the one that lost, whichever it was.
    EXPECT_EQ(error[status[0] == 409 ? 0 : 1], "that bill has already been settled");
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 1);
  }
}

// The desk sends what the bill stood at when it was shown to the payer; a
// bill that has changed since is not settled, and nothing is written.
TEST_P(SettlementRoutesTest, MoneyIsTakenOnlyForTheTotalThePayerSaw) {
  // The test goes through a bill changed since it was shown, a bill looked at again, a payment
  // that names no total, and a line added during the payment.
  const std::string rupees = "\xE2\x82\xB9";
  const int64_t lab = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  // Covers only the lab, so that the mode on account can be tried below.
  auto r = Post(owner, "/api/accounts", "{\"name\":\"Acme\",\"covers\":[\"lab\"],\"active\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t acme = IntAt(Parse(r.body), "id");
  // Rita adds lines to a bill that somebody else raised; the reply is left for the caller to
  // check.
  auto lines = [&](int64_t bill, const std::string& line) {
    return Post(rita, "/api/billing/invoices/" + N(bill) + "/lines", "{\"lines\":[" + line + "]}");
  };

  // Opened at ₹300; a ₹100 swab goes on before the money is taken.
  const int64_t id = IntAt(Raise(Item(lab)), "id");
  auto opened = Get(rita, "/api/billing/invoices/" + N(id));
  ASSERT_EQ(opened.status, 200) << opened.body;
  // The total Rita is shown, which the payments below send back as expectedTotalPaise.
  ASSERT_EQ(IntAt(*Parse(opened.body).Find("invoice"), "totalPaise"), 30000);
  auto added = lines(id, Custom("Swab", 10000));
  ASSERT_EQ(added.status, 200) << added.body;
  // The refusal names the new total, 30,000 and 10,000 together, so the desk knows what to show
  // the payer.
  const std::string changed = "This bill changed after it was opened: it now stands at " + rupees +
                              "400.00. Look at it again before taking the money.";
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // The total is compared before the rest of the settlement: the swab is not something the company
  // pays for, yet the payment on account hears that the bill changed. The negative and oversized
  // amounts are refused by range, and a body with anything after its first JSON value is refused
  // whole.
  const Refusal refusals[] = {
      {"{\"tenderedPaise\":30000,\"expectedTotalPaise\":30000}", 409, changed},
      {"{\"mode\":\"upi\",\"reference\":\"UTR 1\",\"expectedTotalPaise\":30000}", 409, changed},
      {"{\"mode\":\"account\",\"payerId\":" + N(acme) + ",\"expectedTotalPaise\":30000}", 409, changed},
      {"{\"invoiceDiscountPaise\":3000,\"discountReason\":\"old patient\",\"expectedTotalPaise\":30000}", 409,
       changed},
      {"{\"expectedTotalPaise\":-1}", 400, "a bill's total cannot be below zero"},
      {"{\"expectedTotalPaise\":-9223372036854775808}", 400, "a bill's total cannot be below zero"},
      {"{\"tenderedPaise\":-9223372036854775808}", 400,
       "that amount is too far below zero \xE2\x80\x94 no amount here can be more than " + rupees +
           "1 crore below it"},
      {"{\"expectedTotalPaise\":1000000000000000}", 400,
       "that amount is too large \xE2\x80\x94 no amount here can be above " + rupees + "1 crore"},
      {"{\"expectedTotalPaise\":\"400\"}", 400, "That payment could not be read."},
      {"{\"tenderedPaise\":40000,\"expectedTotalPaise\":40000}garbage", 400,
       "That payment could not be read."},
      {"{\"tenderedPaise\":40000,\"expectedTotalPaise\":40000} {\"mode\":\"upi\"}", 400,
       "That payment could not be read."},
  };
  for (const auto& c : refusals) {
    auto reply = Pay(rita, id, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.body;
  }
  // None of the refusals may leave a trace: not the payer, nor a payment, nor a discount on the
  // bill or spread over its lines, nor a released order.
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "pending_payment");
  EXPECT_EQ(t->Int("SELECT total_paise FROM invoices WHERE id = ?", {id}), 40000);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices WHERE id = ? AND payer_id IS NOT NULL", {id}), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts WHERE invoice_id = ?", {id}), 0);
  EXPECT_EQ(t->Int("SELECT SUM(discount_paise) FROM invoice_items WHERE invoice_id = ?", {id}), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id WHERE "
                   "ii.invoice_id = ? AND o.status = 'pending_payment'",
                   {id}),
            1);

  // Looked at again it is paid at what it stands at; the same total over
  // other lines is the same money, and the discount comes off after.
  const int64_t swab =
      t->Int("SELECT id FROM invoice_items WHERE invoice_id = ? AND description = 'Swab'", {id});
  ASSERT_EQ(Post(rita, "/api/billing/invoices/" + N(id) + "/lines/" + N(swab) + "/delete", "").status, 200);
  // The gauze costs what the swab did, so the total is 40,000 again with other lines. Only the
  // amount is compared, and the payment passes.
  ASSERT_EQ(lines(id, Custom("Gauze", 10000)).status, 200);
  // The expected total is the one before the discount given with the payment: 40,000 is compared
  // first, then 4,000 comes off, exactly Rita's 10 %, and 36,000 is taken.
  r = Pay(rita, id,
          "{\"tenderedPaise\":40000,\"invoiceDiscountPaise\":4000,\"discountReason\":\"old patient\","
          "\"expectedTotalPaise\":40000}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "totalPaise"), 36000);
  EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {id}), 36000);

  // A payment that does not say what was seen is taken as before.
  const int64_t plain = IntAt(Raise(Item(lab)), "id");
  ASSERT_EQ(lines(plain, Custom("Swab", 10000)).status, 200);
  r = Pay(rita, plain, "{\"tenderedPaise\":50000}");
  ASSERT_EQ(r.status, 200) << r.body;
  // 30,000 and 10,000. Without an expected total the bill is settled at what it stands at.
  EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {plain}), 40000);

  // A line and the payment at the same moment: either the payment is for
  // the ₹300 seen and the line comes too late, or the line goes on and
  // the payment is refused; never money at a total no one was shown.
  for (int round = 0; round < 6; ++round) {
    const int64_t bill = IntAt(Raise(Item(lab)), "id");
    // Holds both threads until each has started, so that the two requests meet.
    std::atomic<int> ready{0};
    testhttp::Reply paid, line;
    // Thread 1 pays the 30,000 that was seen, thread 0 adds a line of 10,000. Each stores its
    // reply in its own variable, read only after both have ended.
    auto go = [&](int k) {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      if (k)
        paid = Pay(owner, bill, "{\"tenderedPaise\":30000,\"expectedTotalPaise\":30000}");
      else
        line = lines(bill, Custom("Swab", 10000));
    };
    std::thread a(go, 0), b(go, 1);
    a.join();
    b.join();
    // The payment came first: the bill is settled, so the line is refused with 409 and the money
    // is the 30,000 shown.
    if (paid.status == 200) {
      EXPECT_EQ(line.status, 409) << line.body;
      EXPECT_EQ(t->Int("SELECT amount_paise FROM payments WHERE invoice_id = ?", {bill}), 30000);
    } else {
      // The line came first: the bill stands at 40,000, the expected 30,000 no longer matches, and
      // no payment is written.
      EXPECT_EQ(paid.status, 409) << paid.body;
      EXPECT_EQ(line.status, 200) << line.body;
      EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "pending_payment");
      EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {bill}), 0);
    }
  }
}

// Saving an account tidies what was typed before it is checked and stored. Only the owner may
// save, while the desk reads a shorter list from a path of its own.
TEST_P(SettlementRoutesTest, CompanyPayersAreKeptByTheOwner) {
  // The owner saves unless another cookie is given.
  auto save = [&](const std::string& body, const std::string& cookie = "") {
    return Post(cookie.empty() ? owner : cookie, "/api/accounts", body);
  };
  // Covers are trimmed, put in lower case and kept once each, and medicine is dropped, so four
  // entries become lab and package. The phone loses its country code and spaces, and the tax
  // number goes to capitals.
  auto r = save(
      "{\"name\":\"  Zenith Mills \",\"covers\":[\"lab\",\"Lab\",\"medicine\",\" package \"],"
      "\"phone\":\"+91 98450 12345\",\"gstin\":\" 29abcde1234f1z5 \",\"place\":\" Hosur \","
      "\"creditLimitPaise\":0,\"active\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto zenith = Parse(r.body);
  EXPECT_EQ(TextAt(zenith, "name"), "Zenith Mills");
  EXPECT_EQ(TextAt(zenith, "place"), "Hosur");
  EXPECT_EQ(TextAt(zenith, "gstin"), "29ABCDE1234F1Z5");
  EXPECT_EQ(TextAt(zenith, "phone"), "9845012345");
  // Asserted before the two entries are read by position.
  ASSERT_EQ(ItemsAt(zenith, "covers").size(), 2u);
  EXPECT_EQ(ItemsAt(zenith, "covers")[0].text(), "lab");
  EXPECT_EQ(ItemsAt(zenith, "covers")[1].text(), "package");
  EXPECT_EQ(IntAt(zenith, "usedThisMonthPaise"), 0);
  EXPECT_EQ(IntAt(zenith, "outstandingPaise"), 0);

  // A single entry with a comma in it counts as two covers. A phone without digits is stored as
  // empty and does not refuse the account.
  r = save("{\"name\":\"Acme\",\"covers\":[\"lab,procedure\"],\"phone\":\"none\",\"active\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  auto acme = Parse(r.body);
  EXPECT_EQ(ItemsAt(acme, "covers").size(), 2u);
  EXPECT_EQ(TextAt(acme, "phone"), "");
  // An inactive company, used below for the order of the list and for a change.
  r = save("{\"name\":\"Blue Dart\",\"covers\":[\"consultation\"],\"active\":false}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t blue = IntAt(Parse(r.body), "id");

  const std::string incomplete = "a company account needs a name and at least one thing it pays for";
  struct Refusal {
    std::string method, path, body, cookie;
    int status;
    std::string error;
  };
  // A cover the clinic does not know is dropped as medicine was above. With "pharmacy" alone
  // nothing is left, which is why that account counts as incomplete. An unknown id is refused with
  // 404; no new account is made for it.
  const std::vector<Refusal> refusals = {
      {"POST", "/api/accounts", "{\"name\":\"X\",\"covers\":[\"pharmacy\"]}", owner, 400, incomplete},
      {"POST", "/api/accounts", "{\"name\":\"  \",\"covers\":[\"lab\"]}", owner, 400, incomplete},
      {"POST", "/api/accounts", "{\"name\":\"X\",\"covers\":[\"lab\"],\"creditLimitPaise\":-1}", owner, 400,
       incomplete},
      {"POST", "/api/accounts", "{\"id\":987654,\"name\":\"X\",\"covers\":[\"lab\"]}", owner, 404,
       "That record no longer exists."},
      {"POST", "/api/accounts", "{\"name\":5}", owner, 400, "That account could not be read."},
      {"GET", "/api/accounts/abc", "", owner, 400, "That account could not be identified."},
      {"GET", "/api/accounts/987654", "", owner, 404, "That record no longer exists."},
      {"GET", "/api/accounts", "", rita, 403, "Your role does not have access to this."},
      {"POST", "/api/accounts", "{\"name\":\"X\",\"covers\":[\"lab\"]}", rita, 403,
       "Your role does not have access to this."},
  };
  for (const auto& c : refusals) {
    auto reply = c.method == "GET" ? Get(c.cookie, c.path) : Post(c.cookie, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body << " " << reply.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path << " " << c.body;
  }

  // Active payers first, by name; the inactive one only with all=1.
  auto names = [&](const std::string& cookie, const std::string& path) {
    auto reply = Get(cookie, path);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    // Joins the names with a mark after each one, so that a single comparison shows order, number
    // and names.
    std::string out;
    const json::Value list = Parse(reply.body);
    for (const auto& p : ItemsAt(list, "payers")) out += TextAt(p, "name") + ";";
    return out;
  };
  // Blue Dart would stand second by name; being inactive puts it last.
  EXPECT_EQ(names(owner, "/api/accounts?all=1"), "Acme;Zenith Mills;Blue Dart;");
  EXPECT_EQ(names(owner, "/api/accounts"), "Acme;Zenith Mills;");
  EXPECT_EQ(names(rita, "/api/payers"), "Acme;Zenith Mills;");
  // The desk's list takes no notice of all, so an inactive company cannot be brought up there.
  EXPECT_EQ(names(rita, "/api/payers?all=true"), "Acme;Zenith Mills;");
  r = Get(owner, "/api/accounts/" + N(blue));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(*Parse(r.body).Find("payer"), "name"), "Blue Dart");
  EXPECT_FALSE(Parse(r.body).Find("payer")->Find("active")->boolean());
  // A company without statements still gets a list, so the page need not handle a missing one.
  EXPECT_TRUE(Parse(r.body).Find("statements")->is_array());

  // A change keeps the id; a receipt before any bill is money paid ahead.
  r = save("{\"id\":" + N(blue) +
           ",\"name\":\"Blue Dart Ltd\",\"covers\":[\"consultation\"],\"active\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "id"), blue);
  // Stands in for money received before any bill. The tax the company held back, tds_paise, counts
  // as settled along with what it paid.
  t->Exec(
      "INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, received_on, "
      "recorded_by) VALUES (?, '2026-01', 5000, 500, 'neft', '2026-01-05', ?)",
      {blue, owner_id});
  r = Get(owner, "/api/accounts/" + N(blue));
  // 0 owed less 5,000 and 500; below zero means that the clinic holds the company's money.
  EXPECT_EQ(IntAt(*Parse(r.body).Find("payer"), "outstandingPaise"), -5500);
}

// Acme pays for consultations and lab work up to 100,000 a month. The test uses 90,000 first,
// tries what must be refused against the 10,000 left, and then fills it exactly.
TEST_P(SettlementRoutesTest, BillsGoOnACompanyAccountWithinItsCoversAndCredit) {
  const int64_t consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 90000);
  const int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 10000);
  const int64_t inj = t->AddRateItem("T-INJ", "Injection", "procedure", "nurse", 10000);
  auto r = Post(owner, "/api/accounts",
                "{\"name\":\"Acme\",\"covers\":[\"consultation\",\"lab\"],\"creditLimitPaise\":100000,"
                "\"active\":true}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t acme = IntAt(Parse(r.body), "id");
  // An inactive company, which must be refused like one that does not exist.
  r = Post(owner, "/api/accounts", "{\"name\":\"Gone\",\"covers\":[\"lab\"],\"active\":false}");
  const int64_t gone = IntAt(Parse(r.body), "id");
  // Always sends a tender of 5,000, to show that on account it is not stored.
  auto on = [&](int64_t payer, const std::string& extra = "") {
    return "{\"mode\":\"account\",\"tenderedPaise\":5000,\"payerId\":" + N(payer) + extra + "}";
  };

  // 90,000 of the 1,00,000 credit, then exactly the rest.
  int64_t id = IntAt(Raise(Item(consult)), "id");
  // The company's own references for the patient and the approval go on the bill, trimmed.
  r = Pay(rita, id, on(acme, ",\"payerRef\":\" EMP-42 \",\"payerSlip\":\" AUTH-9 \""));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t->Int("SELECT payer_id FROM invoices WHERE id = ?", {id}), acme);
  EXPECT_EQ(t->Text("SELECT payer_ref || '|' || payer_slip FROM invoices WHERE id = ?", {id}),
            "EMP-42|AUTH-9");
  // The month the bill is charged to is set when it is settled, and it decides whose credit the
  // bill uses up.
  EXPECT_EQ(t->Text("SELECT account_month FROM invoices WHERE id = ?", {id}),
            service::ThisMonth(Clock::System().Now()));
  // No cash changes hands, so tender and change are 0, and the payment row still carries the full
  // 90,000.
  EXPECT_EQ(t->Text("SELECT mode || ':' || tendered_paise || ':' || change_paise || ':' || amount_paise FROM "
                    "payments WHERE invoice_id = ?",
                    {id}),
            "account:0:0:90000");

  const std::string past_credit =
      "this would take the company past its credit for the month \xE2\x80\x94 the patient pays at the desk";
  const std::string not_covered =
      "only what the company agreed to pay for goes on its account \xE2\x80\x94 bill the rest separately";
  const std::string no_company = "choose a company the clinic has an account with";
  const int64_t med = t->AddMedicine("Syrup", 5000, 0);
  struct Refusal {
    std::string lines, till, body, error;
  };
  // One line the company does not cover refuses the whole bill, even one of a single paisa beside
  // a covered test. The pharmacy bill is refused for its till. An inactive and an unknown company
  // get the same answer. Two tests make 20,000, twice the credit left.
  const std::vector<Refusal> refusals = {
      {Custom("Extra", 10001), "", on(acme), not_covered},  // a custom charge is "emergency": a procedure
      {Item(cbc) + "," + Custom("Extra", 1), "", on(acme), not_covered},
      {Item(inj), "", on(acme), not_covered},
      {"{\"medicineId\":" + N(med) + "}", "", on(acme), not_covered},
      {"{\"medicineId\":" + N(med) + "}", "pharmacy", on(acme), "only reception settles a bill on account"},
      {Item(cbc), "", on(gone), no_company},
      {Item(cbc), "", on(987654), no_company},
      {Item(cbc) + "," + Item(cbc), "", on(acme), past_credit},  // 20,000 of the 10,000 left
  };
  for (const auto& c : refusals) {
    // A new bill for each case, so that every check finds only what its own refusal might have
    // written.
    id = IntAt(Raise(c.lines, c.till), "id");
    r = Pay(rita, id, c.body);
    EXPECT_EQ(r.status, 400) << c.lines << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.lines;
    EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {id}), "pending_payment");
    EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {id}), 0);
  }
  // One paisa over is refused, the limit itself is reached; the work of a
  // bill on account is released like a paid one.
  id = IntAt(Raise(Item(cbc)), "id");
  // Changes the total directly to reach an amount no price here gives: 90,000 and 10,001 pass the
  // limit by one paisa.
  t->Exec("UPDATE invoices SET subtotal_paise = 10001, total_paise = 10001 WHERE id = ?", {id});
  r = Pay(rita, id, on(acme));
  EXPECT_EQ(ErrorOf(r), past_credit);
  // 90,000 and 10,000 are exactly 100,000, which is allowed.
  t->Exec("UPDATE invoices SET subtotal_paise = 10000, total_paise = 10000 WHERE id = ?", {id});
  r = Pay(rita, id, on(acme));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(t->Text("SELECT o.status FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id WHERE "
                    "ii.invoice_id = ?",
                    {id}),
            "in_queue");

  // Asks again on each call, as the figures change below. A company that is not in the list
  // answers an empty value.
  auto payer = [&] {
    const json::Value list = Parse(Get(rita, "/api/payers").body);
    for (const auto& p : ItemsAt(list, "payers")) {
      if (IntAt(p, "id") == acme) return p;
    }
    return json::Value();
  };
  EXPECT_EQ(IntAt(payer(), "usedThisMonthPaise"), 100000);
  EXPECT_EQ(IntAt(payer(), "outstandingPaise"), 100000);
  // A bill of an earlier month is still owed but frees this month's credit.
  t->Exec("UPDATE invoices SET account_month = '2001-01' WHERE id = ?", {id});
  // The 10,000 bill has moved to 2001, so this month holds only the 90,000. What is owed counts
  // all months and stays.
  EXPECT_EQ(IntAt(payer(), "usedThisMonthPaise"), 90000);
  EXPECT_EQ(IntAt(payer(), "outstandingPaise"), 100000);
}

// Inserts a bill directly, raised (and paid) at the given UTC stored times.
int64_t InsertBill(TestDB& t, int64_t patient, const std::string& number, const std::string& status,
                   const std::string& till, int64_t total, const std::string& created,
                   const std::string& paid = "", std::optional<int64_t> visit = std::nullopt) {
  // Goes round the bill route because that would give the bill the present time. An empty paid
  // time is stored as NULL. The bill has no lines or payments unless the test adds them, and its
  // subtotal equals its total.
  return t.db
      ->InsertID(
          t.ctx,
          "INSERT INTO invoices (number, patient_id, visit_id, status, till, subtotal_paise, total_paise, "
          "paid_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {number, patient, visit, status, till, total, total,
           paid.empty() ? store::Value() : store::Value(paid), created})
      .value();
}

// The bills are spread so that each filter has a number of its own: of 51, the first three
// statuses get 13 each and cancelled gets 12, and every second bill belongs to Ravi.
TEST_P(SettlementRoutesTest, BillListFiltersPagesAndAddsUp) {
  const int64_t ravi = t->AddPatient("Ravi Kumar");
  // 51 reception bills raised on 11 January 2026 (local), of every status.
  const char* statuses[] = {"pending_payment", "paid", "due", "cancelled"};
  std::vector<int64_t> ids;
  for (int i = 0; i < 51; ++i) {
    // The counter fills five places with zeros, so searching for 0000050 finds the last bill only.
    char number[32];
    std::snprintf(number, sizeof number, "IN-202601111000%05d", i);
    const std::string status = statuses[i % 4];
    ids.push_back(InsertBill(*t, i % 2 ? ravi : patient, number, status, "reception", 1000 + i,
                             "2026-01-11 04:30:00", status == "paid" ? "2026-01-11 05:00:00" : ""));
  }
  // A pharmacy bill raised late on the 12th and paid on the 13th, with a
  // line, a payment by Rita and a refund.
  const int64_t late = InsertBill(*t, ravi, "PH-20260112230000000", "paid", "pharmacy", 5000,
                                  "2026-01-12 17:30:00", "2026-01-13 03:00:00");
  t->Exec(
      "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
      "VALUES (?, 'Syrup', 'medicine', 1, 3000, 3000), (?, 'Gauze', 'consumable', 1, 2000, 2000)",
      {late, late});
  t->Exec("INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, 'card', 5000, ?)",
          {late, hari_id});
  // The second payment row of the bill. The list is expected to show this one, by UPI and
  // collected by Rita, and not the card payment before it.
  t->Exec("INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, 'upi', 5000, ?)",
          {late, rita_id});
  // Given on the 13th, after the period asked for, but on a bill that was raised within it.
  t->Exec(
      "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by, "
      "created_at) VALUES ('CN-1', ?, 'pharmacy', 'cash', 700, 'mistake', ?, ?, '2026-01-13 05:00:00')",
      {late, rita_id, owner_id});
  // Outside the period.
  InsertBill(*t, ravi, "IN-20260113100000000", "paid", "reception", 99999, "2026-01-13 04:30:00",
             "2026-01-13 04:31:00");

  const std::string period = "/api/billing/bills?period=custom&from=2026-01-10&to=2026-01-12";
  // Asks as Rita for the 10th to the 12th, with further filters added to the address.
  auto list = [&](const std::string& query) {
    auto r = Get(rita, period + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    return Parse(r.body);
  };
  // The sum runs over all the bills that match, cancelled ones included, and not over the page
  // shown: 51 bills from 1,000 to 1,050 and the 5,000 make 57,275.
  int64_t sum = 5000;
  for (int i = 0; i < 51; ++i) sum += 1000 + i;

  auto all = list("");
  EXPECT_EQ(IntAt(all, "total"), 52);
  EXPECT_EQ(IntAt(all, "size"), 25);
  // 52 bills at 25 a page: two full pages and one of 2.
  EXPECT_EQ(IntAt(all, "pages"), 3);
  EXPECT_EQ(IntAt(all, "sumPaise"), sum);
  // The refund counts by its bill's period, although it was given a day later.
  EXPECT_EQ(IntAt(all, "refundedPaise"), 700);
  // Newest first. The bill is in the period by the time it was raised, the 12th, while the row
  // shows when it was paid, the 13th.
  auto top = ItemsAt(all, "rows").at(0);
  EXPECT_EQ(IntAt(top, "invoiceId"), late);
  EXPECT_EQ(TextAt(top, "items"), "Syrup, Gauze");
  EXPECT_EQ(TextAt(top, "mode"), "upi");
  EXPECT_EQ(TextAt(top, "collectedBy"), "Rita");
  EXPECT_EQ(TextAt(top, "when"), "2026-01-13 03:00:00");
  EXPECT_EQ(IntAt(top, "refundedPaise"), 700);
  EXPECT_EQ(TextAt(top, "patientName"), "Ravi Kumar");
  // Without a visit there is no token, and the key is left out, not sent empty.
  EXPECT_EQ(top.Find("token"), nullptr);
  auto oldest = ItemsAt(list("&page=3"), "rows");
  ASSERT_EQ(oldest.size(), 2u);
  // The 51 bills were raised at the same instant, so the first of them coming last shows the ids
  // settling the tie.
  EXPECT_EQ(IntAt(oldest.back(), "invoiceId"), ids.front());
  EXPECT_EQ(TextAt(oldest.back(), "when"), "2026-01-11 04:30:00");
  // An unpaid bill has an empty mode, but the key is there.
  EXPECT_EQ(TextAt(oldest.back(), "mode"), "");

  struct Case {
    std::string query;
    int64_t total, page, size, rows;
  };
  // A size of 0, 500 or text falls back to 25, while 200 is taken. A page below 1 becomes 1; one
  // past the end is kept and has no rows. Unpaid means pending or due, 13 and 13. An unknown till
  // finds nothing and is not ignored. A search is trimmed.
  const Case cases[] = {
      {"&size=0", 52, 1, 25, 25},
      {"&size=500", 52, 1, 25, 25},
      {"&size=abc&page=0", 52, 1, 25, 25},
      {"&size=200", 52, 1, 200, 52},
      {"&page=9", 52, 9, 25, 0},
      {"&status=unpaid", 26, 1, 25, 25},
      {"&status=due", 13, 1, 25, 13},
      {"&status=all", 52, 1, 25, 25},
      {"&status=paid&till=pharmacy", 1, 1, 25, 1},
      {"&till=all&status=cancelled", 12, 1, 25, 12},
      {"&till=clinic", 0, 1, 25, 0},
      {"&q=Ravi", 26, 1, 25, 25},
      {"&q=%20PH-2026%20", 1, 1, 25, 1},
      {"&q=0000050", 1, 1, 25, 1},
  };
  for (const auto& c : cases) {
    auto got = list(c.query);
    EXPECT_EQ(IntAt(got, "total"), c.total) << c.query;
    EXPECT_EQ(IntAt(got, "page"), c.page) << c.query;
    EXPECT_EQ(IntAt(got, "size"), c.size) << c.query;
    EXPECT_EQ(static_cast<int64_t>(ItemsAt(got, "rows").size()), c.rows) << c.query;
  }
  // The clinic edition's LIKE ignores the case of A to Z; the hosted one
  // does not.
  EXPECT_EQ(IntAt(list("&q=ravi"), "total"), GetParam() == Engine::kSQLite ? 26 : 0);

  // The credit notes given in a period (the day register's list).
  auto notes = reads->CreditNotes(
      t->ctx, service::ResolveDashboardPeriod("custom", "2026-01-13", "2026-01-13", Clock::System().Now()));
  // Credit notes go by the day they were given: the 13th has the one refund, though its bill
  // belongs to the 12th.
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  ASSERT_EQ(notes->size(), 1u);
  json::Writer w;
  notes->front().WriteJSON(w);
  // Compares the exact text, so the order of the members counts as well. The time stored with a
  // space goes out as an instant with T and Z, and the reason as its words, not its code.
  EXPECT_EQ(w.str(),
            "{\"number\":\"CN-1\",\"invoiceNumber\":\"PH-20260112230000000\",\"patientName\":\"Ravi Kumar\","
            "\"till\":\"pharmacy\",\"amountPaise\":700,\"mode\":\"cash\",\"reason\":\"" +
                std::string(domain::RefundReasonText("mistake")) +
                "\",\"givenBy\":\"Rita\",\"when\":\"2026-01-13T05:00:00Z\"}");
  // The same note is missing from the days in which its bill was raised.
  EXPECT_EQ(reads
                ->CreditNotes(t->ctx, service::ResolveDashboardPeriod("custom", "2026-01-10", "2026-01-12",
                                                                      Clock::System().Now()))
                ->size(),
            0u);

  // Nothing in the period.
  auto none = Parse(Get(rita, "/api/billing/bills?period=custom&from=2025-01-01&to=2025-01-02").body);
  // An empty result is still a list, not a missing member or null.
  EXPECT_TRUE(none.Find("rows")->is_array());
  EXPECT_EQ(ItemsAt(none, "rows").size(), 0u);
  EXPECT_EQ(
      IntAt(none, "total") + IntAt(none, "pages") + IntAt(none, "sumPaise") + IntAt(none, "refundedPaise"),
      0);
  // No period: the last 30 days, which hold none of these.
  EXPECT_EQ(IntAt(Parse(Get(rita, "/api/billing/bills").body), "total"), 0);
  EXPECT_EQ(Get(doctor, "/api/billing/bills").status, 403);
}

// The pharmacist's list is fixed to paid pharmacy bills raised lately; the filters the bill list
// offers for status and till do not widen it.
TEST_P(SettlementRoutesTest, PharmacySalesAreRecentPaidPharmacyBills) {
  const Time now = Clock::System().Now();
  const std::string yesterday = store::SQLTime(now - std::chrono::hours(24));
  // Two more than the 50 a page shows, so that the total and the rows differ.
  for (int i = 0; i < 52; ++i) {
    InsertBill(*t, patient, "PH-2026" + N(100000 + i), "paid", "pharmacy", 100, yesterday, yesterday);
  }
  // Raised 40 days ago and paid yesterday: it stays out, so the time it was raised decides, not
  // the payment. The next two fail by status and by till.
  InsertBill(*t, patient, "PH-OLD", "paid", "pharmacy", 100,
             store::SQLTime(now - std::chrono::hours(24 * 40)), yesterday);
  InsertBill(*t, patient, "PH-UNPAID", "pending_payment", "pharmacy", 100, yesterday);
  InsertBill(*t, patient, "IN-DESK", "paid", "reception", 100, yesterday, yesterday);
  const std::string pharmacist = SignIn(t->AddStaff("Pam", "pharmacist"));

  // Asks for everything and for 200 rows. The answer keeps to its own 50, to paid bills and to the
  // pharmacy.
  auto r = Get(pharmacist, "/api/pharmacy/sales?size=200&status=all&till=all");
  ASSERT_EQ(r.status, 200) << r.body;
  auto sales = Parse(r.body);
  EXPECT_EQ(IntAt(sales, "total"), 52);
  EXPECT_EQ(IntAt(sales, "size"), 50);
  EXPECT_EQ(ItemsAt(sales, "rows").size(), 50u);
  // The three bills that must stay out have other beginnings, so this shows that none of them
  // slipped in.
  for (const auto& row : ItemsAt(sales, "rows")) EXPECT_EQ(TextAt(row, "number").substr(0, 7), "PH-2026");
  // Matches a part of the number, here of the last bill made in the loop.
  EXPECT_EQ(IntAt(Parse(Get(pharmacist, "/api/pharmacy/sales?q=100051").body), "total"), 1);
  EXPECT_EQ(Get(rita, "/api/pharmacy/sales").status, 403);
}

// Builds a visit with one paid bill and one bill of six lines, each line going somewhere else, and
// looks at the second before and after it is paid.
TEST_P(SettlementRoutesTest, BillDetailShowsWhereTheWorkGoesAndWhatIsPaid) {
  const int64_t consult = t->AddRateItem("T-OPC", "Consultation", "consultation", "doctor", 30000);
  const int64_t cbc = t->AddRateItem("T-CBC", "CBC", "lab", "lab", 30000);
  const int64_t inj = t->AddRateItem("T-INJ", "Injection", "procedure", "nurse", 15000);
  const int64_t kit = t->AddRateItem("T-KIT", "Dressing kit", "consumable", "stock", 8000);
  const int64_t xray = t->AddRateItem("T-XR", "X-ray chest", "procedure", "none", 20000, 0, "xray");
  const int64_t review = t->AddRateItem("T-REV", "Review", "consultation", "doctor", 0);
  // A package made of a free review and a consultation; neither piece makes an order for a bench.
  auto pkg = Post(owner, "/api/packages",
                  "{\"name\":\"Wellness\",\"pricePaise\":50000,\"pieces\":[{\"rateItemId\":" + N(review) +
                      "},{\"rateItemId\":" + N(consult) + "}]}");
  ASSERT_EQ(pkg.status, 200) << pkg.body;
  t->Exec("UPDATE patients SET age_years = 34, sex = 'female' WHERE id = ?", {patient});

  // Raised before the visit exists, so it belongs to none. The end of the test uses it for that.
  auto first = Raise(Item(consult), "", rita);
  // Rita's lab bill opens a visit by itself; its id is what ties the next bill to it.
  const int64_t visit = IntAt(Raise(Item(cbc), "", rita), "visitId");  // opens the walk-in visit
  t->Exec("UPDATE visits SET token = 'T-007' WHERE id = ?", {visit});
  auto r = Post(rita, "/api/billing/invoices",
                "{\"patientId\":" + N(patient) + ",\"visitId\":" + N(visit) + ",\"lines\":[" + Item(consult) +
                    "," + Item(cbc) + "," + Item(inj) + "," + Item(kit) + "," + Item(xray) +
                    ",{\"packageId\":" + N(IntAt(Parse(pkg.body), "id")) + "}]}");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = IntAt(Parse(r.body), "id");
  // The lab bill was raised before the one with six lines, so it has the lowest id on the visit.
  const int64_t cbc_bill = t->Int("SELECT MIN(id) FROM invoices WHERE visit_id = ?", {visit});
  ASSERT_EQ(Pay(rita, cbc_bill, "{}").status, 200);

  r = Get(rita, "/api/billing/invoices/" + N(id));
  ASSERT_EQ(r.status, 200) << r.body;
  auto d = Parse(r.body);
  EXPECT_EQ(IntAt(*d.Find("invoice"), "id"), id);
  EXPECT_EQ(ItemsAt(*d.Find("invoice"), "items").size(), 6u);
  // The package line says in words what is free in it.
  EXPECT_EQ(TextAt(ItemsAt(*d.Find("invoice"), "items")[5], "includes"), "a review");
  EXPECT_EQ(TextAt(d, "patientName"), "Asha");
  EXPECT_EQ(IntAt(d, "patientId"), patient);
  EXPECT_EQ(TextAt(d, "token"), "T-007");
  EXPECT_EQ(TextAt(d, "ageSex"), "34 F");
  EXPECT_EQ(TextAt(d, "orderedBy"), "Rita");
  // The mode is left out until there is a payment.
  EXPECT_EQ(d.Find("paidMode"), nullptr);
  // A reference into d, good only until d is given the next reply further down.
  const json::Value& routes = *d.Find("routes");
  // Six lines but five entries: a consultation goes to no bench, so it has none, as the last check
  // of this block shows.
  EXPECT_EQ(routes.members().size(), 5u);
  EXPECT_EQ(TextAt(routes, "CBC"), "appears in the lab queue");
  EXPECT_EQ(TextAt(routes, "Injection"), "appears in the nurse queue");
  EXPECT_EQ(TextAt(routes, "Dressing kit"), "can be dispensed");
  EXPECT_EQ(TextAt(routes, "X-ray chest"), "joins radiology's worklist");
  // The package text even though none of its pieces makes an order.
  EXPECT_EQ(TextAt(routes, "Wellness"), "each piece to its own queue; the review once results are back");
  EXPECT_EQ(routes.Find("Consultation"), nullptr);
  // Who takes the work up once it is paid, radiology by its own name.
  auto departments = [](const json::Value& detail) {
    std::vector<std::string> out;
    for (const auto& w : ItemsAt(detail, "workTo")) out.push_back(w.text());
    return out;
  };
  // The order is fixed. The X-ray is named as radiology and is not counted with the lab.
  EXPECT_EQ(departments(d), (std::vector<std::string>{"lab", "nurse", "radiology", "pharmacy"}));
  // Paid so far on the visit: the CBC bill's line, with only its id,
  // description and amount.
  auto paid = ItemsAt(d, "alreadyPaid");
  // Only the paid bill of the visit is listed. The consultation raised first is on no visit, and
  // the bill being shown is not paid yet.
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(TextAt(paid[0], "description"), "CBC");
  EXPECT_EQ(IntAt(paid[0], "amountPaise"), 30000);
  EXPECT_EQ(IntAt(paid[0], "invoiceId"), 0);

  ASSERT_EQ(Pay(rita, id, "{\"mode\":\"card\"}").status, 200);
  d = Parse(Get(rita, "/api/billing/invoices/" + N(id)).body);
  EXPECT_EQ(TextAt(d, "paidMode"), "card");
  // The lab line paid before and the six lines of this bill, which now counts as paid itself.
  EXPECT_EQ(ItemsAt(d, "alreadyPaid").size(), 7u);

  // A bill without a visit, of a patient whose age is not recorded.
  t->Exec("UPDATE patients SET age_years = NULL WHERE id = ?", {patient});
  const int64_t plain = IntAt(first, "id");
  d = Parse(Get(rita, "/api/billing/invoices/" + N(plain)).body);
  // The sex is still recorded, but without an age the whole text is left empty.
  EXPECT_EQ(TextAt(d, "ageSex"), "");
  EXPECT_EQ(d.Find("token"), nullptr);
  EXPECT_TRUE(d.Find("alreadyPaid")->is_array());
  // No visit means no other bills to look through, so the list is there and empty.
  EXPECT_EQ(ItemsAt(d, "alreadyPaid").size(), 0u);
  EXPECT_EQ(d.Find("routes")->members().size(), 0u);
  EXPECT_EQ(departments(d), std::vector<std::string>{});

  EXPECT_EQ(ErrorOf(Get(rita, "/api/billing/invoices/bill")), "That bill could not be identified.");
  EXPECT_EQ(Get(rita, "/api/billing/invoices/987654").status, 404);
  EXPECT_EQ(Get(doctor, "/api/billing/invoices/" + N(id)).status, 403);
}

// Settings are saved, shown on a bill as a payment link, and drawn as a QR code that is read back.
// The test then takes away first the debt and then the UPI ID, to see which reason is given.
TEST_P(SettlementRoutesTest, UPISettingsLinksAndQRCodes) {
  const std::string clinic = t->Text("SELECT name FROM clinic WHERE id = 1");
  // Reads the settings anew on every call, as they change throughout the test.
  auto settings = [&] { return Parse(Get(owner, "/api/settings/upi").body); };
  EXPECT_EQ(TextAt(settings(), "id"), "");
  // With nothing saved the payee falls back to the clinic's name. Once a hospital name is set
  // below, that comes before it.
  EXPECT_EQ(TextAt(settings(), "payee"), clinic);
  // Writes the name or replaces it, as the test sets it twice. The conflict is on clinic and key
  // together, because each clinic has settings of its own.
  auto hospital = [&](const std::string& name) {
    t->Exec(
        "INSERT INTO settings (key, value) VALUES ('brand.hospital_name', ?) ON CONFLICT (clinic_id, key) DO "
        "UPDATE SET value = excluded.value",
        {name});
  };
  hospital("City Clinic & Labs");
  EXPECT_EQ(TextAt(settings(), "payee"), "City Clinic & Labs");

  auto r = Post(owner, "/api/settings/upi", "{\"id\":\"ab@c\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "a UPI ID looks like \"quorinpolyclinic@oktarnel\"");
  EXPECT_EQ(ErrorOf(Post(owner, "/api/settings/upi", "[")), "Those settings could not be read.");
  EXPECT_EQ(Post(rita, "/api/settings/upi", "{}").status, 403);
  // The ID is trimmed. A payee of spaces counts as none, so the hospital name goes on being used.
  r = Post(owner, "/api/settings/upi", "{\"id\":\" front.desk_2@pay \",\"payee\":\"  \"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(TextAt(settings(), "id"), "front.desk_2@pay");
  EXPECT_EQ(TextAt(settings(), "payee"), "City Clinic & Labs");

  const auto bill = Raise(Custom("Dressing", 12000));
  const int64_t id = IntAt(bill, "id");
  const std::string number = TextAt(bill, "number");
  // The payee's name is escaped, since its & would otherwise end the parameter: a space becomes +
  // and & becomes %26. 12,000 paise is written as 120.00 rupees.
  const std::string link =
      "upi://pay?pa=front.desk_2@pay&pn=City+Clinic+%26+Labs&am=120.00&cu=INR&tn=" + number;
  r = Get(rita, "/api/billing/invoices/" + N(id) + "/upi");
  ASSERT_EQ(r.status, 200) << r.body;
  auto upi = Parse(r.body);
  EXPECT_TRUE(upi.Find("available")->boolean());
  // A reference into upi, so it may not be used once upi is given another reply below.
  const json::Value& p = *upi.Find("payment");
  EXPECT_EQ(TextAt(p, "id"), "front.desk_2@pay");
  EXPECT_EQ(TextAt(p, "payee"), "City Clinic & Labs");
  EXPECT_EQ(IntAt(p, "amountPaise"), 12000);
  EXPECT_EQ(TextAt(p, "number"), number);
  EXPECT_EQ(TextAt(p, "link"), link);

  // The QR code carries the link; a part of the amount can be asked for.
  const std::string part =
      "upi://pay?pa=front.desk_2@pay&pn=City+Clinic+%26+Labs&am=50.00&cu=INR&tn=" + number;
  // Only a readable amount above 0 changes the link. 0 and text are not refused; they ask for the
  // whole bill.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{{"", link},
                                                                                    {"?amount=5000", part},
                                                                                    {"?amount=12000", link},
                                                                                    {"?amount=0", link},
                                                                                    {"?amount=abc", link}}) {
    r = Get(rita, "/api/billing/invoices/" + N(id) + "/upi.svg" + query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
    // A stored copy could show a code for an amount that is no longer owed, so the browser is told
    // to keep none.
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    // Draws the picture and reads it back, which checks what a phone would get and not merely that
    // an image came.
    EXPECT_EQ(DecodeQR(r.body), want) << query;
  }

  // Nothing owed: a paid bill and a bill of 0; no UPI ID at all.
  const int64_t zero = IntAt(Raise(Custom("Free", 1000, 1000)), "id");
  ASSERT_EQ(Pay(rita, id, "{\"mode\":\"upi\"}").status, 200);
  for (int64_t b : {id, zero}) {
    upi = Parse(Get(rita, "/api/billing/invoices/" + N(b) + "/upi").body);
    // The page gets a normal answer with a reason to show. The picture has no place for one, so
    // its route answers 400 below.
    EXPECT_FALSE(upi.Find("available")->boolean());
    EXPECT_EQ(TextAt(upi, "reason"), "nothing is owed on that bill");
  }
  r = Get(rita, "/api/billing/invoices/" + N(id) + "/upi.svg");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "nothing is owed on that bill");
  // Saving a blank ID is allowed and takes UPI away; it is not refused like a malformed one.
  ASSERT_EQ(Post(owner, "/api/settings/upi", "{\"id\":\"   \"}").status, 200);
  EXPECT_EQ(TextAt(settings(), "id"), "");
  // This bill owes nothing either, so the missing ID is the reason given first.
  upi = Parse(Get(rita, "/api/billing/invoices/" + N(zero) + "/upi").body);
  EXPECT_FALSE(upi.Find("available")->boolean());
  EXPECT_EQ(TextAt(upi, "reason"), "the clinic has no UPI ID set \xE2\x80\x94 the owner adds it in Settings");

  // After an empty payee the clinic's own name comes back when there is no
  // hospital name.
  hospital("");
  EXPECT_EQ(TextAt(settings(), "payee"), clinic);

  EXPECT_EQ(ErrorOf(Get(rita, "/api/billing/invoices/x/upi")), "That bill could not be identified.");
  EXPECT_EQ(ErrorOf(Get(rita, "/api/billing/invoices/x/upi.svg")), "That bill could not be identified.");
  // An ID has to be set again, or the missing one could answer before the bill is looked for.
  ASSERT_EQ(Post(owner, "/api/settings/upi", "{\"id\":\"clinic@okaxis\"}").status, 200);
  EXPECT_EQ(Get(rita, "/api/billing/invoices/987654/upi").status, 404);
  EXPECT_EQ(Get(rita, "/api/billing/invoices/987654/upi.svg").status, 404);
}

TEST_P(SettlementRoutesTest, AnotherClinicsBillsCompaniesAndStaffAreNotReached) {
  // Only the hosted edition keeps several clinics in one database, so there is nothing to separate
  // on SQLite.
  if (GetParam() != Engine::kPostgres) GTEST_SKIP() << "one clinic per database";
  const auto f = t->AddForeignClinic();
  auto other = t->db->QueryRow(Ctx(), "SELECT id FROM clinics WHERE name = 'Other Clinic'");
  ASSERT_TRUE(other.ok()) << other.error().message();
  // Rows written through this context belong to the other clinic; the inserts do not name one
  // themselves.
  auto bound = t->db->Bind(Ctx(), other->Int(0));
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  // Answers 0 after a failed insert, once the failure has been reported.
  auto insert = [&](const std::string& q, const store::Args& args = {}) {
    auto id = t->db->InsertID(bound->ctx, q, args);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.value_or(0);
  };
  const int64_t bill = insert(
      "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise) VALUES ('IN-X', "
      "?, "
      "'pending_payment', 'reception', 100, 100)",
      {f.patient});
  const int64_t payer =
      insert("INSERT INTO payers (name, covers) VALUES ('Other Co', 'consultation,lab,procedure')");
  const int64_t staff = insert("INSERT INTO staff (name, role, pin_hash) VALUES ('Other Doc', 'doctor', '')");
  // Ends the work in the other clinic's name before the requests begin. From here on the test
  // looks from its own clinic.
  bound->release();
  // Set so that asking for the foreign bill's UPI link gets as far as looking for the bill.
  ASSERT_EQ(Post(owner, "/api/settings/upi", "{\"id\":\"clinic@okaxis\"}").status, 200);

  // The same words as for an id that does not exist, so the answer does not tell that the record
  // belongs to somebody else.
  const std::string gone = "That record no longer exists.";
  EXPECT_EQ(ErrorOf(Pay(rita, bill, "{}")), gone);
  EXPECT_EQ(ErrorOf(Get(rita, "/api/billing/invoices/" + N(bill))), gone);
  EXPECT_EQ(ErrorOf(Get(rita, "/api/billing/invoices/" + N(bill) + "/upi")), gone);
  EXPECT_EQ(ErrorOf(Get(owner, "/api/accounts/" + N(payer))), gone);
  EXPECT_EQ(ErrorOf(Post(owner, "/api/accounts",
                         "{\"id\":" + N(payer) + ",\"name\":\"Mine\",\"covers\":[\"lab\"]}")),
            gone);
  // Now the bill is the clinic's own, and only the company or the staff member named in the
  // payment is foreign.
  const int64_t mine = IntAt(Raise(Custom("Dressing", 1000)), "id");
  auto r = Pay(rita, mine, "{\"mode\":\"account\",\"payerId\":" + N(payer) + "}");
  EXPECT_EQ(ErrorOf(r), "choose a company the clinic has an account with");
  // 10 paise is well within Rita's 10 % of 1,000, so the limit cannot be what refuses it.
  r = Pay(rita, mine,
          "{\"invoiceDiscountPaise\":10,\"discountReason\":\"x\",\"suggestedByStaffId\":" + N(staff) + "}");
  EXPECT_EQ(ErrorOf(r), gone);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM discounts"), 0);
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {mine}), "pending_payment");
  // The other clinic's company exists, yet a count made from this clinic does not see it.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payers"), 0);
}

// Runs each test on both engines, with the engine in its name; SetUp skips the PostgreSQL runs
// where none is configured.
INSTANTIATE_TEST_SUITE_P(Engines, SettlementRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
