/*
 * Staff sign-in, approval by a second person, session handling and password resets, all on
 * database rows. Every path that checks a secret first asks whether the person is locked out, then
 * goes through Compare, which reserves a failed attempt, runs bcrypt and marks the attempt on a
 * match; the sign-ins then call Open, which checks the stored hash again before inserting a
 * session. Session and reset tokens leave here in clear once, and rows are found by TokenDigest.
 * The optional session cache sits in front of Lookup, so code that changes a session or a PIN must
 * also make the cache forget it.
 */
#include "auth/service.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "auth/password.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "store/collect.h"
#include "store/tx_lock.h"

namespace corv::auth {

// Callers recognise a refusal by the sentinel and not by its text, so a more detailed message has
// to wrap one of these, as LockoutFrom and ChangeOwnPIN do, instead of building a new Error.
const Error ErrWrongPIN = Error::Sentinel(ErrorKind::kUnauthorized, "that PIN is not correct");
const Error ErrInactive = Error::Sentinel(ErrorKind::kForbidden, "that account is not active");
const Error ErrSessionEnded = Error::Sentinel(ErrorKind::kUnauthorized, "your session has ended");
const Error ErrPINFormat = Error::Sentinel(ErrorKind::kInvalid, "a PIN must be 4 to 8 digits");
const Error ErrLockedOut = Error::Sentinel(ErrorKind::kTooMany, "too many wrong PINs");
// The number comes from the constant HashPassword tests, so message and rule cannot drift apart.
// Reading it during static initialisation is sound because kMinPasswordLength is constexpr.
const Error ErrPasswordLength = Error::Sentinel(
    ErrorKind::kInvalid, "a password must be at least " + std::to_string(kMinPasswordLength) + " characters");
const Error ErrResetInvalid = Error::Sentinel(ErrorKind::kInvalid, "that reset link is not valid");
const Error ErrResetExpired = Error::Sentinel(ErrorKind::kInvalid, "that reset link has expired");
const Error ErrResetUsed = Error::Sentinel(ErrorKind::kInvalid, "that reset link has already been used");

namespace {

// The length is checked in bytes, which equals the number of digits once IsDigits holds: "1234"
// passes, "123" and "12a4" do not.
bool ValidPIN(std::string_view pin) { return pin.size() >= 4 && pin.size() <= 8 && text::IsDigits(pin); }

// 32 random bytes in URL-safe base64 without padding: 43 characters.
Result<std::string> NewToken() {
  uint8_t raw[32];
  if (Error err = RandomBytes(raw, sizeof raw)) return Error::Wrap(err, "generating session token");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve(43);
  size_t i = 0;
  // Each pass turns 3 bytes into 4 characters of 6 bits: bytes 4D 61 6E give the indexes 19, 22, 5
  // and 46, so "TWFu". With 32 bytes the loop runs ten times, writes 40 characters and stops at i
  // = 30.
  for (; i + 3 <= sizeof raw; i += 3) {
    uint32_t n = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // Two bytes left: three characters.
  uint32_t n = (raw[i] << 16) | (raw[i + 1] << 8);
  // The 16 remaining bits fill two characters and four bits of a third, whose two low bits are
  // zero; 40 + 3 makes the reserved 43.
  out += kAlphabet[(n >> 18) & 63];
  out += kAlphabet[(n >> 12) & 63];
  out += kAlphabet[(n >> 6) & 63];
  // The raw bytes are equivalent to the token, so they are wiped from the stack. OPENSSL_cleanse
  // is used because a plain memset of a buffer about to go out of scope may be optimised away.
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

// The staff columns every full read takes, in the order ReadStaff expects.
constexpr const char* kStaffColumns =
    "st.id, st.name, st.role, st.speciality, st.qualifications, st.council_reg_no, "
    "st.discount_cap_percent, st.can_approve_discount, st.active, st.practises, st.reports_radiology, "
    "st.signs_lab_reports";

// Reads by position, so a column added to or moved in kStaffColumns must be added or moved here
// too. first is the index of st.id: Lookup selects the expiry ahead of these columns and therefore
// passes 1.
domain::Staff ReadStaff(const store::Row& r, size_t first) {
  domain::Staff s;
  s.id = r.Int(first + 0);
  s.name = r.Text(first + 1);
  s.role = r.Text(first + 2);
  s.speciality = r.Text(first + 3);
  s.qualifications = r.Text(first + 4);
  s.council_reg_no = r.Text(first + 5);
  s.discount_cap_percent = static_cast<int>(r.Int(first + 6));
  s.can_approve_discount = r.Bool(first + 7);
  s.active = r.Bool(first + 8);
  s.practises = r.Bool(first + 9);
  s.reports_radiology = r.Bool(first + 10);
  s.signs_lab_reports = r.Bool(first + 11);
  return s;
}

}  // namespace

void Attempt::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("staffName", staff_name)
      .Field("succeeded", succeeded)
      .Field("ip", ip)
      .Field("when", when)
      .EndObject();
}

void SignInOption::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("name", name)
      .Field("role", role)
      .OptString("speciality", speciality)
      .Field("practises", practises)
      .EndObject();
}

// The format is checked before hashing, so a malformed PIN costs no bcrypt work and comes back as
// the bare sentinel, while a hashing failure is wrapped with its step.
Result<std::string> HashPIN(std::string_view pin) {
  if (!ValidPIN(pin)) return ErrPINFormat;
  auto hash = BcryptHash(pin);
  if (!hash.ok()) return Error::Wrap(hash.error(), "hashing PIN");
  return hash;
}

// Length is counted in code points: nine two-byte letters are 18 bytes and still too short, ten of
// them pass.
Result<std::string> HashPassword(std::string_view password) {
  if (text::RuneCount(password) < static_cast<size_t>(kMinPasswordLength)) return ErrPasswordLength;
  auto hash = BcryptHash(password);
  if (!hash.ok()) return Error::Wrap(hash.error(), "hashing password");
  return hash;
}

std::string NormaliseEmail(std::string_view email) { return text::ToLower(text::TrimSpace(email)); }

// Unsalted and deterministic on purpose of lookup: the same token must give the same text for
// "WHERE token = ?" to find its row. Each byte becomes two characters, high half first, so AF is
// written "af" and the result has 64 characters.
std::string TokenDigest(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A null log is replaced by a discarding logger, so log_ can be used without a check; a null
// sessions stays null, and each use of sessions_ tests for it. The clock is held by reference and
// must outlive the service.
Service::Service(std::shared_ptr<store::DB> db, std::shared_ptr<Logger> log, const Clock& clock,
                 std::shared_ptr<SessionCache> sessions)
    : db_(std::move(db)),
      log_(log ? std::move(log) : Logger::Discard()),
      clock_(clock),
      sessions_(std::move(sessions)) {}

namespace {

// A bcrypt hash (cost 10) of a text no one types; it only has to cost what
// a real comparison costs.
const std::string kStandInHash = "$2b$10$tW9TLIQ67oHFe2IgoYc/F.8mgN7avGLROKEVs9jWEyEQBfjM2LX0q";

// Misses of one address inside the window (sign_in_misses never holds a
// success, so every row counts).
constexpr const char* kRecentMisses =
    "SELECT COUNT(*) FROM sign_in_misses WHERE email_digest = ? AND created_at >= ?";

}  // namespace

Error Service::RefuseUnknown(const Ctx& ctx, std::string_view email, std::string_view password,
                             std::string_view ip) {
  // The steps of a wrong password at a known address: the lockout, then
  // the attempt written under a lock, then bcrypt.
  const std::string digest = TokenDigest(NormaliseEmail(email));
  // The time is taken once, so both counts use the same window start and the row written carries
  // the time the window was measured from.
  const Time now = clock_.Now();
  const std::string since = store::SQLTime(now - kLockoutWindow);
  // This first count takes no lock and turns away an address already locked out before any
  // transaction starts. It decides nothing for good, since other requests may write misses before
  // the lock below is held.
  CORV_RETURN_IF_ERROR(LockoutFrom(db_->QueryRow(ctx, kRecentMisses, {digest, since})));
  CORV_RETURN_IF_ERROR(db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_RETURN_IF_ERROR(store::LockName(tx, "sign-in misses of " + digest));
    // Counted again under the lock: of two requests that both saw four misses above, the first
    // writes the fifth and the second now finds five and is refused.
    CORV_RETURN_IF_ERROR(LockoutFrom(tx.QueryRow(kRecentMisses, {digest, since})));
    auto res = tx.Exec("INSERT INTO sign_in_misses (email_digest, ip, created_at) VALUES (?, ?, ?)",
                       {digest, ip, store::SQLTime(now)});
    if (!res.ok()) return Error::Wrap(res.error(), "recording a sign-in attempt");
    return Error();
  }));
  // The outcome of the comparison is dropped and only a failure to run it is passed on; even a
  // match must not let anyone in, as there is no account behind it.
  CORV_RETURN_IF_ERROR(Matches(ctx, kStandInHash, password).error());
  return ErrWrongPIN;
}

// The lambda writes to a local by reference, and that value is returned only when Away reports no
// error, so a failure to bind again is never mistaken for a wrong secret.
Result<bool> Service::Matches(const Ctx& ctx, const std::string& hash, std::string_view secret) {
  bool ok = false;
  CORV_RETURN_IF_ERROR(db_->Away(ctx, [&] { ok = BcryptMatches(hash, secret); }));
  return ok;
}

namespace {

// Failures inside the window that came after the latest success (by row
// order, so a failure in the same second as a success is placed right).
constexpr const char* kRecentFailures =
    "SELECT COUNT(*) FROM auth_attempts a WHERE a.staff_id = ? AND a.succeeded = 0 "
    "AND a.created_at >= ? AND a.id > COALESCE((SELECT MAX(s.id) FROM auth_attempts s "
    "WHERE s.staff_id = ? AND s.succeeded = 1), 0)";

}  // namespace

// Takes the query result itself, so a count that could not be read becomes an error and the
// attempt is refused. Four failures let the next attempt through; five do not.
Error Service::LockoutFrom(Result<store::Row> count) const {
  if (!count.ok()) return Error::Wrap(count.error(), "checking recent sign-in attempts");
  if (count->Int(0) < kLockoutFailures) return Error();
  // The time is a full window from now, not from the oldest failure, so the lock may lift sooner.
  // With failures at 9:00, 9:01, 9:02, 9:03 and 9:04, a try at 9:05 is told 9:20, though the first
  // failure leaves the window just after 9:15. A refused try writes no row and so does not prolong
  // the lock.
  std::string until = timeutil::Format(clock_.Now() + kLockoutWindow, "3:04 PM");
  // Wrapping keeps ErrLockedOut recognisable to callers although the message now carries a time.
  return Error::Wrapped(ErrLockedOut.message() + ": try again after " + until, ErrLockedOut);
}

// staff_id is bound twice, for the count and for the subquery that finds the latest success. With
// attempts 10 failed, 11 succeeded, 12 and 13 failed, only rows above 11 count, giving 2; without
// any success the bound is 0 and every failure in the window counts. No lock is held, so this is
// an early refusal and Reserve has the final say.
Error Service::LockedOut(const Ctx& ctx, int64_t staff_id) {
  Time now = clock_.Now();
  return LockoutFrom(
      db_->QueryRow(ctx, kRecentFailures, {staff_id, store::SQLTime(now - kLockoutWindow), staff_id}));
}

Result<int64_t> Service::Reserve(const Ctx& ctx, int64_t staff_id, std::string_view ip,
                                 std::string_view user_agent) {
  Time now = clock_.Now();
  int64_t attempt = 0;
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // Count and insert must share this lock. Otherwise several requests could each read four
    // failures and all go on to compare a secret. It is keyed by staff id, so different people do
    // not wait for each other.
    CORV_RETURN_IF_ERROR(store::LockName(tx, "sign-in attempts of staff " + std::to_string(staff_id)));
    Error locked =
        LockoutFrom(tx.QueryRow(kRecentFailures, {staff_id, store::SQLTime(now - kLockoutWindow), staff_id}));
    if (locked) return locked;
    // Written with succeeded = 0 before any comparison: if the request dies during bcrypt, the
    // attempt still counts against the limit.
    auto id = tx.InsertID(
        "INSERT INTO auth_attempts (staff_id, succeeded, ip, user_agent, created_at) VALUES (?, 0, ?, ?, ?)",
        {staff_id, ip, user_agent, store::SQLTime(now)});
    if (!id.ok()) return Error::Wrap(id.error(), "recording a sign-in attempt");
    attempt = *id;
    return Error();
  });
  if (err) return err;
  if (sessions_) sessions_->ForgetStaff(staff_id);  // a try at the secret: read the member afresh
  return attempt;
}

// Setting succeeded to 1 also restarts the lockout count, because failures with a lower id no
// longer count. If the update fails the person is still let in, but the row stays a failure and
// counts as one.
void Service::MarkSucceeded(const Ctx& ctx, int64_t attempt, int64_t staff_id) {
  auto res = db_->Exec(ctx, "UPDATE auth_attempts SET succeeded = 1 WHERE id = ?", {attempt});
  if (!res.ok()) {
    Error err = Error::Wrap(res.error(), "recording a sign-in attempt");
    log_->Error("the sign-in audit trail is not being written", {{"error", err}, {"staff", staff_id}});
  }
}

// One attempt is reserved however many hashes are tried, so a wrong secret in Approve, compared
// with both PIN and password, costs one failure and not two.
Result<bool> Service::Compare(const Ctx& ctx, int64_t staff_id, const std::vector<std::string>& hashes,
                              std::string_view secret, std::string_view ip, std::string_view user_agent) {
  CORV_ASSIGN_OR_RETURN(int64_t attempt, Reserve(ctx, staff_id, ip, user_agent));
  bool ok = false;
  for (const std::string& hash : hashes) {
    if (hash.empty()) continue;
    CORV_ASSIGN_OR_RETURN(ok, Matches(ctx, hash, secret));
    // Needed for correctness as well as speed: the next comparison would overwrite ok with false.
    if (ok) break;
  }
  if (ok) MarkSucceeded(ctx, attempt, staff_id);
  return ok;
}

// secret_column is pasted into the SQL text, since a column name cannot be a bound parameter. It
// must stay a literal in the calling code, as "pin_hash" and "password_hash" are, and never come
// from a request.
Result<Session> Service::Open(const Ctx& ctx, int64_t staff_id, std::string_view secret_column,
                              const std::string& secret_hash, std::string_view user_agent,
                              std::string_view ip) {
  CORV_ASSIGN_OR_RETURN(std::string token, NewToken());
  const std::string digest = TokenDigest(token);
  Time now = clock_.Now();
  Error err = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // A change of the secret writes the staff row before it ends the
    // person's sessions. With the row locked here (SQLite's one writer
    // serialises the same way), a sign-in that compared the old secret
    // either opens its session before the change, which then ends it, or
    // finds the secret changed and opens none.
    auto current = tx.QueryRow(
        tx.dialect().LockRows("SELECT " + std::string(secret_column) + " FROM staff WHERE id = ?"), {staff_id});
    // Compares the stored hash texts, not the secret, so no bcrypt runs while the row is locked. A
    // staff row that has gone or cannot be read ends the same way as a changed secret.
    if (!current.ok() || current->Text(0) != secret_hash) return ErrWrongPIN;
    // Numbered after the person's other sessions (their staff row is
    // locked, so no other sign-in of theirs numbers at the same time).
    auto res = tx.Exec(
        "INSERT INTO sessions (token, staff_id, created_at, expires_at, user_agent, ip, opened_seq) "
        "SELECT ?, ?, ?, ?, ?, ?, COALESCE(MAX(opened_seq), 0) + 1 FROM sessions WHERE staff_id = ?",
        {digest, staff_id, store::SQLTime(now), store::SQLTime(now + kSessionLifetime), user_agent, ip,
         staff_id});
    if (!res.ok()) return Error::Wrap(res.error(), "opening session");
    // The person keeps their newest sessions, this one among them; the
    // oldest opened beyond the bound end here.
    res = tx.Exec(
        "DELETE FROM sessions WHERE staff_id = ? AND token <> ? AND token NOT IN (SELECT token FROM sessions "
        "WHERE staff_id = ? AND token <> ? ORDER BY opened_seq DESC, created_at DESC, token DESC LIMIT ?)",
        {staff_id, digest, staff_id, digest, int64_t{kMaxSessionsPerStaff - 1}});
    // With 20 sessions already open the new one makes 21: the inner query keeps the 19 newest of
    // the others, so the one with the lowest opened_seq goes. The new session is left out of both
    // parts and can never be the one removed.
    if (!res.ok()) return Error::Wrap(res.error(), "ending the oldest sessions");
    return Error();
  });
  if (err) return err;
  // Read back after the transaction, through the same path as later requests, which fills in the
  // staff member and, where there is a cache, puts the session into it. An account deactivated in
  // between is refused here.
  auto session = Lookup(ctx, token);
  if (!session.ok()) return Error::Wrap(session.error(), "reading back the new session");
  return session;
}

Result<Session> Service::SignIn(const Ctx& ctx, int64_t staff_id, std::string_view pin,
                                std::string_view user_agent, std::string_view ip) {
  CORV_RETURN_IF_ERROR(LockedOut(ctx, staff_id));
  auto row = db_->QueryRow(ctx, "SELECT pin_hash, active FROM staff WHERE id = ?", {staff_id});
  // No attempt is recorded for an id that cannot be read, because control leaves before Compare.
  if (!row.ok()) return ErrWrongPIN;
  if (!row->Bool(1)) return ErrInactive;
  CORV_ASSIGN_OR_RETURN(bool ok, Compare(ctx, staff_id, {row->Text(0)}, pin, ip, user_agent));
  if (!ok) return ErrWrongPIN;
  // The hash passed on is the one just compared, not a fresh read; that is what lets Open notice a
  // change made while bcrypt ran.
  return Open(ctx, staff_id, "pin_hash", row->Text(0), user_agent, ip);
}

Result<Session> Service::SignInWithPassword(const Ctx& ctx, std::string_view email, std::string_view password,
                                            std::string_view user_agent, std::string_view ip) {
  std::string address = NormaliseEmail(email);
  if (address.empty()) return ErrWrongPIN;
  auto row = db_->QueryRow(ctx, "SELECT id, password_hash, active FROM staff WHERE email = ?", {address});
  // A failed read of the row takes this path too, so it is counted as a miss of the address.
  if (!row.ok()) return RefuseUnknown(ctx, address, password, ip);
  int64_t staff_id = row->Int(0);
  // Tested before the active flag, so a locked-out person hears about the lockout whether or not
  // the account is active.
  CORV_RETURN_IF_ERROR(LockedOut(ctx, staff_id));
  if (!row->Bool(2)) return ErrInactive;
  std::string hash = row->Text(1);
  if (hash.empty()) return RefuseUnknown(ctx, address, password, ip);  // no password chosen yet
  CORV_ASSIGN_OR_RETURN(bool ok, Compare(ctx, staff_id, {hash}, password, ip, user_agent));
  if (!ok) return ErrWrongPIN;
  return Open(ctx, staff_id, "password_hash", hash, user_agent, ip);
}

Result<domain::Staff> Service::Approve(const Ctx& ctx, int64_t staff_id, std::string_view secret,
                                       std::string_view user_agent, std::string_view ip) {
  CORV_RETURN_IF_ERROR(LockedOut(ctx, staff_id));
  auto row = db_->QueryRow(ctx,
                           "SELECT id, name, role, pin_hash, password_hash, discount_cap_percent, "
                           "can_approve_discount, active FROM staff WHERE id = ?",
                           {staff_id});
  if (!row.ok()) return ErrWrongPIN;
  if (!row->Bool(7)) return ErrInactive;
  // Either hash may be empty, and Compare skips it. The PIN comes first, so a matching PIN needs
  // one bcrypt run and a password needs two when a PIN is set.
  const std::vector<std::string> hashes{row->Text(3), row->Text(4)};  // the PIN, then the password
  CORV_ASSIGN_OR_RETURN(bool ok, Compare(ctx, staff_id, hashes, secret, ip, user_agent));
  if (!ok) return ErrWrongPIN;
  domain::Staff s;
  s.id = row->Int(0);
  s.name = row->Text(1);
  s.role = row->Text(2);
  s.discount_cap_percent = static_cast<int>(row->Int(5));
  s.can_approve_discount = row->Bool(6);
  // Not read from the row again: an inactive account was refused above. Fields of Staff not set
  // here keep their defaults, so this value is no substitute for the full record Lookup returns.
  s.active = true;
  return s;
}

// A cached entry is answered without touching the database unless it has expired; otherwise the
// session and its staff member come from one join, and the result is cached after passing the
// checks.
Result<Session> Service::Lookup(const Ctx& ctx, std::string_view token) {
  if (token.empty()) return ErrSessionEnded;
  std::string digest = TokenDigest(token);
  if (sessions_) {
    if (std::optional<SessionCache::Entry> e = sessions_->Get(digest)) {
      // A session is still good at the exact instant of expires_at and ends after it; the database
      // path below uses the same comparison, so both agree.
      if (clock_.Now() > e->expires_at) {
        sessions_->Forget(digest);
        (void)db_->Exec(ctx, "DELETE FROM sessions WHERE token = ?", {digest});
        return ErrSessionEnded;
      }
      return Session{std::string(token), std::move(e->staff), e->expires_at};
    }
  }
  // Taken before the query. Passed to Put with the entry, it lets the cache tell that something
  // was forgotten while the row was being read; taken afterwards it could not show that.
  const uint64_t generation = sessions_ ? sessions_->Generation() : 0;
  auto row = db_->QueryRow(ctx,
                           std::string("SELECT s.expires_at, ") + kStaffColumns +
                               " FROM sessions s JOIN staff st ON st.id = s.staff_id WHERE s.token = ?",
                           {digest});
  // A query that fails looks the same to the caller as a token without a row: the session has
  // ended.
  if (!row.ok()) return ErrSessionEnded;
  auto expires = row->Instant(0);
  if (!expires) return ErrSessionEnded;
  domain::Staff staff = ReadStaff(*row, 1);
  // The session row is left in place and nothing is cached, so the session works again if the
  // account is reactivated before it expires.
  if (!staff.active) return ErrInactive;
  if (clock_.Now() > *expires) {
    (void)db_->Exec(ctx, "DELETE FROM sessions WHERE token = ?", {digest});
    return ErrSessionEnded;
  }
  if (sessions_) sessions_->Put(digest, SessionCache::Entry{staff, *expires}, generation);
  return Session{std::string(token), std::move(staff), *expires};
}

// Lookup deletes an expired session only when its token is presented again; this removes those
// whose token never comes back.
Error Service::PurgeExpired(const Ctx& ctx) {
  return db_->Exec(ctx, "DELETE FROM sessions WHERE expires_at < ?", {clock_.Now()}).error();
}

Error Service::PurgeExpiredResets(const Ctx& ctx) {
  const Time now = clock_.Now();
  CORV_RETURN_IF_ERROR(db_->Exec(ctx, "DELETE FROM password_resets WHERE expires_at < ?", {now}).error());
  // The same window the lockout count uses: older misses can no longer be counted, so dropping
  // them changes no decision. A shorter period here would weaken the lockout.
  const std::string stale = store::SQLTime(now - kLockoutWindow);
  return db_->Exec(ctx, "DELETE FROM sign_in_misses WHERE created_at < ?", {stale}).error();
}

Error Service::SignOut(const Ctx& ctx, std::string_view token) {
  // Forgotten after the delete: a lookup racing it cannot keep the row.
  const std::string digest = TokenDigest(token);
  Error err = db_->Exec(ctx, "DELETE FROM sessions WHERE token = ?", {digest}).error();
  // Done even when the delete failed, so that the next Lookup asks the database instead of memory.
  if (sessions_) sessions_->Forget(digest);
  return err;
}

Error Service::ChangePIN(const Ctx& ctx, int64_t staff_id, std::string_view new_pin) {
  CORV_ASSIGN_OR_RETURN(std::string hash, HashPIN(new_pin));
  Error err = db_->Exec(ctx, "UPDATE staff SET pin_hash = ?, must_change_pin = 0, updated_at = ? WHERE id = ?",
                        {hash, store::SQLTime(clock_.Now()), staff_id})
                  .error();
  // Runs whether or not the update succeeded; forgetting too much merely costs another read.
  if (sessions_) sessions_->ForgetStaff(staff_id);
  return err;
}

Error Service::ChangeOwnPIN(const Ctx& ctx, int64_t staff_id, std::string_view current_pin,
                            std::string_view new_pin, std::string_view current_token,
                            std::string_view user_agent, std::string_view ip) {
  // The current PIN is guarded like a sign-in: otherwise a browser left
  // signed in could try every PIN without limit.
  CORV_RETURN_IF_ERROR(LockedOut(ctx, staff_id));
  auto row = db_->QueryRow(ctx, "SELECT pin_hash, active FROM staff WHERE id = ?", {staff_id});
  if (!row.ok()) return ErrWrongPIN;
  if (!row->Bool(1)) return ErrInactive;
  CORV_ASSIGN_OR_RETURN(bool ok, Compare(ctx, staff_id, {row->Text(0)}, current_pin, ip, user_agent));
  if (!ok) return ErrWrongPIN;
  // Compared as plain text, which is possible because current_pin has just been proved right. By
  // now the attempt stands as a success, so choosing the same PIN again adds nothing to the
  // lockout count.
  if (new_pin == current_pin) {
    return Error::Wrapped(ErrPINFormat.message() + ": the new PIN must be different from the current one",
                          ErrPINFormat);
  }
  // The new PIN must be stored before the sessions are deleted. In the other order, a sign-in with
  // the old PIN could open a session between the two steps and keep it.
  CORV_RETURN_IF_ERROR(ChangePIN(ctx, staff_id, new_pin));
  auto res = db_->Exec(ctx, "DELETE FROM sessions WHERE staff_id = ? AND token <> ?",
                       {staff_id, TokenDigest(current_token)});
  // ChangePIN has already forgotten this person, but a Lookup between that and the delete may have
  // cached a session that is now gone.
  if (sessions_) sessions_->ForgetStaff(staff_id);
  if (!res.ok()) return Error::Wrap(res.error(), "ending the other sessions");
  return Error();
}

Result<bool> Service::MustChangePIN(const Ctx& ctx, int64_t staff_id) {
  auto row = db_->QueryRow(ctx, "SELECT must_change_pin FROM staff WHERE id = ?", {staff_id});
  if (!row.ok()) return Error::Wrap(row.error(), "reading the account");
  return row->Bool(0);
}

// The left join keeps attempts whose staff row is absent and names them "Unknown". Ordering by id
// rather than time gives attempts of the same second a definite order.
Result<std::vector<Attempt>> Service::RecentAttempts(const Ctx& ctx, int limit) {
  if (limit < 1 || limit > 200) limit = 50;
  auto rows = db_->Query(ctx,
                         "SELECT COALESCE(st.name, 'Unknown'), a.succeeded, a.ip, a.created_at "
                         "FROM auth_attempts a LEFT JOIN staff st ON st.id = a.staff_id "
                         "ORDER BY a.id DESC LIMIT ?",
                         {limit});
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading sign-in attempts");
  return store::Collect(*rows, [](const store::Row& r) -> Result<Attempt> {
    Attempt a;
    a.staff_name = r.Text(0);
    a.succeeded = r.Bool(1);
    a.ip = r.Text(2);
    auto when = r.Instant(3);
    if (!when)
      return Error::New("reading sign-in attempts: the time " + text::Quote(r.Text(3)) + " is not a time");
    a.when = timeutil::RFC3339UTC(*when);
    return a;
  });
}

// Lists active accounts only, as SignIn would refuse the others with ErrInactive.
Result<std::vector<SignInOption>> Service::SignInOptions(const Ctx& ctx) {
  auto rows = db_->Query(
      ctx, "SELECT id, name, role, speciality, practises FROM staff WHERE active = 1 ORDER BY role, name");
  if (!rows.ok()) return Error::Wrap(rows.error(), "listing staff");
  return store::Collect(*rows, [](const store::Row& r) {
    SignInOption o;
    o.id = r.Int(0);
    o.name = r.Text(1);
    o.role = r.Text(2);
    o.speciality = r.Text(3);
    o.practises = r.Bool(4);
    return o;
  });
}

Result<Reset> Service::BeginReset(const Ctx& ctx, std::string_view email, std::string_view ip) {
  std::string address = NormaliseEmail(email);
  if (address.empty()) return ErrResetInvalid;
  auto row = db_->QueryRow(ctx, "SELECT id, name, active FROM staff WHERE email = ?", {address});
  // Unknown and inactive addresses share one answer, and the limit on open links below reuses it,
  // so the reply does not say which applied.
  if (!row.ok() || !row->Bool(2)) return ErrResetInvalid;
  const int64_t staff_id = row->Int(0);
  const Time now = clock_.Now();
  auto open = db_->QueryRow(
      ctx, "SELECT COUNT(*) FROM password_resets WHERE staff_id = ? AND used_at IS NULL AND expires_at > ?",
      {staff_id, store::SQLTime(now)});
  if (!open.ok()) return Error::Wrap(open.error(), "counting open resets");
  // With three open links a fourth is refused; a link stops counting once it is used or has
  // expired, so the block lifts by itself within kResetLifetime.
  if (open->Int(0) >= kMaxOpenResets) return ErrResetInvalid;

  CORV_ASSIGN_OR_RETURN(std::string token, NewToken());
  Reset reset{token, staff_id, row->Text(1), address, now + kResetLifetime};
  // password_resets lies outside the clinic isolation, so the clinic is
  // written by hand.
  auto res = db_->Exec(ctx,
                       "INSERT INTO password_resets (token_hash, clinic_id, staff_id, email, expires_at, "
                       "requested_ip, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       {TokenDigest(token), store::ClinicFrom(ctx).value_or(0), staff_id, address,
                        store::SQLTime(reset.expires_at), ip, store::SQLTime(now)});
  // The token is handed out only once its row is stored, so a link that reaches the person can be
  // found again.
  if (!res.ok()) return Error::Wrap(res.error(), "recording the reset");
  return reset;
}

Error Service::CompleteReset(const Ctx& ctx, std::string_view token, std::string_view password) {
  // Hashing comes first so that a password that is too short, or cannot be hashed, leaves the link
  // unused for another try.
  CORV_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
  const std::string digest = TokenDigest(token);
  auto row = db_->QueryRow(
      ctx, "SELECT staff_id, expires_at, used_at, email FROM password_resets WHERE token_hash = ?", {digest});
  if (!row.ok()) return ErrResetInvalid;
  const int64_t staff_id = row->Int(0);
  auto expires = row->Instant(1);
  if (!expires) return ErrResetInvalid;
  // Checked before expiry, so a link both used and expired is reported as used.
  if (!row->IsNull(2)) return ErrResetUsed;
  const Time now = clock_.Now();
  if (now > *expires) return ErrResetExpired;
  // A link works only while the person still signs in with the address it
  // was sent to: once the owner corrects an address, a link that went to the
  // old one sets nothing.
  auto current = db_->QueryRow(ctx, "SELECT email FROM staff WHERE id = ?", {staff_id});
  if (!current.ok() || current->Text(0) != row->Text(3)) return ErrResetInvalid;

  // The earlier test of used_at is only a read, and two requests may both pass it. This
  // conditional update settles it: one changes the row, the other changes none and gets
  // ErrResetUsed.
  auto claimed =
      db_->Exec(ctx, "UPDATE password_resets SET used_at = ? WHERE token_hash = ? AND used_at IS NULL",
                {store::SQLTime(now), digest});
  if (!claimed.ok()) return Error::Wrap(claimed.error(), "claiming the reset");
  if (claimed->rows_affected == 0) return ErrResetUsed;

  auto set =
      db_->Exec(ctx, "UPDATE staff SET password_hash = ?, must_change_pin = 0, updated_at = ? WHERE id = ?",
                {hash, store::SQLTime(now), staff_id});
  if (!set.ok()) return Error::Wrap(set.error(), "setting the new password");
  // Comes after the password is stored, for the reason given in Open: a sign-in with the old
  // password either has its session deleted here or finds the hash changed.
  auto ended = db_->Exec(ctx, "DELETE FROM sessions WHERE staff_id = ?", {staff_id});
  if (!ended.ok()) return Error::Wrap(ended.error(), "ending the old sessions");
  // The link in use already has used_at set, so this touches only the person's other links, which
  // could otherwise still replace the new password.
  auto voided =
      db_->Exec(ctx, "UPDATE password_resets SET used_at = ? WHERE staff_id = ? AND used_at IS NULL",
                {store::SQLTime(now), staff_id});
  if (!voided.ok()) return Error::Wrap(voided.error(), "clearing the other reset links");
  return Error();
}

}  // namespace corv::auth
