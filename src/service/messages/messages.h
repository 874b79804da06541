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
// before sealing began is read as it is and sealed at the next save. The
// token is never logged and no route returns it.
//
// Consent: a patient has agreed when patients.whatsapp_consent_at is set
// (the time of the first agreement, kept when agreeing again); withdrawing
// sets it to NULL.
//
// Messages holds the shared database handle, the hub, the logger and the
// secrets box; one instance is built at start and shared by every request
// and by the message loop. Thread-safe: it keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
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

// The five kinds of message, in the order their wordings are checked.
inline constexpr std::array<std::string_view, 5> kMessageKinds = {"appointment", "follow_up", "report",
                                                                  "vaccine", "notice"};
// The nine placeholders the message code fills.
inline constexpr std::array<std::string_view, 9> kPlaceholders = {
    "patient", "clinic", "phone", "doctor", "date", "time", "test", "vaccine", "notice"};

// "messages go by link or automatically"
extern const Error ErrMessageMode;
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

  // mode, phoneNumberId, token (when not empty), hasToken, language,
  // callbackPhone, appointment, followUp, report, vaccine, notice.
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

// The statement that records (agree) or withdraws consent for the patient,
// with ? markers, to be run on the caller's transaction or handle. Agreeing
// keeps an earlier consent time.
struct Statement {
  std::string sql;
  store::Args args;
};
Statement ConsentUpdate(int64_t patient_id, bool agree, Time now);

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

  const std::string& api_base() const { return api_base_; }

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<realtime::Hub> hub_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<const SecretBox> secrets_;
  std::string api_base_;
  const Clock& clock_;
};

}  // namespace corv::service
