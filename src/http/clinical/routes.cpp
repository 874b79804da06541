#include "http/clinical/routes.h"

#include "http/clinical/vaccination_handlers.h"

namespace corv::http {

void RegisterClinicalRoutes(const Groups& g, const DepsPtr& d) {
  g.vitals.Get("/patients/{id}/vaccinations", VaccineCardHandler(d));
  g.vitals.Post("/patients/{id}/vaccinations", RecordDoseHandler(d));
  g.date_of_birth.Post("/patients/{id}/date-of-birth", DateOfBirthHandler(d));
}

}  // namespace corv::http
