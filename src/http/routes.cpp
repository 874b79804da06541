#include "http/routes.h"

#include "base/text.h"
#include "http/billing/accounts_handlers.h"
#include "http/system/app_handlers.h"
#include "http/auth/auth_handlers.h"
#include "http/billing/invoice_handlers.h"
#include "http/billing/bills_handlers.h"
#include "http/branding/branding_handlers.h"
#include "http/reception/frontdesk_handlers.h"
#include "http/middleware.h"
#include "http/billing/package_handlers.h"
#include "http/billing/rate_card_handlers.h"
#include "http/ratelimit.h"
#include "http/reply.h"
#include "http/security.h"
#include "http/spa.h"
#include "http/billing/upi_handlers.h"
#include "service/system/access.h"

namespace corv::http {

namespace {

using domain::Role;

// The groups of the API, built once with their chains.
struct Groups {
  Group pub;
  Group signed_in;
  Group live;

  // Role groups: each admits its roles and always the owner.
  Group date_of_birth;      // receptionist, nurse, doctor
  Group radiology;          // lab, doctor, receptionist
  Group refund;             // receptionist, pharmacist
  Group certificate_print;  // doctor, receptionist
  Group front_desk;         // receptionist
  Group doctors_desk;       // doctor
  Group owner;              // the owner only
  Group casualty;           // doctor, nurse
  Group pharmacy;           // pharmacist
  Group lab_work;           // lab
  Group sample;             // lab
  Group analyser_run;       // lab
  Group lab_sign_off;       // doctor
  Group own_report;         // doctor
  Group home_collection;    // lab, receptionist
  Group nurse;              // nurse
  Group vitals;             // nurse, doctor
  Group order_work;         // lab, nurse, pharmacist

  // One attempt limiter each, after the public limiter, on the routes where
  // a guess can be tried.
  RouteOptions sign_in_attempts;
  RouteOptions register_attempts;
  RouteOptions forgot_password_attempts;
  RouteOptions reset_password_attempts;
};

Groups MakeGroups(Router& r, const DepsPtr& d) {
  auto api = [&](std::vector<Middleware> chain) { return r.Mount("/api", std::move(chain)); };
  auto attempts = [&] {
    return RouteOptions{.use = {RateLimitBy(d, std::make_shared<Limiter>(kAttemptRate))}};
  };
  Group signed_in = api({RequireAuth(d), Timeout(kGroupTimeout)});
  auto role = [&](std::vector<Role> roles) { return signed_in.With({RequireRole(d, std::move(roles))}); };
  return Groups{
      .pub = api({Timeout(kGroupTimeout), RateLimitBy(d, std::make_shared<Limiter>(kPublicRate))}),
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

// The route table. Paths are relative to /api.
void RegisterRoutes(const Groups& g, const DepsPtr& d) {
  // Public group.
  g.pub.Get("/health", HealthHandler(d));
  g.pub.Get("/auth/staff", SignInOptionsHandler(d));
  {
    RouteOptions sign_in = g.sign_in_attempts;
    sign_in.body_limit = kSignInBodyLimit;
    g.pub.Post("/auth/signin", SignInHandler(d), sign_in);
  }
  g.pub.Post("/auth/signout", SignOutHandler(d));
  g.pub.Get("/setup", SetupStateHandler(d));
  g.pub.Post("/setup/install", InstallHandler(d));
  g.pub.Get("/branding", BrandingHandler(d));
  g.pub.Get("/branding/asset/{id}", AssetHandler(d));
  g.pub.Get("/branding/fonts.css", FontCSSHandler(d));
  g.pub.Post("/setup/logo", SetupLogoHandler(d), {.use = {}, .body_limit = kUploadBodyLimit});

  // Signed in, every role.
  g.signed_in.Get("/auth/me", MeHandler(d));
  g.signed_in.Post("/auth/change-pin", ChangePinHandler(d));

  // Owner group.
  g.owner.Get("/system/record-access", RecordAccessHandler(d));
  g.owner.Get("/system/sign-ins", RecentSignInsHandler(d));
  g.owner.Post("/branding/identity", SaveIdentityHandler(d));
  g.owner.Post("/branding/assets", UploadAssetHandler(d), {.use = {}, .body_limit = kUploadBodyLimit});
  g.owner.Post("/branding/asset/{id}/delete", DeleteAssetHandler(d));
  g.owner.Post("/branding/letterheads", SaveLetterheadHandler(d));

  // Live group.
  g.live.Get("/ws", LiveSocketHandler(d));

  // Bills, packages and the rate card.
  g.signed_in.Get("/packages", PackagesHandler(d));
  g.signed_in.Get("/rate-card", RateCardHandler(d));
  g.front_desk.Post("/billing/invoices", CreateInvoiceHandler(d));
  g.front_desk.Post("/billing/invoices/{id}/lines", AddLinesHandler(d));
  g.front_desk.Post("/billing/invoices/{id}/lines/{lineId}/delete", RemoveLineHandler(d));
  g.owner.Post("/packages", SavePackageHandler(d));
  g.owner.Post("/packages/{id}/retire", RetirePackageHandler(d));
  g.owner.Post("/rate-card", SaveRateItemHandler(d));
  g.owner.Post("/rate-card/{id}/retire", RetireRateItemHandler(d));
  g.owner.Get("/rate-card/{id}/history", RateItemHistoryHandler(d));

  // Settlement, bill lists, company accounts and UPI.
  g.front_desk.Post("/billing/invoices/{id}/pay", PayInvoiceHandler(d));
  g.front_desk.Get("/billing/bills", BillsHandler(d));
  g.front_desk.Get("/billing/invoices/{id}", InvoiceDetailHandler(d));
  g.pharmacy.Get("/pharmacy/sales", PharmacySalesHandler(d));
  g.front_desk.Get("/payers", PayersHandler(d));
  g.owner.Get("/accounts", PayersHandler(d));
  g.owner.Post("/accounts", SavePayerHandler(d));
  g.owner.Get("/accounts/{id}", PayerHandler(d));
  g.owner.Get("/settings/upi", UPISettingsHandler(d));
  g.owner.Post("/settings/upi", SaveUPISettingsHandler(d));
  g.front_desk.Get("/billing/invoices/{id}/upi", InvoiceUPIHandler(d));
  g.front_desk.Get("/billing/invoices/{id}/upi.svg", InvoiceUPIQRHandler(d));

  // The front desk: patients, registration, fee quotes, tokens and queues.
  g.front_desk.Get("/patients/by-phone", PatientByPhoneHandler(d));
  g.front_desk.Post("/patients/register", RegisterPatientHandler(d));
  g.front_desk.Get("/patients/charges", PatientChargesHandler(d));
  g.front_desk.Get("/referrers", ReferrersHandler(d));
  g.front_desk.Post("/visits/{id}/token", IssueTokenHandler(d));
  g.front_desk.Get("/billing/pending", PendingPaymentsHandler(d));
  g.signed_in.Get("/queue/today", TodayQueueHandler(d));
  g.front_desk.Post("/patients/{id}/whatsapp-consent", WhatsAppConsentHandler(d));
  g.owner.Get("/messages/settings", MessageSettingsHandler(d));
  g.owner.Post("/messages/settings", SaveMessageSettingsHandler(d));
  g.owner.Get("/reports/referrals", ReferralReportHandler(d));
}

}  // namespace

std::shared_ptr<Router> NewRouter(Deps deps) {
  if (!deps.logger) deps.logger = Logger::Discard();
  DepsPtr d = std::make_shared<const Deps>(std::move(deps));
  auto r = std::make_shared<Router>();
  r->Use(RequestID());
  r->Use(Recover());
  r->Use(SecurityHeaders(d->hosted(), d->logger));
  r->Use(WithClinic(d));

  Groups groups = MakeGroups(*r, d);
  RegisterRoutes(groups, d);
  // The installable app's manifest, icons and certificate, at the root.
  RegisterAppRoutes(r->Root(), d);

  std::shared_ptr<FileTree> files =
      d->config.web_dir.empty() ? EmbeddedTree(d->assets) : DirTree(d->config.web_dir);
  r->NotFound(SPAHandler(std::move(files)));
  return r;
}

Handler HealthHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const std::string database(d->db->dialect().Name());
    const int64_t clients = d->hub ? static_cast<int64_t>(d->hub->Count()) : 0;
    const Time now = timeutil::TruncateSeconds(d->clock->Now());
    auto ping = d->db->QueryRow(req.ctx, "SELECT 1");
    int status = 200;
    if (!ping.ok()) {
      d->logger->Error("health check could not reach the database", {{"error", ping.error()}});
      status = 503;
    }
    WriteJSON(res, status, [&](json::Writer& w) {
      w.BeginObject()
          .Field("status", status == 200 ? "ok" : "degraded")
          .Field("version", d->version)
          .Field("edition", config::EditionName(d->config.edition))
          .Field("database", database)
          .Field("clients", clients)
          .Field("time", timeutil::RFC3339Local(now))
          .EndObject();
    });
  };
}

Handler RecordAccessHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    const int64_t patient = ParseInt64(req.Query("patient")).value_or(0);
    auto entries = d->access->Recent(req.ctx, patient, service::kAccessDefaultLimit);
    d->Respond(res, entries.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) {
        w.BeginObject().Key("entries").BeginArray();
        for (const auto& e : *entries) e.WriteJSON(w);
        w.EndArray().EndObject();
      });
    });
  };
}

}  // namespace corv::http
