/*
 * Writes lines to the record-access table and reads them back with staff and patient names joined
 * in. Record stamps the time and passes a line to WriteAccessLine, which binds it through
 * AccessArgs and runs the shared insert. Code that already holds a runner can call WriteAccessLine
 * itself, giving its own time. Recent reads the same table and turns each row into an AccessEntry.
 */
#include "service/system/access.h"

#include "base/json.h"
#include "store/collect.h"

namespace corv::service {

void AccessEntry::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("at", at)
      .Field("staffName", staff_name)
      .Field("staffRole", staff_role)
      .Field("patientId", patient_id)
      .Field("patientCode", patient_code)
      .Field("patientName", patient_name)
      .Field("action", action)
      .Field("context", context)
      .Field("ip", ip)
      .EndObject();
}

// Staff and patient ids are both integers, so swapping them would compile and record the wrong
// people.
store::Args AccessArgs(const AccessLine& line, int64_t patient_id, Time at) {
  return {line.staff_id, patient_id, line.action, line.context, line.ip, store::SQLTime(at)};
}

Error WriteAccessLine(store::Runner& on, const AccessLine& line, int64_t patient_id, Time at) {
  auto r = on.Exec(kAccessInsert, AccessArgs(line, patient_id, at));
  if (!r.ok()) return Error::Wrap(r.error(), "recording record access");
  return Error();
}

Error Access::Record(const Ctx& ctx, int64_t staff_id, int64_t patient_id, std::string_view action,
                     std::string_view context, std::string_view ip) {
  // Returns success before touching the database, so a caller can't tell a skipped line from a
  // written one.
  if (staff_id == 0 || patient_id == 0) return Error();
  auto on = db_->On(ctx);
  return WriteAccessLine(on, AccessLine{staff_id, std::string(action), std::string(context), std::string(ip)},
                         patient_id, clock_.Now());
}

Result<std::vector<AccessEntry>> Access::Recent(const Ctx& ctx, int64_t patient_id, int limit) {
  // An oversized limit isn't cut to the maximum: 500 is kept, but 501 becomes 100.
  if (limit < 1 || limit > kAccessMaxLimit) limit = kAccessDefaultLimit;
  // The patient id is bound twice: the first test switches the filter off when it is 0, and the
  // second applies it.
  auto rows = db_->Query(ctx,
                         "SELECT ra.at, s.name, s.role, p.id, p.code, p.name, ra.action, ra.context, ra.ip "
                         "FROM record_access ra "
                         "JOIN staff s    ON s.id = ra.staff_id "
                         "JOIN patients p ON p.id = ra.patient_id "
                         "WHERE (? = 0 OR ra.patient_id = ?) "
                         "ORDER BY ra.at DESC, ra.id DESC "
                         "LIMIT ?",
                         {patient_id, patient_id, limit});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the access log");
  // Columns are read by position, so this must change together with the select list above.
  return store::Collect(*rows, [](const store::Row& r) {
    AccessEntry e;
    e.at = r.Text(0);
    e.staff_name = r.Text(1);
    e.staff_role = r.Text(2);
    e.patient_id = r.Int(3);
    e.patient_code = r.Text(4);
    e.patient_name = r.Text(5);
    e.action = r.Text(6);
    e.context = r.Text(7);
    e.ip = r.Text(8);
    return e;
  });
}

}  // namespace corv::service
