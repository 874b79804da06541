// Printing: the PDF documents the front desk and the pharmacy hand over
// (the 80 mm bill slip, the A4 bill or tax invoice, the token slip of a
// visit, the credit note of a refund), the day registers (the OP and
// the bill register of one day) and a doctor's payout statement.
//
// Each document is read from the database into one pdf::Receipt (or
// pdf::Register) and drawn by its layout (pdf/layouts.h); the layouts
// decide how an empty field is drawn. Every print of a bill is recorded in
// invoice_prints (copy 1, 2, 3... of that bill) before it is drawn; nothing
// else is written. Reads that only decorate a document (the default
// letterhead, the credit line, the newest discount reason and payment, the
// UPI payment QR) fall back to empty values and never fail a print.
//
// One instance is built at start and shared by every request and by the
// clinic edition's day-register files; it keeps no state between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "pdf/records/doc.h"
#include "pdf/records/receipt.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

class Billing;
class Reads;
struct PayoutStatement;

// A printed bill, slip or credit note and the patient it is about (0 for
// none), for the record-access log.
struct Printed {
  pdf::Doc doc;
  int64_t patient_id = 0;
};

// The token slip of a visit as the screen shows it: the very slip the
// token slip prints, drawn as SVG, with the bill it prints (0 and empty for
// the token-only slip) and that bill's total.
struct SlipPreview {
  int64_t invoice_id = 0;
  std::string number;
  int64_t total_paise = 0;
  std::string svg;

  // invoiceId, number, totalPaise, svg.
  void WriteJSON(json::Writer& w) const;
};

class Printing {
 public:
  Printing(std::shared_ptr<store::DB> db, std::shared_ptr<Billing> billing, std::shared_ptr<Reads> reads,
           const Clock& clock = Clock::System());

  // The bill on A4 when paper is exactly "a4", else on the 80 mm slip (with
  // the payment QR of what the bill or its visit still owes, when the
  // clinic has a UPI ID). The print is recorded first: a bill that does not
  // exist is not found and records nothing; a failed record ("recording
  // the print: <cause>") draws nothing. Prints of one bill at once take
  // consecutive copy numbers. staff_id 0 records no printer.
  Result<Printed> Invoice(const Ctx& ctx, int64_t bill_id, std::string_view paper, int64_t staff_id);
  // The 80 mm slip of the visit's newest paid bill (one more copy of it),
  // or without one the token-only slip, carrying the QR of the visit's
  // newest bill still to be paid and dated when the visit arrived. Not
  // found when there is no such visit.
  Result<Printed> TokenSlip(const Ctx& ctx, int64_t visit_id, int64_t staff_id);
  // The same slip for the screen, from the same reads; no print is
  // recorded.
  Result<SlipPreview> TokenSlipPreview(const Ctx& ctx, int64_t visit_id);
  // The credit note of a refund on A4 ("a4") or the slip; nothing is
  // recorded. Not found when there is no such refund.
  Result<Printed> CreditNote(const Ctx& ctx, int64_t refund_id, std::string_view paper);

  // The OP register of the day: the day's visits that are not cancelled,
  // casualty first, each with what its bills came to and what was paid.
  Result<pdf::Doc> OPRegister(const Ctx& ctx, const Date& day, std::string_view preparer);
  // The bill register of the day: every bill raised that day (read in one
  // query, so a bill raised while it is drawn is listed once or not at
  // all), then the credit notes given that day.
  Result<pdf::Doc> BillRegister(const Ctx& ctx, const Date& day, std::string_view preparer);
  // A doctor's payout statement as a register sheet headed with its last
  // day: one row per line in the statement's order, the earned total, and
  // the tax and either the payment or what is left to pay. Fails when the
  // statement's last day does not read.
  Result<pdf::Doc> PayoutSheet(const Ctx& ctx, const PayoutStatement& statement, std::string_view preparer);

 private:
  Result<pdf::Receipt> Header(const Ctx& ctx);
  Result<pdf::Receipt> BillReceipt(const Ctx& ctx, int64_t bill_id, int64_t* patient_id);
  // What the visit's token slip prints: its newest paid bill (*bill_id)
  // with the payment QR attached, or the token-only slip (*bill_id 0).
  Result<pdf::Receipt> TokenSlipReceipt(const Ctx& ctx, int64_t visit_id, int64_t* bill_id,
                                        int64_t* patient_id);
  Result<pdf::Receipt> TokenOnly(const Ctx& ctx, int64_t visit_id, int64_t* patient_id);
  // Attaches the payment QR of what the bill, or its visit, still owes.
  void AttachBillUPI(const Ctx& ctx, pdf::Receipt& r, int64_t bill_id);
  Error RecordPrint(const Ctx& ctx, int64_t bill_id, std::string_view paper, int64_t staff_id);
  // Sets the slip's payment QR for the bill, or failing that for the
  // visit's newest bill still owed; changes nothing on any failure.
  void AttachUPI(const Ctx& ctx, pdf::Receipt& slip, int64_t bill_id, int64_t visit_id);
  Result<pdf::Receipt> RegisterHead(const Ctx& ctx, std::string_view title, const Date& day,
                                    std::string_view preparer);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Billing> billing_;
  std::shared_ptr<Reads> reads_;
  const Clock& clock_;
};

}  // namespace corv::service
