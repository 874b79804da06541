#include "http/auth/routes.h"

#include "http/auth/auth_handlers.h"

namespace corv::http {

void RegisterAuthRoutes(const Groups& g, const DepsPtr& d) {
  g.pub.Get("/auth/staff", SignInOptionsHandler(d));
  {
    RouteOptions sign_in = g.sign_in_attempts;
    sign_in.body_limit = kSignInBodyLimit;
    g.pub.Post("/auth/signin", SignInHandler(d), sign_in);
  }
  g.pub.Post("/auth/signout", SignOutHandler(d));
  g.pub.Get("/setup", SetupStateHandler(d));
  g.pub.Post("/setup/install", InstallHandler(d));

  g.signed_in.Get("/auth/me", MeHandler(d));
  g.signed_in.Post("/auth/change-pin", ChangePinHandler(d));

  g.owner.Get("/system/sign-ins", RecentSignInsHandler(d));

  g.live.Get("/ws", LiveSocketHandler(d));
}

}  // namespace corv::http
