// The bill list, the credit notes of a period and the bill detail (Reads).
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "service/billing/math.h"
#include "service/billing/payment.h"
#include "service/common/errors.h"
#include "service/billing/invoice_rows.h"
#include "service/billing/reads.h"
#include "service/common/age_sex.h"
#include "store/collect.h"

namespace corv::service {

// Amounts go out as whole paise, never as formatted rupees, so the client does the formatting. The
// token key is left out altogether when the bill has none, which is why the chain of fields is
// broken in two here.
void BillRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("number", number)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name);
  if (token) w.Field("token", *token);
  w.Field("till", till)
      .Field("status", status)
      .Field("items", items)
      .Field("discountPaise", discount.value())
      .Field("totalPaise", total.value())
      .Field("mode", mode)
      .Field("collectedBy", collected_by)
      .Field("when", when)
      .Field("refundedPaise", refunded.value())
      .EndObject();
}

// Writes one page of rows with the figures for paging. As ListBills fills them, total, sum and
// refunded cover every bill that matches the filter and not only the rows on this page, so they
// won't equal the sum of the rows shown.
void Bills::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("rows").BeginArray();
  for (const auto& r : rows) r.WriteJSON(w);
  w.EndArray()
      .Field("total", total)
      .Field("page", page)
      .Field("size", size)
      .Field("pages", pages)
      .Field("sumPaise", sum.value())
      .Field("refundedPaise", refunded.value())
      .EndObject();
}

// The note's own number and the number of the bill it refunds go out under separate keys, and the
// amount is in whole paise.
void CreditNoteRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("number", number)
      .Field("invoiceNumber", invoice_number)
      .Field("patientName", patient_name)
      .Field("till", till)
      .Field("amountPaise", amount.value())
      .Field("mode", mode)
      .Field("reason", reason)
      .Field("givenBy", given_by)
      .Field("when", when)
      .EndObject();
}

// Each Key call must be followed at once by its value: invoice.WriteJSON supplies the object for
// "invoice", and the loops fill the arrays and the routes object. A missing token and empty
// paidMode or paidTill leave their keys out, while alreadyPaid, routes and workTo are written even
// when empty.
void InvoiceDetail::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("invoice");
  invoice.WriteJSON(w);
  w.Field("patientName", patient_name).Field("patientId", patient_id);
  if (token) w.Field("token", *token);
  w.Field("ageSex", age_sex).Field("orderedBy", ordered_by).Key("alreadyPaid").BeginArray();
  for (const auto& it : already_paid) it.WriteJSON(w);
  w.EndArray().Key("routes").BeginObject();
  for (const auto& [line, where] : routes) w.Field(line, where);
  w.EndObject().Key("workTo").BeginArray();
  for (const auto& department : work_to) w.String(department);
  w.EndArray();
  w.OptString("paidMode", paid_mode);
  w.OptString("paidTill", paid_till);
  w.EndObject();
}

namespace {

// The rows of the bill list over from_bills (invoices i joined to patients
// p) and where, newest first; ReadBillRow takes its columns.
std::string BillRowsQuery(const std::string& from_bills, const std::string& where) {
  // Payments, refunds and line descriptions come from subqueries rather than joins, so a bill with
  // three lines and two payments is still one row. The mode and the collector are taken from the
  // highest payment id, and COALESCE turns a bill without payments into empty text. The visit is a
  // left join because a bill may have none. The column order is fixed by ReadBillRow, which reads
  // by position.
  return "SELECT i.id, i.number, i.patient_id, p.name, v.token, " + MoneyTillSQL("i") +
         ", i.status, "
         "COALESCE((SELECT GROUP_CONCAT(ii.description, ', ') FROM invoice_items ii WHERE ii.invoice_id = "
         "i.id), "
         "''), "
         "i.discount_paise, i.total_paise, "
         "COALESCE((SELECT pm.mode FROM payments pm WHERE pm.invoice_id = i.id ORDER BY pm.id DESC LIMIT 1), "
         "''), "
         "COALESCE((SELECT s.name FROM payments pm JOIN staff s ON s.id = pm.collected_by WHERE "
         "pm.invoice_id = "
         "i.id ORDER BY pm.id DESC LIMIT 1), ''), "
         "i.paid_at, i.created_at, "
         "COALESCE((SELECT SUM(r.amount_paise) FROM refunds r WHERE r.invoice_id = i.id), 0)" +
         from_bills + " LEFT JOIN visits v ON v.id = i.visit_id" + where + " ORDER BY i.id DESC";
}

// Takes columns 0 to 14 of BillRowsQuery by position; a column added in the middle of that select
// shifts every index after it.
BillRow ReadBillRow(const store::Row& r) {
  BillRow b;
  b.invoice_id = r.Int(0);
  b.number = r.Text(1);
  b.patient_id = r.Int(2);
  b.patient_name = r.Text(3);
  b.token = r.OptText(4);
  b.till = r.Text(5);
  b.status = r.Text(6);
  b.items = r.Text(7);
  b.discount = domain::Paise(r.Int(8));
  b.total = domain::Paise(r.Int(9));
  b.mode = r.Text(10);
  b.collected_by = r.Text(11);
  // A bill shows the time it was paid, or the time it was created while it has no payment time.
  // The list is still filtered by created_at, so a bill made on the last day of a period and paid
  // a day later shows a time outside that period.
  std::optional<Time> when = r.Instant(12);
  if (!when) when = r.Instant(13);
  if (when) b.when = store::SQLTime(*when);
  b.refunded = domain::Paise(r.Int(14));
  return b;
}

}  // namespace

// Builds one WHERE clause and one argument list, and uses both twice: first to count and total all
// matching bills, then to read a single page of them. Each condition must append its placeholder
// and its argument together, since they are matched by order.
Result<Bills> Reads::ListBills(const Ctx& ctx, BillFilter f) {
  // A size out of range falls back to the default size, not to the nearest limit. Both values must
  // be at least 1 from here on: the size is a divisor below, and a page of 0 would give a negative
  // offset.
  if (f.size < 1 || f.size > kBillPageMax) f.size = kBillPageSize;
  if (f.page < 1) f.page = 1;

  // The period is half open: a bill created exactly at its end belongs to the next period, so
  // adjoining periods never count a bill twice.
  const auto [from, to] = f.period.Args();
  std::string where = " WHERE i.created_at >= ? AND i.created_at < ?";
  store::Args args{from, to};
  // The filter compares the same MoneyTillSQL expression that the rows select as their till, so
  // the filter and the column shown agree. Empty and "all" both mean no condition.
  if (!f.till.empty() && f.till != "all") {
    where += " AND " + MoneyTillSQL("i") + " = ?";
    args.emplace_back(f.till);
  }
  // Only these stored statuses are matched as they stand; "unpaid" is a group of two. Any other
  // text, the empty one included, adds no condition and lists bills of every status.
  if (f.status == "pending_payment" || f.status == "paid" || f.status == "due" || f.status == "cancelled") {
    where += " AND i.status = ?";
    args.emplace_back(f.status);
  } else if (f.status == "unpaid") {
    where += " AND i.status IN ('pending_payment', 'due')";
  }
  const std::string search = text::TrimSpace(f.search);
  if (!search.empty()) {
    where += " AND (i.number LIKE ? OR p.name LIKE ?)";
    args.emplace_back("%" + search + "%");
    args.emplace_back("%" + search + "%");
  }
  // Shared by the count and the page query. The count does not join visits, so a condition added
  // to the WHERE clause may refer to i and p but not to v.
  const std::string from_bills = " FROM invoices i JOIN patients p ON p.id = i.patient_id";

  Bills out;
  out.page = f.page;
  out.size = f.size;
  // Refunds are summed per bill before they are joined. Joining the refund rows directly would
  // repeat a bill for each refund, and so inflate both the count and the sum: a bill of 1000 paise
  // with two refunds would add 2000.
  auto totals = db_->QueryRow(
      ctx,
      "SELECT COUNT(*), COALESCE(SUM(i.total_paise), 0), COALESCE(SUM(rf.refunded), 0)" + from_bills +
          " LEFT JOIN (SELECT invoice_id, SUM(amount_paise) AS refunded FROM refunds "
          "GROUP BY invoice_id) rf ON rf.invoice_id = i.id" +
          where,
      args);
  if (!totals.ok()) return Error::Wrap(totals.error(), "counting bills");
  out.total = totals->Int(0);
  out.sum = domain::Paise(totals->Int(1));
  out.refunded = domain::Paise(totals->Int(2));
  // Division rounded up: 41 bills at 20 a page give (41 + 19) / 20 = 3 pages.
  out.pages = (out.total + f.size - 1) / f.size;
  if (out.total == 0) return out;

  // The page; a page past the last is empty. page × size cannot overflow
  // once the page is past what any table holds.
  if (f.page > out.pages) return out;
  // These two follow the filter's arguments because LIMIT and OFFSET come last in the text. Page 3
  // at a size of 20 skips 40 rows.
  args.emplace_back(f.size);
  args.emplace_back((f.page - 1) * f.size);
  auto rows = db_->Query(ctx, BillRowsQuery(from_bills, where) + " LIMIT ? OFFSET ?", args);
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading bills");
  out.rows = store::Collect(*rows, ReadBillRow);
  return out;
}

// Reads the whole period without filter or LIMIT and presents it as one page, so size equals total
// and pages is 1, or 0 when there are no bills. The totals are added up from the rows already in
// memory instead of by a second query.
Result<Bills> Reads::AllBills(const Ctx& ctx, const Period& period) {
  const auto [from, to] = period.Args();
  auto rows = db_->Query(ctx,
                         BillRowsQuery(" FROM invoices i JOIN patients p ON p.id = i.patient_id",
                                       " WHERE i.created_at >= ? AND i.created_at < ?"),
                         {from, to});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading bills");
  Bills out;
  out.rows = store::Collect(*rows, ReadBillRow);
  out.total = static_cast<int64_t>(out.rows.size());
  out.page = 1;
  out.size = out.total;
  out.pages = out.total > 0 ? 1 : 0;
  int64_t sum = 0, refunded = 0;
  for (const BillRow& b : out.rows) {
    // A sum too large for int64 stops at the limit rather than wrapping round to a negative
    // amount.
    sum = domain::SaturatingAdd(sum, b.total.value());
    refunded = domain::SaturatingAdd(refunded, b.refunded.value());
  }
  out.sum = domain::Paise(sum);
  out.refunded = domain::Paise(refunded);
  return out;
}

// The period is tested against the time of the refund, not of the bill, so a note given this month
// on last month's bill is listed here. Staff is a left join, so a refund without a matching staff
// row still appears, with an empty givenBy.
Result<std::vector<CreditNoteRow>> Reads::CreditNotes(const Ctx& ctx, const Period& period) {
  const auto [from, to] = period.Args();
  auto rows = db_->Query(ctx,
                         "SELECT r.number, i.number, p.name, r.till, r.amount_paise, r.mode, r.reason, "
                         "COALESCE(s.name, ''), r.created_at FROM refunds r "
                         "JOIN invoices i ON i.id = r.invoice_id JOIN patients p ON p.id = i.patient_id "
                         "LEFT JOIN staff s ON s.id = r.given_by "
                         "WHERE r.created_at >= ? AND r.created_at < ? ORDER BY r.id",
                         {from, to});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading credit notes");
  return store::Collect(*rows, [](const store::Row& r) {
    CreditNoteRow c;
    c.number = r.Text(0);
    c.invoice_number = r.Text(1);
    c.patient_name = r.Text(2);
    c.till = r.Text(3);
    c.amount = domain::Paise(r.Int(4));
    c.mode = r.Text(5);
    // The reason is turned from its stored form into readable text here, so the rows sent out hold
    // the text and not the stored value.
    c.reason = std::string(domain::RefundReasonText(r.Text(6)));
    c.given_by = r.Text(7);
    c.when = r.Text(8);
    return c;
  });
}

namespace {

// Where the work of a bill line goes, by the kind of work made from it.
const char* RouteText(bool package, const std::string& kind) {
  // The package test comes first because a package line has several pieces, and the one kind read
  // for the line can't describe them all. Null means that no route is shown for the line.
  if (package) return "each piece to its own queue; the review once results are back";
  if (kind == "lab") return "appears in the lab queue";
  if (kind == "pharmacy") return "can be dispensed";
  if (kind == "procedure") return "appears in the nurse queue";
  if (kind == "radiology") return "joins radiology's worklist";
  return nullptr;
}

}  // namespace

// Assembles the detail in steps: the bill with its patient and latest payment, then its lines with
// their routes, then the departments, then the settled lines of the same visit. Any failed read
// ends the call with an error, so a partly filled detail is never returned.
Result<InvoiceDetail> Reads::Invoice(const Ctx& ctx, int64_t bill_id) {
  // Built once, on the first call. The columns added here start at index 13, because
  // kInvoiceColumns holds 13 columns (0 to 12); a column added to that list shifts every index
  // read below.
  static const std::string kBill =
      std::string("SELECT ") + kInvoiceColumns +
      ", p.name, p.age_years, p.sex, v.token, COALESCE(s.name, ''), "
      "COALESCE((SELECT pm.mode FROM payments pm WHERE pm.invoice_id = i.id ORDER BY pm.id DESC LIMIT 1), "
      "''), " +
      MoneyTillSQL("i") +
      " FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
      "LEFT JOIN staff s ON s.id = i.created_by WHERE i.id = ?";
  auto row = db_->QueryRow(ctx, kBill, {bill_id});
  if (!row.ok()) {
    // An unknown id is the caller's mistake and becomes NotFound; other errors are wrapped as
    // failed reads.
    if (row.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
    return Error::Wrap(row.error(), "reading the bill");
  }
  InvoiceDetail d;
  domain::Invoice& inv = d.invoice;
  ReadInvoice(*row, inv);
  d.patient_name = row->Text(13);
  d.patient_id = inv.patient_id;
  d.age_sex = AgeWithSexLetter(row->OptInt(14), row->Text(15));
  d.token = row->OptText(16);
  d.ordered_by = row->Text(17);
  d.paid_mode = row->Text(18);
  // The till expression gives a value for unpaid bills too, so it is copied only once the status
  // is "paid"; otherwise paid_till stays unset.
  if (inv.status == "paid") d.paid_till = row->Text(19);

  // Each line with the kind of work made from it.
  static const std::string kLines =
      std::string("SELECT ") + kInvoiceItemColumns +
      ", COALESCE((SELECT o.kind FROM orders o WHERE o.invoice_item_id = ii.id ORDER BY o.id LIMIT 1), "
      "CASE WHEN EXISTS (SELECT 1 FROM radiology_studies rs WHERE rs.invoice_item_id = ii.id) "
      "THEN 'radiology' ELSE '' END) "
      "FROM invoice_items ii WHERE ii.invoice_id = ? ORDER BY ii.id";
  auto lines = db_->Query(ctx, kLines, {bill_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the lines");
  for (const auto& l : *lines) {
    // Takes columns 0 to 12; column 13 is the kind of work. That is the kind of the line's first
    // order, or 'radiology' when it has no order but has a study, or empty text when nothing was
    // made from it.
    domain::InvoiceItem it = ReadInvoiceItem(l);
    // Lines without a route get no entry in the map, so the client must expect descriptions that
    // are missing from it.
    if (const char* where = RouteText(it.package_id.has_value(), l.Text(13)))
      d.routes[it.description] = where;
    if (it.package_id) {
      auto parts = db_->Query(ctx, kLinePartsQuery, {it.id});
      if (!parts.ok()) return Error::Wrap(parts.error(), "reading what the package covers");
      it.includes = IncludesOf(*parts);
    }
    // The move comes last because the route and the parts query above still use the line's
    // description and id.
    inv.items.push_back(std::move(it));
  }
  // The departments that take up the bill's work once it is paid, in a
  // fixed order.
  static const std::string kWork =
      "SELECT DISTINCT o.kind FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
      "WHERE ii.invoice_id = ? UNION SELECT 'radiology' FROM radiology_studies rs "
      "JOIN invoice_items ii ON ii.id = rs.invoice_item_id WHERE ii.invoice_id = ?";
  // The bill id is passed twice, once for each half of the UNION.
  auto work = db_->Query(ctx, kWork, {bill_id, bill_id});
  if (!work.ok()) return Error::Wrap(work.error(), "reading where the work goes");
  std::set<std::string> kinds;
  for (const auto& w : *work) kinds.insert(w.Text(0));
  // The order of this list decides the order of work_to, whatever order the query returned: kinds
  // of pharmacy and lab come out as lab, then pharmacy. Procedures are shown as the nurse's work,
  // and a kind not listed here is left out.
  for (const auto& [kind, department] :
       {std::pair{"lab", "lab"}, {"procedure", "nurse"}, {"radiology", "radiology"}, {"pharmacy", "pharmacy"}}) {
    if (kinds.contains(kind)) d.work_to.emplace_back(department);
  }

  // Without a visit there is nothing to tie other bills to this one, so already_paid stays empty.
  if (inv.visit_id) {
    auto paid =
        db_->Query(ctx,
                   "SELECT ii.id, ii.description, ii.amount_paise FROM invoice_items ii "
                   "JOIN invoices i ON i.id = ii.invoice_id WHERE i.visit_id = ? AND i.status = 'paid' "
                   "ORDER BY i.id, ii.id",
                   {*inv.visit_id});
    if (!paid.ok()) return Error::Wrap(paid.error(), "reading settled lines");
    d.already_paid = store::Collect(*paid, [](const store::Row& p) {
      // Only the id, description and amount are filled; the other fields keep their defaults.
      domain::InvoiceItem it;
      it.id = p.Int(0);
      it.description = p.Text(1);
      it.amount = domain::Paise(p.Int(2));
      return it;
    });
  }
  return d;
}

}  // namespace corv::service
