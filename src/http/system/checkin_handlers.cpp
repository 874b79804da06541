/*
 * Reads and switches the check-in setting through the check-in service, and looks up the update
 * notice, where a failed read is logged and gives no notice instead of an error answer.
 */
#include "http/system/checkin_handlers.h"

#include "base/json.h"
#include "http/reply.h"

namespace corv::http {

Handler CheckinSettingsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto s = d->checkins->Settings(req.ctx);
    d->Respond(res, s.error(), [&] { WriteJSON(res, 200, [&](json::Writer& w) { s->WriteJSON(w); }); });
  };
}

Handler SetCheckinHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    bool enabled = false;
    if (DecodeBody(req, [&](json::Fields& f) { f.Bool("enabled", &enabled); })) {
      return WriteError(res, 400, "That setting could not be read.");
    }
    Error err = d->checkins->SetEnabled(req.ctx, enabled, d->clock->Now());
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

std::optional<service::LatestUpdate> UpdateNotice(const Deps& d, const Request& req,
                                                  const domain::Role& role) {
  // The service is tested here because this function, unlike the two handlers, is not tied to
  // routes that exist only with it. Other roles leave before anything is read.
  if (!d.checkins || role != domain::role::kOwner) return std::nullopt;
  auto notice = d.checkins->Available(req.ctx);
  if (!notice.ok()) {
    d.logger->Warn("could not read whether an update is out", {{"error", notice.error()}});
    return std::nullopt;
  }
  return *notice;
}

}  // namespace corv::http
