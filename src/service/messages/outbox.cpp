// The outbox as the front desk works it, and the staff's message actions.
#include "base/json.h"
#include "base/text.h"
#include "realtime/hub.h"
#include "service/appointments/sessions.h"
#include "service/common/errors.h"
#include "service/common/phone.h"
#include "service/messages/messages.h"

namespace corv::service {

// SendReport returns this when no message row exists even after Enqueue. By then CheckReachable
// has accepted the phone, so the wording that Fill rejected is the cause left to report.
const Error ErrReportWording = Error::Sentinel(
    ErrorKind::kInvalid, "the report message's wording could not be filled in — check it under Settings");

namespace {

// The patient of a staff action: id, name, phone, consent.
struct Patient {
  // SendReport and RemindFollowUp fill this by position from the first four columns of their
  // queries, so those columns must keep this order.
  int64_t id = 0;
  std::string name;
  std::string phone;
  bool consented = false;
};

// The action's refusals, in order: consent first, then the mobile.
Error CheckReachable(const Patient& p) {
  if (!p.consented) return ErrNoConsent;
  // The stored phone may be any text. What counts is whether IndianNumber can make a mobile number
  // of it, the same test Enqueue applies before it inserts.
  if (IndianNumber(p.phone).empty()) return ErrNoMobile;
  return {};
}

}  // namespace

void OutboxMessage::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("patientId", patient_id)
      .Field("patientName", patient_name)
      .Field("kind", kind)
      .Field("phone", phone)
      .Field("body", body)
      .Field("status", status)
      .Field("dueAt", timeutil::RFC3339Local(due_at))
      .Field("attempts", attempts)
      .OptString("lastError", last_error)
      .OptString("openedBy", opened_by);
  // A message still waiting has no done time, so the key is left out instead of being written as
  // an empty date.
  if (done_at) w.Field("doneAt", timeutil::RFC3339Local(*done_at));
  w.OptString("link", link).EndObject();
}

void OutboxList::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("mode", mode).Key("messages").BeginArray();
  for (const OutboxMessage& m : messages) m.WriteJSON(w);
  w.EndArray().Field("toSend", to_send).EndObject();
}

void ReportSent::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("mode", mode).OptString("link", link).EndObject();
}

// Queues a follow-up reminder because staff asked for it, so the kind's on switch, which Schedule
// obeys, is not looked at. A consultation without a review day fails the query's condition and is
// answered as not found, just like an unknown id.
Error Messages::RemindFollowUp(const Ctx& ctx, int64_t consultation_id) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  auto on = db_->On(ctx);
  auto row = on.QueryRow(
      "SELECT p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL, COALESCE(d.name, ''), c.review_on "
      "FROM consultations c JOIN visits v ON v.id = c.visit_id JOIN patients p ON p.id = v.patient_id "
      "LEFT JOIN staff d ON d.id = c.doctor_id WHERE c.id = ? AND c.review_on <> ''",
      {consultation_id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("follow-up " + std::to_string(consultation_id));
    return Error::Wrap(row.error(), "reading the follow-up");
  }
  Patient p{row->Int(0), row->Text(1), row->Text(2), row->Bool(3)};
  CORV_RETURN_IF_ERROR(CheckReachable(p));
  // The draft can say consented because CheckReachable has just refused anyone who is not. Within
  // moves a late request into sending hours: asked at 22:30, the message falls due at 08:00 the
  // next morning.
  Draft d{"follow_up", consultation_id, p.id, p.phone, true, Common(on, s), Within(clock_.Now())};
  d.values["patient"] = FirstName(p.name);
  d.values["doctor"] = row->Text(4);
  auto review = ParseDate(row->Text(5));
  d.values["date"] = review.ok() ? ShortDay(*review) : "";
  // Only an error stops the action. When a row for this reminder is already in the table, the
  // insert does nothing and the call still succeeds.
  CORV_RETURN_IF_ERROR(Enqueue(on, s, d).error());
  PublishQueued(ctx);
  return {};
}

// Sends a report message, or sends it again. Enqueue adds the row if there is none, the row is
// then read back whichever way it got there, and one that has already left the queue is put back.
// The sign of id picks the source: 42 is lab order 42, -42 is radiology study 42. The signed value
// is also stored as ref_id, so the two never collide within the kind 'report'.
Result<ReportSent> Messages::SendReport(const Ctx& ctx, int64_t id) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  auto on = db_->On(ctx);
  const std::string patient_cols = "p.id, p.name, p.phone, p.whatsapp_consent_at IS NOT NULL";
  // Both queries return the same five columns, so the code below need not know which one ran. Each
  // also demands a finished report, so a pending order or study is answered as not found.
  auto row = id < 0
                 ? on.QueryRow("SELECT " + patient_cols +
                                   ", r.description FROM radiology_studies r JOIN patients p ON p.id = "
                                   "r.patient_id WHERE r.id = ? AND r.status = 'reported'",
                               {-id})
                 : on.QueryRow("SELECT " + patient_cols +
                                   ", o.description FROM orders o JOIN visits v ON v.id = o.visit_id "
                                   "JOIN patients p ON p.id = v.patient_id WHERE o.id = ? AND o.kind = 'lab' "
                                   "AND o.status = 'completed'",
                               {id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return NotFound("report " + std::to_string(id));
    return Error::Wrap(row.error(), "reading the report");
  }
  Patient p{row->Int(0), row->Text(1), row->Text(2), row->Bool(3)};
  CORV_RETURN_IF_ERROR(CheckReachable(p));
  // Unlike a reminder, this is due at once and does not pass through Within: a report sent by
  // staff at 22:00 is due at 22:00.
  const Time now = clock_.Now();
  Draft d{"report", id, p.id, p.phone, true, Common(on, s), now};
  d.values["patient"] = FirstName(p.name);
  d.values["test"] = row->Text(4);
  CORV_RETURN_IF_ERROR(Enqueue(on, s, d).error());

  // Enqueue gives back no id, and its false can mean either a row that already exists or wording
  // that could not be filled. Looking the row up tells these apart and supplies the stored body
  // and phone for the link.
  auto msg =
      on.QueryRow("SELECT id, body, phone, status FROM messages WHERE kind = 'report' AND ref_id = ?", {id});
  if (!msg.ok()) {
    if (msg.error().Is(store::ErrNoRows)) return ErrReportWording;
    return Error::Wrap(msg.error(), "sending the report again");
  }
  // A row in any other status is reset as if new: due now, no attempts, no error, no opener. One
  // still queued is left alone and keeps its due time. The body and phone stay as first stored.
  if (msg->Text(3) != "queued") {
    auto res = on.Exec(
        "UPDATE messages SET status = 'queued', due_at = ?, attempts = 0, last_error = '', opened_by = NULL, "
        "done_at = NULL WHERE id = ?",
        {store::SQLTime(now), msg->Int(0)});
    if (!res.ok()) return Error::Wrap(res.error(), "sending the report again");
  }
  ReportSent sent{msg->Int(0), s.mode, ""};
  if (s.mode == "link") sent.link = LinkURL(msg->Text(2), msg->Text(1));
  PublishQueued(ctx);
  return sent;
}

// Lists the outbox after bringing it up to date: Schedule runs first, so messages that have just
// become due to queue, and those Tidy withdraws or releases, already show correctly in this
// reading.
Result<OutboxList> Messages::Outbox(const Ctx& ctx) {
  const Time now = clock_.Now();
  CORV_RETURN_IF_ERROR(Schedule(ctx, now).error());
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  // Waiting messages are listed however old they are; the others only for seven days after
  // creation. Queued ones come first, then the earliest due.
  auto rows = db_->Query(
      ctx,
      "SELECT m.id, m.patient_id, p.name, m.kind, m.phone, m.body, m.status, m.due_at, m.attempts, "
      "m.last_error, COALESCE(s.name, ''), m.done_at FROM messages m JOIN patients p ON p.id = m.patient_id "
      "LEFT JOIN staff s ON s.id = m.opened_by WHERE m.status IN ('queued', 'no_consent') OR m.created_at >= "
      "? "
      "ORDER BY CASE WHEN m.status = 'queued' THEN 0 ELSE 1 END, m.due_at, m.id",
      {store::SQLTime(now - std::chrono::hours(24 * 7))});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading the outbox");
  OutboxList out{s.mode, {}, 0};
  const bool link = s.mode == "link";
  for (const store::Row& r : *rows) {
    OutboxMessage m;
    m.id = r.Int(0);
    m.patient_id = r.Int(1);
    m.patient_name = r.Text(2);
    m.kind = r.Text(3);
    m.phone = r.Text(4);
    m.body = r.Text(5);
    m.status = r.Text(6);
    m.due_at = r.Instant(7).value_or(Time{});
    m.attempts = r.Int(8);
    m.last_error = r.Text(9);
    m.opened_by = r.Text(10);
    m.done_at = r.Instant(11);
    // Links exist only in link mode, so to_send stays 0 in any other. A queued message gets its
    // link even before it is due, but is counted only from its due time: at 10:00, messages due at
    // 09:00 and 18:00 both carry links and to_send is 1.
    if (link && m.status == "queued") {
      m.link = LinkURL(m.phone, m.body);
      if (m.due_at <= now) ++out.to_send;
    }
    out.messages.push_back(std::move(m));
  }
  return out;
}

// Records that a staff member opened a message's link. The status test sits inside the UPDATE, so
// check and change are one step: if two people open the same message, the first is recorded and
// the second gets not found. A message held for consent is refused the same way.
Error Messages::MarkOpened(const Ctx& ctx, int64_t message_id, int64_t staff_id) {
  CORV_ASSIGN_OR_RETURN(MessageSettings s, LoadSettings(ctx, false));
  if (s.mode == "cloud") return ErrNothingToOpen;
  auto res = db_->Exec(ctx,
                       "UPDATE messages SET status = 'opened', opened_by = ?, done_at = ? WHERE id = ? AND "
                       "status = 'queued'",
                       {staff_id, store::SQLTime(clock_.Now()), message_id});
  if (!res.ok()) return Error::Wrap(res.error(), "recording the message as opened");
  if (res->rows_affected == 0) return NotFound("message " + std::to_string(message_id));
  // The hub is optional; without one the change is stored and nobody is told.
  if (hub_)
    hub_->Publish(ctx, realtime::Event{std::string(realtime::topic::kAppointments), "message_opened"});
  return {};
}

}  // namespace corv::service
