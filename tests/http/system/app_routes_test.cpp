// The installable app's manifest, icons and certificate: the drawing on its
// own, then the four routes through the real router and edge on 127.0.0.1
// over a migrated SQLite file and a branding folder of the test's own.
#include "http/system/app_handlers.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

#include "auth/fixture.h"
#include "auth/service.h"
#include "base/json.h"
#include "base/log.h"
#include "service/branding/branding.h"
#include "service/branding/image.h"
#include "service/branding/images.h"
#include "http/client.h"
#include "http/route_fixture.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using branding::Image;
using testhttp::Reply;

// Takes a straight colour and stores it premultiplied: 255 at alpha 128 becomes 255 * 128 / 255 =
// 128. At the default alpha of 255 the channels are stored unchanged.
Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Image img;
  img.width = w;
  img.height = h;
  // Widening the first factor makes the whole product size_t, so it isn't computed in int.
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    // premultiplied
    img.rgba[i] = static_cast<uint8_t>(r * a / 255);
    img.rgba[i + 1] = static_cast<uint8_t>(g * a / 255);
    img.rgba[i + 2] = static_cast<uint8_t>(b * a / 255);
    img.rgba[i + 3] = a;
  }
  return img;
}

// Drops alpha, so comparisons cover colour alone. The channels become ints, which gtest prints as
// numbers on a mismatch.
std::array<int, 3> Px(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return {p[0], p[1], p[2]};
}

// The same colour as #0d7a72, the fallback accent: 0x0d = 13, 0x7a = 122, 0x72 = 114.
constexpr std::array<int, 3> kTealPx{13, 122, 114};
constexpr std::array<int, 3> kWhite{255, 255, 255};

// ParseHex wants exactly six hex digits after at most one '#', in either case. Other input falls
// back to teal: the three-digit form isn't expanded, and "##123456" still has seven characters
// once one '#' is gone.
TEST(AppIcons, ColoursAndNames) {
  struct {
    const char* in;
    std::array<int, 3> want;
  } hex[] = {{"#4338ca", {0x43, 0x38, 0xca}}, {"9f1239", {0x9f, 0x12, 0x39}}, {"#FFFFFF", {255, 255, 255}},
             {"#fff", {13, 122, 114}},        {"#12345g", {13, 122, 114}},    {"", {13, 122, 114}},
             {"##123456", {13, 122, 114}}};
  for (const auto& c : hex) {
    Rgb got = ParseHex(c.in);
    EXPECT_EQ((std::array<int, 3>{got.r, got.g, got.b}), c.want) << c.in;
  }
  EXPECT_EQ(AccentColour("indigo"), "#4338ca");
  EXPECT_EQ(AccentColour("forest"), "#166534");
  // An unknown or empty accent name gives teal.
  EXPECT_EQ(AccentColour("ochre"), "#0d7a72");
  EXPECT_EQ(AccentColour(""), "#0d7a72");

  struct {
    const char* hospital;
    const char* short_name;
    const char* name;
    // The short name is cut to 14 bytes, then trailing spaces go. "Ortho Care    Plus" is cut
    // after its fourth space and ends as "Ortho Care". An empty short name is taken from the
    // hospital name.
    const char* want_short;
  } names[] = {
      {"Lakeview Family Health Centre", "", "Lakeview Family Health Centre", "Lakeview Famil"},
      {"Lakeview", "Ortho Care    Plus", "Lakeview", "Ortho Care"},
      {"", "", "Corvantile", "Corvantile"},
      {"Asha Clinic", "Asha", "Asha Clinic", "Asha"},
      {"Exactly 14 byt", "", "Exactly 14 byt", "Exactly 14 byt"},
  };
  for (const auto& c : names) {
    // A fresh struct for each row keeps one row's names out of the next; the row with two empty
    // strings expects the default names.
    PwaBranding b;
    NameApp(b, c.hospital, c.short_name);
    EXPECT_EQ(b.name, c.name);
    EXPECT_EQ(b.short_name, c.want_short) << c.hospital;
  }
}

// Compares the whole text byte for byte, so key order, spacing and the final newline all count.
// The flag adds a fourth icon entry that points at the SVG logo.
TEST(AppIcons, ManifestText) {
  PwaBranding b;
  EXPECT_EQ(
      ManifestText(b, false),
      R"({"background_color":"#eef1f1","description":"Clinic management, offline and on this clinic's own network.",)"
      R"("display":"standalone","icons":[)"
      R"({"purpose":"any","sizes":"192x192","src":"/icon-192.png","type":"image/png"},)"
      R"({"purpose":"any","sizes":"512x512","src":"/icon-512.png","type":"image/png"},)"
      R"({"purpose":"maskable","sizes":"512x512","src":"/icon-512.png?maskable=1","type":"image/png"}],)"
      R"("name":"Corvantile","orientation":"any","scope":"/","short_name":"Corvantile","start_url":"/",)"
      R"("theme_color":"#0d7a72"})"
      "\n");

  // A short name cut inside a character writes U+FFFD; markup is escaped.
  NameApp(b, "Sri <Ganesh> & Co", "ஸ்ரீ கணேஷ் கிளினிக்");
  b.logo_asset_id = 7;
  std::string m = ManifestText(b, true);
  EXPECT_NE(m.find(R"("name":"Sri \u003cGanesh\u003e \u0026 Co")"), std::string::npos) << m;
  EXPECT_NE(m.find(R"("short_name":"ஸ்ரீ \ufffd")"), std::string::npos) << m;
  // The closing bracket in the expected text pins the SVG entry as the last icon.
  EXPECT_NE(
      m.find(R"({"purpose":"any","sizes":"any","src":"/api/branding/asset/7","type":"image/svg+xml"}])"),
      std::string::npos)
      << m;
}

// A null logo draws the plus. The inset is size / 8 for a plain icon and size / 4 for a maskable
// one. The thicknesses equal twice a tenth of the inner side, rounded down before doubling: for
// 192 maskable the side is 96, so 2 * 9 = 18.
TEST(AppIcons, WhitePlusGeometry) {
  struct {
    int size;
    bool maskable;
    int inset;
    int thickness;
  } cases[] = {{192, false, 24, 28}, {192, true, 48, 18}, {512, false, 64, 76}, {512, true, 128, 50}};
  for (const auto& c : cases) {
    Image icon = DrawIcon(c.size, c.maskable, Rgb{13, 122, 114}, nullptr);
    const int mid = c.size / 2;
    // The horizontal bar runs across the inner square only.
    EXPECT_EQ(Px(icon, c.inset, mid), kWhite) << c.size;
    // The inner square is half open, from inset up to but not including size - inset: on the plain
    // 192 icon, columns 24 to 167 are white and 23 and 168 are background.
    EXPECT_EQ(Px(icon, c.inset - 1, mid), kTealPx) << c.size;
    EXPECT_EQ(Px(icon, c.size - c.inset - 1, mid), kWhite) << c.size;
    EXPECT_EQ(Px(icon, c.size - c.inset, mid), kTealPx) << c.size;
    // Its thickness, counted down the column left of the vertical bar.
    int white = 0;
    for (int y = 0; y < c.size; ++y) white += Px(icon, c.inset + 1, y) == kWhite;
    EXPECT_EQ(white, c.thickness) << c.size << (c.maskable ? " maskable" : "");
    EXPECT_EQ(Px(icon, 0, 0), kTealPx);
  }
}

TEST(AppIcons, LogoFittedIntoTheInnerSquare) {
  // A 1000 x 500 logo on the plain 192 icon: drawn 144 x 72 at (24, 60).
  Image wide = Solid(1000, 500, 200, 30, 40);
  Image icon = DrawIcon(192, false, Rgb{13, 122, 114}, &wide);
  // Opposite corners of the drawn logo: 24 + 144 - 1 = 167 and 60 + 72 - 1 = 131.
  EXPECT_EQ(Px(icon, 24, 60), (std::array<int, 3>{200, 30, 40}));
  EXPECT_EQ(Px(icon, 167, 131), (std::array<int, 3>{200, 30, 40}));
  // One pixel beyond the logo on the left, top, right and bottom, where the background must
  // remain.
  EXPECT_EQ(Px(icon, 23, 60), kTealPx);
  EXPECT_EQ(Px(icon, 24, 59), kTealPx);
  EXPECT_EQ(Px(icon, 168, 131), kTealPx);
  EXPECT_EQ(Px(icon, 24, 132), kTealPx);

  // A 1 x 1 logo fills the whole inner square; half-transparent blends.
  Image dot = Solid(1, 1, 250, 250, 0);
  Image filled = DrawIcon(512, true, Rgb{0, 0, 0}, &dot);
  // The maskable 512 icon has inset 128 and inner side 256, so the single pixel is stretched over
  // 128 to 383 both ways.
  EXPECT_EQ(Px(filled, 128, 128), (std::array<int, 3>{250, 250, 0}));
  EXPECT_EQ(Px(filled, 383, 383), (std::array<int, 3>{250, 250, 0}));
  EXPECT_EQ(Px(filled, 127, 128), (std::array<int, 3>{0, 0, 0}));
  Image clear = Solid(2, 2, 255, 255, 255, 0);
  EXPECT_EQ(Px(DrawIcon(192, false, Rgb{13, 122, 114}, &clear), 96, 96), kTealPx);
  Image half = Solid(2, 2, 255, 255, 255, 128);
  // White at alpha 128 is stored as 128, and black beneath adds nothing. The tolerance of 1 leaves
  // room for rounding.
  std::array<int, 3> mixed = Px(DrawIcon(192, false, Rgb{0, 0, 0}, &half), 96, 96);
  EXPECT_NEAR(mixed[0], 128, 1);

  // Bilinear sampling between two columns.
  Image two = Solid(2, 1, 0, 0, 0);
  // Sets all four bytes of the right pixel, alpha included, so no channel exceeds its alpha, as
  // premultiplied data requires.
  std::fill_n(two.At(1, 0), 4, uint8_t{200});
  uint8_t out[4];
  // Whole coordinates fall on pixels, so x = 0.5 weighs both columns equally: (0 + 200) / 2 = 100.
  SampleLogo(two, 0.5, 0.0, out);
  EXPECT_EQ(out[0], 100);
  SampleLogo(two, 1.75, 0.9, out);  // the right column clamps to the last
  EXPECT_EQ(out[0], 200);
}

// Runs the routes over a database and folder made for the test. The test and the server share one
// Branding object, so an identity saved here shows in the next reply.
class AppRoutesTest : public routetest::RouteTest<> {
 protected:
  void SetUp() override {
    brand = std::make_shared<branding::Branding>(sqlite.db, data.Join("branding"));
    Deps d;
    d.config.edition = config::Edition::Offline;
    d.config.data_dir = data.path();
    d.db = sqlite.db;
    d.auth = std::make_shared<auth::Service>(sqlite.db, Logger::Discard());
    d.branding = brand;
    d.logger = Logger::Discard();
    // A fatal failure inside Serve would return from Serve alone; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
  }

  Reply Get(const std::string& path) { return testhttp::Fetch(port(), "GET", path); }
  // Uses EXPECT because gtest's ASSERT macros need a void function. If parsing fails, the caller
  // gets an empty value and the failure is already recorded.
  json::Value Manifest() {
    Reply r = Get("/manifest.webmanifest");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/manifest+json; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    auto v = json::Value::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  }
  // Decodes the served PNG so tests can check pixels, and returns an empty image if decoding
  // fails. The max-age is one day, 24 * 3600 seconds.
  Image Icon(const std::string& path) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=86400");
    auto img = branding::DecodeImage(r.body);
    EXPECT_TRUE(img.ok()) << path;
    return img.ok() ? *img : Image();
  }
  // Replaces the accent and logo under a fixed hospital name; nullopt means no logo.
  // SaveIdentity's result tests true on an error.
  void Identity(const std::string& accent, std::optional<int64_t> logo) {
    branding::Identity id;
    id.hospital_name = "Lakeview Family Health Centre";
    id.accent = accent;
    id.logo_asset_id = logo;
    ASSERT_FALSE(brand->SaveIdentity(Ctx(), id));
  }

  authtest::SQLiteDB sqlite;
  testkit::TempDir data;
  std::shared_ptr<branding::Branding> brand;
};

// The server is already running when the identity is saved, so the routes have to pick up branding
// without a restart.
TEST_F(AppRoutesTest, ManifestAndIconsFollowTheBranding) {
  Identity("indigo", std::nullopt);
  json::Value m = Manifest();
  EXPECT_EQ(m.Find("name")->text(), "Lakeview Family Health Centre");
  EXPECT_EQ(m.Find("short_name")->text(), "Lakeview Famil");
  EXPECT_EQ(m.Find("theme_color")->text(), "#4338ca");
  EXPECT_EQ(m.Find("icons")->items().size(), 3u);

  Image small = Icon("/icon-192.png");
  EXPECT_EQ(small.width, 192);
  EXPECT_EQ(Px(small, 0, 0), (std::array<int, 3>{0x43, 0x38, 0xca}));
  EXPECT_EQ(Px(small, 96, 96), kWhite);
  Image big = Icon("/icon-512.png");
  EXPECT_EQ(big.width, 512);
  EXPECT_EQ(Px(big, 0, 0), (std::array<int, 3>{0x43, 0x38, 0xca}));
  // The maskable 192 icon has the wider inset although no manifest asks for it.
  Image masked = Icon("/icon-192.png?maskable=1");
  // Column 30 lies between the two insets, 24 and 48: background on the maskable icon, but part of
  // the bar on the plain one.
  EXPECT_EQ(Px(masked, 30, 96), (std::array<int, 3>{0x43, 0x38, 0xca}));
  EXPECT_EQ(Px(Icon("/icon-192.png"), 30, 96), kWhite);
}

TEST_F(AppRoutesTest, IconsAreDrawnOncePerLogoAndColour) {
  auto red = brand->UploadAsset(Ctx(), "logo", "red.png", std::nullopt, brandingtest::PNG(64, 64));
  ASSERT_TRUE(red.ok()) << red.error().message();
  Identity("teal", red->id);
  // Keeps the raw bytes, so the later request can be compared exactly rather than by a few pixels.
  const std::string first = Get("/icon-512.png").body;
  auto drawn = branding::DecodeImage(first);
  ASSERT_TRUE(drawn.ok()) << drawn.error().message();
  // The plus would be white at the centre, so another colour there shows that the logo was drawn.
  EXPECT_NE(Px(*drawn, 256, 256), kWhite);

  // Served from memory: the logo's file is no longer read.
  std::filesystem::remove_all(data.Join("branding"));
  EXPECT_EQ(Get("/icon-512.png").body, first);

  // A new colour or a new logo draws again (the logo's file is gone now:
  // the plus).
  Identity("indigo", red->id);
  Image indigo = Icon("/icon-512.png");
  EXPECT_EQ(Px(indigo, 0, 0), (std::array<int, 3>{0x43, 0x38, 0xca}));
  EXPECT_EQ(Px(indigo, 256, 256), kWhite);
  Identity("indigo", std::nullopt);
  EXPECT_EQ(Px(Icon("/icon-512.png"), 256, 256), kWhite);
}

TEST_F(AppRoutesTest, RasterAndSvgLogos) {
  auto png = brand->UploadAsset(Ctx(), "logo", "logo.png", std::nullopt, brandingtest::PNG(64, 64));
  ASSERT_TRUE(png.ok()) << png.error().message();
  Identity("teal", png->id);
  // A raster logo adds no manifest entry; it appears inside the PNG icons instead.
  EXPECT_EQ(Manifest().Find("icons")->items().size(), 3u);
  Image icon = Icon("/icon-512.png");
  EXPECT_NE(Px(icon, 256, 256), kWhite);
  EXPECT_NE(Px(icon, 256, 256), kTealPx);
  // Column 63 is just outside the inset of 64, so the logo stays within the inner square.
  EXPECT_EQ(Px(icon, 63, 256), kTealPx);

  auto svg = brand->UploadAsset(Ctx(), "logo", "logo.svg", std::nullopt,
                                R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>)");
  ASSERT_TRUE(svg.ok()) << svg.error().message();
  Identity("teal", svg->id);
  json::Value m = Manifest();
  // Must stop the test on a wrong count, since the next line indexes the fourth item. That
  // reference points into m, which therefore has to be a named value.
  ASSERT_EQ(m.Find("icons")->items().size(), 4u);
  const json::Value& fourth = m.Find("icons")->items()[3];
  EXPECT_EQ(fourth.Find("src")->text(), "/api/branding/asset/" + std::to_string(svg->id));
  EXPECT_EQ(fourth.Find("type")->text(), "image/svg+xml");
  // An SVG logo isn't drawn into the PNG icons; they show the plus, and the manifest links to the
  // SVG itself.
  EXPECT_EQ(Px(Icon("/icon-192.png"), 96, 96), kWhite);

  // A logo whose file is gone draws the plus too.
  std::filesystem::remove_all(data.Join("branding"));
  Identity("teal", png->id);
  // The 192 size wasn't requested with this logo earlier, so it has to be drawn now, without the
  // file.
  EXPECT_EQ(Px(Icon("/icon-192.png"), 96, 96), kWhite);
}

// The certificate is looked up on request: the same running server answers 404 first and 200 once
// the file exists.
TEST_F(AppRoutesTest, ClinicCertificate) {
  Reply none = Get("/corvantile-ca.crt");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body,
            "{\"error\":\"This clinic is not serving a secure address, so there is no certificate to "
            "install.\"}\n");

  // An ofstream doesn't create missing folders, so this has to come first.
  std::filesystem::create_directories(data.Join("tls"));
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // request. Binary mode keeps the newlines as they are, and the length matches pem.size().
  std::ofstream(data.Join("tls/clinic-ca.crt"), std::ios::binary) << pem;
  Reply r = Get("/corvantile-ca.crt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/x-x509-ca-cert");
  // The download name differs from both the route and the file's name on disk.
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"corvantile-clinic-ca.crt\"");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(pem.size()));
  EXPECT_EQ(r.body, pem);
}

// Nothing in this fixture signs in, so the 200 shows that the icon needs no session.
TEST_F(AppRoutesTest, GetOnlyAndNoSession) {
  Reply post = testhttp::Fetch(port(), "POST", "/manifest.webmanifest");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(Get("/icon-192.png").status, 200);
}

}  // namespace
}  // namespace corv::http
