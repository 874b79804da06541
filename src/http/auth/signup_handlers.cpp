/*
 * Creates a clinic and its owner from a multipart form, then tries to leave the owner signed in.
 * Registration runs on a fresh context, because no clinic exists yet to bind to; the logo and the
 * sign-in then run on the request once it is bound to the new clinic. Registration is the turning
 * point: before it succeeds a failure is an error reply, afterwards the answer is 201 whatever
 * happens to the binding, the logo or the session.
 */
#include "http/auth/signup_handlers.h"

#include "auth/signup.h"
#include "base/json.h"
#include "base/text.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "service/branding/branding.h"

namespace corv::http {

namespace {

// Stores and applies the form's logo on the new clinic (req bound to it);
// failures are only logged.
void SaveRegistrationLogo(const Deps& d, const Request& req, const MultipartForm& form) {
  const FormFile* file = form.File("logo");
  // The logo is optional: without a file part, or without a branding service, there is nothing to
  // do and nothing to log.
  if (!file || !d.branding) return;
  auto asset = d.branding->UploadAsset(req.ctx, "logo", file->filename, std::nullopt, file->content);
  if (!asset.ok()) {
    d.logger->Warn("a new clinic's logo could not be stored",
                   {{"error", asset.error()}, {"name", file->filename}});
    return;
  }
  // Uploading only stores the asset; this second step makes it the clinic's logo, and needs the id
  // the upload returned.
  if (Error e = d.branding->SetLogo(req.ctx, asset->id)) {
    d.logger->Warn("a new clinic's logo could not be applied", {{"error", e}, {"asset", asset->id}});
  }
}

}  // namespace

Handler RegisterClinicHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    // A body over the route's limit gets the same reply as a malformed form, and is turned away
    // before any parsing.
    if (req.body_too_large) return WriteError(res, 400, "That form could not be read.");
    auto form = ParseMultipartForm(req);
    if (!form.ok()) return WriteError(res, 400, "That form could not be read.");
    // Names are trimmed and the address normalised, but the password is kept exactly as typed,
    // since the same value is used for the sign-in below.
    auth::SignUpForm in{.clinic_name = text::TrimSpace(form->Value("clinicName")),
                        .owner_name = text::TrimSpace(form->Value("ownerName")),
                        .email = auth::NormaliseEmail(form->Value("email")),
                        .password = form->Value("password")};

    // The registry works on the pool, whatever session the browser still has.
    auto [unbound, cancel] = Ctx().WithDeadline(req.ctx.Deadline());
    // The new context takes only the deadline from the request, so a clinic bound to req.ctx does
    // not carry over while the registration still ends in time.
    auto made = auth::RegisterClinic(unbound, *d->db, in);
    cancel();
    if (!made.ok()) {
      const Error& err = made.error();
      // Only the fallback for errors missing from the table below: a hashing failure gets its own
      // sentence and log text, so it can be told apart from a failed registration.
      const Otherwise otherwise =
          err.Is(auth::ErrOwnerPasswordHash)
              ? Otherwise{500, "The account could not be created.", "hashing a new owner's password"}
              : Otherwise{500, "The clinic could not be created.", "registering a clinic"};
      return d->Respond(
          res, err, [] {},
          {{auth::ErrPasswordLength, auth::ErrPasswordLength.message()},
           {store::postgres::ErrEmailTaken, "That email address already has an account. Sign in instead."},
           {store::postgres::ErrClinicNameNeeded, "The clinic needs a name."},
           {store::postgres::ErrClinicNameUnusable,
            "The clinic name cannot hold line breaks or other control characters."},
           {store::postgres::ErrEmailNeeded, "A working email address is needed."}},
          otherwise);
    }
    d->logger->Info("a clinic registered", {{"clinic", made->clinic_id}, {"staff", made->owner_id}});

    auto release = BindTo(*d, req, made->clinic_id);
    if (release.ok()) SaveRegistrationLogo(*d, req, *form);
    // The automatic sign-in takes the ordinary password path, with the normalised address the
    // account was registered under. It is tried even if the binding failed.
    auto session = d->auth->SignInWithPassword(req.ctx, in.email, in.password, req.headers.Get("User-Agent"),
                                               d->ClientIP(req));
    if (session.ok()) {
      res.headers.Add("Set-Cookie", d->NewSessionCookie(req, session->token, session->expires_at));
      WriteJSON(res, 201, [&](json::Writer& w) {
        w.BeginObject().Field("ok", true).Key("staff");
        session->staff.WriteJSON(w);
        w.EndObject();
      });
    } else {
      d->logger->Warn("could not sign in a newly registered owner",
                      {{"error", session.error()}, {"clinic", made->clinic_id}});
      // Still 201, because the clinic exists and sending the form again would meet the email-taken
      // error; signIn tells the page that the owner has to sign in by hand.
      WriteJSON(res, 201, R"({"ok":true,"signIn":true})");
    }
    // The release exists only if the binding succeeded, and must wait until the logo and the
    // sign-in are done with req.ctx.
    if (release.ok()) (*release)();
  };
}

}  // namespace corv::http
