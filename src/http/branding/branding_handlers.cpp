#include "http/branding/branding_handlers.h"

#include <mutex>
#include <optional>
#include <string>

#include "auth/setup.h"
#include "base/json.h"
#include "service/branding/branding.h"
#include "service/branding/image.h"
#include "http/multipart.h"
#include "http/reply.h"
#include "http/security.h"

namespace corv::http {

namespace {

constexpr const char* kFileGone = "That file is no longer on this computer.";
constexpr const char* kUnusableUpload =
    "Use a PNG, JPG or SVG for a logo, or a TTF, OTF, WOFF or WOFF2 for a font.";
constexpr const char* kUploadTooLarge = "That file is too large. Keep logos and fonts under 8 MB.";

// True when the request comes from a signed-in member of staff: a session
// the sign-in gate put on it, or (on the public routes) a live session
// cookie.
bool SignedIn(const Deps& d, const Request& req) {
  if (SessionFrom(req.ctx)) return true;
  std::string token = req.Cookie(kSessionCookie);
  return !token.empty() && d.auth && d.auth->Lookup(req.ctx, token).ok();
}

// The upload shared by the owner's route and the first-run set-up. With
// only_logo, any kind but "logo" is refused and no staff member is taken.
void Upload(const Deps& d, Request& req, Response& res, bool only_logo) {
  if (req.body_too_large) return WriteError(res, 413, kUploadTooLarge);
  auto form = ParseMultipartForm(req);
  if (!form.ok()) return WriteError(res, 400, "That upload could not be read.");
  const FormFile* file = form->File("file");
  if (!file) return WriteError(res, 400, "No file was attached.");
  std::optional<int64_t> staff = branding::OptionalID(form->Value("staffId"));
  const std::string kind = form->Value("kind");
  if (only_logo) {
    if (kind != "logo") return WriteError(res, 400, kUnusableUpload);
    staff.reset();
  }
  auto asset = d.branding->UploadAsset(req.ctx, kind, file->filename, staff, file->content);
  d.Respond(res, asset.error(), [&] { WriteRecord(res, 200, *asset); },
            {{branding::ErrDamagedImage,
              "That image is damaged or cut short. Save it again and upload the new copy."},
             {branding::ErrImageTooLarge,
              "That image is too large. Save a smaller copy (at most 40 megapixels) and upload that."},
             {ErrorKind::kInvalid, kUnusableUpload},
             {ErrorKind::kTooLarge, kUploadTooLarge}});
}

}  // namespace

Handler BrandingHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto settings = d->branding->Get(req.ctx);
    d->Respond(res, settings.error(), [&] {
      branding::Settings& s = *settings;
      if (!SignedIn(*d, req)) {
        std::erase_if(s.assets, [](const branding::Asset& a) { return a.kind == "signature"; });
      }
      WriteRecord(res, 200, s);
    });
  };
}

Handler AssetHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That file could not be identified.");
    auto file = d->branding->OpenAsset(req.ctx, *id);
    if (!file.ok()) return WriteError(res, 404, kFileGone);
    const bool signature = file->kind == "signature";
    if (signature && !SignedIn(*d, req)) return WriteError(res, 404, kFileGone);
    res.status = 200;
    res.headers.Set("Content-Type", file->mime);
    res.headers.Set("Cache-Control", signature ? "private, max-age=604800" : "public, max-age=604800");
    // An SVG can carry script; shown on its own it runs in a sandbox.
    if (file->mime.find("svg") != std::string::npos) res.headers.Set("Content-Security-Policy", "sandbox");
    res.body = std::move(file->content);
  };
}

Handler FontCSSHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto css = d->branding->FontCSS(req.ctx);
    if (!css.ok()) {
      d->logger->Error("building font CSS", {{"error", css.error()}});
      res.status = 500;
      res.headers.Set("Content-Type", "text/plain; charset=utf-8");
      res.body = "/* fonts unavailable */\n";
      return;
    }
    res.status = 200;
    res.headers.Set("Content-Type", "text/css; charset=utf-8");
    res.headers.Set("Cache-Control", "no-cache");
    res.body = std::move(*css);
  };
}

Handler SetupLogoHandler(DepsPtr d) {
  // Anyone may call this route before setup, and a logo of many megapixels
  // takes a lot of memory to decode: one at a time. The others are turned
  // away at once rather than each holding a worker while they wait.
  auto decoding = std::make_shared<std::mutex>();
  return [d, decoding](Request& req, Response& res) {
    std::unique_lock<std::mutex> lock(*decoding, std::try_to_lock);
    if (!lock.owns_lock()) return WriteError(res, 503, kLogoBusy);
    Upload(*d, req, res, true);
  };
}

Handler SaveIdentityHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    branding::Identity id;
    if (DecodeBody(req, [&](json::Fields& f) { id.Read(f); })) {
      return WriteError(res, 400, "That could not be read.");
    }
    d->Respond(res, d->branding->SaveIdentity(req.ctx, id), [&] { WriteOK(res); });
  };
}

Handler UploadAssetHandler(DepsPtr d) {
  return [d](Request& req, Response& res) { Upload(*d, req, res, false); };
}

Handler DeleteAssetHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    auto id = PathID(req, "id");
    if (!id.ok()) return WriteError(res, 400, "That file could not be identified.");
    d->Respond(res, d->branding->DeleteAsset(req.ctx, *id), [&] { WriteOK(res); });
  };
}

Handler SaveLetterheadHandler(DepsPtr d) {
  return [d](Request& req, Response& res) {
    branding::Letterhead lh;
    if (DecodeBody(req, [&](json::Fields& f) { lh.Read(f); })) {
      return WriteError(res, 400, "That letterhead could not be read.");
    }
    auto id = d->branding->SaveLetterhead(req.ctx, lh);
    d->Respond(res, id.error(), [&] {
      WriteJSON(res, 200, [&](json::Writer& w) { w.BeginObject().Field("id", *id).EndObject(); });
    });
  };
}

}  // namespace corv::http
