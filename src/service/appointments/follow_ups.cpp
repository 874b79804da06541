// The follow-up list: review dates around today and whether each patient
// has come back, has booked, or is due.
#include "base/json.h"
#include "service/appointments/appointments.h"
#include "store/collect.h"

namespace corv::service {

namespace {

// How far the list reaches: review dates up to 30 days old and 7 ahead.
constexpr int kDaysBack = 30;
// The query includes both ends, so with today the window covers 30 + 1 + 7 = 38 dates.
constexpr int kDaysAhead = 7;

}  // namespace

void FollowUp::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("consultationId", consultation_id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("patientCode", patient_code)
      .Field("phone", phone)
      .Field("whatsappConsent", whatsapp_consent)
      .Field("doctorId", doctor_id)
      .Field("doctorName", doctor_name)
      .Field("diagnosis", diagnosis)
      .Field("seenOn", seen_on)
      .Field("dueOn", due_on)
      .Field("status", status)
      .OptInt("daysOverdue", days_overdue);
  // The two optional dates are left out of the object when unset. Both can be present together,
  // since status reports only the stronger of them.
  if (booked_for) w.Field("bookedFor", *booked_for);
  if (came_back_on) w.Field("cameBackOn", *came_back_on);
  w.EndObject();
}

void FollowUpList::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("today", today).Key("followUps").BeginArray();
  for (const FollowUp& f : follow_ups) f.WriteJSON(w);
  w.EndArray().Field("due", due).EndObject();
}

// One query finds the consultations with a review date in the window, along with any later visit
// or booking; the status is then chosen row by row in code. Dates are compared as text in SQL and
// below, so they must be stored in a form that sorts in calendar order.
Result<FollowUpList> Appointments::FollowUps(const Ctx& ctx) {
  const Date today = timeutil::LocalDate(StartOfToday(clock_));
  FollowUpList list;
  list.today = today.String();
  // A return visit must be to the same doctor, not cancelled, and on a later date than the first;
  // a second visit on the same day does not count. Only bookings from today on are considered, and
  // joining day and slot lets MIN pick the earliest. The arguments follow the order of the
  // placeholders: today, window start, window end.
  auto rows = db_->Query(
      ctx,
      "SELECT c.id, p.id, p.name, p.code, p.phone, p.whatsapp_consent_at IS NOT NULL, c.doctor_id, "
      "COALESCE(s.name, ''), c.diagnosis, v.token_date, c.review_on, "
      "(SELECT MIN(later.token_date) FROM visits later WHERE later.patient_id = v.patient_id "
      "AND later.doctor_id = c.doctor_id AND later.status <> 'cancelled' AND later.token_date > "
      "v.token_date), "
      "(SELECT MIN(ap.day || ' ' || ap.slot) FROM appointments ap WHERE ap.patient_id = v.patient_id "
      "AND ap.doctor_id = c.doctor_id AND ap.status = 'booked' AND ap.day >= ?) "
      "FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff s ON s.id = c.doctor_id "
      "WHERE c.review_on <> '' AND c.review_on >= ? AND c.review_on <= ? ORDER BY c.review_on, p.name",
      {list.today, today.Add(0, 0, -kDaysBack).String(), today.Add(0, 0, kDaysAhead).String()});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading follow-ups");
  list.follow_ups = store::Collect(*rows, [&](const store::Row& r) {
    FollowUp f;
    f.consultation_id = r.Int(0);
    f.patient_id = r.Int(1);
    f.patient_name = r.Text(2);
    f.patient_code = r.Text(3);
    f.phone = r.Text(4);
    f.whatsapp_consent = r.Bool(5);
    f.doctor_id = r.Int(6);
    f.doctor_name = r.Text(7);
    f.diagnosis = r.Text(8);
    f.seen_on = r.Text(9);
    f.due_on = r.Text(10);
    f.came_back_on = r.OptText(11);
    f.booked_for = r.OptText(12);
    // The order of the tests is the rule: a visit outranks a booking, and either outranks the
    // date. A patient whose review day has passed but who has booked again is "booked", not
    // "overdue".
    if (f.came_back_on) {
      f.status = "back";
    } else if (f.booked_for) {
      f.status = "booked";
    } else if (f.due_on < list.today) {
      f.status = "overdue";
      // Day numbers are subtracted, so month ends need no care: due on 30 April and today 2 May
      // gives 2. If the date cannot be parsed the status stays overdue and the day count is left
      // unset.
      if (auto due = ParseDate(f.due_on); due.ok()) {
        f.days_overdue = today.DaysSinceEpoch() - due->DaysSinceEpoch();
      }
    } else if (f.due_on == list.today) {
      f.status = "due";
    } else {
      f.status = "upcoming";
    }
    return f;
  });
  // The total covers only patients who need chasing now. Counts passes this same number to the
  // desk.
  for (const FollowUp& f : list.follow_ups) {
    if (f.status == "due" || f.status == "overdue") ++list.due;
  }
  return list;
}

}  // namespace corv::service
