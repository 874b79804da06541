/*
 * Serves the day book and the desk's counts straight from the appointments service.
 */
#include "http/appointments/day_book_handlers.h"

#include <string>

#include "http/reply.h"
#include "service/appointments/appointments.h"

namespace corv::http {

Handler DayBookHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string day = req.Query("day");
    // Today is the local date by the injected clock, not the UTC date. A day that was given goes
    // to the service as typed.
    if (day.empty()) day = timeutil::LocalDate(d->clock->Now()).String();
    auto book = d->appointments->ReadDayBook(req.ctx, day);
    d->Respond(res, book.error(), [&] { WriteRecord(res, 200, *book); });
  };
}

Handler DeskCountsHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto counts = d->appointments->Counts(req.ctx);
    d->Respond(res, counts.error(), [&] { WriteRecord(res, 200, *counts); });
  };
}

}  // namespace corv::http
