// Payouts: statements, the month view, payments and the bills behind a line.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "base/json.h"
#include "base/text.h"
#include "service/common/errors.h"
#include "service/payouts/payouts.h"
#include "service/payouts/work.h"

namespace corv::service {

namespace {

// The statement period that holds a day.
struct StatementPeriod {
  // The kind of period after any change of terms; first and last are both inclusive and may span
  // less than a whole month or week.
  std::string period;  // month, week or day
  Date first, last;
};

// The period of the version in force on the day (the first version's
// before any starts), cut where a change of terms changes the kind of
// period: the old period ends the day before the change and the new one
// starts on it. The periods of a doctor's statements therefore never share
// a day, and no piece of work is in two statements.
StatementPeriod StatementPeriodOf(const std::vector<PayoutRule>& versions, const Date& day) {
  // The runs of days under one kind of period: where each starts (none for
  // the first) and its period. A version with the same start as the next is
  // never in force and starts no run.
  struct Run {
    std::optional<Date> from;
    std::string period;
  };
  // Needs at least one version, which callers must ensure. The first run has no start, so days
  // before any terms began fall into it.
  std::vector<Run> runs{{std::nullopt, versions.front().period}};
  for (size_t i = 0; i < versions.size(); ++i) {
    if (i + 1 < versions.size() && versions[i + 1].starts_on == versions[i].starts_on) continue;
    // A version that keeps the kind of period starts no run, so a change of rates alone does not
    // split a statement; PricingOf still prices each piece of work by the version of its own day.
    if (versions[i].period == runs.back().period) continue;
    if (auto from = ParseDate(versions[i].starts_on); from.ok()) runs.push_back({*from, versions[i].period});
  }
  // Runs are in order of start, so this stops at the last one that starts on or before the day.
  size_t at = 0;
  while (at + 1 < runs.size() && *runs[at + 1].from <= day) ++at;
  StatementPeriod p;
  p.period = runs[at].period;
  // The whole period is worked out first and then trimmed to its run. With months changing to
  // weeks on Wednesday 12 March 2025, 5 March gives 1 to 31 March trimmed to 1 to 11 March, and 12
  // March gives 10 to 16 March trimmed to 12 to 16 March.
  std::tie(p.first, p.last) = PayoutPeriodOf(p.period, day);
  if (runs[at].from && p.first < *runs[at].from) p.first = *runs[at].from;
  if (at + 1 < runs.size()) p.last = std::min(p.last, runs[at + 1].from->Add(0, 0, -1));
  return p;
}

// x rounded to the nearest multiple of 10000 and divided by it, halves away
// from zero.
int64_t RoundedBp(int64_t x) {
  // Division truncates toward zero and the remainder takes the sign of x, hence a test for each
  // sign: 25000 gives 2 remainder 5000 and so 3, and -25000 gives -3.
  const int64_t q = x / 10000, r = x % 10000;
  if (r >= 5000) return q + 1;
  if (r <= -5000) return q - 1;
  return q;
}

}  // namespace

Result<PayoutStatement> Payouts::StatementFor(const Ctx& ctx, int64_t doctor_id, const Date& day) {
  auto staff = db_->QueryRow(ctx, "SELECT name, speciality FROM staff WHERE id = ?", {doctor_id});
  if (!staff.ok()) {
    if (staff.error().Is(store::ErrNoRows)) return NotFound("staff member " + std::to_string(doctor_id));
    return Error::Wrap(staff.error(), "reading what a doctor earned");
  }
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutRule> versions, RulesFor(ctx, doctor_id));
  // Must come before StatementOf, which reads the first version without checking that there is
  // one.
  if (versions.empty()) return ErrNoPayoutTerms;
  return StatementOf(ctx, doctor_id, staff->Text(0), staff->Text(1), versions, day);
}

// Looks for a paid statement by doctor and first day and returns it as stored. Otherwise it prices
// the period's work row by row, groups it into lines by LineKeyOf, and works out tax from the
// year's earlier paid statements.
Result<PayoutStatement> Payouts::StatementOf(const Ctx& ctx, int64_t doctor_id, const std::string& name,
                                             const std::string& speciality,
                                             const std::vector<PayoutRule>& versions, const Date& day) {
  PayoutStatement s;
  s.doctor_id = doctor_id;
  s.doctor_name = name;
  s.speciality = speciality;
  const auto [period, first, last] = StatementPeriodOf(versions, day);
  s.period = period;
  s.from = first.String();
  s.to = last.String();
  s.label = PayoutPeriodLabel(s.period, first, last);
  // Still open at the exact midnight after the last day: a statement to 31 March closes just after
  // 1 April 00:00.
  s.open = !(clock_.Now() > timeutil::LocalMidnight(last.Add(0, 0, 1)));

  auto on = db_->On(ctx);
  // The first day identifies the statement, while its last day and label come from the terms. The
  // two agree because CheckTerms refuses a version starting on or before the last paid day, so a
  // paid period's bounds stay put.
  auto stored = on.Query(
      "SELECT ps.earned_paise, ps.tds_paise, ps.lines, ps.paid_on, ps.mode, ps.reference, COALESCE(b.name, "
      "''), "
      "ps.paid_paise, ps.tds_note FROM payout_statements ps LEFT JOIN staff b ON b.id = ps.paid_by "
      "WHERE ps.doctor_id = ? AND ps.period_from = ?",
      {doctor_id, s.from});
  if (!stored.ok()) return Error::Wrap(stored.error(), "reading what a doctor earned");
  if (!stored->empty()) {
    const store::Row& row = (*stored)[0];
    s.earned = domain::Paise(row.Int(0));
    s.tds = domain::Paise(row.Int(1));
    s.tds_note = row.Text(8);  // empty on statements paid before the note was kept
    // If the stored lines do not parse as an array, the statement is returned without lines but
    // with its stored totals.
    if (auto lines = json::Value::Parse(row.Text(2)); lines.ok() && lines->is_array()) {
      for (const json::Value& l : lines->items()) s.lines.push_back(StatementLine::FromJSON(l));
    }
    s.paid = PaidInfo{row.Text(3), row.Text(4), row.Text(5), row.Text(6), domain::Paise(row.Int(7))};
    s.open = false;
    return s;
  }

  CORV_ASSIGN_OR_RETURN(std::vector<PayoutWork> work, Earnings(ctx, doctor_id, first, last));
  // Holds positions in s.lines rather than pointers, since the vector may move its elements as it
  // grows. The positions are valid only until the sort below.
  std::map<std::string, size_t> at;
  int64_t discounts = 0, earned = 0;
  for (const PayoutWork& w : work) {
    const Pricing p = PricingOf(versions, w);
    // Work with no matching rule, or one of kind "none", stays out of the lines, the collected
    // money and the discounts.
    if (p.line == nullptr) continue;
    LineKey k = LineKeyOf(*p.version, *p.line, w);
    auto [it, fresh] = at.emplace(k.key, s.lines.size());
    if (fresh) s.lines.push_back({k.key, k.label, k.basis, 0, {}, {}, w.refund});
    StatementLine& line = s.lines[it->second];
    // Refunds have their own key and so their own line, which keeps count 0. Discounts come from
    // billed rows alone: a gross of 100000 billed at 90000 adds 10000.
    if (!w.refund) {
      ++line.count;
      discounts += w.gross - w.amount;
    }
    // The share is cut to whole paise per row and then summed. Bills does the same, so its rows
    // add up to the line's share for the same work.
    const int64_t share = ShareOf(*p.version, *p.line, w);
    line.collected = domain::Paise(line.collected.value() + w.money);
    line.share = domain::Paise(line.share.value() + share);
    earned += share;
  }
  std::stable_sort(s.lines.begin(), s.lines.end(), [](const StatementLine& a, const StatementLine& b) {
    // Earnings go before deductions. Refund rows carry negative money, so among deductions the
    // share nearest zero comes first.
    if (a.deduction != b.deduction) return !a.deduction;
    return a.share > b.share;
  });
  s.earned = domain::Paise(earned);
  s.discounts = domain::Paise(discounts);

  // Tax at source over the financial year up to this statement. A statement
  // is in the year of its last day, so a week that straddles 1 April counts
  // in the year it ends in, for this statement and for the later ones.
  const PayoutRule* taxed = VersionOn(versions, s.to);
  // Reached for a period that ends before the first version starts; StatementPeriodOf uses the
  // first version there as well.
  if (taxed == nullptr) taxed = &versions.front();
  // A last day of 3 April 2025 gives 2025-04-01; one of 31 March 2025 gives 2024-04-01.
  const std::string year_start = Date{last.month >= 4 ? last.year : last.year - 1, 4, 1}.String();
  // Sums paid statements only, as unpaid ones have no row. The bound on period_from leaves out
  // later periods that were paid before this one.
  auto earlier = on.QueryRow(
      "SELECT COALESCE(SUM(earned_paise), 0), COALESCE(SUM(tds_paise), 0) FROM payout_statements "
      "WHERE doctor_id = ? AND period_to >= ? AND period_from < ?",
      {doctor_id, year_start, s.from});
  if (!earlier.ok()) return Error::Wrap(earlier.error(), "reading what a doctor earned");
  const int64_t earlier_earned = earlier->Int(0), earlier_tax = earlier->Int(1);
  const bool no_pan = text::TrimSpace(taxed->pan).empty();
  int64_t rate = taxed->tds_bp;
  // A missing PAN replaces the rate in the terms, but terms with rate 0 still deduct nothing.
  if (no_pan && rate > 0) rate = 2000;
  // The threshold must be exceeded, not just reached, and a period whose refunds cancel its
  // earnings has no tax taken.
  if (rate > 0 && taxed->tds_threshold.value() < earlier_earned + earned && earned > 0) {
    // Tax is due on the whole year so far, less what was already deducted. At 1000 basis points
    // and a threshold of 5000000, untaxed earlier earnings of 4000000 plus 2000000 now give 600000
    // - 0 = 600000. Rounding the running total keeps rounding differences from piling up.
    const int64_t tax = RoundedBp((earlier_earned + earned) * rate) - earlier_tax;
    // After a cut in the rate, the earlier tax can exceed what the year now calls for; the floor
    // makes that zero instead of a negative deduction.
    s.tds = domain::Paise(std::max<int64_t>(tax, 0));
    s.tds_note = "TDS " + PercentText(rate) + "% \xC2\xB7 194J";
    if (no_pan) s.tds_note += " \xC2\xB7 no PAN, so 20%";
    if (earlier_tax == 0 && earlier_earned > 0) {
      s.tds_note += " \xC2\xB7 includes this year's earlier payments, now past the threshold";
    }
  }
  // Goes negative when refunds outweigh earnings; MarkPaid then refuses to pay it.
  s.to_pay = domain::Paise(s.earned.value() - s.tds.value());
  return s;
}

Result<std::vector<PayoutRow>> Payouts::Month(const Ctx& ctx, const Date& any_day) {
  const Date first{any_day.year, any_day.month, 1};
  const Date next = first.Add(0, 1, 0);
  const Date last = next.Add(0, 0, -1);
  auto doctors = db_->Query(ctx,
                            "SELECT s.id, s.name, s.speciality FROM staff s WHERE EXISTS "
                            "(SELECT 1 FROM payout_rules r WHERE r.doctor_id = s.id) ORDER BY s.name, s.id");
  if (!doctors.ok()) return Error::Wrap(doctors.error(), "listing consultants");
  std::vector<PayoutRow> out;
  for (const store::Row& d : *doctors) {
    PayoutRow row;
    row.doctor_id = d.Int(0);
    row.name = d.Text(1);
    row.speciality = d.Text(2);
    CORV_ASSIGN_OR_RETURN(std::vector<PayoutRule> versions, RulesFor(ctx, row.doctor_id));
    const PayoutRule* in_force = VersionOn(versions, last.String());
    // Skips a doctor whose first terms start after this month.
    if (in_force == nullptr) continue;
    row.salaried = in_force->salaried;
    row.period = in_force->period;
    if (!row.salaried) {
      // Walks from statement to statement, from the one holding the 1st. For March 2025 in weeks
      // that is 24 February to 2 March, and the last is 31 March to 6 April, so a week across two
      // months appears in both and counts in both rows' totals.
      for (Date day = first; day < next;) {
        CORV_ASSIGN_OR_RETURN(PayoutStatement s,
                              StatementOf(ctx, row.doctor_id, row.name, row.speciality, versions, day));
        row.to_pay = domain::Paise(row.to_pay.value() + s.to_pay.value());
        if (s.paid) row.paid = domain::Paise(row.paid.value() + s.paid->amount.value());
        CORV_ASSIGN_OR_RETURN(Date to, ParseDate(s.to));
        // A statement ends on or after the day it was asked for, so each step moves forward and
        // the loop ends.
        day = to.Add(0, 0, 1);
        // Unpaid weeks and days that earned nothing are left out, while a month is listed even
        // when empty. The totals are added above because the statement is moved away here.
        if (s.paid || s.earned.value() != 0 || s.period == "month") row.statements.push_back(std::move(s));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<PayoutStatement> Payouts::MarkPaid(const Ctx& ctx, int64_t doctor_id, int64_t paid_by,
                                          std::string_view from, std::string_view mode,
                                          std::string_view reference, std::string_view paid_on) {
  auto day = ParseDate(from);
  if (!day.ok()) return NotFound("a statement from " + text::Quote(from));
  if (mode != "cash" && mode != "upi" && mode != "bank" && mode != "cheque") return ErrPayoutMode;
  std::string on_day(paid_on);
  if (!ParseDate(on_day).ok()) on_day = timeutil::LocalDate(clock_.Now()).String();

  // The amount is worked out afresh here, not taken from the caller. Any day within the period
  // finds the same statement.
  CORV_ASSIGN_OR_RETURN(PayoutStatement s, StatementFor(ctx, doctor_id, *day));
  if (s.paid) return ErrStatementPaid;
  if (s.open) return ErrStatementOpen;
  // Catches a negative balance as well as zero.
  if (s.to_pay.value() <= 0) return ErrNoPayoutDue;

  // Uses the writer that StatementLine::FromJSON mirrors, so the stored lines can be read back as
  // they were at payment.
  json::Writer lines;
  lines.BeginArray();
  for (const StatementLine& l : s.lines) l.WriteJSON(lines);
  lines.EndArray();
  auto id = db_->InsertID(
      ctx,
      "INSERT INTO payout_statements (doctor_id, period_from, period_to, earned_paise, tds_paise, "
      "tds_note, paid_paise, "
      "mode, reference, paid_on, lines, paid_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {doctor_id, s.from, s.to, s.earned.value(), s.tds.value(), s.tds_note, s.to_pay.value(), mode,
       text::TrimSpace(reference), on_day, lines.str(), paid_by > 0 ? store::Value(paid_by) : store::Value(),
       clock_.Now()});
  if (!id.ok()) {
    // Two payments at once can both pass the s.paid check above; the unique index on doctor and
    // first day lets one insert through, and the other ends here with the same answer as a late
    // request.
    if (id.error().Is(store::ErrUniqueViolation)) return ErrStatementPaid;
    return Error::Wrap(id.error(), "recording the payout");
  }
  // Read again so that the reply comes from the stored row, with the payer's name and nothing left
  // to pay.
  return StatementFor(ctx, doctor_id, *day);
}

Result<std::vector<EarningBill>> Payouts::Bills(const Ctx& ctx, int64_t doctor_id, const Date& day,
                                                std::string_view key) {
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutRule> versions, RulesFor(ctx, doctor_id));
  if (versions.empty()) return ErrNoPayoutTerms;
  const auto [period, first, last] = StatementPeriodOf(versions, day);
  // Worked out from the bills even when the statement is paid, so a later refund or change to a
  // bill shows here but not in the stored lines.
  CORV_ASSIGN_OR_RETURN(std::vector<PayoutWork> work, Earnings(ctx, doctor_id, first, last));
  // Earnings returns bill rows followed by refund rows; this merges them by time, and being stable
  // it keeps a bill ahead of a refund at the same instant.
  std::stable_sort(work.begin(), work.end(),
                   [](const PayoutWork& a, const PayoutWork& b) { return a.when < b.when; });
  std::vector<EarningBill> out;
  for (const PayoutWork& w : work) {
    const Pricing p = PricingOf(versions, w);
    // Rebuilds the key as StatementOf does. It holds the label and basis text, so a change in the
    // wording of either stops keys from older paid statements matching.
    if (p.line == nullptr || LineKeyOf(*p.version, *p.line, w).key != key) continue;
    out.push_back({w.invoice_id, w.number, w.patient, timeutil::RFC3339UTC(w.when),
                   w.description, domain::Paise(w.money), domain::Paise(ShareOf(*p.version, *p.line, w))});
  }
  return out;
}

}  // namespace corv::service
