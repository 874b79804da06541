// Payouts: doctors' payout terms, what their work earned, their statements
// and the payments of those statements.
//
// Terms are dated versions (terms.h), added and never changed. Earnings are
// worked out from what was collected: every paid bill line (each part of a
// package line on its own) attributed to the doctor, counted when the bill
// was paid (a bill on a company account when the company settled its
// month), less what was refunded on such lines, each priced by the version
// in force on the day it counted. A statement covers one period of the
// doctor's terms (a month, a Monday-to-Sunday week or a day, cut short
// where a change of terms changes the kind of period, so that no two
// statements share a day); it can be paid once its period is over, and
// paying stores it exactly as paid, after which it is read back as stored
// and no version may start on or before its last day. Tax is deducted at source once the financial year's earnings
// pass the terms' threshold.
//
// Payouts holds the shared database handle and the hub (it publishes
// nothing). One instance serves every request; it keeps no state. Reads are
// single queries one after the other; a payment is one insert guarded by
// the unique (doctor, first day) index; a save of terms is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "realtime/hub.h"
#include "service/payouts/statement.h"
#include "service/payouts/terms.h"
#include "store/db.h"

namespace corv::service {

struct PayoutWork;

// "a change of terms starts after the last statement already paid"
extern const Error ErrTermsStartPaid;
// "a statement is made each month, each week, or each day"
extern const Error ErrPayoutPeriod;
// "a share is up to 100%, a fixed fee is not negative, and each kind of work has one rule"
extern const Error ErrPayoutFigures;
// "that is not a kind of work a payout rule covers"
extern const Error ErrPayoutKind;
// "an item has one rule"
extern const Error ErrPayoutLineTwice;
// "this doctor has no payout terms yet"
extern const Error ErrNoPayoutTerms;
// "a payout is made by cash, UPI, bank transfer or cheque"
extern const Error ErrPayoutMode;
// "that statement is already paid"
extern const Error ErrStatementPaid;
// "a statement is paid once its period is over"
extern const Error ErrStatementOpen;
// "there is nothing to pay on that statement"
extern const Error ErrNoPayoutDue;

// The first and last day of the period (month, week or day; anything else a
// month) that holds the day.
std::pair<Date, Date> PayoutPeriodOf(std::string_view period, const Date& day);
// "Tue 4 Mar 2025", "3 Mar – 9 Mar 2025" or "March 2025".
std::string PayoutPeriodLabel(std::string_view period, const Date& first, const Date& last);

class Payouts {
 public:
  Payouts(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
          const Clock& clock = Clock::System());

  // The terms the owner edits: the doctor's newest version (even one that
  // starts later), or the default terms when none is stored, with the name,
  // the history and the last paid day. Refused with ErrNotADoctor for a
  // staff member who is neither a doctor nor practising, or no such one.
  Result<PayoutRule> Rule(const Ctx& ctx, int64_t doctor_id);
  // Adds a version of the doctor's terms saved by saved_by, after the
  // checks of the terms (the fixed errors above); the lines are stored in
  // the body's order. Nothing is stored when a check fails.
  Error SaveRule(const Ctx& ctx, int64_t doctor_id, int64_t saved_by, const PayoutRule& rule);

  // What the doctor's work brought in from `from` up to `to` (local days
  // from the day of `from` through the day before `to`), and the doctor's
  // share of it under the terms in force on each day. Failure: "reading
  // what a doctor earned: <cause>" or "reading payout terms: <cause>".
  Result<Earned> EarnedBetween(const Ctx& ctx, int64_t doctor_id, Time from, Time to);

  // The statement of the doctor's period that holds the day: as stored once
  // paid, else worked out from the bills as they stand. Not found for no
  // such staff member; ErrNoPayoutTerms without any version.
  Result<PayoutStatement> StatementFor(const Ctx& ctx, int64_t doctor_id, const Date& day);
  // Every doctor with terms in force on the month's last day, by name, with
  // the statements of the month (a salaried doctor none).
  Result<std::vector<PayoutRow>> Month(const Ctx& ctx, const Date& any_day);
  // Pays the statement of the period that holds `from` (YYYY-MM-DD; else
  // not found) and answers it as stored. paid_on that is not a date is
  // today. Refused with ErrPayoutMode, ErrStatementPaid, ErrStatementOpen
  // or ErrNoPayoutDue.
  Result<PayoutStatement> MarkPaid(const Ctx& ctx, int64_t doctor_id, int64_t paid_by, std::string_view from,
                                   std::string_view mode, std::string_view reference,
                                   std::string_view paid_on);
  // The bills and credit notes of the period holding the day whose work
  // makes the statement line of that key, earliest first, as they stand.
  Result<std::vector<EarningBill>> Bills(const Ctx& ctx, int64_t doctor_id, const Date& day,
                                         std::string_view key);

 private:
  Result<std::vector<PayoutRule>> RulesFor(const Ctx& ctx, int64_t doctor_id);
  Result<std::vector<PayoutWork>> Earnings(const Ctx& ctx, int64_t doctor_id, const Date& first,
                                           const Date& last);
  Result<PayoutStatement> StatementOf(const Ctx& ctx, int64_t doctor_id, const std::string& name,
                                      const std::string& speciality, const std::vector<PayoutRule>& versions,
                                      const Date& day);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  const Clock& clock_;
};

}  // namespace corv::service
