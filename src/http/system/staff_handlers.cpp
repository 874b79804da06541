/*
 * Carries the owner's staff screen to the staff service: listing people, saving one, resetting a
 * PIN and sending a password link. Each handler checks what it can read from the request first, so
 * a bad id or body is answered 400 before the service is called. The service's errors are then
 * matched to messages the owner can act on. Saving a new person and sending a link both go through
 * the same Invite call, which matters in the hosted edition only.
 */
#include "http/system/staff_handlers.h"

#include "auth/password_links.h"
#include "base/json.h"
#include "http/reply.h"
#include "service/system/staff_manager.h"
#include "store/provision.h"

namespace corv::http {

namespace {

// Shared by saving and resetting, so a badly formed PIN reads the same on both.
constexpr const char* kPINFormat = "A PIN must be 4 to 8 digits.";
constexpr const char* kWhichPerson = "That person could not be identified.";

}  // namespace

Handler StaffListHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto people = d->staff->List(req.ctx);
    if (!people.ok()) {
      d->logger->Error("listing staff", {{"error", people.error()}});
      return WriteError(res, 500, "Could not load staff.");
    }
    WriteJSON(res, 200, [&](json::Writer& w) {
      w.BeginObject().Key("staff").BeginArray();
      // With no people the loop writes nothing and the reply still holds an empty array.
      for (const auto& p : *people) p.WriteJSON(w);
      w.EndArray().EndObject();
    });
  };
}

Handler SaveStaffHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    service::StaffForm in;
    Error bad = DecodeBody(req, [&](json::Fields& f) {
      f.Int("id", &in.id)
          .Str("name", &in.name)
          .Str("role", &in.role)
          .Str("speciality", &in.speciality)
          .Str("qualifications", &in.qualifications)
          .Str("councilRegNo", &in.council_reg_no)
          .Int("discountCapPercent", &in.discount_cap_percent)
          .Bool("canApproveDiscount", &in.can_approve_discount)
          .Bool("active", &in.active)
          .Bool("practises", &in.practises)
          .Str("pin", &in.pin)
          .Str("email", &in.email)
          .Int("appointmentMinutes", &in.appointment_minutes)
          .Bool("reportsRadiology", &in.reports_radiology)
          .Bool("pcpndtListed", &in.pcpndt_listed)
          .Bool("signsLabReports", &in.signs_lab_reports);
    });
    if (bad) return WriteError(res, 400, "That could not be read.");
    auto saved = d->staff->Save(req.ctx, in);
    // Named because it is needed twice below: for the table of messages and for choosing the
    // fallback.
    const Error& err = saved.error();
    d->Respond(
        res, err,
        [&] {
          // A plain ok covers edits in either edition and every save in the clinic edition. Only a
          // person newly added in the hosted edition goes on to be invited.
          if (!d->hosted() || !saved->added) return WriteOK(res);
          // The person is already saved by now, so an invitation that fails does not turn the
          // answer into an error: it is still 200, with invited false, and the link can be sent
          // later from its own route.
          bool invited = d->links->Invite(req.ctx, saved->id, d->ClientIP(req));
          WriteJSON(res, 200, [&](json::Writer& w) {
            w.BeginObject().Field("ok", true).Field("invited", invited).EndObject();
          });
        },
        {{service::ErrNotARole, "That is not a role this clinic has."},
         {service::ErrAppointmentLength, "An appointment is between 5 and 120 minutes long."},
         {service::ErrDiscountCap, "A discount cap is between 0 and 100 percent of the bill."},
         {service::ErrLastOwner,
          "This is the clinic's last owner and cannot be made inactive or given another role. Make another "
          "person an owner first."},
         {service::ErrStaffNameNeeded, "A staff member needs a name."},
         {auth::ErrPINFormat, kPINFormat},
         {store::postgres::ErrEmailTaken,
          "That address already signs in to an account. Each person needs their own."},
         {store::postgres::ErrEmailNeeded, "An email address is needed: it is how this person signs in."}},
        err.Is(service::ErrStaffAddress)
            ? Otherwise{500, "That staff member could not be saved.", "saving a staff sign-in address"}
            : Otherwise{});
  };
}

Handler ResetPinHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    // The id comes from the path, not the body, and is checked first: a request with both wrong is
    // told about the person.
    if (!id.ok()) return WriteError(res, 400, kWhichPerson);
    std::string pin;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("pin", &pin); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    // The PIN error is matched by its own value, a missing person by the kind of error, so any
    // not-found error from the service gets that message.
    d->Respond(res, d->staff->ResetPIN(req.ctx, *id, pin), [&] { WriteOK(res); },
               {{auth::ErrPINFormat, kPINFormat}, {ErrorKind::kNotFound, "That record no longer exists."}},
               {400, kPINFormat, "resetting a PIN"});
  };
}

Handler SendPasswordLinkHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // The edition is tested before the id, so the clinic edition answers 404 whatever id is given.
    if (!d->hosted()) return WriteError(res, 404, "Reset the PIN instead: this clinic signs in with one.");
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, kWhichPerson);
    // Invite tells only whether a link was sent, not why it was not, so one message has to name
    // the possible causes together.
    if (!d->links->Invite(req.ctx, *id, d->ClientIP(req))) {
      return WriteError(
          res, 400,
          "No link was sent. Check the person has an address and is active, or wait for an earlier "
          "link to expire.");
    }
    WriteOK(res);
  };
}

}  // namespace corv::http
