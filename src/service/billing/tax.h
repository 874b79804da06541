// The owner's tax desk: whether the clinic is registered for GST (its GSTIN,
// state code and the turnover threshold that applies to it), the GST summary
// of a period, and the three CSV files for the clinic's accountant (sales
// register, purchase register, return summary). Nothing is filed anywhere.
//
// The registration lives in the clinic row (gst_registered, gstin,
// state_code) and the setting tax.threshold_basis (services, goods or
// special; missing or empty reads as services). Bills and printed documents
// read the clinic row each time, so a change applies from the next bill.
//
// A period's bounds are its from (included) and to (excluded): a bill paid
// in it is a paid bill whose paid_at lies within them, a refund given in it
// one whose created_at does, a purchase one whose created_at does. The
// financial year runs from 1 April (local midnight) to the next 1 April.
//
// Tax holds the shared database handle and a clock; one instance serves
// every request. The summary's reads are separate queries and may see a
// bill paid between them; saving the registration writes the clinic row and
// then the setting, each on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "service/common/period.h"
#include "store/db.h"

namespace corv::json {
class Writer;
class Fields;
}  // namespace corv::json

namespace corv::service {

// An export kind other than sales-register, purchase-register and gstr
// (the return summary); a not-found error.
extern const Error ErrUnknownExport;

struct TaxRegistration {
  bool registered = false;
  std::string gstin;
  std::string state_code;
  std::string threshold_basis;

  void WriteJSON(json::Writer& w) const;
  void ReadJSON(json::Fields& f);
};

// Sales at one GST rate after the period's credit notes.
struct SlabRow {
  int rate_bp = 0;
  int64_t taxable_paise = 0;
  int64_t tax_paise = 0;
  int64_t gross_paise = 0;

  void WriteJSON(json::Writer& w) const;
};

struct TaxSummary {
  TaxRegistration registration;
  Period period;
  std::vector<SlabRow> slabs;  // by rate; a rate only refunded comes last
  int64_t output_tax_paise = 0;
  int64_t input_tax_paise = 0;
  int64_t net_tax_paise = 0;
  int64_t exempt_sales_paise = 0;
  int64_t credit_notes = 0;  // refunds at a taxed rate, once per rate they touch
  int64_t credit_note_tax_paise = 0;
  // This financial year so far.
  int64_t goods_turnover_fy_paise = 0;
  int64_t aggregate_turnover_fy_paise = 0;
  int64_t threshold_paise = 0;
  std::string threshold_basis;  // as stored, even when it is none of the three
  std::string threshold_label;
  double threshold_percent = 0;  // aggregate turnover against the threshold
  bool must_register_soon = false;

  void WriteJSON(json::Writer& w) const;
};

// The start (1 April, local midnight) and end (a year later) of the Indian
// financial year holding t.
std::pair<Time, Time> FinancialYearBounds(Time t);

class Tax {
 public:
  explicit Tax(std::shared_ptr<store::DB> db, const Clock& clock = Clock::System())
      : db_(std::move(db)), clock_(clock) {}

  // Failure: "reading the tax registration: <cause>".
  Result<TaxRegistration> Registration(const Ctx& ctx);
  // Stores the values as they come (nothing is checked). Not registered
  // empties the GSTIN and state code; an empty basis leaves the setting as
  // it is. Failures: "saving the tax registration: <cause>", then "saving
  // the threshold basis: <cause>" (the clinic row keeps what was saved).
  Error SetRegistration(const Ctx& ctx, bool registered, std::string_view gstin, std::string_view state_code,
                        std::string_view basis);
  Result<TaxSummary> Summary(const Ctx& ctx, const Period& period);

  // Each writes one CSV file to out through the formula guard, amounts as
  // Paise prints them, and flushes what was written on every way out. An
  // error means the file is incomplete. The sales register dates a bill by
  // the clinic's clock with its offset (2026-12-18T00:03:32+05:30), so a
  // bill paid just after local midnight reads as the day it was paid.
  Error ExportSalesRegister(const Ctx& ctx, std::ostream& out, const Period& period);
  Error ExportPurchaseRegister(const Ctx& ctx, std::ostream& out, const Period& period);
  Error ExportReturnSummary(const Ctx& ctx, std::ostream& out, const Period& period);
  // The export of that kind: sales-register, purchase-register or gstr;
  // ErrUnknownExport, with nothing written, for any other.
  Error Export(const Ctx& ctx, std::ostream& out, std::string_view kind, const Period& period);

 private:
  std::shared_ptr<store::DB> db_;
  const Clock& clock_;
};

}  // namespace corv::service
