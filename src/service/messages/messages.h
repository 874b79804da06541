// Patient messages: the clinic's message settings, the patient's consent to
// WhatsApp messages, and the wordings with their placeholders.
//
// Settings are twenty rows of the settings table ("messages.mode",
// "messages.<kind>.wording", ...), read afresh on every call; nothing is
// kept in memory, so a saved change is seen by the next request and the
// next pass of the message loop. A missing row leaves its field at the
// default; a present row sets it even when empty; a switch is on only for
// the stored text "1". Saving writes all twenty in one transaction.
//
// The WhatsApp access token is stored sealed (service/common/secret_box.h) under a
// key kept in the data folder; Settings answers it opened, a value stored
// before sealing began is read as it is and sealed at the next save. A
// sealed token that this computer's key cannot open reads as none, with
// token_problem saying so (and a warning in the log); SendDue then sends
// nothing and fails nothing, but marks the due messages held. The
// token is never logged and no route returns it; of the message operations
// only SendDue opens it, to send.
//
// Consent: a patient has agreed when patients.whatsapp_consent_at is set
// (the time of the first agreement, kept when agreeing again); withdrawing
// sets it to NULL.
//
// The outbox (table messages) holds every patient message, at most one per
// kind and reference (the appointment, the consultation, the lab order or
// minus the radiology study, patient id x 100 + vaccination group, the
// notice), so the scheduler can run as often as it likes: every insert is
// ON CONFLICT DO NOTHING. Rows are never deleted. A message waits as
// "queued" (or "no_consent" until the patient agrees; a queued message
// goes back to "no_consent" when the patient withdraws) until its due time,
// always within the sending window 08:00 to 21:00 local time (a report sent
// by staff excepted: due at once), and leaves as "opened" (link mode, by
// reception), "sent" or "failed" (automatic mode, SendDue), or "withdrawn"
// by the tidy once it is no longer true.
//
// Messages holds the shared database handle, the hub, the logger, the
// secrets box and a Vaccinations over the same handle (for the children's
// cards); one instance is built at start and shared by every request and by
// the message loop. Thread-safe: it keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "service/messages/whatsapp.h"
#include "store/db.h"

namespace corv::json {
class Fields;
class Writer;
}  // namespace corv::json

namespace corv::realtime {
class Hub;
}

namespace corv::service {

class SecretBox;
class Vaccinations;

// The five kinds of message, in the order their wordings are checked.
inline constexpr std::array<std::string_view, 5> kMessageKinds = {"appointment", "follow_up", "report",
                                                                  "vaccine", "notice"};
// The nine placeholders the message code fills.
inline constexpr std::array<std::string_view, 9> kPlaceholders = {
    "patient", "clinic", "phone", "doctor", "date", "time", "test", "vaccine", "notice"};

// "messages go by link or automatically"
extern const Error ErrMessageMode;
// What the message settings say of a stored access token that this
// computer's key cannot open.
extern const char* const kTokenUnreadable;

// "automatic sending needs the WhatsApp Business phone number ID and its access token"
extern const Error ErrCloudNeedsAccount;
// "the wording uses a blank the app does not know", wrapped as "<it>: {name}"
extern const Error ErrUnknownBlank;
// The refusals the message routes answer 409.
// "this patient has not agreed to WhatsApp messages — phone them instead"
extern const Error ErrNoConsent;
// "there is no mobile number on record to message"
extern const Error ErrNoMobile;
// "messages go by themselves here; there is nothing to open"
extern const Error ErrNothingToOpen;

struct KindSettings {
  bool on = false;
  std::string wording;
  std::string template_name;

  // on, wording, template.
  void WriteJSON(json::Writer& w) const;
  void Read(json::Fields& f);
};

struct MessageSettings {
  std::string mode;
  std::string phone_number_id;
  std::string token;  // omitted from JSON when empty
  bool has_token = false;
  // Set when a token is stored but this computer's key cannot open it
  // (kTokenUnreadable); has_token is then false. Omitted from JSON when
  // empty; never read from a body.
  std::string token_problem;
  std::string language;
  std::string callback_phone;
  KindSettings appointment;
  KindSettings follow_up;
  KindSettings report;
  KindSettings vaccine;
  KindSettings notice;

  // The defaults of every field (a plain MessageSettings is all empty, as a
  // body that names nothing reads).
  static MessageSettings Defaults();
  // The settings of a kind word (appointment, follow_up, ...); null for
  // another word.
  KindSettings* Kind(std::string_view kind);
  const KindSettings* Kind(std::string_view kind) const;

  // mode, phoneNumberId, token (when not empty), hasToken, tokenProblem
  // (when not empty), language, callbackPhone, appointment, followUp,
  // report, vaccine, notice.
  void WriteJSON(json::Writer& w) const;
  void Read(json::Fields& f);
};

// A wording with its placeholders filled.
struct Filled {
  std::string text;
  // The values in order of replacement (a placeholder used twice gives two).
  std::vector<std::string> params;
  // False when any value was empty.
  bool ok = true;
};

// Replaces every {name} (one or more of A-Z a-z 0-9 _) by the trimmed value
// of name, or empty when the map lacks it.
Filled Fill(std::string_view wording, const std::map<std::string, std::string>& values);
// The template body for WhatsApp: each placeholder in turn becomes {{1}},
// {{2}}, ...
std::string TemplateText(std::string_view wording);
// The placeholder names of a wording, in order of appearance.
std::vector<std::string> Placeholders(std::string_view wording);

// The first word of a name split at white space; a name without words
// stays as it is.
std::string FirstName(std::string_view name);

// The statement that records (agree) or withdraws consent for the patient,
// with ? markers, to be run on the caller's transaction or handle. Agreeing
// keeps an earlier consent time.
struct Statement {
  std::string sql;
  store::Args args;
};
Statement ConsentUpdate(int64_t patient_id, bool agree, Time now);

// The sending window: t when its local hour is 8 to 20; 08:00 that day
// before 8; 08:00 the next day from 21.
Time Within(Time t);
// Within of the later of t and hour:00 on t's local date.
Time At(Time t, int hour);
// Local midnight at the start of t's date.
Time StartOfDay(Time t);

// One outbox row as the outbox shows it.
struct OutboxMessage {
  int64_t id = 0;
  int64_t patient_id = 0;
  std::string patient_name;
  std::string kind;
  std::string phone;
  std::string body;
  std::string status;
  Time due_at{};
  int64_t attempts = 0;
  std::string last_error;
  std::string opened_by;
  std::optional<Time> done_at;
  std::string link;  // link mode, queued messages only

  // id, patientId, patientName, kind, phone, body, status, dueAt (local
  // RFC 3339), attempts, lastError, openedBy, doneAt, link (the last four
  // omitted when empty).
  void WriteJSON(json::Writer& w) const;
};

struct OutboxList {
  std::string mode;
  std::vector<OutboxMessage> messages;
  int64_t to_send = 0;

  // mode, messages (always an array), toSend.
  void WriteJSON(json::Writer& w) const;
};

// The answer to sending a report.
struct ReportSent {
  int64_t id = 0;  // the message
  std::string mode;
  std::string link;  // link mode only

  // id, mode, link (omitted when empty).
  void WriteJSON(json::Writer& w) const;
};

// "the report message's wording could not be filled in — check it under Settings"
extern const Error ErrReportWording;

class Messages {
 public:
  // api_base: the WhatsApp Cloud API's base address (empty: the sender's
  // default).
  Messages(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub, std::shared_ptr<Logger> log,
           std::shared_ptr<const SecretBox> secrets, std::string api_base = "",
           const Clock& clock = Clock::System());

  // The settings with the token opened and has_token set.
  Result<MessageSettings> Settings(const Ctx& ctx);
  // Checks and writes the settings; a blank token keeps the stored one.
  Error SaveSettings(const Ctx& ctx, const MessageSettings& s);
  // Records or withdraws a patient's consent; ErrNotFound for no patient.
  Error SetConsent(const Ctx& ctx, int64_t patient_id, bool agree);

  // --- the scheduler ---
  // Queues what is due by itself (appointments tomorrow, follow-ups due
  // today, reports made today, vaccinations falling due; each kind only
  // when switched on), then tidies the outbox: withdraws what is no longer
  // true, holds back what waits for a patient who withdrew consent and
  // releases what waited for consent. Answers the number newly
  // queued; the first failure ends the run, with the count so far.
  // Publishes appointments/messages_queued when it queued any.
  Result<int64_t> Schedule(const Ctx& ctx, Time now);
  // Records a notice about a booking (reason leave, timetable or late) and
  // queues it for the patient's mobile; answers whether the patient has
  // agreed to WhatsApp messages (false: held for consent, the desk should
  // phone). ErrNoMobile, with nothing recorded, when the phone is no Indian
  // mobile; ErrNotFound for no such appointment.
  Result<bool> Notify(const Ctx& ctx, int64_t appointment_id, std::string_view reason, std::string_view text,
                      int64_t staff_id);
  // Link mode: the queued messages due by now; automatic mode: 0.
  Result<int64_t> ToSend(const Ctx& ctx);

  // --- delivery ---
  // Automatic mode: sends up to 50 queued messages due by now, oldest due
  // first. A refusal, or any failure of a message queued more than 24 hours
  // ago, fails the message; another failure leaves it queued, due again
  // after 1, 2, 4 ... 64 minutes (within the sending window). Answers the
  // number sent; link mode sends nothing and answers 0. A stored token
  // that cannot be opened is an error: every due message stays queued,
  // marked held in last_error. When the token opens again, a held message
  // queued more than 24 hours ago is failed first (with a warning in the
  // log), as a failure of it would.
  Result<int64_t> SendDue(const Ctx& ctx, Time now);

  // --- the outbox and staff actions ---
  // Queues the follow-up reminder of a consultation with a review date
  // (once; asking again changes nothing). ErrNoConsent, ErrNoMobile.
  Error RemindFollowUp(const Ctx& ctx, int64_t consultation_id);
  // Queues a report message due at once, or puts the existing one back in
  // the queue. id: a completed lab order, or minus a reported radiology
  // study. ErrNoConsent, ErrNoMobile, ErrReportWording.
  Result<ReportSent> SendReport(const Ctx& ctx, int64_t id);
  // Runs the scheduler, then lists every waiting message and what else was
  // created in the last 7 days.
  Result<OutboxList> Outbox(const Ctx& ctx);
  // Link mode: records that the staff member opened a queued message's
  // link. ErrNothingToOpen in automatic mode; ErrNotFound when the message
  // is not queued.
  Error MarkOpened(const Ctx& ctx, int64_t message_id, int64_t staff_id);

  const std::string& api_base() const { return api_base_; }

 private:
  // The settings; the token is opened only when asked (delivery, saving),
  // otherwise left empty with has_token telling whether one is stored.
  Result<MessageSettings> LoadSettings(const Ctx& ctx, bool open_token);
  // One message about to be queued.
  struct Draft {
    std::string kind;
    int64_t ref_id = 0;
    int64_t patient_id = 0;
    std::string phone;
    bool consented = false;
    std::map<std::string, std::string> values;  // the kind's and the common ones
    Time due{};
  };
  // Queues one message unless the phone is no Indian mobile or a value is
  // empty; true when a row was inserted.
  Result<bool> Enqueue(store::Runner& on, const MessageSettings& s, const Draft& d);
  // The values every message has: clinic and phone.
  std::map<std::string, std::string> Common(store::Runner& on, const MessageSettings& s);
  Error Tidy(store::Runner& on, Time now);
  Result<int64_t> ScheduleVaccines(store::Runner& on, const MessageSettings& s,
                                   const std::map<std::string, std::string>& common, Time now);
  // Runs one scheduler pass's query and queues a message per row.
  Result<int64_t> Pass(store::Runner& on, const MessageSettings& s,
                       const std::map<std::string, std::string>& common, std::string_view kind,
                       std::string_view sql, const store::Args& args, Time due, std::string_view failure);
  void PublishQueued(const Ctx& ctx);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<const SecretBox> secrets_;
  std::string api_base_;
  const Clock& clock_;
  std::shared_ptr<Vaccinations> vaccinations_;
};

}  // namespace corv::service
