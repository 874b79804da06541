/*
 * Stores the clinic's identity settings and its uploaded logos, fonts and signatures. A file's
 * bytes lie in one directory and its record in brand_assets; settings and letterheads refer to it
 * by id alone. UploadAsset writes the file before the row, and DeleteAsset removes the row and the
 * references before the file, so neither order leaves a row waiting for its file. Reading and
 * deleting go through InFolder, which accepts just paths directly in that directory. FontCSS turns
 * the font rows into style rules under the names FontFamily gives.
 */
#include "service/branding/branding.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/disk_space.h"
#include "base/text.h"
#include "domain/lookup.h"
#include "service/branding/image.h"
#include "service/common/client_id.h"
#include "service/common/errors.h"
#include "store/collect.h"
#include "store/settings.h"

namespace corv::branding {

const Error ErrUnusableFile = Error::Sentinel(ErrorKind::kInvalid, "that kind of file cannot be used here");
const Error ErrFileTooLarge = Error::Sentinel(ErrorKind::kTooLarge, "that file is too large");
const Error ErrNegativeMargin =
    Error::Sentinel(ErrorKind::kInvalid, "a letterhead's top margin cannot be negative");

namespace {

namespace fs = std::filesystem;

std::string FontFormat(std::string_view mime) {
  if (mime == "font/ttf") return "truetype";
  if (mime == "font/otf") return "opentype";
  if (mime == "font/woff") return "woff";
  if (mime == "font/woff2") return "woff2";
  return "";
}

bool Blank(std::string_view s) { return text::TrimSpaceView(s).empty(); }

std::string Errno(int e) { return std::strerror(e); }

// Writes content to a new file at path (0644), refusing an existing name.
// EEXIST is reported through *exists.
Error WriteNew(const std::string& path, std::string_view content, bool* exists) {
  *exists = false;
  // O_EXCL makes the check for an existing name and the creation one step, so two uploads cannot
  // both take the same path. UploadAsset uses *exists to tell a taken name from another failure.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) *exists = true;
    return ErrnoError(errno, "open " + path);
  }
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop goes on from done; a call interrupted by
  // a signal is repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept first, since close and unlink may overwrite errno. The half-written file is removed
      // so that no partial one stays under that name.
      int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return ErrnoError(e, "write " + path);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return ErrnoError(e, "close " + path);
  }
  return Error();
}

// The whole of a regular file, not following a final symbolic link.
Result<std::string> ReadRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error::New(Errno(errno));
  struct stat st;
  // The check is on the open descriptor, so it is about the very file that is read, even if the
  // path is replaced meanwhile. Directories and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error::New("not a regular file");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error::New(Errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Asset AssetFromRow(const store::Row& r) {
  Asset a;
  a.id = r.Int(0);
  a.kind = r.Text(1);
  a.name = r.Text(2);
  a.mime = r.Text(3);
  a.size_bytes = r.Int(4);
  a.staff_id = r.OptInt(5);
  // The family is not stored but derived from the id, and here it stays empty for logos and
  // signatures.
  if (a.kind == "font") a.family = FontFamily(a.id);
  return a;
}

}  // namespace

// Takes the part from the last dot, in lower case: "Scan.v2.PNG" gives ".png". A slash after that
// dot means it belongs to a folder, as in "a.b/logo", and the result is empty.
std::string Extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = file_name.substr(dot);
  if (ext.find('/') != std::string_view::npos || ext.find('\\') != std::string_view::npos) return "";
  return text::ToLower(ext);
}

std::string FontFamily(int64_t asset_id) { return "CorvantileFont" + std::to_string(asset_id); }

// Reads an id kept as text. Spaces around it and one leading plus are allowed; an empty string,
// zero, a minus sign or other text means no id.
std::optional<int64_t> OptionalID(std::string_view raw) {
  std::string_view s = text::TrimSpaceView(raw);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Nineteen digits is the longest an int64_t can have, and the largest such number still fits
  // uint64_t, so the loop cannot overflow. 9223372036854775808 passes here and is refused by the
  // INT64_MAX test below.
  if (s.empty() || s.size() > 19 || !text::IsDigits(s)) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (v == 0 || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// The reverse of OptionalID: no id and 0 both become an empty string, which reads back as none.
std::string IDString(std::optional<int64_t> id) {
  if (!id || *id == 0) return "";
  return std::to_string(*id);
}

// ---- records

void Identity::Read(json::Fields& f) {
  f.Str("hospitalName", &hospital_name)
      .Str("shortName", &short_name)
      .Str("tagline", &tagline)
      .Str("accent", &accent)
      .OptInt("logoAssetId", &logo_asset_id)
      .OptInt("interfaceFontId", &interface_font_id)
      .Str("interfaceFont", &interface_font)
      .Str("creditLine", &credit_line);
}

void Identity::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("hospitalName", hospital_name)
      .Field("shortName", short_name)
      .Field("tagline", tagline)
      .Field("accent", accent)
      .OptInt("logoAssetId", logo_asset_id)
      .OptInt("interfaceFontId", interface_font_id)
      .Field("interfaceFont", interface_font)
      .Field("creditLine", credit_line)
      .EndObject();
}

void Asset::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("id", id)
      .Field("kind", kind)
      .Field("name", name)
      .Field("mime", mime)
      .Field("sizeBytes", size_bytes)
      .OptInt("staffId", staff_id)
      .OptString("family", family)
      .EndObject();
}

void Settings::WriteJSON(json::Writer& w) const {
  w.BeginObject().Key("identity");
  identity.WriteJSON(w);
  w.Key("assets").BeginArray();
  for (const Asset& a : assets) a.WriteJSON(w);
  w.EndArray().Key("letterheads").BeginArray();
  for (const Letterhead& l : letterheads) l.WriteJSON(w);
  w.EndArray().EndObject();
}

// ---- the service

Branding::Branding(std::shared_ptr<store::DB> db, std::string dir, const Clock& clock)
    : db_(std::move(db)), dir_(std::move(dir)), clock_(clock) {}

Result<std::vector<Asset>> Branding::Assets(const Ctx& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, kind, name, mime, size_bytes, staff_id FROM brand_assets "
                         "ORDER BY kind, id");
  if (!rows.ok()) return Error::Wrap(rows.error(), "reading branding files");
  return store::Collect(*rows, AssetFromRow);
}

Result<Settings> Branding::Get(const Ctx& ctx) {
  auto on = db_->On(ctx);
  // The first entry covers the keys that begin with "brand."; the credit line is named apart
  // because "branding." does not begin with that.
  CORV_ASSIGN_OR_RETURN(store::Settings set, store::ReadSettings(on, {"brand.", "branding.credit_line"}));
  auto get = [&](const char* key) { return set.Get(key); };
  Settings out;
  Identity& id = out.identity;
  id.hospital_name = get("brand.hospital_name");
  id.short_name = get("brand.short_name");
  id.tagline = get("brand.tagline");
  id.accent = get("brand.accent");
  // Defaults are filled in on reading, so a blank setting shows as teal, mono or the default
  // credit line without being stored.
  if (Blank(id.accent)) id.accent = "teal";
  id.logo_asset_id = OptionalID(get("brand.logo_asset_id"));
  id.interface_font_id = OptionalID(get("brand.interface_font_id"));
  id.interface_font = get("brand.interface_font");
  if (Blank(id.interface_font)) id.interface_font = "mono";
  id.credit_line = get("branding.credit_line");
  if (Blank(id.credit_line)) id.credit_line = kDefaultCreditLine;
  if (id.hospital_name.empty()) {
    auto row = db_->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1");
    if (row.ok()) id.hospital_name = row->Text(0);
  }
  CORV_ASSIGN_OR_RETURN(out.assets, Assets(ctx));
  CORV_ASSIGN_OR_RETURN(out.letterheads, Letterheads(ctx));
  return out;
}

// Tidies the values first, then checks and saves them in one transaction. The credit line, which
// Get reads, is not among the values written.
Error Branding::SaveIdentity(const Ctx& ctx, const Identity& in) {
  const std::string name = text::CleanName(in.hospital_name);
  std::string accent = Blank(in.accent) ? std::string("teal") : in.accent;
  std::string font = "mono";
  // An uploaded font needs an id; without one, or with an unknown word, the choice falls back to
  // mono.
  if (in.interface_font == "noto" || in.interface_font == "system") {
    font = in.interface_font;
  } else if (in.interface_font == "uploaded" && !IDString(in.interface_font_id).empty()) {
    font = "uploaded";
  }
  const store::SettingValues values = {
      {"brand.hospital_name", name},
      {"brand.short_name", text::CleanName(in.short_name)},
      {"brand.tagline", text::CleanName(in.tagline)},
      {"brand.accent", accent},
      {"brand.logo_asset_id", IDString(in.logo_asset_id)},
      {"brand.interface_font_id", IDString(in.interface_font_id)},
      {"brand.interface_font", font},
  };
  const Time now = clock_.Now();
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    // The files named must be the clinic's own: the settings hold bare ids.
    for (const auto& [asset, what] :
         {std::pair{in.logo_asset_id, "logo"}, std::pair{in.interface_font_id, "interface font"}}) {
      // A non-empty IDString means the id is present and not 0, so *asset can be read. A failed
      // check returns before anything is saved.
      if (!IDString(asset).empty())
        CORV_RETURN_IF_ERROR(service::CheckClientID(tx, "brand_assets", *asset, what));
    }
    CORV_RETURN_IF_ERROR(store::SaveSettings(tx, values, now));
    // The clinic's name follows the brand name, but an empty one leaves the clinic row as it is.
    if (!name.empty()) {
      auto r = tx.Exec("UPDATE clinic SET name = ?, updated_at = ? WHERE id = 1", {name, clock_.Now()});
      if (!r.ok()) return Error::Wrap(r.error(), "saving the clinic name");
    }
    return Error();
  });
}

// Checks kind, type and size, stores the file, then records it. The type is first taken from the
// extension; for a logo, ScaleLogo may then replace both content and type.
Result<Asset> Branding::UploadAsset(const Ctx& ctx, std::string_view kind, std::string_view file_name,
                                    std::optional<int64_t> staff_id, std::string_view content) {
  if (kind != "logo" && kind != "font" && kind != "signature") return ErrUnusableFile;
  std::string ext = Extension(file_name);
  std::string mime(domain::UploadContentType(ext));
  if (mime.empty()) return Error::Wrapped(ErrUnusableFile.message() + ": " + ext, ErrUnusableFile);
  const bool font_type = text::HasPrefix(mime, "font/");
  if (kind == "font" && !font_type) {
    return Error::Wrapped(ErrUnusableFile.message() + ": a font must be .ttf, .otf, .woff or .woff2",
                          ErrUnusableFile);
  }
  if (kind != "font" && font_type) {
    return Error::Wrapped(ErrUnusableFile.message() + ": a logo must be an image", ErrUnusableFile);
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Error::Wrap(Error::New(ec.message()), "creating the branding directory");
  if (content.size() > kMaxUpload) return ErrFileTooLarge;

  std::string data(content);
  if (kind == "logo") {
    CORV_ASSIGN_OR_RETURN(Logo logo, ScaleLogo(std::move(data), mime));
    data = std::move(logo.content);
    mime = std::move(logo.mime);
    // Scaling may turn the image into a PNG; photo.jpg is then stored under .png so that name and
    // type agree.
    if (mime == "image/png" && ext != ".png" && ext != ".svg") ext = ".png";
  }

  // Names come from the nanosecond clock; should two uploads meet on the
  // same nanosecond the later one takes the next free name.
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  std::string path;
  for (int attempt = 0;; attempt++, nanos++) {
    // A clock value of 1700 gives logo-1700.png; if that is taken, the next try is logo-1701.png.
    path = dir_ + "/" + std::string(kind) + "-" + std::to_string(nanos) + ext;
    bool exists = false;
    Error err = WriteNew(path, data, &exists);
    if (!err) break;
    // Only a taken name is worth another try, up to 1001 names in all; another failure is returned
    // at once.
    if (!exists || attempt >= 1000) return Error::Wrap(err, "saving the file");
  }

  const int64_t size = static_cast<int64_t>(data.size());
  auto id =
      db_->InsertID(ctx,
                    "INSERT INTO brand_assets (kind, name, path, mime, size_bytes, staff_id, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {kind, text::CleanName(file_name), path, mime, size, staff_id, clock_.Now()});
  // Without a row nothing would refer to the file, so it is removed again.
  if (!id.ok()) {
    ::unlink(path.c_str());
    return Error::Wrap(id.error(), "recording the file");
  }
  Asset a;
  a.id = *id;
  a.kind = std::string(kind);
  a.name = std::string(file_name);
  a.mime = mime;
  a.size_bytes = size;
  a.staff_id = staff_id;
  a.family = FontFamily(a.id);
  return a;
}

// Works on the path text alone, without touching the disk. With dir_ "data/branding",
// "data/branding/logo-1.png" is accepted; "data/branding/../x.png" becomes "data/x.png", whose
// parent differs, and is refused, as are files in subfolders. Records made under a different
// directory stop matching too.
std::optional<std::string> Branding::InFolder(const std::string& recorded) const {
  if (Blank(recorded)) return std::nullopt;
  fs::path p = fs::path(recorded).lexically_normal();
  fs::path dir = fs::path(dir_).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // "branding/" -> "branding"
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (p.parent_path() != dir) return std::nullopt;
  return (dir / name).string();
}

Result<AssetFile> Branding::OpenAsset(const Ctx& ctx, int64_t id) {
  auto row = db_->QueryRow(ctx, "SELECT path, mime, kind FROM brand_assets WHERE id = ?", {id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return service::ErrNotFound;
    return Error::Wrap(row.error(), "reading the file's record");
  }
  const std::string recorded = row->Text(0);
  auto missing = [&] { return service::NotFound("the file is missing from " + recorded); };
  auto path = InFolder(recorded);
  if (!path) return missing();
  auto content = ReadRegular(*path);
  if (!content.ok()) return missing();
  return AssetFile{std::move(*content), row->Text(1), row->Text(2)};
}

Error Branding::DeleteAsset(const Ctx& ctx, int64_t id) {
  auto row = db_->QueryRow(ctx, "SELECT path FROM brand_assets WHERE id = ?", {id});
  if (!row.ok()) {
    if (row.error().Is(store::ErrNoRows)) return service::ErrNotFound;
    return Error::Wrap(row.error(), "reading the file's record");
  }
  const std::string recorded = row->Text(0);
  auto del = db_->Exec(ctx, "DELETE FROM brand_assets WHERE id = ?", {id});
  if (!del.ok()) return Error::Wrap(del.error(), "removing the file");
  // The settings that named the file name nothing from now on.
  const std::string ids = std::to_string(id);
  const Time now = clock_.Now();
  Error cleared = db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    CORV_ASSIGN_OR_RETURN(store::Settings set,
                          store::LockSettings(tx, {"brand.logo_asset_id", "brand.interface_font_id"}));
    store::SettingValues values;
    // Settings hold ids as text, so the comparison is with the id's text; a setting that names
    // another file is left alone.
    for (const auto& [key, value] : set.values()) {
      if (value == ids) values.emplace_back(key, "");
    }
    return store::SaveSettings(tx, values, now);
  });
  if (cleared) return Error::Wrap(cleared, "clearing the settings that used it");
  // A placeholder cannot stand for a column name, so the name is joined in from this fixed list
  // while the id stays a parameter.
  for (const char* col : {"logo_asset_id", "heading_font_id", "body_font_id"}) {
    auto r =
        db_->Exec(ctx, std::string("UPDATE letterheads SET ") + col + " = NULL WHERE " + col + " = ?", {id});
    if (!r.ok()) return Error::Wrap(r.error(), "clearing the letterheads that used it");
  }
  // The file goes last, after the row and the references. The result of unlink is not looked at,
  // so a file already gone does not fail the deletion.
  if (auto path = InFolder(recorded)) ::unlink(path->c_str());
  return Error();
}

Result<std::string> Branding::FontCSS(const Ctx& ctx) {
  CORV_ASSIGN_OR_RETURN(auto assets, Assets(ctx));
  std::string css = "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n";
  for (const Asset& a : assets) {
    if (a.kind != "font") continue;
    // Font 7 of type font/woff2 becomes a rule for CorvantileFont7 with format('woff2'). Just the
    // id and fixed words go in, not the uploaded file's name.
    css += "@font-face{font-family:'" + a.family + "';src:url('/api/branding/asset/" + std::to_string(a.id) +
           "') format('" + FontFormat(a.mime) + "');font-display:swap;}\n";
  }
  return css;
}

Error Branding::SetLogo(const Ctx& ctx, int64_t asset_id) {
  const Time now = clock_.Now();
  // Setting and default letterhead change in one transaction, so a failure halfway does not leave
  // them with different logos. Letterheads that are not the default keep theirs.
  return db_->InTx(ctx, [&](store::Tx& tx) -> Error {
    Error saved = store::SaveSettings(tx, {{"brand.logo_asset_id", IDString(asset_id)}}, now);
    if (saved) return Error::Wrap(saved, "saving the logo");
    auto r = tx.Exec("UPDATE letterheads SET logo_asset_id = ? WHERE is_default = 1", {asset_id});
    if (!r.ok()) return Error::Wrap(r.error(), "putting the logo on the letterhead");
    return Error();
  });
}

}  // namespace corv::branding
