// The sign-in service: the one place where staff prove who they are.
//
// Clinic edition: the person is picked from a list and types a PIN. Hosted
// edition: e-mail address and password, on a context already bound to the
// clinic of that address. The service keeps a lockout against guessing
// (5 failures after the latest success within 15 minutes), writes every
// attempt to auth_attempts, opens and looks up server-side sessions, changes
// PINs, lets a second person approve an action with their own PIN or
// password, and lists who may sign in and the latest attempts.
//
// Sessions: the token is 32 random bytes in URL-safe base64 without padding
// (43 characters); it travels only in the session cookie. The database keeps
// its SHA-256 (TokenDigest), never the token itself, so a copy of the
// database opens no session. A session lasts 14 hours from sign-in and is
// never renewed; a person keeps at most kMaxSessionsPerStaff, and a sign-in
// past that ends their oldest (by the time they were opened). It opens only
// while the PIN or password just compared is still the person's, so a
// sign-in racing a change of it cannot outlive the change's ending of the
// person's sessions.
//
// An attempt is written as a failure before its secret is compared, in one
// transaction with the lockout count and locked per staff member
// (store::LockName), and turned into a success after a match. So however
// many attempts arrive at once, at most kLockoutFailures wrong secrets are
// ever compared within the window; an attempt that cannot be written is
// refused rather than compared unrecorded. The hosted edition counts and
// locks out an address without an account, or whose person has no password
// yet, as it does an account (RefuseUnknown), comparing the password against
// a stand-in hash, so that an address with an account and one without get the
// same replies in the same time.
//
// Session cache (clinic edition): given a SessionCache, Lookup answers from
// memory what it has read once, with the same rules (expiry checked on every
// call); sign-out, PIN changes and failed attempts forget the entries they
// touch, and the cache's owner clears it on any change to staff or sessions.
// Without one (hosted edition) every Lookup reads the database.
//
// Threads: no state besides the handle, logger, clock and the session cache
// (itself thread-safe); any number of requests use one Service at once.
// Every bcrypt comparison runs through DB::Away, so a hosted request holds no
// pooled connection while it runs; hashing runs with whatever binding the
// caller holds.
//
// Errors: refusals are the fixed values below (compare with Is()); other
// failures are wrapped with the step that failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "auth/session_cache.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::auth {

// Wrong PIN or password, unknown staff id or address, no password chosen
// yet, or the staff row could not be read: all the same to the caller.
extern const Error ErrWrongPIN;        // "that PIN is not correct"
extern const Error ErrInactive;        // "that account is not active"
extern const Error ErrSessionEnded;    // "your session has ended"
extern const Error ErrPINFormat;       // "a PIN must be 4 to 8 digits"
extern const Error ErrLockedOut;       // "too many wrong PINs", wrapped ": try again after 3:04 PM"
extern const Error ErrPasswordLength;  // "a password must be at least 10 characters"
// Password links (hosted edition): an unknown token, an unknown or inactive
// address, or a person who already has kMaxOpenResets open links.
extern const Error ErrResetInvalid;  // "that reset link is not valid"
extern const Error ErrResetExpired;  // "that reset link has expired"
extern const Error ErrResetUsed;     // "that reset link has already been used"

inline constexpr int kMinPasswordLength = 10;
inline constexpr int kLockoutFailures = 5;
inline constexpr auto kLockoutWindow = std::chrono::minutes(15);
inline constexpr auto kSessionLifetime = std::chrono::hours(14);
// Sessions one staff member keeps: a sign-in past it ends their oldest.
inline constexpr int kMaxSessionsPerStaff = 20;
inline constexpr auto kResetLifetime = std::chrono::hours(1);
inline constexpr int kMaxOpenResets = 3;

struct Session {
  std::string token;  // never written to JSON
  domain::Staff staff;
  Time expires_at{};
};

// A password link just issued. The token exists in clear only here and in
// the link sent to email; password_resets keeps its TokenDigest.
struct Reset {
  std::string token;
  int64_t staff_id = 0;
  std::string name;
  std::string email;  // normalised
  Time expires_at{};
};

// One row of the sign-in audit as the owner sees it.
struct Attempt {
  std::string staff_name;
  bool succeeded = false;
  std::string ip;
  std::string when;  // RFC 3339, UTC
  void WriteJSON(json::Writer& w) const;
};

// One person on the clinic edition's sign-in picker.
struct SignInOption {
  int64_t id = 0;
  std::string name;
  domain::Role role;
  std::string speciality;  // omitted when empty
  bool practises = false;
  void WriteJSON(json::Writer& w) const;
};

// bcrypt (cost 10) of a PIN of 4 to 8 ASCII digits; ErrPINFormat otherwise.
Result<std::string> HashPIN(std::string_view pin);
// bcrypt (cost 10) of a password of at least 10 code points;
// ErrPasswordLength otherwise. A password longer than bcrypt's 72 bytes is
// refused ("hashing password: ...") rather than cut short.
Result<std::string> HashPassword(std::string_view password);
// Surrounding white space removed, lower-cased.
std::string NormaliseEmail(std::string_view email);
// What the sessions table keeps for a token: its SHA-256 in lower-case hex.
// The clinic binding of hosted requests looks a cookie up by it too, and
// password_resets keeps a reset token the same way.
std::string TokenDigest(std::string_view token);

class Service {
 public:
  Service(std::shared_ptr<store::DB> db, std::shared_ptr<Logger> log, const Clock& clock = Clock::System(),
          std::shared_ptr<SessionCache> sessions = nullptr);

  // Clinic edition: staff id and PIN.
  Result<Session> SignIn(const Ctx& ctx, int64_t staff_id, std::string_view pin, std::string_view user_agent,
                         std::string_view ip);
  // Hosted edition; ctx is bound to the clinic of the address, or to clinic
  // 0 (which sees no rows) when no active clinic knows it. An address with
  // no account or no password yet is refused through RefuseUnknown.
  Result<Session> SignInWithPassword(const Ctx& ctx, std::string_view email, std::string_view password,
                                     std::string_view user_agent, std::string_view ip);
  // Proves a second person by PIN or password, with the same lockout and
  // audit as sign-in. Opens no session and decides no rights: the Staff has
  // id, name, role, discount cap, may-approve and active filled.
  Result<domain::Staff> Approve(const Ctx& ctx, int64_t staff_id, std::string_view secret,
                                std::string_view user_agent, std::string_view ip);
  // ErrSessionEnded or ErrInactive, else the session with its staff read
  // afresh (or as the session cache last read it). An expired session is
  // deleted.
  Result<Session> Lookup(const Ctx& ctx, std::string_view token);
  // Deleting an unknown token is no error.
  Error SignOut(const Ctx& ctx, std::string_view token);
  // Sets a PIN (the owner's reset, or ChangeOwnPIN) and clears
  // must_change_pin; ends no session, records nothing.
  Error ChangePIN(const Ctx& ctx, int64_t staff_id, std::string_view new_pin);
  // Checks the current PIN (a wrong one counts towards the lockout, and a
  // locked-out person cannot change it), sets the new one and ends every
  // other session of the person; the session with current_token stays.
  // The attempt is recorded with user_agent and ip, like a sign-in.
  Error ChangeOwnPIN(const Ctx& ctx, int64_t staff_id, std::string_view current_pin, std::string_view new_pin,
                     std::string_view current_token, std::string_view user_agent = {},
                     std::string_view ip = {});
  Result<bool> MustChangePIN(const Ctx& ctx, int64_t staff_id);

  // Hosted edition, ctx bound to the clinic of the address. Issues a link
  // for the active staff member with that address, valid kResetLifetime,
  // unless they already have kMaxOpenResets open (unused, unexpired) links:
  // ErrResetInvalid for an unknown or inactive address or too many links;
  // "counting open resets: ...", "recording the reset: ...".
  Result<Reset> BeginReset(const Ctx& ctx, std::string_view email, std::string_view ip);
  // Hosted edition, ctx bound to the clinic of the reset. Hashes the new
  // password first (ErrPasswordLength, or the hashing failure), then
  // ErrResetInvalid, ErrResetUsed or ErrResetExpired; ErrResetInvalid also
  // when the person's address is no longer the one the link was sent to
  // (or the person cannot be read). The link is claimed
  // (used_at set only while still null, so of two racing requests one gets
  // ErrResetUsed), then the password is set and must_change_pin cleared,
  // every session of the person ends and their other open links are
  // voided, each a statement of its own: "setting the new password: ...",
  // "ending the old sessions: ...", "clearing the other reset links: ...".
  // A failure after the claim leaves the link used.
  Error CompleteReset(const Ctx& ctx, std::string_view token, std::string_view password);

  // Deletes the sessions that expired before now, of every clinic (the
  // sessions' isolation admits an unbound connection).
  Error PurgeExpired(const Ctx& ctx);
  // Hosted edition: deletes the reset links that expired before now, and
  // the misses of unknown addresses older than the lockout window.
  Error PurgeExpiredResets(const Ctx& ctx);
  // Newest first; a limit outside 1..200 becomes 50.
  Result<std::vector<Attempt>> RecentAttempts(const Ctx& ctx, int limit);
  // Active staff by role, then name.
  Result<std::vector<SignInOption>> SignInOptions(const Ctx& ctx);

  const Clock& clock() const { return clock_; }

 private:
  // Hosted edition, for an address with no account or no password chosen yet:
  // counted and locked out by the address as an account is by its own
  // failures (the lockout checked, then under the address's lock checked
  // again and a miss written to sign_in_misses, which keeps the address only
  // as its digest), then one comparison of password against a stand-in hash.
  // So the replies, their order and their time are those of a wrong password
  // at a known address: ErrWrongPIN, or ErrLockedOut once kLockoutFailures
  // misses fall within kLockoutWindow. Other errors: "checking recent sign-in
  // attempts: ...", "recording a sign-in attempt: ...", or a failure to take
  // the binding again.
  Error RefuseUnknown(const Ctx& ctx, std::string_view email, std::string_view password, std::string_view ip);

  // One bcrypt comparison with the clinic binding released; false for an
  // empty or malformed hash. The error is a failure to bind again.
  Result<bool> Matches(const Ctx& ctx, const std::string& hash, std::string_view secret);
  // ErrLockedOut wrapped with the clock time, or success.
  Error LockedOut(const Ctx& ctx, int64_t staff_id);
  // The lockout answer for a count of recent failures.
  Error LockoutFrom(Result<store::Row> count) const;
  // Under the staff member's lock: the lockout check, then a failed attempt
  // written; gives that row's id. Nothing is written when locked out.
  Result<int64_t> Reserve(const Ctx& ctx, int64_t staff_id, std::string_view ip, std::string_view user_agent);
  // Turns a reserved attempt into a success; a failure to write it is only
  // logged.
  void MarkSucceeded(const Ctx& ctx, int64_t attempt, int64_t staff_id);
  // Reserve, then compare the secret with each non-empty hash in turn until
  // one matches (then MarkSucceeded): whether one matched.
  Result<bool> Compare(const Ctx& ctx, int64_t staff_id, const std::vector<std::string>& hashes,
                       std::string_view secret, std::string_view ip, std::string_view user_agent);
  // Opens a session only while secret_column of the staff row still holds
  // secret_hash, the hash the secret was just compared with: ErrWrongPIN
  // when the PIN or password was changed meanwhile.
  Result<Session> Open(const Ctx& ctx, int64_t staff_id, std::string_view secret_column,
                       const std::string& secret_hash, std::string_view user_agent, std::string_view ip);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Logger> log_;
  const Clock& clock_;
  std::shared_ptr<SessionCache> sessions_;
};

}  // namespace corv::auth
