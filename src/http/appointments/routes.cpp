/*
 * Binds each path and method of the appointment book to its handler, under the group whose gate it
 * needs. The front desk's group takes the daily work; the owner's takes clinic hours and weekly
 * timetables.
 */
#include "http/appointments/routes.h"

#include "http/appointments/appointments_handlers.h"
#include "http/appointments/day_book_handlers.h"
#include "http/appointments/leave_handlers.h"
#include "http/appointments/timetable_handlers.h"

namespace corv::http {

void RegisterAppointmentRoutes(const Groups& g, const DepsPtr& d) {
  // This path is shared with booking below and told apart by method alone. Within this list,
  // routes of one method differ in length or in a fixed word, so their order does not matter.
  g.front_desk.Get("/appointments", DayBookHandler(d));
  g.front_desk.Get("/appointments/counts", DeskCountsHandler(d));
  g.front_desk.Get("/appointments/follow-ups", FollowUpsHandler(d));
  g.front_desk.Post("/appointments", BookAppointmentHandler(d));
  g.front_desk.Post("/appointments/{id}/arrive", ArriveHandler(d));
  // Cancel and no-show share one handler and differ only in the action built here, once, at
  // registration.
  g.front_desk.Post("/appointments/{id}/cancel", AppointmentActionHandler(d, CancelAppointment()));
  g.front_desk.Post("/appointments/{id}/no-show", AppointmentActionHandler(d, MissAppointment()));
  g.front_desk.Get("/appointments/doctors/{id}/leave", LeavePageHandler(d));
  g.front_desk.Post("/appointments/doctors/{id}/leave", MarkLeaveHandler(d));
  g.front_desk.Post("/appointments/leave/{id}/remove", RemoveLeaveHandler(d));
  g.front_desk.Post("/appointments/doctors/{id}/late", RunningLateHandler(d));
  g.front_desk.Get("/appointments/doctors/{id}/stranded", StrandedHandler(d));
  g.front_desk.Post("/appointments/{id}/tell", TellStrandedHandler(d));
  g.front_desk.Post("/appointments/visits/{id}/move", MoveVisitHandler(d));
  g.owner.Get("/appointments/hours", ClinicHoursHandler(d));
  g.owner.Post("/appointments/hours", SetClinicHoursHandler(d));
  // Timetables sit under the staff path, so the {id} here is a staff id.
  g.owner.Get("/staff/{id}/timetable", TimetableHandler(d));
  g.owner.Post("/staff/{id}/timetable", SaveTimetableHandler(d));
}

}  // namespace corv::http
