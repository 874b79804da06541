/*
 * Turns the payout records into the JSON sent out, with money as whole paise under keys ending in
 * "Paise". A month's row writes its statements, and a statement writes its lines and payment,
 * through their own writers into the one shared json::Writer, so each nested call must leave its
 * object closed. Statement lines also travel the other way: a payment stores them as JSON and they
 * are read back from it when the paid statement is shown.
 */
#include "service/payouts/statement.h"

#include "base/json.h"

namespace corv::service {

// These keys are a storage format as well as a reply: MarkPaid saves the lines with this method
// and FromJSON reads them. Renaming a key here would leave the lines of statements already paid
// without that value, so both methods must change together and still accept the old key.
void StatementLine::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("key", key)
      .Field("label", label)
      .Field("basis", basis)
      .Field("count", count)
      .Field("collectedPaise", collected.value())
      .Field("sharePaise", share.value())
      .Field("deduction", deduction)
      .EndObject();
}

StatementLine StatementLine::FromJSON(const json::Value& v) {
  StatementLine l;
  int64_t collected = 0, share = 0;
  json::Fields f(v);
  f.Str("key", &l.key)
      .Str("label", &l.label)
      .Str("basis", &l.basis)
      .Int("count", &l.count)
      .Int("collectedPaise", &collected)
      .Int("sharePaise", &share)
      .Bool("deduction", &l.deduction);
  l.collected = domain::Paise(collected);
  l.share = domain::Paise(share);
  return l;
}

void PaidInfo::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("on", on)
      .Field("mode", mode)
      .Field("reference", reference)
      .Field("by", by)
      .Field("amountPaise", amount.value())
      .EndObject();
}

void PayoutStatement::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("doctorId", doctor_id)
      .Field("doctorName", doctor_name)
      .Field("speciality", speciality)
      .Field("period", period)
      .Field("from", from)
      .Field("to", to)
      .Field("label", label);
  // The array is opened and closed even with no lines, so a reader gets [] rather than null.
  w.Key("lines").BeginArray();
  for (const StatementLine& l : lines) l.WriteJSON(w);
  w.EndArray()
      .Field("earnedPaise", earned.value())
      .Field("tdsPaise", tds.value())
      .Field("tdsNote", tds_note)
      .Field("toPayPaise", to_pay.value())
      .Field("open", open);
  // A missing "paid" key is how a reader tells an unpaid statement from a paid one.
  if (paid) {
    w.Key("paid");
    paid->WriteJSON(w);
  }
  w.Field("discountsPaise", discounts.value()).EndObject();
}

void PayoutRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("doctorId", doctor_id)
      .Field("name", name)
      .Field("speciality", speciality)
      .Field("salaried", salaried)
      .Field("period", period);
  w.Key("statements").BeginArray();
  for (const PayoutStatement& s : statements) s.WriteJSON(w);
  w.EndArray().Field("toPayPaise", to_pay.value()).Field("paidPaise", paid.value()).EndObject();
}

void EarningBill::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("invoiceId", invoice_id)
      .Field("number", number)
      .Field("patient", patient)
      .Field("when", when)
      .Field("description", description)
      .Field("collectedPaise", collected.value())
      .Field("sharePaise", share.value())
      .EndObject();
}

void Earned::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("collectedPaise", collected.value())
      .Field("sharePaise", share.value())
      .Field("salaried", salaried)
      .Field("hasTerms", has_terms)
      .EndObject();
}

}  // namespace corv::service
