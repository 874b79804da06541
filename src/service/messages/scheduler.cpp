// The scheduler: what the outbox queues by itself, the tidy that keeps it
// true, booking notices, and the count reception still has to send.
#include <algorithm>
#include <functional>

#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/sessions.h"
#include "service/clinical/vaccinations.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "service/messages/messages.h"
#include "store/settings.h"

namespace corv::service {

namespace {

// The statuses of a message that has not gone out. Withdrawals are limited to these, so a message
// already opened or otherwise finished keeps its record. Held messages count as waiting because
// Tidy can still release them.
constexpr std::string_view kWaiting = "status IN ('queued', 'no_consent')";

// A leave row of the appointment's doctor, not removed, that covers the
// appointment's day and the half of it the slot falls in.
constexpr std::string_view kCoveredByLeave =
    "EXISTS (SELECT 1 FROM doctor_leave l WHERE l.doctor_id = a.doctor_id AND l.removed_at IS NULL "
    "AND l.from_day <= a.day AND l.to_day >= a.day AND (l.part = 'day' "
    "OR (l.part = 'morning' AND a.slot < '14:00') OR (l.part = 'evening' AND a.slot >= '14:00')))";

// The patient came back to the consultation's doctor on a later day (c, v:
// the consultation and its visit).
constexpr std::string_view kCameBack =
    "EXISTS (SELECT 1 FROM visits later WHERE later.patient_id = v.patient_id AND later.doctor_id = "
    "c.doctor_id AND later.token_date > v.token_date AND later.status <> 'cancelled')";

// Counts from local midnight, so the hour is the clinic's wall clock and not UTC.
Time LocalHour(const Date& d, int hour) { return timeutil::LocalMidnight(d) + std::chrono::hours(hour); }

// A day that cannot be parsed becomes empty text instead of an error, so one bad value does not
// stop a whole pass; Fill then decides what to do with the empty value.
std::string DayWords(std::string_view day) {
  auto d = ParseDate(day);
  return d.ok() ? ShortDay(*d) : "";
}

// Turns a stored slot into 12-hour words, with the same empty result for a slot that cannot be
// parsed.
std::string TimeWords(std::string_view slot) {
  auto m = ParseClock(slot);
  return m ? Clock12(*m) : "";
}

}  // namespace

// Moves a time into the sending window, 08:00 up to but not including 21:00 local time. 07:59
// becomes 08:00 the same day, 20:59 is kept, and 21:00 becomes 08:00 the next day.
Time Within(Time t) {
  const int hour = timeutil::LocalSecondsOfDay(t) / 3600;
  const Date d = timeutil::LocalDate(t);
  if (hour < 8) return LocalHour(d, 8);
  if (hour >= 21) return LocalHour(d.Add(0, 0, 1), 8);
  return t;
}

// Gives the chosen hour of t's day, or t itself once that hour has passed, then applies the
// window. For hour 18, 09:30 gives 18:00, 19:15 stays 19:15, and 22:00 gives 08:00 the next day.
Time At(Time t, int hour) { return Within(std::max(t, LocalHour(timeutil::LocalDate(t), hour))); }

Time StartOfDay(Time t) { return timeutil::LocalMidnight(timeutil::LocalDate(t)); }

// The one place where message rows are inserted. False without an error means nothing was added:
// the phone gives no mobile number, the wording could not be filled, or the row already exists.
// That last case lets Schedule run as often as it likes over the same appointments and reports
// without doubling messages.
Result<bool> Messages::Enqueue(store::Runner& on, const MessageSettings& s, const Draft& d) {
  if (IndianNumber(d.phone).empty()) return false;
  // A kind without settings has no wording of its own, so Fill is given empty text instead of a
  // null pointer being followed.
  const KindSettings* k = s.Kind(d.kind);
  Filled f = Fill(k ? k->wording : "", d.values);
  if (!f.ok) return false;
  // The filled values are kept beside the finished body as a JSON array in the order Fill returned
  // them, or as the word null when there are none.
  std::string params = "null";
  if (!f.params.empty()) {
    json::Writer w;
    w.BeginArray();
    for (const std::string& p : f.params) w.String(p);
    w.EndArray();
    params = w.Take();
  }
  // Lack of consent does not prevent the row; it is stored as no_consent and Tidy queues it once
  // the patient agrees. ON CONFLICT DO NOTHING turns a duplicate into zero affected rows, which
  // the return value reports as false.
  auto res = on.Exec(
      "INSERT INTO messages (patient_id, kind, ref_id, phone, body, params, status, due_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      {d.patient_id, d.kind, d.ref_id, d.phone, f.text, params, d.consented ? "queued" : "no_consent",
       store::SQLTime(d.due), store::SQLTime(clock_.Now())});
  if (!res.ok()) return Error::Wrap(res.error(), "queueing a " + d.kind + " message");
  return res->rows_affected > 0;
}

// Values shared by every kind of message. Later sources win when they are not empty: the brand
// name over the clinic's name, the callback number over the clinic's phone. A failed read is not
// reported; it leaves whatever value was found before, possibly empty.
std::map<std::string, std::string> Messages::Common(store::Runner& on, const MessageSettings& s) {
  std::string clinic, phone;
  if (auto row = on.QueryRow("SELECT name, phone FROM clinic WHERE id = 1"); row.ok()) {
    clinic = row->Text(0);
    phone = row->Text(1);
  }
  if (auto brand = store::ReadSettings(on, {"brand.hospital_name"}); brand.ok()) {
    if (const std::string& name = brand->Get("brand.hospital_name"); !name.empty()) clinic = name;
  }
  if (std::string callback = text::TrimSpace(s.callback_phone); !callback.empty()) phone = callback;
  return {{"clinic", clinic}, {"phone", phone}};
}

// Uses the appointments topic, so its listeners also hear about new messages.
void Messages::PublishQueued(const Ctx& ctx) {
  if (hub_)
    hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kAppointments), "messages_queued"});
}

// Runs one kind's query and queues a message for each row, returning how many were really added.
// The due time is the same for the whole pass. Any error ends the pass at that row.
Result<int64_t> Messages::Pass(store::Runner& on, const MessageSettings& s,
                               const std::map<std::string, std::string>& common, std::string_view kind,
                               std::string_view sql, const store::Args& args, Time due,
                               std::string_view failure) {
  // Columns: reference, patient id, name, phone, consent, then the kind's
  // own values in the order of extra.
  static const std::map<std::string_view, std::vector<std::string>> extra = {
      {"appointment", {"doctor", "date", "time"}},
      {"follow_up", {"doctor", "date"}},
      {"report", {"test"}},
  };
  auto rows = on.Query(sql, args);
  if (!rows.ok()) return Error::Wrap(rows.error(), failure);
  // All drafts are built before the first insert, so Enqueue never writes while the result is
  // still being walked.
  std::vector<Draft> drafts;
  for (const store::Row& r : *rows) {
    Draft d{std::string(kind), r.Int(0), r.Int(1), r.Text(3), r.Bool(4), common, due};
    d.values["patient"] = FirstName(r.Text(2));
    // at() throws for a kind missing from the map, so a new kind needs its entry there before
    // Schedule can pass it here. The names match columns from 5 on: for an appointment, 5 is the
    // doctor, 6 the date and 7 the time.
    const auto& names = extra.at(kind);
    for (size_t i = 0; i < names.size(); ++i) {
      std::string v = r.Text(5 + i);
      if (names[i] == "date") v = DayWords(v);
      if (names[i] == "time") v = TimeWords(v);
      d.values[names[i]] = v;
    }
    drafts.push_back(std::move(d));
  }
  int64_t queued = 0;
  for (const Draft& d : drafts) {
    CORV_ASSIGN_OR_RETURN(bool q, Enqueue(on, s, d));
    // True counts as one, so duplicates and unfilled messages do not raise the total.
    queued += q;
  }
  return queued;
}

// Queues everything that has become due to be announced, then tidies. It may be called at any
// moment and repeatedly, as Outbox does on each listing: the queries look only at today's or
// tomorrow's events and Enqueue drops what is already there. The first error ends the call, and
// later kinds and the tidy are then not reached.
Result<int64_t> Messages::Schedule(const Ctx& ctx, Time now) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  auto on = db_->On(ctx);
  const auto common = Common(on, s);
  const Date today = timeutil::LocalDate(now);
  // Reports are taken only from today's local midnight on, so switching the report kind on does
  // not send out a backlog of old results.
  const std::string midnight = store::SQLTime(StartOfDay(now));
  const std::string patient_cols = "p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL";
  int64_t queued = 0;

  // A kind that is switched off is skipped before its query runs. This stops new messages only;
  // Tidy still looks after those already waiting.
  auto run = [&](bool on_switch, std::string_view kind, const std::string& sql, const store::Args& args,
                 Time due, std::string_view failure) -> Error {
    if (!on_switch) return {};
    auto n = Pass(on, s, common, kind, sql, args, due, failure);
    if (!n.ok()) return n.error();
    queued += *n;
    return {};
  };
  auto done = [&](Error err) -> Result<int64_t> {
    if (err) return err;
    return queued;
  };
  constexpr std::string_view kFinding = "finding messages to queue";

  // Reminds of tomorrow's booked appointments at 18:00 today. Run on 4 May at 10:00, it picks
  // appointments of 5 May and makes them due on 4 May at 18:00; run at 22:00, they fall due at
  // 08:00 on 5 May. Slots covered by the doctor's leave are passed over.
  if (Error e = run(s.appointment.on, "appointment",
                    "SELECT a.id, " + patient_cols +
                        ", COALESCE(d.name, ''), a.day, a.slot FROM appointments a "
                        "JOIN patients p ON p.id = a.patient_id LEFT JOIN staff d ON d.id = a.doctor_id "
                        "WHERE a.status = 'booked' AND a.day = ? AND NOT " +
                        std::string(kCoveredByLeave) + " ORDER BY a.id",
                    {today.Add(0, 0, 1).String()}, At(now, 18), kFinding)) {
    return done(e);
  }
  // Reminds on the review day itself, from 09:00. Patients who have already been back to that
  // doctor, or hold a booking with them from today on, need no reminder and are left out.
  if (Error e = run(s.follow_up.on, "follow_up",
                    "SELECT c.id, " + patient_cols +
                        ", COALESCE(d.name, ''), c.review_on FROM consultations c "
                        "JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
                        "LEFT JOIN staff d ON d.id = c.doctor_id WHERE c.review_on = ? AND NOT " +
                        std::string(kCameBack) +
                        " AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.patient_id = v.patient_id "
                        "AND a.doctor_id = c.doctor_id AND a.status = 'booked' AND a.day >= ?) ORDER BY c.id",
                    {today.String(), today.String()}, At(now, 9), kFinding)) {
    return done(e);
  }
  if (Error e =
          run(s.report.on, "report",
              "SELECT o.id, " + patient_cols +
                  ", o.description FROM orders o JOIN visits v ON v.id = o.visit_id "
                  "JOIN patients p ON p.id = v.patient_id WHERE o.kind = 'lab' AND o.status = 'completed' "
                  "AND o.completed_at >= ? ORDER BY o.id",
              {midnight}, Within(now), kFinding)) {
    return done(e);
  }
  // The negated id marks a radiology study: study 7 is stored as -7 while lab order 7 stays 7.
  // SendReport reads the sign the same way, so the two must change together.
  if (Error e = run(s.report.on, "report",
                    "SELECT -r.id, " + patient_cols +
                        ", r.description FROM radiology_studies r JOIN patients p ON p.id = r.patient_id "
                        "WHERE r.status = 'reported' AND r.reported_at >= ? ORDER BY r.id",
                    {midnight}, Within(now), "finding reports to tell")) {
    return done(e);
  }
  // Vaccinations cannot go through Pass, because what is due comes from each child's computed card
  // and not from a single query.
  if (s.vaccine.on) {
    auto n = ScheduleVaccines(on, s, common, now);
    if (!n.ok()) return done(n.error());
    queued += *n;
  }
  // The tidy comes after the passes, so rows queued a moment ago are checked as well, and it runs
  // whichever kinds are switched on.
  if (Error e = Tidy(on, now)) return done(e);
  // Listeners are told only when something was added; a call that finds nothing new stays silent.
  if (queued > 0) PublishQueued(ctx);
  return queued;
}

// For each child, withdraws waiting reminders for vaccine groups now complete, then queues one for
// the next group if it is close enough. The reference joins child and group as child * 100 +
// index, so child 57 and group 3 give 5703. That holds only while a card has no more than 100
// groups.
Result<int64_t> Messages::ScheduleVaccines(store::Runner& on, const MessageSettings& s,
                                           const std::map<std::string, std::string>& common, Time now) {
  const Date today = timeutil::LocalDate(StartOfDay(now));
  // Limits the work to patients up to their 17th birthday, that day included: on 10 March 2025 the
  // earliest birth date taken is 10 March 2008.
  auto rows = on.Query(
      "SELECT id, name, phone, date_of_birth, whatsapp_consent_at IS NOT NULL FROM patients "
      "WHERE date_of_birth IS NOT NULL AND date_of_birth >= ? ORDER BY id",
      {today.Add(-17, 0, 0).String()});
  if (!rows.ok()) return Error::Wrap(rows.error(), "finding children due vaccinations");
  int64_t queued = 0;
  for (const store::Row& r : *rows) {
    const int64_t child = r.Int(0);
    auto born = ParseDate(r.Text(3));
    // An unreadable birth date skips this child only, not the children after it.
    if (!born.ok()) continue;
    CORV_ASSIGN_OR_RETURN(GivenDoses given, vaccinations_->Given(on, child));
    const std::vector<CardGroup> card = Card(*born, given, today);
    for (size_t j = 0; j < card.size(); ++j) {
      // The position on the card must number groups as NextDue's index does, since both go into
      // the reference; otherwise the wrong reminder would be withdrawn.
      if (card[j].status != "done") continue;
      auto res = on.Exec(
          "UPDATE messages SET status = 'withdrawn', done_at = ? WHERE kind = 'vaccine' AND "
          "ref_id = ? AND " +
              std::string(kWaiting),
          {store::SQLTime(now), child * 100 + static_cast<int64_t>(j)});
      if (!res.ok()) return Error::Wrap(res.error(), "withdrawing a vaccination reminder");
    }
    auto next = NextDue(*born, given, today);
    // No reminder is queued when nothing is left to give or the next group is already overdue.
    if (!next || next->group.status == "overdue") continue;
    const Date due_on = *ParseDate(next->group.due_on);
    // Reminders start seven days ahead. For a group due on 20 May nothing is queued on 12 May, and
    // from 13 May on it is.
    if (today < due_on.Add(0, 0, -7)) continue;
    std::vector<std::string> names;
    for (const CardDose& d : next->group.doses) {
      // Only doses still missing are named, and optional ones are left out.
      if (!d.given && !d.dose.optional) names.emplace_back(d.dose.name);
    }
    Draft d{"vaccine", child * 100 + next->index, child, r.Text(2), r.Bool(4), common, At(now, 10)};
    d.values["patient"] = FirstName(r.Text(1));
    d.values["vaccine"] = text::Join(names, ", ");
    d.values["date"] = ShortDay(due_on);
    CORV_ASSIGN_OR_RETURN(bool q, Enqueue(on, s, d));
    queued += q;
  }
  return queued;
}

// Corrects waiting messages whose reason has gone or whose patient's consent has changed. Each
// step is a single UPDATE that finds its own rows, so running it again with nothing changed has no
// further effect on them.
Error Messages::Tidy(store::Runner& on, Time now) {
  const std::string at = store::SQLTime(now);
  const std::string withdraw = "UPDATE messages SET status = 'withdrawn', done_at = ? WHERE ";
  const std::string waiting(kWaiting);
  // The order matters: withdrawals come first, so a held message that has lost its reason is no
  // longer no_consent when the last step releases held ones. Among notices only those with the
  // reason 'late' are withdrawn when the booking ends; a notice given for another reason still
  // stands. On release at 22:00, a message due at 18:00 moves to 08:00 the next day, while one due
  // later keeps its time.
  const std::vector<std::pair<std::string, store::Args>> steps = {
      {withdraw + "kind = 'appointment' AND " + waiting +
           " AND NOT EXISTS (SELECT 1 FROM appointments a WHERE a.id = messages.ref_id AND a.status = "
           "'booked')",
       {at}},
      {withdraw + "kind = 'follow_up' AND " + waiting +
           " AND EXISTS (SELECT 1 FROM consultations c JOIN visits v ON v.id = c.visit_id "
           "WHERE c.id = messages.ref_id AND (" +
           std::string(kCameBack) +
           " OR EXISTS (SELECT 1 FROM appointments a WHERE a.patient_id = v.patient_id "
           "AND a.doctor_id = c.doctor_id AND a.status = 'booked')))",
       {at}},
      {withdraw + "kind = 'appointment' AND " + waiting +
           " AND EXISTS (SELECT 1 FROM appointments a WHERE a.id = messages.ref_id AND " +
           std::string(kCoveredByLeave) + ")",
       {at}},
      {withdraw + "kind = 'notice' AND " + waiting +
           " AND EXISTS (SELECT 1 FROM appointment_notices n JOIN appointments a ON a.id = n.appointment_id "
           "WHERE n.id = messages.ref_id AND n.reason = 'late' AND a.status <> 'booked')",
       {at}},
      // A patient who withdrew consent is sent nothing more: what still
      // waits is held as if never agreed, and goes once they agree again.
      {"UPDATE messages SET status = 'no_consent' WHERE status = 'queued' AND NOT EXISTS (SELECT 1 FROM "
       "patients p WHERE p.id = messages.patient_id AND p.whatsapp_consent_at IS NOT NULL)",
       {}},
      // Released messages keep to the sending window: one whose due time
      // has passed goes at the next moment inside it, not at night.
      {"UPDATE messages SET status = 'queued', due_at = CASE WHEN due_at < ? THEN ? ELSE due_at END "
       "WHERE status = 'no_consent' AND EXISTS (SELECT 1 FROM patients p WHERE p.id = messages.patient_id "
       "AND p.whatsapp_consent_at IS NOT NULL)",
       {at, store::SQLTime(Within(now))}},
  };
  for (const auto& [sql, args] : steps) {
    auto res = on.Exec(sql, args);
    if (!res.ok()) return Error::Wrap(res.error(), "tidying the outbox");
  }
  return {};
}

// Records a notice about an appointment and queues its message. Missing consent is not refused
// here, as it is in RemindFollowUp: the message is stored on hold and the result is false, so the
// caller learns that it is not going out yet.
Result<bool> Messages::Notify(const Ctx& ctx, int64_t appointment_id, std::string_view reason,
                              std::string_view text, int64_t staff_id) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  auto on = db_->On(ctx);
  auto row = on.QueryRow(
      "SELECT p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL, COALESCE(d.name, ''), a.day, a.slot "
      "FROM appointments a JOIN patients p ON p.id = a.patient_id LEFT JOIN staff d ON d.id = a.doctor_id "
      "WHERE a.id = ?",
      {appointment_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("appointment " + std::to_string(appointment_id));
    return Error::Wrap(row.error(), "reading the appointment");
  }
  // Checked before anything is written, so a patient without a usable mobile leaves no notice
  // behind.
  if (IndianNumber(row->Text(2)).empty()) return ErrNoMobile;
  const Time now = clock_.Now();
  // The notice is stored first because its new id becomes the message's reference. A staff_id of
  // zero or less means no staff member, and an empty value is stored as the author.
  auto notice = on.InsertID(
      "INSERT INTO appointment_notices (appointment_id, reason, text, created_by, created_at) "
      "VALUES (?, ?, ?, ?, ?)",
      {appointment_id, std::string(reason), std::string(text),
       staff_id > 0 ? store::Value(staff_id) : store::Value(), store::SQLTime(now)});
  if (!notice.ok()) return Error::Wrap(notice.error(), "recording the notice");
  const bool consented = row->Bool(3);
  // Referring to the notice and not the appointment lets one appointment have several notices,
  // each with its own message.
  Draft d{"notice", *notice, row->Int(0), row->Text(2), consented, Common(on, s), Within(now)};
  d.values["patient"] = FirstName(row->Text(1));
  d.values["doctor"] = row->Text(4);
  d.values["date"] = DayWords(row->Text(5));
  d.values["time"] = TimeWords(row->Text(6));
  d.values["notice"] = std::string(text);
  CORV_RETURN_IF_ERROR(Enqueue(on, s, d).error());
  PublishQueued(ctx);
  return consented;
}

// Counts by the same rule as to_send in Outbox, queued and already due, but without running
// Schedule first. Outside link mode nobody sends by hand, so the answer is 0 without a query.
Result<int64_t> Messages::ToSend(const Ctx& ctx) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  if (s.mode != "link") return int64_t{0};
  auto row = db_->QueryRow(ctx, "SELECT COUNT(*) FROM messages WHERE status = 'queued' AND due_at <= ?",
                           {store::SQLTime(clock_.Now())});
  if (!row.ok()) return Error::Wrap(row.error(), "counting messages to send");
  return row->Int(0);
}

}  // namespace corv::service
