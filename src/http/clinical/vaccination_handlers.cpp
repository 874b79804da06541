/*
 * Turns requests about one patient into calls on the vaccination service, or on reception for the
 * date of birth. Each handler checks the path id first, then any body, and only then calls the
 * service, so a request that cannot be read changes nothing.
 */
#include "http/clinical/vaccination_handlers.h"

#include <string>

#include "base/json.h"
#include "http/reply.h"
#include "service/clinical/vaccinations.h"
#include "service/reception/reception.h"

namespace corv::http {

namespace {

constexpr std::string_view kBadPatient = "That patient could not be identified.";

}  // namespace

Handler VaccineCardHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadPatient);
    auto card = d->vaccinations->PatientCard(req.ctx, *id);
    d->Respond(res, card.error(), [&] { WriteRecord(res, 200, *card); });
  };
}

Handler RecordDoseHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    // Checked ahead of the body, so a request with both a bad id and a bad body is told about the
    // patient.
    if (!id.ok()) return WriteError(res, 400, kBadPatient);
    service::RecordDose body;
    if (DecodeBody(req, [&](json::Fields& f) { body.Read(f); })) {
      return WriteError(res, 400, "That dose could not be read.");
    }
    // The dose is recorded while the arguments are evaluated, before Respond looks at the outcome.
    // The staff id is the signed-in person's, which needs RequireAuth in front.
    d->Respond(res, d->vaccinations->Record(req.ctx, *id, MustSession(req)->staff.id, body),
               [&] { WriteOK(res); });
  };
}

Handler DateOfBirthHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kBadPatient);
    std::string date;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("dateOfBirth", &date); })) {
      return WriteError(res, 400, "That date could not be read.");
    }
    // The date is handed on as the text received; nothing here checks its format, so a refusal of
    // its value has to come from the service as an error.
    d->Respond(res, d->reception->SetDateOfBirth(req.ctx, *id, date), [&] { WriteOK(res); });
  };
}

}  // namespace corv::http
