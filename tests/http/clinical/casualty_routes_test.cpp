// The casualty routes through the real router on 127.0.0.1, on a SQLite
// file and on PostgreSQL (hosted edition).
#include <future>

#include "http/clinical/clinical_fixture.h"

namespace corv::http {
namespace {

// Shorthands for the casualty requests. Case and Open fail the test on any status but 200, so a
// refusal that a test expects has to be checked on the raw reply of Post or Get instead.
class CasualtyAt : public ClinicalRoutesTest {
 protected:
  std::string Path(int64_t visit, const std::string& rest = "") {
    return "/api/casualty/" + std::to_string(visit) + rest;
  }
  // Answers the reply's case, failing the test on another status.
  json::Value Case(const testhttp::Reply& r) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that answers one. The body goes into the failure message, as it holds the server's
    // reason.
    EXPECT_EQ(r.status, 200) << r.body;
    return Parse(r.body);
  }
  // Opens the case as the doctor. Opening an open case again answers 200 too, so a test may call
  // this more than once on the same visit.
  json::Value Open(int64_t visit, const std::string& body = "{}") {
    return Case(Post(doctor, Path(visit, "/open"), body));
  }
  // "description@unit price" of each line of the case's bill.
  static std::vector<std::string> Lines(const json::Value& c) {
    std::vector<std::string> out;
    const json::Value* bill = c.Find("invoice");
    // A case that names no bill gives an empty list rather than a null pointer followed.
    if (!bill) return out;
    for (const auto& item : bill->Find("items")->items()) {
      out.push_back(TextAt(item, "description") + "@" + std::to_string(IntAt(item, "unitPricePaise")));
    }
    return out;
  }
  void Pay(int64_t bill) {
    // Tenders 100000000 paise, which is 1,000,000 rupees, so a test need not work out the bill's
    // total before paying it.
    auto pay = Post(desk, "/api/billing/invoices/" + std::to_string(bill) + "/pay",
                    R"({"mode":"cash","tenderedPaise":100000000})");
    // ASSERT leaves this helper only; the calling test records the failure and runs on.
    ASSERT_EQ(pay.status, 200) << pay.body;
  }
  int64_t Id(const std::string& query) { return t->Int(query); }
};

TEST_P(CasualtyAt, OpeningAndTheCaseSheet) {
  // The visit exists but is of another kind, so the answer is 400 with a reason. An unknown id
  // gives 404 instead, and an id that is not a number gets a message of its own, worded
  // differently for opening and for reading.
  const int64_t op = Visit("op", "waiting");
  auto refused = Post(doctor, Path(op, "/open"), "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(ErrorOf(refused), "that visit is not a casualty case");
  EXPECT_EQ(Post(doctor, Path(999999, "/open"), "{}").status, 404);
  EXPECT_EQ(ErrorOf(Post(doctor, "/api/casualty/x/open", "{}")), "That visit could not be identified.");
  EXPECT_EQ(ErrorOf(Get(doctor, "/api/casualty/x")), "That case could not be identified.");

  const int64_t visit = Visit("casualty", "in_service");
  auto screen = Parse(Get(nurse, "/api/casualty").body);
  // ASSERT guards the indexing below, which would read past the end of an empty list.
  ASSERT_EQ(screen.Find("waiting")->items().size(), 1u);
  EXPECT_EQ(IntAt(screen.Find("waiting")->items()[0], "visitId"), visit);
  EXPECT_EQ(TextAt(screen.Find("waiting")->items()[0], "ageSex"), "34 M");
  EXPECT_EQ(screen.Find("cases")->Dump(), "[]");
  // A waiting visit has no sheet until it is opened, so reading one is a 404 although the visit
  // itself exists.
  EXPECT_EQ(Get(doctor, Path(visit)).status, 404);

  // Opening twice makes one sheet and one bill with one attendance, and
  // tells everyone each time.
  auto everyone = Listen(desk_id, "receptionist");
  // A body that is not JSON does not stop the opening: the case starts with the type "other" and
  // the signed-in doctor as the attending one.
  json::Value c = Open(visit, "not json");
  EXPECT_EQ(TextAt(c, "caseType"), "other");
  EXPECT_FALSE(c.Find("isMlc")->boolean());
  EXPECT_EQ(IntAt(c, "attendingDoctorId"), doctor_id);
  EXPECT_EQ(Lines(c), std::vector<std::string>{"Emergency attendance@80000"});
  // The second open sends a case type, but the sheet is already there and keeps "other". Changing
  // the type takes an update of the sheet.
  c = Open(visit, R"({"caseType":"burns"})");
  EXPECT_EQ(TextAt(c, "caseType"), "other");
  EXPECT_EQ(Lines(c), std::vector<std::string>{"Emergency attendance@80000"});
  // Only the tokens events are kept, so that other events reaching the desk do not upset the exact
  // comparison. Two opens must give two equal events.
  const std::string opened = "tokens/casualty_opened {\"visitId\":" + std::to_string(visit) + "}";
  std::vector<std::string> events;
  for (const std::string& e : everyone->Take()) {
    if (e.rfind("tokens/", 0) == 0) events.push_back(e);
  }
  EXPECT_EQ(events, (std::vector<std::string>{opened, opened}));
  screen = Parse(Get(nurse, "/api/casualty").body);
  EXPECT_EQ(screen.Find("waiting")->Dump(), "[]");
  ASSERT_EQ(screen.Find("cases")->items().size(), 1u);
  EXPECT_EQ(IntAt(screen.Find("cases")->items()[0], "visitId"), visit);
  // Points into screen, so screen must not be assigned again before the last use of sut.
  const json::Value* sut = nullptr;
  for (const auto& p : screen.Find("packages")->items()) {
    if (TextAt(p, "code") == "PKG-SUT") sut = &p;
  }
  ASSERT_NE(sut, nullptr);
  EXPECT_EQ(IntAt(*sut, "lines"), 7);

  // A visit that already owes a bill keeps it as the case bill.
  const int64_t owing = Visit("casualty", "in_service");
  auto bill = Post(desk, "/api/billing/invoices",
                   R"({"patientId":)" + std::to_string(patient) + R"(,"visitId":)" + std::to_string(owing) +
                       R"(,"lines":[{"rateItemId":)" + std::to_string(dressing) + R"(,"qty":1}]})");
  ASSERT_EQ(bill.status, 200) << bill.body;
  // No attendance charge is added to a bill that is taken over: the dressing stays its one line.
  EXPECT_EQ(Lines(Open(owing, R"({"caseType":"burns","broughtBy":"Neighbour"})")),
            std::vector<std::string>{"Dressing@10000"});

  // The sheet: the medico-legal flag follows the case type, the first
  // intimation time stays, and texts are taken as sent.
  c = Case(Post(
      nurse, Path(visit),
      R"({"caseType":"accident","broughtBy":"Police","assistingNurseId":)" + std::to_string(nurse_id) +
          R"(,"onArrival":"Conscious","policeStation":"MG Road","mlcNumber":"MLC/12","mlcIntimated":true})"));
  EXPECT_TRUE(c.Find("isMlc")->boolean());
  EXPECT_EQ(IntAt(c, "assistingNurseId"), nurse_id);
  const std::string first = TextAt(c, "mlcIntimatedAt");
  ASSERT_FALSE(first.empty());
  // Half an hour goes by so that a time stamped anew would differ from the first one.
  clock.Advance(std::chrono::minutes(30));
  c = Case(
      Post(nurse, Path(visit), R"({"caseType":"accident","mlcIntimated":true,"policeStation":"MG Road"})"));
  EXPECT_EQ(TextAt(c, "mlcIntimatedAt"), first);
  // An update replaces what it does not mention: onArrival and the assisting nurse were left out
  // of this body, so both are cleared, while the intimation time stays.
  EXPECT_EQ(TextAt(c, "onArrival"), "");
  EXPECT_EQ(c.Find("assistingNurseId"), nullptr);
  // Sending false does not take the intimation time back. The flag drops because "cardiac" is not
  // a medico-legal type, and the police station stays because it was sent again.
  c = Case(
      Post(nurse, Path(visit), R"({"caseType":"cardiac","policeStation":"MG Road","mlcIntimated":false})"));
  EXPECT_FALSE(c.Find("isMlc")->boolean());
  EXPECT_EQ(TextAt(c, "policeStation"), "MG Road");
  EXPECT_EQ(TextAt(c, "mlcIntimatedAt"), first);
  // Unlike the texts above, a case type left out of the body is not cleared: the sheet keeps the
  // one it had.
  c = Case(Post(nurse, Path(visit), R"({"treatment":"IV fluids"})"));
  EXPECT_EQ(TextAt(c, "caseType"), "cardiac");

  auto bad = Post(nurse, Path(visit), R"({"caseType":"flood"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "that is not a kind of case the casualty sheet records");
  // A string where a boolean belongs makes the whole body unreadable; "yes" is not taken for true.
  EXPECT_EQ(ErrorOf(Post(nurse, Path(visit), R"({"mlcIntimated":"yes"})")),
            "That case sheet could not be read.");
  // The desk hears the casualty events but may not read a sheet.
  EXPECT_EQ(Get(desk, Path(visit)).status, 403);
}

TEST_P(CasualtyAt, ChargesPassTheGateOnTheCaseBill) {
  const int64_t visit = Visit("casualty", "in_service");
  Open(visit);
  json::Value c = Case(Post(nurse, Path(visit, "/charges"),
                            R"({"lines":[{"rateItemId":)" + std::to_string(cbc) + R"(,"qty":1}]})"));
  const int64_t order = t->Int("SELECT id FROM orders WHERE visit_id = ?", {visit});
  // Nothing has been paid, yet the order is in the queue and marked released. The exemption row
  // records why, and names the nurse whose request added the charge.
  EXPECT_EQ(t->Text("SELECT status FROM orders WHERE id = ?", {order}), "in_queue");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE id = ? AND released_at IS NOT NULL", {order}), 1);
  EXPECT_EQ(
      t->Text("SELECT reason || '|' || note || '|' || authorised_by FROM gate_exemptions WHERE order_id = ?",
              {order}),
      "casualty|Emergency: work started before payment|" + std::to_string(nurse_id));

  // A package is a starting list of separate lines.
  const int64_t sut = t->Int("SELECT id FROM packages WHERE code = 'PKG-SUT'");
  c = Case(Post(doctor, Path(visit, "/charges"), R"({"packageId":)" + std::to_string(sut) + "}"));
  const std::vector<std::string> lines = Lines(c);
  // One attendance, the one test added above and the seven lines of the package make nine.
  ASSERT_EQ(lines.size(), 9u);
  // The lines do not come in order of entry: the attendance was billed first but stands third.
  // Looking for a line by a fixed index therefore rests on the server's own ordering.
  EXPECT_EQ(lines[2], "Emergency attendance@80000");
  // The bill's items keep no link to the package they came from.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM invoice_items WHERE package_id IS NOT NULL"), 0);
  EXPECT_EQ(Post(doctor, Path(visit, "/charges"), R"({"packageId":999999})").status, 404);

  // Taking the test off takes its order and exemption with it.
  const int64_t line = t->Int("SELECT id FROM invoice_items WHERE description = 'Haemoglobin'");
  c = Case(Post(doctor, Path(visit, "/charges/" + std::to_string(line) + "/remove"), ""));
  // Nine lines less the test leave eight.
  EXPECT_EQ(Lines(c).size(), 8u);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE id = ?", {order}), 0);
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM gate_exemptions WHERE order_id = ?", {order}), 0);
  // The package's own work went past the gate too, an exemption each.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM orders WHERE visit_id = ? AND status <> 'in_queue'", {visit}), 0);
  // The left side counts exemptions over the whole database, with no visit named. That equals this
  // visit's orders only while the test opens no second casualty visit.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM gate_exemptions WHERE order_id IS NOT NULL"),
            t->Int("SELECT COUNT(*) FROM orders WHERE visit_id = ?", {visit}));
  EXPECT_EQ(ErrorOf(Post(doctor, Path(visit, "/charges/x/remove"), "")),
            "That charge could not be identified.");
  EXPECT_EQ(ErrorOf(Post(doctor, Path(visit, "/charges"), R"({"lines":7})")),
            "Those charges could not be read.");
  // A discount on a charge is held to the right to approve one, as on any bill.
  const std::string discounted = R"({"lines":[{"rateItemId":)" + std::to_string(cbc) +
                                 R"(,"qty":1,"discountPaise":100}]})";
  // Counted before the refused request and compared after it, to show that a refusal leaves no
  // line behind on the bill.
  const size_t before = Lines(Case(Get(doctor, Path(visit)))).size();
  auto refused = Post(nurse, Path(visit, "/charges"), discounted);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(ErrorOf(refused), "that discount is above your limit: Nina may suggest a discount but not approve one");
  EXPECT_EQ(Lines(Case(Get(doctor, Path(visit)))).size(), before);

  // Once the case bill is paid nothing more goes on it; a later open makes
  // a new case bill, which the sheet then names and charges go to.
  const int64_t paid = IntAt(c, "invoiceId");
  Pay(paid);
  auto settled = Post(doctor, Path(visit, "/charges"),
                      R"({"lines":[{"rateItemId":)" + std::to_string(sugar) + R"(,"qty":1}]})");
  EXPECT_EQ(settled.status, 409);
  EXPECT_EQ(ErrorOf(settled), "that bill has already been settled");
  // Neither the refused charge nor reading the sheet makes a new bill; the sheet goes on naming
  // the paid one until the case is opened again.
  EXPECT_EQ(IntAt(Case(Get(doctor, Path(visit))), "invoiceId"), paid);
  const int64_t second = IntAt(Open(visit), "invoiceId");
  EXPECT_NE(second, paid);
  c = Case(Post(doctor, Path(visit, "/charges"),
                R"({"lines":[{"rateItemId":)" + std::to_string(sugar) + R"(,"qty":1}]})"));
  EXPECT_EQ(IntAt(c, "invoiceId"), second);
  // The new bill starts with an attendance charge of its own and takes over none of the paid
  // bill's lines.
  EXPECT_EQ(Lines(c), (std::vector<std::string>{"Emergency attendance@80000", "Fasting sugar@15000"}));
}

// Sets up stock and a package, has the close refused twice, then closes from two requests at once.
// The counts of stock movements have no filter, so they hold only while nothing else in this test
// moves stock.
TEST_P(CasualtyAt, ClosingTakesStockOnceAndLocksTheSheet) {
  const int64_t visit = Visit("casualty", "in_service");
  Open(visit, R"({"caseType":"assault"})");
  // Sutures on the shelf in two batches; the dressing's medicine has none
  // holding the quantity, so it is skipped.
  const int64_t suture = t->AddMedicine("SUTURE — 3-0 NYLON", 21000, 1200);
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'LATE', '2027-12', 5)",
      {suture});
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'SOON', '2026-04', 1)",
      {suture});
  // OLD has the most stock and the earliest date but is passed over, its month being past on the
  // test's clock. SOON comes next by expiry and is the batch the close must draw on, ahead of LATE
  // with its larger quantity.
  t->Exec("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'OLD', '2026-01', 9)",
          {suture});
  const int64_t gauze = t->AddMedicine("Gauze, betadine, saline", 18000, 1200);
  t->Exec("INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'G1', '2027-01', 0)",
          {gauze});
  const int64_t sut = t->Int("SELECT id FROM packages WHERE code = 'PKG-SUT'");
  Case(Post(doctor, Path(visit, "/charges"), R"({"packageId":)" + std::to_string(sut) + "}"));
  const int64_t bill = IntAt(Case(Get(doctor, Path(visit))), "invoiceId");

  // The medico-legal rule: a case number of blanks is no case number.
  Case(Post(doctor, Path(visit),
            R"({"caseType":"assault","policeStation":"MG Road","mlcNumber":"  ","mlcIntimated":true})"));
  auto mlc = Post(doctor, Path(visit, "/close"), "{}");
  EXPECT_EQ(mlc.status, 400);
  EXPECT_EQ(ErrorOf(mlc), "a medico-legal case needs the police intimation before it can be closed");
  // Differs from the update before in having a real case number, and leaves mlcIntimated out. That
  // is enough for the close below to go through.
  Case(Post(doctor, Path(visit), R"({"caseType":"assault","policeStation":"MG Road","mlcNumber":"MLC/9"})"));

  // A refused close leaves no stock moved.
  auto fled = Post(doctor, Path(visit, "/close"), R"({"outcome":"fled"})");
  EXPECT_EQ(fled.status, 400);
  EXPECT_EQ(ErrorOf(fled), "that is not an outcome the casualty sheet records");
  // The refusal has to come before any stock is taken, or be undone as a whole; the sheet must
  // still be open as well.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM stock_movements"), 0);
  EXPECT_TRUE(Case(Get(doctor, Path(visit))).Find("closedAt") == nullptr);

  // A double click closes once and takes the stock once.
  auto desk_events = Listen(desk_id, "receptionist");
  // Two staff send the close from two threads, and either may win. One body is not JSON, which has
  // to close the case just as an empty object does, or the test would fail whenever the nurse came
  // first.
  auto a = std::async(std::launch::async, [&] { return Post(nurse, Path(visit, "/close"), "not json"); });
  auto b = std::async(std::launch::async, [&] { return Post(doctor, Path(visit, "/close"), "{}"); });
  // Both replies are awaited before anything is checked, so the database is read when neither
  // request is still running.
  const testhttp::Reply ra = a.get(), rb = b.get();
  // Each comparison counts as 0 or 1, so a sum of 1 means that they neither both closed the case
  // nor both failed.
  EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << " " << rb.body;
  const testhttp::Reply& lost = ra.status == 200 ? rb : ra;
  EXPECT_EQ(ErrorOf(lost), "that case sheet is closed and cannot be changed");
  EXPECT_EQ(
      t->Text(
          "SELECT b.batch_no || '|' || m.delta || '|' || m.reason || '|' || m.ref_type || '|' || m.ref_id "
          "FROM stock_movements m JOIN medicine_batches b ON b.id = m.batch_id"),
      "SOON|-1|dispense|invoice|" + std::to_string(bill));
  // Three batches of 5, 1 and 9 make 15 sutures; one taken leaves 14.
  EXPECT_EQ(t->Int("SELECT SUM(qty) FROM medicine_batches WHERE medicine_id = ?", {suture}), 14);

  json::Value c = Case(Get(doctor, Path(visit)));
  // Neither body named an outcome, so the close recorded "discharged" by default.
  EXPECT_EQ(TextAt(c, "outcome"), "discharged");
  EXPECT_FALSE(TextAt(c, "closedAt").empty());
  EXPECT_FALSE(TextAt(c, "dischargedAt").empty());
  // Closing the sheet ends neither the visit nor the bill: the visit stays in service and the
  // payment is still due.
  EXPECT_EQ(t->Text("SELECT status FROM visits WHERE id = ?", {visit}), "in_service");
  EXPECT_EQ(t->Text("SELECT status FROM invoices WHERE id = ?", {bill}), "pending_payment");
  std::vector<std::string> closed;
  for (const std::string& e : desk_events->Take()) {
    // Only the request that won may tell the desk, so two closes give a single event, and it names
    // the bill to collect.
    if (e.find("casualty_closed") != std::string::npos) closed.push_back(e);
  }
  EXPECT_EQ(closed, std::vector<std::string>{"billing/casualty_closed {\"visitId\":" + std::to_string(visit) +
                                             ",\"invoiceId\":" + std::to_string(bill) + "}"});

  // A closed sheet takes no change of any kind.
  const int64_t line = t->Int("SELECT MIN(id) FROM invoice_items WHERE invoice_id = ?", {bill});
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {Path(visit), "{}"},
           {Path(visit, "/charges"), R"({"lines":[{"rateItemId":)" + std::to_string(cbc) + R"(,"qty":1}]})"},
           {Path(visit, "/charges"), R"({"packageId":)" + std::to_string(sut) + "}"},
           {Path(visit, "/charges/" + std::to_string(line) + "/remove"), ""},
           {Path(visit, "/close"), "{}"}}) {
    auto r = Post(doctor, path, body);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(ErrorOf(r), "that case sheet is closed and cannot be changed") << path;
  }
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM stock_movements"), 1);
  EXPECT_EQ(Parse(Get(nurse, "/api/casualty").body).Find("cases")->Dump(), "[]");
}

// A casualty case's consumable leaves the shelf once, whichever comes
// first: the close takes it as its line's dispense and the pharmacy's order
// for it is done with it, or the pharmacy hands it over and the close
// leaves it be. Either way its cost counts in the pharmacy's margin.
TEST_P(CasualtyAt, AConsumableLeavesTheShelfOnceWhetherTheCloseOrThePharmacyTakesIt) {
  const int64_t mask = t->AddRateItem("CON-MSK", "Face mask", "consumable", "stock", 999);
  // The charge and the medicine are set up under the same name, with no id that links them here,
  // so rename both together.
  const int64_t med = t->AddMedicine("Face mask", 999, 0);
  t->Exec(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty, cost_paise, mrp_paise) "
      "VALUES (?, 'M1', '2099-01', 10, 300, 999)",
      {med});
  const std::string pharmacist = SignIn(t->AddStaff("Pia", "pharmacist"));
  auto shelf = [&] { return t->Int("SELECT qty FROM medicine_batches WHERE medicine_id = ?", {med}); };
  struct Way {
    std::string what;
    bool pharmacy_first;
  };
  // The cases share one batch of 10 masks and use 2 each: 8 are left after the first pass, 6 after
  // the second and 4 after the last case below.
  int64_t left = 10;
  for (const Way& w : {Way{"closed first", false}, Way{"handed over first", true}}) {
    // Names the pass in failure messages, since both run through the same lines.
    SCOPED_TRACE(w.what);
    const int64_t visit = Visit("casualty", "in_service");
    Open(visit);
    const int64_t bill =
        IntAt(Case(Post(nurse, Path(visit, "/charges"),
                        R"({"lines":[{"rateItemId":)" + std::to_string(mask) + R"(,"qty":2}]})")),
              "invoiceId");
    const int64_t order = t->Int("SELECT id FROM orders WHERE visit_id = ? AND kind = 'pharmacy'", {visit});
    const std::string hand_over = "/api/pharmacy/orders/" + std::to_string(order) + "/hand-over";
    // The hand-over works although the bill is unpaid, because a casualty order is already past
    // the payment gate.
    if (w.pharmacy_first) ASSERT_EQ(Post(pharmacist, hand_over, "{}").status, 200);
    Case(Post(nurse, Path(visit, "/close"), "{}"));
    if (!w.pharmacy_first) {
      // The query finds a row only when the nurse who closed the case is also the one recorded as
      // completing the order.
      EXPECT_EQ(t->Text("SELECT notes FROM orders WHERE id = ? AND completed_by = ?", {order, nurse_id}),
                "Face mask \xC3\x97 2 \xC2\xB7 batch M1 \xC2\xB7 used in casualty");
      auto r = Post(pharmacist, hand_over, "{}");
      // The close has already completed the order, so a late hand-over is a conflict and takes no
      // second pair of masks.
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(ErrorOf(r), "that work is no longer waiting to be handed over");
    }
    left -= 2;
    EXPECT_EQ(shelf(), left);
    EXPECT_EQ(Status(order), "completed");
    // The dispenses hang on the bill's own lines in both passes, and add up to 2 and not 4
    // whichever side acted first.
    EXPECT_EQ(t->Int("SELECT SUM(d.qty) FROM dispenses d JOIN invoice_items ii ON ii.id = d.invoice_item_id "
                     "WHERE ii.invoice_id = ?",
                     {bill}),
              2);
    EXPECT_EQ(Parse(Get(pharmacist, "/api/pharmacy/orders").body).Find("orders")->Dump(), "[]");
    Pay(bill);
  }
  auto r = Get(owner, "/api/revenue");
  ASSERT_EQ(r.status, 200) << r.body;
  // Two cases with 2 masks each, at a cost of 300 paise a mask: 2 × 2 × 300 = 1200. A dispense
  // missing or counted twice in either pass would change this sum.
  EXPECT_EQ(IntAt(Parse(r.body), "pharmacyCostPaise"), 1200);

  // A case closed on the release before took its masks against the bill
  // alone and left the pharmacy's order waiting: handing it over now takes
  // nothing more from the shelf.
  const int64_t visit = Visit("casualty", "in_service");
  Open(visit);
  const int64_t bill =
      IntAt(Case(Post(nurse, Path(visit, "/charges"),
                      R"({"lines":[{"rateItemId":)" + std::to_string(mask) + R"(,"qty":2}]})")),
            "invoiceId");
  Case(Post(nurse, Path(visit, "/close"), "{}"));
  const int64_t order = t->Int("SELECT id FROM orders WHERE visit_id = ? AND kind = 'pharmacy'", {visit});
  // Puts the rows back by hand into that earlier state: no dispense and a waiting order. The shelf
  // and the stock movements are left alone.
  t->Exec(
      "DELETE FROM dispenses WHERE invoice_item_id IN (SELECT id FROM invoice_items WHERE invoice_id = ?)",
      {bill});
  t->Exec(
      "UPDATE orders SET status = 'in_queue', completed_at = NULL, completed_by = NULL, notes = '' "
      "WHERE id = ?",
      {order});
  // The 6 masks left after the loop, less the 2 that this close took; the changes above do not put
  // them back.
  EXPECT_EQ(shelf(), 4);
  r = Post(pharmacist, "/api/pharmacy/orders/" + std::to_string(order) + "/hand-over", "{}");
  EXPECT_EQ(r.status, 200) << r.body;
  // The order is still completed, so it leaves the queue, and its note says where the goods went.
  EXPECT_EQ(t->Text("SELECT status || ' ' || notes FROM orders WHERE id = ?", {order}),
            "completed Taken off the shelf at the casualty case's close");
  EXPECT_EQ(shelf(), 4);
}

// Runs each test above once per engine, and puts the engine's name in the test's name in place of
// a number.
INSTANTIATE_TEST_SUITE_P(Engines, CasualtyAt, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::http
