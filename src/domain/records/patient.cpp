/*
 * Serialises a patient into one JSON object on the caller's writer, with empty optional texts left
 * out and the creation time converted to UTC.
 */
#include "domain/records/patient.h"

#include "base/json.h"

namespace corv::domain {

using timeutil::RFC3339UTC;

void Patient::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("code", code).Field("name", name).Field("phone", phone);
  // Tests presence, not value, so an infant's age of 0 is still written.
  if (age_years) w.Field("ageYears", *age_years);
  w.OptString("dateOfBirth", date_of_birth)
      .OptString("sex", sex)
      .OptString("bloodGroup", blood_group)
      .OptString("address", address)
      .OptString("allergies", allergies)
      .OptString("conditions", conditions)
      .Field("language", language)
      .Field("whatsappConsent", whatsapp_consent)
      .Field("createdAt", RFC3339UTC(created_at))
      .Field("cameThrough", came_through)
      .OptString("referrer", referrer)
      .EndObject();
}

}  // namespace corv::domain
