#include "service/billing/upi_payment.h"

#include "base/json.h"
#include "base/text.h"
#include "service/billing/billing.h"
#include "service/common/errors.h"
#include "upi/upi.h"

namespace corv::service {

const Error ErrBadUPIID = Error::Sentinel("a UPI ID looks like \"quorinpolyclinic@oktarnel\"");
const Error ErrNoUPIID =
    Error::Sentinel("the clinic has no UPI ID set \xE2\x80\x94 the owner adds it in Settings");
const Error ErrNothingOwed = Error::Sentinel("nothing is owed on that bill");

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
  auto row = db_->QueryRow(ctx,
                           "SELECT COALESCE((SELECT value FROM settings WHERE key = 'upi.id'), ''), "
                           "COALESCE((SELECT value FROM settings WHERE key = 'upi.payee'), ''), "
                           "COALESCE((SELECT value FROM settings WHERE key = 'brand.hospital_name'), ''), "
                           "COALESCE((SELECT name FROM clinic WHERE id = 1), '')");
  if (!row.ok()) return Error::Wrap(row.error(), "reading the UPI settings");
  service::UPISettings s;
  s.id = row->Text(0);
  for (size_t i = 1; i <= 3 && s.payee.empty(); ++i) s.payee = row->Text(i);
  return s;
}

Error Billing::SetUPISettings(const Ctx& ctx, std::string_view id, std::string_view payee) {
  const std::string clean_id = text::TrimSpace(id), clean_payee = text::TrimSpace(payee);
  if (!clean_id.empty() && !upi::ValidID(clean_id)) return ErrBadUPIID;
  const std::string now = store::SQLTime(clock_.Now());
  // The ID and the payee are saved together or not at all.
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    for (const auto& [key, value] : {std::pair{kUPIIDKey, clean_id}, std::pair{kUPIPayeeKey, clean_payee}}) {
      auto r = tx.Exec(
          "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
          "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value, updated_at = "
          "excluded.updated_at",
          {key, value, now});
      if (!r.ok()) return Error::Wrap(r.error(), std::string("saving ") + key);
    }
    return {};
  });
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
