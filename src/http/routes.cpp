/*
 * Assembles the HTTP surface: it completes the dependencies, stacks the root middleware, builds
 * the groups and lets each area register its routes in them. MakeGroups fixes which gates, time
 * limits and rate limits a route inherits, so a change there reaches every route of the group.
 * ConfigureEdge fills server options that depend on the session and the edition; they are separate
 * from those Router::Configure sets, so the two may be called in either order.
 */
#include "http/routes.h"

#include "auth/password_links.h"
#include "http/appointments/routes.h"
#include "http/auth/routes.h"
#include "http/billing/routes.h"
#include "http/branding/routes.h"
#include "http/clinical/routes.h"
#include "http/messages/routes.h"
#include "http/host_check.h"
#include "http/middleware.h"
#include "http/lab/routes.h"
#include "http/payouts/routes.h"
#include "http/radiology/routes.h"
#include "http/pharmacy/routes.h"
#include "http/ratelimit.h"
#include "http/reception/routes.h"
#include "http/reports/routes.h"
#include "http/security.h"
#include "http/server.h"
#include "http/spa.h"
#include "http/system/backup_handlers.h"
#include "http/system/routes.h"
#include "service/system/certificate_authority.h"

namespace corv::http {

namespace {

using domain::Role;

Groups MakeGroups(Router& r, const DepsPtr& d) {
  auto api = [&](std::vector<Middleware> chain) { return r.Mount("/api", std::move(chain)); };
  // Makes a new Limiter on each call, so the four attempt options below count separately and
  // guesses at sign-in do not use up the allowance for password resets.
  auto attempts = [&] {
    return RouteOptions{.use = {RateLimitBy(d, std::make_shared<Limiter>(kAttemptRate))}};
  };
  // The sign-in and role gates also decide before a large body is read.
  Group signed_in = api({}).Gated({RequireAuth(d)}).With({Timeout(d->group_timeout)});
  auto role = [&](std::vector<Role> roles) { return signed_in.Gated({RequireRole(d, std::move(roles))}); };
  // Made once and used by both pub and restore_upload, so their requests draw on the same limiter.
  Middleware public_limit = RateLimitBy(d, std::make_shared<Limiter>(kPublicRate));
  return Groups{
      .root = r.Root(),
      .pub = api({Timeout(d->group_timeout), public_limit}),
      .restore_upload = api({Timeout(d->restore_timeout, kRestoreTooLong), public_limit}),
      .signed_in = signed_in,
      .live = api({RequireAuth(d)}),
      .date_of_birth = role({"receptionist", "nurse", "doctor"}),
      .radiology = role({"lab", "doctor", "receptionist"}),
      .refund = role({"receptionist", "pharmacist"}),
      .certificate_print = role({"doctor", "receptionist"}),
      .front_desk = role({"receptionist"}),
      .doctors_desk = role({"doctor"}),
      .owner = role({}),
      .casualty = role({"doctor", "nurse"}),
      .pharmacy = role({"pharmacist"}),
      .lab_work = role({"lab"}),
      .sample = role({"lab"}),
      .analyser_run = role({"lab"}),
      .lab_sign_off = role({"doctor"}),
      .own_report = role({"doctor"}),
      .home_collection = role({"lab", "receptionist"}),
      .nurse = role({"nurse"}),
      .vitals = role({"nurse", "doctor"}),
      .order_work = role({"lab", "nurse", "pharmacist"}),
      .sign_in_attempts = attempts(),
      .register_attempts = attempts(),
      .forgot_password_attempts = attempts(),
      .reset_password_attempts = attempts(),
  };
}

}  // namespace

void ConfigureEdge(DepsPtr d, ServerOptions* opts) {
  // Signed in: the session gate of the signed-in group passes (in the
  // hosted edition after binding the clinic), so a forged or ended session
  // counts as anonymous.
  opts->signed_in = [d](Request& head) {
    bool passed = false;
    Response res;
    // WithClinic is outermost because the session is looked up after the clinic is bound. The
    // refusal written to res is dropped; only whether the inner handler was reached counts.
    WithClinic(d)(RequireAuth(d)([&passed](Request&, Response&) { passed = true; }))(head, res);
    return passed;
  };
  opts->disk_full_text = DiskFullText(d->hosted());
  // Outside the hosted edition the two options below keep the values the caller gave them.
  if (!d->hosted()) return;
  opts->max_conns_per_client = 0;
  opts->body_client = [d](const Request& head) { return d->ClientKey(head); };
}

// Builds the complete router. Missing dependencies are filled in first, the logger before the
// password links that take it, because deps becomes const and shared by the handlers once it is
// moved.
std::shared_ptr<Router> NewRouter(Deps deps) {
  if (!deps.logger) deps.logger = Logger::Discard();
  if (!deps.live_places) deps.live_places = std::make_shared<realtime::SocketPlaces>();
  if (!deps.links && deps.hosted()) {
    deps.links = std::make_shared<auth::PasswordLinks>(deps.db, deps.auth, nullptr, deps.config.public_host,
                                                       deps.logger);
  }
  DepsPtr d = std::make_shared<const Deps>(std::move(deps));
  auto r = std::make_shared<Router>();
  // The first Use is outermost, so the order matters: RequestID and Recover enclose the rest, a
  // refusal by the host or origin check still passes back through SecurityHeaders, and WithClinic
  // runs only for requests those checks let through.
  r->Use(RequestID());
  r->Use(Recover(d->logger));
  r->Use(SecurityHeaders(d->hosted(), d->logger));
  if (!d->hosted()) {
    std::vector<std::string> names = service::LocalHosts();
    // An empty public host is left out so that no empty name enters the allowed list.
    if (!d->config.public_host.empty()) names.push_back(d->config.public_host);
    names.insert(names.end(), d->config.allowed_hosts.begin(), d->config.allowed_hosts.end());
    r->Use(AllowedHosts(names));
  }
  r->Use(SameOriginWrites(d->hosted(), d->config.dev_mode, d->logger));
  r->Use(WithClinic(d));

  Groups groups = MakeGroups(*r, d);
  // The order of these calls does not affect matching: literals beat braced segments wherever they
  // were added, and a method and pattern registered twice throws at start.
  RegisterSystemRoutes(groups, d);
  RegisterAuthRoutes(groups, d);
  RegisterBrandingRoutes(groups, d);
  RegisterBillingRoutes(groups, d);
  RegisterReceptionRoutes(groups, d);
  RegisterAppointmentRoutes(groups, d);
  RegisterPharmacyRoutes(groups, d);
  RegisterMessageRoutes(groups, d);
  RegisterClinicalRoutes(groups, d);
  RegisterLabRoutes(groups, d);
  RegisterPayoutRoutes(groups, d);
  RegisterRadiologyRoutes(groups, d);
  RegisterReportRoutes(groups, d);

  std::shared_ptr<FileTree> files =
      d->config.web_dir.empty() ? EmbeddedTree(d->assets) : DirTree(d->config.web_dir);
  // Takes whatever no pattern matches, unknown paths under /api included; a known path with the
  // wrong method gets 405 and does not come here.
  r->NotFound(SPAHandler(std::move(files)));
  return r;
}

}  // namespace corv::http
