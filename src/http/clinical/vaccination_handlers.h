// A child's vaccination card, its doses, and the date of birth it needs:
//
//   GET  /api/patients/{id}/vaccinations   nurse, doctor        VaccineCard
//   POST /api/patients/{id}/vaccinations   nurse, doctor        RecordDose → {"ok": true}
//   POST /api/patients/{id}/date-of-birth  receptionist, nurse, doctor
//                                          {"dateOfBirth"} → {"ok": true}
//
// (The owner passes every gate.) None writes the record-access log or
// publishes an event. Handlers keep no state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

Handler VaccineCardHandler(DepsPtr d);
Handler RecordDoseHandler(DepsPtr d);
Handler DateOfBirthHandler(DepsPtr d);

}  // namespace corv::http
