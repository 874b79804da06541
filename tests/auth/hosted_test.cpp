// The sign-in service on the hosted database, where each clinic's rows are
// visible only on a connection bound to it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "auth/fixture.h"
#include "auth/service.h"

namespace corv::auth {
namespace {

using namespace std::chrono_literals;

TEST(HostedSignInTest, PasswordSignInStaysInsideItsClinic) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  int64_t north = pg.AddClinic("North");
  int64_t south = pg.AddClinic("South");
  int64_t asha = pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  pg.AddStaff(south, "Bala", "owner", "bala@south.example", "south-password-1");
  pg.AddStaff(north, "New Person", "nurse", "new@north.example", "");  // no password chosen yet

  Service svc(pg.db, Logger::Discard());
  Ctx ctx;
  auto in_north = pg.db->Bind(ctx, north);
  ASSERT_TRUE(in_north.ok()) << in_north.error().message();

  auto s =
      svc.SignInWithPassword(in_north->ctx, "  ASHA@north.example ", "north-password-1", "ua", "10.1.1.1");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->staff.id, asha);
  // The session row belongs to the clinic, and only its digest is kept.
  auto row = pg.admin->QueryRow(ctx, "SELECT clinic_id, token FROM sessions");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), north);
  EXPECT_EQ(row->Text(1), TokenDigest(s->token));

  // Wrong password, an address of the other clinic, and no password yet all
  // look the same.
  EXPECT_TRUE(svc.SignInWithPassword(in_north->ctx, "asha@north.example", "wrong-password", "", "")
                  .error()
                  .Is(ErrWrongPIN));
  EXPECT_TRUE(svc.SignInWithPassword(in_north->ctx, "bala@south.example", "south-password-1", "", "")
                  .error()
                  .Is(ErrWrongPIN));
  EXPECT_TRUE(svc.SignInWithPassword(in_north->ctx, "new@north.example", "", "", "").error().Is(ErrWrongPIN));
  EXPECT_TRUE(svc.SignInWithPassword(in_north->ctx, "", "x", "", "").error().Is(ErrWrongPIN));

  // The comparison gave the connection up and took a new one: the binding
  // still holds the same clinic.
  EXPECT_EQ(pg.db->QueryRow(in_north->ctx, "SELECT COUNT(*) FROM staff")->Int(0), 2);
  EXPECT_TRUE(svc.Lookup(in_north->ctx, s->token).ok());
  in_north->release();

  // Bound to the other clinic, the session's staff member is not visible.
  auto in_south = pg.db->Bind(ctx, south);
  ASSERT_TRUE(in_south.ok());
  EXPECT_TRUE(svc.Lookup(in_south->ctx, s->token).error().Is(ErrSessionEnded));
  in_south->release();
}

// Sign-ins within one second: the bound ends the oldest opened, in order.
TEST(HostedSignInTest, TheBoundEndsTheOldestSessionsInTheOrderOpened) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  int64_t north = pg.AddClinic("North");
  pg.AddStaff(north, "Asha", "owner", "asha@north.example", "north-password-1");
  FixedClock clock(timeutil::FromUnix(1772699220));
  Service svc(pg.db, Logger::Discard(), clock);
  Ctx ctx;
  auto in_north = pg.db->Bind(ctx, north);
  ASSERT_TRUE(in_north.ok()) << in_north.error().message();
  std::vector<std::string> tokens;
  for (int i = 0; i < kMaxSessionsPerStaff + 4; ++i) {
    auto s = svc.SignInWithPassword(in_north->ctx, "asha@north.example", "north-password-1", "", "");
    ASSERT_TRUE(s.ok()) << s.error().message();
    tokens.push_back(s->token);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(svc.Lookup(in_north->ctx, tokens[i]).ok(), i >= 4) << "sign-in " << i + 1;
  }
  in_north->release();
}

TEST(HostedSignInTest, WrongPasswordsAtOnceCompareNoMoreThanTheLockoutAllows) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  int64_t clinic = pg.AddClinic("North");
  int64_t asha = pg.AddStaff(clinic, "Asha", "owner", "asha@north.example", "north-password-1");
  Service svc(pg.db, Logger::Discard());

  authtest::Burst b = authtest::AtOnce(32, [&]() -> Error {
    auto bound = pg.db->Bind(Ctx(), clinic);  // each request binds its own connection
    if (!bound.ok()) return bound.error();
    Error err = svc.SignInWithPassword(bound->ctx, "asha@north.example", "wrong-password", "", "").error();
    bound->release();
    return err;
  });
  EXPECT_EQ(b.wrong, kLockoutFailures);
  EXPECT_EQ(b.locked, 32 - kLockoutFailures);
  EXPECT_TRUE(b.other.empty()) << b.other.front();
  auto bound = pg.db->Bind(Ctx(), clinic);
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_EQ(
      pg.db->QueryRow(bound->ctx, "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ?", {asha})->Int(0),
      kLockoutFailures);
  bound->release();
}

TEST(HostedSignInTest, NoSessionOfTheOldPasswordOutlivesAResetMadeDuringItsSignIn) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  int64_t clinic = pg.AddClinic("North");
  Service svc(pg.db, Logger::Discard());
  // A change as a password reset makes it: the new hash, then every session
  // of the person ended, while sign-ins with the old password are under way.
  const std::string new_hash = *HashPassword("the-new-password");
  for (auto delay : {0ms, 10ms, 25ms, 50ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    const std::string email = "asha" + std::to_string(delay.count()) + "@north.example";
    int64_t asha = pg.AddStaff(clinic, "Asha", "nurse", email, "old-password-1");
    auto bound = pg.db->Bind(Ctx(), clinic);
    ASSERT_TRUE(bound.ok()) << bound.error().message();
    std::vector<std::thread> sign_ins;
    for (int i = 0; i < 4; i++) {
      sign_ins.emplace_back([&] {
        auto request = pg.db->Bind(Ctx(), clinic);  // each request binds its own connection
        if (!request.ok()) return;
        (void)svc.SignInWithPassword(request->ctx, email, "old-password-1", "", "");
        request->release();
      });
    }
    std::this_thread::sleep_for(delay);
    bool changed =
        pg.db->Exec(bound->ctx, "UPDATE staff SET password_hash = ? WHERE id = ?", {new_hash, asha}).ok() &&
        pg.db->Exec(bound->ctx, "DELETE FROM sessions WHERE staff_id = ?", {asha}).ok();
    for (auto& t : sign_ins) t.join();
    ASSERT_TRUE(changed);
    EXPECT_EQ(pg.db->QueryRow(bound->ctx, "SELECT COUNT(*) FROM sessions WHERE staff_id = ?", {asha})->Int(0),
              0);
    bound->release();
  }
}

}  // namespace
}  // namespace corv::auth
