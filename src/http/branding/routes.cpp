/*
 * Binds the branding handlers to paths in the public and owner's groups, with the set-up logo
 * route behind the BeforeSetup gate and both upload routes under kUploadBodyLimit.
 */
#include "http/branding/routes.h"

#include "http/branding/branding_handlers.h"

namespace corv::http {

void RegisterBrandingRoutes(const Groups& g, const DepsPtr& d) {
  g.pub.Get("/branding", BrandingHandler(d));
  g.pub.Get("/branding/asset/{id}", AssetHandler(d));
  g.pub.Get("/branding/fonts.css", FontCSSHandler(d));
  // SetupLogoHandler runs once, at registration, so all requests to this route share its one
  // decoding lock.
  g.pub.Post("/setup/logo", SetupLogoHandler(d),
             {.use = {}, .gates = {BeforeSetup(d, kSetupLogoRefused)}, .body_limit = kUploadBodyLimit});

  g.owner.Post("/branding/identity", SaveIdentityHandler(d));
  g.owner.Post("/branding/assets", UploadAssetHandler(d), {.use = {}, .body_limit = kUploadBodyLimit});
  g.owner.Post("/branding/asset/{id}/delete", DeleteAssetHandler(d));
  g.owner.Post("/branding/letterheads", SaveLetterheadHandler(d));
}

}  // namespace corv::http
