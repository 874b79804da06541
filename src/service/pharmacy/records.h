// The pharmacy's records as the routes read and answer them: a batch in the
// stock list, a goods receipt, a dispense, a prescribed line in the
// counter's queue, a catalogue entry and its form, a supplier, and the
// stock-movement log.
//
// Plain values; thread-compatible. WriteJSON leaves out the keys its comment
// marks as omitted when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "service/billing/payment.h"
#include "store/db.h"

namespace corv::service {

// What names and taxes a medicine in the stock list and the catalogue.
struct MedicineLabel {
  std::string name;
  std::string generic;  // omitted when empty
  int pack_size = 1;
  std::string pack_unit;
  std::string hsn;      // omitted when empty; blank unless GST-registered
  int gst_rate_bp = 0;  // 0 unless GST-registered

  // From six columns starting at first: name, generic, pack_size,
  // pack_unit, hsn, gst_rate_bp.
  void Read(const store::Row& r, size_t first, bool gst_registered);
  // name, generic, packSize, packUnit, hsn, gstRateBp (no braces).
  void WriteFields(json::Writer& w) const;
};

// One batch of an active medicine in the stock list.
struct StockRow {
  int64_t medicine_id = 0;
  int64_t batch_id = 0;
  MedicineLabel label;
  std::string batch;
  std::string expiry;  // YYYY-MM
  int64_t qty = 0;
  int64_t reorder_level = 0;
  int64_t mrp_paise = 0;   // the batch's own MRP
  int64_t cost_paise = 0;  // the batch's cost
  bool schedule_h = false;
  bool consumable = false;
  bool low_stock = false;  // the reorder level is at or above this batch's qty
  bool expiring = false;   // expires this month or within three months
  bool expired = false;    // expired before this month

  void WriteJSON(json::Writer& w) const;
};

// One line of a goods receipt: per-unit cost and MRP, the line's input tax.
struct PurchaseLine {
  int64_t medicine_id = 0;
  std::string batch;
  std::string expiry;  // YYYY-MM
  int qty = 0;
  int64_t cost_paise = 0;
  int64_t mrp_paise = 0;
  int64_t tax_paise = 0;
};

// A goods receipt as asked for: supplierId, invoiceNo, invoiceDate,
// onCredit, lines (medicineId, batch, expiry, qty, costPaise, mrpPaise,
// taxPaise).
struct PurchaseRequest {
  int64_t supplier_id = 0;
  std::string invoice_no;
  std::string invoice_date;
  bool on_credit = false;
  std::vector<PurchaseLine> lines;

  void Read(json::Fields& f);
};

// One line handed over: batch 0 lets the system choose, prescription 0 for
// a line no doctor wrote.
struct DispenseLine {
  int64_t medicine_id = 0;
  int64_t batch_id = 0;
  int qty = 0;
  int64_t prescription_id = 0;
  bool substituted = false;
};

// A dispense as asked for: patientId, visitId (null for none), lines
// (medicineId, batchId, qty, prescriptionId, substituted), payment, settle,
// walkIn.
struct DispenseRequest {
  int64_t patient_id = 0;
  std::optional<int64_t> visit_id;
  std::vector<DispenseLine> lines;
  PaymentRequest payment;
  bool settle = false;
  bool walk_in = false;

  void Read(json::Fields& f);
};

// A pharmacy bill paid at the reception whose medicine waits on the shelf
// for the pharmacist to hand over.
struct HandOverBill {
  int64_t invoice_id = 0;
  std::string number;
  std::string patient_name;
  std::optional<std::string> token;  // omitted when absent
  std::string paid_at;               // RFC 3339 UTC
  std::vector<std::string> lines;    // "<medicine> × <qty>", by bill line

  void WriteJSON(json::Writer& w) const;
};

// A work order released to the pharmacy, waiting to be handed over.
struct OrderToHandOver {
  int64_t order_id = 0;
  int64_t visit_id = 0;
  std::optional<std::string> token;  // omitted when absent
  std::string token_date;            // YYYY-MM-DD of a visit of an earlier day; omitted for today's
  std::string patient_name;
  std::string description;
  int64_t qty = 1;                             // the units to hand over (OrderUnitsToHandOver)
  std::optional<std::string> ordered_by;       // who billed it; omitted when none
  std::string status;                          // in_queue or in_progress
  std::string released_at;                     // RFC 3339 UTC
  std::optional<int64_t> matched_medicine_id;  // the medicine of its name; omitted when none
  std::string matched_name;                    // that medicine's name; omitted when none

  // orderId, visitId, token, tokenDate, patientName, description, qty,
  // orderedBy, status, releasedAt, matchedMedicineId, matchedName.
  void WriteJSON(json::Writer& w) const;
};

// One piece of the counter's finished work of the day: the medicine of one
// bill handed over (at the counter when it was paid there, or once paid at
// the reception), or a pharmacy order marked done. Written in the form
// every completed-work list takes.
struct FinishedWork {
  int64_t invoice_id = 0;  // the bill handed over; 0 (omitted) for an order
  int64_t order_id = 0;    // the order done; 0 (omitted) for a bill
  std::optional<std::string> token;  // omitted when absent
  std::string patient_name;
  std::string age_sex;
  std::string description;            // "<medicine> × <qty>, …" by bill line, or the order's
  std::string notes;                  // the bill's number, or the order's notes
  std::optional<std::string> doctor;  // who prescribed or ordered; omitted when none
  std::string done_by;
  Time done_at;

  // invoiceId or orderId, token, patientName, ageSex, description, notes,
  // doctor, allergies (who did it, as every completed list names it),
  // orderedAt (when it was done, RFC 3339 UTC).
  void WriteJSON(json::Writer& w) const;
};

// One prescribed line of today's queue.
struct PrescriptionRow {
  int64_t prescription_id = 0;
  int64_t visit_id = 0;
  int64_t patient_id = 0;
  std::optional<std::string> token;  // omitted when absent
  std::string patient_name;
  std::optional<std::string> doctor;  // omitted when absent
  std::string drug;
  std::string dose;
  std::string frequency;
  std::optional<int64_t> days;                 // omitted when absent
  std::optional<int64_t> matched_medicine_id;  // omitted when absent
  int64_t mrp_paise = 0;                       // the matched medicine's catalogue MRP, 0 without one
  bool dispensed = false;
  bool billed = false;  // held on a raised bill that is still to be paid; handed over when it is
  // YYYY-MM-DD of a line of the day before still to be dispensed; empty
  // (omitted) for today's lines.
  std::string token_date;

  void WriteJSON(json::Writer& w) const;
};

// A catalogue entry; in_stock sums all its batches, expired ones included.
struct Medicine {
  int64_t id = 0;
  MedicineLabel label;
  int64_t mrp_paise = 0;
  int64_t reorder_level = 0;
  bool schedule_h = false;
  bool consumable = false;
  int64_t in_stock = 0;

  // medicineId, name, generic, packSize, packUnit, hsn, gstRateBp,
  // mrpPaise, reorderLevel, scheduleH, isConsumable, inStock.
  void WriteJSON(json::Writer& w) const;
  // The form: id (0 or absent for a new one) and the same fields without
  // inStock.
  void Read(json::Fields& f);
};

// A supplier; the form has the same fields (id 0 or absent for a new one).
struct Supplier {
  int64_t id = 0;
  std::string name;
  std::string gstin;  // omitted when empty
  std::string phone;  // omitted when empty

  void WriteJSON(json::Writer& w) const;
  void Read(json::Fields& f);
};

// One row of the stock-movement log.
struct Movement {
  int64_t id = 0;
  Time when{};
  int64_t delta = 0;
  std::string reason;
  std::string note;         // omitted when empty
  std::string item;         // the medicine's name
  std::string batch;        // omitted when empty
  std::string by;           // "the system" without a known creator
  int64_t value_paise = 0;  // delta × the batch's cost

  void WriteJSON(json::Writer& w) const;
};

// The newest movements with what their adjustments wrote off.
struct MovementLog {
  std::vector<Movement> movements;
  int64_t adjustments = 0;        // adjustment rows among them
  int64_t written_off_paise = 0;  // minus the value of their negative adjustments

  // movements, adjustments, writtenOffPaise.
  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::service
