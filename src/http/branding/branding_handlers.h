// The branding routes.
//
//   GET  /api/branding                    public: the branding record
//   GET  /api/branding/asset/{id}         public: a logo or font file
//   GET  /api/branding/fonts.css          public: the uploaded fonts' style sheet
//   POST /api/setup/logo                  public, before set-up only: the logo
//                                         (the hosted edition, where a clinic
//                                         counts as set up, refuses it)
//   POST /api/branding/identity           owner
//   POST /api/branding/assets             owner: upload a logo, font or signature
//   POST /api/branding/asset/{id}/delete  owner
//   POST /api/branding/letterheads        owner
//
// A doctor's signature is not public: without a signed-in session the
// branding record lists no signatures and the file route does not serve
// them (it answers as for a missing file). Signatures go to signed-in
// staff with a private cache header.
//
// The two upload routes take a multipart form of at most kUploadBodyLimit
// bytes. The set-up logo route decodes one logo at a time: while one is
// being read, another answers 503 kLogoBusy at once. Handlers keep no
// other state and run on any worker thread.
#pragma once

#include "http/deps.h"
#include "http/message.h"

namespace corv::http {

inline constexpr size_t kUploadBodyLimit = 16 << 20;
inline constexpr const char* kLogoBusy = "Another logo is being read. Try again in a moment.";
// The set-up logo route's refusal once the clinic is set up (its gate,
// BeforeSetup): decided before the upload is read.
inline constexpr const char* kSetupLogoRefused =
    "This clinic is already set up. Change the logo from Settings \xE2\x86\x92 Branding.";

Handler BrandingHandler(DepsPtr d);
Handler AssetHandler(DepsPtr d);
Handler FontCSSHandler(DepsPtr d);
Handler SetupLogoHandler(DepsPtr d);
Handler SaveIdentityHandler(DepsPtr d);
Handler UploadAssetHandler(DepsPtr d);
Handler DeleteAssetHandler(DepsPtr d);
Handler SaveLetterheadHandler(DepsPtr d);

}  // namespace corv::http
