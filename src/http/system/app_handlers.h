// The installable app: the web-app manifest and the two icons drawn from the
// clinic's branding, and the clinic's certificate authority offered for
// download. Four GET routes at the root of the site, outside /api, open
// without sign-in.
//
// A branding that cannot be read gives the default name "Corvantile", teal
// and the white plus; a logo that is missing, SVG, WebP or corrupt gives the
// white plus. An icon is drawn once for each clinic, logo and colour and
// then served from memory (the handler keeps the latest drawing of each
// clinic's icons), so the logo is not decoded per request. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/branding/image.h"
#include "http/deps.h"

namespace corv::http {

// What the app takes from the branding.
struct PwaBranding {
  std::string name = "Corvantile";
  std::string short_name = "Corvantile";
  std::string theme_colour = "#0d7a72";
  int64_t logo_asset_id = 0;
};

// The accent's colour: teal, indigo, maroon or forest; anything else teal.
std::string AccentColour(std::string_view accent);
// The app's name, short name (at most 14 bytes), colour and logo from the
// identity; the defaults when the branding cannot be read.
PwaBranding BrandingForPWA(const Deps& d, const Request& req);
// Fills the name fields from an identity's hospital and short names.
void NameApp(PwaBranding& b, std::string_view hospital_name, std::string_view short_name);

// The manifest text (members in alphabetical order, a line break at the
// end); the clinic's logo is listed as a fourth icon when svg_logo.
std::string ManifestText(const PwaBranding& b, bool svg_logo);

// "#rrggbb" as opaque red, green, blue; anything else teal.
struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
Rgb ParseHex(std::string_view text);

// A square icon of size pixels in the theme colour, with the logo fitted
// into the inner square (an eighth of the size in from each side, a quarter
// when maskable) or, without a logo, the white plus.
branding::Image DrawIcon(int size, bool maskable, Rgb theme, const branding::Image* logo);
// The logo scaled into the square (left, top, side) and laid over the canvas.
void FitLogo(branding::Image& canvas, const branding::Image& logo, int inset);
// The white plus over the inner square.
void DrawCross(branding::Image& canvas, int inset);
// The logo's premultiplied colour at (fx, fy), bilinear between the four
// neighbours, each channel truncated.
void SampleLogo(const branding::Image& img, double fx, double fy, uint8_t out[4]);

Handler ManifestHandler(DepsPtr d);
Handler IconHandler(DepsPtr d);
Handler CertificateHandler(DepsPtr d);

}  // namespace corv::http
