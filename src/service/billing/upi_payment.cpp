/*
 * Keeps the clinic's UPI ID and payee name and builds the payment request for an unpaid bill.
 * UPIFor calls UPISettings first, so a request carries the same payee, fallbacks included, that
 * the settings show. SetUPISettings checks the ID before saving, and UPIFor does not check its
 * form again.
 */
#include "service/billing/upi_payment.h"

#include "base/json.h"
#include "base/text.h"
#include "service/billing/billing.h"
#include "service/common/errors.h"
#include "store/settings.h"
#include "upi/upi.h"

namespace corv::service {

const Error ErrBadUPIID =
    Error::Sentinel(ErrorKind::kInvalid, "a UPI ID looks like \"quorinpolyclinic@oktarnel\"");
const Error ErrNoUPIID = Error::Sentinel(
    ErrorKind::kInvalid, "the clinic has no UPI ID set \xE2\x80\x94 the owner adds it in Settings");
const Error ErrNothingOwed = Error::Sentinel(ErrorKind::kInvalid, "nothing is owed on that bill");

void UPISettings::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("payee", payee).EndObject();
}

void UPISettings::ReadJSON(json::Fields& f) { f.Str("id", &id).Str("payee", &payee); }

void UPIPayment::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("payee", payee)
      .Field("amountPaise", amount.value())
      .Field("number", number)
      .Field("link", link)
      .EndObject();
}

Result<service::UPISettings> Billing::UPISettings(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto set = store::ReadSettings(on, {kUPIIDKey, kUPIPayeeKey, "brand.hospital_name"});
  if (!set.ok()) return Error::Wrap(set.error(), "reading the UPI settings");
  // Qualified because inside Billing the bare name means this method.
  service::UPISettings s;
  s.id = set->Get(kUPIIDKey);
  s.payee = set->Get(kUPIPayeeKey);
  // Without a payee of its own the setting falls back to the brand's hospital name, then to the
  // clinic row. A missing clinic row leaves the payee empty and is not an error.
  if (s.payee.empty()) s.payee = set->Get("brand.hospital_name");
  if (s.payee.empty()) {
    auto clinic = on.QueryRow("SELECT name FROM clinic WHERE id = 1");
    if (clinic.ok()) {
      s.payee = clinic->Text(0);
    } else if (!clinic.error().Is(store::ErrNoRows)) {
      return Error::Wrap(clinic.error(), "reading the UPI settings");
    }
  }
  return s;
}

Error Billing::SetUPISettings(const Ctx& ctx, std::string_view id, std::string_view payee) {
  const std::string clean_id = text::TrimSpace(id), clean_payee = text::TrimSpace(payee);
  // An empty ID passes, which is how the setting is cleared; UPIFor then refuses with ErrNoUPIID.
  if (!clean_id.empty() && !upi::ValidID(clean_id)) return ErrBadUPIID;
  // The ID and the payee are saved together or not at all.
  return store::SaveSettings(ctx, *db_, {{kUPIIDKey, clean_id}, {kUPIPayeeKey, clean_payee}}, clock_.Now());
}

Result<UPIPayment> Billing::UPIFor(const Ctx& ctx, int64_t bill_id) {
  CORV_ASSIGN_OR_RETURN(service::UPISettings s, UPISettings(ctx));
  if (s.id.empty()) return ErrNoUPIID;
  auto bill = db_->QueryRow(ctx, "SELECT number, total_paise, status FROM invoices WHERE id = ?", {bill_id});
  if (!bill.ok()) {
    if (bill.error().Is(store::ErrNoRows)) return NotFound("bill " + std::to_string(bill_id));
    return Error::Wrap(bill.error(), "reading the bill");
  }
  const std::string status = bill->Text(2);
  const int64_t total = bill->Int(1);
  // A request is made only for a bill still pending or due with a total above zero, so a paid bill
  // or a free one is refused.
  if ((status != "pending_payment" && status != "due") || total <= 0) return ErrNothingOwed;
  UPIPayment p;
  p.id = s.id;
  p.payee = s.payee;
  p.amount = domain::Paise(total);
  p.number = bill->Text(0);
  p.link = upi::Link(p.id, p.payee, total, p.number);
  return p;
}

}  // namespace corv::service
