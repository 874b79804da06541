/*
 * Creates the hosted edition's clinics and staff and keeps logins, the table that leads from a
 * sign-in address to a clinic and a staff member, in step with them. Register inserts the clinics
 * row and SetUpClinic fills the clinic through a ctx bound to it; ClinicForLogin later finds it by
 * address. The writes are not one transaction, so a late failure is undone by a separate statement
 * under its own time limit. Addresses go through NormaliseEmail before they are stored or
 * compared.
 */
#include "store/provision.h"

#include <chrono>
#include <functional>
#include <stdexcept>

#include "base/embed.h"
#include "base/text.h"
#include "store/collect.h"
#include "store/conn.h"
#include "store/owner.h"
#include "store/settings.h"

CORV_EMBED_SET(store_seed)

namespace corv::store::postgres {

const Error ErrEmailTaken =
    Error::Sentinel(ErrorKind::kConflict, "that email address already has an account");
const Error ErrClinicNameNeeded = Error::Sentinel(ErrorKind::kInvalid, "a clinic needs a name");
const Error ErrClinicNameUnusable =
    Error::Sentinel(ErrorKind::kInvalid, "a clinic name cannot hold control characters");
const Error ErrEmailNeeded =
    Error::Sentinel(ErrorKind::kInvalid, "an email address is needed to sign in and to recover the password");

namespace {

constexpr std::string_view kSeedFile = "clinic.sql";
constexpr auto kUndoTimeout = std::chrono::seconds(30);

bool Usable(const std::string& email) { return text::MailboxUsable(email); }

std::string_view Seed() {
  const EmbeddedFile* f = embedded::store_seed().Find(kSeedFile);
  // The seed is part of the build, so its absence is a programming error and is thrown rather than
  // returned.
  if (f == nullptr) throw std::logic_error("the clinic seed is not linked into the program");
  return f->data;
}

// Runs the steps that follow the clinics row; any failure is returned and
// the caller removes the clinic.
Result<int64_t> SetUpClinic(const Ctx& ctx, DB& db, int64_t clinic_id, const std::string& clinic_name,
                            const std::string& owner_name, const std::string& email,
                            std::string_view password_hash) {
  // Two contexts are in use from here: in carries the binding for the clinic's own tables, while
  // the plain ctx serves logins.
  CORV_ASSIGN_OR_RETURN(Bound bound, db.Bind(ctx, clinic_id));
  struct Release {
    std::function<void()> fn;
    // Runs on every return path, early ones included, so the binding has ended before Register
    // deletes a half-made clinic.
    ~Release() { fn(); }
  } release{bound.release};
  const Ctx& in = bound.ctx;

  // In one transaction, so the seed is applied whole or not at all. The two updates that follow
  // change rows and insert none, so they have to come after it.
  if (Error e = db.InTx(in, [](Tx& tx) { return tx.ExecScript(Seed()); })) {
    return Error::Wrap(e, "setting up the new clinic");
  }
  if (auto r =
          db.Exec(in, "UPDATE clinic SET name = ? WHERE id = 1 AND clinic_id = ?", {clinic_name, clinic_id});
      !r.ok()) {
    return Error::Wrap(r.error(), "naming the new clinic");
  }
  if (auto r = db.Exec(in, "UPDATE letterheads SET clinic_name = ? WHERE is_default = 1 AND clinic_id = ?",
                       {clinic_name, clinic_id});
      !r.ok()) {
    return Error::Wrap(r.error(), "naming the new clinic's letterhead");
  }
  // No clock is at hand here: the name is stamped by the database's own.
  if (Error e = SaveSettings(in, db, {{"brand.hospital_name", clinic_name}}, std::nullopt)) {
    return Error::Wrap(e, "saving the clinic's name");
  }
  auto on = db.On(in);
  // The PIN hash and must_change_pin keep their defaults: this owner signs in by password.
  Result<int64_t> owner =
      CreateOwner(on, {.name = owner_name.empty() ? std::string(kPlaceholderOwner) : owner_name,
                       .email = email,
                       .password_hash = std::string(password_hash),
                       .practises = true});
  if (!owner.ok()) return owner.error();

  // The registry is outside the isolation: written on the pool.
  if (auto r = db.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)",
                       {email, clinic_id, *owner});
      !r.ok()) {
    // Register has already looked for the address, but two registrations can both pass that check.
    // The unique constraint decides, and the loser gets the same error as an early refusal.
    if (IsUniqueViolation(r.error())) return ErrEmailTaken;
    return Error::Wrap(r.error(), "registering the sign-in address");
  }
  return *owner;
}

}  // namespace

// Spellings that differ only in letter case or surrounding blanks give one key, so they meet the
// same row and the same unique constraint.
std::string NormaliseEmail(std::string_view email) { return text::ToLower(text::TrimSpace(email)); }

Result<Registered> Register(const Ctx& ctx, DB& db, std::string_view clinic_name, std::string_view owner_name,
                            std::string_view email, std::string_view password_hash) {
  // A line break could end a header of the e-mails that carry the name:
  // refused. The other marks that would garble a printed name (C1
  // controls, the marks that turn text around) are dropped.
  if (text::HasControl(text::TrimSpace(clinic_name))) return ErrClinicNameUnusable;
  const std::string name = text::CleanName(clinic_name);
  const std::string owner = text::CleanName(owner_name);
  const std::string address = NormaliseEmail(email);
  // Tested after cleaning, so a name made up only of dropped marks counts as missing.
  if (name.empty()) return ErrClinicNameNeeded;
  if (!Usable(address)) return ErrEmailNeeded;

  // Refuses a known address before anything is written; the constraint on logins still has the
  // last word.
  Result<Row> taken = db.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM logins WHERE email = ?)", {address});
  if (!taken.ok()) return Error::Wrap(taken.error(), "checking the email address");
  if (taken->Bool(0)) return ErrEmailTaken;

  // Comes first because its id is what the rest is bound to. It is committed on its own, hence the
  // deletion when a later step fails.
  Result<int64_t> clinic = db.InsertID(ctx, "INSERT INTO clinics (name) VALUES (?)", {name});
  if (!clinic.ok()) return Error::Wrap(clinic.error(), "creating the clinic");

  Result<int64_t> owner_id = SetUpClinic(ctx, db, *clinic, name, owner, address, password_hash);
  // The clean-up starts from an empty Ctx, since the caller's may have ended and be the very
  // reason for the failure.
  if (!owner_id.ok()) {
    // The binding is released by now; the deletion cascades to every row of the clinic.
    auto [undo, cancel] = Ctx().WithTimeout(kUndoTimeout);
    (void)db.Exec(undo, "DELETE FROM clinics WHERE id = ?", {*clinic});
    cancel();
    return owner_id.error();
  }
  return Registered{*clinic, *owner_id};
}

Result<std::vector<int64_t>> ClinicIDs(const Ctx& ctx, DB& db) {
  Result<Rows> rows = db.Query(ctx, "SELECT id FROM clinics ORDER BY id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "listing the clinics");
  return Collect(*rows, [](const Row& r) { return r.Int(0); });
}

// The join drops clinics that are not active, so their addresses give the same no-row error as
// unknown ones.
Result<int64_t> ClinicForLogin(const Ctx& ctx, DB& db, std::string_view email) {
  CORV_ASSIGN_OR_RETURN(Row row,
                        db.QueryRow(ctx,
                                    "SELECT l.clinic_id FROM logins l JOIN clinics c ON c.id = l.clinic_id "
                                    "WHERE l.email = ? AND c.status = 'active'",
                                    {NormaliseEmail(email)}));
  return row.Int(0);
}

// Matches on the token's hash, so the caller must hash the token the way it was hashed when
// stored.
Result<int64_t> ClinicForReset(const Ctx& ctx, DB& db, std::string_view token_hash) {
  CORV_ASSIGN_OR_RETURN(
      Row row, db.QueryRow(ctx,
                           "SELECT r.clinic_id FROM password_resets r JOIN clinics c ON c.id = r.clinic_id "
                           "WHERE r.token_hash = ? AND c.status = 'active'",
                           {std::string(token_hash)}));
  return row.Int(0);
}

// Only a duplicate address is translated. Other errors are returned unwrapped, which leaves the
// context to the caller.
Error AddLogin(const Ctx& ctx, DB& db, std::string_view email, int64_t clinic_id, int64_t staff_id) {
  Result<ExecResult> r = db.Exec(ctx, "INSERT INTO logins (email, clinic_id, staff_id) VALUES (?, ?, ?)",
                                 {NormaliseEmail(email), clinic_id, staff_id});
  if (r.ok()) return Error();
  if (IsUniqueViolation(r.error())) return ErrEmailTaken;
  return r.error();
}

// The insert names no clinic_id; the column is filled from the connection's setting, so ctx must
// already be bound to the clinic passed in.
Result<int64_t> AddStaff(const Ctx& ctx, DB& db, int64_t clinic_id, const NewStaff& person) {
  const std::string address = NormaliseEmail(person.email);
  if (!Usable(address)) return ErrEmailNeeded;

  Result<Row> count = db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ?", {address});
  if (!count.ok()) return Error::Wrap(count.error(), "checking the address");
  if (count->Int(0) > 0) return ErrEmailTaken;

  // The flags depend on one another: a doctor always practises, radiology and lab signing need a
  // practising member, and pcpndt_listed needs radiology. A "nurse" with practises false and
  // reports_radiology true is stored with all four off.
  const bool practises = person.practises || person.role == "doctor";
  const bool radiology = practises && person.reports_radiology;
  // The appointment length is written only when given, so the column's
  // default holds otherwise.
  const bool minutes = person.appointment_minutes > 0;
  // The order follows the question marks, not the columns: 15 columns take 12 values, as both
  // hashes and must_change_pin are literals. An appointment length adds a 16th column and a 13th
  // value, so it must stay last in all three places.
  std::vector<Value> args{text::CleanName(person.name), person.role, address, person.speciality,
                          person.qualifications, person.council_reg_no, person.discount_cap_percent,
                          person.can_approve_discount, practises, radiology,
                          radiology && person.pcpndt_listed, practises && person.signs_lab_reports};
  if (minutes) args.emplace_back(person.appointment_minutes);
  Result<int64_t> id = db.InsertID(
      ctx,
      std::string("INSERT INTO staff (name, role, email, password_hash, pin_hash, speciality, qualifications, "
                  "council_reg_no, discount_cap_percent, can_approve_discount, practises, must_change_pin, "
                  "reports_radiology, pcpndt_listed, signs_lab_reports") +
          (minutes ? ", appointment_minutes" : "") + ") VALUES (?, ?, ?, '', '', ?, ?, ?, ?, ?, ?, 0, ?, ?, ?" +
          (minutes ? ", ?" : "") + ")",
      args);
  if (!id.ok()) {
    if (IsUniqueViolation(id.error())) return ErrEmailTaken;
    return Error::Wrap(id.error(), "creating the staff member");
  }

  // Without a login the new member could not be found at sign-in, so the staff row is removed
  // again when this fails.
  if (Error e = AddLogin(ctx, db, address, clinic_id, *id)) {
    auto [undo, cancel] = Detached(ctx).WithTimeout(kUndoTimeout);
    (void)db.Exec(undo, "DELETE FROM staff WHERE id = ?", {*id});
    cancel();
    return e;
  }
  return *id;
}

Error ChangeStaffEmail(const Ctx& ctx, DB& db, int64_t clinic_id, int64_t staff_id, std::string_view email,
                       const Clock& clock) {
  const std::string address = NormaliseEmail(email);
  if (!Usable(address)) return ErrEmailNeeded;

  // The person's own login is left out of the count, so an address they already hold is no clash.
  Result<Row> count =
      db.QueryRow(ctx, "SELECT COUNT(*) FROM logins WHERE email = ? AND staff_id <> ?", {address, staff_id});
  if (!count.ok()) return Error::Wrap(count.error(), "checking the address");
  if (count->Int(0) > 0) return ErrEmailTaken;

  Result<Row> current = db.QueryRow(ctx, "SELECT email FROM staff WHERE id = ?", {staff_id});
  if (!current.ok()) return Error::Wrap(current.error(), "finding the staff member");
  const std::string old = current->Text(0);
  // Nothing to change: returning here leaves updated_at and logins untouched.
  if (old == address) return Error();

  if (auto r = db.Exec(ctx, "UPDATE staff SET email = ?, updated_at = ? WHERE id = ?",
                       {address, clock.Now(), staff_id});
      !r.ok()) {
    if (IsUniqueViolation(r.error())) return ErrEmailTaken;
    return Error::Wrap(r.error(), "changing the address");
  }

  Error failed;
  // The staff row is already changed at this point, so a failure is held in failed and not
  // returned at once; the old address has to be put back first.
  Result<ExecResult> moved = db.Exec(ctx, "UPDATE logins SET email = ? WHERE staff_id = ? AND clinic_id = ?",
                                     {address, staff_id, clinic_id});
  if (!moved.ok()) {
    failed = moved.error();
  } else if (moved->rows_affected == 0) {
    // No row matched, so this person had no login yet and gets one now.
    failed = AddLogin(ctx, db, address, clinic_id, staff_id);
  }
  if (!failed) return Error();

  auto [undo, cancel] = Detached(ctx).WithTimeout(kUndoTimeout);
  (void)db.Exec(undo, "UPDATE staff SET email = ? WHERE id = ?", {old, staff_id});
  cancel();
  // A clash comes in two shapes: AddLogin has already translated it, while the UPDATE of logins
  // gives the raw unique violation. Both leave as ErrEmailTaken.
  if (failed.Is(ErrEmailTaken) || IsUniqueViolation(failed)) return ErrEmailTaken;
  return Error::Wrap(failed, "changing the sign-in address");
}

}  // namespace corv::store::postgres
