// The clinic's branding: its identity (name, short name, tagline, accent,
// interface font, credit line), its uploaded files (logos, fonts, doctors'
// signatures), its letterheads, and the paper and signature that every
// printed document takes from them.
//
// Branding holds the shared database handle and the branding folder; one
// instance is made at start and shared by all requests. It keeps no state
// in memory and publishes nothing. Saving the identity, saving a letterhead
// and applying a logo are single transactions; deleting a file is not (a
// failure part-way leaves the row gone and some references still set).
//
// Files: an upload is held in memory whole (at most kMaxUpload bytes). A
// raster logo is reduced to 512 pixels on its longer side before it is
// stored (image.h). A stored file is named by its kind, a hyphen, the clock
// in nanoseconds and its extension, and only its full path is recorded.
// Files are read and removed only inside the branding folder: a recorded
// path that names anything else reads as a missing file and is never
// removed.
//
// Errors: refusals of an upload wrap ErrUnusableFile, ErrDamagedImage (a
// logo that does not decode whole, image.h) or ErrImageTooLarge (a logo
// that declares more than 40 megapixels), or are ErrFileTooLarge;
// a record that is not there wraps service::ErrNotFound; other failures
// carry the step that failed ("reading settings: ...").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "store/db.h"

namespace corv::branding {

// "that kind of file cannot be used here", wrapped with what was wrong.
extern const Error ErrUnusableFile;
// "that file is too large"
extern const Error ErrFileTooLarge;
// "a letterhead's top margin cannot be negative"
extern const Error ErrNegativeMargin;

// The largest upload: 8 MiB.
inline constexpr size_t kMaxUpload = 8 << 20;
// The credit line when the clinic has none.
inline constexpr const char* kDefaultCreditLine = "Powered by Corvantile · Ombrasen";

// The lower-cased extension of a file name from its last dot; empty when
// there is no dot or a slash or backslash follows the last one.
std::string Extension(std::string_view file_name);
// The font-family name under which the style sheet declares a font.
std::string FontFamily(int64_t asset_id);
// The trimmed text as an id above 0 (an optional "+" allowed), else none.
std::optional<int64_t> OptionalID(std::string_view text);
// Decimal text; empty for none or 0.
std::string IDString(std::optional<int64_t> id);

struct Identity {
  std::string hospital_name;
  std::string short_name;
  std::string tagline;
  std::string accent;
  std::optional<int64_t> logo_asset_id;
  std::optional<int64_t> interface_font_id;
  std::string interface_font;
  std::string credit_line;

  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

struct Asset {
  int64_t id = 0;
  std::string kind;  // logo, font or signature
  std::string name;  // as uploaded
  std::string mime;
  int64_t size_bytes = 0;
  std::optional<int64_t> staff_id;  // the doctor a signature belongs to
  std::string family;               // fonts: FontFamily(id)

  void WriteJSON(json::Writer& w) const;
};

struct Letterhead {
  int64_t id = 0;  // 0 for a new one
  std::string name;
  bool is_default = false;
  std::string clinic_name;
  std::string subtitle;
  std::string registration_no;
  std::string footer_text;
  std::string paper;  // A4 or A5
  int margin_top_mm = 0;
  bool preprinted = false;
  bool show_doctor_block = false;
  bool show_signature = false;
  bool show_credit_line = false;
  std::optional<int64_t> logo_asset_id;
  std::optional<int64_t> heading_font_id;
  std::optional<int64_t> body_font_id;

  void Read(json::Fields& f);
  void WriteJSON(json::Writer& w) const;
};

// The branding record the web client and the app manifest read.
struct Settings {
  Identity identity;
  std::vector<Asset> assets;
  std::vector<Letterhead> letterheads;

  void WriteJSON(json::Writer& w) const;
};

// What a printed document is laid out on.
struct DocumentPaper {
  Letterhead letterhead;
  std::string credit_line;
};

// A stored file's bytes, content type and kind.
struct AssetFile {
  std::string content;
  std::string mime;
  std::string kind;
};

class Branding {
 public:
  // dir is the branding folder (Config::BrandingDir); clock names the
  // stored files.
  Branding(std::shared_ptr<store::DB> db, std::string dir, const Clock& clock = Clock::System());

  // Identity, every file (by kind, then id; family filled for fonts) and
  // the active letterheads.
  Result<Settings> Get(const Ctx& ctx);
  // Saves the identity settings (and the clinic's name when one is given).
  // A logo or interface font id that is not one of the clinic's files is
  // service::ErrNotFound, and nothing is saved.
  Error SaveIdentity(const Ctx& ctx, const Identity& id);

  // Checks the kind and the type, stores the content (a logo reduced
  // first, or refused when it does not decode whole) and records it. The
  // answer's family is filled whatever the kind.
  Result<Asset> UploadAsset(const Ctx& ctx, std::string_view kind, std::string_view file_name,
                            std::optional<int64_t> staff_id, std::string_view content);
  // The file of an id: not found when there is no row or no file.
  Result<AssetFile> OpenAsset(const Ctx& ctx, int64_t id);
  // Removes the row, every setting and letterhead that points at it, then
  // the file (whose removal may fail silently).
  Error DeleteAsset(const Ctx& ctx, int64_t id);
  // The @font-face rules of the uploaded fonts.
  Result<std::string> FontCSS(const Ctx& ctx);
  // Makes the asset the clinic's logo and the default letterhead's.
  Error SetLogo(const Ctx& ctx, int64_t asset_id);

  // The active letterheads, the default first, then by name.
  Result<std::vector<Letterhead>> Letterheads(const Ctx& ctx);
  // Inserts (id 0) or overwrites a letterhead; answers its id. A negative
  // top margin is ErrNegativeMargin; a logo or font id that is not one of
  // the clinic's files, or an id that names none of the clinic's
  // letterheads, is service::ErrNotFound. Marking it default clears every other
  // default; saves that mark a default take turns, so one is left.
  Result<int64_t> SaveLetterhead(const Ctx& ctx, const Letterhead& lh);
  // The letterhead of that id, else the first listed; and the credit line.
  // Not found when the clinic has no active letterhead.
  Result<DocumentPaper> Paper(const Ctx& ctx, int64_t letterhead_id);
  // The newest signature image of a staff member, or none.
  std::optional<int64_t> SignatureOf(const Ctx& ctx, int64_t staff_id);

  const std::string& dir() const { return dir_; }

 private:
  Result<std::vector<Asset>> Assets(const Ctx& ctx);
  // The path of the stored file inside dir_, or none when the recorded
  // path names anything else.
  std::optional<std::string> InFolder(const std::string& recorded) const;

  std::shared_ptr<store::DB> db_;
  std::string dir_;
  const Clock& clock_;
};

}  // namespace corv::branding
