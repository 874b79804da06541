// The owner's performance reports: how the clinic's services did over a
// period. Read only; the queries run one after the other on the request's
// connection and nothing is cached.
//
// Performance holds the shared database handle, the clock and the analytics
// service (for the referral report); one instance is built at start and
// shared by every request. Thread-safe: it keeps no state.
#pragma once

#include <memory>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/common/period.h"
#include "service/reports/analytics.h"
#include "service/reports/services_report.h"
#include "store/db.h"

namespace corv::service {

class Performance {
 public:
  Performance(std::shared_ptr<store::DB> db, const Clock& clock, std::shared_ptr<Analytics> analytics)
      : db_(std::move(db)), clock_(clock), analytics_(std::move(analytics)) {}

  // Turnaround of lab work and radiology against the fixed targets, samples
  // and their rejections, critical calls, packages sold in the period, the
  // period's payment modes, company-account money still owed (whenever
  // billed), new patients by source, and how many of the new patients of
  // the period 90 days earlier came back.
  Result<ServicesReport> Services(const Ctx& ctx, const Period& period);

 private:
  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
  std::shared_ptr<Analytics> analytics_;
};

}  // namespace corv::service
