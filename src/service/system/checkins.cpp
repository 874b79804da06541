/*
 * Reports this installation with a small HTTP event and learns of newer versions, keeping its
 * whole state in the settings. Due is the path through it: it tests the switch and the day, posts
 * the event through Exchange, then has ReadLatest fetch and store the notice and last records the
 * time. Available later answers from the stored notice without any network. Exchange fills an
 * Answer through two libcurl callbacks, and only its answered flag tells whether the rest counts.
 */
#include "service/system/checkins.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "service/system/updates.h"
#include "store/settings.h"

namespace corv::service {

namespace {

constexpr size_t kNoticeLimit = 64 << 10;
constexpr const char* kEnabled = "checkin.enabled";
constexpr const char* kLastAt = "checkin.last_at";
constexpr const char* kInstallID = "checkin.install_id";
constexpr const char* kLatest = "update.latest";
// Stands for the product in the event's host name.
constexpr const char* kEventHost = "app.corvantile.in";
constexpr const char* kOS = "linux";

struct Answer {
  bool answered = false;  // false: no answer at all (no network, time-out)
  long status = 0;
  std::string status_line;  // "403 Forbidden"
  std::string body;
};

struct Transfer {
  Answer* answer;
  size_t limit;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // At the limit the rest is dropped but still reported as taken, because libcurl aborts a
  // transfer whose callback answers less. With 60,000 bytes held of 65,536, a block of 16,000 adds
  // 5,536 and answers 16,000.
  size_t room = t->limit - std::min(t->limit, t->answer->body.size());
  t->answer->body.append(data, std::min(room, size * n));
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  std::string_view line(data, size * n);
  if (text::HasPrefix(line, "HTTP/")) {
    // "HTTP/1.1 403 Forbidden": the status line is what follows the version.
    size_t sp = line.find(' ');
    // A later status line overwrites an earlier one, so after an interim answer such as "100
    // Continue" the final one stands.
    a->status_line = sp == std::string_view::npos ? "" : text::TrimSpace(line.substr(sp + 1));
  }
  return size * n;
}

// One exchange with the whole of it within timeout; only http and https.
Answer Exchange(const std::string& url, const std::string* post, const std::string& user_agent,
                std::chrono::milliseconds timeout, size_t limit) {
  static std::once_flag once;
  // curl_global_init must run once before the first handle; call_once holds that with several
  // threads too.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Answer a;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return a;
  Transfer t{&a, limit};
  curl_slist* headers = nullptr;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which do not go well with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  if (post) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so *post must live until the transfer ends. The size is
    // given so that the text is not measured as a C string.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(post->size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  // An error status such as 403 is still CURLE_OK and counts as answered. Redirects are not
  // followed, so a 3xx status reaches the caller as it is.
  if (rc == CURLE_OK) {
    a.answered = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  }
  return a;
}

// Apart from the edition, the install number, the version and the website everything is constant;
// the event carries neither this computer's host name nor its screen size.
std::string Event(const CheckinOptions& o, const std::string& install) {
  json::Writer w;
  w.BeginObject().Key("payload").BeginObject();
  w.Key("data")
      .BeginObject()
      .Field("edition", o.edition)
      .Field("install", install)
      .Field("os", kOS)
      .Field("version", o.version)
      .EndObject();
  w.Field("hostname", kEventHost)
      .Field("language", "en-IN")
      .Field("name", "checkin")
      .Field("screen", "1x1")
      .Field("title", "Corvantile " + o.version)
      .Field("url", "/checkin")
      .Field("website", o.website)
      .EndObject();
  w.Field("type", "event").EndObject();
  return w.Take();
}

// Calendar days, not 24 hours: 23:50 and 00:10 are twenty minutes apart and yet different days.
bool SameLocalDay(Time a, Time b) { return timeutil::LocalDate(a) == timeutil::LocalDate(b); }

Result<std::string> Setting(const Ctx& ctx, store::DB& db, std::string_view key) {
  auto on = db.On(ctx);
  auto read = store::ReadSettings(on, {key});
  if (!read.ok()) return Error::Wrap(read.error(), "reading " + std::string(key));
  return read->Get(key);
}

Error Put(const Ctx& ctx, store::DB& db, const std::string& key, const std::string& value, Time now) {
  return store::SaveSettings(ctx, db, {{key, value}}, now);
}

}  // namespace

void CheckinSettings::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("enabled", enabled).OptString("lastAt", last_at).Key("sends").BeginArray();
  for (const auto& s : sends) w.String(s);
  w.EndArray().EndObject();
}

void LatestUpdate::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("version", version).Field("released", released).Key("notes").BeginArray();
  for (const auto& n : notes) w.String(n);
  w.EndArray().Field("page", page).EndObject();
}

Checkins::Checkins(std::shared_ptr<store::DB> db, CheckinOptions opts)
    : db_(std::move(db)), opts_(std::move(opts)) {}

Result<CheckinSettings> Checkins::Settings(const Ctx& ctx) {
  auto on = db_->On(ctx);
  CORV_ASSIGN_OR_RETURN(store::Settings s, store::ReadSettings(on, {kEnabled, kLastAt}));
  CheckinSettings out;
  // Any text but "1" counts as off.
  out.enabled = s.Get(kEnabled) == "1";
  out.last_at = s.Get(kLastAt);
  out.sends = {"A random install number, made on this computer \xE2\x80\x94 not the clinic's name",
               "Corvantile's version, and Windows or Linux",
               "Never a patient, a bill, a doctor or any record"};
  return out;
}

Error Checkins::SetEnabled(const Ctx& ctx, bool on, Time now) {
  return Put(ctx, *db_, kEnabled, on ? "1" : "0", now);
}

// Made once and then reused, 12 random bytes as 24 hex digits. Due asks for it only after its
// other tests, so with check-ins off Due makes none.
Result<std::string> Checkins::InstallID(const Ctx& ctx, Time now) {
  CORV_ASSIGN_OR_RETURN(std::string id, Setting(ctx, *db_, kInstallID));
  if (!id.empty()) return id;
  uint8_t raw[12];
  CORV_RETURN_IF_ERROR(RandomBytes(raw, sizeof raw));
  CORV_RETURN_IF_ERROR(
      Put(ctx, *db_, kInstallID, HexLower(std::string_view(reinterpret_cast<char*>(raw), sizeof raw)), now));
  return Setting(ctx, *db_, kInstallID);
}

Result<bool> Checkins::Due(const Ctx& ctx, Time now) {
  if (opts_.website.empty()) return false;
  CORV_ASSIGN_OR_RETURN(CheckinSettings s, Settings(ctx));
  if (!s.enabled) return false;
  auto last = timeutil::ParseStored(s.last_at);
  // A time that cannot be read counts as no check-in yet.
  if (last.ok() && SameLocalDay(*last, now)) return false;
  CORV_ASSIGN_OR_RETURN(std::string install, InstallID(ctx, now));

  const std::string event = Event(opts_, install);
  Answer a = Exchange(opts_.url, &event, "Mozilla/5.0 (" + std::string(kOS) + ") Corvantile/" + opts_.version,
                      opts_.timeout, kNoticeLimit);
  // Neither this nor a refusal moves the last time, so the next call tries again, even on the same
  // day.
  if (!a.answered) return false;
  if (a.status >= 300) return Error::New("the check-in was refused: " + a.status_line);
  // The event has been accepted by now, so a notice that cannot be fetched changes nothing in the
  // result.
  ReadLatest(ctx, now);
  CORV_RETURN_IF_ERROR(Put(ctx, *db_, kLastAt, timeutil::Stored(now), now));
  return true;
}

void Checkins::ReadLatest(const Ctx& ctx, Time now) {
  Answer a =
      Exchange(opts_.latest, nullptr, "Mozilla/5.0 (" + std::string(kOS) + ") Corvantile/" + opts_.version,
               opts_.timeout, kNoticeLimit);
  // Each early return leaves the notice stored before in place.
  if (!a.answered || a.status != 200) return;
  LatestUpdate u;
  // The notice is read from at most 64 KiB of the maker's answer: its first
  // value counts, whatever follows it.
  Error err = json::DecodeFirstObject(a.body, [&](json::Fields& f) {
    f.Str("version", &u.version).Str("released", &u.released).Strs("notes", &u.notes).Str("page", &u.page);
  });
  if (err || u.version.empty()) return;
  json::Writer w;
  u.WriteJSON(w);
  (void)Put(ctx, *db_, kLatest, w.Take(), now);
}

Result<std::optional<LatestUpdate>> Checkins::Available(const Ctx& ctx) {
  CORV_ASSIGN_OR_RETURN(std::string stored, Setting(ctx, *db_, kLatest));
  if (stored.empty()) return std::optional<LatestUpdate>();
  LatestUpdate u;
  Error err = json::DecodeObject(stored, [&](json::Fields& f) {
    f.Str("version", &u.version).Str("released", &u.released).Strs("notes", &u.notes).Str("page", &u.page);
  });
  // Compared with the running version on each call, so the notice stops showing once that version
  // is installed, without being deleted.
  if (err || !NewerVersion(u.version, opts_.version)) return std::optional<LatestUpdate>();
  return std::optional<LatestUpdate>(std::move(u));
}

}  // namespace corv::service
