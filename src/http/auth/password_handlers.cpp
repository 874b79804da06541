/*
 * Both factories turn a JSON body into one call on the auth layer and a reply holding a single
 * sentence. Forgetting a password needs no clinic: the normalised address goes straight to the
 * link issuer and the reply does not depend on what comes of it. Resetting one runs in a fixed
 * order: check the input, find the clinic from the token, bind the request to that clinic,
 * complete the reset on the bound context, release.
 */
#include "http/auth/password_handlers.h"

#include "auth/password_links.h"
#include "base/json.h"
#include "base/text.h"
#include "http/reply.h"

namespace corv::http {

namespace {

// Used both when no clinic is found for the token and when the reset itself finds it invalid, so
// the two stages answer alike.
constexpr const char* kNotValidAskAgain = "That reset link is not valid. Ask for a new one.";

void WriteMessage(Response& res, std::string_view message) {
  WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("message", message).EndObject(); });
}

}  // namespace

Handler ForgotPasswordHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string email;
    // DecodeBody returns an error that tests true on failure, so the branch is the failure path.
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("email", &email); })) {
      return WriteError(res, 400, "That form could not be read.");
    }
    std::string address = auth::NormaliseEmail(email);
    if (address.empty()) return WriteError(res, 400, "An email address is needed.");
    d->links->Forgot(std::move(address), d->ClientIP(req));
    WriteMessage(res, "If that address has an account, a link to set a new password is on its way.");
  };
}

Handler ResetPasswordHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    std::string token, password;
    if (DecodeBody(req, [&](json::Fields& f) { f.Str("token", &token).Str("password", &password); })) {
      return WriteError(res, 400, "That form could not be read.");
    }
    token = text::TrimSpace(token);
    if (token.empty()) return WriteError(res, 400, "That reset link is not valid.");
    // Length is counted in characters, not bytes: "ééé" counts as 3 although it takes 6 bytes in
    // UTF-8. The password is not trimmed, unlike the token, so spaces at its ends count too.
    if (text::RuneCount(password) < static_cast<size_t>(auth::kMinPasswordLength)) {
      return WriteError(
          res, 400,
          "A password must be at least " + std::to_string(auth::kMinPasswordLength) + " characters.");
    }
    auto clinic = ClinicForResetToken(*d, req, token);
    if (!clinic.ok()) return WriteError(res, 400, kNotValidAskAgain);
    // Binding changes what req.ctx works on, so it has to come before CompleteReset. From here to
    // the release at the end there is no early return; one added in between must call the release
    // itself.
    auto release = BindTo(*d, req, *clinic);
    if (!release.ok()) {
      d->logger->Error("could not bind a reset to its clinic",
                       {{"error", release.error()}, {"clinic", *clinic}});
      return WriteError(res, 503, "The clinic could not be reached. Try again.");
    }
    Error err = d->auth->CompleteReset(req.ctx, token, password);
    d->Respond(res, err, [&] { WriteMessage(res, "Your password is set. Sign in with it."); },
               {{auth::ErrResetExpired, "That reset link has expired. Ask for a new one."},
                {auth::ErrResetUsed, "That reset link has already been used."},
                {auth::ErrPasswordLength, auth::ErrPasswordLength.message()},
                {auth::ErrResetInvalid, kNotValidAskAgain}},
               {500, "The password could not be set.", "completing a password reset"});
    (*release)();
  };
}

}  // namespace corv::http
