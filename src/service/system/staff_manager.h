// The owner's staff screen: the list of everyone who works at the clinic,
// adding and editing a person, and resetting a forgotten PIN.
//
// A new person in the clinic edition gets the PIN the owner typed and must
// change it at their first sign-in; in the hosted edition they are added to
// the sign-in registry with their address and no PIN or password (the
// caller then invites them). A doctor always practises; the radiology,
// PCPNDT and lab-signing flags hold only for a person who practises (and
// PCPNDT only for one who reports radiology), whether the person is new or
// edited; a new person's appointment length is kept when given. The clinic
// never loses its last active owner through an edit.
//
// Errors: the fixed values below, auth::ErrPINFormat, the registry's
// store::postgres::ErrEmailTaken and ErrEmailNeeded; any other failure of
// the registry while a person's address is set is wrapped under
// ErrStaffAddress. A database refusal of the row (a discount cap outside 0
// to 100) comes back as it is.
//
// Threads: no state besides the handle and the services; safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/service.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "store/db.h"

namespace corv::json {
class Writer;
}

namespace corv::service {

extern const Error ErrNotARole;           // "that is not a role this clinic has"
extern const Error ErrAppointmentLength;  // "an appointment is between 5 and 120 minutes long"
// "a discount cap is between 0 and 100 percent of the bill", checked by Save
// with the role
extern const Error ErrDiscountCap;
extern const Error ErrLastOwner;          // "this is the clinic's last active owner"
extern const Error ErrStaffNameNeeded;    // "a staff member needs a name"
extern const Error ErrStaffAddress;       // "saving a staff sign-in address: <cause>"

inline constexpr int kMinAppointmentMinutes = 5;
inline constexpr int kMaxAppointmentMinutes = 120;

// One row of the staff list.
struct Person {
  domain::Staff staff;  // its reports_radiology and signs_lab_reports are written after email
  bool signed_in = false;
  std::string email;  // omitted when empty
  bool has_password = false;
  int appointment_minutes = 0;
  bool pcpndt_listed = false;

  void WriteJSON(json::Writer& w) const;
};

// A person as the staff screen sends them; id 0 or less is a new person.
struct StaffForm {
  int64_t id = 0;
  std::string name;
  std::string role;
  std::string speciality;
  std::string qualifications;
  std::string council_reg_no;
  int discount_cap_percent = 0;
  bool can_approve_discount = false;
  bool active = false;
  bool practises = false;
  std::string pin;              // a new person in the clinic edition
  std::string email;            // hosted: a new person's address, or a changed one
  int appointment_minutes = 0;  // 0 keeps the stored value
  bool reports_radiology = false;
  bool pcpndt_listed = false;
  bool signs_lab_reports = false;
};

struct Saved {
  int64_t id = 0;      // for a new person, the new id
  bool added = false;  // a new person was added
};

class StaffManager {
 public:
  StaffManager(std::shared_ptr<store::DB> db, std::shared_ptr<auth::Service> auth,
               std::shared_ptr<Logger> log, bool hosted, const Clock& clock = Clock::System());

  // Everyone, active or not, by role and then name, each with whether they
  // have an unexpired session.
  Result<std::vector<Person>> List(const Ctx& ctx);

  // Checks the role (ErrNotARole) and the appointment length
  // (ErrAppointmentLength), guards the last active owner (ErrLastOwner),
  // then updates an existing person (hosted: their address first, when one
  // is sent) or adds a new one (clinic edition: ErrPINFormat for a bad
  // PIN; hosted: ErrStaffNameNeeded for a blank name). An id that matches
  // no one changes nothing: ErrNotFound. The name is kept as
  // text::CleanName leaves it.
  Result<Saved> Save(const Ctx& ctx, const StaffForm& form);

  // Sets a new PIN (ErrPINFormat, or the failure of setting it), then ends
  // every session of the person and makes them change the PIN at their
  // next sign-in; those two steps are logged when they fail ("clearing
  // sessions after a PIN reset", "flagging a PIN change") and never fail
  // the reset. An id of no one: ErrNotFound, and nothing is done.
  Error ResetPIN(const Ctx& ctx, int64_t staff_id, std::string_view pin);

 private:
  // ErrLastOwner when id is the only active owner; the counting's failure.
  // Inside a transaction the active owners' rows stay locked until its end.
  Error GuardLastOwner(store::Runner& on, int64_t id);
  Error Update(const Ctx& ctx, const StaffForm& form, bool practises);
  // ErrNotFound when no staff member has the id.
  Error MustExist(const Ctx& ctx, int64_t staff_id);
  Result<int64_t> Add(const Ctx& ctx, const StaffForm& form, bool practises);

  std::shared_ptr<store::DB> db_;
  std::shared_ptr<auth::Service> auth_;
  std::shared_ptr<Logger> log_;
  const bool hosted_;
  const Clock& clock_;
};

}  // namespace corv::service
