/*
 * Lists a clinic's staff, adds and edits people, and resets PINs, working on the staff and
 * sessions tables. Save checks the form, settles whether the person practises, then hands over to
 * Update for an id above 0 or to Add otherwise. In the hosted edition both send a person's address
 * through the sign-in registry, and Update does so before its own transaction opens. An edit that
 * could take away an active owner meets GuardLastOwner twice: once early, and again inside the
 * transaction that writes the row.
 */
#include "service/system/staff_manager.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "domain/values.h"
#include "service/common/errors.h"
#include "store/collect.h"
#include "store/provision.h"

namespace corv::service {

const Error ErrNotARole = Error::Sentinel(ErrorKind::kInvalid, "that is not a role this clinic has");
// The limits in this text repeat kMinAppointmentMinutes and kMaxAppointmentMinutes by hand, so a
// change to either constant needs a change here too.
const Error ErrAppointmentLength =
    Error::Sentinel(ErrorKind::kInvalid, "an appointment is between 5 and 120 minutes long");
const Error ErrDiscountCap =
    Error::Sentinel(ErrorKind::kInvalid, "a discount cap is between 0 and 100 percent of the bill");
const Error ErrLastOwner = Error::Sentinel(ErrorKind::kConflict, "this is the clinic's last active owner");
const Error ErrStaffNameNeeded = Error::Sentinel(ErrorKind::kInvalid, "a staff member needs a name");
const Error ErrStaffAddress = Error::Sentinel(ErrorKind::kUnknown, "saving a staff sign-in address");

namespace {

// Booleans are bound as 1 or 0, the form GuardLastOwner's query compares with when it looks for
// active = 1.
int Flag(bool b) { return b ? 1 : 0; }

// The edit would leave the person no longer an active owner (if they are one).
bool StepsDown(const StaffForm& form) { return !form.active || form.role != "owner"; }

// The registry's refusals pass as they are; any other failure is wrapped
// under ErrStaffAddress.
Error AddressError(const Error& e) {
  // An empty error comes back unchanged as well, so Update can pass every result of the registry
  // through here and a success stays a success.
  if (!e || e.Is(store::postgres::ErrEmailTaken) || e.Is(store::postgres::ErrEmailNeeded)) return e;
  return Error::Wrapped(ErrStaffAddress.message() + ": " + e.message(), ErrStaffAddress);
}

}  // namespace

void Person::WriteJSON(json::Writer& w) const {
  // The password shows up only as hasPassword, a yes or no; Person has no field for the hash, so
  // it cannot reach the output from here.
  w.BeginObject()
      .Field("id", staff.id)
      .Field("name", staff.name)
      .Field("role", staff.role)
      .OptString("speciality", staff.speciality)
      .OptString("qualifications", staff.qualifications)
      .OptString("councilRegNo", staff.council_reg_no)
      .Field("discountCapPercent", staff.discount_cap_percent)
      .Field("canApproveDiscount", staff.can_approve_discount)
      .Field("active", staff.active)
      .Field("practises", staff.practises)
      .Field("signedIn", signed_in)
      .OptString("email", email)
      .Field("hasPassword", has_password)
      .Field("appointmentMinutes", appointment_minutes)
      .Field("reportsRadiology", staff.reports_radiology)
      .Field("pcpndtListed", pcpndt_listed)
      .Field("signsLabReports", staff.signs_lab_reports)
      .EndObject();
}

// A null log is replaced by Logger::Discard(), which lets ResetPIN log without a check. The clock
// is kept by reference, so one passed in must outlive the manager.
StaffManager::StaffManager(std::shared_ptr<store::DB> db, std::shared_ptr<auth::Service> auth,
                           std::shared_ptr<Logger> log, bool hosted, const Clock& clock)
    : db_(std::move(db)),
      auth_(std::move(auth)),
      log_(log ? std::move(log) : Logger::Discard()),
      hosted_(hosted),
      clock_(clock) {}

Result<std::vector<Person>> StaffManager::List(const Ctx& ctx) {
  // The only bound value is the current time, used inside the subquery: a session that expires
  // exactly now no longer counts. The row reader below goes by position, so a column added or
  // moved here shifts the indexes there.
  auto rows =
      db_->Query(ctx,
                 "SELECT st.id, st.name, st.role, st.speciality, st.qualifications, st.council_reg_no, "
                 "st.discount_cap_percent, st.can_approve_discount, st.active, st.practises, "
                 "(SELECT COUNT(*) FROM sessions s WHERE s.staff_id = st.id AND s.expires_at > ?), st.email, "
                 "st.password_hash, st.appointment_minutes, st.reports_radiology, st.pcpndt_listed, "
                 "st.signs_lab_reports "
                 "FROM staff st ORDER BY st.role, st.name",
                 {store::SQLTime(clock_.Now())});
  if (!rows.ok()) return Error::Wrap(rows.error(), "listing staff");
  return store::Collect(*rows, [](const store::Row& r) {
    Person p;
    p.staff.id = r.Int(0);
    p.staff.name = r.Text(1);
    p.staff.role = r.Text(2);
    p.staff.speciality = r.Text(3);
    p.staff.qualifications = r.Text(4);
    p.staff.council_reg_no = r.Text(5);
    p.staff.discount_cap_percent = static_cast<int>(r.Int(6));
    p.staff.can_approve_discount = r.Bool(7);
    p.staff.active = r.Bool(8);
    p.staff.practises = r.Bool(9);
    // Column 10 is the count of unexpired sessions; someone signed in on three devices gives 3 and
    // is still just signed in.
    p.signed_in = r.Int(10) > 0;
    p.email = r.Text(11);
    // The hash is read only to see whether there is one, and is then dropped.
    p.has_password = !r.Text(12).empty();
    p.appointment_minutes = static_cast<int>(r.Int(13));
    p.staff.reports_radiology = r.Bool(14);
    p.pcpndt_listed = r.Bool(15);
    p.staff.signs_lab_reports = r.Bool(16);
    return p;
  });
}

Error StaffManager::GuardLastOwner(store::Runner& on, int64_t id) {
  // Inside a transaction the active owners stay locked until the commit, so
  // two owners stepping down at once are counted one after the other.
  auto rows = on.Query(on.dialect().LockRows("SELECT id FROM staff WHERE role = 'owner' AND active = 1"));
  if (!rows.ok()) return Error::Wrap(rows.error(), "counting the owners");
  const std::vector<int64_t> owners = store::Collect(*rows, [](const store::Row& r) { return r.Int(0); });
  // With owners {3}, id 3 is refused. With {3, 7} either may step down, as one remains. With {3},
  // id 9 passes, because 9 is not an active owner and the edit takes none away.
  const bool is_owner = std::find(owners.begin(), owners.end(), id) != owners.end();
  if (is_owner && owners.size() == 1) return ErrLastOwner;
  return Error();
}

Result<Saved> StaffManager::Save(const Ctx& ctx, const StaffForm& in) {
  StaffForm form = in;
  form.name = text::CleanName(in.name);
  // The form checks come before any database or registry call, so a form refused by them leaves
  // nothing half done.
  if (!domain::RoleValid(form.role)) return ErrNotARole;
  // Zero skips the range check because it means no length was given. Any other value must lie
  // within the limits: 5 and 120 pass, while 4, 121 and -1 are refused.
  if (form.appointment_minutes != 0 && (form.appointment_minutes < kMinAppointmentMinutes ||
                                        form.appointment_minutes > kMaxAppointmentMinutes)) {
    return ErrAppointmentLength;
  }
  if (form.discount_cap_percent < 0 || form.discount_cap_percent > 100) return ErrDiscountCap;
  // A doctor practises even when the box is not ticked. The result travels beside the form, whose
  // own practises field stays as sent, so Update and Add must use the parameter.
  const bool practises = form.practises || form.role == "doctor";
  if (form.id > 0) {
    // Checked before the address changes, and again with the update.
    if (StepsDown(form)) {
      // This early check runs outside the update's transaction. It spares the address change when
      // the refusal is already plain, but only the check inside Update is made together with the
      // write.
      auto on = db_->On(ctx);
      CORV_RETURN_IF_ERROR(GuardLastOwner(on, form.id));
    }
    CORV_RETURN_IF_ERROR(Update(ctx, form, practises));
    return Saved{form.id, false};
  }
  CORV_ASSIGN_OR_RETURN(int64_t id, Add(ctx, form, practises));
  return Saved{id, true};
}

Error StaffManager::Update(const Ctx& ctx, const StaffForm& form, bool practises) {
  // An unknown id has to stop here, before the registry is asked to change an address for it.
  CORV_RETURN_IF_ERROR(MustExist(ctx, form.id));
  // A blank address leaves the stored one as it is, since the UPDATE below does not touch the
  // email column either.
  if (hosted_ && !text::TrimSpace(form.email).empty()) {
    int64_t clinic = store::ClinicFrom(ctx).value_or(0);
    CORV_RETURN_IF_ERROR(
        AddressError(store::postgres::ChangeStaffEmail(ctx, *db_, clinic, form.id, form.email, clock_)));
  }
  // The flags form a chain: reporting radiology needs practising, and the PCPNDT listing needs
  // both. Unticking practises on an edit therefore clears all three dependent flags in the row.
  const bool radiology = practises && form.reports_radiology;
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The check uses tx, not a separate handle, so the locked owner rows stay held until this same
    // transaction ends and the count still stands when the row is written.
    if (StepsDown(form)) CORV_RETURN_IF_ERROR(GuardLastOwner(tx, form.id));
    // The appointment length is bound twice, once for the test and once for the value: 30 stores
    // 30, while 0 keeps what the row has. The arguments must follow the order of the question
    // marks.
    auto res = tx.Exec(
        "UPDATE staff SET name = ?, role = ?, speciality = ?, qualifications = ?, council_reg_no = ?, "
        "discount_cap_percent = ?, can_approve_discount = ?, active = ?, practises = ?, "
        "appointment_minutes = CASE WHEN ? > 0 THEN ? ELSE appointment_minutes END, reports_radiology = ?, "
        "pcpndt_listed = ?, signs_lab_reports = ?, updated_at = ? WHERE id = ?",
        {form.name, form.role, form.speciality, form.qualifications, form.council_reg_no,
         form.discount_cap_percent, Flag(form.can_approve_discount), Flag(form.active), Flag(practises),
         form.appointment_minutes, form.appointment_minutes, Flag(radiology),
         Flag(radiology && form.pcpndt_listed), Flag(practises && form.signs_lab_reports),
         store::SQLTime(clock_.Now()), form.id});
    // Covers a person removed after MustExist found them: the UPDATE then matches no row, and the
    // error returned from the lambda makes the edit fail.
    if (res.ok() && res->rows_affected == 0) return NotFound("staff member " + std::to_string(form.id));
    return res.error();
  });
}

Result<int64_t> StaffManager::Add(const Ctx& ctx, const StaffForm& form, bool practises) {
  if (hosted_) {
    if (text::TrimSpace(form.name).empty()) return ErrStaffNameNeeded;
    store::postgres::NewStaff person{.name = form.name,
                                     .role = form.role,
                                     .email = form.email,
                                     .speciality = form.speciality,
                                     .qualifications = form.qualifications,
                                     .council_reg_no = form.council_reg_no,
                                     .discount_cap_percent = form.discount_cap_percent,
                                     .can_approve_discount = form.can_approve_discount,
                                     .practises = practises,
                                     .appointment_minutes = form.appointment_minutes,
                                     .reports_radiology = form.reports_radiology,
                                     .pcpndt_listed = form.pcpndt_listed,
                                     .signs_lab_reports = form.signs_lab_reports};
    auto id = store::postgres::AddStaff(ctx, *db_, store::ClinicFrom(ctx).value_or(0), person);
    if (!id.ok()) return AddressError(id.error());
    return id;
  }
  // The PIN is hashed before the row is built, so a PIN that cannot be used adds no one.
  auto hash = auth::HashPIN(form.pin);
  if (!hash.ok()) {
    if (hash.error().Is(auth::ErrPINFormat)) return hash.error();
    // Other hashing failures are wrapped under ErrPINFormat, so a caller testing for that error
    // matches them too and still gets the cause in the message.
    return Error::Wrapped(auth::ErrPINFormat.message() + ": " + hash.error().message(), auth::ErrPINFormat);
  }
  // The editor offers the radiology, PCPNDT and pathologist ticks and the
  // appointment length for a new person too: they are kept by the same rules
  // as an edit, so nothing ticked is dropped.
  const bool radiology = practises && form.reports_radiology;
  // With no length given, the column is left out of the INSERT altogether, and the table's own
  // default decides instead of a stored 0.
  const bool minutes = form.appointment_minutes > 0;
  store::Args args{form.name, form.role, *hash, form.speciality, form.qualifications, form.council_reg_no,
                   form.discount_cap_percent, Flag(form.can_approve_discount), Flag(practises),
                   Flag(radiology), Flag(radiology && form.pcpndt_listed), Flag(practises && form.signs_lab_reports)};
  // The optional length must be appended between the twelve fixed values and the two times,
  // because the SQL below puts its column there. That makes 15 arguments with a length and 14
  // without.
  if (minutes) args.emplace_back(form.appointment_minutes);
  const std::string now = store::SQLTime(clock_.Now());
  args.emplace_back(now);
  args.emplace_back(now);
  // The literal 1 among the placeholders is must_change_pin, so it has no entry in args; the same
  // minutes flag adds both the column and its question mark, keeping the two lists equal.
  return db_->InsertID(
      ctx,
      std::string(
          "INSERT INTO staff (name, role, pin_hash, speciality, qualifications, council_reg_no, "
          "discount_cap_percent, can_approve_discount, practises, must_change_pin, reports_radiology, "
          "pcpndt_listed, signs_lab_reports") +
          (minutes ? ", appointment_minutes" : "") +
          ", created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?" + (minutes ? ", ?" : "") +
          ", ?, ?)",
      args);
}

Error StaffManager::MustExist(const Ctx& ctx, int64_t staff_id) {
  auto found = db_->QueryRow(ctx, "SELECT COUNT(*) FROM staff WHERE id = ?", {staff_id});
  if (!found.ok()) return Error::Wrap(found.error(), "finding the staff member");
  if (found->Int(0) == 0) return NotFound("staff member " + std::to_string(staff_id));
  return Error();
}

Error StaffManager::ResetPIN(const Ctx& ctx, int64_t staff_id, std::string_view pin) {
  CORV_RETURN_IF_ERROR(MustExist(ctx, staff_id));
  // A refused PIN returns here, with the person's sessions and their must_change_pin flag
  // untouched.
  CORV_RETURN_IF_ERROR(auth_->ChangePIN(ctx, staff_id, pin));
  // From here the new PIN is already in place, so a failure is logged and the next step still
  // runs.
  if (auto r = db_->Exec(ctx, "DELETE FROM sessions WHERE staff_id = ?", {staff_id}); !r.ok()) {
    log_->Error("clearing sessions after a PIN reset", {{"error", r.error()}, {"staff", staff_id}});
  }
  if (auto r = db_->Exec(ctx, "UPDATE staff SET must_change_pin = 1 WHERE id = ?", {staff_id}); !r.ok()) {
    log_->Error("flagging a PIN change", {{"error", r.error()}, {"staff", staff_id}});
  }
  return Error();
}

}  // namespace corv::service
