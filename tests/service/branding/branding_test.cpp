/*
 * Exercises how a clinic's look is stored and read back: its identity, uploaded files, letterheads
 * and the paper a document is printed on. The fixture pairs a SQLite database with a temporary
 * folder, because an uploaded file lives as a row in one and as a file in the other, and many
 * checks compare the two. Uploads come before the saves that refer to them, as an id that names no
 * file is refused. Tests write to the tables directly where they need a state that the service
 * itself would not produce. The tests at the end run on PostgreSQL, where calls go through a
 * context bound to one clinic.
 */
#include "service/branding/branding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "auth/fixture.h"
#include "base/json.h"
#include "base/text.h"
#include "service/branding/images.h"
#include "service/common/errors.h"
#include "store/provision.h"
#include "testkit/testkit.h"

namespace corv::branding {
namespace {

using brandingtest::Size;

// Reads in binary so that images compare byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Gives the complete JSON text, so a comparison also covers the order of the fields and which ones
// are left out.
std::string JSON(const Settings& s) {
  json::Writer w;
  s.WriteJSON(w);
  return w.Take();
}

// The order of the members matters: dir is built from data, and brand from sqlite and dir, so each
// must be declared after what it uses.
class BrandingTest : public ::testing::Test {
 protected:
  authtest::SQLiteDB sqlite;
  testkit::TempDir data;
  std::string dir = data.Join("branding");
  Branding brand{sqlite.db, dir};
  Ctx ctx;

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // upload the caller gets an empty Asset and the test goes on.
  Asset Upload(std::string_view kind, std::string_view name, std::string_view content,
               std::optional<int64_t> staff = std::nullopt) {
    auto a = brand.UploadAsset(ctx, kind, name, staff, content);
    EXPECT_TRUE(a.ok()) << a.error().message();
    return a.ok() ? *a : Asset{};
  }
  // Reads the recorded path from the table. The id must belong to an existing row, as the result
  // is used unchecked.
  std::string PathOf(int64_t id) {
    return sqlite.db->QueryRow(ctx, "SELECT path FROM brand_assets WHERE id = ?", {id})->Text(0);
  }
  // Tells a setting stored as blank from one that has no row, which a plain empty string could not
  // do.
  std::string Setting(const std::string& key) {
    auto r = sqlite.db->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", {key});
    return r.ok() ? r->Text(0) : "<absent>";
  }
  // Relies on the listing putting the default first. When no letterhead is marked default, this is
  // just the first one listed.
  Letterhead Default() {
    auto list = brand.Letterheads(ctx);
    EXPECT_TRUE(list.ok());
    return list->front();
  }
  // Counts in the table itself, so that two defaults, or none, cannot be hidden by the order of
  // the listing.
  int Defaults() {
    return static_cast<int>(
        sqlite.db->QueryRow(ctx, "SELECT COUNT(*) FROM letterheads WHERE is_default = 1")->Int(0));
  }
};

TEST_F(BrandingTest, FreshClinicReadsWithDefaults) {
  auto s = brand.Get(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // The logo and font ids are unset and so do not appear in the text at all; they are not written
  // as null.
  EXPECT_EQ(
      JSON(*s),
      R"({"identity":{"hospitalName":"My Clinic","shortName":"","tagline":"","accent":"teal",)"
      R"("interfaceFont":"mono","creditLine":"Powered by Corvantile · Ombrasen"},"assets":[],)"
      R"("letterheads":[{"id":1,"name":"Default","isDefault":true,"clinicName":"My Clinic","subtitle":"",)"
      R"("registrationNo":"","footerText":"My Clinic","paper":"A5","marginTopMm":12,"preprinted":false,)"
      R"("showDoctorBlock":true,"showSignature":true,"showCreditLine":true}]})");

  // A blank credit line and accent read as their defaults too.
  ASSERT_TRUE(
      sqlite.db
          ->Exec(ctx,
                 "UPDATE settings SET value = '  ' WHERE key IN ('branding.credit_line', 'brand.accent')")
          .ok());
  // The blanks were put in with SQL, so it is the reading side that is shown to replace them here.
  s = brand.Get(ctx);
  EXPECT_EQ(s->identity.credit_line, kDefaultCreditLine);
  EXPECT_EQ(s->identity.accent, "teal");
}

TEST_F(BrandingTest, SaveIdentityTrimsDefaultsAndRenamesTheClinic) {
  // Both files must exist before the save, which checks the ids it is given.
  const int64_t logo = Upload("logo", "logo.png", brandingtest::PNG(10, 10)).id;
  const int64_t font = Upload("font", "face.woff2", "font").id;
  Identity in;
  in.hospital_name = "  Asha Clinic ";
  in.short_name = " Asha ";
  in.tagline = " Care close to home ";
  in.accent = "   ";
  in.logo_asset_id = logo;
  in.interface_font = "noto";
  // The credit line is not taken from the input: it still reads as the default after the save.
  in.credit_line = "ignored";
  ASSERT_FALSE(brand.SaveIdentity(ctx, in));
  auto s = brand.Get(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->identity.hospital_name, "Asha Clinic");
  EXPECT_EQ(s->identity.short_name, "Asha");
  EXPECT_EQ(s->identity.tagline, "Care close to home");
  EXPECT_EQ(s->identity.accent, "teal");
  EXPECT_EQ(s->identity.logo_asset_id, logo);
  EXPECT_FALSE(s->identity.interface_font_id.has_value());
  EXPECT_EQ(s->identity.interface_font, "noto");
  EXPECT_EQ(s->identity.credit_line, kDefaultCreditLine);
  // The name is written in two places, as a display setting and on the clinic's own row. The end
  // of this test depends on that.
  EXPECT_EQ(sqlite.db->QueryRow(ctx, "SELECT name FROM clinic WHERE id = 1")->Text(0), "Asha Clinic");

  // The interface font word, with and without an uploaded font's id.
  struct Case {
    // sent and font_id are the input, stored is the word expected in the settings table. The word
    // uploaded survives only with a real id: a missing id and 0 both turn it into mono, as does an
    // unknown word even when a font is given.
    const char* sent;
    std::optional<int64_t> font_id;
    const char* stored;
  } cases[] = {
      {"system", std::nullopt, "system"},
      {"uploaded", font, "uploaded"},
      {"uploaded", std::nullopt, "mono"},
      {"uploaded", 0, "mono"},
      {"comic", font, "mono"},
      {"", std::nullopt, "mono"},
  };
  for (const Case& c : cases) {
    // Each round starts from an empty Identity, so these saves also blank the hospital name. The
    // last checks of the test build on that.
    Identity id;
    id.interface_font = c.sent;
    id.interface_font_id = c.font_id;
    id.accent = "maroon";
    ASSERT_FALSE(brand.SaveIdentity(ctx, id));
    EXPECT_EQ(Setting("brand.interface_font"), c.stored) << c.sent;
    EXPECT_EQ(Setting("brand.accent"), "maroon");
  }
  // A file that is not the clinic's is not found, and nothing is saved.
  for (auto [logo_id, font_id] :
       {std::pair<std::optional<int64_t>, std::optional<int64_t>>{font + 100, {}}, {{}, font + 100}}) {
    // Each pair has one id that exists nowhere: font is the later of the two uploads, so font +
    // 100 lies beyond both. The rest of the input is valid.
    Identity id;
    id.hospital_name = "Elsewhere";
    id.logo_asset_id = logo_id;
    id.interface_font_id = font_id;
    id.interface_font = "uploaded";
    EXPECT_TRUE(brand.SaveIdentity(ctx, id).Is(service::ErrNotFound));
  }
  // Had one of the refused saves gone through in part, this would read Elsewhere.
  EXPECT_EQ(brand.Get(ctx)->identity.hospital_name, "Asha Clinic");
  // A blank name clears the display name but keeps the clinic's own.
  EXPECT_EQ(Setting("brand.hospital_name"), "");
  // The setting is blank, as just checked, so the name can only come from the clinic's row, where
  // the first save put it.
  EXPECT_EQ(brand.Get(ctx)->identity.hospital_name, "Asha Clinic");
}

TEST_F(BrandingTest, UploadRefusesKindsTypesAndSizes) {
  struct Case {
    // error is the whole message. Where a name has no extension it ends right after the colon and
    // space, and a dot in a folder name, as in dir.v2/logo, does not count as one.
    const char* kind;
    const char* name;
    size_t size;
    const char* error;
  } cases[] = {
      {"banner", "a.png", 10, "that kind of file cannot be used here"},
      {"logo", "logo", 10, "that kind of file cannot be used here: "},
      {"logo", "logo.gif", 10, "that kind of file cannot be used here: .gif"},
      {"logo", "dir.v2/logo", 10, "that kind of file cannot be used here: "},
      {"logo", "Inter.ttf", 10, "that kind of file cannot be used here: a logo must be an image"},
      {"signature", "sig.woff", 10, "that kind of file cannot be used here: a logo must be an image"},
      {"font", "font.png", 10,
       "that kind of file cannot be used here: a font must be .ttf, .otf, .woff or .woff2"},
      {"font", "big.woff2", kMaxUpload + 1, "that file is too large"},
  };
  for (const Case& c : cases) {
    // The content is just a run of x, so these refusals rest on the kind, the name and the size.
    auto a = brand.UploadAsset(ctx, c.kind, c.name, std::nullopt, std::string(c.size, 'x'));
    ASSERT_FALSE(a.ok()) << c.name;
    EXPECT_EQ(a.error().message(), c.error);
    // The one oversized case must give the size error; the others share the error for unusable
    // files.
    EXPECT_TRUE(a.error().Is(c.size > kMaxUpload ? ErrFileTooLarge : ErrUnusableFile));
  }
  // Refused uploads leave no row behind.
  EXPECT_EQ(sqlite.db->QueryRow(ctx, "SELECT COUNT(*) FROM brand_assets")->Int(0), 0);

  // Exactly the limit is stored; the extension is lower-cased for the type.
  Asset font = Upload("font", "Big.WOFF2", std::string(kMaxUpload, 'f'));
  EXPECT_EQ(font.mime, "font/woff2");
  // The limit is inclusive: kMaxUpload bytes are stored, while one byte more was refused above.
  EXPECT_EQ(font.size_bytes, static_cast<int64_t>(kMaxUpload));
  EXPECT_EQ(font.family, "CorvantileFont" + std::to_string(font.id));
  Asset logo = Upload("logo", "LOGO.PNG", brandingtest::PNG(10, 10));
  EXPECT_EQ(logo.mime, "image/png");
  // The name is kept as it was sent, although the stored file gets a lower-case extension.
  EXPECT_EQ(logo.name, "LOGO.PNG");
  EXPECT_EQ(logo.family, "CorvantileFont" + std::to_string(logo.id));  // filled whatever the kind

  // Stored as kind-nanoseconds.ext in the folder, 0644.
  std::string path = PathOf(logo.id);
  EXPECT_EQ(std::filesystem::path(path).parent_path(), std::filesystem::path(dir));
  std::string file = std::filesystem::path(path).filename();
  EXPECT_TRUE(text::HasPrefix(file, "logo-")) << file;
  EXPECT_TRUE(text::HasSuffix(file, ".png")) << file;
  // A present-day time in nanoseconds since 1970 has 19 digits, so the length is 5 + 19 + 4 = 28.
  EXPECT_EQ(file.size(), std::string("logo-").size() + 19 + 4) << file;
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(BrandingTest, LogosAreReducedSignaturesNever) {
  Asset wide = Upload("logo", "wide.png", brandingtest::PNG(2000, 500));
  // The longer side is brought down to 512 and the other follows in proportion: 500 * 512 / 2000 =
  // 128.
  EXPECT_EQ(brandingtest::PNGSize(ReadFile(PathOf(wide.id))), (Size{512, 128}));
  // The recorded size is that of the reduced file, not of the bytes that were sent.
  EXPECT_EQ(wide.size_bytes, static_cast<int64_t>(ReadFile(PathOf(wide.id)).size()));

  Asset square = Upload("logo", "square.jpg", brandingtest::JPEG(600, 600));
  std::string jpeg = ReadFile(PathOf(square.id));
  EXPECT_EQ(square.mime, "image/jpeg");
  EXPECT_EQ(brandingtest::JPEGSize(jpeg), (Size{512, 512}));
  EXPECT_EQ(brandingtest::JPEGFirstQuant(jpeg), 3);  // quality 90
  EXPECT_TRUE(text::HasSuffix(PathOf(square.id), ".jpg"));

  // A large PNG named .webp is reduced and becomes a .png.
  Asset renamed = Upload("logo", "logo.webp", brandingtest::PNG(1024, 1024));
  // The type follows what the content turned out to be, not the name. Both the recorded type and
  // the extension on disk change with it, so that they agree with the bytes.
  EXPECT_EQ(renamed.mime, "image/png");
  EXPECT_TRUE(text::HasSuffix(PathOf(renamed.id), ".png"));
  EXPECT_EQ(brandingtest::PNGSize(ReadFile(PathOf(renamed.id))), (Size{512, 512}));

  // The longer side is exactly 512, so the file is stored as sent, without being decoded and
  // encoded again.
  const std::string small = brandingtest::PNG(512, 100);
  EXPECT_EQ(ReadFile(PathOf(Upload("logo", "small.png", small).id)), small);
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4000' height='10'/>";
  // A vector image has no pixels to reduce; its declared width of 4000 does not matter.
  Asset vector = Upload("logo", "logo.svg", svg);
  EXPECT_EQ(vector.mime, "image/svg+xml");
  EXPECT_EQ(ReadFile(PathOf(vector.id)), svg);
  const std::string big = brandingtest::PNG(2000, 500);
  int64_t doctor = authtest::AddStaff(*sqlite.db, "Dr Rao", "doctor", "1234");
  // This is the same picture size that was reduced as a logo, so the kind alone makes the
  // difference. The staff member has to exist, or the row could not be recorded.
  Asset sig = Upload("signature", "sig.png", big, doctor);
  EXPECT_EQ(ReadFile(PathOf(sig.id)), big);
  EXPECT_EQ(sig.staff_id, doctor);
}

TEST_F(BrandingTest, AFileThatCannotBeRecordedIsRemoved) {
  auto a = brand.UploadAsset(ctx, "signature", "sig.png", 999, "png");  // no staff 999
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(text::HasPrefix(a.error().message(), "recording the file: ")) << a.error().message();
  // The failure comes when the row is written, after the file has been stored, so the upload has
  // to take its file away again. Otherwise the folder would collect files that no row points at.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(BrandingTest, OpenAssetReadsOnlyInsideTheFolder) {
  const std::string png = brandingtest::PNG(8, 8);
  Asset logo = Upload("logo", "logo.png", png);
  auto f = brand.OpenAsset(ctx, logo.id);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->content, png);
  EXPECT_EQ(f->mime, "image/png");
  EXPECT_EQ(f->kind, "logo");

  // This id has no row at all, unlike the cases below, where the row exists and its path is the
  // problem.
  EXPECT_TRUE(brand.OpenAsset(ctx, 4242).error().Is(service::ErrNotFound));

  // A recorded path outside the folder (or climbing out of it) is refused
  // even when the file exists; so is a symbolic link inside it.
  std::string outside = data.Join("secret.txt");
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before it is linked to.
  std::ofstream(outside) << "secret";
  // The link lies in the right folder and has a name like a stored logo, so nothing but being a
  // link can get it refused.
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/logo-1.png").c_str()), 0);
  for (const std::string& path :
       {outside, dir + "/../secret.txt", dir + "/logo-1.png", dir, std::string("")}) {
    // The same row is pointed at each path in turn. Besides the outside paths and the link, the
    // list tries the folder itself and an empty path.
    ASSERT_TRUE(sqlite.db->Exec(ctx, "UPDATE brand_assets SET path = ? WHERE id = ?", {path, logo.id}).ok());
    auto r = brand.OpenAsset(ctx, logo.id);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(r.error().Is(service::ErrNotFound));
    // The answer is the same for all five and names the recorded path, so it does not tell a
    // refused path from a missing file.
    EXPECT_EQ(r.error().message(), "not found: the file is missing from " + path);
  }
  // Removing it leaves the outside file alone.
  ASSERT_TRUE(sqlite.db->Exec(ctx, "UPDATE brand_assets SET path = ? WHERE id = ?", {outside, logo.id}).ok());
  // The removal still succeeds: the row goes, and the file outside the folder is left where it is.
  ASSERT_FALSE(brand.DeleteAsset(ctx, logo.id));
  EXPECT_TRUE(Exists(outside));
}

TEST_F(BrandingTest, DeletingAFileClearsEverythingThatPointsAtIt) {
  Asset logo = Upload("logo", "logo.png", brandingtest::PNG(8, 8));
  Asset font = Upload("font", "Body.ttf", "ttf-bytes");
  // This sets the logo both in the settings and on the default letterhead, which gives the
  // deletion two places to clear.
  ASSERT_FALSE(brand.SetLogo(ctx, logo.id));
  Identity id;
  id.logo_asset_id = logo.id;
  id.interface_font_id = font.id;
  id.interface_font = "uploaded";
  ASSERT_FALSE(brand.SaveIdentity(ctx, id));
  // Read after SetLogo on purpose. Saving a letterhead overwrites all its fields, so a copy taken
  // earlier would wipe the logo id again.
  Letterhead lh = Default();
  lh.heading_font_id = font.id;
  lh.body_font_id = font.id;
  ASSERT_TRUE(brand.SaveLetterhead(ctx, lh).ok());
  // The paths must be read now, because the rows that hold them are gone after the deletion.
  const std::string logo_path = PathOf(logo.id), font_path = PathOf(font.id);

  ASSERT_FALSE(brand.DeleteAsset(ctx, logo.id));
  ASSERT_FALSE(brand.DeleteAsset(ctx, font.id));
  auto s = brand.Get(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->identity.logo_asset_id.has_value());
  EXPECT_FALSE(s->identity.interface_font_id.has_value());
  // Deleting the font clears its id but leaves the word as it was, so a reader can meet uploaded
  // without an id.
  EXPECT_EQ(s->identity.interface_font, "uploaded");
  EXPECT_TRUE(s->assets.empty());
  EXPECT_FALSE(s->letterheads[0].logo_asset_id.has_value());
  EXPECT_FALSE(s->letterheads[0].heading_font_id.has_value());
  EXPECT_FALSE(s->letterheads[0].body_font_id.has_value());
  // The files leave the disk along with their rows.
  EXPECT_FALSE(Exists(logo_path));
  EXPECT_FALSE(Exists(font_path));

  // A second deletion finds no row and says so; it is not treated as already done.
  Error again = brand.DeleteAsset(ctx, logo.id);
  EXPECT_TRUE(again.Is(service::ErrNotFound));
}

TEST_F(BrandingTest, FontStyleSheet) {
  auto css = brand.FontCSS(ctx);
  ASSERT_TRUE(css.ok());
  // With no fonts the sheet is still valid CSS that holds just its opening remark.
  EXPECT_EQ(*css, "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n");

  Asset a = Upload("font", "Head.ttf", "t");
  Upload("logo", "logo.png", brandingtest::PNG(4, 4));
  Asset b = Upload("font", "Body.woff2", "w");
  Asset c = Upload("font", "Old.otf", "o");
  css = brand.FontCSS(ctx);
  ASSERT_TRUE(css.ok());
  // Builds the rule expected for one font. The family and the address both come from the id, so
  // the name of the uploaded file never reaches the sheet.
  auto rule = [](const Asset& f, const char* format) {
    std::string id = std::to_string(f.id);
    return "@font-face{font-family:'CorvantileFont" + id + "';src:url('/api/branding/asset/" + id +
           "') format('" + format + "');font-display:swap;}\n";
  };
  // The rules follow the order of upload, and the logo that was uploaded in between gets none.
  EXPECT_EQ(*css, "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n" +
                      rule(a, "truetype") + rule(b, "woff2") + rule(c, "opentype"));

  // The record lists files by kind, then id; family for fonts only.
  auto s = brand.Get(ctx);
  // There are three fonts and one logo. Sorted by kind, font comes before logo, so the logo is
  // last although it was uploaded second.
  ASSERT_EQ(s->assets.size(), 4u);
  EXPECT_EQ(s->assets[0].id, a.id);
  EXPECT_EQ(s->assets[3].kind, "logo");
  EXPECT_EQ(s->assets[3].family, "");
}

TEST_F(BrandingTest, SetLogoMarksTheSettingAndTheDefaultLetterhead) {
  Asset logo = Upload("logo", "logo.png", brandingtest::PNG(4, 4));
  // A second letterhead that is not the default shows that the logo is not put on all of them.
  Letterhead other;
  other.name = "Plain";
  ASSERT_TRUE(brand.SaveLetterhead(ctx, other).ok());
  ASSERT_FALSE(brand.SetLogo(ctx, logo.id));
  // Settings hold text, so the id is stored as its decimal digits.
  EXPECT_EQ(Setting("brand.logo_asset_id"), std::to_string(logo.id));
  auto list = *brand.Letterheads(ctx);
  EXPECT_EQ(list[0].logo_asset_id, logo.id);
  EXPECT_FALSE(list[1].logo_asset_id.has_value());
}

TEST_F(BrandingTest, SavingLetterheadsAndTheDefault) {
  // Both values need replacing: the blank name becomes Letterhead, and the paper Letter, which is
  // not accepted, becomes A5. Neither causes an error.
  Letterhead blank;
  blank.name = "   ";
  blank.paper = "Letter";
  blank.margin_top_mm = 20;
  auto first = brand.SaveLetterhead(ctx, blank);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto list = *brand.Letterheads(ctx);
  // One is the letterhead that a new clinic starts with, the other is the one just saved.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Default");
  EXPECT_EQ(list[1].name, "Letterhead");
  EXPECT_EQ(list[1].paper, "A5");
  EXPECT_EQ(list[1].id, *first);

  // Marking another default leaves exactly one, listed first.
  Letterhead a4;
  a4.name = "A4 stationery";
  a4.paper = "A4";
  a4.is_default = true;
  a4.preprinted = true;
  // a4 has no id yet, so this inserts a row, and the earlier default loses its mark in the same
  // save.
  auto second = brand.SaveLetterhead(ctx, a4);
  ASSERT_TRUE(second.ok());
  list = *brand.Letterheads(ctx);
  EXPECT_EQ(Defaults(), 1);
  EXPECT_EQ(list[0].id, *second);
  EXPECT_TRUE(list[0].preprinted);
  EXPECT_EQ(list[0].paper, "A4");

  // Saving an existing one answers its id and overwrites every field.
  a4.id = *second;
  a4.subtitle = "12 MG Road · Ph 98450 00000";
  // With the id set, the same call is an update; a second row would have been given another id.
  auto same = brand.SaveLetterhead(ctx, a4);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *second);
  EXPECT_EQ(brand.Letterheads(ctx)->front().subtitle, "12 MG Road · Ph 98450 00000");

  // A negative margin is refused and changes nothing, the other defaults
  // included.
  Letterhead bad = list[1];
  // bad is a stored letterhead that is not the default. Marking it would first mean unmarking the
  // current one, so a save that failed halfway would show as a count of 0.
  bad.is_default = true;
  bad.margin_top_mm = -1;
  ASSERT_TRUE(brand.SaveLetterhead(ctx, bad).error().Is(ErrNegativeMargin));
  EXPECT_EQ(brand.Letterheads(ctx)->front().id, *second);
  EXPECT_EQ(Defaults(), 1);

  // An id that names no letterhead is not found and changes nothing, the
  // default included.
  Letterhead ghost;
  ghost.id = 999;
  ghost.is_default = true;
  // The update would match no row. The current default must still be marked, so its mark cannot be
  // given up before the id is known to exist.
  EXPECT_TRUE(brand.SaveLetterhead(ctx, ghost).error().Is(service::ErrNotFound));
  EXPECT_EQ(brand.Letterheads(ctx)->front().id, *second);
  EXPECT_EQ(Defaults(), 1);

  // Unmarking the only default leaves none.
  a4.is_default = false;
  // This is allowed, so code that reads letterheads must cope with having no default, as the next
  // test shows for Paper.
  ASSERT_TRUE(brand.SaveLetterhead(ctx, a4).ok());
  EXPECT_EQ(Defaults(), 0);
}

TEST_F(BrandingTest, PaperPicksTheLetterheadAndCreditLine) {
  // Zed is saved before Alpha so that order by id and order by name differ; otherwise the fallback
  // by name could not be told from one by id.
  Letterhead zed;
  zed.name = "Zed";
  int64_t zed_id = *brand.SaveLetterhead(ctx, zed);
  Letterhead alpha;
  alpha.name = "Alpha";
  int64_t alpha_id = *brand.SaveLetterhead(ctx, alpha);
  const int64_t default_id = Default().id;

  struct Case {
    int64_t asked;
    int64_t got;
  } cases[] = {{0, default_id}, {zed_id, zed_id}, {alpha_id, alpha_id}, {12345, default_id}};
  for (const Case& c : cases) {
    // Asking for 0 means no choice. An id that matches nothing is handled the same way, with the
    // default and not an error.
    auto p = brand.Paper(ctx, c.asked);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->letterhead.id, c.got) << c.asked;
    EXPECT_EQ(p->credit_line, kDefaultCreditLine);
  }

  // Without a default: the first by name. An inactive one is never picked.
  Letterhead d = Default();
  d.is_default = false;
  ASSERT_TRUE(brand.SaveLetterhead(ctx, d).ok());
  ASSERT_TRUE(sqlite.db->Exec(ctx, "UPDATE letterheads SET active = 0 WHERE id = ?", {zed_id}).ok());
  // Alpha, Default and Zed are left without a default mark, and Alpha comes first by name.
  EXPECT_EQ(brand.Paper(ctx, 0)->letterhead.id, alpha_id);
  // An inactive letterhead is treated like an unknown id, even when it is asked for directly.
  EXPECT_EQ(brand.Paper(ctx, zed_id)->letterhead.id, alpha_id);

  ASSERT_TRUE(
      sqlite.db->Exec(ctx, "UPDATE settings SET value = 'Printed at Asha' WHERE key = 'branding.credit_line'")
          .ok());
  EXPECT_EQ(brand.Paper(ctx, 0)->credit_line, "Printed at Asha");
  ASSERT_TRUE(sqlite.db->Exec(ctx, "DELETE FROM settings WHERE key = 'branding.credit_line'").ok());
  // The first test covered a blank credit line; here the row itself is missing, and the same
  // default is used.
  EXPECT_EQ(brand.Paper(ctx, 0)->credit_line, kDefaultCreditLine);

  // With nothing active there is no fallback left, and this is the one case here in which Paper
  // fails.
  ASSERT_TRUE(sqlite.db->Exec(ctx, "UPDATE letterheads SET active = 0").ok());
  auto none = brand.Paper(ctx, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(service::ErrNotFound));
  EXPECT_EQ(none.error().message(), "not found: no letterhead is set up");
}

TEST_F(BrandingTest, SignatureOfTakesTheNewest) {
  int64_t rao = authtest::AddStaff(*sqlite.db, "Dr Rao", "doctor", "1234");
  int64_t iyer = authtest::AddStaff(*sqlite.db, "Dr Iyer", "doctor", "1234");
  Upload("signature", "old.png", "a", rao);
  Asset newer = Upload("signature", "new.png", "b", rao);
  Upload("logo", "logo.png", "c", iyer);  // not a signature
  // Both files belong to the same doctor and both stay stored; the one uploaded later is used.
  EXPECT_EQ(brand.SignatureOf(ctx, rao), newer.id);
  EXPECT_FALSE(brand.SignatureOf(ctx, iyer).has_value());
}

TEST(BrandingIDs, OptionalIDAndIDString) {
  EXPECT_EQ(OptionalID(" 42 "), 42);
  EXPECT_EQ(OptionalID("+7"), 7);
  // Zero and negative numbers are not ids. The last text has twenty digits, more than a 64-bit
  // integer can hold, and counts as no id instead of wrapping round.
  for (const char* bad : {"", "0", "-3", "4.0", "12a", "99999999999999999999"}) {
    EXPECT_FALSE(OptionalID(bad).has_value()) << bad;
  }
  EXPECT_EQ(IDString(std::nullopt), "");
  // Zero is written as blank, like no id at all, which matches how OptionalID reads both.
  EXPECT_EQ(IDString(0), "");
  EXPECT_EQ(IDString(31), "31");
  // A dot counts only in the last part of the path, and of several extensions the last is taken,
  // in lower case and with its dot.
  EXPECT_EQ(Extension("a/b.c/logo"), "");
  EXPECT_EQ(Extension("x.tar.GZ"), ".gz");
}

// The main path on the hosted database: a clinic made by sign-up, its
// identity, a scaled logo applied to its letterhead, letterheads and paper,
// all under the clinic's binding; another clinic sees none of it.
TEST(BrandingPostgres, MainPathUnderTheClinicBinding) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  Ctx root;
  auto asha = store::postgres::Register(root, *pg.db, "Asha Clinic", "Meera", "meera@asha.test", "");
  ASSERT_TRUE(asha.ok()) << asha.error().message();
  auto other = store::postgres::Register(root, *pg.db, "Other Clinic", "Ravi", "ravi@other.test", "");
  ASSERT_TRUE(other.ok()) << other.error().message();
  testkit::TempDir data;
  Branding brand(pg.db, data.Join("branding"));

  // What is read and written through this context belongs to the clinic it was bound to, until
  // release is called.
  auto bound = pg.db->Bind(root, asha->clinic_id);
  ASSERT_TRUE(bound.ok());
  // A reference into bound, so it is used only while bound is held.
  const Ctx& ctx = bound->ctx;
  auto s = brand.Get(ctx);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->identity.hospital_name, "Asha Clinic");
  EXPECT_EQ(s->identity.accent, "teal");
  EXPECT_EQ(s->identity.credit_line, kDefaultCreditLine);
  ASSERT_EQ(s->letterheads.size(), 1u);
  EXPECT_TRUE(s->letterheads[0].is_default);

  // Starts from the identity just read, because a save writes all its fields and an empty one
  // would blank the name.
  Identity id = s->identity;
  id.short_name = "Asha";
  id.accent = "forest";
  ASSERT_FALSE(brand.SaveIdentity(ctx, id));
  auto logo = brand.UploadAsset(ctx, "logo", "logo.png", std::nullopt, brandingtest::PNG(2000, 500));
  ASSERT_TRUE(logo.ok()) << logo.error().message();
  // Done while the clinic has a single letterhead, so the logo lands on that one and not on the A4
  // paper saved later.
  ASSERT_FALSE(brand.SetLogo(ctx, logo->id));
  auto file = brand.OpenAsset(ctx, logo->id);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(brandingtest::PNGSize(file->content), (Size{512, 128}));
  auto font = brand.UploadAsset(ctx, "font", "Body.woff", std::nullopt, "woff");
  ASSERT_TRUE(font.ok());
  // Covers woff, the one accepted font type that the SQLite test of the style sheet leaves out.
  EXPECT_NE(brand.FontCSS(ctx)->find("format('woff')"), std::string::npos);

  Letterhead a4;
  a4.name = "A4";
  a4.paper = "A4";
  a4.is_default = true;
  a4.margin_top_mm = 30;
  auto lh = brand.SaveLetterhead(ctx, a4);
  ASSERT_TRUE(lh.ok()) << lh.error().message();
  Letterhead bad = a4;
  bad.id = *lh;
  bad.margin_top_mm = -2;
  // The checks below still find a margin of 30, so the refused save left the stored letterhead
  // alone.
  EXPECT_FALSE(brand.SaveLetterhead(ctx, bad).ok());

  s = brand.Get(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->identity.short_name, "Asha");
  EXPECT_EQ(s->identity.accent, "forest");
  EXPECT_EQ(s->identity.logo_asset_id, logo->id);
  ASSERT_EQ(s->letterheads.size(), 2u);
  EXPECT_EQ(s->letterheads[0].id, *lh);
  EXPECT_EQ(s->letterheads[0].margin_top_mm, 30);
  EXPECT_FALSE(s->letterheads[1].is_default);
  // The first letterhead has lost the default mark to A4 but keeps the logo it was given before.
  EXPECT_EQ(s->letterheads[1].logo_asset_id, logo->id);
  auto paper = brand.Paper(ctx, 0);
  ASSERT_TRUE(paper.ok());
  EXPECT_EQ(paper->letterhead.id, *lh);
  bound->release();

  auto theirs = pg.db->Bind(root, other->clinic_id);
  ASSERT_TRUE(theirs.ok());
  // The id is real, but it belongs to the first clinic. The other one gets the same answer as for
  // an id that does not exist, for reading and for deleting.
  EXPECT_TRUE(brand.OpenAsset(theirs->ctx, logo->id).error().Is(service::ErrNotFound));
  EXPECT_TRUE(brand.DeleteAsset(theirs->ctx, logo->id).Is(service::ErrNotFound));
  auto their_s = brand.Get(theirs->ctx);
  ASSERT_TRUE(their_s.ok());
  EXPECT_EQ(their_s->identity.hospital_name, "Other Clinic");
  EXPECT_TRUE(their_s->assets.empty());
  // Neither the logo setting nor the files of the first clinic show through.
  EXPECT_FALSE(their_s->identity.logo_asset_id.has_value());
  theirs->release();
}

// Letterheads marked default at the same moment on the hosted database
// still leave exactly one default.
TEST(BrandingPostgres, ConcurrentDefaultsLeaveOne) {
  CORV_REQUIRE_POSTGRES();
  authtest::PostgresDB pg;
  Ctx root;
  auto clinic = store::postgres::Register(root, *pg.db, "Asha Clinic", "Meera", "meera@asha.test", "");
  ASSERT_TRUE(clinic.ok()) << clinic.error().message();
  testkit::TempDir data;
  Branding brand(pg.db, data.Join("branding"));
  auto bound = pg.db->Bind(root, clinic->clinic_id);
  ASSERT_TRUE(bound.ok());

  constexpr int kWriters = 6;
  // The letterheads are first stored unmarked. The mark is then set in memory alone, so in the
  // rounds below each writer updates its own row and claims to be the default.
  std::vector<Letterhead> heads(kWriters);
  for (int i = 0; i < kWriters; i++) {
    heads[i].name = "Paper " + std::to_string(i);
    auto id = brand.SaveLetterhead(bound->ctx, heads[i]);
    ASSERT_TRUE(id.ok()) << id.error().message();
    heads[i].id = *id;
    heads[i].is_default = true;
  }
  // Reads through the main thread's own binding, apart from those the writers open.
  auto defaults = [&] {
    return pg.db->QueryRow(bound->ctx, "SELECT COUNT(*) FROM letterheads WHERE is_default = 1")->Int(0);
  };
  for (int round = 0; round < 20; round++) {
    // A latch can be used once, so each round needs a new one.
    std::latch start(kWriters);
    std::vector<std::thread> writers;
    // Each writer stores into its own slot, so the vector needs no lock; it is read after all of
    // them have been joined.
    std::vector<Error> errs(kWriters);
    for (int i = 0; i < kWriters; i++) {
      writers.emplace_back([&, i] {
        auto mine = pg.db->Bind(root, clinic->clinic_id);
        if (!mine.ok()) {
          errs[i] = mine.error();
          // A writer that cannot bind must still be counted. Otherwise the other five would wait
          // at the latch for good and the join would never return.
          start.count_down();
          return;
        }
        // Holds each writer until all six are bound, so that the saves start as close together as
        // possible.
        start.arrive_and_wait();
        errs[i] = brand.SaveLetterhead(mine->ctx, heads[i]).error();
        mine->release();
      });
    }
    // Joining comes before the assertions: a failed one leaves the test, and destroying a thread
    // that has not been joined ends the whole program.
    for (auto& w : writers) w.join();
    for (const Error& e : errs) ASSERT_FALSE(e) << e.message();
    // How the writers overlap differs from run to run, so the check is repeated over 20 rounds.
    // Which letterhead wins is left open; there just has to be one.
    ASSERT_EQ(defaults(), 1) << "round " << round;
  }
  bound->release();
}

}  // namespace
}  // namespace corv::branding
