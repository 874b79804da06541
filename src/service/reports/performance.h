// The owner's performance reports: how the clinic's services did over a
// period. Read only; the queries run one after the other on the request's
// connection and nothing is cached.
//
// Performance holds the shared database handle, the clock, the analytics
// service (for the referral report), the appointments service (clinic hours
// and timetables) and the payouts service (the doctors' earnings; without
// it the doctors' report carries no money). One instance is built at start
// and shared by every request. Thread-safe: it keeps no state.
#pragma once

#include <memory>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/common/period.h"
#include "service/reports/analytics.h"
#include "service/reports/doctors_report.h"
#include "service/reports/services_report.h"
#include "store/db.h"

namespace corv::service {

class Appointments;
class Payouts;

class Performance {
 public:
  Performance(std::shared_ptr<store::DB> db, const Clock& clock, std::shared_ptr<Analytics> analytics,
              std::shared_ptr<Appointments> appointments, std::shared_ptr<Payouts> payouts)
      : db_(std::move(db)),
        clock_(clock),
        analytics_(std::move(analytics)),
        appointments_(std::move(appointments)),
        payouts_(std::move(payouts)) {}

  // Every active doctor or practising member (only doctor_id's when it is
  // not 0), by name: sessions planned and held after leave (days after today
  // never count), patients and new patients, capacity, no-shows, waits and,
  // for the period only, earnings; rows per speciality, clinic totals
  // against the previous period, follow-ups that came back and insights.
  Result<DoctorsReport> Doctors(const Ctx& ctx, int64_t doctor_id, const Period& period);

  // Turnaround of lab work and radiology against the fixed targets, samples
  // and their rejections, critical calls, packages sold in the period, the
  // period's payment modes, company-account money still owed (whenever
  // billed), new patients by source, and how many of the new patients of
  // the period 90 days earlier came back.
  Result<ServicesReport> Services(const Ctx& ctx, const Period& period);

 private:
  struct Pass;
  Result<Pass> DoctorsPass(const Ctx& ctx, int64_t doctor_id, const Period& period, bool with_money);

  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
  std::shared_ptr<Analytics> analytics_;
  std::shared_ptr<Appointments> appointments_;
  std::shared_ptr<Payouts> payouts_;
};

}  // namespace corv::service
