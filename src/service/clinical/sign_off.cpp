// The pathologist's sign-off: the clinic's switch, the results waiting for
// the signature, and signing them.
#include "base/text.h"
#include "service/clinical/clinical.h"
#include "service/common/age_sex.h"
#include "service/common/errors.h"
#include "store/settings.h"

namespace corv::service {

const Error ErrNotThePathologist = Error::Sentinel(ErrorKind::kInvalid, "only the pathologist named under Staff signs lab reports");

// Stores the switch as the text "1" or "0" and does nothing else. ToSign and Sign do not read it,
// so results already waiting can still be listed and signed after it is turned off.
Error Clinical::SetPathologistSignOff(const Ctx& ctx, bool on) {
  return store::SaveSettings(ctx, *db_, {{std::string(kPathologistSignOffKey), on ? "1" : "0"}}, clock_.Now());
}

// Lists verified but unsigned results of orders still in progress, the longest waiting first. The
// conditions match those Sign checks under its lock, so a change to one must be made in the other,
// or the list would offer results that Sign passes over. The LEFT JOIN keeps a result whose
// enterer has no staff row.
Result<std::vector<ToSign>> Clinical::ToSign(const Ctx& ctx) {
  auto on = db_->On(ctx);
  auto rows = on.Query(
      "SELECT lr.id, o.id, lr.number, p.name, p.age_years, p.sex, o.description, s.name, lr.verified_at, "
      "EXISTS (SELECT 1 FROM critical_calls c WHERE c.order_id = o.id) "
      "FROM lab_results lr JOIN orders o ON o.id = lr.order_id JOIN visits v ON v.id = o.visit_id "
      "JOIN patients p ON p.id = v.patient_id LEFT JOIN staff s ON s.id = lr.entered_by "
      "WHERE lr.verified_at IS NOT NULL AND lr.signed_at IS NULL AND o.status = 'in_progress' "
      "ORDER BY lr.verified_at, lr.id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the reports to sign");
  std::vector<service::ToSign> out;
  for (const store::Row& r : *rows) {
    service::ToSign t;
    t.result_id = r.Int(0);
    t.order_id = r.Int(1);
    t.number = r.Text(2);
    t.patient = r.Text(3);
    t.age_sex = AgeSex(r.OptInt(4), r.Text(5));
    t.test = r.Text(6);
    t.entered_by = r.Text(7);
    if (auto at = r.Instant(8)) t.verified_at = timeutil::RFC3339UTC(*at);
    t.critical = r.Bool(9);
    out.push_back(std::move(t));
  }
  // A second pass adds the values, and any failure here fails the whole list, so a report is never
  // offered for signing with values missing.
  for (service::ToSign& t : out) {
    CORV_ASSIGN_OR_RETURN(auto values,
                          on.Query("SELECT analyte, value_num, value_text, unit, flag FROM lab_result_values "
                                   "WHERE lab_result_id = ? ORDER BY sort_order, id",
                                   {t.result_id}));
    for (const store::Row& v : values) {
      auto num = v.OptDouble(1);
      // Trimming removes the blank left behind when a value has no unit.
      std::string piece =
          text::TrimSpace(v.Text(0) + " " + (num ? text::PlainDecimal(*num) : v.Text(2)) + " " + v.Text(3));
      const std::string flag = v.Text(4);
      // The flag is the one stored with the value, not judged again. A low Hb becomes "Hb 9.1 g/dL
      // (low)", and one such value marks the whole result as flagged.
      if (flag == "low" || flag == "high") {
        piece += " (" + flag + ")";
        t.flagged = true;
      }
      // The bytes are a middle dot in UTF-8. The blank after them also ends the hex escape, which
      // would otherwise take in a following hex digit.
      t.summary += t.summary.empty() ? piece : " \xC2\xB7 " + piece;
    }
  }
  return out;
}

Error Clinical::Sign(const Ctx& ctx, const std::vector<int64_t>& result_ids, const domain::Staff& by,
                     int64_t* signed_count) {
  *signed_count = 0;
  // Checked once, before any result is touched, so a refusal leaves everything unsigned and the
  // count at 0.
  auto signer = db_->QueryRow(ctx, "SELECT signs_lab_reports FROM staff WHERE id = ?", {by.id});
  if (!signer.ok() || !signer->Bool(0)) return ErrNotThePathologist;

  for (int64_t id : result_ids) {
    // The signature and the order's completion commit together, and only
    // for a result still waiting: a result is signed once, and a signed
    // result never stands beside an order left in progress.
    bool signed_now = false;
    // Each result has its own transaction, so a failure undoes only the result it happened on.
    Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
      auto row = tx.QueryRow(
          tx.dialect().LockRows(
              "SELECT o.id, o.visit_id, o.ordered_by, o.description FROM lab_results lr "
              "JOIN orders o ON o.id = lr.order_id "
              "WHERE lr.id = ? AND lr.verified_at IS NOT NULL AND lr.signed_at IS NULL "
              "AND o.status = 'in_progress'"),
          {id});
      // No row means the result is unknown, unverified, already signed or its order is no longer
      // in progress. That counts as success without a signature, so an id sent twice is signed
      // once and does not stop the rest.
      if (!row.ok()) return row.error().Is(store::ErrNoRows) ? Error() : row.error();
      const OrderRef order{row->Int(0), row->Int(1), row->Int(2), "lab", row->Text(3)};
      const Time now = clock_.Now();
      auto sign = tx.Exec(
          "UPDATE lab_results SET signed_by = ?, signed_at = ? WHERE id = ? AND signed_at IS NULL", {by.id, now, id});
      if (!sign.ok()) return sign.error();
      // The update repeats the unsigned test; when it changes nothing, the order is left alone
      // too.
      if (sign->rows_affected == 0) return Error();
      // The result's time stays when it was entered, before the signature
      // (service/clinical/finished_work.h).
      auto done = tx.Exec(
          "UPDATE orders SET status = 'completed', completed_at = ?, "
          "result_entered_at = (SELECT completed_at FROM lab_results WHERE id = ?) "
          "WHERE id = ? AND status = 'in_progress'",
          {now, id, order.id});
      if (!done.ok()) return done.error();
      // This must be an error, not a quiet return as above: the signature is already written in
      // this transaction and has to be rolled back with it.
      if (done->rows_affected == 0) return Error::Wrap(ErrNotFound, "that work is not in progress");
      ResultReady(tx, order);
      signed_now = true;
      return Error();
    });
    // Results signed earlier in the loop stay signed. With ids 4, 5 and 6 and a failure on 5, the
    // caller gets the error with a count of 1, and 6 is not tried.
    CORV_RETURN_IF_ERROR(err);
    // Counted only after InTx has succeeded, so a signature that was rolled back is not included.
    if (signed_now) ++*signed_count;
  }
  return Error();
}

}  // namespace corv::service
