// The owner's analytics: reports computed from the day-to-day records over a
// reporting period (service/common/period.h). Read only.
//
// Analytics holds the shared database handle; one instance is built at start
// and shared by every request. Thread-safe: it keeps no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "service/common/period.h"
#include "service/reports/dashboard.h"
#include "service/reports/exemptions.h"
#include "service/reports/revenue.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// New patients of one source (a way of coming and, for doctors, camps and
// listings, the referrer).
struct ReferralSource {
  std::string kind;   // the patients' came_through
  std::string label;  // the referrer's name, else the way's label
  std::string place;  // omitted when empty
  int64_t new_patients = 0;
  int64_t visits = 0;     // their visits that were not cancelled, whenever
  int64_t came_back = 0;  // of them, back within 90 days of the first visit

  void WriteJSON(json::Writer& w) const;
};

// Patients one of the clinic's doctors sent on to a colleague.
struct InternalReferral {
  std::string from;
  std::string to;  // the colleague's name, then " · " and the speciality
  int64_t count = 0;

  void WriteJSON(json::Writer& w) const;
};

struct ReferralReport {
  Period period;
  int64_t new_patients = 0;
  std::vector<ReferralSource> sources;     // most new patients first
  std::vector<InternalReferral> internal;  // most referrals first

  // period, new, sources, internal (lists never null).
  void WriteJSON(json::Writer& w) const;
};

class Analytics {
 public:
  explicit Analytics(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}

  // Where the patients whose first visit falls in the period came from, and
  // the referrals between the clinic's doctors in the period.
  Result<ReferralReport> Referrals(const Ctx& ctx, const Period& period);

  // Money taken and kept over the period: sources net of refunds, modes,
  // doctors, tills, the pharmacy's margin and the newest 200 payments.
  // Failures name the figure being read ("reading tills: ...").
  Result<Revenue> RevenueFor(const Ctx& ctx, const Period& period);
  // The items sold within one source over the period, largest net first.
  // ErrNotFound for "other" and any unknown source.
  Result<std::vector<ItemRow>> Items(const Ctx& ctx, std::string_view source, const Period& period);
  // The bills paid in the period, one row per payment, newest first, at
  // most 200; with an item, only bills with a line of exactly that
  // description (a package's parts do not count).
  Result<std::vector<PaymentRow>> Payments(const Ctx& ctx, std::string_view item, const Period& period);
  // The period against the one of equal length before it. Days, hours and
  // weekdays are the clinic's local ones.
  Result<Dashboard> DashboardFor(const Ctx& ctx, const Period& period);
  // The newest 200 payment-gate exemptions with what their visits billed
  // and paid.
  Result<ExemptionReport> Exemptions(const Ctx& ctx);

 private:
  // The revenue report; its payments list only when with_payments.
  Result<Revenue> RevenueOf(const Ctx& ctx, const Period& period, bool with_payments);

  std::shared_ptr<store::DB> db_;
};

}  // namespace corv::service
