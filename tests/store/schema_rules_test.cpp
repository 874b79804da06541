// The rules the schema itself keeps, on both engines: the CHECKs and unique
// keys that guard money, stock and clinical records, and what a deletion
// takes with it or is refused for.
#include <gtest/gtest.h>

#include "store/schema_fixture.h"

namespace corv::store::testing {
namespace {

// Any valid time will do: the tests use it wherever a rule asks that a time be present, for
// payment, release, closing and police intimation alike.
constexpr const char* kPaidAt = "2026-03-02 05:00:00";

// Builds a small chain of records for the tests to refer to: a doctor, a patient, a visit, a bill
// for it and the bill's one lab line. Most tests then hand RunCases a table of statements, each
// with its arguments and the outcome it expects. The rows of a table share one database, so an
// accepted row changes what later rows meet, and their order matters.
class SchemaRules : public BothEngines {
 protected:
  void SetUp() override {
    BothEngines::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the inserts below would go on to use a schema that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // Parents are inserted before the rows that point to them. The codes and numbers are fixed
    // text under unique keys, so these inserts need tables that do not hold them yet.
    doctor_ = s_->Insert("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Rao', 'doctor', '')");
    patient_ = s_->Insert("INSERT INTO patients (code, name) VALUES ('P-000001', 'Anita Desai')");
    visit_ = NewVisit();
    // The bill already keeps the arithmetic rule: subtotal 35000, no discount given, total 35000.
    // A fixture row that broke a CHECK would make each test fail here rather than at the case it
    // is about.
    invoice_ = s_->Insert(
        "INSERT INTO invoices (number, patient_id, visit_id, subtotal_paise, total_paise) "
        "VALUES ('IN-20260302100000000', ?, ?, 35000, 35000)",
        {patient_, visit_});
    // One piece at 35000 paise gives the amount of 35000, which is also the bill's subtotal.
    line_ = s_->Insert(
        "INSERT INTO invoice_items (invoice_id, rate_item_id, description, category, qty, unit_price_paise, "
        "amount_paise) VALUES (?, ?, 'CBC', 'lab', 1, 35000, 35000)",
        {invoice_, s_->Item("LAB-CBC")});
  }

  // Leaves the token unset, so one patient can have several visits on the same date without
  // meeting the token key. Tests call it when a rule allows one record per visit and they need
  // another visit.
  int64_t NewVisit() {
    return s_->Insert("INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')", {patient_});
  }
  // Ties the order to the fixture's visit and bill line. It sets no released_at, so a status that
  // needs a release, such as "in_queue", would be refused by the schema; the tests keep the
  // default.
  int64_t NewOrder(const std::string& status = "pending_payment") {
    return s_->Insert(
        "INSERT INTO orders (visit_id, invoice_item_id, kind, description, status) VALUES (?, ?, 'lab', "
        "'CBC', ?)",
        {visit_, line_, status});
  }
  // The table name is joined into the statement because SQL cannot bind an identifier as a
  // parameter.
  int64_t Count(const std::string& table) { return s_->Int("SELECT COUNT(*) FROM " + table); }

  int64_t doctor_ = 0, patient_ = 0, visit_ = 0, invoice_ = 0, line_ = 0;
};

// Amounts are in paise throughout. Each refused row is meant to break one rule while keeping the
// others, so that the refusal points at the rule named in its title.
TEST_P(SchemaRules, BillsPaymentsAndRefundsKeepTheirArithmetic) {
  const int64_t payer = s_->Insert("INSERT INTO payers (name) VALUES ('Tata Steel')");
  // Gives the payout lines below a rule to hang on; the tests of category against item need a
  // valid rule_id.
  const int64_t rule =
      s_->Insert("INSERT INTO payout_rules (doctor_id, starts_on) VALUES (?, '2026-03-01')", {doctor_});
  // The arguments are number, patient, status, subtotal, discount, total and paid time. With 10000
  // and a discount of 1000 the total has to be 9000: the row giving 10000 is refused and the paid
  // one giving 9000 is accepted.
  const std::string bill =
      "INSERT INTO invoices (number, patient_id, status, subtotal_paise, discount_paise, total_paise, "
      "paid_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  // The amount must equal qty times unit price minus discount, so 2 x 15000 - 5000 = 25000 passes.
  // The rows with -2000 and with quantity 0 do add up (10000 - 12000, and 0 x 10000), so it takes
  // separate limits on discount and quantity to refuse them.
  const std::string line =
      "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, discount_paise, "
      "amount_paise) VALUES (?, 'Dressing', 'procedure', ?, ?, ?, ?)";
  // "account" is accepted as a way to pay here, while the refund table below refuses it; "cheque"
  // is refused although its amount is valid.
  const std::string pay =
      "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, ?, ?, ?)";
  // The amount is fixed at 5000 so that the rows vary in number, mode, reason and note. CN-1 can
  // be tried several times because a refused insert leaves no row; once the cash refund is stored,
  // the same number fails as a duplicate.
  const std::string refund =
      "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, note, given_by, "
      "approved_by) "
      "VALUES (?, ?, 'reception', ?, 5000, ?, ?, ?, ?)";
  // The two amounts are paise received and tax deducted. Either may be 0 but not both: 0 with 5000
  // is a valid receipt, 0 with 0 is not.
  const std::string receipt =
      "INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, received_on, "
      "recorded_by) "
      "VALUES (?, '2026-03', ?, ?, 'neft', '2026-04-05', ?)";
  // A line names a category or a rate item, exactly one of them. The empty string means no
  // category and NULL means no item, so ("lab", item) and ("", NULL) are both refused.
  const std::string payout_line =
      "INSERT INTO payout_rule_lines (rule_id, category, rate_item_id, kind, share_bp) VALUES (?, ?, ?, "
      "'share', 5000)";
  // Everything but the doctor is fixed, so running it twice with the same doctor repeats the
  // period and meets the unique key.
  const std::string statement =
      "INSERT INTO payout_statements (doctor_id, period_from, period_to, earned_paise, paid_paise, mode, "
      "paid_on) "
      "VALUES (?, '2026-03-01', '2026-03-31', 100000, 90000, 'bank', '2026-04-01')";
  // A default-constructed Value is bound as NULL, which is how the rows leave a time or an item
  // out.
  const Value none;
  // The order carries meaning. The duplicates of CN-1, of print copy 1 and of the paid statement
  // each follow the accepted row they repeat; moved ahead of it, they would be accepted. The piece
  // of 1000001 lies one above the whole of 1000000 parts per million.
  RunCases(
      *s_,
      {
          {"total is subtotal minus discount",
           bill,
           {"IN-2", patient_, "due", 10000, 1000, 10000, none},
           Want::kCheck},
          {"a paid bill needs its paid time",
           bill,
           {"IN-3", patient_, "paid", 10000, 0, 10000, none},
           Want::kCheck},
          {"a paid bill with its time",
           bill,
           {"IN-4", patient_, "paid", 10000, 1000, 9000, kPaidAt},
           Want::kOk},
          {"bill numbers are unique",
           bill,
           {"IN-20260302100000000", patient_, "due", 0, 0, 0, none},
           Want::kUnique},
          {"a negative tax", "UPDATE invoices SET tax_paise = -1 WHERE id = ?", {invoice_}, Want::kCheck},
          {"line amount is qty x price - discount", line, {invoice_, 2, 15000, 0, 15000}, Want::kCheck},
          {"a discount above the line's price", line, {invoice_, 1, 10000, 12000, -2000}, Want::kCheck},
          {"a line of quantity 0", line, {invoice_, 0, 10000, 0, 0}, Want::kCheck},
          {"a discounted line that adds up", line, {invoice_, 2, 15000, 5000, 25000}, Want::kOk},
          {"a payment of 0 paise", pay, {invoice_, "cash", 0, doctor_}, Want::kCheck},
          {"a payment on a company account", pay, {invoice_, "account", 35000, doctor_}, Want::kOk},
          {"a payment by cheque", pay, {invoice_, "cheque", 100, doctor_}, Want::kCheck},
          {"a refund onto a company account",
           refund,
           {"CN-1", invoice_, "account", "mistake", "", doctor_, doctor_},
           Want::kCheck},
          {"a refund for another reason needs a note",
           refund,
           {"CN-1", invoice_, "cash", "other", "", doctor_, doctor_},
           Want::kCheck},
          {"a refund in cash",
           refund,
           {"CN-1", invoice_, "cash", "doctor_away", "", doctor_, doctor_},
           Want::kOk},
          {"credit-note numbers are unique",
           refund,
           {"CN-1", invoice_, "upi", "not_done", "", doctor_, doctor_},
           Want::kUnique},
          {"a discount of value 0",
           "INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, approved_by) "
           "VALUES (?, 'flat', 0, 100, 'staff', ?)",
           {invoice_, doctor_},
           Want::kCheck},
          {"a package piece above the whole",
           "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) "
           "VALUES (?, 'CBC', 'lab', 1000001)",
           {line_},
           Want::kCheck},
          {"the first printed copy",
           "INSERT INTO invoice_prints (invoice_id, copy_no) VALUES (?, 1)",
           {invoice_},
           Want::kOk},
          {"the same copy number twice",
           "INSERT INTO invoice_prints (invoice_id, copy_no) VALUES (?, 1)",
           {invoice_},
           Want::kUnique},
          {"a company receipt of nothing", receipt, {payer, 0, 0, doctor_}, Want::kCheck},
          {"a receipt that is all tax deducted", receipt, {payer, 0, 5000, doctor_}, Want::kOk},
          {"a payout line for a kind and an item",
           payout_line,
           {rule, "lab", s_->Item("LAB-CBC")},
           Want::kCheck},
          {"a payout line for neither", payout_line, {rule, "", none}, Want::kCheck},
          {"a payout line for a kind", payout_line, {rule, "radiology", none}, Want::kOk},
          {"a payout line for an item", payout_line, {rule, "", s_->Item("LAB-CBC")}, Want::kOk},
          {"a paid statement", statement, {doctor_}, Want::kOk},
          {"a period paid twice", statement, {doctor_}, Want::kUnique},
      });
}

// A release time is required for "in_queue" and "completed", but not for "pending_payment" or
// "cancelled". The rule is tried on inserts and again on updates, since an order normally gets its
// release after it was created.
TEST_P(SchemaRules, OrdersReachABenchOnlyOnceReleased) {
  const std::string order =
      "INSERT INTO orders (visit_id, kind, description, status, released_at) VALUES (?, ?, 'CBC', ?, ?)";
  const Value none;
  // One order serves both release cases: the refused update leaves it pending, so the next one can
  // still release it.
  const int64_t pending = NewOrder();
  // The table's arguments are evaluated before RunCases starts, so the NewOrder() in the last row
  // inserts its order ahead of the first case. The "radiology" row is pending without a time,
  // which is allowed, so its kind is what gets it refused.
  RunCases(*s_,
           {
               {"queued without a release", order, {visit_, "lab", "in_queue", none}, Want::kCheck},
               {"completed without a release", order, {visit_, "lab", "completed", none}, Want::kCheck},
               {"pending", order, {visit_, "lab", "pending_payment", none}, Want::kOk},
               {"cancelled before any release", order, {visit_, "procedure", "cancelled", none}, Want::kOk},
               {"queued once released", order, {visit_, "pharmacy", "in_queue", kPaidAt}, Want::kOk},
               {"a kind no bench works", order, {visit_, "radiology", "pending_payment", none}, Want::kCheck},
               {"releasing without the time",
                "UPDATE orders SET status = 'in_queue' WHERE id = ?",
                {pending},
                Want::kCheck},
               {"releasing with the time",
                "UPDATE orders SET status = 'in_queue', released_at = ? WHERE id = ?",
                {kPaidAt, pending},
                Want::kOk},
               {"cancelling a pending order",
                "UPDATE orders SET status = 'cancelled' WHERE id = ?",
                {NewOrder()},
                Want::kOk},
           });
}

// Covers one result per order, one case sheet per visit, one template name per doctor and unique
// certificate numbers, along with the rule that a medico-legal case closes only with its police
// details.
TEST_P(SchemaRules, ClinicalRecordsKeepTheirKeysAndTheMedicoLegalClose) {
  const int64_t order = NewOrder();
  const int64_t mlc = s_->Insert(
      "INSERT INTO casualty_cases (visit_id, case_type, is_mlc) VALUES (?, 'assault', 1)", {visit_});
  // Uses a new visit because the fixture's visit already has the medico-legal case and a visit may
  // have one case sheet. is_mlc is left to its default, so this case can close without police
  // details.
  const int64_t plain =
      s_->Insert("INSERT INTO casualty_cases (visit_id, case_type) VALUES (?, 'cardiac')", {NewVisit()});
  const int64_t other_doctor =
      s_->Insert("INSERT INTO staff (name, role, pin_hash) VALUES ('Dr Iyer', 'doctor', '')");
  // Sets the closing time together with the three police fields, so the CHECK sees the final row
  // at once. The two refused attempts leave the case open, and the third row can then close the
  // same one.
  const std::string close =
      "UPDATE casualty_cases SET closed_at = ?, police_station = ?, mlc_number = ?, mlc_intimated_at = ? "
      "WHERE id = ?";
  const std::string cert =
      "INSERT INTO certificates (number, visit_id, patient_id, doctor_id, kind, body) VALUES (?, ?, ?, ?, ?, "
      "'text')";
  // The name is unique within one doctor: the same "Viral fever" is refused the second time for Dr
  // Rao and accepted for Dr Iyer.
  const std::string rx = "INSERT INTO rx_templates (staff_id, name) VALUES (?, ?)";
  const Value none;
  // The first row stores the lab result that the flag cases near the end look up by order, so it
  // has to stay ahead of them. The second BCG dose carries another date and is still refused,
  // which shows that given_on does not make a dose distinct.
  RunCases(
      *s_,
      {
          {"a result for the order", "INSERT INTO lab_results (order_id) VALUES (?)", {order}, Want::kOk},
          {"a second result for the order",
           "INSERT INTO lab_results (order_id) VALUES (?)",
           {order},
           Want::kUnique},
          {"a medico-legal case closed without the police",
           close,
           {kPaidAt, "", "", none, mlc},
           Want::kCheck},
          {"without the intimation time", close, {kPaidAt, "Adyar", "MLC/12", none, mlc}, Want::kCheck},
          {"with the intimation", close, {kPaidAt, "Adyar", "MLC/12", kPaidAt, mlc}, Want::kOk},
          {"an ordinary case closes without them", close, {kPaidAt, "", "", none, plain}, Want::kOk},
          {"a second case sheet for a visit",
           "INSERT INTO casualty_cases (visit_id, case_type) VALUES (?, 'burns')",
           {visit_},
           Want::kUnique},
          {"a case type outside the list",
           "INSERT INTO casualty_cases (visit_id, case_type) VALUES (?, 'fall')",
           {NewVisit()},
           Want::kCheck},
          {"a dose",
           "INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, 'BCG', '2026-01-02')",
           {patient_},
           Want::kOk},
          {"the same dose again",
           "INSERT INTO immunisations (patient_id, vaccine, given_on) VALUES (?, 'BCG', '2026-02-02')",
           {patient_},
           Want::kUnique},
          {"a template", rx, {doctor_, "Viral fever"}, Want::kOk},
          {"the same template name for the same doctor", rx, {doctor_, "Viral fever"}, Want::kUnique},
          {"the same name for another doctor", rx, {other_doctor, "Viral fever"}, Want::kOk},
          {"a template without a name", rx, {doctor_, ""}, Want::kCheck},
          {"a certificate", cert, {"C-2026-0001", visit_, patient_, doctor_, "medical_leave"}, Want::kOk},
          {"an existing certificate number",
           cert,
           {"C-2026-0001", visit_, patient_, doctor_, "fitness_resume"},
           Want::kUnique},
          {"a referral reply", cert, {"C-2026-0002", visit_, patient_, doctor_, "referral_reply"}, Want::kOk},
          {"a value without a flag (nothing to compare)",
           "INSERT INTO lab_result_values (lab_result_id, analyte, flag) "
           "VALUES ((SELECT id FROM lab_results WHERE order_id = ?), 'TLC', '')",
           {order},
           Want::kOk},
          {"a flag outside the list",
           "INSERT INTO lab_result_values (lab_result_id, analyte, flag) "
           "VALUES ((SELECT id FROM lab_results WHERE order_id = ?), 'Hb', 'critical')",
           {order},
           Want::kCheck},
      });
}

// Checks the limits on batches, movements, purchases and dispenses, then shows in a transaction
// that a refused batch update takes the movement written before it along.
TEST_P(SchemaRules, StockMovesOnlyWithinItsRules) {
  const int64_t medicine = s_->Insert("INSERT INTO medicines (name) VALUES ('Paracetamol 500')");
  const int64_t other = s_->Insert("INSERT INTO medicines (name) VALUES ('Cetirizine 10')");
  // The batch starts with 10 pieces. Taking 11 would leave -1 and is refused, so the next row
  // still finds 10 and may take it down to exactly 0.
  const int64_t batch = s_->Insert(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry, qty) VALUES (?, 'B1', '2027-06', 10)",
      {medicine});
  const int64_t supplier = s_->Insert("INSERT INTO suppliers (name) VALUES ('Medline')");
  // The arguments after medicine and batch are delta, reason, note and ref_type. Inserting a
  // movement does not change the batch quantity by itself; code that moves stock has to write
  // both, as the transaction below does.
  const std::string move =
      "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason, note, ref_type) VALUES (?, ?, ?, "
      "?, ?, ?)";
  // The invoice number is fixed, so a second run for the same supplier repeats the pair and is
  // refused.
  const std::string purchase =
      "INSERT INTO purchases (supplier_id, invoice_no, invoice_date) VALUES (?, 'S-77', '2026-03-01')";
  // The second B1 has a different expiry and is refused all the same, so a batch is identified by
  // medicine and number; the same number under another medicine is accepted. The refused
  // adjustment and the accepted one differ in the note alone.
  RunCases(
      *s_,
      {
          {"a batch below zero",
           "UPDATE medicine_batches SET qty = qty - 11 WHERE id = ?",
           {batch},
           Want::kCheck},
          {"a batch emptied", "UPDATE medicine_batches SET qty = qty - 10 WHERE id = ?", {batch}, Want::kOk},
          {"a movement of nothing", move, {medicine, batch, 0, "dispense", "", "invoice"}, Want::kCheck},
          {"an adjustment without a reason", move, {medicine, batch, -2, "adjustment", "", ""}, Want::kCheck},
          {"an adjustment that says why",
           move,
           {medicine, batch, -2, "adjustment", "broken strip", ""},
           Want::kOk},
          {"a reason outside the list", move, {medicine, batch, -1, "theft", "", ""}, Want::kCheck},
          {"stock back from a credit note",
           move,
           {medicine, batch, 3, "return", "", "credit_note"},
           Want::kOk},
          {"the same batch number twice",
           "INSERT INTO medicine_batches (medicine_id, batch_no, expiry) VALUES (?, 'B1', '2027-07')",
           {medicine},
           Want::kUnique},
          {"that number for another medicine",
           "INSERT INTO medicine_batches (medicine_id, batch_no, expiry) VALUES (?, 'B1', '2027-07')",
           {other},
           Want::kOk},
          {"a supplier invoice", purchase, {supplier}, Want::kOk},
          {"the same supplier invoice twice", purchase, {supplier}, Want::kUnique},
          {"a dispense of nothing",
           "INSERT INTO dispenses (invoice_item_id, medicine_id, batch_id, qty) VALUES (?, ?, ?, 0)",
           {line_, medicine, batch},
           Want::kCheck},
          {"a pack of no tablets",
           "INSERT INTO medicines (name, pack_size) VALUES ('Empty', 0)",
           {},
           Want::kCheck},
      });

  // A dispense larger than the batch fails as a whole: its movement goes too.
  const int64_t moves = Count("stock_movements");
  // Writes the movement first and the quantity second. An error returned from the lambda makes
  // InTx undo both, so the movement log and the batch cannot disagree after a refusal.
  Error err = s_->db().InTx(s_->ctx(), [&](Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(tx.Exec(move, {medicine, batch, -5, "dispense", "", "invoice"}).error());
    // The cases above left the batch at 0, so this would make it -5 and the CHECK refuses it.
    return tx.Exec("UPDATE medicine_batches SET qty = qty - 5 WHERE id = ?", {batch}).error();
  });
  EXPECT_EQ(RefusalOf(err), "check");
  EXPECT_EQ(Count("stock_movements"), moves);
  // Still 0 after the accepted return of 3 and adjustment of -2 above, which wrote movements
  // without touching the quantity.
  EXPECT_EQ(s_->Int("SELECT qty FROM medicine_batches WHERE id = ?", {batch}), 0);
}

// Covers tokens, appointment places, sessions, leave, delays and messages. Several rows depend on
// a booking or token stored earlier in the table.
TEST_P(SchemaRules, FrontDeskKeysAndChecks) {
  // Has the same date as the fixture's visit, and neither has a token yet, so this insert already
  // shows that missing tokens do not collide.
  const int64_t second = NewVisit();
  // A token is unique within its date. T-001 is refused for the second visit on 2 March, accepted
  // on 3 March, and E-001 is free on 2 March because the whole text is compared, prefix included.
  const std::string token = "UPDATE visits SET token = ?, token_date = ? WHERE id = ?";
  const std::string book =
      "INSERT INTO appointments (patient_id, doctor_id, day, slot, token_no, status) VALUES (?, ?, ?, ?, ?, "
      "?)";
  // Leaves token_no and status to their defaults. A later row with token 0 and "booked" collides
  // with it, so the defaults hold the place like an explicit booking. The id is kept so that the
  // booking can be cancelled midway.
  const int64_t first_booking = s_->Insert(
      "INSERT INTO appointments (patient_id, doctor_id, day, slot) VALUES (?, ?, '2026-03-05', '09:45')",
      {patient_, doctor_});
  // The end must lie after the start, so 13:00 to 13:00 is refused as well as 13:00 to 09:00.
  // Weekday 7 comes with valid times, which leaves the weekday as the reason for its refusal.
  const std::string session =
      "INSERT INTO doctor_sessions (doctor_id, weekday, starts, ends) VALUES (?, ?, ?, ?)";
  // One delay per doctor and day, within limits: 4 and 301 minutes fall outside, 5 is accepted.
  // The second delay of 20 minutes is in range and is refused for the repeated day.
  const std::string delay = "INSERT INTO doctor_delays (doctor_id, day, minutes) VALUES (?, ?, ?)";
  // Phone, text and due time are fixed, so the rows differ in kind alone. The same kind with the
  // same ref_id 7 is a duplicate, while another kind may reuse that 7.
  const std::string message =
      "INSERT INTO messages (patient_id, kind, ref_id, phone, body, due_at) "
      "VALUES (?, ?, ?, '9845012345', 'Hello', '2026-03-05 03:00:00')";
  // A place is doctor, day, slot and token number, and it is held by live bookings: "booked" and
  // "arrived" both collide at 09:45, and cancelling the first booking frees it. Two bookings share
  // 17:00 because their token numbers are 1 and 2. "late" is tried on a day with no bookings, so
  // no key can interfere with the status check.
  RunCases(
      *s_,
      {
          {"a token", token, {"T-001", "2026-03-02", visit_}, Want::kOk},
          {"the same token the same day", token, {"T-001", "2026-03-02", second}, Want::kUnique},
          {"the casualty series the same day", token, {"E-001", "2026-03-02", second}, Want::kOk},
          {"the same token another day",
           "INSERT INTO visits (patient_id, token, token_date) VALUES (?, 'T-001', "
           "'2026-03-03')",
           {patient_},
           Want::kOk},
          {"visits without a token yet",
           "INSERT INTO visits (patient_id, token_date) VALUES (?, '2026-03-02')",
           {patient_},
           Want::kOk},
          {"a second live booking of the place",
           book,
           {patient_, doctor_, "2026-03-05", "09:45", 0, "booked"},
           Want::kUnique},
          {"an arrival at a booked place",
           book,
           {patient_, doctor_, "2026-03-05", "09:45", 0, "arrived"},
           Want::kUnique},
          {"the next slot", book, {patient_, doctor_, "2026-03-05", "10:00", 0, "booked"}, Want::kOk},
          {"the first booking cancelled",
           "UPDATE appointments SET status = 'cancelled' WHERE id = ?",
           {first_booking},
           Want::kOk},
          {"the freed place booked again",
           book,
           {patient_, doctor_, "2026-03-05", "09:45", 0, "booked"},
           Want::kOk},
          {"token 1 of a session", book, {patient_, doctor_, "2026-03-05", "17:00", 1, "booked"}, Want::kOk},
          {"token 2 of the session",
           book,
           {patient_, doctor_, "2026-03-05", "17:00", 2, "booked"},
           Want::kOk},
          {"token 2 again", book, {patient_, doctor_, "2026-03-05", "17:00", 2, "booked"}, Want::kUnique},
          {"a status outside the list",
           book,
           {patient_, doctor_, "2026-03-06", "09:00", 0, "late"},
           Want::kCheck},
          {"a session", session, {doctor_, 1, "09:00", "13:00"}, Want::kOk},
          {"a session ending at its start", session, {doctor_, 1, "13:00", "13:00"}, Want::kCheck},
          {"a session ending before it starts", session, {doctor_, 1, "13:00", "09:00"}, Want::kCheck},
          {"weekday 7", session, {doctor_, 7, "09:00", "13:00"}, Want::kCheck},
          {"leave ending before it starts",
           "INSERT INTO doctor_leave (doctor_id, from_day, to_day) VALUES (?, '2026-03-10', '2026-03-09')",
           {doctor_},
           Want::kCheck},
          {"a delay of 4 minutes", delay, {doctor_, "2026-03-05", 4}, Want::kCheck},
          {"a delay of 301 minutes", delay, {doctor_, "2026-03-05", 301}, Want::kCheck},
          {"a delay of 5 minutes", delay, {doctor_, "2026-03-05", 5}, Want::kOk},
          {"a second delay that day", delay, {doctor_, "2026-03-05", 20}, Want::kUnique},
          {"a message", message, {patient_, "appointment", 7}, Want::kOk},
          {"the same message again", message, {patient_, "appointment", 7}, Want::kUnique},
          {"a vaccine reminder", message, {patient_, "vaccine", 7}, Want::kOk},
          {"a notice", message, {patient_, "notice", 7}, Want::kOk},
          {"a kind outside the list", message, {patient_, "birthday", 7}, Want::kCheck},
          {"a source outside the list",
           "UPDATE patients SET came_through = 'radio' WHERE id = ?",
           {patient_},
           Want::kCheck},
          {"a sex outside the list", "UPDATE patients SET sex = 'M' WHERE id = ?", {patient_}, Want::kCheck},
          {"an existing patient code",
           "INSERT INTO patients (code, name) VALUES ('P-000001', 'Ravi')",
           {},
           Want::kUnique},
      });
}

// Covers the tax rule on rate items and the unique keys of Form F, analyser codes and report
// templates.
TEST_P(SchemaRules, RateCardLabAndRadiologyKeys) {
  // The tax rate comes before the price and is in basis points, so 1200 is 12 %. It is refused for
  // a consultation, as 500 is for a lab test, and accepted for a consumable. The existing LAB-CBC
  // is tried with tax 0, so that the code is what refuses it.
  const std::string item =
      "INSERT INTO rate_items (code, name, category, gst_rate_bp, rate_paise) VALUES (?, ?, ?, ?, ?)";
  const int64_t study = s_->Insert(
      "INSERT INTO radiology_studies (visit_id, patient_id, modality, description) VALUES (?, ?, 'usg', "
      "'USG')",
      {visit_, patient_});
  // A second study without a Form F. Using it with the number FF-2026-001 isolates the number key,
  // just as a new number on the first study isolates the rule of one form per study.
  const int64_t other_study = s_->Insert(
      "INSERT INTO radiology_studies (visit_id, patient_id, modality, description) VALUES (?, ?, 'usg', "
      "'USG')",
      {visit_, patient_});
  // Port 5100 is an ordinary valid value. The limits are tried below: 65536 is one above the
  // highest TCP port and is refused, while 0 is accepted.
  const int64_t analyser = s_->Insert("INSERT INTO analysers (name, port) VALUES ('Sysmex', 5100)");
  const std::string form =
      "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, "
      "children, "
      "lmp, indication) VALUES (?, ?, ?, 'Suresh', 'Chennai', '9845012345', 'Self', 'None', '2026-01-01', "
      "'Dating')";
  // Code and analyte are fixed, so the second run with the same machine and item is an exact
  // repeat.
  const std::string code =
      "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte) VALUES (?, 'HGB', ?, "
      "'Haemoglobin')";
  // The second Form F, the second machine code and the second template each need the accepted row
  // before them. Cases that change a rate item or study in place use existing rows, so the value
  // outside the list is what fails.
  RunCases(
      *s_,
      {
          {"a consultation with GST", item, {"OPC-X", "Consult", "consultation", 1200, 100}, Want::kCheck},
          {"a lab test with GST", item, {"LAB-X", "Test", "lab", 500, 100}, Want::kCheck},
          {"a consumable at 12 %", item, {"CON-X", "Gauze", "consumable", 1200, 100}, Want::kOk},
          {"a consumable at a negative rate", item, {"CON-Y", "Gauze", "consumable", -1, 100}, Want::kCheck},
          {"a negative price", item, {"CON-Z", "Gauze", "consumable", 0, -1}, Want::kCheck},
          {"an existing code", item, {"LAB-CBC", "CBC", "lab", 0, 100}, Want::kUnique},
          {"a tube outside the list",
           "UPDATE rate_items SET tube = 'vial' WHERE code = 'LAB-CBC'",
           {},
           Want::kCheck},
          {"a package line of quantity 0",
           "INSERT INTO package_items (package_id, rate_item_id, default_qty) "
           "VALUES ((SELECT id FROM packages WHERE code = 'PKG-SUT'), ?, 0)",
           {s_->Item("EMG-ATT")},
           Want::kCheck},
          {"a Form F", form, {"FF-2026-001", study, patient_}, Want::kOk},
          {"a second Form F for the study", form, {"FF-2026-002", study, patient_}, Want::kUnique},
          {"an existing Form F number", form, {"FF-2026-001", other_study, patient_}, Want::kUnique},
          {"a machine code", code, {analyser, s_->Item("LAB-CBC")}, Want::kOk},
          {"the same machine code again", code, {analyser, s_->Item("LAB-CBC")}, Want::kUnique},
          {"port 65536", "INSERT INTO analysers (name, port) VALUES ('Erba', 65536)", {}, Want::kCheck},
          {"port 0 for file imports", "INSERT INTO analysers (name, port) VALUES ('Erba', 0)", {}, Want::kOk},
          {"a template",
           "INSERT INTO radiology_templates (modality, name) VALUES ('usg', 'Normal abdomen')",
           {},
           Want::kOk},
          {"the same template again",
           "INSERT INTO radiology_templates (modality, name) VALUES ('usg', 'Normal abdomen')",
           {},
           Want::kUnique},
          {"a pregnancy answer outside the list",
           "UPDATE radiology_studies SET pregnant = 'maybe' WHERE id = ?",
           {study},
           Want::kCheck},
      });
}

// Each part builds a parent with its dependants, deletes the parent and checks what went, what
// stayed and what refused the deletion. The parts run in one database and use up the fixture's
// records: the bill line goes first, then its order, then the bill itself.
TEST_P(SchemaRules, DeletionsCascadeOrAreRefused) {
  // A bill line's orders stay, unlinked; its radiology study and files go.
  const int64_t order = NewOrder();
  const int64_t result = s_->Insert("INSERT INTO lab_results (order_id) VALUES (?)", {order});
  s_->Insert("INSERT INTO lab_result_values (lab_result_id, analyte) VALUES (?, 'Hb')", {result});
  // Linked to the bill line, unlike the study further down, so deleting the line reaches the study
  // and, through it, the file.
  const int64_t study = s_->Insert(
      "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, modality, description) "
      "VALUES (?, ?, ?, 'xray', 'Chest')",
      {visit_, patient_, line_});
  s_->Insert("INSERT INTO radiology_files (study_id, stored_path) VALUES (?, 'x/1.dcm')", {study});
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM invoice_items WHERE id = ?", {line_})), "ok");
  // The order is looked up by id and must have a NULL link: the row survives, and the work it
  // records is not lost with the bill line.
  EXPECT_EQ(s_->Int("SELECT COUNT(*) FROM orders WHERE id = ? AND invoice_item_id IS NULL", {order}), 1);
  EXPECT_EQ(Count("radiology_studies"), 0);
  EXPECT_EQ(Count("radiology_files"), 0);

  // An order takes its result and values with it.
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM orders WHERE id = ?", {order})), "ok");
  EXPECT_EQ(Count("lab_results"), 0);
  EXPECT_EQ(Count("lab_result_values"), 0);

  // A bill takes its lines, payments, discounts and prints; a refund holds it.
  const int64_t line = s_->Insert(
      "INSERT INTO invoice_items (invoice_id, description, category, qty, unit_price_paise, amount_paise) "
      "VALUES (?, 'Dressing', 'procedure', 1, 35000, 35000)",
      {invoice_});
  // Hangs on the line rather than the bill, so it tests a cascade over two levels. The share of
  // 1000000 is the whole line, the highest value allowed.
  s_->Insert(
      "INSERT INTO invoice_item_parts (invoice_item_id, description, category, share_ppm) "
      "VALUES (?, 'Dressing', 'procedure', 1000000)",
      {line});
  s_->Insert(
      "INSERT INTO payments (invoice_id, mode, amount_paise, collected_by) VALUES (?, 'cash', 35000, ?)",
      {invoice_, doctor_});
  s_->Insert(
      "INSERT INTO discounts (invoice_id, kind, value, amount_paise, reason, approved_by) "
      "VALUES (?, 'flat', 100, 100, 'staff', ?)",
      {invoice_, doctor_});
  s_->Insert("INSERT INTO invoice_prints (invoice_id, copy_no) VALUES (?, 1)", {invoice_});
  // The one dependant that blocks the deletion of a bill; the line, payment, discount and print
  // added above would go with it.
  const int64_t refund = s_->Insert(
      "INSERT INTO refunds (number, invoice_id, till, mode, amount_paise, reason, given_by, approved_by) "
      "VALUES ('CN-1', ?, 'reception', 'cash', 100, 'mistake', ?, ?)",
      {invoice_, doctor_, doctor_});
  // The refused DELETE changes nothing, so the dependants are still there for the second attempt,
  // once the refund is gone.
  EXPECT_EQ(RefusalOf(s_->Exec("DELETE FROM invoices WHERE id = ?", {invoice_})), "foreign key");
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM refunds WHERE id = ?", {refund})), "ok");
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM invoices WHERE id = ?", {invoice_})), "ok");
  // Whole tables can be compared with 0 because the fixture's bill is the only one in this test.
  for (const char* table :
       {"invoice_items", "invoice_item_parts", "payments", "discounts", "invoice_prints"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }

  // Packages take their lines; a rate item in use cannot go.
  EXPECT_EQ(RefusalOf(s_->Exec("DELETE FROM rate_items WHERE code = 'EMG-ATT'")), "foreign key");
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM packages WHERE code = 'PKG-SUT'")), "ok");
  // These are the lines of the seeded packages that remain, so a change to the seeded packages
  // changes this number.
  EXPECT_EQ(Count("package_items"), 15);

  // A purchase takes its lines; a batch with movements cannot go.
  const int64_t medicine = s_->Insert("INSERT INTO medicines (name) VALUES ('ORS')");
  const int64_t batch = s_->Insert(
      "INSERT INTO medicine_batches (medicine_id, batch_no, expiry) VALUES (?, 'B9', '2027-01')", {medicine});
  const int64_t supplier = s_->Insert("INSERT INTO suppliers (name) VALUES ('Medline')");
  const int64_t purchase = s_->Insert(
      "INSERT INTO purchases (supplier_id, invoice_no, invoice_date) VALUES (?, 'S-1', '2026-03-01')",
      {supplier});
  // Refers to the purchase and to the batch. It has to vanish with the purchase, otherwise it
  // could be what holds the batch in the last check of this part.
  s_->Insert(
      "INSERT INTO purchase_items (purchase_id, medicine_id, batch_id, qty, cost_paise, mrp_paise) "
      "VALUES (?, ?, ?, 10, 100, 150)",
      {purchase, medicine, batch});
  // Points to the batch and not to the purchase, so it outlives the purchase and goes on holding
  // the batch.
  s_->Insert(
      "INSERT INTO stock_movements (medicine_id, batch_id, delta, reason) VALUES (?, ?, 10, 'purchase')",
      {medicine, batch});
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM purchases WHERE id = ?", {purchase})), "ok");
  EXPECT_EQ(Count("purchase_items"), 0);
  // The purchase line is gone by now, so the stock movement is the reference left to refuse this,
  // and the batch stays with its history.
  EXPECT_EQ(RefusalOf(s_->Exec("DELETE FROM medicine_batches WHERE id = ?", {batch})), "foreign key");

  // An analyser takes its code map, but not while a run refers to it; a
  // Form F with a note stays.
  const int64_t analyser = s_->Insert("INSERT INTO analysers (name) VALUES ('Sysmex')");
  s_->Insert(
      "INSERT INTO analyser_codes (analyser_id, code, rate_item_id, analyte) VALUES (?, 'HGB', ?, 'Hb')",
      {analyser, s_->Item("LAB-CBC")});
  // A run blocks the deletion of its analyser, whereas a code map entry goes with it. The run is
  // therefore removed on its own before the second attempt.
  const int64_t run = s_->Insert("INSERT INTO analyser_runs (analyser_id) VALUES (?)", {analyser});
  EXPECT_EQ(RefusalOf(s_->Exec("DELETE FROM analysers WHERE id = ?", {analyser})), "foreign key");
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM analyser_runs WHERE id = ?", {run})), "ok");
  ASSERT_EQ(RefusalOf(s_->Exec("DELETE FROM analysers WHERE id = ?", {analyser})), "ok");
  EXPECT_EQ(Count("analyser_codes"), 0);

  // Carries no bill line, as the fixture's bill has been deleted by this point; the visit and the
  // patient are still there.
  const int64_t usg = s_->Insert(
      "INSERT INTO radiology_studies (visit_id, patient_id, modality, description) VALUES (?, ?, 'usg', "
      "'USG')",
      {visit_, patient_});
  const int64_t form = s_->Insert(
      "INSERT INTO form_f (number, study_id, patient_id, relative_name, address, mobile, referred_by, "
      "children, "
      "lmp, indication) VALUES ('FF-1', ?, ?, 'Suresh', 'Chennai', '9845012345', 'Self', 'None', "
      "'2026-01-01', "
      "'Dating')",
      {usg, patient_});
  // The note is what holds the form: notes do not cascade, so a corrected Form F cannot be removed
  // along with its correction.
  s_->Insert("INSERT INTO form_f_notes (form_id, note) VALUES (?, 'LMP corrected')", {form});
  EXPECT_EQ(RefusalOf(s_->Exec("DELETE FROM form_f WHERE id = ?", {form})), "foreign key");
}

// Runs every SchemaRules test once per engine, so a rule that one engine's schema lacks fails
// under that engine's name. The parameter doubles as the test suffix, which GoogleTest limits to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaRules, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace corv::store::testing
