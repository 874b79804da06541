// Whose money a bill is, through the real router on 127.0.0.1, on a SQLite
// file and on PostgreSQL: a pharmacy bill paid at the reception desk is the
// reception's money wherever a till is read (who may refund it, its credit
// notes, the drawer, the bill lists and their filter, the pharmacy's sales,
// the day register and revenue by till); an unpaid bill stays at its own.
// A credit note given at the pharmacy before that rule, in a clinic
// upgraded from the release before, stays the pharmacy's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desk_fixture.h"
#include "pdf/format.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::ItemsAt;
using routetest::Parse;
using routetest::TextAt;

class TillRoutesTest : public DeskRoutesTest {
 protected:
  // A stored time as the register prints it.
  std::string PaperTime(const std::string& sql, int64_t id) {
    auto row = t->db->QueryRow(t->ctx, sql, {id});
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() && row->Instant(0) ? pdf::PaperTime(*row->Instant(0)) : "";
  }
};

TEST_P(TillRoutesTest, APharmacyBillPaidAtTheDeskIsTheReceptionsMoneyEverywhere) {
  // Rita takes ₹200 in cash at the desk for a pharmacy bill, and ₹400 for a
  // reception bill; the counter sells ₹300 itself; ₹150 is still owed at
  // the pharmacy.
  auto pay = [&](int64_t bill) {
    auto r = Post(rita, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"cash\"}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  const json::Value raised = Raise(Custom("Crepe bandage", 20000), "pharmacy");
  const int64_t bandage = IntAt(raised, "id");
  pay(bandage);
  const int64_t consult = IntAt(Raise(Custom("Consultation", 40000)), "id");
  pay(consult);
  const int64_t counter = Paid(Custom("ORS", 30000), "pharmacy");
  const int64_t owed = IntAt(Raise(Custom("Gauze", 15000), "pharmacy"), "id");
  const std::map<int64_t, std::string> till_of = {
      {bandage, "reception"}, {consult, "reception"}, {counter, "pharmacy"}, {owed, "pharmacy"}};

  // The bill screen names the till that took the money once it is paid.
  for (const auto& [bill, till] : till_of) {
    auto r = Get(rita, "/api/billing/invoices/" + N(bill));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "paidTill", "absent"), bill == owed ? "absent" : till) << bill;
  }

  // The pharmacist did not take it and may not give it back; the
  // receptionist gives ₹20 (her tenth), the owner ₹80, both in cash.
  const std::string refund = "/api/billing/invoices/" + N(bandage) + "/refund";
  const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {bandage});
  auto back = [&](int64_t paise) {
    return "{\"reason\":\"mistake\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(line) +
           ",\"amountPaise\":" + N(paise) + "}]}";
  };
  const std::string elsewhere = "a refund is given at the counter that took the money";
  EXPECT_EQ(ErrorOf(Get(phil, refund)), elsewhere);
  EXPECT_EQ(ErrorOf(Post(phil, refund, back(100))), elsewhere);
  auto r = Get(rita, refund);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(*Parse(r.body).Find("plan"), "till"), "reception");
  std::vector<int64_t> notes;
  for (const auto& [cookie, paise] :
       std::vector<std::pair<std::string, int64_t>>{{rita, 2000}, {owner, 8000}}) {
    r = Post(cookie, refund, back(paise));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(TextAt(Parse(r.body), "till"), "reception");
    notes.push_back(IntAt(Parse(r.body), "id"));
  }
  // Its credit notes print again for whoever may see them: a reprint gives
  // nothing back.
  FetchPDF(rita, "/api/print/credit-note/" + N(notes[0]) + ".pdf");
  FetchPDF(phil, "/api/print/credit-note/" + N(notes[1]) + ".pdf");

  // The desk's drawer: ₹600 taken, ₹100 back out of it; each receipt it
  // lists is the reception's, one per payment counted.
  r = Get(rita, "/api/shift");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value shift = Parse(r.body);
  EXPECT_EQ(IntAt(shift, "collectedPaise"), 60000);
  EXPECT_EQ(IntAt(shift, "payments"), 2);
  EXPECT_EQ(IntAt(shift, "refundedPaise"), 10000);
  EXPECT_EQ(IntAt(shift, "cashRefundedPaise"), 10000);
  EXPECT_EQ(IntAt(shift, "drawerPaise"), 50000);
  std::vector<std::string> receipts;
  for (const auto& row : ItemsAt(shift, "recent")) receipts.push_back(TextAt(row, "till"));
  EXPECT_EQ(receipts, (std::vector<std::string>{"reception", "reception"}));

  // The bill list by till, newest first: the reception's kept money is its
  // drawer's; an unpaid pharmacy bill waits at the pharmacy.
  struct List {
    std::string till;
    std::vector<int64_t> bills;
    int64_t sum, refunded;
  } lists[] = {
      {"reception", {consult, bandage}, 60000, 10000},
      {"pharmacy", {owed, counter}, 45000, 0},
      {"all", {owed, counter, consult, bandage}, 105000, 10000},
  };
  for (const List& l : lists) {
    r = Get(owner, "/api/billing/bills?period=7days&till=" + l.till);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value bills = Parse(r.body);
    std::vector<int64_t> ids;
    for (const auto& row : ItemsAt(bills, "rows")) {
      ids.push_back(IntAt(row, "invoiceId"));
      EXPECT_EQ(TextAt(row, "till"), till_of.at(ids.back())) << l.till;
    }
    EXPECT_EQ(ids, l.bills) << l.till;
    EXPECT_EQ(IntAt(bills, "total"), static_cast<int64_t>(l.bills.size())) << l.till;
    EXPECT_EQ(IntAt(bills, "sumPaise"), l.sum) << l.till;
    EXPECT_EQ(IntAt(bills, "refundedPaise"), l.refunded) << l.till;
  }

  // The pharmacy's sales, which it refunds from, are those it took.
  r = Get(phil, "/api/pharmacy/sales");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value sold = Parse(r.body);
  std::vector<int64_t> sales;
  for (const auto& row : ItemsAt(sold, "rows")) sales.push_back(IntAt(row, "invoiceId"));
  EXPECT_EQ(sales, std::vector<int64_t>{counter});

  // The day register files the bill and both credit notes at the reception.
  const std::string today = timeutil::LocalDate(Clock::System().Now()).String();
  const std::string sheet = Words(FetchPDF(owner, "/api/print/register/bills/" + today + ".pdf"));
  std::vector<std::string> rows = {TextAt(raised, "number") + " " +
                                   PaperTime("SELECT paid_at FROM invoices WHERE id = ?", bandage) +
                                   " Asha Reception Crepe bandage"};
  for (int64_t note : notes) {
    rows.push_back(t->Text("SELECT number FROM refunds WHERE id = ?", {note}) + " " +
                   PaperTime("SELECT created_at FROM refunds WHERE id = ?", note) +
                   " Asha Reception Credit note");
  }
  for (const std::string& want : rows)
    EXPECT_NE(sheet.find(want), std::string::npos) << want << "\n" << sheet;

  // Revenue by till counts what each took.
  r = Get(owner, "/api/revenue?period=7days");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value revenue = Parse(r.body);
  std::map<std::string, int64_t> by_till;
  for (const auto& row : ItemsAt(revenue, "byTill")) by_till[TextAt(row, "name")] = IntAt(row, "amountPaise");
  EXPECT_EQ(by_till, (std::map<std::string, int64_t>{{"Rita \xE2\x80\x94 reception", 60000},
                                                     {"Phil \xE2\x80\x94 pharmacy", 30000}}));
}

class RefundTillUpgradeTest : public TillRoutesTest {
 protected:
  void SetUp() override {
    older_ = servicetest::TestDB::Older{"0057", "0043", [this](servicetest::TestDB& db) { FileBefore(db); }};
    TillRoutesTest::SetUp();
  }

  // As the release before filed it, today: Rita took ₹200 in cash at the
  // desk for a pharmacy bill and ₹400 for a consultation; Phil gave ₹100 of
  // the pharmacy bill back in cash at his counter, and the credit note was
  // filed under the pharmacy, the bill's till.
  void FileBefore(servicetest::TestDB& db) {
    const std::string now = store::SQLTime(Clock::System().Now());
    auto bill = [&](const std::string& number, const std::string& till, const std::string& what,
                    int64_t paise) {
      const int64_t id = testkit::Must(
          db.db->InsertID(
              db.ctx,
              "INSERT INTO invoices (number, patient_id, status, till, subtotal_paise, total_paise, "
              "paid_at, created_at) VALUES (?, ?, 'paid', ?, ?, ?, ?, ?)",
              {number, patient, till, paise, paise, now, now}),
          "bill");
      db.Exec(
          "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, "
          "amount_paise) "
          "VALUES (?, ?, 'other', 1, ?, ?)",
          {id, what, paise, paise});
      db.Exec(
          "INSERT INTO payments (invoice_id, mode, amount_paise, tendered_paise, collected_by, till, "
          "created_at) "
          "VALUES (?, 'cash', ?, ?, ?, 'reception', ?)",
          {id, paise, paise, rita_id, now});
      return id;
    };
    bandage = bill("PH-1", "pharmacy", "Crepe bandage", 20000);
    bill("RB-1", "reception", "Consultation", 40000);
    note = testkit::Must(
        db.db->InsertID(
            db.ctx,
            "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, "
            "approved_by, created_at) VALUES ('CN-1', ?, 'pharmacy', 'cash', 10000, 'mistake', ?, ?, ?)",
            {bandage, phil_id, phil_id, now}),
        "credit note");
    db.Exec(
        "INSERT INTO refund_items (refund_id, invoice_item_id, amount_paise) "
        "SELECT ?, id, 10000 FROM invoice_items WHERE invoice_id = ?",
        {note, bandage});
    // The upgrade comes at a later second than the release's last stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  int64_t bandage = 0, note = 0;
};

TEST_P(RefundTillUpgradeTest, APharmacistsRefundStaysInThePharmacyDrawer) {
  // The desk's drawer holds all it took: the ₹100 left the pharmacy's.
  auto r = Get(rita, "/api/shift");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value shift = Parse(r.body);
  EXPECT_EQ(IntAt(shift, "collectedPaise"), 60000);
  EXPECT_EQ(IntAt(shift, "refunds"), 0);
  EXPECT_EQ(IntAt(shift, "cashRefundedPaise"), 0);
  EXPECT_EQ(IntAt(shift, "drawerPaise"), 60000);

  // The bill's credit notes: filed at the pharmacy, given by Phil.
  const std::string refund = "/api/billing/invoices/" + N(bandage) + "/refund";
  r = Get(owner, refund);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value plan = Parse(r.body);
  const auto& notes = ItemsAt(*plan.Find("plan"), "refunds");
  ASSERT_EQ(notes.size(), 1u) << r.body;
  EXPECT_EQ(TextAt(notes[0], "till"), "pharmacy");
  EXPECT_EQ(TextAt(notes[0], "givenBy"), "Phil");

  // The day register files it under the pharmacy.
  const std::string today = timeutil::LocalDate(Clock::System().Now()).String();
  const std::string sheet = Words(FetchPDF(owner, "/api/print/register/bills/" + today + ".pdf"));
  const std::string row =
      "CN-1 " + PaperTime("SELECT created_at FROM refunds WHERE id = ?", note) + " Asha Pharmacy Credit note";
  EXPECT_NE(sheet.find(row), std::string::npos) << row << "\n" << sheet;

  // Phil reprints his credit note; a new refund of the bill is still the
  // desk's to give, which took its money.
  EXPECT_NE(Words(FetchPDF(phil, "/api/print/credit-note/" + N(note) + ".pdf")).find("CN-1"),
            std::string::npos);
  EXPECT_EQ(ErrorOf(Get(phil, refund)), "a refund is given at the counter that took the money");
  EXPECT_EQ(Get(rita, refund).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, RefundTillUpgradeTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

INSTANTIATE_TEST_SUITE_P(Engines, TillRoutesTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
