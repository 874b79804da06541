/*
 * Loads, checks and saves the message settings, fills wordings and records patient consent.
 * Loading lays the stored rows over a full set of defaults; saving checks the whole input, seals
 * the token and writes the rows back under the same keys. The kind words in kMessageKinds tie this
 * together: they name the rows, pick the struct member through Kind and give the position in the
 * default arrays. Settings are read from the database on each call, so SaveSettings itself has to
 * load the current ones before it can keep an old token.
 */
#include "service/messages/messages.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "service/clinical/vaccinations.h"
#include "service/common/errors.h"
#include "service/common/secret_box.h"
#include "store/settings.h"

namespace corv::service {

const Error ErrMessageMode = Error::Sentinel(ErrorKind::kInvalid, "messages go by link or automatically");
const Error ErrCloudNeedsAccount =
    Error::Sentinel(ErrorKind::kInvalid,
                    "automatic sending needs the WhatsApp Business phone number ID and its access token");
const Error ErrUnknownBlank =
    Error::Sentinel(ErrorKind::kInvalid, "the wording uses a blank the app does not know");
const Error ErrNoConsent = Error::Sentinel(
    ErrorKind::kConflict, "this patient has not agreed to WhatsApp messages — phone them instead");
const Error ErrNoMobile =
    Error::Sentinel(ErrorKind::kConflict, "there is no mobile number on record to message");
const Error ErrNothingToOpen =
    Error::Sentinel(ErrorKind::kConflict, "messages go by themselves here; there is nothing to open");

const char* const kTokenUnreadable =
    "The saved WhatsApp access token cannot be read on this computer; enter it again to send messages "
    "automatically.";

namespace {

// Indexed by position in kMessageKinds, as are the two arrays below, so the order of all three
// must follow that list. A new kind needs an entry in each: a missing pointer would be null, and
// Defaults assigns these to std::string, which must not be given null.
const char* const kDefaultWordings[5] = {
    "Hello {patient}, this is {clinic}. Your appointment with {doctor} is on {date} at {time}. Reply or call "
    "{phone} to change it.",
    "Hello {patient}, this is {clinic}. {doctor} asked to see you again around {date}. Please call {phone} "
    "to "
    "book a time.",
    "Hello {patient}, your {test} report is ready at {clinic}. Call {phone} if you have any questions.",
    "Hello, this is {clinic}. {patient}'s vaccination ({vaccine}) is due on {date}. Please call {phone} to "
    "book a time.",
    "Hello {patient}, this is {clinic}. {notice} Call {phone} with any questions.",
};
const char* const kDefaultTemplates[5] = {"appointment_reminder", "follow_up_due", "report_ready",
                                          "vaccination_due", "appointment_change"};
// The third entry belongs to "report", the one kind that stays off until the clinic switches it
// on.
const bool kDefaultOn[5] = {true, true, false, true, true};

}  // namespace

// Repeated names are kept, so a wording that uses {phone} twice gives "phone" twice.
std::vector<std::string> Placeholders(std::string_view wording) {
  std::vector<std::string> names;
  for (domain::Placeholder& p : domain::FindPlaceholders(wording)) names.push_back(std::move(p.name));
  return names;
}

// A missing or blank value does not stop the filling; the caller must look at ok. With date " 5
// May " and no time, "On {date} at {time}" gives the text "On 5 May at ", params "5 May" and "",
// and ok false.
Filled Fill(std::string_view wording, const std::map<std::string, std::string>& values) {
  Filled f;
  f.text = domain::FillPlaceholders(wording, [&](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    std::string v = it == values.end() ? "" : text::TrimSpace(it->second);
    if (v.empty()) f.ok = false;
    // Pushed even when empty, so that each value keeps the position TemplateText numbers it by.
    f.params.push_back(v);
    return v;
  });
  return f;
}

// Numbers count occurrences, not distinct names: "{patient}, {date}, {patient}" becomes "{{1}},
// {{2}}, {{3}}". This matches the params of Fill, which also hold a repeated value twice.
std::string TemplateText(std::string_view wording) {
  int n = 0;
  return domain::FillPlaceholders(wording, [&](const std::string&) -> std::optional<std::string> {
    return "{{" + std::to_string(++n) + "}}";
  });
}

std::string FirstName(std::string_view name) {
  std::string_view trimmed = text::TrimSpaceView(name);
  if (trimmed.empty()) return std::string(name);
  // With a single word find_first_of answers npos, and substr then takes the whole of it.
  return std::string(trimmed.substr(0, trimmed.find_first_of(" \t\n\r\v\f")));
}

Statement ConsentUpdate(int64_t patient_id, bool agree, Time now) {
  if (!agree) {
    return {"UPDATE patients SET whatsapp_consent_at = NULL, updated_at = ? WHERE id = ?",
            {store::SQLTime(now), patient_id}};
  }
  // COALESCE writes the new time only where the column is NULL, so agreeing after a withdrawal
  // starts a fresh time. The time is bound twice, once for each column, and the arguments must
  // stay in the order of the markers.
  return {
      "UPDATE patients SET whatsapp_consent_at = COALESCE(whatsapp_consent_at, ?), "
      "updated_at = ? WHERE id = ?",
      {store::SQLTime(now), store::SQLTime(now), patient_id}};
}

void KindSettings::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("on", on).Field("wording", wording).Field("template", template_name).EndObject();
}

void KindSettings::Read(json::Fields& f) {
  f.Bool("on", &on).Str("wording", &wording).Str("template", &template_name);
}

MessageSettings MessageSettings::Defaults() {
  MessageSettings s;
  s.mode = "link";
  s.language = "en";
  for (size_t i = 0; i < kMessageKinds.size(); ++i) {
    // Used without a null check, which holds only while Kind knows every word of kMessageKinds;
    // SaveSettings relies on the same.
    KindSettings* k = s.Kind(kMessageKinds[i]);
    k->on = kDefaultOn[i];
    k->wording = kDefaultWordings[i];
    k->template_name = kDefaultTemplates[i];
  }
  return s;
}

KindSettings* MessageSettings::Kind(std::string_view kind) {
  // The cast to const selects the other overload; without it this would call itself forever.
  // Casting const away again is sound because the object is not const here.
  return const_cast<KindSettings*>(static_cast<const MessageSettings*>(this)->Kind(kind));
}

const KindSettings* MessageSettings::Kind(std::string_view kind) const {
  if (kind == "appointment") return &appointment;
  if (kind == "follow_up") return &follow_up;
  if (kind == "report") return &report;
  if (kind == "vaccine") return &vaccine;
  if (kind == "notice") return &notice;
  return nullptr;
}

// Writes the token in the clear when the struct holds one, as the result of Settings does.
// Settings meant for an answer should come from LoadSettings with open_token false, which leaves
// it empty.
void MessageSettings::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("mode", mode).Field("phoneNumberId", phone_number_id).OptString("token", token);
  w.Field("hasToken", has_token).OptString("tokenProblem", token_problem);
  w.Field("language", language).Field("callbackPhone", callback_phone);
  w.Key("appointment");
  appointment.WriteJSON(w);
  w.Key("followUp");
  follow_up.WriteJSON(w);
  w.Key("report");
  report.WriteJSON(w);
  w.Key("vaccine");
  vaccine.WriteJSON(w);
  w.Key("notice");
  notice.WriteJSON(w);
  w.EndObject();
}

// The JSON name is "followUp" while the kind word and the stored rows use "follow_up".
// SaveSettings takes no notice of hasToken.
void MessageSettings::Read(json::Fields& f) {
  f.Str("mode", &mode)
      .Str("phoneNumberId", &phone_number_id)
      .Str("token", &token)
      .Bool("hasToken", &has_token)
      .Str("language", &language)
      .Str("callbackPhone", &callback_phone)
      .Object("appointment", [this](json::Fields& k) { appointment.Read(k); })
      .Object("followUp", [this](json::Fields& k) { follow_up.Read(k); })
      .Object("report", [this](json::Fields& k) { report.Read(k); })
      .Object("vaccine", [this](json::Fields& k) { vaccine.Read(k); })
      .Object("notice", [this](json::Fields& k) { notice.Read(k); });
}

// The clock is held by reference and must outlive this object. A null log is replaced by a
// discarding one, so log_ can be used unchecked, whereas hub_ may stay null. The vaccinations are
// built from db_, not db, which has been moved from by then.
Messages::Messages(std::shared_ptr<store::DB> db, std::shared_ptr<realtime::Hub> hub,
                   std::shared_ptr<Logger> log, std::shared_ptr<const SecretBox> secrets,
                   std::string api_base, const Clock& clock)
    : db_(std::move(db)),
      hub_(std::move(hub)),
      log_(log ? std::move(log) : Logger::Discard()),
      secrets_(std::move(secrets)),
      api_base_(std::move(api_base)),
      clock_(clock),
      vaccinations_(std::make_shared<Vaccinations>(db_, clock)) {}

Result<MessageSettings> Messages::Settings(const Ctx& ctx) { return LoadSettings(ctx, true); }

Result<MessageSettings> Messages::LoadSettings(const Ctx& ctx, bool open_token) {
  MessageSettings s = MessageSettings::Defaults();
  bool sealed_token = false;
  auto on = db_->On(ctx);
  auto set = store::ReadSettings(on, {"messages."});
  if (!set.ok()) return Error::Wrap(set.error(), "reading message settings");
  for (const auto& [key, value] : set->values()) {
    std::string_view rest = std::string_view(key).substr(std::string_view("messages.").size());
    if (rest == "mode") {
      s.mode = value;
    } else if (rest == "phone_number_id") {
      s.phone_number_id = value;
    } else if (rest == "token") {
      if (!open_token) {
        // Records only that a value is stored; the secrets box is not used and no warning is
        // logged on this path.
        sealed_token = !value.empty();
        continue;
      }
      auto opened = secrets_->Open(value);
      if (opened.ok()) {
        s.token = std::move(*opened);
      } else {
        // Sealed under a key this server does not have (the key file was
        // lost or the database came from elsewhere): no token to send with,
        // and the settings say why, so the owner enters it again.
        s.token.clear();
        // Loading still succeeds, so the other settings remain usable; callers that need the token
        // must look at this field, as SendDue does before sending.
        s.token_problem = kTokenUnreadable;
        log_->Warn("the stored WhatsApp access token cannot be read; enter it again in the message settings",
                   {{"error", opened.error().message()}});
      }
    } else if (rest == "language") {
      s.language = value;
    } else if (rest == "callback_phone") {
      s.callback_phone = value;
    } else {
      // Splits at the last dot: "follow_up.wording" gives the kind "follow_up" and the field
      // "wording". Rows with no dot or an unknown kind are skipped rather than failing the load.
      size_t dot = rest.rfind('.');
      if (dot == std::string_view::npos) continue;
      KindSettings* k = s.Kind(rest.substr(0, dot));
      if (!k) continue;
      std::string_view field = rest.substr(dot + 1);
      if (field == "on") {
        k->on = value == "1";
      } else if (field == "wording") {
        k->wording = value;
      } else if (field == "template") {
        k->template_name = value;
      }
    }
  }
  // The two modes answer differently for a token that cannot be opened: false when opening was
  // tried, true when only its presence was noted.
  s.has_token = open_token ? !s.token.empty() : sealed_token;
  return s;
}

// Every check, and the sealing, comes before the single write at the end, so a refused save
// changes nothing.
Error Messages::SaveSettings(const Ctx& ctx, const MessageSettings& in) {
  if (in.mode != "link" && in.mode != "cloud") return ErrMessageMode;
  CORV_ASSIGN_OR_RETURN(MessageSettings current, Settings(ctx));
  std::string token = text::TrimSpace(in.token);
  // A blank field means "unchanged", since the form is not given the stored token. One that cannot
  // be opened counts as absent here, so cloud mode is refused until it is entered again.
  if (token.empty()) token = current.token;
  const std::string phone_id = text::TrimSpace(in.phone_number_id);
  if (in.mode == "cloud" && (phone_id.empty() || token.empty())) return ErrCloudNeedsAccount;
  for (std::string_view kind : kMessageKinds) {
    // Checks the wordings of switched-off kinds too, so switching one on later cannot bring in an
    // unknown blank.
    for (const std::string& name : Placeholders(in.Kind(kind)->wording)) {
      if (std::find(kPlaceholders.begin(), kPlaceholders.end(), name) == kPlaceholders.end()) {
        return Error::Wrapped(ErrUnknownBlank.message() + ": {" + name + "}", ErrUnknownBlank);
      }
    }
  }
  CORV_ASSIGN_OR_RETURN(std::string sealed, secrets_->Seal(token));

  std::string language = text::TrimSpace(in.language);
  // A stored empty row would override the default on loading, so the fallback is written out.
  if (language.empty()) language = "en";
  store::SettingValues rows = {
      {"messages.mode", in.mode},
      {"messages.phone_number_id", phone_id},
      {"messages.token", sealed},
      {"messages.language", language},
      {"messages.callback_phone", text::TrimSpace(in.callback_phone)},
  };
  // Three rows for each of five kinds, with the five above, make twenty. The keys, such as
  // "messages.follow_up.on", are the ones LoadSettings takes apart.
  for (std::string_view kind : kMessageKinds) {
    const KindSettings* k = in.Kind(kind);
    const std::string prefix = "messages." + std::string(kind);
    rows.emplace_back(prefix + ".on", k->on ? "1" : "0");
    rows.emplace_back(prefix + ".wording", text::TrimSpace(k->wording));
    rows.emplace_back(prefix + ".template", text::TrimSpace(k->template_name));
  }
  return store::SaveSettings(ctx, *db_, rows, clock_.Now());
}

Error Messages::SetConsent(const Ctx& ctx, int64_t patient_id, bool agree) {
  Statement st = ConsentUpdate(patient_id, agree, clock_.Now());
  auto res = db_->Exec(ctx, st.sql, st.args);
  if (!res.ok()) return Error::Wrap(res.error(), "recording consent");
  // The statement's WHERE tests only the id, so no row touched means no such patient, not a
  // consent that was already given.
  if (res->rows_affected == 0) return ErrNotFound;
  return {};
}

}  // namespace corv::service
