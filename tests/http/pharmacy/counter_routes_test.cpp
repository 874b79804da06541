// The pharmacy counter through the real router on 127.0.0.1, on a SQLite
// file and on PostgreSQL (hosted edition): goods receipts, adjustments and
// supplier returns, dispensing with and without settling, the hand-over
// when a pending bill is paid at the till, counter sales, concurrent sales
// of the last units and the prescription queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "pharmacy_route_fixture.h"
#include "realtime/hub.h"

namespace corv::pharmacytest {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// Builds one entry of a dispense's line list as JSON. A batch of 0 names no batch and leaves the
// choice to the server: the sale of Line(med, 2) in RefusedDispensesRaiseNoBill is taken from the
// batch that expires soonest. An rx of 0 ties the line to no prescription. Several entries are
// joined by the caller with commas.
std::string Line(int64_t medicine, int qty, int64_t batch = 0, int64_t rx = 0) {
  return "{\"medicineId\":" + N(medicine) + ",\"qty\":" + std::to_string(qty) + ",\"batchId\":" + N(batch) +
         ",\"prescriptionId\":" + N(rx) + "}";
}

// Fixture for the suite: it adds one patient and one supplier to what the base class sets up, and
// wraps the request bodies that most tests need. The test parameter is the database engine, so
// each test body runs once per engine and its SQL must read the same on both.
class CounterRoutesTest : public PharmacyRoutes {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns only from that function. Wrapping the call
    // makes this one stop too, before it uses a database handle that may not have been set up.
    ASSERT_NO_FATAL_FAILURE(PharmacyRoutes::SetUp());
    // A skip in the base SetUp also returns only from there, so it is checked here. Without this
    // return the inserts below would run for a test that is already skipped.
    if (IsSkipped()) return;
    patient = t->AddPatient("Asha");
    t->Exec("INSERT INTO suppliers (name) VALUES ('Medline')");
    // The id is read back by name, which works alike on both engines and needs no last-insert
    // call. It relies on the name being held by one supplier.
    supplier = t->Int("SELECT id FROM suppliers WHERE name = 'Medline'");
  }

  // Posts a raw dispense body, as the pharmacist unless another session cookie is given. Tests
  // call it directly when they need a body that Sell cannot make, such as a walk-in or malformed
  // lines.
  testhttp::Reply Dispense(const std::string& body, const std::string& cookie = "") {
    return Post(cookie.empty() ? pharmacist : cookie, "/api/pharmacy/dispense", body);
  }
  // A dispense for the patient: settle or leave pending; lines is the
  // inside of the list.
  testhttp::Reply Sell(const std::string& lines, bool settle, const std::string& extra = "") {
    // The extra text is pasted in straight after the payment object, so it must begin with its own
    // comma, as in ,"visitId":7. An empty lines argument gives an empty list, which
    // RefusedDispensesRaiseNoBill uses to ask for a bill with nothing on it.
    return Dispense("{\"patientId\":" + N(patient) + ",\"settle\":" + (settle ? "true" : "false") +
                    ",\"payment\":{\"mode\":\"cash\"}" + extra + ",\"lines\":[" + lines + "]}");
  }
  // Posts a goods receipt from the fixture's one supplier, with a fixed date and on credit, so two
  // receipts with the same lines differ only in invoice number. The text goes into the JSON
  // unescaped: an invoice or batch containing a quote or backslash would break the body.
  testhttp::Reply Receive(const std::string& invoice, const std::string& lines) {
    return Post(pharmacist, "/api/pharmacy/purchases",
                "{\"supplierId\":" + N(supplier) + ",\"invoiceNo\":\"" + invoice +
                    "\",\"invoiceDate\":\"2026-01-02\",\"onCredit\":true,\"lines\":[" + lines + "]}");
  }
  // One line of a goods receipt. Cost and MRP are per unit in paise, while the tax is an amount
  // for the whole line: 10 units at 400 with tax 50 add 4000 to the subtotal and 50 to the total.
  static std::string Received(int64_t medicine, const std::string& batch, const std::string& expiry, int qty,
                              int64_t cost, int64_t mrp, int64_t tax = 0) {
    return "{\"medicineId\":" + N(medicine) + ",\"batch\":\"" + batch + "\",\"expiry\":\"" + expiry +
           "\",\"qty\":" + std::to_string(qty) + ",\"costPaise\":" + N(cost) + ",\"mrpPaise\":" + N(mrp) +
           ",\"taxPaise\":" + N(tax) + "}";
  }
  // The table name is joined into the SQL because a placeholder can stand for a value but not for
  // a table. Callers pass literal names.
  int64_t Count(const std::string& table) { return t->Int("SELECT COUNT(*) FROM " + table); }
  // The visit's bill for qty of a rate item, raised and paid at the desk:
  // the bill, and the work order its payment released.
  std::pair<int64_t, int64_t> PaidAtTheDesk(int64_t visit, int64_t item, int qty) {
    // The patient is taken from the visit itself, so the bill's patient and visit agree even when
    // the caller created the patient inline and kept no id.
    const int64_t pid = t->Int("SELECT patient_id FROM visits WHERE id = ?", {visit});
    auto r = Post(receptionist, "/api/billing/invoices",
                  "{\"patientId\":" + N(pid) + ",\"visitId\":" + N(visit) + ",\"lines\":[{\"rateItemId\":" +
                      N(item) + ",\"qty\":" + std::to_string(qty) + "}]}");
    // EXPECT is used here because gtest's fatal ASSERT macros return without a value and so do not
    // compile in a function that returns one. After a failure the helper carries on, and the
    // calling test may report further errors that follow from the first.
    EXPECT_EQ(r.status, 200) << r.body;
    const int64_t bill = IntAt(Parse(r.body), "id");
    r = Post(receptionist, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"cash\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    // Read after the payment, since that is what releases the order. The order is reached through
    // the bill line that it points to, and the bill raised above has a single line, so the query
    // needs no further narrowing.
    return {bill, t->Int("SELECT o.id FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
                         "WHERE ii.invoice_id = ?",
                         {bill})};
  }

  int64_t patient = 0, supplier = 0;
};

// Receives two new batches, then a batch number that is already on the shelf, then a repeated
// invoice number. Totals, batches, movements and receipt lines are checked in the database,
// because the reply is only used for its purchase id.
TEST_P(CounterRoutesTest, ReceiptsCreateBatchesAndAddToExistingOnes) {
  const int64_t med = t->AddMedicine("Azithromycin", 900, 0);
  auto r = Receive("INV-1", Received(med, "AZ1", "2099-01", 10, 400, 900, 50) + "," +
                                Received(med, "AZ2", "2099-02", 5, 300, 900));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t first = IntAt(Parse(r.body), "purchaseId");
  // 10 units at 400 and 5 at 300 make 4000 + 1500 = 5500 before tax. Only the first line carries
  // tax, 50 for the line, which gives the total of 5550.
  EXPECT_EQ(t->Int("SELECT subtotal_paise FROM purchases WHERE id = ?", {first}), 5500);
  EXPECT_EQ(t->Int("SELECT total_paise FROM purchases WHERE id = ?", {first}), 5550);
  EXPECT_EQ(t->Int("SELECT received_by FROM purchases WHERE id = ?", {first}), pharmacist_id);

  // The same batch number again: the shelf's batch grows and keeps its own
  // expiry, cost and MRP.
  r = Receive("INV-2", Received(med, "AZ1", "2099-06", 4, 100, 200));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t second = IntAt(Parse(r.body), "purchaseId");
  EXPECT_EQ(Count("medicine_batches"), 2);
  // Only the quantity changes, 10 + 4 = 14. The second receipt's expiry 2099-06, cost 100 and MRP
  // 200 all differ from the stored values, so any of them overwriting the batch would show in this
  // one string.
  EXPECT_EQ(
      t->Text("SELECT expiry || '/' || qty || '/' || cost_paise || '/' || mrp_paise FROM medicine_batches "
              "WHERE batch_no = 'AZ1'"),
      "2099-01/14/400/900");
  // The log records the 4 units that arrived and not the new level of 14, and it points at the
  // second purchase, so the stock can be traced back to the receipt that brought it.
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM stock_movements WHERE reason = 'purchase' AND ref_type = 'purchase' AND "
             "ref_id = ? AND delta = 4",
             {second}),
      1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM purchase_items WHERE purchase_id = ?", {first}), 2);

  // The supplier's invoice number is taken once.
  auto again = Receive("INV-1", Received(med, "AZ3", "2099-01", 1, 1, 1));
  // The repeated receipt names a batch AZ3 that the shelf does not have. The batch count staying
  // at 2 therefore shows that the refusal stored neither the purchase nor its lines.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(ErrorOf(again), "That supplier invoice is already recorded.");
  EXPECT_EQ(Count("medicine_batches"), 2);
  EXPECT_EQ(Count("purchases"), 2);
}

TEST_P(CounterRoutesTest, RefusedReceiptsStoreNothing) {
  const int64_t med = t->AddMedicine("Cetirizine", 500, 0);
  // A line that is valid by itself. Cases place it before a faulty line, so a receipt that stored
  // its lines one by one and stopped at the fault would leave this one behind and fail the counts
  // at the end.
  const std::string good = Received(med, "B1", "2099-01", 10, 100, 500);
  // Each case is a list of lines with the status and exact message expected. The amounts show in
  // rupees: cost 600 and MRP 500 are reported as ₹6.00 and ₹5.00. A batch expiring in the current
  // month is refused on receipt, although RefusedDispensesRaiseNoBill shows that one already on
  // the shelf can still be sold. Adding 1000 to the id names a medicine that does not exist.
  struct Case {
    std::string lines;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "a goods receipt needs at least one line"},
      {good + "," + Received(med, "B2", "2099-01", 10, 600, 500), 400,
       "batch B2 would sell at ₹5.00 but cost ₹6.00"},
      {Received(med, "B1", "2000-01", 10, 100, 500), 400,
       "that batch has expired and cannot be dispensed: batch B1 expires 2000-01"},
      {Received(med, "B1", ThisMonth(), 10, 100, 500), 400,
       "that batch has expired and cannot be dispensed: batch B1 expires " + ThisMonth()},
      {Received(med, "B1", "2099-01", 0, 100, 500), 400, "a received quantity must be at least one"},
      {good + "," + Received(med + 1000, "B2", "2099-01", 1, 1, 1), 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    // All cases share one invoice number. That works only because none of them is stored; if one
    // were, the next would come back as 409 for a repeated invoice instead of its own error.
    auto r = Receive("INV-9", c.lines);
    EXPECT_EQ(r.status, c.status) << c.lines;
    EXPECT_EQ(ErrorOf(r), c.error) << c.lines;
  }
  // Here lines is a number and not a list, so the body fails to be read at all, before any rule
  // about batches applies.
  auto r = Post(pharmacist, "/api/pharmacy/purchases", "{\"lines\":7}");
  EXPECT_EQ(ErrorOf(r), "That goods receipt could not be read.");
  EXPECT_EQ(Count("purchases"), 0);
  EXPECT_EQ(Count("medicine_batches"), 0);
  EXPECT_EQ(Count("stock_movements"), 0);
}

// Runs adjustments and supplier returns against one batch of 10 and checks that the accepted
// changes move it and are logged, while the refused ones leave no movement.
TEST_P(CounterRoutesTest, AdjustmentsAndSupplierReturnsMoveOneBatchAndLogIt) {
  const int64_t med = t->AddMedicine("Ibuprofen", 500, 0);
  // A second medicine that does not own the batch. Adjusting the batch under this id must give
  // 404, which shows that the medicine and batch ids are checked as a pair.
  const int64_t other = t->AddMedicine("Other", 500, 0);
  const int64_t batch = Batch(med, "I1", "2099-01", 10);
  auto adjust = [&](const std::string& body) { return Post(pharmacist, "/api/pharmacy/stock/adjust", body); };
  auto give_back = [&](const std::string& body) {
    return Post(pharmacist, "/api/pharmacy/stock/return", body);
  };
  const std::string ids = "\"medicineId\":" + N(med) + ",\"batchId\":" + N(batch);
  // The requests are sent while this list is being built. Braced initialisers are evaluated from
  // left to right, so each row meets the stock that the rows above it left, and moving a row
  // changes what the later ones see.
  struct Case {
    testhttp::Reply reply;
    int status;
    std::string error;
    int64_t qty_after;
  } cases[] = {
      {adjust("{" + ids + ",\"delta\":0,\"reason\":\"x\"}"), 200, "", 10},
      {adjust("{" + ids + ",\"delta\":-2,\"reason\":\"   \"}"), 400, "a stock adjustment needs a reason", 10},
      {adjust("{" + ids + ",\"delta\":-11,\"reason\":\"count\"}"), 400,
       "there is not enough stock for that: that would take the batch below zero", 10},
      {adjust("{\"medicineId\":" + N(other) + ",\"batchId\":" + N(batch) + ",\"delta\":1,\"reason\":\"x\"}"),
       404, "That record no longer exists.", 10},
      {adjust("{" + ids + ",\"delta\":-3,\"reason\":\"  broken strip \"}"), 200, "", 7},
      {give_back("{" + ids + ",\"qty\":0,\"reference\":\"CN-1\"}"), 400, "a return must be at least one unit",
       7},
      {give_back("{" + ids + ",\"qty\":2,\"reference\":\" \"}"), 400,
       "a return needs the credit or debit note it goes back against", 7},
      {give_back("{" + ids + ",\"qty\":2,\"reference\":\" CN-77 \"}"), 200, "", 5},
      {adjust("{\"delta\":\"many\"}"), 400, "That adjustment could not be read.", 5},
      {give_back("[]"), 400, "That return could not be read.", 5},
  };
  // By now all the requests have run, so this loop only compares the stored replies. The index is
  // printed to tell which row failed.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].reply.status, cases[i].status) << i << " " << cases[i].reply.body;
    EXPECT_EQ(ErrorOf(cases[i].reply), cases[i].error) << i;
  }
  // Only two rows changed the stock: the adjustment by -3 and the return of 2, so 10 becomes 7 and
  // then 5.
  EXPECT_EQ(Qty(batch), 5);
  // The adjustment's note keeps the spaces around "broken strip" as typed, although a reason made
  // only of spaces is refused. The supplier return differs: its reference " CN-77 " is stored
  // trimmed.
  EXPECT_EQ(t->Text("SELECT reason || '|' || delta || '|' || note FROM stock_movements ORDER BY id"),
            "adjustment|-3|  broken strip ");
  EXPECT_EQ(t->Text("SELECT note FROM stock_movements WHERE reason = 'return'"), "CN-77");
  // Two movements for three accepted requests: the adjustment by 0 is answered with 200 but writes
  // no entry in the log.
  EXPECT_EQ(Count("stock_movements"), 2);
}

// A sale settled at the counter does everything in one request: the bill is paid, the stock leaves
// the batch, and the dispense is recorded in the pharmacist's name against the prescription.
TEST_P(CounterRoutesTest, SettledDispenseHandsOverAndMarksThePrescription) {
  const int64_t visit = t->AddVisit(patient);
  const int64_t med = t->AddMedicine("Paracetamol", 250, 0);
  const int64_t batch = Batch(med, "P1", "2099-01", 10);  // the batch's MRP is 500
  // The drug is written in lower case, unlike the medicine's name. The sale is tied to the
  // prescription by the id passed in the line.
  t->Exec("INSERT INTO prescriptions (visit_id, drug, prescribed_by) VALUES (?, 'paracetamol', ?)",
          {visit, owner_id});
  const int64_t rx = t->Int("SELECT id FROM prescriptions");

  auto r = Sell(Line(med, 2, 0, rx), true, ",\"visitId\":" + N(visit));
  ASSERT_EQ(r.status, 200) << r.body;
  auto bill = Parse(r.body);
  EXPECT_EQ(TextAt(bill, "status"), "paid");
  EXPECT_EQ(TextAt(bill, "till"), "pharmacy");
  EXPECT_EQ(IntAt(bill, "totalPaise"), 500);  // the catalogue's MRP, not the batch's
  EXPECT_EQ(Qty(batch), 8);
  // The dispense row must carry prescription, batch, quantity and pharmacist together, so one
  // query matches them all and expects exactly one row. The movement below is tied to the bill
  // instead, with the quantity negative because stock went out.
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM dispenses WHERE prescription_id = ? AND batch_id = ? AND qty = 2 AND "
             "dispensed_by = ?",
             {rx, batch, pharmacist_id}),
      1);
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM stock_movements WHERE reason = 'dispense' AND ref_type = 'invoice' AND "
             "ref_id = ? AND delta = -2",
             {IntAt(bill, "id")}),
      1);
  // A settled sale leaves no hold behind. The same is expected of a pending bill once it has been
  // paid.
  EXPECT_EQ(Count("dispense_holds"), 0);

  auto queue = Parse(Get(pharmacist, "/api/pharmacy/queue").body);
  // A dispensed prescription stays in the day's queue and is marked, so the list still has its one
  // row.
  ASSERT_EQ(queue.Find("queue")->items().size(), 1u);
  EXPECT_TRUE(queue.Find("queue")->items()[0].Find("dispensed")->boolean());
}

// Follows bills through the split between till and counter. Raising one moves nothing, paying it
// takes the stock, and handing it over puts the pharmacist's name on it. The last part covers a
// payment that comes after the stock has run short.
TEST_P(CounterRoutesTest, APendingBillPaidAtTheReceptionWaitsForThePharmacistToHandItOver) {
  const int64_t med = t->AddMedicine("Paracetamol", 250, 0);
  const int64_t batch = Batch(med, "P1", "2099-01", 10);

  auto r = Sell(Line(med, 3), false);
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t bill = IntAt(Parse(r.body), "id");
  EXPECT_EQ(TextAt(Parse(r.body), "status"), "pending_payment");
  // A pending bill leaves the batch at 10 and writes no dispense. The stock is not reserved
  // either, which is what lets the adjustment later in this test take units that a pending bill
  // was counting on.
  EXPECT_EQ(Qty(batch), 10);
  EXPECT_EQ(Count("dispenses"), 0);

  r = Post(receptionist, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"cash\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Paid, the stock leaves the shelf's count so nobody else sells it, but
  // the reception handed nothing over: the dispense and its movement carry
  // nobody until the pharmacist hands it over.
  EXPECT_EQ(Qty(batch), 7);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM dispenses WHERE batch_id = ? AND qty = 3 AND dispensed_by IS NULL",
                   {batch}),
            1);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM stock_movements WHERE ref_id = ? AND created_by IS NULL", {bill}), 1);
  EXPECT_EQ(Count("dispense_holds"), 0);
  r = Get(pharmacist, "/api/pharmacy/hand-over");
  ASSERT_EQ(r.status, 200) << r.body;
  // Plain auto copies the list. The parsed reply is a temporary that is gone at the end of this
  // statement, so a reference into it would dangle.
  auto waiting = Parse(r.body).Find("bills")->items();
  ASSERT_EQ(waiting.size(), 1u) << r.body;
  EXPECT_EQ(IntAt(waiting[0], "invoiceId"), bill);
  // The bytes C3 97 are the multiplication sign in UTF-8. They are written as escapes so the text
  // compared does not depend on how the source is encoded.
  EXPECT_EQ(waiting[0].Find("lines")->items()[0].text(), "Paracetamol \xC3\x97 3");
  // Only the pharmacy hands over; a bill with nothing waiting is refused.
  EXPECT_EQ(Post(receptionist, "/api/pharmacy/hand-over/" + N(bill), "{}").status, 403);
  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/hand-over/" + N(bill), "{}").status, 200);
  // The hand-over fills in the names on the rows that the payment wrote and does not add new ones.
  // A second dispense or movement here would count the same 3 units twice.
  EXPECT_EQ(t->Int("SELECT dispensed_by FROM dispenses WHERE batch_id = ?", {batch}), pharmacist_id);
  EXPECT_EQ(t->Int("SELECT created_by FROM stock_movements WHERE ref_id = ? AND reason = 'dispense'", {bill}),
            pharmacist_id);
  EXPECT_TRUE(Parse(Get(pharmacist, "/api/pharmacy/hand-over").body).Find("bills")->items().empty());
  r = Post(pharmacist, "/api/pharmacy/hand-over/" + N(bill), "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "nothing on that bill is waiting to be handed over");
  EXPECT_EQ(Qty(batch), 7);  // handing over moves no more stock

  // Sold and paid at the counter: handed over there, nothing left to list.
  ASSERT_EQ(Sell(Line(med, 1, batch), true).status, 200);
  // The two rows are the bill handed over above and this counter sale. The sale names its
  // pharmacist at once because it was settled in the same request.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM dispenses WHERE dispensed_by = ?", {pharmacist_id}), 2);
  EXPECT_TRUE(Parse(Get(pharmacist, "/api/pharmacy/hand-over").body).Find("bills")->items().empty());

  // Paid when the shelf can no longer give it: the payment is refused and
  // nothing moves.
  r = Sell(Line(med, 5, batch), false);
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t short_bill = IntAt(Parse(r.body), "id");
  ASSERT_EQ(
      Post(pharmacist, "/api/pharmacy/stock/adjust",
           "{\"medicineId\":" + N(med) + ",\"batchId\":" + N(batch) + ",\"delta\":-2,\"reason\":\"damp\"}")
          .status,
      200);
  r = Post(receptionist, "/api/billing/invoices/" + N(short_bill) + "/pay", "{\"mode\":\"cash\"}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "there is not enough stock for that: Paracetamol has 4 left, 5 requested");
  // The refusal must undo the whole payment: the bill is still pending, no payment row exists and
  // the batch keeps its 4 units. Money recorded without stock would leave a paid bill that cannot
  // be handed over.
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {short_bill}), "pending_payment");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM payments WHERE invoice_id = ?", {short_bill}), 0);
  EXPECT_EQ(Qty(batch), 4);
}

TEST_P(CounterRoutesTest, APrescriptionOnARaisedBillIsMarkedBilledUntilPaidOrCancelled) {
  const int64_t med = t->AddMedicine("Paracetamol", 250, 0);
  Batch(med, "P1", "2099-01", 20);
  const int64_t visit = t->AddVisit(patient);
  t->Exec("INSERT INTO prescriptions (visit_id, drug, prescribed_by) VALUES (?, 'Paracetamol', ?)", {visit, owner_id});
  const int64_t rx = t->Int("SELECT id FROM prescriptions");
  // Reads the queue afresh and returns the pair (billed, dispensed) of its one prescription. The
  // parsed reply is kept in a variable because the rows are used by reference after it.
  auto row = [&] {
    auto queue = Parse(Get(pharmacist, "/api/pharmacy/queue").body);
    const auto& rows = queue.Find("queue")->items();
    EXPECT_EQ(rows.size(), 1u);
    return std::pair{rows[0].Find("billed")->boolean(), rows[0].Find("dispensed")->boolean()};
  };
  EXPECT_EQ(row(), std::pair(false, false));

  auto r = Sell(Line(med, 9, 0, rx), false, ",\"visitId\":" + N(visit));
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t bill = IntAt(Parse(r.body), "id");
  EXPECT_EQ(row(), std::pair(true, false));

  // A cancelled bill gives its prescription back to the counter.
  t->Exec("UPDATE invoices SET status = 'cancelled' WHERE id = ?", {bill});
  EXPECT_EQ(row(), std::pair(false, false));
  t->Exec("UPDATE invoices SET status = 'pending_payment' WHERE id = ?", {bill});

  r = Post(receptionist, "/api/billing/invoices/" + N(bill) + "/pay", "{\"mode\":\"cash\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  // Payment alone turns the mark from billed to dispensed. The pharmacist has not handed the bill
  // over at this point, so dispensed in the queue does not mean that the patient holds the
  // medicine.
  EXPECT_EQ(row(), std::pair(false, true));
}

// Sends sales that must be refused with the settle flag on, so a bill or stock change surviving a
// refusal would show. It ends with a sale at the edge of the expiry rule that must succeed.
TEST_P(CounterRoutesTest, RefusedDispensesRaiseNoBill) {
  const int64_t med = t->AddMedicine("Paracetamol", 250, 0);
  const int64_t other = t->AddMedicine("Other", 250, 0);
  const int64_t batch = Batch(med, "P1", "2099-01", 6);
  // 50 expired units that must not count. If they did, the request for 7 below would find enough
  // stock.
  const int64_t old = Batch(med, "P0", "2000-01", 50);
  const int64_t foreign = Batch(other, "O1", "2099-01", 50);
  // The two stock cases fail differently. Two lines of 4 would each fit in the batch of 6, but
  // they are added up per medicine and refused as 8. A single line of 7 is refused because no
  // unexpired batch holds that many.
  struct Case {
    std::string lines;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "there is nothing to pay on this bill"},
      {Line(med, 0), 400, "a dispensed quantity must be at least one"},
      {Line(med, 4) + "," + Line(med, 4), 400,
       "there is not enough stock for that: Paracetamol has 6 left, 8 requested"},
      {Line(med, 7), 400,
       "there is not enough stock for that: no unexpired batch of Paracetamol has 7 in stock"},
      {Line(med, 1, old), 400,
       "that batch has expired and cannot be dispensed: Paracetamol batch expired 2000-01"},
      {Line(med, 1, foreign), 404, "That record no longer exists."},
      {Line(med + 1000, 1), 404, "That record no longer exists."},
  };
  for (const auto& c : cases) {
    auto r = Sell(c.lines, true);
    EXPECT_EQ(r.status, c.status) << c.lines;
    EXPECT_EQ(ErrorOf(r), c.error) << c.lines;
  }
  EXPECT_EQ(ErrorOf(Dispense("{\"lines\":{}}")), "That dispense could not be read.");
  EXPECT_EQ(Count("invoices"), 0);
  EXPECT_EQ(Qty(batch), 6);

  // A batch expiring this month still dispenses.
  const int64_t now = Batch(med, "P2", ThisMonth(), 2);
  // No batch is named, so the sale picks one. It takes the batch expiring this month, ahead of the
  // one from 2099, and passes over the batch that expired in 2000.
  EXPECT_EQ(Sell(Line(med, 2), true).status, 200);
  EXPECT_EQ(Qty(now), 0);
}

TEST_P(CounterRoutesTest, TwoCountersSellingTheLastUnitsOneSucceeds) {
  const int64_t med = t->AddMedicine("Insulin", 250, 0);
  for (int round = 0; round < 3; ++round) {
    // Each round starts a new batch of 5 and both counters ask for all 5, so the sales cannot both
    // fit, and a half-finished sale would leave a quantity other than 0.
    const int64_t batch = Batch(med, "L" + std::to_string(round), "2099-01", 5);
    // Atomic because both threads add to them. Any status other than 200 counts as refused, so
    // this test does not check which refusal the loser gets.
    std::atomic<int> ok{0}, refused{0};
    std::vector<std::thread> counters;
    for (int i = 0; i < 2; ++i) {
      counters.emplace_back([&] {
        auto r = Dispense("{\"walkIn\":true,\"settle\":true,\"lines\":[" + Line(med, 5, batch) + "]}");
        (r.status == 200 ? ok : refused)++;
      });
    }
    for (auto& c : counters) c.join();
    EXPECT_EQ(ok.load(), 1) << round;
    EXPECT_EQ(refused.load(), 1) << round;
    EXPECT_EQ(Qty(batch), 0);
  }
  // Money was taken only for stock that moved.
  EXPECT_EQ(Count("invoices"), 3);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoices WHERE status = 'paid'"), 3);
  EXPECT_EQ(Count("payments"), 3);
  EXPECT_EQ(Count("dispenses"), 3);
}

// Two sales name the same two batches in opposite order. If each locked its batches in the order
// given, each could hold one and wait for the other, and the database would end one of them with
// an error. Both must return 200.
TEST_P(CounterRoutesTest, SalesTakingTwoBatchesInOppositeOrderBothGoThrough) {
  const int64_t a = t->AddMedicine("Cetirizine", 250, 0), b = t->AddMedicine("Pantoprazole", 250, 0);
  const int64_t batch_a = Batch(a, "C1", "2099-01", 100), batch_b = Batch(b, "P1", "2099-01", 100);
  for (int round = 0; round < 8; ++round) {
    testhttp::Reply first, second;
    // The thread writes its reply into a variable of this scope, so the value is read only after
    // the join. The second sale runs on the test's own thread at the same time.
    std::thread other([&] { first = Sell(Line(a, 1, batch_a) + "," + Line(b, 1, batch_b), true); });
    second = Sell(Line(b, 1, batch_b) + "," + Line(a, 1, batch_a), true);
    other.join();
    EXPECT_EQ(first.status, 200) << round << ": " << first.body;
    EXPECT_EQ(second.status, 200) << round << ": " << second.body;
  }
  // Each round sells one unit of each medicine in both sales: 100 - 8 × 2 = 84.
  EXPECT_EQ(Qty(batch_a), 84);
  EXPECT_EQ(Qty(batch_b), 84);
}

TEST_P(CounterRoutesTest, AReceiptAndASaleOfTheSameBatchesBothGoThrough) {
  // The receipt lists the batches in the opposite order to the sale.
  std::vector<int64_t> meds, batches;
  std::string sold, received;
  for (int i = 0; i < 8; ++i) {
    meds.push_back(t->AddMedicine("Medicine " + std::to_string(i), 250, 0));
    batches.push_back(Batch(meds.back(), "B1", "2099-01", 100));
    sold += (sold.empty() ? "" : ",") + Line(meds.back(), 1, batches.back());
    // The new entry goes in front here, whereas the sale's list above grows at the end. That is
    // what gives the two requests opposite orders over the same 8 batches.
    received = Received(meds.back(), "B1", "2099-01", 2, 100, 500) + (received.empty() ? "" : ",") + received;
  }
  for (int round = 0; round < 40; ++round) {
    testhttp::Reply receipt, sale;
    // The invoice number changes with each round because a supplier's number is taken only once; a
    // fixed one would be refused from the second round on.
    std::thread other([&] { receipt = Receive("R-" + std::to_string(round), received); });
    sale = Sell(sold, true);
    other.join();
    EXPECT_EQ(receipt.status, 200) << round << ": " << receipt.body;
    EXPECT_EQ(sale.status, 200) << round << ": " << sale.body;
  }
  // Each round brings in 2 units and sells 1, so after 40 rounds every batch holds 100 + 40 = 140.
  // A lost update in either direction would give another figure.
  for (int64_t batch : batches) EXPECT_EQ(Qty(batch), 140);
}

TEST_P(CounterRoutesTest, WalkInSalesGoToTheCounterPatient) {
  const int64_t med = t->AddMedicine("ORS", 250, 0);
  Batch(med, "O1", "2099-01", 10);
  const int64_t visit = t->AddVisit(patient);
  int64_t counter = 0;
  // Sold twice so that the second sale has to find the counter patient again. The id from the
  // first round is kept and compared with the second.
  for (int i = 0; i < 2; ++i) {
    auto r = Dispense("{\"walkIn\":true,\"visitId\":" + N(visit) + ",\"settle\":true,\"lines\":[" +
                      Line(med, 1) + "]}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto bill = Parse(r.body);
    // The request did send a visit, which belongs to the fixture's patient. A walk-in without a
    // patient drops it, so the sale is not filed under someone else's visit.
    EXPECT_EQ(bill.Find("visitId"), nullptr);
    if (i == 0) counter = IntAt(bill, "patientId");
    EXPECT_EQ(IntAt(bill, "patientId"), counter);
  }
  EXPECT_EQ(t->Text("SELECT code || '|' || name || '|' || phone || '|' || address FROM patients WHERE id = ?",
                    {counter}),
            "P-COUNTER|Counter sale||Over-the-counter pharmacy sales");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM patients WHERE code = 'P-COUNTER'"), 1);

  // A walk-in with a patient keeps the patient and the visit.
  auto r = Dispense("{\"walkIn\":true,\"patientId\":" + N(patient) + ",\"visitId\":" + N(visit) +
                    ",\"lines\":[" + Line(med, 1) + "]}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "visitId"), visit);
}

// The data is set up against the expected order: the later arrival is created first and its
// prescriptions are inserted in reverse, so a queue that followed row ids would fail.
TEST_P(CounterRoutesTest, TheQueueListsTodaysPrescriptionsByArrival) {
  const int64_t amox = t->AddMedicine("Amoxicillin", 1200, 0);
  // The last argument makes the medicine a retired one. A prescription for it must still be
  // listed, but without a match in the catalogue.
  t->AddMedicine("Oldmed", 100, 0, false);
  const int64_t doctor = t->AddStaff("Dr Rao", "doctor");
  const int64_t other = t->AddPatient("Bina");
  const int64_t late = t->AddVisit(patient, "waiting", std::nullopt, doctor);
  const int64_t early = t->AddVisit(other);
  const int64_t yesterday = t->AddVisit(other, "closed", "2000-01-01");
  // Only the arrival time is moved to 2000. The visit still belongs to today's queue, which shows
  // that the day is not taken from this column; the visit created for 2000-01-01 is the one left
  // out.
  t->Exec("UPDATE visits SET arrived_at = '2000-01-01 09:00:00' WHERE id = ?", {early});
  t->Exec("UPDATE visits SET arrived_at = '2000-01-01 10:00:00', token = 'A-7' WHERE id = ?", {late});
  // Inserts a prescription with a given position within its visit. Only the later visit's rows
  // name a prescriber, so the early one also tests a row without a doctor.
  auto rx = [&](int64_t visit, const std::string& drug, int sort, std::optional<int64_t> days) {
    t->Exec(
        "INSERT INTO prescriptions (visit_id, drug, dose, frequency, days, prescribed_by, sort_order) "
        "VALUES (?, ?, '1 tab', 'BD', ?, ?, ?)",
        {visit, drug, days, visit == late ? store::Value(doctor) : store::Value(), sort});
  };
  rx(late, "AMOXICILLIN", 1, 5);
  rx(late, "Cough syrup", 0, std::nullopt);
  rx(early, "oldmed", 0, 3);
  rx(yesterday, "Amoxicillin", 0, 3);

  auto r = Get(pharmacist, "/api/pharmacy/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value queue = Parse(r.body);
  const auto& rows = queue.Find("queue")->items();
  // Four prescriptions were written and three are listed. The early arrival comes first, then the
  // later visit's two by sort order: the syrup at 0 before the amoxicillin at 1.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(TextAt(rows[0], "drug"), "oldmed");
  EXPECT_EQ(rows[0].Find("matchedMedicineId"), nullptr);  // retired
  EXPECT_EQ(rows[0].Find("doctor"), nullptr);
  EXPECT_EQ(rows[0].Find("token"), nullptr);
  EXPECT_EQ(TextAt(rows[1], "drug"), "Cough syrup");
  // A value that is not set is left out of the JSON altogether, so a reader must look for a
  // missing key here and not for a zero.
  EXPECT_EQ(rows[1].Find("days"), nullptr);
  EXPECT_EQ(TextAt(rows[2], "drug"), "AMOXICILLIN");
  // AMOXICILLIN finds the medicine entered as Amoxicillin, so case does not matter in the match,
  // and the row then carries that medicine's price.
  EXPECT_EQ(IntAt(rows[2], "matchedMedicineId"), amox);
  EXPECT_EQ(IntAt(rows[2], "mrpPaise"), 1200);
  EXPECT_EQ(IntAt(rows[2], "days"), 5);
  EXPECT_EQ(TextAt(rows[2], "doctor"), "Dr Rao");
  EXPECT_EQ(TextAt(rows[2], "token"), "A-7");
  EXPECT_EQ(TextAt(rows[2], "patientName"), "Asha");
  EXPECT_FALSE(rows[2].Find("dispensed")->boolean());

  EXPECT_EQ(Get(receptionist, "/api/pharmacy/queue").status, 403);
}

// Builds bills at each stage and checks which ones count as finished today, in what order, and
// what a row shows. Finished means handed over, whether in one step at the counter or later.
TEST_P(CounterRoutesTest, TheCompletedListHoldsTheDaysDispensesAndHandOvers) {
  const int64_t med = t->AddMedicine("Paracetamol", 250, 0);
  Batch(med, "P1", "2099-01", 50);
  const int64_t doctor = t->AddStaff("Dr Rao", "doctor");
  const int64_t visit = t->AddVisit(patient, "closed", std::nullopt, doctor);
  t->Exec("UPDATE visits SET token = 'T-004' WHERE id = ?", {visit});
  t->Exec("UPDATE patients SET age_years = 34, sex = 'female' WHERE id = ?", {patient});
  t->Exec("INSERT INTO prescriptions (visit_id, drug, prescribed_by) VALUES (?, 'Paracetamol', ?)", {visit, doctor});
  const int64_t rx = t->Int("SELECT id FROM prescriptions");
  auto bill_of = [](const testhttp::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return IntAt(Parse(r.body), "id");
  };
  // Two lines on one bill, only the first tied to the prescription. They must come back as a
  // single row whose description joins both.
  const int64_t prescribed = bill_of(Sell(Line(med, 2, 0, rx) + "," + Line(med, 1), true, ",\"visitId\":" + N(visit)));
  const int64_t counter = bill_of(
      Dispense("{\"walkIn\":true,\"settle\":true,\"payment\":{\"mode\":\"upi\"},\"lines\":[" + Line(med, 1) + "]}"));
  // Paid at the reception: finished once handed over, not before.
  const int64_t at_desk = bill_of(Sell(Line(med, 3), false));
  ASSERT_EQ(Post(receptionist, "/api/billing/invoices/" + N(at_desk) + "/pay", "{}").status, 200);
  const int64_t unpaid = bill_of(Sell(Line(med, 4), false));
  // Returns the invoice ids in the order listed. The reply is held in a named variable because the
  // range loop would otherwise walk a list inside a temporary that has already been destroyed.
  auto invoices = [&] {
    auto r = Get(pharmacist, "/api/pharmacy/completed");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> ids;
    const json::Value reply = Parse(r.body);
    for (const json::Value& item : reply.Find("items")->items()) ids.push_back(IntAt(item, "invoiceId"));
    return ids;
  };
  // Newest first. The bill paid at the reception is missing until the pharmacist hands it over,
  // and the unpaid one is on neither list.
  EXPECT_EQ(invoices(), (std::vector<int64_t>{counter, prescribed}));
  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/hand-over/" + N(at_desk), "{}").status, 200);
  EXPECT_EQ(invoices(), (std::vector<int64_t>{at_desk, counter, prescribed}));
  (void)unpaid;

  auto items = Parse(Get(owner, "/api/pharmacy/completed").body).Find("items")->items();
  ASSERT_EQ(items.size(), 3u);
  // The last row is the oldest, the prescribed sale. The reply reuses general field names: notes
  // holds the invoice number, and allergies holds the name of whoever handed it over.
  const json::Value& row = items[2];
  EXPECT_EQ(TextAt(row, "token"), "T-004");
  EXPECT_EQ(TextAt(row, "patientName"), "Asha");
  EXPECT_EQ(TextAt(row, "ageSex"), "34 female");
  EXPECT_EQ(TextAt(row, "description"), "Paracetamol \xC3\x97 2, Paracetamol \xC3\x97 1");
  EXPECT_EQ(TextAt(row, "notes"), t->Text("SELECT number FROM invoices WHERE id = ?", {prescribed}));
  EXPECT_EQ(TextAt(row, "doctor"), "Dr Rao");
  EXPECT_EQ(TextAt(row, "allergies"), "Pia") << "who handed it over";
  EXPECT_FALSE(TextAt(row, "orderedAt").empty());
  EXPECT_EQ(TextAt(items[1], "patientName"), "Counter sale");
  EXPECT_EQ(items[1].Find("doctor"), nullptr);

  // A pharmacy order done today joins the list; a hand-over of the day
  // before leaves it.
  const std::string now = store::SQLTime(Clock::System().Now());
  t->Exec("INSERT INTO orders (visit_id, kind, description, status, ordered_by, released_at, completed_at, "
          "completed_by, notes) VALUES (?, 'pharmacy', 'Suture kit', 'completed', ?, ?, ?, ?, 'to the nurse')",
          {visit, doctor, now, now, pharmacist_id});
  // The day starts at local midnight, so one minute before it is the nearest whole minute outside
  // the list. Backdating drops the counter sale while the new order comes in, which keeps the
  // total at 3 - 1 + 1 = 3.
  t->Exec("UPDATE dispenses SET dispensed_at = ? WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE "
          "invoice_id = ?)",
          {store::SQLTime(timeutil::LocalMidnight(timeutil::LocalDate(Clock::System().Now())) - std::chrono::minutes(1)),
           counter});
  items = Parse(Get(pharmacist, "/api/pharmacy/completed").body).Find("items")->items();
  ASSERT_EQ(items.size(), 3u);
  // The row is found by its orderId key, since the lambda's pointer converts to true only where
  // the key is present. Searching avoids relying on its place among rows finished at nearly the
  // same moment.
  const auto order = std::find_if(items.begin(), items.end(), [](const json::Value& i) { return i.Find("orderId"); });
  ASSERT_NE(order, items.end());
  EXPECT_EQ(TextAt(*order, "description"), "Suture kit");
  EXPECT_EQ(TextAt(*order, "notes"), "to the nurse");
  EXPECT_EQ(TextAt(*order, "allergies"), "Pia");
  EXPECT_EQ(std::count_if(items.begin(), items.end(), [&](const json::Value& i) { return IntAt(i, "invoiceId") == counter; }), 0);
  EXPECT_EQ(Get(receptionist, "/api/pharmacy/completed").status, 403);
}

TEST_P(CounterRoutesTest, ThePharmacyHearsOfPendingBillsAndHandOvers) {
  const int64_t med = t->AddMedicine("ORS", 250, 0);
  Batch(med, "O1", "2099-01", 10);
  // Listens as the pharmacist's own connection would, through the hub the server publishes to. The
  // second value returned ends the registration and is called when the test finishes.
  auto [client, unregister] = hub->Register(t->clinic_id, pharmacist_id, "pharmacist");
  // Empties the queue and returns the kinds of the pharmacy messages, so each call reports only
  // what came since the last one. The client is copied into a capture of its own because C++17
  // does not let a lambda capture a structured binding directly.
  auto heard = [&, c = client] {
    std::vector<std::string> kinds;
    realtime::Encoded e;
    while (c->Messages().TryPop(&e)) {
      const json::Value v = Parse(*e);
      if (TextAt(v, "topic") == "pharmacy") kinds.push_back(TextAt(v, "kind"));
    }
    return kinds;
  };

  auto r = Sell(Line(med, 2), false);
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t bill = IntAt(Parse(r.body), "id");
  EXPECT_EQ(heard(), std::vector<std::string>{"bill_pending"});
  ASSERT_EQ(Post(receptionist, "/api/billing/invoices/" + N(bill) + "/pay", "{}").status, 200);
  EXPECT_EQ(heard(), std::vector<std::string>{"to_hand_over"});
  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/hand-over/" + N(bill), "{}").status, 200);
  EXPECT_EQ(heard(), std::vector<std::string>{"dispensed"});
  ASSERT_EQ(Sell(Line(med, 2), true).status, 200);
  // A sale settled on the spot sends one message. It does not pass through bill_pending or
  // to_hand_over, as the bill paid at the reception did.
  EXPECT_EQ(heard(), std::vector<std::string>{"dispensed"});
  // 10 - 2 - 2 leaves 6 units, so 20 is refused. A refused sale must announce nothing, or the
  // pharmacy's screens would reload for a change that never happened.
  ASSERT_EQ(Sell(Line(med, 20), true).status, 400);
  EXPECT_TRUE(heard().empty());
  unregister();
}

// A consumable on the rate card routed to stock, billed and paid at the
// desk, waits on the pharmacy's list until the pharmacist hands it over:
// then it leaves the shelf, logged against the order, and the order is done.
TEST_P(CounterRoutesTest, AConsumableBilledAtTheDeskIsHandedOverFromTheShelf) {
  const int64_t kit = t->AddRateItem("CON-GSB", "Gloves, syringe, band aid", "consumable", "stock", 22000, 1200);
  const int64_t named = t->AddRateItem("CON-ORS", "ORS sachet", "consumable", "stock", 2200, 1200);
  const int64_t gloves = t->AddMedicine("Gloves kit", 22000, 1200);
  const int64_t g1 = Batch(gloves, "G1", "2099-01", 5);
  const int64_t ors = t->AddMedicine("ors SACHET", 2200, 1200);
  const int64_t o1 = Batch(ors, "O1", "2099-01", 1);
  // The visit is dated one day back by the local calendar, so that work left over from an earlier
  // day is in the list.
  const int64_t yesterday = t->AddVisit(patient, "waiting", timeutil::LocalDate(Clock::System().Now()).Add(0, 0, -1).String());
  const int64_t today = t->AddVisit(t->AddPatient("Bharat"));
  auto [client, unregister] = hub->Register(t->clinic_id, pharmacist_id, "pharmacist");
  auto heard = [&, c = client] {
    std::vector<std::string> kinds;
    realtime::Encoded e;
    while (c->Messages().TryPop(&e)) {
      const json::Value v = Parse(*e);
      if (TextAt(v, "topic") == "pharmacy") kinds.push_back(TextAt(v, "kind"));
    }
    return kinds;
  };
  const int64_t first = PaidAtTheDesk(yesterday, kit, 2).second;
  const int64_t second = PaidAtTheDesk(today, named, 1).second;
  EXPECT_EQ(heard(), (std::vector<std::string>{"orders_released", "orders_released"}));

  // Listed oldest release first; yesterday's visit marked with its day, the
  // medicine of the work's own name (any case) found for it.
  auto r = Get(pharmacist, "/api/pharmacy/orders");
  ASSERT_EQ(r.status, 200) << r.body;
  auto orders = Parse(r.body).Find("orders")->items();
  ASSERT_EQ(orders.size(), 2u) << r.body;
  EXPECT_EQ(IntAt(orders[0], "orderId"), first);
  EXPECT_EQ(TextAt(orders[0], "description"), "Gloves, syringe, band aid");
  EXPECT_EQ(IntAt(orders[0], "qty"), 2);
  EXPECT_EQ(TextAt(orders[0], "patientName"), "Asha");
  EXPECT_EQ(TextAt(orders[0], "orderedBy"), "Rita");
  EXPECT_EQ(TextAt(orders[0], "tokenDate"), t->Text("SELECT token_date FROM visits WHERE id = ?", {yesterday}));
  EXPECT_EQ(orders[0].Find("matchedMedicineId"), nullptr);
  EXPECT_EQ(IntAt(orders[1], "matchedMedicineId"), ors);
  // The date is sent only when the visit is not from today, so its absence marks a row as today's.
  EXPECT_EQ(orders[1].Find("tokenDate"), nullptr);
  EXPECT_EQ(Get(receptionist, "/api/pharmacy/orders").status, 403);

  // Refused, nothing moves and the work stays listed. The first order's
  // name is no medicine's, so only a consumable can stand in for it, and
  // only with the reason why.
  t->Exec("UPDATE medicines SET is_consumable = 1 WHERE id = ?", {gloves});
  const int64_t pcm = t->AddMedicine("Paracetamol 500", 200, 1200);
  // Marked as a consumable too, so that the refusal can come only from the Schedule H rule and not
  // from the one that asks for consumables.
  t->Exec("UPDATE medicines SET schedule_h = 1, is_consumable = 1 WHERE id = ?", {pcm});
  Batch(pcm, "P1", "2099-01", 200);
  struct Refusal {
    std::string cookie, path, body;
    int status;
    std::string error;
  };
  // Another bench's order is no work of the pharmacy's.
  t->Exec("INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES (?, 'lab', 'CBC', "
          "'in_queue', ?)",
          {today, store::SQLTime(Clock::System().Now())});
  const int64_t cbc = t->Int("SELECT id FROM orders WHERE kind = 'lab'");
  const std::string path = "/api/pharmacy/orders/" + N(first) + "/hand-over";
  // This text ends with the closing brace, so the bodies that use it are left open before it. The
  // bodies without it close themselves.
  const std::string why = ",\"reason\":\"the kit comes as gloves alone\"}";
  // Each case breaks one rule: no choice for unmatched work, a missing or blank reason, a reason
  // of 201 characters against a limit of 200, an unsuitable or unknown medicine, an unreadable
  // body or id, another bench's order, and a role without access.
  for (const Refusal& c : std::vector<Refusal>{
           {pharmacist, path, "{}", 400,
            "no medicine in the catalogue has this work's name: choose what to take from the shelf and say why"},
           {pharmacist, path, "{\"medicineId\":" + N(gloves) + "}", 400,
            "say why something other than what was billed is handed over"},
           {pharmacist, path, "{\"medicineId\":" + N(gloves) + ",\"reason\":\"  \"}", 400,
            "say why something other than what was billed is handed over"},
           {pharmacist, path, "{\"medicineId\":" + N(gloves) + ",\"reason\":\"" + std::string(201, 'x') + "\"}", 400,
            "keep the reason to 200 characters"},
           {pharmacist, path, "{\"medicineId\":" + N(pcm) + why, 400,
            "a Schedule H medicine is dispensed against a prescription, never in place of what was billed"},
           {pharmacist, path, "{\"medicineId\":" + N(ors) + why, 400,
            "only a consumable from the catalogue can be handed over in place of what was billed"},
           {pharmacist, path, "{\"medicineId\":987654" + why, 404, "That record no longer exists."},
           {pharmacist, path, "[", 400, "That hand-over could not be read."},
           {pharmacist, "/api/pharmacy/orders/x/hand-over", "{}", 400, "That work could not be identified."},
           {pharmacist, "/api/pharmacy/orders/" + N(cbc) + "/hand-over", "{}", 404, "That record no longer exists."},
           {receptionist, path, "{\"medicineId\":" + N(gloves) + why, 403, "Your role does not have access to this."},
       }) {
    auto reply = Post(c.cookie, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(ErrorOf(reply), c.error) << c.path << " " << c.body;
  }
  // Checked once after all the refusals: both batches are full, the log is empty, the order still
  // waits and no message went out. Any one refusal with a side effect would show here.
  EXPECT_EQ(Qty(g1), 5);
  EXPECT_EQ(Qty(o1), 1);
  EXPECT_EQ(Count("stock_movements"), 0);
  EXPECT_EQ(t->Text("SELECT status FROM orders WHERE id = ?", {first}), "in_queue");
  EXPECT_TRUE(heard().empty());

  // Handed over from the consumable chosen in its place, with the reason
  // kept on the log, and from the one of its name.
  ASSERT_EQ(Post(pharmacist, path, "{\"medicineId\":" + N(gloves) + why).status, 200);
  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/orders/" + N(second) + "/hand-over", "{}").status, 200);
  EXPECT_EQ(heard(), (std::vector<std::string>{"order_completed", "order_completed"}));
  EXPECT_EQ(Qty(g1), 3);
  EXPECT_EQ(Qty(o1), 0);
  const std::string first_bill = t->Text("SELECT i.number FROM orders o JOIN invoice_items ii ON ii.id = "
                                         "o.invoice_item_id JOIN invoices i ON i.id = ii.invoice_id WHERE o.id = ?",
                                         {first});
  EXPECT_EQ(t->Text("SELECT note FROM stock_movements WHERE reason = 'dispense' AND ref_type = 'order' "
                    "AND ref_id = ? AND delta = -2 AND batch_id = ? AND created_by = ?",
                    {first, g1, pharmacist_id}),
            "For Gloves, syringe, band aid \xC2\xB7 " + first_bill +
                " \xC2\xB7 in its place: the kit comes as gloves alone");
  EXPECT_EQ(t->Text("SELECT status || ' ' || notes FROM orders WHERE id = ?", {first}),
            "completed Gloves kit \xC3\x97 2 \xC2\xB7 batch G1 \xC2\xB7 in place of Gloves, syringe, band aid: "
            "the kit comes as gloves alone");
  EXPECT_EQ(t->Int("SELECT completed_by FROM orders WHERE id = ?", {first}), pharmacist_id);
  // Each dispensed against its bill line, the stand-in marked as such.
  const std::string dispensed =
      "SELECT COUNT(*) FROM dispenses d JOIN orders o ON o.invoice_item_id = d.invoice_item_id "
      "WHERE o.id = ? AND d.medicine_id = ? AND d.qty = ? AND d.substituted = ? AND d.dispensed_by = ?";
  EXPECT_EQ(t->Int(dispensed, {first, gloves, 2, 1, pharmacist_id}), 1);
  EXPECT_EQ(t->Int(dispensed, {second, ors, 1, 0, pharmacist_id}), 1);
  EXPECT_EQ(Count("dispenses"), 2);
  EXPECT_TRUE(Parse(Get(pharmacist, "/api/pharmacy/orders").body).Find("orders")->items().empty());
  auto done = Parse(Get(pharmacist, "/api/pharmacy/completed").body).Find("items")->items();
  ASSERT_EQ(done.size(), 2u) << "each listed once, as its order";
  std::vector<std::string> finished;
  for (const auto& d : done) finished.push_back(TextAt(d, "description") + " / " + TextAt(d, "allergies"));
  // Sorted before comparing, so the check does not depend on which of the two orders is listed
  // first.
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{"Gloves, syringe, band aid / Pia", "ORS sachet / Pia"}));

  // Handed over already: refused, and the shelf keeps what it has.
  r = Post(pharmacist, path, "{\"medicineId\":" + N(gloves) + "}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r), "that work is no longer waiting to be handed over");
  EXPECT_EQ(Qty(g1), 3);
  unregister();
}

// A consumable hands over its bill line's units, whole after a partial
// refund and none once refunded in full, taken from the unexpired batches
// first to expire first, and the pharmacy's margin counts what they cost.
TEST_P(CounterRoutesTest, AConsumableHandsOverWhatIsStillPaidOverBatchesAndCountsItsCost) {
  const int64_t kit = t->AddRateItem("CON-GSB", "Gloves, syringe, band aid", "consumable", "stock", 10000);
  const int64_t med = t->AddMedicine("GLOVES, SYRINGE, BAND AID", 10000, 0);
  const int64_t later = Batch(med, "B1", "2099-01", 2);
  const int64_t expired = Batch(med, "B0", "2020-01", 5);
  // Sets the cost on the batches that exist so far. Batches added later in the test get their own
  // update, because the margin checked at the end assumes 5000 for every unit that left.
  t->Exec("UPDATE medicine_batches SET cost_paise = 5000 WHERE medicine_id = ?", {med});
  auto order = [&](int qty) { return PaidAtTheDesk(t->AddVisit(t->AddPatient("Kiran")), kit, qty); };
  auto refund = [&](int64_t bill, int64_t paise) {
    const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {bill});
    auto r = Post(owner, "/api/billing/invoices/" + N(bill) + "/refund",
                  "{\"reason\":\"mistake\",\"mode\":\"upi\",\"lines\":[{\"itemId\":" + N(line) +
                      ",\"amountPaise\":" + N(paise) + "}]}");
    EXPECT_EQ(r.status, 200) << r.body;
  };
  auto listed = [&] {
    // Keyed by order id, so the checks compare which orders wait and for how many units, and not
    // the order they are listed in.
    std::map<int64_t, int64_t> qty;
    const json::Value reply = Parse(Get(pharmacist, "/api/pharmacy/orders").body);
    for (const auto& o : reply.Find("orders")->items()) {
      qty[IntAt(o, "orderId")] = IntAt(o, "qty");
    }
    return qty;
  };
  auto hand_over = [&](int64_t id) { return Post(pharmacist, "/api/pharmacy/orders/" + N(id) + "/hand-over", "{}"); };

  const auto [whole_bill, whole] = order(3);
  const auto [part_bill, part] = order(3);
  const auto [none_bill, none] = order(1);
  // 20000 of the 30000 paid goes back, yet the order is still listed with 3 units. Money returned
  // this way does not reduce what is handed over until the line is refunded in full.
  refund(part_bill, 20000);
  // Started, then refunded in full: still listed, with nothing to give.
  t->Exec("UPDATE orders SET status = 'in_progress' WHERE id = ?", {none});
  refund(none_bill, 10000);
  EXPECT_EQ(listed(), (std::map<int64_t, int64_t>{{whole, 3}, {part, 3}, {none, 0}}));

  // Two unexpired units on the shelf (the expired batch does not count).
  auto r = hand_over(whole);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r),
            "there is not enough stock for that: GLOVES, SYRINGE, BAND AID has 2 left in unexpired batches, 3 requested");
  // Two more in a batch that expires sooner: 3 is taken from it first.
  const int64_t sooner = Batch(med, "B2", "2098-12", 2);
  t->Exec("UPDATE medicine_batches SET cost_paise = 5000 WHERE id = ?", {sooner});
  // The 3 units span two batches: both from B2, which expires in 2098-12, then one from B1. The
  // next order takes B1's last unit and two from B3, again by expiry and not by when the batch was
  // added.
  ASSERT_EQ(hand_over(whole).status, 200);
  EXPECT_EQ(t->Text("SELECT notes FROM orders WHERE id = ?", {whole}),
            "GLOVES, SYRINGE, BAND AID \xC3\x97 3 \xC2\xB7 batches B2 \xC3\x97 2, B1 \xC3\x97 1");
  const int64_t third = Batch(med, "B3", "2099-06", 3);
  t->Exec("UPDATE medicine_batches SET cost_paise = 5000 WHERE id = ?", {third});
  ASSERT_EQ(hand_over(part).status, 200);
  EXPECT_EQ(t->Text("SELECT notes FROM orders WHERE id = ?", {part}),
            "GLOVES, SYRINGE, BAND AID \xC3\x97 3 \xC2\xB7 batches B1 \xC3\x97 1, B3 \xC3\x97 2");
  // Nothing is left to give, but the hand-over still succeeds and completes the order, with a note
  // in place of the batches.
  ASSERT_EQ(hand_over(none).status, 200);
  EXPECT_EQ(t->Text("SELECT status || ' ' || notes FROM orders WHERE id = ?", {none}),
            "completed Refunded before it was handed over: nothing taken from the shelf");
  EXPECT_EQ(Qty(sooner), 0);
  EXPECT_EQ(Qty(later), 0);
  EXPECT_EQ(Qty(third), 1);
  // The expired batch keeps all 5 units through every hand-over, even while the first attempt was
  // being refused for lack of stock.
  EXPECT_EQ(Qty(expired), 5);
  EXPECT_EQ(
      t->Int("SELECT COALESCE(SUM(delta), 0) FROM stock_movements WHERE ref_type = 'order' AND ref_id = ?",
             {part}),
      -3);
  EXPECT_TRUE(listed().empty());

  // Sold 3 + 3 + 1 kits at 100.00, 200.00 and 100.00 given back; 6 kits
  // at 50.00 left the shelf.
  r = Get(owner, "/api/revenue");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value rev = Parse(r.body);
  // 70000 sold less 30000 refunded is 40000, and 6 units at 5000 cost 30000, which leaves a margin
  // of 10000. The partly refunded order counts at its full cost because all of its units left the
  // shelf.
  EXPECT_EQ(IntAt(rev, "pharmacyRevenuePaise"), 40000);
  EXPECT_EQ(IntAt(rev, "pharmacyCostPaise"), 30000);
  EXPECT_EQ(IntAt(rev, "pharmacyMarginPaise"), 10000);
  r = Get(owner, "/api/revenue/items?source=pharmacy");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto items = Parse(r.body).Find("items")->items();
  ASSERT_EQ(items.size(), 1u) << r.body;
  EXPECT_EQ(IntAt(items[0], "costPaise"), 30000);
}

// Hand-overs sent at once, twice for each of two orders sharing batches:
// each order is handed over once and the shelf gives each unit once.
TEST_P(CounterRoutesTest, HandOversOfOrdersAtOnceTakeEachUnitOnce) {
  const int64_t kit = t->AddRateItem("CON-DKT", "Dressing kit", "consumable", "stock", 18000);
  const int64_t med = t->AddMedicine("Dressing kit", 18000, 0);
  const int64_t sooner = Batch(med, "D1", "2098-06", 3);
  const int64_t later = Batch(med, "D2", "2099-06", 3);
  std::vector<int64_t> orders;
  for (int i = 0; i < 2; ++i) orders.push_back(PaidAtTheDesk(t->AddVisit(t->AddPatient("Dev")), kit, 2).second);
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves. The index is captured by value because the loop goes on changing its own copy.
  std::vector<int> statuses(4);
  std::vector<std::thread> counters;
  for (int i = 0; i < 4; ++i) {
    counters.emplace_back([&, i] {
      statuses[i] = Post(pharmacist, "/api/pharmacy/orders/" + N(orders[i % 2]) + "/hand-over", "{}").status;
    });
  }
  for (auto& c : counters) c.join();
  std::sort(statuses.begin(), statuses.end());
  // Threads 0 and 2 send the first order, 1 and 3 the second. Which of each pair wins is open, so
  // the statuses are sorted: one success and one conflict per order.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 409, 409}));
  // Six units less two orders of 2 leaves 2, all in the later batch. The sooner batch held 3, so
  // one order takes 2 from it and the other takes its last unit plus one from the later batch.
  EXPECT_EQ(Qty(sooner) + Qty(later), 2);
  EXPECT_EQ(Qty(sooner), 0) << "the batch first to expire gives first";
  EXPECT_EQ(t->Int("SELECT COALESCE(SUM(qty), 0) FROM dispenses"), 4);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE kind = 'pharmacy' AND status = 'completed'"), 2);
}

// A partial refund of a consumable's line leaves its work whole: all its
// units are listed and handed over. A later refund that takes the rest
// cancels the work still waiting.
TEST_P(CounterRoutesTest, APartialRefundLeavesTheHandOverWholeAndTheRestCancelsIt) {
  const int64_t mask = t->AddRateItem("CON-MSK", "Face mask", "consumable", "stock", 999);
  const int64_t med = t->AddMedicine("Face mask", 999, 0);
  const int64_t m1 = Batch(med, "M1", "2099-01", 10);
  struct Shape {
    std::string what;
    int qty;
    std::vector<int64_t> refunds;  // paise, one credit note each
    int handed;                    // 0: cancelled, never handed over
  };
  // The sums are in paise at 999 a mask. The last case gives back 1 + 1997 = 1998, exactly the
  // price of two masks, so the second credit note completes the refund.
  const std::vector<Shape> shapes{
      {"a mask of 9.99 with 1.00 back", 1, {100}, 1},
      {"three masks of 29.97 with a paisa back", 3, {1}, 3},
      {"two masks, a paisa back and then the rest", 2, {1, 1997}, 0},
  };
  // What the shelf should hold, carried from case to case because they share one batch: 10, then 9
  // after the first, 6 after the second, and still 6 after the cancelled one.
  int64_t left = 10;
  for (const Shape& c : shapes) {
    SCOPED_TRACE(c.what);
    const auto [bill, order] = PaidAtTheDesk(t->AddVisit(t->AddPatient("Kiran")), mask, c.qty);
    const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {bill});
    for (int64_t paise : c.refunds) {
      auto r = Post(owner, "/api/billing/invoices/" + N(bill) + "/refund",
                    "{\"reason\":\"mistake\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(line) +
                        ",\"amountPaise\":" + N(paise) + "}]}");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    std::map<int64_t, int64_t> listed;
    const json::Value waiting = Parse(Get(pharmacist, "/api/pharmacy/orders").body);
    for (const auto& o : waiting.Find("orders")->items()) {
      listed[IntAt(o, "orderId")] = IntAt(o, "qty");
    }
    // Sent for the cancelled case as well, where it must be refused with 409. The waiting list was
    // read before it, since a successful hand-over takes the order off that list.
    auto r = Post(pharmacist, "/api/pharmacy/orders/" + N(order) + "/hand-over", "{}");
    if (c.handed == 0) {
      EXPECT_TRUE(listed.empty());
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(t->Text("SELECT status FROM orders WHERE id = ?", {order}), "cancelled");
    } else {
      EXPECT_EQ(listed, (std::map<int64_t, int64_t>{{order, c.handed}}));
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(t->Text("SELECT notes FROM orders WHERE id = ?", {order}),
                "Face mask \xC3\x97 " + std::to_string(c.handed) + " \xC2\xB7 batch M1");
    }
    left -= c.handed;
    EXPECT_EQ(Qty(m1), left);
  }
}

// A consumable handed over carries its dispenses, so its line goes back by
// units as a medicine's does: restocked into the batch it left, also in
// two credit notes, and the second takes what is left of the money.
TEST_P(CounterRoutesTest, AHandedOverConsumableGoesBackOnTheShelfByUnits) {
  const int64_t mask = t->AddRateItem("CON-MSK", "Face mask", "consumable", "stock", 999);
  const int64_t med = t->AddMedicine("Face mask", 999, 0);
  const int64_t m1 = Batch(med, "M1", "2099-01", 5);
  const auto [bill, order] = PaidAtTheDesk(t->AddVisit(patient), mask, 3);
  const std::string refund = "/api/billing/invoices/" + N(bill) + "/refund";
  const int64_t line = t->Int("SELECT id FROM invoice_items WHERE invoice_id = ?", {bill});
  // Fetches the refund plan and returns its first line by value, so the line outlives the reply it
  // was parsed from. The plan is read again at each stage because the line changes from work to
  // medicine once it is handed over.
  auto plan_line = [&] {
    auto r = Get(owner, refund);
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body).Find("plan")->Find("lines")->items().at(0);
  };
  // Before it leaves the shelf the line is work, given back by money.
  EXPECT_FALSE(plan_line().Find("medicine")->boolean());
  ASSERT_EQ(Post(pharmacist, "/api/pharmacy/orders/" + N(order) + "/hand-over", "{}").status, 200);
  ASSERT_EQ(Qty(m1), 2);

  json::Value l = plan_line();
  EXPECT_TRUE(l.Find("medicine")->boolean());
  EXPECT_EQ(IntAt(l, "returnable"), 3);
  EXPECT_EQ(IntAt(l, "unitPaise"), 999);
  EXPECT_EQ(TextAt(l, "batch"), "M1 \xC2\xB7 2099-01");
  EXPECT_EQ(TextAt(l, "work"), "Sold 3");
  auto give = [&](int units, bool restock) {
    return Post(owner, refund,
                "{\"reason\":\"medicine_returned\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(line) +
                    ",\"qty\":" + std::to_string(units) + ",\"restock\":" + (restock ? "true" : "false") +
                    "}]}");
  };
  // An amount without units was how this kind of line was refunded while it was still work. After
  // the hand-over it is refused, since the server would not know what came back to the shelf.
  auto r = Post(owner, refund,
                "{\"reason\":\"mistake\",\"mode\":\"cash\",\"lines\":[{\"itemId\":" + N(line) +
                    ",\"amountPaise\":999}]}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "say how many units of the medicine came back");
  r = give(1, true);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(IntAt(Parse(r.body), "amountPaise"), 999);
  EXPECT_EQ(Qty(m1), 3);
  r = give(2, true);
  ASSERT_EQ(r.status, 200) << r.body;
  // 999 for the first unit and 1998 for the other two add up to the 2997 that was paid.
  EXPECT_EQ(IntAt(Parse(r.body), "amountPaise"), 1998);
  EXPECT_EQ(Qty(m1), 5);
  // The quantities 1 and 2 sum to 3 units, while restocked is a flag on each row and sums to 2,
  // one for each credit note.
  EXPECT_EQ(
      t->Text("SELECT SUM(qty) || '/' || SUM(restocked) FROM refund_items WHERE invoice_item_id = ?", {line}),
      "3/2");
  EXPECT_EQ(
      t->Int("SELECT SUM(delta) FROM stock_movements WHERE reason = 'return' AND ref_type = 'credit_note'"),
      3);
  EXPECT_EQ(IntAt(plan_line(), "returnable"), 0);
  // All 3 units have come back, so one more is refused and the shelf stays at its original 5.
  EXPECT_EQ(give(1, true).status, 400);
  EXPECT_EQ(Qty(m1), 5);
}

// Hand-overs of one medicine at once, each of 3 where the batch first to
// expire holds 3: each reads the batches after the one before took from
// them, and every one is handed over from the shelf, round after round.
TEST_P(CounterRoutesTest, HandOversOfOneMedicineAtOnceAllTakeFromTheShelf) {
  constexpr int kAtOnce = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The name and code change with each round, so each round's orders match a medicine with its
    // own two batches and no stock carries over.
    const std::string name = "Suture kit " + std::to_string(round);
    const int64_t kit = t->AddRateItem("CON-SK" + std::to_string(round), name, "consumable", "stock", 5000);
    const int64_t med = t->AddMedicine(name, 5000, 0);
    const int64_t early = Batch(med, "E", "2098-01", 3);
    const int64_t late = Batch(med, "L", "2099-01", 20);
    std::vector<int64_t> orders;
    for (int i = 0; i < kAtOnce; ++i) {
      orders.push_back(PaidAtTheDesk(t->AddVisit(t->AddPatient("Dev")), kit, 3).second);
    }
    std::atomic<int> ready{0};
    std::vector<testhttp::Reply> replies(kAtOnce);
    std::vector<std::thread> counters;
    for (int i = 0; i < kAtOnce; ++i) {
      counters.emplace_back([&, i] {
        // A simple starting gate: each thread counts itself in and yields until all four are
        // ready, so the requests go out close together and contend for the same batches.
        ++ready;
        while (ready.load() < kAtOnce) std::this_thread::yield();
        replies[i] = Post(pharmacist, "/api/pharmacy/orders/" + N(orders[i]) + "/hand-over", "{}");
      });
    }
    for (auto& c : counters) c.join();
    // There is stock for everyone, 23 units for 12 wanted, so any refusal would mean that a
    // request acted on a batch level that another one had already changed.
    for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Qty(early), 0);
    // One order uses up the early batch and the other three take 9 from the late one, leaving 20 -
    // 9 = 11.
    EXPECT_EQ(Qty(late), 20 - 3 * (kAtOnce - 1));
  }
}

// Gives the suite its parameter values; without this the TEST_P bodies above would not run. The
// lambda names each run after its engine, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, CounterRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::pharmacytest
