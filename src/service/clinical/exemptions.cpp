/*
 * Lets casualty work go ahead of payment and leaves a record of each order released.
 * ReleaseCasualtyWork collects the bill's unpaid orders, releases its studies, then moves each
 * order to the queue and writes its exemption through RecordExemption, all on the caller's
 * transaction.
 */
#include "service/clinical/exemptions.h"

#include <string>

#include "service/radiology/studies.h"

namespace corv::service {

Error RecordExemption(store::Runner& on, int64_t visit_id, std::optional<int64_t> order_id,
                      std::string_view note, int64_t staff_id, Time now) {
  auto r = on.Exec(
      "INSERT INTO gate_exemptions (visit_id, order_id, reason, note, authorised_by, created_at) "
      "VALUES (?, ?, 'casualty', ?, ?, ?)",
      {visit_id, order_id, note, staff_id > 0 ? store::Value(staff_id) : store::Value(), now});
  if (!r.ok()) return Error::Wrap(r.error(), "recording the emergency exemption");
  return {};
}

Error ReleaseCasualtyWork(store::Tx& tx, int64_t bill_id, int64_t visit_id, int64_t staff_id, Time now) {
  // The ids are read before anything moves, because the updates below take the orders out of
  // pending_payment and each id is still needed for its exemption row.
  auto ids = tx.Query(
      "SELECT o.id FROM orders o JOIN invoice_items ii ON ii.id = o.invoice_item_id "
      "WHERE ii.invoice_id = ? AND o.status = 'pending_payment' ORDER BY o.id",
      {bill_id});
  if (!ids.ok()) return Error::Wrap(ids.error(), "finding emergency orders");
  // Studies get no exemption row from the loop below, which covers orders alone.
  CORV_RETURN_IF_ERROR(ReleaseStudies(tx, bill_id, now).error());
  for (const store::Row& r : *ids) {
    const int64_t order = r.Int(0);
    auto up = tx.Exec(
        "UPDATE orders SET status = 'in_queue', released_at = ? WHERE id = ? AND status = 'pending_payment'",
        {now, order});
    if (!up.ok()) return Error::Wrap(up.error(), "releasing emergency order " + std::to_string(order));
    CORV_RETURN_IF_ERROR(RecordExemption(tx, visit_id, order, kWorkBeforePayment, staff_id, now));
  }
  return {};
}

}  // namespace corv::service
