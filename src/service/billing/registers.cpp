// Printing's register sheets: the OP register and the bill register of a
// day, and a doctor's payout statement.
#include <string>
#include <vector>

#include "base/text.h"
#include "domain/lookup.h"
#include "pdf/format.h"
#include "pdf/layouts.h"
#include "service/billing/printing.h"
#include "service/billing/reads.h"
#include "service/common/age_sex.h"
#include "service/common/period.h"
#include "service/payouts/statement.h"

namespace corv::service {

namespace {

// Spelled as UTF-8 bytes, so the printed sign does not depend on the encoding the compiler assumes
// for the source.
constexpr char kRupeeSign[] = "\xE2\x82\xB9";
// Carries its own space on each side, so the pieces joined with it must not add any.
constexpr char kDot[] = " \xC2\xB7 ";
constexpr char kConfidential[] = "Confidential \xC2\xB7 patient information \xC2\xB7 not for circulation";

// The local date and time in the paper form ("17 Dec 2026, 09:05"): a bill
// of the day may be paid on a later one. "" when the stored time does not
// read.
std::string PaperTimeOf(std::optional<Time> t) { return t ? pdf::PaperTime(*t) : ""; }
// Text that cannot be parsed becomes an empty optional, which the overload above prints as a blank
// cell instead of failing the whole sheet.
std::string PaperTimeOf(std::string_view stored) { return PaperTimeOf(store::ParseSQLTime(stored)); }

// Takes whole paise. The sheets use it in their summary lines, while table cells print
// Paise::String() without the sign.
std::string Rupees(int64_t paise) { return kRupeeSign + domain::Paise(paise).String(); }

// Only exactly 1 takes the singular, so an empty day reads "0 patients".
std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A till with no label here prints under its stored key, so the row still shows where the money
// was taken.
std::string TillLabel(const std::string& till) {
  if (till == "reception") return "Reception";
  if (till == "pharmacy") return "Pharmacy";
  return till;
}

// Capitalises the first letter, so "cash" prints as "Cash"; "upi" is handled first because the
// same rule would give "Upi". The empty check must stay ahead of the last line, since substr(1) on
// an empty string throws std::out_of_range.
std::string ModeLabel(const std::string& mode) {
  if (mode == "upi") return "UPI";
  if (mode.empty()) return "";
  return text::ToUpper(mode.substr(0, 1)) + mode.substr(1);
}

// "due" and "pending_payment" keep separate labels, and a status not listed here prints as stored.
std::string StatusLabel(const std::string& status) {
  if (status == "paid") return "Paid";
  if (status == "due") return "Due";
  if (status == "cancelled") return "Cancelled";
  if (status == "pending_payment") return "Unpaid";
  return status;
}

}  // namespace

// Builds the head shared by all three sheets on top of the receipt header, reusing receipt fields:
// the title goes in kind, and the day, written out as in "Thursday, 17 December 2026", goes in
// number. issued_at is the moment of printing, so a sheet for an earlier day still shows when it
// was produced.
Result<pdf::Receipt> Printing::RegisterHead(const Ctx& ctx, std::string_view title, const Date& day,
                                            std::string_view preparer) {
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, Header(ctx));
  r.kind = std::string(title);
  r.number = timeutil::Format(timeutil::LocalMidnight(day), "Monday, 2 January 2006");
  r.issued_at = clock_.Now();
  r.collected_by = text::TrimSpace(preparer);
  return r;
}

// Prints one row per visit of the day that was not cancelled. Cells are matched to columns by
// position, so a new column needs a cell in each row and in the totals, and its width taken from
// the others: the fractions add up to 1.
Result<pdf::Doc> Printing::OPRegister(const Ctx& ctx, const Date& day, std::string_view preparer) {
  pdf::Register reg;
  CORV_ASSIGN_OR_RETURN(reg.receipt, RegisterHead(ctx, "OP Register", day, preparer));
  // The time column holds "17 Dec 2026, 09:05" whole.
  reg.columns = {{"Sl", 0.026, "R"},         {"Token", 0.046, "L"},   {"Time", 0.105, "L"},
                 {"UHID", 0.06, "L"},        {"Patient", 0.145, "L"}, {"Age/Sex", 0.04, "L"},
                 {"Phone", 0.066, "L"},      {"Doctor", 0.1, "L"},    {"Complaint", 0.101, "L"},
                 {"MLC No", 0.1, "L", true}, {"Billed", 0.07, "R"},   {"Paid", 0.07, "R"},
                 {"Signature", 0.071, "L"}};
  // Bills are summed in subqueries, not joined, so a visit with two bills stays one row. With one
  // bill of 500 paid and another of 300 due, Billed shows 800 and Paid 500. The left joins keep
  // visits that have no doctor or no casualty case. Casualty visits come first, then the rest by
  // arrival, with the id settling ties. The loop below reads the results by index, so the select
  // order must not shift.
  auto rows = db_->Query(
      ctx,
      "SELECT v.token, v.arrived_at, p.code, p.name, p.age_years, p.sex, p.phone, COALESCE(d.name, ''), "
      "v.reason, COALESCE(c.is_mlc, 0), COALESCE(c.mlc_number, ''), "
      "COALESCE((SELECT SUM(b.total_paise) FROM invoices b WHERE b.visit_id = v.id AND b.status <> "
      "'cancelled'), 0), "
      "COALESCE((SELECT SUM(b.total_paise) FROM invoices b WHERE b.visit_id = v.id AND b.status = 'paid'), "
      "0) "
      "FROM visits v JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id "
      "LEFT JOIN casualty_cases c ON c.visit_id = v.id "
      "WHERE v.token_date = ? AND v.status <> 'cancelled' "
      "ORDER BY CASE WHEN v.kind = 'casualty' THEN 0 ELSE 1 END, v.arrived_at, v.id",
      {day.String()});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the day's visits");
  int64_t billed = 0, paid = 0, mlc = 0, n = 0;
  for (const store::Row& row : *rows) {
    std::string mlc_cell;
    // A flagged case without a number, or with only spaces, prints "YES" so that it still stands
    // out; a number on an unflagged case is not printed.
    if (row.Int(9) == 1) {
      ++mlc;
      mlc_cell = text::TrimSpace(row.Text(10));
      if (mlc_cell.empty()) mlc_cell = "YES";
    }
    const int64_t row_billed = row.Int(11), row_paid = row.Int(12);
    // Plain + on int64 would be undefined behaviour on overflow, hence the helper for both running
    // totals.
    billed = domain::SaturatingAdd(billed, row_billed);
    paid = domain::SaturatingAdd(paid, row_paid);
    // The last cell is left blank for a signature by hand.
    reg.rows.push_back({std::to_string(++n), row.OptText(0).value_or(""), PaperTimeOf(row.Instant(1)),
                        row.Text(2), row.Text(3), AgeSex(row.OptInt(4), row.Text(5)), row.Text(6),
                        row.Text(7), row.Text(8), mlc_cell, domain::Paise(row_billed).String(),
                        domain::Paise(row_paid).String(), ""});
  }
  // "Total" falls under MLC No, directly before the Billed and Paid sums.
  reg.totals = {"",
                "",
                "",
                "",
                "",
                "",
                "",
                "",
                "",
                "Total",
                domain::Paise(billed).String(),
                domain::Paise(paid).String(),
                ""};
  reg.summary = Count(n, "patient", "patients") + kDot + "billed " + Rupees(billed) + kDot + "collected " +
                Rupees(paid);
  if (mlc > 0) reg.summary += kDot + Count(mlc, "case", "cases") + " medico-legal";
  reg.empty = "No patients were seen on this day.";
  reg.note = kConfidential;
  reg.signatures = {"Prepared by", "Signature of the doctor in charge"};
  return pdf::RegisterSheet(reg);
}

// Lists the day's bills first and its credit notes after them in the same table, then sets the two
// against each other in the summary.
Result<pdf::Doc> Printing::BillRegister(const Ctx& ctx, const Date& day, std::string_view preparer) {
  pdf::Register reg;
  CORV_ASSIGN_OR_RETURN(reg.receipt, RegisterHead(ctx, "Bill Register", day, preparer));
  // The receipt column holds a whole number ("IN-" and seventeen digits, 31 mm
  // at 7 pt): the filed register tells bills apart by it. The time column
  // holds "17 Dec 2026, 09:05" whole.
  reg.columns = {{"Sl", 0.03, "R"},      {"Receipt", 0.12, "L"},  {"Time", 0.105, "L"},
                 {"Patient", 0.14, "L"}, {"Token", 0.045, "L"},   {"Till", 0.07, "L"},
                 {"Items", 0.14, "L"},   {"Disc.", 0.05, "R"},    {"Amount", 0.075, "R"},
                 {"Mode", 0.055, "L"},   {"Status", 0.06, "L"},   {"Collected by", 0.11, "L"}};
  const std::string date = day.String();
  // The same date is given as both ends, which makes the period a single day.
  const Period period = ResolvePeriod("custom", date, date, clock_.Now());
  auto bills = reads_->AllBills(ctx, period);
  if (!bills.ok()) return Error::Wrap(bills.error(), "reading the day's bills");
  int64_t discounts = 0, n = 0;
  for (const BillRow& b : bills->rows) {
    discounts = domain::SaturatingAdd(discounts, b.discount.value());
    // A zero discount prints as a blank cell, so the discounted bills are easy to pick out.
    reg.rows.push_back({std::to_string(++n), b.number, PaperTimeOf(b.when), b.patient_name,
                        b.token.value_or(""), TillLabel(b.till), b.items,
                        b.discount.value() == 0 ? "" : b.discount.String(), b.total.String(),
                        ModeLabel(b.mode), StatusLabel(b.status), b.collected_by});
  }
  // The serial number runs on from the bills: after 12 bills the first credit note is row 13.
  CORV_ASSIGN_OR_RETURN(std::vector<CreditNoteRow> notes, reads_->CreditNotes(ctx, period));
  int64_t refunded = 0;
  for (const CreditNoteRow& c : notes) {
    // refunded adds up as a positive figure; the minus is only put in front when the amount is
    // printed.
    refunded = domain::SaturatingAdd(refunded, c.amount.value());
    reg.rows.push_back({std::to_string(++n), c.number, PaperTimeOf(c.when), c.patient_name, "",
                        TillLabel(c.till), "Credit note against " + c.invoice_number + kDot + c.reason, "",
                        "- " + c.amount.String(), ModeLabel(c.mode), "Refund", c.given_by});
  }
  // The Amount total is that of the bills alone. Credit notes are not taken off here, only in the
  // summary's "kept" figure.
  reg.totals = {"",
                "",
                "",
                "",
                "",
                "",
                "Total",
                discounts == 0 ? "" : domain::Paise(discounts).String(),
                bills->sum.String()};
  // Uses the bill count from the read, because n by now includes the credit notes too.
  reg.summary = Count(bills->total, "bill", "bills") + kDot + Rupees(bills->sum.value());
  if (!notes.empty()) {
    // Bills of 500000 paise with credit notes of 120000 leave 380000 kept. The figure drops below
    // zero when the day's notes come to more than its bills.
    const int64_t kept = domain::SaturatingAdd(bills->sum.value(), -refunded);
    reg.summary += kDot + Count(static_cast<int64_t>(notes.size()), "credit note", "credit notes") + kDot +
                   "- " + Rupees(refunded) + kDot + "kept " + Rupees(kept);
  }
  reg.empty = "No bills were raised on this day.";
  reg.note = kConfidential;
  reg.signatures = {"Prepared by", "Signature of the owner"};
  return pdf::RegisterSheet(reg);
}

// Lays out the figures the statement already holds and recalculates none of them. The sheet is
// dated by the last day of the period, so an end date that does not parse returns its error before
// anything is built.
Result<pdf::Doc> Printing::PayoutSheet(const Ctx& ctx, const PayoutStatement& s, std::string_view preparer) {
  CORV_ASSIGN_OR_RETURN(Date last, ParseDate(s.to));
  pdf::Register reg;
  CORV_ASSIGN_OR_RETURN(
      reg.receipt, RegisterHead(ctx, "Payout statement" + std::string(kDot) + s.doctor_name + kDot + s.label,
                                last, preparer));
  reg.columns = {{"Sl", 0.05, "R"},   {"Work", 0.35, "L"},      {"Terms", 0.2, "L"},
                 {"Count", 0.1, "R"}, {"Collected", 0.15, "R"}, {"Share", 0.15, "R"}};
  int64_t n = 0;
  for (const StatementLine& l : s.lines) {
    // A deduction has no count of work behind it, so that cell stays blank.
    reg.rows.push_back({std::to_string(++n), l.label, l.basis, l.deduction ? "" : std::to_string(l.count),
                        l.collected.String(), l.share.String()});
  }
  reg.totals = {"", "Earned", "", "", "", s.earned.String()};
  reg.summary = "Earned " + Rupees(s.earned.value());
  // A statement paid before its tax note was kept prints the figure as TDS.
  if (s.tds.value() > 0) {
    const std::string note = s.tds_note.empty() ? "TDS" : s.tds_note;
    reg.summary += kDot + note + " " + Rupees(s.tds.value());
  }
  if (s.paid) {
    // A paid statement shows the amount recorded with the payment, not to_pay, which appears only
    // while payment is outstanding. kDot is wrapped in std::string because two character arrays
    // cannot be joined with +.
    reg.summary += std::string(kDot) + "paid " + Rupees(s.paid->amount.value()) + " on " + s.paid->on +
                   " by " + ModeLabel(s.paid->mode);
    if (!s.paid->reference.empty()) reg.summary += std::string(kDot) + "ref " + s.paid->reference;
  } else {
    reg.summary += std::string(kDot) + "to pay " + Rupees(s.to_pay.value());
  }
  reg.empty = "Nothing was earned in this period.";
  reg.note = kConfidential;
  reg.signatures = {"Paid by", "Received by " + s.doctor_name};
  return pdf::RegisterSheet(reg);
}

}  // namespace corv::service
