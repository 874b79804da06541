// Refunds and credit notes through the real router on 127.0.0.1, on a
// SQLite file and on PostgreSQL: the plan, the approver's limit, the work a
// full refund takes out of the queues, medicine back into its batch, and
// refunds of one line at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "auth/service.h"
#include "desk_fixture.h"
#include "domain/docnumber.h"
#include "realtime/ws_client.h"
#include "service/billing/billing.h"

namespace corv::http {
namespace {

using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;

using routetest::ItemsAt;

// The helpers build the JSON a refund request carries and read the refund plan back over HTTP, so
// a test states only the bill, the line and the amount or units. Amounts are in paise. Stock
// batches are the exception: they are written straight to the database, since a sale made here
// does not name one.
class RefundRoutesTest : public DeskRoutesTest {
 protected:
  // One path serves both halves: GET answers the plan of what can still be given back, POST gives
  // the refund.
  std::string Path(int64_t bill) { return "/api/billing/invoices/" + N(bill) + "/refund"; }
  // Counts from 0 in id order, which the tests rely on being the order the lines were sent in when
  // the bill was raised.
  int64_t LineOf(int64_t bill, int nth = 0) {
    return t->Int("SELECT id FROM invoice_items WHERE invoice_id = ? ORDER BY id LIMIT 1 OFFSET " + N(nth),
                  {bill});
  }
  // What is passed as extra stands before the lines and must end in its own comma, as in
  // "approverId":7, so that an empty extra still leaves valid JSON. Tests of another reason or
  // mode write the whole body themselves.
  static std::string Body(const std::string& lines, const std::string& extra = "") {
    return "{\"reason\":\"mistake\",\"mode\":\"cash\"," + extra + "\"lines\":[" + lines + "]}";
  }
  // Names a refund by money. A medicine line is named by Units instead.
  static std::string Amount(int64_t line, int64_t paise) {
    return "{\"itemId\":" + N(line) + ",\"amountPaise\":" + N(paise) + "}";
  }
  // Carries no amount: the server works out the money from the units, and the tests compare it
  // with amountPaise in the answer.
  static std::string Units(int64_t line, int64_t qty, bool restock) {
    return "{\"itemId\":" + N(line) + ",\"qty\":" + N(qty) + ",\"restock\":" + (restock ? "true" : "false") +
           "}";
  }
  // Reads as the owner, who may refund at either till. The check is EXPECT because a fatal
  // assertion cannot stand in a function that returns a value. The plan is copied out before the
  // parsed reply it sits in is destroyed.
  json::Value Plan(int64_t bill) {
    auto r = Get(owner, Path(bill));
    EXPECT_EQ(r.status, 200) << r.body;
    return *Parse(r.body).Find("plan");
  }
  // Fetches the plan anew on each call, so it shows the line as the refunds before it left it. The
  // position matches that of LineOf.
  json::Value LinePlan(int64_t bill, int nth = 0) { return ItemsAt(Plan(bill), "lines")[nth]; }
  // A batch of the medicine holding nothing yet; answers its id.
  int64_t Batch(int64_t medicine, const std::string& number, const std::string& expiry) {
    // Starting from 0 makes the quantity read later exactly the number of units put back. The
    // expiry is a month, such as 2099-12.
    return t->db
        ->InsertID(t->ctx,
                   "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, ?, ?, 0)",
                   {medicine, number, expiry})
        .value();
  }
};

// The limit is on the sum of a bill's refunds, not on each one: 10,000 paise passes, and a single
// paisa after it is refused until somebody with a higher limit approves.
TEST_P(RefundRoutesTest, RefundsAreHeldToWhatTheApproverMayGiveBack) {
  const int64_t bill = Paid(Custom("Procedure", 100000));
  const int64_t line = LineOf(bill);
  auto r = Get(rita, Path(bill));
  ASSERT_EQ(r.status, 200) << r.body;
  auto reply = Parse(r.body);
  // A reference into reply, which therefore has to stay alive while the plan is read.
  const json::Value& plan = *reply.Find("plan");
  EXPECT_EQ(TextAt(plan, "status"), "paid");
  EXPECT_EQ(TextAt(plan, "paidMode"), "cash");
  EXPECT_EQ(TextAt(plan, "patientName"), "Asha");
  EXPECT_EQ(TextAt(*plan.Find("reasons"), "medicine_returned"), "Medicine returned");
  EXPECT_EQ(IntAt(ItemsAt(plan, "lines")[0], "refundablePaise"), 100000);
  std::vector<std::string> approvers;
  for (const auto& a : ItemsAt(reply, "approvers")) approvers.push_back(TextAt(a, "name"));
  // Compared as a vector, so the order of the names is checked along with who is on the list.
  EXPECT_EQ(approvers, (std::vector<std::string>{"Olga Owner", "Phil", "Rita"}));

  // Rita's 10 % of 1,000.00 lets her give back 100.00 in all, not 100.01.
  r = Post(rita, Path(bill), Body(Amount(line, 10000), "\"reference\":\"  \","));
  // The reference sent is only spaces, and the cash refund is accepted all the same.
  ASSERT_EQ(r.status, 200) << r.body;
  auto refund = Parse(r.body);
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  EXPECT_EQ(TextAt(refund, "number").rfind("CN-", 0), 0u);
  // With no approver named in the request, the person signed in both gives and approves the
  // refund.
  EXPECT_EQ(TextAt(refund, "givenBy"), "Rita");
  EXPECT_EQ(TextAt(refund, "approvedBy"), "Rita");
  EXPECT_EQ(TextAt(refund, "reasonText"), "Charged by mistake");
  // The refund is also written to the access record, once, under its credit note number.
  EXPECT_EQ(
      t->Int("SELECT COUNT(*) FROM record_access WHERE context = ?", {"Refund " + TextAt(refund, "number")}),
      1);
  // 10,000 already given plus 1 is 10,001, against a limit of 10 % of 100,000, which is 10,000.
  r = Post(rita, Path(bill), Body(Amount(line, 1)));
  EXPECT_EQ(r.status, 403);
  // The literal is broken after the rupee sign because a hex escape swallows each hex digit that
  // follows it: the 100 would otherwise be read as part of \xB9.
  EXPECT_EQ(ErrorOf(r),
            "that refund is more than this person may approve: Rita can approve up to \xE2\x82\xB9"
            "100.00 back on this bill, and this would make it \xE2\x82\xB9"
            "100.01");

  // A second person proves themselves with their PIN.
  auth::Service auth(t->db, Logger::Discard());
  // The answer is an error when there is one, so false means the PIN was stored.
  ASSERT_FALSE(auth.ChangePIN(t->ctx, owner_id, "4821"));
  const std::string by_owner = "\"approverId\":" + N(owner_id) + ",";
  // A wrong PIN has the same 403 as a passed limit; only the text tells the two apart.
  r = Post(rita, Path(bill), Body(Amount(line, 1), by_owner + "\"approverSecret\":\"0000\","));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "That PIN or password is not right for the person approving.");
  // The owner's approval carries the paisa that Rita's own limit did not. She is still the one who
  // hands it over, so givenBy and approvedBy now differ.
  r = Post(rita, Path(bill), Body(Amount(line, 1), by_owner + "\"approverSecret\":\"4821\","));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(TextAt(Parse(r.body), "approvedBy"), "Olga Owner");
  EXPECT_EQ(TextAt(Parse(r.body), "givenBy"), "Rita");

  // Hari's 50 % would cover one paisa easily. He is refused because the last argument takes away
  // his right to approve, and that right is looked at apart from the percentage.
  const int64_t hari = t->AddStaff("Hari", "receptionist", 50, false);
  r = Post(SignIn(hari), Path(bill), Body(Amount(line, 1)));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "that refund is more than this person may approve: Hari may not give money back");
  // 10,000 and 1 from the two refunds that passed; the three refused attempts added nothing.
  EXPECT_EQ(IntAt(Plan(bill), "refundedPaise"), 10001);
  EXPECT_EQ(ItemsAt(Plan(bill), "refunds").size(), 2u);
  // Times go out as instants, for the page to show in the clinic's own form.
  const std::regex instant(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // One plan is kept for both checks, so the loop walks a value that lives as long as the loop
  // does.
  const json::Value after = Plan(bill);
  EXPECT_TRUE(std::regex_match(TextAt(after, "paidAt"), instant)) << TextAt(after, "paidAt");
  for (const json::Value& note : ItemsAt(after, "refunds")) {
    EXPECT_TRUE(std::regex_match(TextAt(note, "at"), instant)) << TextAt(note, "at");
  }
}

// Nothing may be refunded before the two counts near the end, because they look at the whole
// tables and expect them empty.
TEST_P(RefundRoutesTest, RefusalsLeaveNothingBehind) {
  const int64_t bill = Paid(Custom("Procedure", 50000));
  const int64_t line = LineOf(bill);
  // Serves twice: as a bill that is not paid yet, and as the source of a line that is not on the
  // first bill.
  const int64_t unpaid = IntAt(Raise(Custom("Dressing", 1000)), "id");
  const int64_t other = LineOf(unpaid);
  struct Case {
    int64_t bill;
    std::string body;
    int status;
    std::string error;
  };
  const std::string more = "that is more than is left to give back on that line";
  // Of the 50,000 paid, 50,001 is one too many, and so is 30,000 with 20,001 on the same line. The
  // largest int64 must be refused as well: added to another amount it would wrap round to a number
  // that seems to fit.
  const std::vector<Case> cases = {
      {bill, "{\"mode\":\"cash\",\"lines\":[" + Amount(line, 100) + "]}", 400,
       "a refund needs a reason \xE2\x80\x94 and a note, when the reason is other"},
      {bill,
       "{\"reason\":\"other\",\"note\":\"   \",\"mode\":\"cash\",\"lines\":[" + Amount(line, 100) + "]}", 400,
       "a refund needs a reason \xE2\x80\x94 and a note, when the reason is other"},
      {bill, "{\"reason\":\"mistake\",\"mode\":\"account\",\"lines\":[" + Amount(line, 100) + "]}", 400,
       "money goes back by cash, UPI or card"},
      {bill, Body(""), 400, "choose what to give back"},
      {bill, Body(Amount(other, 100)), 400, "that line is not on this bill"},
      {bill, Body(Amount(line, 0)), 400, more},
      {bill, Body(Amount(line, 50001)), 400, more},
      {bill, Body(Amount(line, 9223372036854775807)), 400, more},
      // Two lines naming one bill line share what is left on it.
      {bill, Body(Amount(line, 30000) + "," + Amount(line, 20001)), 400, more},
      {bill, "{\"lines\":7}", 400, "That refund could not be read."},
      {unpaid, Body(Amount(other, 100)), 409, "only a paid bill can be refunded"},
      {987654, Body(Amount(line, 100)), 404, "That record no longer exists."},
  };
  // The owner sends them all, so neither the till nor an approval limit can be the cause of a
  // refusal.
  for (const Case& c : cases) {
    auto r = Post(owner, Path(c.bill), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error) << c.body;
  }
  // An id that is not a number is turned away as unreadable, unlike 987654 above, which is well
  // formed but finds no bill.
  EXPECT_EQ(ErrorOf(Post(owner, "/api/billing/invoices/b/refund", Body(Amount(line, 1)))),
            "That bill could not be identified.");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM refunds"), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM refund_items"), 0);

  // The whole line in two parts of one request is fine.
  ASSERT_EQ(Post(owner, Path(bill), Body(Amount(line, 30000) + "," + Amount(line, 20000))).status, 200);
  // 30,000 and 20,000 make exactly the 50,000 paid, so the line has nothing left.
  EXPECT_EQ(IntAt(LinePlan(bill), "refundablePaise"), 0);
}

// Rita works at reception and Phil at the pharmacy, each held to the bills of that till. The owner
// may refund at both, the doctor at neither.
TEST_P(RefundRoutesTest, RefundsAreGivenAtTheTillThatTookTheMoney) {
  const int64_t tabs = t->AddMedicine("Cetirizine", 500, 0);
  const int64_t pharmacy = Paid(Medicine(tabs, 2), "pharmacy");
  const int64_t reception = Paid(Custom("Dressing", 1000));
  const std::string at_its_till = "a refund is given at the counter that took the money";
  struct Case {
    std::string cookie;
    int64_t bill;
    int status;
  };
  // The allowed rows only read the plan, so no case changes a bill that a later case uses.
  for (const Case& c : std::vector<Case>{{rita, pharmacy, 403},
                                         {phil, reception, 403},
                                         {rita, reception, 200},
                                         {phil, pharmacy, 200},
                                         {owner, pharmacy, 200},
                                         {owner, reception, 200},
                                         {doctor, reception, 403}}) {
    auto r = Get(c.cookie, Path(c.bill));
    EXPECT_EQ(r.status, c.status) << c.bill << " " << r.body;
    // The doctor is left out because only the status of that refusal is checked here, not its
    // text.
    if (c.status == 403 && c.cookie != doctor) {
      EXPECT_EQ(ErrorOf(r), at_its_till);
      // The refund itself is held to the till too, not just the plan: 100 paise is well within
      // either bill, so the amount cannot be what refuses it.
      EXPECT_EQ(ErrorOf(Post(c.cookie, Path(c.bill), Body(Amount(LineOf(c.bill), 100)))), at_its_till);
    }
  }

  // A bill settled on a company's account is corrected on its statement.
  t->Exec("UPDATE payments SET mode = 'account' WHERE invoice_id = ?", {reception});
  // The body asks for cash back, but how the bill was paid decides. The owner is not held to a
  // till, so that rule cannot answer first.
  for (auto r :
       {Get(owner, Path(reception)), Post(owner, Path(reception), Body(Amount(LineOf(reception), 100)))}) {
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r),
              "a bill on a company's account is corrected on its statement, not refunded at the desk");
  }
}

// What counts is how much of a line has been given back over all its refunds. Work that nobody has
// started is cancelled once the whole line is refunded; work under way is left alone.
TEST_P(RefundRoutesTest, AFullRefundTakesUnstartedWorkOutOfTheQueues) {
  const int64_t cbc = t->AddRateItem("CBC", "CBC", "lab", "lab", 30000);
  const int64_t consult = t->AddRateItem("CONS", "Consultation", "consultation", "doctor", 50000);
  const int64_t visit = t->AddVisit(patient, "waiting", std::nullopt, doctor_id);
  t->Exec("UPDATE visits SET token = 'A-4' WHERE id = ?", {visit});
  // The bill is raised on the waiting visit, so the consultation line has a visit to cancel.
  const int64_t bill = Paid(Item(cbc) + "," + Item(consult), "reception", visit);
  const int64_t lab = LineOf(bill, 0), consultation = LineOf(bill, 1);
  // Holds the query, not its result, so each use below reads the status as it is at that moment.
  const std::string order = "SELECT status FROM orders WHERE invoice_item_id = " + N(lab);

  // Before any refund the plan says where the work stands and what a full refund would do to it.
  auto plan = LinePlan(bill, 0);
  EXPECT_EQ(TextAt(plan, "work"), "Not done yet \xC2\xB7 in the lab queue");
  EXPECT_EQ(TextAt(plan, "effect"), "Leaves the lab queue");
  plan = LinePlan(bill, 1);
  EXPECT_EQ(TextAt(plan, "work"), "Not seen \xC2\xB7 token A-4");
  EXPECT_EQ(TextAt(plan, "effect"), "The visit is cancelled and leaves the doctor's queue");

  // A part leaves the order in its queue; the rest takes it out.
  ASSERT_EQ(Post(owner, Path(bill), Body(Amount(lab, 10000))).status, 200);
  // 10,000 of 30,000 is a part. The next 20,000 completes the line, though neither refund is the
  // full price by itself.
  EXPECT_EQ(t->Text(order), "in_queue");
  ASSERT_EQ(Post(owner, Path(bill), Body(Amount(lab, 20000))).status, 200);
  EXPECT_EQ(t->Text(order), "cancelled");
  EXPECT_EQ(TextAt(LinePlan(bill, 0), "work"), "Cancelled");

  ASSERT_EQ(Post(owner, Path(bill), Body(Amount(consultation, 50000))).status, 200);
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "cancelled");
  EXPECT_EQ(TextAt(LinePlan(bill, 1), "work"), "Visit cancelled");
  // All 80,000 has gone back by now, yet the bill keeps its status; refunds are recorded beside
  // it.
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "paid");

  // Started work and a seen patient stay.
  const int64_t seen = t->AddVisit(patient, "with_doctor", std::nullopt, doctor_id);
  const int64_t later = Paid(Item(cbc) + "," + Item(consult), "reception", seen);
  // Written directly, in place of the lab taking the order up after payment.
  t->Exec("UPDATE orders SET status = 'in_progress' WHERE invoice_item_id = ?", {LineOf(later, 0)});
  EXPECT_EQ(TextAt(LinePlan(later, 0), "work"), "Started");
  EXPECT_EQ(TextAt(LinePlan(later, 1), "work"), "Seen");
  // The money for started work can still be given back in full; only the order and the visit stay
  // as they are.
  ASSERT_EQ(
      Post(owner, Path(later), Body(Amount(LineOf(later, 0), 30000) + "," + Amount(LineOf(later, 1), 50000)))
          .status,
      200);
  EXPECT_EQ(t->Text("SELECT status FROM orders WHERE invoice_item_id = ?", {LineOf(later, 0)}),
            "in_progress");
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {seen}), "with_doctor");
}

TEST_P(RefundRoutesTest, RefundEventsGoToTheTopicsOfWhatChanged) {
  const int64_t cbc = t->AddRateItem("CBC", "CBC", "lab", "lab", 30000);
  const int64_t consult = t->AddRateItem("CONS", "Consultation", "consultation", "doctor", 50000);
  const int64_t visit = t->AddVisit(patient, "waiting", std::nullopt, doctor_id);
  const int64_t bill = Paid(Item(cbc) + "," + Item(consult), "reception", visit);

  // Listens as the owner over a real socket, signed in by the same cookie as the requests.
  auto sock = testws::Client::Dial(port(), "/api/ws", {{"Cookie", owner}});
  ASSERT_TRUE(sock.ok()) << sock.error().message();
  // A finished dial does not yet mean that the hub counts the client. Waiting, for 5 seconds at
  // the most, keeps the first event from being sent before anyone is there to hear it.
  for (int i = 0; i < 500 && hub->Count() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hub->Count(), 1u);
  // The owner hears each topic once; n events are read.
  auto topics = [&](size_t n) {
    // A multiset ignores the order of arrival but still counts a topic that came twice.
    std::multiset<std::string> got;
    for (size_t i = 0; i < n; ++i) {
      auto m = (*sock)->Read(std::chrono::seconds(5));
      // A read that times out ends the loop early, so a missing event shows as a difference in the
      // comparison and the test does not hang.
      if (!m.ok()) break;
      auto e = Parse(*m);
      EXPECT_EQ(TextAt(e, "kind"), "refund_given");
      EXPECT_EQ(IntAt(*e.Find("payload"), "invoiceId"), bill);
      got.insert(TextAt(e, "topic"));
    }
    return got;
  };

  // A part of the test leaves its order queued: billing only.
  ASSERT_EQ(Post(owner, Path(bill), Body(Amount(LineOf(bill, 0), 100))).status, 200);
  EXPECT_EQ(topics(1), (std::multiset<std::string>{"billing"}));
  // The rest cancels the order, and the consultation the visit.
  ASSERT_EQ(
      Post(owner, Path(bill), Body(Amount(LineOf(bill, 0), 29900) + "," + Amount(LineOf(bill, 1), 50000)))
          .status,
      200);
  // One refund, four events: 100 and 29,900 complete the lab line, so besides billing the topics
  // of the cancelled order and the cancelled visit are told.
  EXPECT_EQ(topics(4), (std::multiset<std::string>{"billing", "lab", "nurse", "tokens"}));
  // A refused refund announces nothing.
  EXPECT_EQ(Post(owner, Path(bill), Body(Amount(LineOf(bill, 0), 1))).status, 400);
  // Silence can only be shown by waiting it out, hence the short limit. An extra event from the
  // refunds before would be caught here too.
  EXPECT_FALSE((*sock)->Read(std::chrono::milliseconds(300)).ok());
}

// The price does not divide evenly by the units, which shows how paise are rounded; the later
// parts show which batch gets units back and when the shelf refuses them.
TEST_P(RefundRoutesTest, ReturnedMedicineGoesBackIntoItsBatch) {
  // Ten tablets sold for 10.01 in all.
  const int64_t tabs = t->AddMedicine("Cetirizine", 101, 0);
  // 10 at 101 paise is 1,010, less 9 is 1,001.
  const int64_t bill =
      IntAt(Raise("{\"medicineId\":" + N(tabs) + ",\"qty\":10,\"discountPaise\":9}", "pharmacy"), "id");
  PayAtCounter(bill);
  const int64_t line = LineOf(bill);
  const int64_t batch = Batch(tabs, "B-1", "2099-12");
  // The dispense row is what ties a bill line to the batch it was sold from. It is inserted by
  // hand, so the batch still holds 0.
  t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 10)",
          {line, tabs, batch});
  auto plan = LinePlan(bill);
  EXPECT_EQ(TextAt(plan, "batch"), "B-1 \xC2\xB7 2099-12");
  EXPECT_TRUE(plan.Find("inDate")->boolean());
  // 1,001 over 10 units is 100.1, taken down to 100.
  EXPECT_EQ(IntAt(plan, "unitPaise"), 100);
  EXPECT_EQ(TextAt(plan, "packUnit"), "tab");  // what qty and unitPaise count

  auto r = Post(phil, Path(bill), Body(Units(line, 3, true)));
  ASSERT_EQ(r.status, 200) << r.body;
  // 3 units at 100 paise.
  EXPECT_EQ(IntAt(Parse(r.body), "amountPaise"), 300);
  const std::string number = TextAt(Parse(r.body), "number");
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch}), 3);
  // The stock movement names the credit note, so that the units can be traced to the refund that
  // returned them.
  EXPECT_EQ(t->Text("SELECT reason || '|' || note || '|' || ref_type FROM stock_movements WHERE batch_id = ?",
                    {batch}),
            "return|Returned by the patient \xC2\xB7 " + number + "|credit_note");
  // 8 is one more than the 7 units not yet returned.
  EXPECT_EQ(ErrorOf(Post(phil, Path(bill), Body(Units(line, 8, false)))),
            "that is more than is left to give back on that line");
  EXPECT_EQ(ErrorOf(Post(phil, Path(bill), Body(Units(line, 0, false)))),
            "say how many units of the medicine came back");
  r = Post(phil, Path(bill), Body(Units(line, 7, false)));
  ASSERT_EQ(r.status, 200) << r.body;
  // The last 7 units get what remains, 1,001 less 300, and not 7 times 100. The paisa lost in
  // rounding comes back with them.
  EXPECT_EQ(IntAt(Parse(r.body), "amountPaise"), 701);
  // These were returned without restocking, so the shelf stays at 3 although all 10 units count as
  // returned.
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch}), 3);
  EXPECT_EQ(IntAt(LinePlan(bill), "returnable"), 0);

  // A batch that expires this month does not go back on the shelf; the
  // units still count as returned.
  const std::string this_month = timeutil::Format(Clock::System().Now(), "2006-01");
  const int64_t second = Paid(Medicine(tabs, 2), "pharmacy");
  const int64_t short_batch = Batch(tabs, "B-2", this_month);
  t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 2)",
          {LineOf(second), tabs, short_batch});
  EXPECT_EQ(ErrorOf(Post(phil, Path(second), Body(Units(LineOf(second), 1, true)))),
            "only medicine in date can go back on the shelf");
  ASSERT_EQ(Post(phil, Path(second), Body(Units(LineOf(second), 1, false))).status, 200);
  // 1 and not 2: the refused restock before it counted nothing as returned.
  EXPECT_EQ(IntAt(LinePlan(second), "returned"), 1);
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {short_batch}), 0);

  // A line sold from a batch that has expired since and from one in date
  // puts back only what came from the one in date.
  const int64_t third = Paid(Medicine(tabs, 2), "pharmacy");
  // One tablet from each batch, the expired one dispensed first, so putting units back has to pass
  // over it.
  const int64_t lapsed = Batch(tabs, "B-3", "2020-01");
  t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 1)",
          {LineOf(third), tabs, lapsed});
  t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 1)",
          {LineOf(third), tabs, batch});
  // Only 1 of the 2 can go back on the shelf, and the request is refused whole.
  EXPECT_EQ(ErrorOf(Post(phil, Path(third), Body(Units(LineOf(third), 2, true)))),
            "only medicine in date can go back on the shelf");
  ASSERT_EQ(Post(phil, Path(third), Body(Units(LineOf(third), 1, true))).status, 200);
  // 3 from the first bill and 1 from this one.
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch}), 4);
  EXPECT_EQ(t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {lapsed}), 0);
}

// Two lines of one bill sold from the same batch each put their own units
// back, in one refund or in two, and never more than the bill took from it.
TEST_P(RefundRoutesTest, LinesSoldFromOneBatchEachGoBackIntoIt) {
  const int64_t tabs = t->AddMedicine("Paracetamol", 100, 0);
  const int64_t batch = Batch(tabs, "P-1", "2099-12");
  // Sells 2 and 3 of the medicine on two lines of a new bill and ties both to the one batch. The
  // dispensed quantities have to match those of the lines.
  auto sold = [&] {
    const int64_t bill = Paid(Medicine(tabs, 2) + "," + Medicine(tabs, 3), "pharmacy");
    for (int nth : {0, 1}) {
      t->Exec("INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, ?)",
              {LineOf(bill, nth), tabs, batch, nth == 0 ? 2 : 3});
    }
    return bill;
  };
  auto shelf = [&] { return t->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch}); };

  const int64_t together = sold();
  auto r = Post(phil, Path(together),
                Body(Units(LineOf(together, 0), 2, true) + "," + Units(LineOf(together, 1), 3, true)));
  ASSERT_EQ(r.status, 200) << r.body;
  // 5 units at 100 paise, 2 from one line and 3 from the other.
  EXPECT_EQ(IntAt(Parse(r.body), "amountPaise"), 500);
  EXPECT_EQ(shelf(), 5);

  // A second bill on the same batch, returned in three steps: 1 of the 3, then the other line's 2,
  // then the last 2. The middle step must not use up what the first line may still put back.
  const int64_t apart = sold();
  ASSERT_EQ(Post(phil, Path(apart), Body(Units(LineOf(apart, 1), 1, true))).status, 200);
  ASSERT_EQ(Post(phil, Path(apart), Body(Units(LineOf(apart, 0), 2, true))).status, 200);
  r = Post(phil, Path(apart), Body(Units(LineOf(apart, 1), 2, true)));
  ASSERT_EQ(r.status, 200) << r.body;
  // The 5 of the first bill and the 5 of this one.
  EXPECT_EQ(shelf(), 10);
  EXPECT_EQ(IntAt(LinePlan(apart, 1), "returnable"), 0);
}

// 40,000 fits twice into 100,000; a third would make 120,000. So two of the six requests succeed
// whichever come first.
TEST_P(RefundRoutesTest, RefundsOfOneLineAtOnceNeverGiveBackMoreThanWasPaid) {
  const int64_t bill = Paid(Custom("Procedure", 100000));
  const int64_t line = LineOf(bill);
  std::atomic<int> given{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = Post(owner, Path(bill), Body(Amount(line, 40000)));
      // An answer that is neither a refund nor this refusal is counted nowhere, so the totals
      // below would fall short of six.
      if (r.status == 200) {
        ++given;
      } else if (ErrorOf(r) == "that is more than is left to give back on that line") {
        ++refused;
      }
    });
  }
  // The threads use the test's local variables by reference, so all must end before the counts are
  // read or the test returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(given.load(), 2);
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(t->Int("SELECT SUM(amount_paise) FROM refunds WHERE invoice_id = ?", {bill}), 80000);
}

// Calls the service without HTTP, because only a clock that stands still makes the numbers it
// draws predictable.
TEST_P(RefundRoutesTest, ATakenCreditNoteNumberIsDrawnAgainAtMostFiveTimes) {
  const int64_t bill = Paid(Custom("Procedure", 100000));
  // Ahead of every number this process has given, so the numbers drawn are
  // those of the clock's milliseconds, one after another.
  const Time at = Clock::System().Now() + std::chrono::hours(24);
  FixedClock clock(at);
  service::Billing fixed(t->db, nullptr, clock);
  // The number the service would draw ms milliseconds after the fixed moment.
  auto number = [&](int ms) {
    return domain::FormatDocumentNumber(domain::docprefix::kCreditNote, at + std::chrono::milliseconds(ms));
  };
  // Numbers another process has already given.
  auto taken = [&](int from, int to) {
    // Takes the numbers from the first up to, but not including, the last. These rows have no
    // refund items, which is why the final count of items sees only what the service wrote.
    for (int ms = from; ms < to; ++ms) {
      t->Exec(
          "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by) "
          "VALUES (?, ?, 'reception', 'cash', 1, 'mistake', ?, ?)",
          {number(ms), bill, owner_id, owner_id});
    }
  };
  domain::Staff olga;
  olga.id = owner_id;
  olga.name = "Olga Owner";
  olga.can_approve_discount = true;
  // The whole bill, so the approval limit plays no part.
  olga.discount_cap_percent = 100;
  service::RefundRequest req;
  req.reason = "mistake";
  req.mode = "cash";
  req.lines = {{LineOf(bill), 100, 0, false}};

  // Numbers 0 and 1 are gone, so the third draw gets 2.
  taken(0, 2);
  auto first = fixed.Refund(t->ctx, bill, owner_id, olga, req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->number, number(2));
  // Drawing goes on from 3 although the clock has not moved. 3 to 7 are five taken numbers, one
  // for each try, so the refund gives up.
  taken(3, 8);
  auto again = fixed.Refund(t->ctx, bill, owner_id, olga, req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "could not allocate a credit note number");
  // The one item belongs to the first refund; the one that found no number left none.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM refund_items"), 1);
}

// Runs each test once on each engine and puts the engine's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, RefundRoutesTest,
                         ::testing::Values(servicetest::Engine::kSQLite, servicetest::Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
