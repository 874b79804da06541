/*
 * Supplies what a browser needs to install the clinic's web app: a manifest, icons drawn on
 * request, and the clinic's CA certificate for download. The manifest and icon handlers read the
 * current branding through BrandingForPWA for every request, so both follow the same name, colour
 * and logo. Icons go through a cache shared by all requests to one handler, and are painted as a
 * theme-coloured square with either the logo or a white cross on it. Missing branding or an
 * unusable logo leads to defaults, not an error.
 */
#include "http/system/app_handlers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "service/branding/branding.h"
#include "http/reply.h"

namespace corv::http {

namespace {

// The same colour stands as "teal" in kAccents and as 13, 122, 114 in ParseHex (0x0d, 0x7a, 0x72);
// change all three together.
constexpr const char* kTeal = "#0d7a72";

struct Accent {
  const char* name;
  const char* colour;
};
constexpr Accent kAccents[] = {
    {"teal", "#0d7a72"}, {"indigo", "#4338ca"}, {"maroon", "#9f1239"}, {"forest", "#166534"}};

// The asset's MIME type, or "" when the id is 0 or it cannot be opened.
std::string AssetMime(const Deps& d, const Request& req, int64_t id) {
  if (id == 0 || !d.branding) return "";
  auto f = d.branding->OpenAsset(req.ctx, id);
  return f.ok() ? f->mime : "";
}

// The logo as a raster image, or nothing for no logo, an SVG or a file that
// does not decode.
std::optional<branding::Image> DecodeLogo(const Deps& d, const Request& req, int64_t id) {
  if (id == 0 || !d.branding) return std::nullopt;
  auto f = d.branding->OpenAsset(req.ctx, id);
  // An SVG is not rasterised here, so the icon gets the cross; ManifestHandler offers the SVG
  // itself as an additional icon.
  if (!f.ok() || f->mime.find("svg") != std::string::npos) return std::nullopt;
  auto img = branding::DecodeImage(f->content);
  if (!img.ok()) return std::nullopt;
  return std::move(*img);
}

// The icons already drawn: one slot per clinic, size and maskable, holding
// the PNG and the logo and colour it was drawn from. A request whose slot
// was drawn from another logo or colour draws it again; requests for the
// same slot meanwhile wait for that drawing instead of drawing their own.
class IconCache {
 public:
  // Two locks are used so that a slow drawing holds up its own slot only: mu_ covers just the
  // lookup, slot->mu the whole drawing. The caller receives a shared pointer, so a PNG being sent
  // stays valid when another request replaces it in the slot.
  Result<std::shared_ptr<const std::string>> Get(const std::string& slot_key, const std::string& drawn_from,
                                                 const std::function<Result<std::string>()>& draw) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::shared_ptr<Slot>& s = slots_[slot_key];
      if (!s) s = std::make_shared<Slot>();
      slot = s;
    }
    std::lock_guard<std::mutex> lock(slot->mu);
    if (!slot->png || slot->drawn_from != drawn_from) {
      // A failed drawing returns here with the slot unchanged, so drawn_from still differs or png
      // is still null, and the next request tries again.
      CORV_ASSIGN_OR_RETURN(std::string png, draw());
      slot->png = std::make_shared<const std::string>(std::move(png));
      slot->drawn_from = drawn_from;
    }
    return slot->png;
  }

 private:
  // mu guards the other two fields, which change together. Slots are not removed; with two sizes,
  // maskable or not, a clinic has at most four.
  struct Slot {
    std::mutex mu;
    std::string drawn_from;
    std::shared_ptr<const std::string> png;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace

// Names match exactly, case included; an empty or unknown one gives teal.
std::string AccentColour(std::string_view accent) {
  for (const Accent& a : kAccents) {
    if (accent == a.name) return a.colour;
  }
  return kTeal;
}

// The short name falls back to the full one, which itself falls back to the product's name.
// Trimming after the cut removes a space left at the end: "Northern Eyes Clinic" becomes "Northern
// Eyes".
void NameApp(PwaBranding& b, std::string_view hospital_name, std::string_view short_name) {
  b.name = hospital_name.empty() ? "Corvantile" : std::string(hospital_name);
  std::string s = short_name.empty() ? b.name : std::string(short_name);
  // Cut at 14 bytes; a character the cut splits is written out as U+FFFD.
  if (s.size() > 14) s = text::TrimSpace(s.substr(0, 14));
  b.short_name = s;
}

// When branding is absent or cannot be read, the defaults of PwaBranding are returned, so the
// manifest and icons are still served. A logo id of 0 means no logo.
PwaBranding BrandingForPWA(const Deps& d, const Request& req) {
  PwaBranding b;
  if (!d.branding) return b;
  auto settings = d.branding->Get(req.ctx);
  if (!settings.ok()) return b;
  const branding::Identity& id = settings->identity;
  NameApp(b, id.hospital_name, id.short_name);
  b.theme_colour = AccentColour(id.accent);
  b.logo_asset_id = id.logo_asset_id.value_or(0);
  return b;
}

std::string ManifestText(const PwaBranding& b, bool svg_logo) {
  json::Writer w;
  auto icon = [&](std::string_view purpose, std::string_view sizes, const std::string& src,
                  std::string_view type) {
    w.BeginObject()
        .Field("purpose", purpose)
        .Field("sizes", sizes)
        .Field("src", src)
        .Field("type", type)
        .EndObject();
  };
  w.BeginObject();
  w.Field("background_color", "#eef1f1");
  w.Field("description", "Clinic management, offline and on this clinic's own network.");
  w.Field("display", "standalone");
  w.Key("icons").BeginArray();
  icon("any", "192x192", "/icon-192.png", "image/png");
  icon("any", "512x512", "/icon-512.png", "image/png");
  icon("maskable", "512x512", "/icon-512.png?maskable=1", "image/png");
  if (svg_logo) icon("any", "any", "/api/branding/asset/" + std::to_string(b.logo_asset_id), "image/svg+xml");
  w.EndArray();
  w.Field("name", b.name);
  w.Field("orientation", "any");
  w.Field("scope", "/");
  w.Field("short_name", b.short_name);
  w.Field("start_url", "/");
  w.Field("theme_color", b.theme_colour);
  w.EndObject();
  return w.Take() + "\n";
}

// The digits are checked first so that stoul cannot throw, and the casts keep the low byte of each
// shift: "#4338ca" gives 0x43, 0x38, 0xca, that is 67, 56, 202. Short forms such as "#fff" fall
// back to teal.
Rgb ParseHex(std::string_view text) {
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  bool ok = text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
              return std::isxdigit(static_cast<unsigned char>(c));
            });
  if (!ok) return Rgb{13, 122, 114};
  unsigned v = std::stoul(std::string(text), nullptr, 16);
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Blends the four pixels around a point, first along x and then along y: fx = 2.25 takes three
// quarters of column 2 and one quarter of column 3. Neighbours past an edge repeat the edge pixel.
// The logo must be at least 1 by 1, since clamp needs n - 1 not below 0; FitLogo returns early
// otherwise.
void SampleLogo(const branding::Image& img, double fx, double fy, uint8_t out[4]) {
  const int xi = static_cast<int>(fx);  // towards zero
  const int yi = static_cast<int>(fy);
  const double tx = fx - xi;
  const double ty = fy - yi;
  auto clampTo = [](int v, int n) { return std::clamp(v, 0, n - 1); };
  const int x0 = clampTo(xi, img.width), x1 = clampTo(xi + 1, img.width);
  const int y0 = clampTo(yi, img.height), y1 = clampTo(yi + 1, img.height);
  const uint8_t* lt = img.At(x0, y0);
  const uint8_t* rt = img.At(x1, y0);
  const uint8_t* lb = img.At(x0, y1);
  const uint8_t* rb = img.At(x1, y1);
  for (int c = 0; c < 4; ++c) {
    const double top = lt[c] + (rt[c] - lt[c]) * tx;
    const double bottom = lb[c] + (rb[c] - lb[c]) * tx;
    out[c] = static_cast<uint8_t>(top + (bottom - top) * ty);
  }
}

// Scales by the tighter side, up or down, and centres the result. On a 512 canvas with inset 64
// the inner square is 384, so a 768 by 384 logo gets scale 0.5, is drawn 384 by 192 and starts at
// left 64, top 160.
void FitLogo(branding::Image& canvas, const branding::Image& logo, int inset) {
  const int inner_left = inset, inner_top = inset;
  const int inner_w = canvas.width - 2 * inset, inner_h = canvas.height - 2 * inset;
  if (logo.width == 0 || logo.height == 0) return;
  const double scale =
      std::min(static_cast<double>(inner_w) / logo.width, static_cast<double>(inner_h) / logo.height);
  const int drawn_w = static_cast<int>(logo.width * scale);
  const int drawn_h = static_cast<int>(logo.height * scale);
  const int left = inner_left + (inner_w - drawn_w) / 2;
  const int top = inner_top + (inner_h - drawn_h) / 2;
  for (int i = 0; i < drawn_h; ++i) {
    for (int j = 0; j < drawn_w; ++j) {
      uint8_t s[4];
      SampleLogo(logo, (j + 0.5) / scale, (i + 0.5) / scale, s);
      uint8_t* px = canvas.At(left + j, top + i);
      // "Over" in premultiplied colour, on 16-bit channels.
      const uint32_t a = 0xffff - s[3] * 0x101u;
      // Multiplying by 0x101 widens 0..255 to 0..0xffff. An opaque logo pixel gives a = 0 and
      // replaces the canvas; a fully transparent one leaves it as it was. The largest product,
      // 0xffff * 0xffff, still fits 32 bits. No logo channel may exceed its alpha, or the sum
      // could pass 0xffff and wrap in the cast. The canvas alpha stays 255.
      for (int c = 0; c < 4; ++c) {
        const uint32_t v = (px[c] * 0x101u * a) / 0xffff + s[c] * 0x101u;
        px[c] = static_cast<uint8_t>(v >> 8);
      }
    }
  }
}

// Two bars, each a fifth of the inner width thick, cross at the centre. For size 512 and inset 64:
// inner width 384, t = 76, half = 38, centre 256, so the horizontal bar fills rows 218 to 293. The
// far bounds given to paint are exclusive.
void DrawCross(branding::Image& canvas, int inset) {
  const int inner_left = inset, inner_top = inset;
  const int inner_right = canvas.width - inset, inner_bottom = canvas.height - inset;
  const int inner_w = inner_right - inner_left, inner_h = inner_bottom - inner_top;
  const int t = inner_w / 5, half = t / 2;
  const int cx = inner_left + inner_w / 2, cy = inner_top + inner_h / 2;
  auto paint = [&](int x0, int y0, int x1, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) std::fill_n(canvas.At(x, y), 4, uint8_t{255});
  };
  paint(inner_left, cy - half, inner_right, cy + half);
  paint(cx - half, inner_top, cx + half, inner_bottom);
}

branding::Image DrawIcon(int size, bool maskable, Rgb theme, const branding::Image* logo) {
  branding::Image canvas;
  canvas.width = canvas.height = size;
  canvas.rgba.resize(static_cast<size_t>(size) * size * 4);
  for (size_t i = 0; i < canvas.rgba.size(); i += 4) {
    canvas.rgba[i] = theme.r;
    canvas.rgba[i + 1] = theme.g;
    canvas.rgba[i + 2] = theme.b;
    canvas.rgba[i + 3] = 255;
  }
  // A maskable icon may be cropped to a shape by the platform, so its drawing keeps further from
  // the edge: at 512 the inset is 128, leaving 256 in the middle, against 64 and 384 for a plain
  // icon. The background fills the whole square either way.
  const int inset = maskable ? size / 4 : size / 8;
  if (logo) {
    FitLogo(canvas, *logo, inset);
  } else {
    DrawCross(canvas, inset);
  }
  return canvas;
}

Handler ManifestHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    PwaBranding b = BrandingForPWA(*d, req);
    const bool svg = b.logo_asset_id != 0 && text::HasSuffix(AssetMime(*d, req, b.logo_asset_id), "svg+xml");
    res.status = 200;
    res.headers.Set("Content-Type", "application/manifest+json; charset=utf-8");
    res.headers.Set("Cache-Control", "no-cache");
    res.body = ManifestText(b, svg);
  };
}

Handler IconHandler(DepsPtr d) {
  // Made once per handler, outside the lambda, so that all requests and all copies of the handler
  // use the same cache.
  auto cache = std::make_shared<IconCache>();
  return [d, cache](Request& req, Response& res) {
    const int size = req.path.find("512") != std::string::npos ? 512 : 192;
    const bool maskable = !req.Query("maskable").empty();
    PwaBranding b = BrandingForPWA(*d, req);
    // For clinic 7 the key is "7/512/maskable" or "7/512"; requests without a clinic share 0. The
    // logo and colour stay out of the key, so a change of branding redraws the slot and does not
    // add another.
    const std::string slot = std::to_string(ClinicOf(req).value_or(0)) + "/" + std::to_string(size) +
                             (maskable ? "/maskable" : "");
    // The lambda runs inside Get, before it returns, so capturing locals by reference is sound.
    // The logo is opened and decoded only when a drawing is needed.
    auto png = cache->Get(slot, std::to_string(b.logo_asset_id) + b.theme_colour, [&] {
      std::optional<branding::Image> logo = DecodeLogo(*d, req, b.logo_asset_id);
      return branding::EncodePNG(DrawIcon(size, maskable, ParseHex(b.theme_colour), logo ? &*logo : nullptr));
    });
    if (!png.ok()) {
      WriteError(res, 500, "That icon could not be drawn.");
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", "image/png");
    // A browser may keep an icon for 86400 seconds, so new branding can take a day to show there
    // although the cache here redraws at once.
    res.headers.Set("Cache-Control", "public, max-age=86400");
    res.body = **png;
  };
}

Handler CertificateHandler(DepsPtr d) {
  return [d](Request&, Response& res) {
    const std::string path = d->config.TLSDir() + "/clinic-ca.crt";
    std::error_code ec;
    std::ifstream in;
    // Looked up at each request, so a certificate created later is served without a restart. If
    // the file is missing the stream stays unopened yet still tests true below and reads as empty,
    // which is why is_open decides the 404.
    if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
      WriteError(res, 404,
                 "This clinic is not serving a secure address, so there is no certificate to install.");
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", "application/x-x509-ca-cert");
    res.headers.Set("Content-Disposition", "attachment; filename=\"corvantile-clinic-ca.crt\"");
    res.body = std::move(bytes);  // the edge sets Content-Length from it
  };
}

}  // namespace corv::http
