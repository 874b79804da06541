// The owner's check-in setting and the update notice of the session reply.
#include <gtest/gtest.h>

#include "http/route_fixture.h"
#include "service/system/checkins.h"
#include "store/settings.h"

namespace corv {
namespace {

using routetest::ErrorOf;

// Exercises the check-in setting and the session reply over HTTP against a SQLite database. gtest
// builds a new fixture for each test, so no setting carries over from one to the next. SetUp adds
// an owner and a doctor, serves the routes with a check-in service that gives its version as
// 1.1.4, and keeps the owner's cookie. The tests then send requests under either role and compare
// the replies with the settings table, which they also read or write directly.
class CheckinRoutesTest : public routetest::RouteTest<> {
 protected:
  void SetUp() override {
    owner = t.AddStaff("Dr Rao", "owner");
    doctor = t.AddStaff("Dr Iyer", "doctor");
    http::Deps d = routetest::ClinicDeps(t);
    // Nothing is sent: the routes only read and write the setting.
    d.checkins = std::make_shared<service::Checkins>(
        t.db,
        service::CheckinOptions{.version = "1.1.4", .edition = "offline", .url = "http://127.0.0.1:1/x"});
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    cookie = routetest::SessionCookie(t, owner);
  }

  servicetest::TestDB t{servicetest::Engine::kSQLite};
  int64_t owner = 0, doctor = 0;
  std::string cookie;
};

TEST_F(CheckinRoutesTest, SwitchedOnAndOff) {
  auto before = Get(cookie, "/api/settings/checkin");
  EXPECT_EQ(before.status, 200);
  auto v = routetest::Parse(before.body);
  EXPECT_FALSE(v.Find("enabled")->boolean());
  // Before any check-in the key is missing altogether, unlike "update" in the session reply, which
  // is present and null.
  EXPECT_EQ(v.Find("lastAt"), nullptr);
  EXPECT_EQ(v.Find("sends")->items().size(), 3u);

  EXPECT_EQ(Post(cookie, "/api/settings/checkin", R"({"enabled": true})").body, "{\"ok\":true}\n");
  EXPECT_EQ(t.Text("SELECT value FROM settings WHERE key = 'checkin.enabled'"), "1");
  EXPECT_TRUE(routetest::Parse(Get(cookie, "/api/settings/checkin").body).Find("enabled")->boolean());

  auto bad = Post(cookie, "/api/settings/checkin", R"({"enabled": "yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "That setting could not be read.");
  EXPECT_EQ(Get(routetest::SessionCookie(t, doctor), "/api/settings/checkin").status, 403);
}

TEST_F(CheckinRoutesTest, OnlyAnOwnerSeesANewerVersion) {
  struct Case {
    std::string stored;
    bool shown;
  } cases[] = {
      {R"({"version":"1.2.0","released":"2026-03-01","notes":["Faster bills"],"page":"https://x"})", true},
      {R"({"version":"1.1.4"})", false},
      {"not json", false},
  };
  const std::string doctors_cookie = routetest::SessionCookie(t, doctor);
  for (const auto& c : cases) {
    // Stored directly, as if a check-in had left it. Against the running 1.1.4, 1.2.0 is shown, an
    // equal 1.1.4 is not, and unreadable text gives null without breaking the reply.
    ASSERT_FALSE(store::SaveSettings(t.ctx, *t.db, {{"update.latest", c.stored}}, Clock::System().Now()));
    auto me = routetest::Parse(Get(cookie, "/api/auth/me").body);
    const json::Value* update = me.Find("update");
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(update->is_object(), c.shown) << c.stored;
    // The comparison is by text, so a stored case must be compact JSON with its keys in the order
    // Dump writes them.
    if (c.shown) EXPECT_EQ(update->Dump(), c.stored);
    auto doctors = routetest::Parse(Get(doctors_cookie, "/api/auth/me").body);
    EXPECT_TRUE(doctors.Find("update")->is_null());
  }
}

}  // namespace
}  // namespace corv
