// Payouts: the fixed errors, the periods, and the terms the owner edits.
#include "service/payouts/payouts.h"

#include <set>

#include "base/text.h"
#include "domain/values.h"
#include "service/appointments/appointments.h"
#include "service/common/client_id.h"

namespace corv::service {

// CheckTerms also answers this when the start day does not parse as a date, so it covers a
// malformed day as well as one on or before the last paid day.
const Error ErrTermsStartPaid =
    Error::Sentinel(ErrorKind::kInvalid, "a change of terms starts after the last statement already paid");
const Error ErrPayoutPeriod =
    Error::Sentinel(ErrorKind::kInvalid, "a statement is made each month, each week, or each day");
// Also the answer to a tax rate outside 0 to 3000 basis points, a negative threshold, a line whose
// kind is not share, fixed or none, and a line that names both an item and a category.
const Error ErrPayoutFigures =
    Error::Sentinel(ErrorKind::kInvalid,
                    "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule");
const Error ErrPayoutKind =
    Error::Sentinel(ErrorKind::kInvalid, "that is not a kind of work a payout rule covers");
const Error ErrPayoutLineTwice = Error::Sentinel(ErrorKind::kInvalid, "an item has one rule");
const Error ErrNoPayoutTerms = Error::Sentinel(ErrorKind::kInvalid, "this doctor has no payout terms yet");
const Error ErrPayoutMode =
    Error::Sentinel(ErrorKind::kInvalid, "a payout is made by cash, UPI, bank transfer or cheque");
const Error ErrStatementPaid = Error::Sentinel(ErrorKind::kInvalid, "that statement is already paid");
const Error ErrStatementOpen =
    Error::Sentinel(ErrorKind::kInvalid, "a statement is paid once its period is over");
const Error ErrNoPayoutDue =
    Error::Sentinel(ErrorKind::kInvalid, "there is nothing to pay on that statement");

std::pair<Date, Date> PayoutPeriodOf(std::string_view period, const Date& day) {
  if (period == "day") return {day, day};
  if (period == "week") {
    // Steps back to the week's Monday, with Sunday as weekday 0: for Sunday 9 March 2025, (0 + 6)
    // % 7 = 6 days back gives 3 March, while a Monday gives (1 + 6) % 7 = 0 and stays put.
    const Date monday = day.Add(0, 0, -((day.Weekday() + 6) % 7));
    return {monday, monday.Add(0, 0, 6)};
  }
  const Date first{day.year, day.month, 1};
  // One month on and one day back gives the last day whatever the month's length: from 1 February
  // 2025 it is 28 February.
  return {first, first.Add(0, 1, -1)};
}

std::string PayoutPeriodLabel(std::string_view period, const Date& first, const Date& last) {
  const Time a = timeutil::LocalMidnight(first), b = timeutil::LocalMidnight(last);
  // The layouts are written as a sample date (Mon 2 Jan 2006), whose parts stand for the fields to
  // print; changing a figure in one changes which field is printed.
  if (period == "day") return timeutil::Format(a, "Mon 2 Jan 2006");
  if (period == "week")
    return timeutil::Format(a, "2 Jan") + " \xE2\x80\x93 " + timeutil::Format(b, "2 Jan 2006");
  // Built from first alone, so a month cut short by a change of terms still reads as the plain
  // month.
  return timeutil::Format(a, "January 2006");
}

Payouts::Payouts(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, const Clock& clock)
    : db_(std::move(db)), hub_(std::move(hub)), clock_(clock) {}

Result<PayoutRule> Payouts::Rule(const Ctx& ctx, int64_t doctor_id) {
  auto on = db_->On(ctx);
  auto staff = on.QueryRow("SELECT name, role, practises FROM staff WHERE id = ?", {doctor_id});
  if (!staff.ok()) {
    if (staff.error().Is(store::ErrNoRows)) return ErrNotADoctor;
    return Error::Wrap(staff.error(), "reading payout terms");
  }
  if (staff->Text(1) != "doctor" && !staff->Bool(2)) return ErrNotADoctor;
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutRule> versions, RulesFor(ctx, doctor_id));
  // RulesFor sorts by start day and then id, so the last version is the one that starts latest
  // and, among equal starts, the one saved last.
  PayoutRule rule = versions.empty() ? DefaultPayoutRule(timeutil::LocalDate(clock_.Now()).String())
                                     : std::move(versions.back());
  rule.doctor_id = doctor_id;
  rule.doctor_name = staff->Text(0);
  // MAX compares the days as text, which agrees with date order for YYYY-MM-DD. With no statement
  // paid the result is "", which CheckTerms takes as no lower limit on the start day.
  auto paid = on.QueryRow("SELECT COALESCE(MAX(period_to), '') FROM payout_statements WHERE doctor_id = ?",
                          {doctor_id});
  if (!paid.ok()) return Error::Wrap(paid.error(), "reading payout terms");
  rule.paid_up_to = paid->Text(0);
  return rule;
}

namespace {

bool IsPayoutKind(std::string_view key) {
  for (const PayoutCategory& c : kPayoutCategories) {
    if (c.key == key) return true;
  }
  return false;
}

// The checks of a new version, in their order; the first that fails.
Error CheckTerms(const PayoutRule& current, const PayoutRule& r) {
  // The parse comes first because the comparison after it is of plain text. A start equal to the
  // last paid day is refused too: paid up to 2025-03-31, the earliest start is 2025-04-01.
  if (!ParseDate(r.starts_on).ok() || (!current.paid_up_to.empty() && r.starts_on <= current.paid_up_to)) {
    return ErrTermsStartPaid;
  }
  if (r.period != "month" && r.period != "week" && r.period != "day") return ErrPayoutPeriod;
  // Rates are in basis points, so 3000 is 30%.
  if (r.tds_bp < 0 || r.tds_bp > 3000 || r.tds_threshold.value() < 0) return ErrPayoutFigures;
  CORV_RETURN_IF_ERROR(domain::CheckPaise(r.tds_threshold.value()));
  // One namespace for both sorts of line: item 7 becomes "item-7" and a category keeps its own
  // key, so a repeated item and a repeated category are both caught by the failed insert below.
  std::set<std::string> keys;
  for (const PayoutRuleLine& l : r.lines) {
    std::string key;
    if (l.rate_item_id) {
      if (!l.category.empty()) return ErrPayoutFigures;
      key = "item-" + std::to_string(*l.rate_item_id);
    } else {
      if (!IsPayoutKind(l.category)) return ErrPayoutKind;
      key = l.category;
    }
    if (!keys.insert(key).second) return ErrPayoutLineTwice;
    // Both figures are checked whatever the kind, so a "none" line with a share above 10000 (100%)
    // is still refused.
    if ((l.kind != "share" && l.kind != "fixed" && l.kind != "none") || l.share_bp < 0 ||
        l.share_bp > 10000 || l.fixed.value() < 0) {
      return ErrPayoutFigures;
    }
    CORV_RETURN_IF_ERROR(domain::CheckPaise(l.fixed.value()));
  }
  return Error();
}

}  // namespace

Error Payouts::SaveRule(const Ctx& ctx, int64_t doctor_id, int64_t saved_by, const PayoutRule& rule) {
  // Loading the current terms does two jobs: it refuses anyone who is not a doctor or practising,
  // and it brings the last paid day that CheckTerms measures the new start against.
  CORV_ASSIGN_OR_RETURN(PayoutRule current, Rule(ctx, doctor_id));
  CORV_RETURN_IF_ERROR(CheckTerms(current, rule));
  // Any value other than "clinic" is stored as "shared" instead of being refused. The choice
  // matters to ShareOf, which scales a percentage share up to the undiscounted price under
  // "clinic".
  const std::string discounts = rule.discounts == "clinic" ? "clinic" : "shared";
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    for (const PayoutRuleLine& l : rule.lines) {
      if (l.rate_item_id) CORV_RETURN_IF_ERROR(CheckClientID(tx, "rate_items", *l.rate_item_id, "rate item"));
    }
    // Saving adds a row even when a version with the same start exists; the higher id then sorts
    // later in RulesFor and supersedes it. A saved_by of zero or less is stored as null, which the
    // history reads back as an empty name.
    auto id = tx.InsertID(
        "INSERT INTO payout_rules (doctor_id, starts_on, salaried, discounts, period, tds_bp, tds_threshold, "
        "pan, created_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {doctor_id, rule.starts_on, rule.salaried, discounts, rule.period, rule.tds_bp,
         rule.tds_threshold.value(), text::ToUpper(text::TrimSpace(rule.pan)),
         saved_by > 0 ? store::Value(saved_by) : store::Value(), clock_.Now()});
    if (!id.ok()) return Error::Wrap(id.error(), "saving the payout terms");
    // RulesFor reads the lines back by id, so inserting them in the body's order is what preserves
    // that order.
    for (const PayoutRuleLine& l : rule.lines) {
      auto line = tx.Exec(
          "INSERT INTO payout_rule_lines (rule_id, category, rate_item_id, kind, share_bp, fixed_paise) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {*id, l.category, l.rate_item_id, l.kind, l.share_bp, l.fixed.value()});
      if (!line.ok()) return Error::Wrap(line.error(), "saving a payout rule line");
    }
    return Error();
  });
}

}  // namespace corv::service
