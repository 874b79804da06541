/*
 * Serialises a visit into one JSON object, with its times in UTC.
 */
#include "domain/records/visit.h"

#include "base/json.h"

namespace corv::domain {

using timeutil::RFC3339UTC;

void Visit::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("patientId", patient_id);
  // Presence decides, so an empty but present token is still written.
  if (token) w.Field("token", *token);
  w.Field("tokenDate", token_date).Field("kind", kind).OptInt("doctorId", doctor_id);
  w.OptString("reason", reason).Field("status", status).Field("arrivedAt", RFC3339UTC(arrived_at));
  if (closed_at) w.Field("closedAt", RFC3339UTC(*closed_at));
  w.EndObject();
}

}  // namespace corv::domain
