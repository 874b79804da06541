/*
 * Rebuilds a company's monthly account from stored rows each time it is asked for: the paid bills
 * filed under a payer and month key are added up, then receipts and the tax deducted at source are
 * taken off to give the balance. StatementOn does this work for the single statement, the list of
 * months, the printed document and the recording of a receipt. The days of sending and settling
 * come from the month's row in account_months, which the two writing methods create on demand
 * inside their transactions. RecordReceipt also locks that row, so that inserting a receipt,
 * working out the balance again and settling the month happen as one step.
 */
#include "service/billing/statements.h"

#include <algorithm>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "service/common/errors.h"
#include "store/collect.h"

namespace corv::service {

const Error ErrPaymentIncomplete =
    Error::Sentinel(ErrorKind::kInvalid, "a payment needs an amount, how it came and the date it arrived");

namespace {

// An empty string passes, so ParseMonthKey fixes the length of the key before it asks.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "2 Sep", or "2 Sep 2026" with the year, of a local calendar day.
std::string DayText(const Date& d, bool with_year) {
  // Months count from 1 and the name table from 0, so September (9) reads entry 8.
  std::string out = std::to_string(d.day) + " " + timeutil::kMonthShort[d.month - 1];
  if (with_year) out += " " + std::to_string(d.year);
  return out;
}

// The local day of a stored time as DayText gives it; "" when it does not
// read.
std::string StoredDayText(const std::string& stored, bool with_year) {
  const std::optional<Time> t = store::ParseSQLTime(stored);
  return t ? DayText(timeutil::LocalDate(*t), with_year) : "";
}

// Several categories share one label, which is why ServicesOf has to drop repeats. A category not
// named here still shows, as "Other".
std::string_view ServiceLabel(std::string_view category) {
  if (category == "consultation" || category == "registration") return "Consultation";
  if (category == "lab") return "Lab tests";
  if (category == "procedure" || category == "emergency") return "Procedure";
  if (category == "package") return "Health check";
  return "Other";
}

bool ValidReceipt(const AccountReceipt& r) {
  static constexpr std::string_view kModes[] = {"neft", "cheque", "upi", "cash"};
  // Either amount may be zero but not both: a receipt of tax alone, 0 received and 500 paise TDS,
  // is accepted. The mode must match exactly, in lower case and without spaces, so RecordReceipt
  // tidies it before calling this.
  return ParseDate(r.received_on).ok() && r.amount.value() >= 0 && r.tds.value() >= 0 &&
         r.amount.value() + r.tds.value() > 0 &&
         std::find(std::begin(kModes), std::end(kModes), r.mode) != std::end(kModes);
}

// Makes sure the month has its row; does not look the payer up.
Error EnsureMonth(store::Runner& on, int64_t payer_id, const std::string& month) {
  // A row that is already there is left as it stands, so its sent and settled times survive.
  // Callers need the row to exist first: an UPDATE would otherwise match nothing and a row lock
  // would have nothing to hold.
  return on
      .Exec("INSERT INTO account_months (payer_id, month) VALUES (?, ?) ON CONFLICT DO NOTHING",
            {payer_id, month})
      .error();
}

Error UnreadableMonth(std::string_view month) { return NotFound("statement month " + text::Quote(month)); }

}  // namespace

std::optional<Date> ParseMonthKey(std::string_view key) {
  // The length is tested first, so the fixed positions read after it exist. "2026-9" fails on
  // length and "2026/09" on the hyphen.
  if (key.size() != 7 || key[4] != '-' || !AllDigits(key.substr(0, 4)) || !AllDigits(key.substr(5))) {
    return std::nullopt;
  }
  const int month = (key[5] - '0') * 10 + (key[6] - '0');
  if (month < 1 || month > 12) return std::nullopt;
  // Four digits are certain by now, so stoi can neither throw nor overflow.
  return Date{std::stoi(std::string(key.substr(0, 4))), month, 1};
}

std::string ServicesOf(const std::vector<std::string>& categories) {
  std::vector<std::string> labels;
  for (const std::string& c : categories) labels.emplace_back(ServiceLabel(c));
  // unique removes only neighbouring repeats, so the labels are sorted first. Registration, lab
  // and consultation become Consultation, Lab tests, Consultation, and end as "Consultation · Lab
  // tests".
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return text::Join(labels, " \xC2\xB7 ");
}

void StatementBill::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("number", number)
      .Field("date", date)
      .Field("patient", patient)
      .Field("employeeId", employee_id)
      .Field("slip", slip)
      .Field("services", services)
      .Field("amountPaise", amount.value())
      .EndObject();
}

void AccountReceipt::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("amountPaise", amount.value())
      .Field("tdsPaise", tds.value())
      .Field("mode", mode)
      .Field("reference", reference)
      .Field("receivedOn", received_on)
      .OptString("by", by)
      .EndObject();
}

void AccountReceipt::ReadJSON(json::Fields& f) {
  // The JSON reader fills plain integers, which are then wrapped as Paise. Nothing is checked
  // here; RecordReceipt checks the amounts, the mode and the day before it stores them.
  int64_t amount_paise = 0, tds_paise = 0;
  f.Int("amountPaise", &amount_paise)
      .Int("tdsPaise", &tds_paise)
      .Str("mode", &mode)
      .Str("reference", &reference)
      .Str("receivedOn", &received_on);
  amount = domain::Paise(amount_paise);
  tds = domain::Paise(tds_paise);
}

void AccountStatement::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("payer");
  payer.WriteJSON(w);
  w.Field("month", month).Field("label", label).Key("bills");
  // An empty list and an absent one differ for the reader: [] is a month without bills, null a
  // statement whose bills were not asked for.
  if (bills) {
    w.BeginArray();
    for (const auto& b : *bills) b.WriteJSON(w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Field("count", count)
      .Field("totalPaise", total.value())
      .Field("receivedPaise", received.value())
      .Field("tdsPaise", tds.value())
      .Field("balancePaise", balance.value());
  w.Key("receipts").BeginArray();
  for (const auto& r : receipts) r.WriteJSON(w);
  w.EndArray();
  w.Field("status", status)
      .OptString("sentAt", sent_at)
      .Field("dueBy", due_by)
      .OptString("settledAt", settled_at);
  w.EndObject();
}

void StatementDoc::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("statement");
  statement.WriteJSON(w);
  w.Key("letterhead");
  letterhead.WriteJSON(w);
  w.Field("creditLine", credit_line).EndObject();
}

// The caller looks the payer up and chooses the runner. Given a transaction, the queries see what
// it has written so far, which RecordReceipt relies on. Without with_bills the count and totals
// are still worked out, but the bills are left unset and their categories are not read.
Result<AccountStatement> Accounts::StatementOn(store::Runner& on, Payer payer, std::string_view month,
                                               bool with_bills) {
  const std::optional<Date> first = ParseMonthKey(month);
  if (!first) return UnreadableMonth(month);
  AccountStatement s;
  s.payer = std::move(payer);
  const int64_t payer_id = s.payer.id;
  s.month = std::string(month);
  s.label = std::string(timeutil::kMonthNames[first->month - 1]) + " " + std::to_string(first->year);
  // Two months on and one day back from the first gives the last day of the next month, whatever
  // its length: 1 Sep 2026 goes to 1 Nov, then 31 Oct 2026.
  s.due_by = DayText(first->Add(0, 2, -1), true);

  const store::Args key{payer_id, s.month};
  // A bill belongs to the month key stored on it at settlement, not to one worked out from
  // paid_at. The id settles the order of bills paid at the same time.
  auto rows = on.Query(
      "SELECT i.id, i.number, i.paid_at, p.name, i.payer_ref, i.payer_slip, i.total_paise "
      "FROM invoices i JOIN patients p ON p.id = i.patient_id "
      "WHERE i.payer_id = ? AND i.account_month = ? AND i.status = 'paid' ORDER BY i.paid_at, i.id",
      key);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the statement");
  std::vector<StatementBill> bills;
  for (const store::Row& r : *rows) {
    StatementBill b;
    b.invoice_id = r.Int(0);
    b.number = r.Text(1);
    b.date = StoredDayText(r.Text(2), false);
    b.patient = r.Text(3);
    b.employee_id = r.Text(4);
    b.slip = r.Text(5);
    b.amount = domain::Paise(r.Int(6));
    s.total = domain::Paise(s.total.value() + b.amount.value());
    bills.push_back(std::move(b));
  }
  s.count = static_cast<int64_t>(bills.size());

  if (with_bills) {
    auto cats = on.Query(
        "SELECT DISTINCT it.invoice_id, it.category FROM invoice_items it JOIN invoices i ON i.id = "
        "it.invoice_id "
        "WHERE i.payer_id = ? AND i.account_month = ? AND i.status = 'paid'",
        key);
    if (!cats.ok()) return Error::Wrap(cats.error(), "reading the statement");
    // One query fetches the categories of the whole month and the map sorts them out by bill,
    // which saves a query for each bill. A bill without lines gets an empty list from the map
    // lookup.
    std::map<int64_t, std::vector<std::string>> by_bill;
    for (const store::Row& r : *cats) by_bill[r.Int(0)].push_back(r.Text(1));
    for (StatementBill& b : bills) b.services = ServicesOf(by_bill[b.invoice_id]);
    s.bills = std::move(bills);
  }

  // The outer join keeps a receipt whose staff row is not found. Its name is then "", and the JSON
  // leaves it out; an inner join would drop the money from the balance.
  auto receipts = on.Query(
      "SELECT r.amount_paise, r.tds_paise, r.mode, r.reference, r.received_on, COALESCE(st.name, '') "
      "FROM account_receipts r LEFT JOIN staff st ON st.id = r.recorded_by "
      "WHERE r.payer_id = ? AND r.month = ? ORDER BY r.id",
      key);
  if (!receipts.ok()) return Error::Wrap(receipts.error(), "reading the statement");
  for (const store::Row& r : *receipts) {
    AccountReceipt rc;
    rc.amount = domain::Paise(r.Int(0));
    rc.tds = domain::Paise(r.Int(1));
    rc.mode = r.Text(2);
    rc.reference = r.Text(3);
    rc.received_on = r.Text(4);
    rc.by = r.Text(5);
    s.received = domain::Paise(s.received.value() + rc.amount.value());
    s.tds = domain::Paise(s.tds.value() + rc.tds.value());
    s.receipts.push_back(std::move(rc));
  }
  // Tax deducted at source counts as paid: a total of 100000 paise with 90000 received and 10000
  // TDS leaves 0.
  s.balance = domain::Paise(s.total.value() - s.received.value() - s.tds.value());

  // A month without its row, or whose row cannot be read, was never sent
  // nor settled.
  if (auto row =
          on.QueryRow("SELECT sent_at, settled_at FROM account_months WHERE payer_id = ? AND month = ?", key);
      row.ok()) {
    s.sent_at = StoredDayText(row->Text(0), false);
    s.settled_at = StoredDayText(row->Text(1), true);
  }

  // The current month is open whatever its balance, since more bills can still be put on it. For
  // other months the status follows the balance and not settled_at, so an overpaid month reads as
  // paid.
  if (s.month == ThisMonth(clock_.Now())) {
    s.status = "open";
  } else {
    s.status = s.balance.value() > 0 ? "due" : "paid";
  }
  return s;
}

Result<AccountStatement> Accounts::Statement(const Ctx& ctx, int64_t payer_id, std::string_view month) {
  // An unreadable key is refused before the database is asked for the payer.
  if (!ParseMonthKey(month)) return UnreadableMonth(month);
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Payer payer, PayerOn(on, payer_id));
  return StatementOn(on, std::move(payer), month, true);
}

Result<std::vector<AccountStatement>> Accounts::Statements(const Ctx& ctx, int64_t payer_id) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(Payer payer, PayerOn(on, payer_id));
  // UNION lists a month once even when it has both bills and receipts, and keeps a month that has
  // receipts alone. Keys are YYYY-MM, so descending text order puts the newest first.
  auto months = on.Query(
      "SELECT account_month FROM invoices WHERE payer_id = ? AND status = 'paid' AND account_month <> '' "
      "UNION SELECT month FROM account_receipts WHERE payer_id = ? ORDER BY 1 DESC",
      {payer_id, payer_id});
  if (!months.ok()) return Error::Wrap(months.error(), "reading the statement months");
  std::vector<AccountStatement> out;
  for (const store::Row& r : *months) {
    // The payer is passed as a copy because the next month needs it again. An error in one month
    // ends the whole list.
    CORV_ASSIGN_OR_RETURN(AccountStatement s, StatementOn(on, payer, r.Text(0), false));
    out.push_back(std::move(s));
  }
  return out;
}

// Marking a month again replaces both the time and the person recorded before.
Error Accounts::MarkSent(const Ctx& ctx, int64_t payer_id, std::string_view month, int64_t staff_id) {
  if (!ParseMonthKey(month)) return UnreadableMonth(month);
  const std::string key(month);
  const Time now = clock_.Now();
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The reference to payers alone would admit another clinic's payer in
    // the hosted edition, whose row-level security foreign keys bypass.
    CORV_RETURN_IF_ERROR(PayerOn(tx, payer_id).error());
    CORV_RETURN_IF_ERROR(EnsureMonth(tx, payer_id, key));
    return tx
        .Exec("UPDATE account_months SET sent_at = ?, sent_by = ? WHERE payer_id = ? AND month = ?",
              {now, staff_id, payer_id, key})
        .error();
  });
}

Result<AccountStatement> Accounts::RecordReceipt(const Ctx& ctx, int64_t payer_id, std::string_view month,
                                                 int64_t staff_id, const AccountReceipt& in) {
  AccountReceipt r = in;
  // " NEFT " becomes "neft", the form ValidReceipt compares with and the one stored.
  r.mode = text::ToLower(text::TrimSpace(r.mode));
  if (!ValidReceipt(r)) return ErrPaymentIncomplete;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(r.amount.value()));
  CORV_RETURN_IF_ERROR(domain::CheckPaise(r.tds.value()));
  if (!ParseMonthKey(month)) return UnreadableMonth(month);
  const std::string key(month);
  const Time now = clock_.Now();
  AccountStatement out;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(PayerOn(tx, payer_id).error());
    CORV_RETURN_IF_ERROR(EnsureMonth(tx, payer_id, key));
    // Receipts of one month take turns from here, so only the first that
    // leaves nothing owing settles it.
    auto locked = tx.QueryRow(
        tx.dialect().LockRows("SELECT settled_at FROM account_months WHERE payer_id = ? AND month = ?"),
        {payer_id, key});
    if (!locked.ok()) return Error::Wrap(locked.error(), "recording the payment");
    auto inserted = tx.Exec(
        "INSERT INTO account_receipts (payer_id, month, amount_paise, tds_paise, mode, reference, "
        "received_on, "
        "recorded_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {payer_id, key, r.amount.value(), r.tds.value(), r.mode, text::TrimSpace(r.reference), r.received_on,
         staff_id, store::SQLTime(now)});
    if (!inserted.ok()) return Error::Wrap(inserted.error(), "recording the payment");
    // Read again: what the payer owes has changed.
    CORV_ASSIGN_OR_RETURN(Payer payer, PayerOn(tx, payer_id));
    // This runs after the insert and in the same transaction, so the balance already takes in the
    // new receipt.
    CORV_ASSIGN_OR_RETURN(out, StatementOn(tx, payer, key, true));
    // Money still owing, or a month settled earlier, ends the work here with success: the receipt
    // is kept and out already holds the statement to return. A later receipt therefore does not
    // move the settled day.
    if (out.balance.value() > 0 || !out.settled_at.empty()) return Error();
    auto settled = tx.Exec(
        "UPDATE account_months SET settled_at = ? WHERE payer_id = ? AND month = ? AND settled_at IS NULL",
        {now, payer_id, key});
    if (!settled.ok()) return Error::Wrap(settled.error(), "settling the month");
    // The statement read before the update has no settled day, so it is read once more for the
    // caller.
    CORV_ASSIGN_OR_RETURN(out, StatementOn(tx, std::move(payer), key, true));
    return Error();
  });
  // out may have been filled before the transaction failed, so the error is checked first.
  if (err) return err;
  return out;
}

Result<StatementDoc> Accounts::StatementDocument(const Ctx& ctx, int64_t payer_id, std::string_view month,
                                                 int64_t letterhead_id) {
  StatementDoc doc;
  CORV_ASSIGN_OR_RETURN(doc.statement, Statement(ctx, payer_id, month));
  // The branding service is optional for the other methods here; only the printed document needs
  // it. The statement is read first, so a bad month or payer is reported ahead of this.
  if (!branding_) return Error::New("the statement document needs the branding service");
  CORV_ASSIGN_OR_RETURN(branding::DocumentPaper paper, branding_->Paper(ctx, letterhead_id));
  doc.letterhead = std::move(paper.letterhead);
  doc.credit_line = std::move(paper.credit_line);
  return doc;
}

}  // namespace corv::service
