/*
 * Ties each sign-in, sign-up, password, set-up and live-update path to its handler, inside the
 * group whose access rules apply to it. Paths are written without the /api prefix that clients
 * use. Every handler gets the same dependency pointer.
 */
#include "http/auth/routes.h"

#include "http/auth/auth_handlers.h"
#include "http/auth/password_handlers.h"
#include "http/auth/signup_handlers.h"

namespace corv::http {

void RegisterAuthRoutes(const Groups& g, const DepsPtr& d) {
  g.pub.Get("/auth/staff", SignInOptionsHandler(d));
  {
    // A copy of the group's limiter options, so the body limit set here does not reach other
    // routes using them.
    RouteOptions sign_in = g.sign_in_attempts;
    sign_in.body_limit = kSignInBodyLimit;
    g.pub.Post("/auth/signin", SignInHandler(d), sign_in);
  }
  g.pub.Post("/auth/signout", SignOutHandler(d));
  {
    RouteOptions sign_up = g.register_attempts;
    // Assigning the list replaces any gates the copied options already carried.
    sign_up.gates = {HostedOnly(d, kNotHosted)};
    sign_up.body_limit = kSignUpBodyLimit;
    g.pub.Post("/register", RegisterClinicHandler(d), sign_up);
  }
  {
    RouteOptions forgot = g.forgot_password_attempts;
    forgot.gates = {HostedOnly(d, kAskOwner)};
    g.pub.Post("/auth/forgot-password", ForgotPasswordHandler(d), forgot);
    RouteOptions reset = g.reset_password_attempts;
    reset.gates = {HostedOnly(d, kAskOwner)};
    g.pub.Post("/auth/reset-password", ResetPasswordHandler(d), reset);
  }
  g.pub.Get("/setup", SetupStateHandler(d));
  g.pub.Post("/setup/install", InstallHandler(d));

  g.signed_in.Get("/auth/me", MeHandler(d));
  g.signed_in.Post("/auth/change-pin", ChangePinHandler(d));

  g.owner.Get("/system/sign-ins", RecentSignInsHandler(d));

  g.live.Get("/ws", LiveSocketHandler(d));
}

}  // namespace corv::http
