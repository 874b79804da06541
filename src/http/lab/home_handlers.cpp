/*
 * Handles home collections by passing the request's day, booking or id to the samples service and
 * writing its outcome through Respond. An unreadable id or body is answered 400 before the service
 * is called. Booking and collecting also pass on the staff member, taken from the session rather
 * than the request.
 */
#include "http/lab/home_handlers.h"

#include <string>

#include "http/lab/samples_handlers.h"
#include "http/reply.h"
#include "service/lab/samples.h"

namespace corv::http {

Handler HomeDayHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string day = req.Query("day");
    // No day, or an empty one, means today by the server's clock in local time. A given day goes
    // to HomeDay unchecked, and the reply repeats the day used.
    if (day.empty()) day = timeutil::LocalDate(d->clock->Now()).String();
    auto list = d->samples->HomeDay(req.ctx, day);
    d->Respond(res, list.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Field("day", day).Key("collections").BeginArray();
        for (const auto& h : *list) h.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

Handler BookHomeHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::BookHomeRequest in;
    if (DecodeBody(req, [&](json::Fields& f) { in.Read(f); })) {
      return WriteError(res, 400, "That booking could not be read.");
    }
    auto booked = d->samples->BookHome(req.ctx, in, MustSession(req)->staff);
    d->Respond(res, booked.error(), [&] { WriteRecord(res, 200, *booked); });
  };
}

Handler CancelHomeHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That collection could not be identified.");
    Error err = d->samples->CancelHome(req.ctx, *id);
    d->Respond(res, err, [&] { WriteOK(res); });
  };
}

Handler CollectHomeHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That collection could not be identified.");
    auto drawn = d->samples->CollectHome(req.ctx, *id, MustSession(req)->staff);
    // Collecting yields samples, so the reply is written by the sample bench's own WriteSamples.
    d->Respond(res, drawn.error(), [&] { WriteSamples(res, *drawn); });
  };
}

}  // namespace corv::http
