// The daily usage check-in and the latest-version notice.
//
// When the clinic allows it (setting "checkin.enabled" exactly "1"), Due
// sends the check-in endpoint one anonymous event a local calendar day: a
// random install number ("checkin.install_id", 24 hex digits made at the
// first check-in), the version, the operating system and the edition, never
// a clinic record. After a counted check-in it fetches the latest-version
// notice (at most 64 KiB of JSON) and keeps it in "update.latest"; the
// owner sees it (Available) when it names a newer version than the running
// one. "checkin.last_at" moves only on a counted check-in.
//
// A request that gets no answer (no network, the 10 s time-out) is no
// error: the next hourly call tries again. An answer of 300 or above is
// "the check-in was refused: <status line>".
//
// Threads: Due runs on the check-in loop only; the others in request
// handlers. They share only settings rows, each written by one statement.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

// What the owner's check-in screen shows.
struct CheckinSettings {
  bool enabled = false;
  std::string last_at;  // the store's UTC time text; omitted when empty
  std::vector<std::string> sends;
  void WriteJSON(json::Writer& w) const;
};

// The latest-version notice.
struct LatestUpdate {
  std::string version;
  std::string released;
  std::vector<std::string> notes;
  std::string page;
  void WriteJSON(json::Writer& w) const;
};

struct CheckinOptions {
  std::string version;
  std::string edition;  // "offline" or "saas"
  std::string url;      // the check-in endpoint
  std::string website;  // the site identifier sent with each event; "" sends nothing
  std::string latest;   // the latest-version notice
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// The maker's endpoints and the built-in site identifier.
inline constexpr const char* kCheckinURL = "https://stats.corvantile.in/api/send";
inline constexpr const char* kCheckinWebsite = "6f1c2b7e-4a9d-4e35-9b0c-3d8e5f7a2c41";
inline constexpr const char* kLatestURL = "https://corvantile.in/downloads/corvantile/latest.json";

class Checkins {
 public:
  Checkins(std::shared_ptr<store::DB> db, CheckinOptions opts);

  // Whether a check-in was counted now.
  Result<bool> Due(const Ctx& ctx, Time now);
  Result<CheckinSettings> Settings(const Ctx& ctx);
  Error SetEnabled(const Ctx& ctx, bool on, Time now);
  // The stored notice when it names a version newer than the running one.
  Result<std::optional<LatestUpdate>> Available(const Ctx& ctx);

 private:
  Result<std::string> InstallID(const Ctx& ctx, Time now);
  void ReadLatest(const Ctx& ctx, Time now);

  std::shared_ptr<store::DB> db_;
  CheckinOptions opts_;
};

}  // namespace corv::service
