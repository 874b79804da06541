// Printing's bills, token slips and credit notes (the registers are in
// registers.cpp).
#include "service/billing/printing.h"

#include "base/json.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "pdf/layouts.h"
#include "service/billing/billing.h"
#include "service/branding/branding.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "store/settings.h"

namespace corv::service {

namespace {

// Set by BillReceipt for every status other than paid; CreditNote later replaces the whole note,
// so it does not reach a credit note.
constexpr char kNotSettled[] = "This bill is not yet settled.";
constexpr char kRupee[] = "\xE2\x82\xB9";

}  // namespace

// The clock is held by reference, so whatever is passed in must outlive this object.
Printing::Printing(std::shared_ptr<store::DB> db, std::shared_ptr<Billing> billing,
                   std::shared_ptr<Reads> reads, const Clock& clock)
    : db_(std::move(db)), billing_(std::move(billing)), reads_(std::move(reads)), clock_(clock) {}

// Builds the part that bills, token slips and credit notes share. Only the clinic row is required;
// the letterhead and the credit line are optional, and a failed read of either leaves the value
// already in place.
Result<pdf::Receipt> Printing::Header(const Ctx& ctx) {
  pdf::Receipt r;
  r.credit_line = branding::kDefaultCreditLine;
  auto on = db_->On(ctx);
  auto clinic = on.QueryRow("SELECT name, address, phone, gst_registered, gstin FROM clinic WHERE id = 1");
  if (!clinic.ok()) return Error::Wrap(clinic.error(), "reading the clinic");
  r.clinic_name = clinic->Text(0);
  // Left empty for a clinic that is not GST registered, which lets BillReceipt test for
  // registration just by looking at whether gstin is empty.
  r.gstin = clinic->Bool(3) ? clinic->Text(4) : "";

  std::string lh_name, lh_subtitle;
  auto lh = on.QueryRow(
      "SELECT clinic_name, subtitle, registration_no FROM letterheads WHERE is_default = 1 ORDER BY id LIMIT "
      "1");
  if (lh.ok()) {
    lh_name = lh->Text(0);
    lh_subtitle = lh->Text(1);
    r.registration = lh->Text(2);
  }
  // A letterhead name of nothing but spaces counts as missing and the clinic's own name stays.
  if (!text::TrimSpace(lh_name).empty()) r.clinic_name = lh_name;
  r.phone = clinic->Text(2);
  r.subtitle = text::TrimSpace(lh_subtitle);
  // Without a usable letterhead subtitle the clinic's address takes its place under the name.
  if (r.subtitle.empty()) r.subtitle = text::TrimSpace(clinic->Text(1));

  if (auto set = store::ReadSettings(on, {"branding.credit_line"}); set.ok()) {
    const std::string& line = set->Get("branding.credit_line");
    if (!text::TrimSpace(line).empty()) r.credit_line = line;
  }
  return r;
}

// Gathers a whole bill in steps: header, bill row, lines, package contents, then discount, refunds
// and payment. CreditNote starts from this same receipt, so a field added here also appears on
// credit notes unless it is reset there.
Result<pdf::Receipt> Printing::BillReceipt(const Ctx& ctx, int64_t bill_id, int64_t* patient_id) {
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, Header(ctx));
  auto on = db_->On(ctx);
  auto bill = on.QueryRow(
      "SELECT i.number, i.status, i.till, i.subtotal_paise, i.discount_paise, i.total_paise, i.paid_at, "
      "p.name, p.code, p.age_years, p.sex, p.address, p.phone, v.token, COALESCE(d.name, ''), "
      "COALESCE(d.qualifications, ''), COALESCE(d.council_reg_no, ''), i.patient_id "
      "FROM invoices i JOIN patients p ON p.id = i.patient_id LEFT JOIN visits v ON v.id = i.visit_id "
      "LEFT JOIN staff d ON d.id = v.doctor_id WHERE i.id = ?",
      {bill_id});
  if (!bill.ok()) {
    if (bill.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
    return Error::Wrap(bill.error(), "reading the bill");
  }
  r.number = bill->Text(0);
  const std::string status = bill->Text(1), till = bill->Text(2);
  r.subtotal = domain::Paise(bill->Int(3));
  r.discount = domain::Paise(bill->Int(4));
  r.total = domain::Paise(bill->Int(5));
  // A bill with no payment time is dated at the moment of reading, so its date can differ between
  // two prints.
  r.issued_at = bill->Instant(6).value_or(clock_.Now());
  r.patient_name = bill->Text(7);
  r.patient_code = bill->Text(8);
  const std::optional<int64_t> age = bill->OptInt(9);
  r.sex = bill->Text(10);
  // An unknown age becomes 0 here, while AgeSex is given the optional itself and can still tell
  // unknown from a newborn.
  r.age = age.value_or(0);
  r.age_sex = AgeSex(age, r.sex);
  r.address = bill->Text(11);
  r.patient_phone = bill->Text(12);
  r.token = bill->OptText(13).value_or("");
  r.doctor = bill->Text(14);
  r.doctor_quals = bill->Text(15);
  r.doctor_reg_no = bill->Text(16);
  *patient_id = bill->Int(17);

  // The batch and expiry subqueries use the same order and limit, so both come from the line's
  // first dispense and belong together. The medicine join is limited to medicine lines; other
  // lines get an empty HSN.
  auto lines = on.Query(
      "SELECT ii.id, ii.description, ii.category, ii.qty, ii.unit_price_paise, ii.discount_paise, "
      "ii.amount_paise, ii.gst_rate_bp, ii.gst_paise, COALESCE(m.hsn, ''), "
      "COALESCE((SELECT b.batch_no FROM dispenses ds JOIN medicine_batches b ON b.id = ds.batch_id "
      "WHERE ds.invoice_item_id = ii.id ORDER BY ds.id LIMIT 1), ''), "
      "COALESCE((SELECT b.expiry FROM dispenses ds JOIN medicine_batches b ON b.id = ds.batch_id "
      "WHERE ds.invoice_item_id = ii.id ORDER BY ds.id LIMIT 1), ''), "
      "COALESCE(pk.instructions, ''), ii.package_id "
      "FROM invoice_items ii LEFT JOIN medicines m ON m.id = ii.medicine_id AND ii.category = 'medicine' "
      "LEFT JOIN packages pk ON pk.id = ii.package_id WHERE ii.invoice_id = ? ORDER BY ii.id",
      {bill_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the bill's lines");
  bool exempt = true;
  // Pairs of a position in r.lines and the bill line's id. Positions are kept rather than pointers
  // because r.lines may reallocate as it grows.
  std::vector<std::pair<size_t, int64_t>> packages;
  for (const store::Row& row : *lines) {
    pdf::Line l;
    l.description = row.Text(1);
    l.qty = row.Int(3);
    l.unit_price = domain::Paise(row.Int(4));
    l.discount = domain::Paise(row.Int(5));
    l.amount = domain::Paise(row.Int(6));
    l.gst_rate_bp = row.Int(7);
    l.gst = domain::Paise(row.Int(8));
    // Line amounts include their GST, so the taxable value is what remains: an amount of 11800
    // with 1800 GST gives 10000.
    l.taxable = domain::Paise(l.amount.value() - l.gst.value());
    l.hsn = row.Text(9);
    l.batch = row.Text(10);
    l.expiry = row.Text(11);
    // Must run before the push_back below: the current size of r.lines is the position this line
    // is about to take.
    if (!row.IsNull(13)) {
      packages.emplace_back(r.lines.size(), row.Int(0));
      const std::string instructions = row.Text(12);
      // Each package's instructions are added once, so two lines of the same package do not repeat
      // them. The test is a substring search, so text already contained in earlier advice is
      // skipped too. Trimming drops the leading space of the first entry.
      if (!instructions.empty() && r.advice.find(instructions) == std::string::npos) {
        r.advice = text::TrimSpace(r.advice + " " + instructions);
      }
    }
    // One taxed line is enough to make the whole bill non-exempt; a bill without lines stays
    // exempt.
    if (l.gst_rate_bp > 0) exempt = false;
    r.lines.push_back(std::move(l));
  }
  for (const auto& [at, line_id] : packages) {
    // Unlike the discount reason or payment mode, a failure to read what a package includes fails
    // the whole receipt.
    CORV_ASSIGN_OR_RETURN(std::string includes, Billing::LineIncludes(on, line_id));
    r.lines[at].detail = "Includes " + includes;
  }

  r.exempt = exempt;
  // A tax invoice needs both a taxed line and a GSTIN. A taxed bill from an unregistered clinic is
  // a plain bill, and so is an exempt one, whose GSTIN is removed below.
  r.kind = !exempt && !r.gstin.empty() ? "Tax Invoice" : "Bill";
  if (till == "pharmacy") r.clinic_name += " \xE2\x80\x94 Pharmacy";
  if (exempt) r.gstin.clear();

  // The newest discount row wins; having none, or failing to read it, just leaves the reason
  // empty.
  if (auto d = on.QueryRow("SELECT reason FROM discounts WHERE invoice_id = ? ORDER BY id DESC LIMIT 1",
                           {bill_id});
      d.ok()) {
    r.discount_reason = d->Text(0);
  }
  if (status == "paid") {
    // What went back on its credit notes, so a reprint says what stands.
    auto back =
        on.QueryRow("SELECT COALESCE(SUM(amount_paise), 0) FROM refunds WHERE invoice_id = ?", {bill_id});
    // The sum yields a row even without refunds, so an error here is a real read failure. It stops
    // the print, because the receipt would otherwise claim nothing was given back.
    if (!back.ok()) return Error::Wrap(back.error(), "reading what went back");
    r.refunded = domain::Paise(back->Int(0));
    auto pay = on.QueryRow(
        "SELECT pm.mode, COALESCE(s.name, '') FROM payments pm LEFT JOIN staff s ON s.id = pm.collected_by "
        "WHERE pm.invoice_id = ? ORDER BY pm.id DESC LIMIT 1",
        {bill_id});
    // A missing payment row is tolerated and leaves the mode and collector empty.
    if (pay.ok()) {
      r.mode = pay->Text(0);
      r.collected_by = pay->Text(1);
    }
  } else {
    r.note = kNotSettled;
  }
  return r;
}

// Lock, read of the highest copy number and insert share one transaction, so the row lock holds
// until the new number is stored.
Error Printing::RecordPrint(const Ctx& ctx, int64_t bill_id, std::string_view paper, int64_t staff_id) {
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Prints of one bill take turns on its row, so each takes the next copy
    // number rather than failing on the one another print just took.
    auto bill = tx.QueryRow(tx.dialect().LockRows("SELECT id FROM invoices WHERE id = ?"), {bill_id});
    // A bill that does not exist also ends here, before anything is inserted.
    if (!bill.ok()) return Error::Wrap(bill.error(), "counting previous copies");
    auto last =
        tx.QueryRow("SELECT COALESCE(MAX(copy_no), 0) FROM invoice_prints WHERE invoice_id = ?", {bill_id});
    if (!last.ok()) return Error::Wrap(last.error(), "counting previous copies");
    // The first print gets copy 1, since the maximum over no rows is read as 0; after copies 1 to
    // 3 the next is 4. A staff id of 0 or below is stored as NULL.
    auto ins = tx.Exec(
        "INSERT INTO invoice_prints (invoice_id, copy_no, paper, printed_by, printed_at) VALUES (?, ?, ?, ?, "
        "?)",
        {bill_id, last->Int(0) + 1, std::string(paper),
         staff_id > 0 ? store::Value(staff_id) : store::Value(), store::SQLTime(clock_.Now())});
    if (!ins.ok()) return Error::Wrap(ins.error(), "recording the print");
    return {};
  });
}

// Tries the given bill first, then the visit's newest unpaid one. The slip is written only after a
// lookup has succeeded, and failures are swallowed, so callers need no error handling.
void Printing::AttachUPI(const Ctx& ctx, pdf::Receipt& slip, int64_t bill_id, int64_t visit_id) {
  auto pay = billing_->UPIFor(ctx, bill_id);
  if (!pay.ok()) {
    auto waiting =
        db_->QueryRow(ctx,
                      "SELECT id FROM invoices WHERE visit_id = ? AND status IN ('pending_payment', "
                      "'due') ORDER BY id DESC LIMIT 1",
                      {visit_id});
    if (!waiting.ok()) return;
    pay = billing_->UPIFor(ctx, waiting->Int(0));
    if (!pay.ok()) return;
  }
  // Splits paise into rupees and a two-digit remainder: 12305 gives 123 and 5, and the added zero
  // makes it "Due Rs 123.05".
  const int64_t due = pay->amount.value();
  slip.pay_link = pay->link;
  slip.pay_note = "Due Rs " + std::to_string(due / 100) + "." + (due % 100 < 10 ? "0" : "") +
                  std::to_string(due % 100) + " - scan to pay";
}

// The order matters: the bill is read first so a missing one records nothing, and the copy is
// recorded before drawing. A drawing that then fails has still used up its copy number.
Result<Printed> Printing::Invoice(const Ctx& ctx, int64_t bill_id, std::string_view paper, int64_t staff_id) {
  const bool a4 = paper == "a4";
  Printed out;
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, BillReceipt(ctx, bill_id, &out.patient_id));
  // Any paper other than "a4" is recorded as "80mm", matching the layout chosen below.
  CORV_RETURN_IF_ERROR(RecordPrint(ctx, bill_id, a4 ? "a4" : "80mm", staff_id));
  if (!a4) AttachBillUPI(ctx, r, bill_id);
  CORV_ASSIGN_OR_RETURN(out.doc, a4 ? pdf::A4Bill(r) : pdf::TokenSlip(r));
  return out;
}

// A bill without a visit, or a failed lookup, passes visit 0 on and does not stop the print.
void Printing::AttachBillUPI(const Ctx& ctx, pdf::Receipt& r, int64_t bill_id) {
  int64_t visit_id = 0;
  if (auto v = db_->QueryRow(ctx, "SELECT visit_id FROM invoices WHERE id = ?", {bill_id}); v.ok()) {
    visit_id = v->OptInt(0).value_or(0);
  }
  AttachUPI(ctx, r, bill_id, visit_id);
}

// Shared by the printed slip and its preview, so both show the same content. It records nothing
// itself; a bill id left at 0 tells the caller that no bill is on the slip.
Result<pdf::Receipt> Printing::TokenSlipReceipt(const Ctx& ctx, int64_t visit_id, int64_t* bill_id,
                                                int64_t* patient_id) {
  *bill_id = 0;
  // MAX returns a row even when nothing matches, with NULL in it. An error is therefore a real
  // failure, and an empty value means the visit has no paid bill.
  auto paid =
      db_->QueryRow(ctx, "SELECT MAX(id) FROM invoices WHERE visit_id = ? AND status = 'paid'", {visit_id});
  if (!paid.ok()) return Error::Wrap(paid.error(), "finding the visit's bill");
  auto bill = paid->OptInt(0);
  if (!bill) return TokenOnly(ctx, visit_id, patient_id);
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, BillReceipt(ctx, *bill, patient_id));
  AttachBillUPI(ctx, r, *bill);
  *bill_id = *bill;
  return r;
}

Result<Printed> Printing::TokenSlip(const Ctx& ctx, int64_t visit_id, int64_t staff_id) {
  Printed out;
  int64_t bill_id = 0;
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, TokenSlipReceipt(ctx, visit_id, &bill_id, &out.patient_id));
  // Only a slip that carries a bill counts as a copy; the token-only slip has no bill to record
  // against.
  if (bill_id > 0) CORV_RETURN_IF_ERROR(RecordPrint(ctx, bill_id, "80mm", staff_id));
  CORV_ASSIGN_OR_RETURN(out.doc, pdf::TokenSlip(r));
  return out;
}

void SlipPreview::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("number", number)
      .Field("totalPaise", total_paise)
      .Field("svg", svg)
      .EndObject();
}

// Number and total are filled only when the slip carries a bill, so a token-only preview keeps its
// empty defaults.
Result<SlipPreview> Printing::TokenSlipPreview(const Ctx& ctx, int64_t visit_id) {
  SlipPreview out;
  int64_t patient_id = 0;
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, TokenSlipReceipt(ctx, visit_id, &out.invoice_id, &patient_id));
  if (out.invoice_id > 0) {
    out.number = r.number;
    out.total_paise = r.total.value();
  }
  CORV_ASSIGN_OR_RETURN(out.svg, pdf::SlipSVG(r));
  return out;
}

// Reads the patient, doctor and visit directly, as there is no paid bill to take them from. This
// is also where a visit that does not exist is found out.
Result<pdf::Receipt> Printing::TokenOnly(const Ctx& ctx, int64_t visit_id, int64_t* patient_id) {
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, Header(ctx));
  auto v =
      db_->QueryRow(ctx,
                    "SELECT p.name, p.code, p.age_years, p.sex, p.address, p.phone, v.token, "
                    "COALESCE(d.name, ''), COALESCE(d.qualifications, ''), COALESCE(d.council_reg_no, ''), "
                    "COALESCE(d.room, ''), v.patient_id, v.arrived_at FROM visits v "
                    "JOIN patients p ON p.id = v.patient_id LEFT JOIN staff d ON d.id = v.doctor_id "
                    "WHERE v.id = ?",
                    {visit_id});
  if (!v.ok()) {
    if (v.error().Is(store::ErrNoRows)) return NotFound("visit " + std::to_string(visit_id));
    return Error::Wrap(v.error(), "reading the visit");
  }
  r.patient_name = v->Text(0);
  r.patient_code = v->Text(1);
  const std::optional<int64_t> age = v->OptInt(2);
  r.age = age.value_or(0);
  r.sex = v->Text(3);
  r.age_sex = AgeSex(age, r.sex);
  r.address = v->Text(4);
  r.patient_phone = v->Text(5);
  r.token = v->OptText(6).value_or("");
  r.doctor = v->Text(7);
  r.doctor_quals = v->Text(8);
  r.doctor_reg_no = v->Text(9);
  r.room = v->Text(10);
  // Dated when the visit arrived, so every copy of the slip reads the same.
  r.issued_at = v->Instant(12).value_or(clock_.Now());
  // Set by hand because no lines are read here from which it could be worked out.
  r.exempt = true;
  // Passes 0 as the bill, leaving AttachUPI to find the visit's newest unpaid one.
  AttachUPI(ctx, r, 0, visit_id);
  *patient_id = v->Int(11);
  return r;
}

// Takes the clinic, patient and doctor from the refunded bill's receipt, then overwrites whatever
// belongs to the bill rather than the refund. The overwriting must come after BillReceipt, which
// returns a whole new receipt.
Result<Printed> Printing::CreditNote(const Ctx& ctx, int64_t refund_id, std::string_view paper) {
  const bool a4 = paper == "a4";
  auto on = db_->On(ctx);
  auto cn = on.QueryRow(
      "SELECT r.invoice_id, r.number, r.mode, r.reference, r.reason, r.note, r.amount_paise, "
      "COALESCE(g.name, ''), COALESCE(a.name, ''), r.created_at, i.number FROM refunds r "
      "JOIN invoices i ON i.id = r.invoice_id LEFT JOIN staff g ON g.id = r.given_by "
      "LEFT JOIN staff a ON a.id = r.approved_by WHERE r.id = ?",
      {refund_id});
  if (!cn.ok()) {
    if (cn.error().Is(store::ErrNoRows)) return NotFound("credit note " + std::to_string(refund_id));
    return Error::Wrap(cn.error(), "reading the credit note");
  }
  Printed out;
  CORV_ASSIGN_OR_RETURN(pdf::Receipt r, BillReceipt(ctx, cn->Int(0), &out.patient_id));
  const std::string mode = cn->Text(2), reference = cn->Text(3), note = cn->Text(5);
  const std::string giver = cn->Text(7), approver = cn->Text(8), bill_number = cn->Text(10);
  const domain::Paise amount(cn->Int(6));

  r.number = cn->Text(1);
  r.kind = "Credit note";
  r.heading = "CREDIT NOTE";
  r.number_label = "Credit note no.";
  r.by_label = "Given by";
  r.total_label = (a4 ? "Refunded (" : "REFUNDED (") + text::ToUpper(mode) + ")";
  // Without a readable creation time the note keeps the date BillReceipt chose.
  if (auto at = cn->Instant(9)) r.issued_at = *at;
  r.token.clear();
  r.mode = mode;
  r.collected_by = giver;
  // Discount and earlier refunds are zeroed because the total is now the refunded amount itself;
  // the bill's own figures would not add up beside it.
  r.discount = domain::Paise(0);
  r.discount_reason.clear();
  r.subtotal = r.total = amount;
  r.refunded = domain::Paise(0);
  // The bill's lines go, to be replaced by just what this refund covers.
  r.lines.clear();

  // Description, unit price and tax rate come from the original bill line; quantity, amount and
  // GST come from the refund, which may cover only part of that line.
  auto lines = on.Query(
      "SELECT ii.description, ri.qty, ii.unit_price_paise, ri.amount_paise, ri.gst_paise, ii.gst_rate_bp, "
      "m.pack_unit FROM refund_items ri JOIN invoice_items ii ON ii.id = ri.invoice_item_id "
      "LEFT JOIN medicines m ON m.id = ii.medicine_id WHERE ri.refund_id = ? ORDER BY ri.id",
      {refund_id});
  if (!lines.ok()) return Error::Wrap(lines.error(), "reading the credit note's lines");
  for (const store::Row& row : *lines) {
    pdf::Line l;
    l.description = row.Text(0);
    l.qty = row.Int(1);
    l.unit_price = domain::Paise(row.Int(2));
    l.amount = domain::Paise(row.Int(3));
    l.gst = domain::Paise(row.Int(4));
    l.gst_rate_bp = row.Int(5);
    l.taxable = domain::Paise(l.amount.value() - l.gst.value());
    // A refund line with no quantity gives back money, not a count. It is shown as one item at the
    // refunded amount, so 5000 paise prints as 1 at 5000, and it gets no pack-unit count.
    if (l.qty == 0) {
      l.qty = 1;
      l.unit_price = l.amount;
    } else if (auto unit = row.OptText(6)) {
      // A medicine comes back counted in the unit it is kept in.
      l.counted = domain::PackUnitCount(*unit, l.qty);
    }
    r.lines.push_back(std::move(l));
  }

  std::vector<std::string> notes;
  notes.push_back("Against bill " + bill_number + ".");
  // The reason's text comes first, with any typed note after a colon, and one full stop closes
  // both.
  std::string why(domain::RefundReasonText(cn->Text(4)));
  if (!note.empty()) why += ": " + note;
  notes.push_back(why + ".");
  if (!reference.empty()) notes.push_back("Reference " + reference + ".");
  // The approver is named only when different from the giver; the comparison is by name, not by
  // staff id.
  if (!approver.empty() && approver != giver) notes.push_back("Approved by " + approver + ".");
  // Only cash refunds get the line for the receiver to sign.
  if (mode == "cash") {
    notes.push_back(std::string("Received ") + kRupee + amount.String() + " in cash: ____________________");
  }
  // Replaces any note BillReceipt set. The notes run on as one paragraph on A4 and take a line
  // each on the slip.
  r.note = text::Join(notes, a4 ? " " : "\n");
  CORV_ASSIGN_OR_RETURN(out.doc, a4 ? pdf::A4Bill(r) : pdf::TokenSlip(r));
  return out;
}

}  // namespace corv::service
