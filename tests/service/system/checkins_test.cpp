// The check-in against a local endpoint served by the real edge.
#include "service/system/checkins.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "service/fixture.h"
#include "service/system/checkin_endpoint.h"
#include "store/settings.h"

namespace corv::service {
namespace {

using servicetest::Engine;
using servicetest::TestDB;
using updatetest::Endpoint;

// Members are built in declaration order, and that order matters here: the URLs given to checkins
// contain the port that endpoint is already listening on, and the database must exist before
// checkins receives it.
class CheckinsTest : public ::testing::Test {
 protected:
  CheckinsTest()
      : checkins(t.db, {.version = "1.1.4",
                        .edition = "offline",
                        .url = endpoint.url("/api/send"),
                        .website = "site-1",
                        .latest = endpoint.url("/latest.json")}) {}

  void Set(const std::string& key, const std::string& value) {
    ASSERT_FALSE(store::SaveSettings(t.ctx, *t.db, {{key, value}}, now));
  }
  // MAX over no rows still yields one row holding NULL, which COALESCE turns into "", so an absent
  // key reads as empty.
  std::string Get(const std::string& key) {
    return t.Text("SELECT COALESCE(MAX(value), '') FROM settings WHERE key = ?", {key});
  }

  Endpoint endpoint;
  TestDB t{Engine::kSQLite};
  Checkins checkins;
  // 00:05 on 6 March, local time.
  Time now = timeutil::ParseRFC3339("2026-03-06T00:05:00+05:30").value();
};

TEST_F(CheckinsTest, OncePerLocalDayWhenSwitchedOn) {
  // The first pass stores nothing and so covers a setting that is absent. The "true" pass shows
  // that a truthy word does not switch the check-in on.
  for (const char* off : {"", "0", "true"}) {
    if (*off) Set("checkin.enabled", off);
    auto r = checkins.Due(t.ctx, now);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r) << off;
  }
  EXPECT_TRUE(endpoint.events.empty());

  ASSERT_FALSE(checkins.SetEnabled(t.ctx, true, now));
  // The last check-in is only 15 minutes before now but on the previous local day. In UTC both
  // fall on 5 March, at 18:20 and 18:35, so comparing UTC days would wrongly hold the check-in
  // back.
  Set("checkin.last_at", timeutil::Stored(timeutil::ParseRFC3339("2026-03-05T23:50:00+05:30").value()));
  auto sent = checkins.Due(t.ctx, now);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_TRUE(*sent);
  const std::string install = Get("checkin.install_id");
  EXPECT_EQ(install.size(), 24u);
  ASSERT_EQ(endpoint.events.size(), 1u);
  // The body is compared as text, so key order and spacing count. Only the install id is read back
  // from the settings.
  EXPECT_EQ(
      endpoint.events[0],
      R"({"payload":{"data":{"edition":"offline","install":")" + install +
          R"(","os":"linux","version":"1.1.4"},"hostname":"app.corvantile.in","language":"en-IN",)"
          R"("name":"checkin","screen":"1x1","title":"Corvantile 1.1.4","url":"/checkin","website":"site-1"},)"
          R"("type":"event"})");
  EXPECT_EQ(endpoint.content_type, "application/json");
  EXPECT_EQ(endpoint.user_agent, "Mozilla/5.0 (linux) Corvantile/1.1.4");
  EXPECT_EQ(Get("checkin.last_at"), timeutil::Stored(now));
  auto notice = checkins.Available(t.ctx);
  ASSERT_TRUE(notice.ok() && notice->has_value());
  EXPECT_EQ((*notice)->version, "1.2.0");
  EXPECT_EQ((*notice)->notes, std::vector<std::string>{"Faster bills"});

  // Later the same local day: nothing more is sent.
  auto again = checkins.Due(t.ctx, now + std::chrono::hours(23));
  // Twenty-three hours after 00:05 is 23:05, still 6 March.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(endpoint.events.size(), 1u);
  EXPECT_EQ(Get("checkin.install_id"), install);

  auto settings = checkins.Settings(t.ctx);
  ASSERT_TRUE(settings.ok());
  EXPECT_TRUE(settings->enabled);
  EXPECT_EQ(settings->last_at, timeutil::Stored(now));
  EXPECT_EQ(settings->sends.size(), 3u);
}

TEST_F(CheckinsTest, RefusalsAndUnreachableEndpoints) {
  ASSERT_FALSE(checkins.SetEnabled(t.ctx, true, now));
  // A refused check-in is an error, leaves checkin.last_at unwritten and does not go on to fetch
  // the notice.
  endpoint.checkin_status = 403;
  auto refused = checkins.Due(t.ctx, now);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the check-in was refused: 403 Forbidden");
  EXPECT_EQ(Get("checkin.last_at"), "");
  EXPECT_EQ(endpoint.notices_served, 0);

  // This instance shares the database, so the switch set above applies to it too. Failing to
  // connect is not an error: Due succeeds with false and records no time.
  Checkins nowhere(t.db, {.version = "1.1.4",
                          .edition = "offline",
                          .url = "http://127.0.0.1:1/api/send",
                          .website = "site-1",
                          .latest = "http://127.0.0.1:1/latest.json"});
  auto silent = nowhere.Due(t.ctx, now);
  ASSERT_TRUE(silent.ok()) << silent.error().message();
  EXPECT_FALSE(*silent);
  EXPECT_EQ(Get("checkin.last_at"), "");
}

TEST_F(CheckinsTest, NoticesThatAreKeptOrDropped) {
  ASSERT_FALSE(checkins.SetEnabled(t.ctx, true, now));
  // The padding is 71,680 bytes against a limit of 65,536. In the first case it sits inside the
  // object, which is therefore cut short; in the second the object is complete before the padding
  // begins.
  const std::string padding(70 << 10, 'x');
  struct Case {
    const char* name;
    std::string notice;
    std::string want_version;  // "" for no notice offered
  } cases[] = {
      {"over 64 KiB", R"({"version":"1.3.0","page":")" + padding + R"("})", ""},
      {"trailing data", R"({"version":"1.3.0"} and then )" + padding, "1.3.0"},
      {"the running version", R"({"version":"1.1.4"})", ""},
      {"an older one", R"({"version":"1.0.0"})", ""},
  };
  Time at = now;
  for (const auto& c : cases) {
    // Without this, the 1.3.0 kept by the second case could still be offered in the cases after
    // it.
    t.Exec("DELETE FROM settings WHERE key = 'update.latest'");
    endpoint.notice = c.notice;
    // Due sends once per local day, so each case needs a day of its own for *r to be true.
    at += std::chrono::hours(24);
    auto r = checkins.Due(t.ctx, at);
    ASSERT_TRUE(r.ok() && *r) << c.name;
    auto notice = checkins.Available(t.ctx);
    ASSERT_TRUE(notice.ok()) << c.name;
    EXPECT_EQ(notice->has_value() ? (*notice)->version : "", c.want_version) << c.name;
  }
}

}  // namespace
}  // namespace corv::service
