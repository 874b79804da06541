#include "service/clinical/exemptions.h"

namespace corv::service {

Error RecordExemption(store::Runner& on, int64_t visit_id, std::optional<int64_t> order_id,
                      std::string_view note, int64_t staff_id) {
  auto r = on.Exec(
      "INSERT INTO gate_exemptions (visit_id, order_id, reason, note, authorised_by) "
      "VALUES (?, ?, 'casualty', ?, ?)",
      {visit_id, order_id, note, staff_id > 0 ? store::Value(staff_id) : store::Value()});
  if (!r.ok()) return Error::Wrap(r.error(), "recording the emergency exemption");
  return {};
}

}  // namespace corv::service
