/*
 * Checks sign-in, sessions, PIN changes and approvals by calling Service on a SQLite database and
 * then comparing the returned error with the rows left behind. SignInTest supplies the database, a
 * clock that moves only when a test advances it, and the service built on both. Tests add a member
 * with AddStaff, act through the service, and use plain SQL to set flags the way another writer
 * would. Failed PINs from sign-in, PIN change and approval share one lockout per member, so the
 * order and number of calls in a test decide what the next call returns. Two tests use threads to
 * check that concurrent calls keep the same rules.
 */
#include "auth/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "auth/fixture.h"

namespace corv::auth {
namespace {

using namespace std::chrono_literals;
using authtest::AddStaff;

// 2026-03-05 08:27:00 UTC, 1:57 PM in Asia/Kolkata.
const Time kStart = timeutil::FromUnix(1772699220);

// svc is built from sql.db and clock, so it has to stay declared after them: members are
// constructed in declaration order.
class SignInTest : public ::testing::Test {
 protected:
  authtest::SQLiteDB sql;
  FixedClock clock{kStart};
  Service svc{sql.db, Logger::Discard(), clock};
  Ctx ctx;

  // Counts successes as well as failures, read from the table and not through the service.
  int64_t Attempts(int64_t staff) {
    return sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM auth_attempts WHERE staff_id = ?", {staff})->Int(0);
  }
  // Counts stored rows, so an expired session is included until something deletes it.
  int64_t Sessions(int64_t staff) {
    return sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM sessions WHERE staff_id = ?", {staff})->Int(0);
  }
};

TEST(PINFormatTest, DigitsOnlyFourToEight) {
  // PINs are text: leading zeros count as digits, and "0123" is four long.
  for (const char* good : {"0000", "12345678", "0123"}) {
    auto h = HashPIN(good);
    ASSERT_TRUE(h.ok()) << good << ": " << h.error().message();
    // The seven characters are bcrypt's version 2b and cost 10. Changing the cost changes this
    // prefix.
    EXPECT_EQ(h->substr(0, 7), "$2b$10$") << good;
  }
  // The fifth value is four Devanagari digits. They are digits in Unicode but not in ASCII, and
  // must be refused.
  for (const char* bad : {"123", "123456789", "12a4", " 1234", "\u0967\u0968\u0969\u096a", ""}) {
    auto h = HashPIN(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_TRUE(h.error().Is(ErrPINFormat)) << bad;
    EXPECT_EQ(h.error().message(), "a PIN must be 4 to 8 digits");
  }
}

TEST(PasswordTest, LengthCountsCodePointsAndLongPasswordsAreRefused) {
  // Ten Devanagari letters: 30 bytes.
  EXPECT_TRUE(HashPassword("\u0915\u0916\u0917\u0918\u0919\u091a\u091b\u091c\u091d\u091e").ok());
  // Nine letters are 27 bytes, so a check that counted bytes would let them through.
  auto nine = HashPassword("\u0915\u0916\u0917\u0918\u0919\u091a\u091b\u091c\u091d");
  ASSERT_FALSE(nine.ok());
  EXPECT_TRUE(nine.error().Is(ErrPasswordLength));
  EXPECT_EQ(nine.error().message(), "a password must be at least 10 characters");

  // bcrypt reads 72 bytes; a longer password is refused, not cut short.
  EXPECT_TRUE(HashPassword(std::string(72, 'p')).ok());
  // The refusal carries the prefix of the hashing step, not the message about the minimum length.
  auto long_one = HashPassword(std::string(73, 'p'));
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.error().message().rfind("hashing password: ", 0), 0u) << long_one.error().message();
}

// Spaces and tabs go from both ends and the whole address, domain included, becomes lower case.
TEST(EmailTest, Normalised) { EXPECT_EQ(NormaliseEmail("  Asha.Rao@Example.IN \t"), "asha.rao@example.in"); }

TEST_F(SignInTest, SessionIsReadBackAndOnlyItsDigestIsStored) {
  int64_t id = AddStaff(*sql.db, "Asha Rao", "receptionist", "0420");
  auto s = svc.SignIn(ctx, id, "0420", "test-agent", "127.0.0.1");
  ASSERT_TRUE(s.ok()) << s.error().message();
  // 32 bytes are 256 bits, which at six bits a character need 43 characters of URL-safe base64
  // without padding.
  EXPECT_EQ(s->token.size(), 43u);
  EXPECT_EQ(s->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(s->expires_at, kStart + 14h);
  EXPECT_EQ(s->staff.name, "Asha Rao");
  EXPECT_TRUE(s->staff.active);

  // Read straight from the table, because the service hands out the token only and not the form it
  // stores.
  auto stored = sql.db->QueryRow(ctx, "SELECT token, user_agent, ip FROM sessions WHERE staff_id = ?", {id});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Text(0), TokenDigest(s->token));
  EXPECT_NE(stored->Text(0), s->token);
  EXPECT_EQ(stored->Text(1), "test-agent");

  // The digest itself is no key to a session.
  EXPECT_TRUE(svc.Lookup(ctx, stored->Text(0)).error().Is(ErrSessionEnded));
}

TEST_F(SignInTest, UnknownStaffAndWrongPINAreAlike) {
  // No member has id 999. The error matches a wrong PIN, so the answer doesn't reveal which ids
  // exist, and no attempt row is written.
  auto s = svc.SignIn(ctx, 999, "1234", "", "");
  EXPECT_TRUE(s.error().Is(ErrWrongPIN));
  EXPECT_EQ(sql.db->QueryRow(ctx, "SELECT COUNT(*) FROM auth_attempts")->Int(0), 0);

  int64_t id = AddStaff(*sql.db, "Ravi", "doctor", "1234");
  EXPECT_TRUE(svc.SignIn(ctx, id, "4321", "", "").error().Is(ErrWrongPIN));
  EXPECT_EQ(Attempts(id), 1);

  ASSERT_TRUE(sql.db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", {id}).ok());
  // The PIN is right, but the member is inactive. That gets its own error and adds no attempt, so
  // the count stays at 1.
  EXPECT_TRUE(svc.SignIn(ctx, id, "1234", "", "").error().Is(ErrInactive));
  EXPECT_EQ(Attempts(id), 1);
}

TEST_F(SignInTest, LockoutAfterFiveFailuresEndsAfterFifteenMinutes) {
  int64_t id = AddStaff(*sql.db, "Meena", "nurse", "2468");
  // Four wrong, then right: signed in, and the count starts again.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(svc.SignIn(ctx, id, "0000", "", "").error().Is(ErrWrongPIN));
  ASSERT_TRUE(svc.SignIn(ctx, id, "2468", "", "").ok());

  // The five failures fall ten seconds apart, from 13:57:10 to 13:57:50 local time.
  for (int i = 0; i < 5; i++) {
    clock.Advance(10s);
    ASSERT_TRUE(svc.SignIn(ctx, id, "0000", "", "").error().Is(ErrWrongPIN)) << i;
  }
  // Ten rows by now: four failures, one success and five more failures.
  int64_t recorded = Attempts(id);
  // The sixth try, right or wrong, is refused and not recorded.
  for (const char* pin : {"2468", "0000"}) {
    auto s = svc.SignIn(ctx, id, pin, "", "");
    ASSERT_TRUE(s.error().Is(ErrLockedOut)) << pin;
    // Locked at 13:57:50 local; free again at 14:12:50.
    EXPECT_EQ(s.error().message(), "too many wrong PINs: try again after 2:12 PM");
  }
  EXPECT_EQ(Attempts(id), recorded);
  // Approval obeys the lockout that sign-in failures caused, even with the right PIN.
  EXPECT_TRUE(svc.Approve(ctx, id, "2468", "", "").error().Is(ErrLockedOut));

  // The clock now reads 14:12:50, so each of the five failures is at least fifteen minutes old.
  clock.Advance(15min);  // the first of the five failures is now out of the window
  EXPECT_TRUE(svc.SignIn(ctx, id, "2468", "", "").ok());
}

TEST_F(SignInTest, FailuresBeforeTheLatestSuccessDoNotCount) {
  int64_t id = AddStaff(*sql.db, "Joseph", "lab", "1357");
  for (int i = 0; i < 4; i++) ASSERT_TRUE(svc.SignIn(ctx, id, "0000", "", "").error().Is(ErrWrongPIN));
  ASSERT_TRUE(svc.SignIn(ctx, id, "1357", "", "").ok());  // same second as the failures
  // The clock never moves in this test, so times alone can't tell these four from the earlier
  // four. If the success between them did not reset the count, the eight together would exceed the
  // limit of five and lock the member out.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(svc.SignIn(ctx, id, "0000", "", "").error().Is(ErrWrongPIN));
  EXPECT_TRUE(svc.SignIn(ctx, id, "1357", "", "").ok());
}

TEST_F(SignInTest, SessionExpiryAndDeactivation) {
  int64_t id = AddStaff(*sql.db, "Farah", "pharmacist", "8642");
  auto s = svc.SignIn(ctx, id, "8642", "", "");
  ASSERT_TRUE(s.ok());

  // Lands exactly on the expiry, which is still valid; one second more ends the session.
  clock.Advance(14h);
  EXPECT_TRUE(svc.Lookup(ctx, s->token).ok());  // not later than the expiry
  clock.Advance(1s);
  EXPECT_TRUE(svc.Lookup(ctx, s->token).error().Is(ErrSessionEnded));
  EXPECT_EQ(Sessions(id), 0);  // deleted on sight

  auto t = svc.SignIn(ctx, id, "8642", "", "");
  ASSERT_TRUE(t.ok());
  // Unlike expiry, deactivation leaves the session row in place: Lookup answers ErrInactive and
  // the count stays at 1.
  ASSERT_TRUE(sql.db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", {id}).ok());
  EXPECT_TRUE(svc.Lookup(ctx, t->token).error().Is(ErrInactive));
  EXPECT_EQ(Sessions(id), 1);

  EXPECT_TRUE(svc.Lookup(ctx, "").error().Is(ErrSessionEnded));
  // Signing out a token that matches no session succeeds.
  EXPECT_TRUE(svc.SignOut(ctx, "no-such-token").ok());
}

// Sign-ins within one second: the bound ends the oldest opened, in order.
TEST_F(SignInTest, TheBoundEndsTheOldestSessionsInTheOrderOpened) {
  int64_t id = AddStaff(*sql.db, "Farah", "pharmacist", "8642");
  std::vector<std::string> tokens;
  // Four more than the bound, all at one clock reading, so the order opened can't be taken from
  // the time.
  for (int i = 0; i < kMaxSessionsPerStaff + 4; ++i) {
    auto s = svc.SignIn(ctx, id, "8642", "", "");
    ASSERT_TRUE(s.ok()) << s.error().message();
    tokens.push_back(s->token);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Indexes 0 to 3, the first four sign-ins, must be gone and all later ones still valid.
    EXPECT_EQ(svc.Lookup(ctx, tokens[i]).ok(), i >= 4) << "sign-in " << i + 1;
  }
  EXPECT_EQ(Sessions(id), kMaxSessionsPerStaff);
}

TEST_F(SignInTest, ChangeOwnPIN) {
  int64_t id = AddStaff(*sql.db, "Kiran", "doctor", "1111");
  auto here = svc.SignIn(ctx, id, "1111", "", "");
  // Two sessions of one member: the change is made from the first, and the second shows what
  // happens to the others.
  auto elsewhere = svc.SignIn(ctx, id, "1111", "", "");
  ASSERT_TRUE(here.ok() && elsewhere.ok());
  // Set by hand so that the check after the change can show the flag being cleared.
  ASSERT_TRUE(sql.db->Exec(ctx, "UPDATE staff SET must_change_pin = 1 WHERE id = ?", {id}).ok());

  // An unchanged PIN is well formed, yet it is refused as a format error with a longer message.
  // Callers that test Is(ErrPINFormat) therefore catch both kinds.
  Error same = svc.ChangeOwnPIN(ctx, id, "1111", "1111", here->token);
  EXPECT_TRUE(same.Is(ErrPINFormat));
  EXPECT_EQ(same.message(),
            "a PIN must be 4 to 8 digits: the new PIN must be different from the current one");
  EXPECT_TRUE(svc.ChangeOwnPIN(ctx, id, "1111", "12", here->token).Is(ErrPINFormat));

  // The token passed in names the session to keep. The other one ends although its token was never
  // mentioned.
  ASSERT_TRUE(svc.ChangeOwnPIN(ctx, id, "1111", "2222", here->token).ok());
  EXPECT_TRUE(svc.Lookup(ctx, here->token).ok());
  EXPECT_TRUE(svc.Lookup(ctx, elsewhere->token).error().Is(ErrSessionEnded));
  EXPECT_FALSE(*svc.MustChangePIN(ctx, id));
  EXPECT_TRUE(svc.SignIn(ctx, id, "1111", "", "").error().Is(ErrWrongPIN));
  EXPECT_TRUE(svc.SignIn(ctx, id, "2222", "", "").ok());
}

TEST_F(SignInTest, WrongCurrentPINCountsTowardsTheLockout) {
  int64_t id = AddStaff(*sql.db, "Divya", "receptionist", "5555");
  auto s = svc.SignIn(ctx, id, "5555", "", "");
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(svc.ChangeOwnPIN(ctx, id, "0000", "7777", s->token).Is(ErrWrongPIN)) << i;
  }
  // Even the right current PIN is refused after five wrong ones, and sign-in is locked with it.
  // Otherwise an open session could be used to guess the PIN without limit.
  EXPECT_TRUE(svc.ChangeOwnPIN(ctx, id, "5555", "7777", s->token).Is(ErrLockedOut));
  EXPECT_TRUE(svc.SignIn(ctx, id, "5555", "", "").error().Is(ErrLockedOut));
}

TEST_F(SignInTest, WrongSecretsAtOnceCompareNoMoreThanTheLockoutAllows) {
  struct Case {
    const char* name;
    std::function<Error(Service&, int64_t, const std::string& token)> wrong;
  };
  // Each case wraps one way of giving a wrong PIN as a call returning Error, so the loop can treat
  // them alike. Every call gets an empty Ctx of its own instead of sharing the fixture's between
  // threads.
  const Case cases[] = {
      {"sign-in",
       [](Service& s, int64_t id, const std::string&) { return s.SignIn({}, id, "0000", "", "").error(); }},
      {"own PIN change",
       [](Service& s, int64_t id, const std::string& token) {
         return s.ChangeOwnPIN({}, id, "0000", "7777", token);
       }},
      {"approval",
       [](Service& s, int64_t id, const std::string&) { return s.Approve({}, id, "0000", "", "").error(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new member for each case, since the lockout is counted per member and one case would
    // otherwise block the next.
    int64_t id = AddStaff(*sql.db, c.name, "nurse", "2468");
    auto session = svc.SignIn(ctx, id, "2468", "", "");
    ASSERT_TRUE(session.ok()) << session.error().message();

    // Forty calls compete for five comparisons: five must answer wrong PIN and the other 35 locked
    // out. If checking the count and recording a failure could interleave between threads, more
    // than five would be compared.
    authtest::Burst b = authtest::AtOnce(40, [&] { return c.wrong(svc, id, session->token); });
    EXPECT_EQ(b.wrong, kLockoutFailures);
    EXPECT_EQ(b.locked, 40 - kLockoutFailures);
    EXPECT_TRUE(b.other.empty()) << b.other.front();
    // One success and the five compared failures; the refused ones left no row.
    EXPECT_EQ(Attempts(id), 1 + kLockoutFailures);
    EXPECT_TRUE(svc.SignIn(ctx, id, "2468", "", "").error().Is(ErrLockedOut));
  }
}

TEST_F(SignInTest, NoSessionOfTheOldPINOutlivesAChangeMadeDuringItsSignIn) {
  // A change as the owner's reset makes it: the new hash, then every session
  // of the person ended. Sign-ins with the old PIN are under way throughout,
  // the change falling at several points of their comparison.
  const std::string new_hash = *HashPIN("2222");
  for (auto delay : {0ms, 10ms, 25ms, 50ms}) {
    SCOPED_TRACE(std::to_string(delay.count()) + " ms");
    int64_t id = AddStaff(*sql.db, "Race " + std::to_string(delay.count()), "nurse", "1111");
    std::vector<std::thread> sign_ins;
    // The result is ignored: a sign-in may succeed before the change or fail after it, and both
    // are allowed.
    for (int i = 0; i < 4; i++) sign_ins.emplace_back([&] { (void)svc.SignIn({}, id, "1111", "", ""); });
    std::this_thread::sleep_for(delay);
    bool changed = sql.db->Exec(ctx, "UPDATE staff SET pin_hash = ? WHERE id = ?", {new_hash, id}).ok() &&
                   sql.db->Exec(ctx, "DELETE FROM sessions WHERE staff_id = ?", {id}).ok();
    // Joined before the assertion, which returns from the test when it fails; destroying a thread
    // that is still joinable ends the process.
    for (auto& t : sign_ins) t.join();
    ASSERT_TRUE(changed);
    // A session opened before the DELETE is removed by it. One opened after it must not exist, so
    // a sign-in that compared against the old hash has to notice the new one before its session is
    // stored.
    EXPECT_EQ(Sessions(id), 0);
  }
}

TEST_F(SignInTest, ApproveWithPINOrPasswordCountsTowardsTheLockout) {
  int64_t id = AddStaff(*sql.db, "Owner", "owner", "9090");
  // Gives the owner a password besides the PIN, as Approve accepts either, and the discount rights
  // it must report back.
  ASSERT_TRUE(sql.db
                  ->Exec(ctx,
                         "UPDATE staff SET password_hash = ?, discount_cap_percent = 100, "
                         "can_approve_discount = 1 WHERE id = ?",
                         {*HashPassword("correct horse battery"), id})
                  .ok());
  auto by_pin = svc.Approve(ctx, id, "9090", "", "");
  ASSERT_TRUE(by_pin.ok());
  EXPECT_EQ(by_pin->name, "Owner");
  EXPECT_EQ(by_pin->discount_cap_percent, 100);
  EXPECT_TRUE(by_pin->can_approve_discount);
  EXPECT_TRUE(svc.Approve(ctx, id, "correct horse battery", "", "").ok());
  // Approval checks who someone is without signing them in, so two successes leave no session.
  EXPECT_EQ(Sessions(id), 0);

  for (int i = 0; i < 5; i++) ASSERT_TRUE(svc.Approve(ctx, id, "nope", "", "").error().Is(ErrWrongPIN));
  EXPECT_TRUE(svc.Approve(ctx, id, "9090", "", "").error().Is(ErrLockedOut));
  // An unknown id is answered as a wrong PIN here too.
  EXPECT_TRUE(svc.Approve(ctx, 4242, "9090", "", "").error().Is(ErrWrongPIN));
}

TEST_F(SignInTest, RecentAttemptsLimitsAndUnknownNames) {
  int64_t id = AddStaff(*sql.db, "Sunil", "lab", "3030");
  for (int i = 0; i < 210; i++) {
    // Odd rows belong to Sunil and even rows have a null staff id. The last, i = 209, is odd and i
    // = 208 is even, which fixes the two names expected below.
    ASSERT_TRUE(sql.db
                    ->Exec(ctx,
                           "INSERT INTO auth_attempts (staff_id, succeeded, ip) VALUES (?, 0, '10.0.0.9')",
                           {i % 2 ? store::Value(id) : store::Value()})
                    .ok());
  }
  // Zero, negative and too large limits all fall back to 50 and are not clamped to the nearest
  // bound; 200 is still accepted.
  for (int limit : {0, -1, 500}) EXPECT_EQ(svc.RecentAttempts(ctx, limit)->size(), 50u) << limit;
  EXPECT_EQ(svc.RecentAttempts(ctx, 200)->size(), 200u);

  auto two = svc.RecentAttempts(ctx, 2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].staff_name, "Sunil");  // the newest: i = 209
  EXPECT_EQ((*two)[1].staff_name, "Unknown");
  EXPECT_EQ((*two)[0].ip, "10.0.0.9");
  // The trailing Z marks the time as UTC.
  EXPECT_EQ((*two)[0].when.back(), 'Z');
}

TEST_F(SignInTest, SignInOptionsByRoleThenName) {
  AddStaff(*sql.db, "Zara", "receptionist", "1234");
  AddStaff(*sql.db, "Anil", "doctor", "1234", true);
  AddStaff(*sql.db, "Bela", "owner", "1234");
  int64_t gone = AddStaff(*sql.db, "Gone", "nurse", "1234");
  AddStaff(*sql.db, "Aarti", "doctor", "1234", true);
  ASSERT_TRUE(sql.db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", {gone}).ok());
  auto list = svc.SignInOptions(ctx);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& o : *list) names.push_back(o.name);
  // Doctors come before the owner and the receptionist, and by name within a role: Aarti is first
  // though added last. The inactive nurse is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"Aarti", "Anil", "Bela", "Zara"}));
}

// With the clinic edition's session cache, a session that has been read
// once is refused as soon as anything ends it.
TEST_F(SignInTest, CachedSessionsEndAtOnce) {
  // Uses the fixture's database and clock, so plain SQL and clock.Advance reach this service as
  // well.
  Service cached{sql.db, Logger::Discard(), clock, SessionCache::Following(*sql.db)};
  struct Case {
    const char* name;
    // Ends session a (b is the same member's other session).
    std::function<void(int64_t staff, const Session& a, const Session& b)> end;
    Error want;
  };
  // The cases share one clock and one database. The expiry case moves the clock for those after
  // it, which does no harm because every case signs in afresh.
  const Case cases[] = {
      {"signed out", [&](int64_t, const Session& a, const Session&) { ASSERT_FALSE(cached.SignOut(ctx, a.token)); },
       ErrSessionEnded},
      {"expired", [&](int64_t, const Session&, const Session&) { clock.Advance(kSessionLifetime + 1s); },
       ErrSessionEnded},
      {"PIN changed in the other session",
       [&](int64_t staff, const Session&, const Session& b) {
         ASSERT_FALSE(cached.ChangeOwnPIN(ctx, staff, "1357", "8642", b.token));
       },
       ErrSessionEnded},
      // Whoever writes the tables: here a plain statement.
      {"deactivated",
       [&](int64_t staff, const Session&, const Session&) {
         ASSERT_TRUE(sql.db->Exec(ctx, "UPDATE staff SET active = 0 WHERE id = ?", {staff}).ok());
       },
       ErrInactive},
      {"every session deleted",
       [&](int64_t, const Session&, const Session&) { ASSERT_TRUE(sql.db->Exec(ctx, "DELETE FROM sessions").ok()); },
       ErrSessionEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t staff = AddStaff(*sql.db, std::string("Member ") + c.name, "receptionist", "1357");
    auto a = cached.SignIn(ctx, staff, "1357", "", "");
    auto b = cached.SignIn(ctx, staff, "1357", "", "");
    ASSERT_TRUE(a.ok() && b.ok());
    // This read puts the session in the cache. Without it the lookup after the end would go to the
    // tables and prove nothing about stale entries.
    ASSERT_TRUE(cached.Lookup(ctx, a->token).ok());
    c.end(staff, *a, *b);
    auto again = cached.Lookup(ctx, a->token);
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(c.want)) << again.error().message();
  }
}

}  // namespace
}  // namespace corv::auth
