// Hosted clinics: creating a newly signed-up clinic, listing clinics, and the
// sign-in address registry (logins) kept in step with the staff table.
//
// A clinic exists as a row of clinics and as its own rows in every isolated
// table. Register creates it whole or not at all: once the clinics row is
// written, any later failure deletes it again, and the deletion cascades to
// every row made under it. logins holds only routing (address, clinic, staff
// member) and sits outside row-level security, so it is read before any
// clinic is known.
//
// Addresses are normalised by trimming surrounding white space and
// lower-casing; an address is usable when text::MailboxUsable says so, so
// no address that could change an e-mail's headers or the SMTP
// conversation is ever stored.
//
// These run on the hosted edition's handle. All functions are safe to call
// from any thread; each holds at most one bound connection (Register from
// binding the new clinic until it returns).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::store::postgres {

// The address already routes to a staff member (this or another clinic).
extern const Error ErrEmailTaken;
// "a clinic needs a name"
extern const Error ErrClinicNameNeeded;
// The clinic's name holds a control character (it goes into e-mail subjects).
extern const Error ErrClinicNameUnusable;
// The address is empty, has no "@", or holds a control character, a space,
// "<" or ">" (text::MailboxUsable).
extern const Error ErrEmailNeeded;

// Trimmed and lower-cased.
std::string NormaliseEmail(std::string_view email);

struct Registered {
  int64_t clinic_id = 0;
  int64_t owner_id = 0;
};

// Creates a clinic with its seed (clinic row, settings, default letterhead,
// rate card and casualty packages), its owner (role owner, discount cap 100,
// may approve discounts, practises; "Clinic Owner" when owner_name is empty)
// and the owner's sign-in address. ctx must carry no binding. Failures before
// anything is written: ErrClinicNameNeeded, ErrClinicNameUnusable,
// ErrEmailNeeded, ErrEmailTaken,
// "checking the email address: <cause>"; later failures remove the clinic
// again and are "creating the clinic: ...", the binding's own error,
// "setting up the new clinic: ...", "naming the new clinic: ...",
// "naming the new clinic's letterhead: ...", "saving the clinic's name: ...",
// "creating the owner account: ...", ErrEmailTaken, or
// "registering the sign-in address: ...".
Result<Registered> Register(const Ctx& ctx, DB& db, std::string_view clinic_name, std::string_view owner_name,
                            std::string_view email, std::string_view password_hash);

// Every clinic id (whatever its status), ascending. "listing the clinics: ...".
Result<std::vector<int64_t>> ClinicIDs(const Ctx& ctx, DB& db);

// The active clinic the address belongs to; ErrNoRows when there is none.
Result<int64_t> ClinicForLogin(const Ctx& ctx, DB& db, std::string_view email);

// The active clinic of a stored (hashed) reset token; ErrNoRows when none.
Result<int64_t> ClinicForReset(const Ctx& ctx, DB& db, std::string_view token_hash);

// Registers the address for a staff member. ErrEmailTaken on a duplicate;
// other failures as they come.
Error AddLogin(const Ctx& ctx, DB& db, std::string_view email, int64_t clinic_id, int64_t staff_id);

struct NewStaff {
  std::string name;
  std::string role;
  std::string email;
  std::string speciality;
  std::string qualifications;
  std::string council_reg_no;
  int discount_cap_percent = 0;
  bool can_approve_discount = false;
  bool practises = false;  // doctors practise whatever this says
  int appointment_minutes = 0;  // 0 keeps the column's default
  bool reports_radiology = false;
  bool pcpndt_listed = false;
  bool signs_lab_reports = false;
};

// Adds a staff member without a password, and their sign-in address. ctx is
// bound to clinic_id. ErrEmailNeeded, ErrEmailTaken,
// "checking the address: ...", "creating the staff member: ...", or the
// address registration's error (the staff row is then removed again).
Result<int64_t> AddStaff(const Ctx& ctx, DB& db, int64_t clinic_id, const NewStaff& person);

// Changes a staff member's address on the staff row and in logins together.
// ctx is bound to clinic_id. The same address writes nothing. ErrEmailNeeded,
// ErrEmailTaken, "checking the address: ...", "finding the staff member: ...",
// "changing the address: ...", "changing the sign-in address: ..."; when the
// sign-in address cannot follow, the old address is put back. The staff
// row's updated_at is clock's time.
Error ChangeStaffEmail(const Ctx& ctx, DB& db, int64_t clinic_id, int64_t staff_id, std::string_view email,
                       const Clock& clock = Clock::System());

}  // namespace corv::store::postgres
