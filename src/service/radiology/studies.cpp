/*
 * Carries a billed study from its bill line to the waiting list. QueueStudy stores the line's id
 * in invoice_item_id, and ReleaseStudies later finds the study through it and sets waiting, the
 * status Radiology::TakeIn requires.
 */
#include "service/radiology/studies.h"

#include <string>

namespace corv::service {

Error QueueStudy(store::Tx& tx, int64_t visit_id, int64_t line_id, std::optional<int64_t> rate_item_id,
                 std::string_view description, int64_t ordered_by, Time now) {
  if (!rate_item_id) return {};
  auto item = tx.QueryRow("SELECT modality, reported_by FROM rate_items WHERE id = ?", {*rate_item_id});
  if (!item.ok()) return {};
  std::string modality = item->Text(0);
  if (modality.empty()) return {};
  // An ultrasound ignores the rate item's reported_by. An X-ray keeps it, so "ordering" later lets
  // Taken finish the study without a report; an empty value becomes radiologist.
  std::string reporting = modality == "usg" ? "radiologist" : item->Text(1);
  if (reporting.empty()) reporting = "radiologist";
  // The patient and, failing an orderer who reports, the doctor come from
  // the visit; a visit that does not exist inserts nothing.
  auto r = tx.Exec(
      "INSERT INTO radiology_studies (visit_id, patient_id, invoice_item_id, rate_item_id, modality, "
      "description, reporting, ordered_by, created_at) "
      "SELECT v.id, v.patient_id, ?, ?, ?, ?, ?, "
      "COALESCE((SELECT s.id FROM staff s WHERE s.id = ? AND s.role IN ('doctor', 'owner')), v.doctor_id), ? "
      "FROM visits v WHERE v.id = ?",
      {line_id, *rate_item_id, modality, description, reporting, ordered_by, store::SQLTime(now), visit_id});
  if (!r.ok()) return Error::Wrap(r.error(), "queueing the study");
  return {};
}

// Only pending studies match, so a repeated call returns 0 and leaves the first released_at alone.
Result<int64_t> ReleaseStudies(store::Tx& tx, int64_t invoice_id, Time now) {
  auto r = tx.Exec(
      "UPDATE radiology_studies SET status = 'waiting', released_at = ? "
      "WHERE status = 'pending_payment' "
      "AND invoice_item_id IN (SELECT id FROM invoice_items WHERE invoice_id = ?)",
      {store::SQLTime(now), invoice_id});
  if (!r.ok()) return Error::Wrap(r.error(), "releasing the studies");
  return r->rows_affected;
}

}  // namespace corv::service
