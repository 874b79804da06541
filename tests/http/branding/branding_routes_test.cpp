// The branding routes through the real router and edge on 127.0.0.1, over
// a migrated SQLite file and a branding folder of the test's own.
#include "http/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "auth/fixture.h"
#include "auth/service.h"
#include "auth/setup.h"
#include "base/json.h"
#include "base/log.h"
#include "service/branding/branding.h"
#include "service/branding/image.h"
#include "service/branding/images.h"
#include "http/client.h"
#include "http/route_fixture.h"
#include "http/security.h"
#include "testkit/testkit.h"

namespace corv::http {
namespace {

using brandingtest::Size;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::kBoundary;
using routetest::Parse;
using routetest::Part;
using testhttp::HeaderList;
using testhttp::Reply;

// Writes the parts with the shared boundary kBoundary, so whoever posts the result must name that
// same boundary in the Content-Type, as Upload does.
std::string Form(const std::vector<Part>& parts) { return routetest::MultipartBody(parts); }

// One answer covers several refusals: an unknown kind, an extension that does not fit the kind,
// and at set-up any kind but a logo.
constexpr const char* kUnusable =
    "Use a PNG, JPG or SVG for a logo, or a TTF, OTF, WOFF or WOFF2 for a font.";
constexpr const char* kTooLarge = "That file is too large. Keep logos and fonts under 8 MB.";
// Also the answer to a signature asked for without a session, so a stranger cannot tell a hidden
// file from one that never existed.
constexpr const char* kGone = "That file is no longer on this computer.";
// The whole style sheet while no font is uploaded, and its first line afterwards. The tests
// compare it byte for byte, newline included.
constexpr const char* kCSSHead = "/* Fonts uploaded to this clinic. Served locally; nothing is fetched. */\n";

// Runs each test against an offline-edition server with a database and folder of its own. Tests
// that need another server start a second router from DepsOf, which shares the same database,
// sessions and branding files.
class BrandingRoutesTest : public routetest::RouteTest<> {
 protected:
  // The services these routes reach, for a server of the given edition.
  Deps DepsOf(config::Edition edition) {
    // auth and brand must exist before this is called, since it copies their pointers. Setup alone
    // is made anew for each server, over the same database.
    Deps d;
    d.config.edition = edition;
    d.config.data_dir = data.path();
    d.db = sqlite.db;
    d.auth = auth;
    d.setup = std::make_shared<auth::Setup>(sqlite.db, auth, data.path());
    d.branding = brand;
    d.logger = Logger::Discard();
    return d;
  }

  void SetUp() override {
    // These two come before DepsOf, which would otherwise hand the server null services.
    auth = std::make_shared<auth::Service>(sqlite.db, Logger::Discard());
    brand = std::make_shared<branding::Branding>(sqlite.db, data.Join("branding"));
    // A fatal failure inside Serve returns only from Serve; this wrapper ends SetUp too, so nobody
    // signs in for a server that did not start.
    ASSERT_NO_FATAL_FAILURE(Serve(DepsOf(config::Edition::Offline)));

    owner = SignIn(authtest::AddStaff(*sqlite.db, "Olga Owner", "owner", "1234"));
    doctor_id = authtest::AddStaff(*sqlite.db, "Dr Rao", "doctor", "1234");
    doctor = SignIn(doctor_id);
  }

  // Signs in through the service, not over HTTP; the server accepts the token because it holds the
  // same auth object. Answers a ready Cookie value, name=token. After a failure it answers "",
  // which Do sends as no session at all, so later checks would run as a stranger.
  std::string SignIn(int64_t staff_id) {
    auto s = auth->SignIn(Ctx(), staff_id, "1234", "test", "127.0.0.1");
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::string(kSessionCookie) + "=" + s->token : "";
  }

  Reply Do(const std::string& method, const std::string& path, const std::string& cookie = "",
           const std::string& body = "", const std::string& type = "application/json") {
    // An empty cookie or body leaves its header out altogether, so "no session" here means no
    // Cookie header rather than an empty one.
    HeaderList h;
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    if (!body.empty()) h.push_back({"Content-Type", type});
    return testhttp::Fetch(port(), method, path, h, body);
  }
  Reply Upload(const std::string& path, const std::vector<Part>& parts, const std::string& cookie) {
    return Do("POST", path, cookie, Form(parts), std::string("multipart/form-data; boundary=") + kBoundary);
  }
  // Uploads through the owner's route and answers the new asset's id.
  int64_t UploadOK(const std::string& kind, const std::string& name, const std::string& content,
                   const std::string& staff = "") {
    // A part is field name, content, file name; an empty file name makes it a plain form field.
    // staffId is sent only when given, as a signature needs it to say whose it is.
    std::vector<Part> parts = {{"kind", kind, ""}, {"file", content, name}};
    if (!staff.empty()) parts.push_back({"staffId", staff, ""});
    Reply r = Upload("/api/branding/assets", parts, owner);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros work only in functions that return
    // void.
    EXPECT_EQ(r.status, 200) << r.body;
    return IntAt(Parse(r.body), "id");
  }
  // Answers a whole parsed document by value. A caller that keeps a piece of it past the statement
  // must copy that piece, since the temporary dies at the semicolon.
  json::Value Branding(const std::string& cookie = "") {
    return Parse(Do("GET", "/api/branding", cookie).body);
  }

  authtest::SQLiteDB sqlite;
  testkit::TempDir data;
  std::shared_ptr<auth::Service> auth;
  std::shared_ptr<branding::Branding> brand;
  // Cookie values ready for Do, not staff ids; doctor_id is the staff row itself.
  std::string owner, doctor;
  int64_t doctor_id = 0;
};

TEST_F(BrandingRoutesTest, IdentitySavedAndReadBackWithoutASession) {
  Reply r = Do("POST", "/api/branding/identity", owner,
               R"({"hospitalName":" Asha Clinic ","shortName":"Asha","tagline":"Near you","accent":"indigo",)"
               R"("interfaceFont":"noto","creditLine":"ignored"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  Reply got = Do("GET", "/api/branding");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
  json::Value v = Parse(got.body);
  const json::Value* id = v.Find("identity");
  ASSERT_TRUE(id);
  // Sent as " Asha Clinic ", so the outer spaces are dropped on saving.
  EXPECT_EQ(id->Find("hospitalName")->text(), "Asha Clinic");
  EXPECT_EQ(id->Find("shortName")->text(), "Asha");
  EXPECT_EQ(id->Find("accent")->text(), "indigo");
  EXPECT_EQ(id->Find("interfaceFont")->text(), "noto");
  // The request sent "ignored" and the default comes back: this route does not take the credit
  // line from the body.
  EXPECT_EQ(id->Find("creditLine")->text(), branding::kDefaultCreditLine);
  // A new clinic already has one letterhead; the letterhead test relies on its id being 1.
  EXPECT_EQ(v.Find("letterheads")->items().size(), 1u);

  // Valid JSON, but a list where an object is wanted, gets the same answer as text that cannot be
  // read.
  EXPECT_EQ(ErrorOf(Do("POST", "/api/branding/identity", owner, "[1,2]")), "That could not be read.");
  // No session is 401; a session whose role may not do this is 403.
  EXPECT_EQ(Do("POST", "/api/branding/identity", "", "{}").status, 401);
  EXPECT_EQ(Do("POST", "/api/branding/identity", doctor, "{}").status, 403);
}

TEST_F(BrandingRoutesTest, UploadRefusals) {
  // Keeps the first three quarters, so the header still reads as a good PNG and only the pixel
  // data runs out. That earns the "damaged" answer, not the one for a wrong file type.
  auto Cut = [](const std::string& image) { return image.substr(0, image.size() * 3 / 4); };
  // A small PNG whose header declares other sides (its pixels never come).
  auto Declaring = [](uint32_t w, uint32_t h) {
    // In a PNG the 8-byte signature and 4-byte length come first, so the header chunk's type
    // starts at 12, width at 16, height at 20, and its CRC at 29.
    std::string png = brandingtest::PNG(1, 1);
    for (int i = 0; i < 4; i++) {
      // Big-endian, highest byte first: 20000 is 0x4E20, written as 00 00 4E 20.
      png[16 + i] = static_cast<char>(w >> (24 - 8 * i));
      png[20 + i] = static_cast<char>(h >> (24 - 8 * i));
    }
    uint32_t crc = 0xffffffff;  // the chunk's CRC-32 over its type and data
    // Bytes 12 to 28 are the 4 of the type and the 13 of the data. The sum must be made again
    // after the sides change, or the header would be corrupt and the case would no longer test
    // size alone.
    for (int i = 12; i < 29; i++) {
      crc ^= static_cast<uint8_t>(png[i]);
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied only for a set bit, without a branch.
      for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    crc ^= 0xffffffff;
    for (int i = 0; i < 4; i++) png[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    return png;
  };
  // An empty type stands for multipart with kBoundary. The sizes clear their limits plainly: the
  // font's 9,000,000 bytes exceed 8 MB even counted as 8,388,608, and 20000 x 20000 is 400
  // megapixels against the 40 allowed.
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string error;
  } cases[] = {
      {"{}", "application/json", 400, "That upload could not be read."},
      {"--x\r\nbroken", std::string("multipart/form-data; boundary=x"), 400,
       "That upload could not be read."},
      {Form({{"kind", "logo", ""}}), "", 400, "No file was attached."},
      {Form({{"kind", "logo", ""}, {"file", "plain field, no file name", ""}}), "", 400,
       "No file was attached."},
      {Form({{"kind", "logo", ""}, {"file", brandingtest::GIF(4, 4), "logo.gif"}}), "", 400, kUnusable},
      {Form({{"kind", "logo", ""}, {"file", "ttf", "Inter.ttf"}}), "", 400, kUnusable},
      {Form({{"kind", "font", ""}, {"file", "png", "font.png"}}), "", 400, kUnusable},
      {Form({{"kind", "poster", ""}, {"file", "png", "a.png"}}), "", 400, kUnusable},
      {Form({{"kind", "font", ""}, {"file", std::string(9'000'000, 'f'), "Big.woff2"}}), "", 413, kTooLarge},
      {Form({{"kind", "logo", ""}, {"file", Cut(brandingtest::PNG(2000, 500)), "cut.png"}}), "", 400,
       "That image is damaged or cut short. Save it again and upload the new copy."},
      {Form({{"kind", "logo", ""}, {"file", Declaring(20000, 20000), "huge.png"}}), "", 400,
       "That image is too large. Save a smaller copy (at most 40 megapixels) and upload that."},
  };
  for (const Case& c : cases) {
    std::string type = c.type.empty() ? std::string("multipart/form-data; boundary=") + kBoundary : c.type;
    Reply r = Do("POST", "/api/branding/assets", owner, c.body, type);
    EXPECT_EQ(r.status, c.status) << c.error << " " << r.body;
    EXPECT_EQ(ErrorOf(r), c.error);
  }
  // Asked as the owner, so the list would show anything a refused upload had left behind.
  EXPECT_TRUE(Branding(owner).Find("assets")->items().empty());
  EXPECT_EQ(Upload("/api/branding/assets", {{"kind", "logo", ""}, {"file", "x", "a.png"}}, doctor).status,
            403);
}

TEST_F(BrandingRoutesTest, LogosAreScaledAndServedWithTheirTypes) {
  int64_t png = UploadOK("logo", "C:\\Users\\asha\\wide.png", brandingtest::PNG(2000, 500));
  Reply r = Do("GET", "/api/branding/asset/" + std::to_string(png));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "image/png");
  EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=604800");
  auto img = branding::DecodeImage(r.body);
  ASSERT_TRUE(img.ok());
  // The longer side comes down to 512 and the other keeps the proportion: 2000 / 512 is 3.90625,
  // and 500 / 3.90625 is 128.
  EXPECT_EQ(img->width, 512);
  EXPECT_EQ(img->height, 128);
  // The name as uploaded, without the folders the browser sent.
  json::Value assets = *Branding().Find("assets");
  ASSERT_EQ(assets.items().size(), 1u);
  EXPECT_EQ(assets.items()[0].Find("name")->text(), "wide.png");
  // The size listed is that of the scaled file as served, not of the upload.
  EXPECT_EQ(IntAt(assets.items()[0], "sizeBytes"), static_cast<int64_t>(r.body.size()));

  int64_t jpeg = UploadOK("logo", "square.jpeg", brandingtest::JPEG(600, 600));
  r = Do("GET", "/api/branding/asset/" + std::to_string(jpeg));
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(brandingtest::JPEGSize(r.body), (Size{512, 512}));

  // An SVG is kept byte for byte, script included; what restrains it is the header checked below.
  const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>";
  int64_t vector = UploadOK("logo", "logo.svg", svg);
  r = Do("GET", "/api/branding/asset/" + std::to_string(vector));
  EXPECT_EQ(r.body, svg);
  EXPECT_EQ(r.Header("Content-Type"), "image/svg+xml");
  // Compares the full list of these headers, so a second policy beside "sandbox" would fail too. A
  // bare sandbox lets no script run when the file is opened as a page.
  EXPECT_EQ(r.Headers("Content-Security-Policy"), std::vector<std::string>{"sandbox"});

  // An id that is not a number is answered differently from a number that names nothing.
  EXPECT_EQ(ErrorOf(Do("GET", "/api/branding/asset/abc")), "That file could not be identified.");
  Reply missing = Do("GET", "/api/branding/asset/999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(ErrorOf(missing), kGone);

  // Deleted: the row and the file go; asking again is 404 both ways.
  EXPECT_EQ(Do("POST", "/api/branding/asset/" + std::to_string(png) + "/delete", owner).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(ErrorOf(Do("GET", "/api/branding/asset/" + std::to_string(png))), kGone);
  Reply again = Do("POST", "/api/branding/asset/" + std::to_string(png) + "/delete", owner);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again), "That record no longer exists.");
  EXPECT_EQ(ErrorOf(Do("POST", "/api/branding/asset/x1/delete", owner)),
            "That file could not be identified.");
}

TEST_F(BrandingRoutesTest, SignaturesGoToSignedInStaffOnly) {
  // Wider than the 512 a logo is cut to, so getting the same bytes back proves that signatures
  // skip the scaling.
  const std::string sig = brandingtest::PNG(1200, 300);
  int64_t id = UploadOK("signature", "rao.png", sig, std::to_string(doctor_id));
  EXPECT_EQ(brand->SignatureOf(Ctx(), doctor_id), id);

  Reply anon = Do("GET", "/api/branding/asset/" + std::to_string(id));
  // 404 with the words for a missing file, not 401 or 403, which would admit that the signature
  // exists.
  EXPECT_EQ(anon.status, 404);
  EXPECT_EQ(ErrorOf(anon), kGone);
  EXPECT_EQ(Do("GET", "/api/branding/asset/" + std::to_string(id), "corvantile_session=forged").status, 404);
  // The list hides it from strangers as well; the doctor's list below shows it.
  EXPECT_TRUE(Branding().Find("assets")->items().empty());

  Reply staff = Do("GET", "/api/branding/asset/" + std::to_string(id), doctor);
  ASSERT_EQ(staff.status, 200);
  EXPECT_EQ(staff.body, sig);  // never reduced
  // "private" keeps shared caches from storing it, where logos and fonts are "public".
  EXPECT_EQ(staff.Header("Cache-Control"), "private, max-age=604800");
  json::Value listed = *Branding(doctor).Find("assets");
  ASSERT_EQ(listed.items().size(), 1u);
  EXPECT_EQ(IntAt(listed.items()[0], "staffId"), doctor_id);
}

TEST_F(BrandingRoutesTest, FontStyleSheetRevalidatesAndSeesNewFonts) {
  Reply r = Do("GET", "/api/branding/fonts.css");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/css; charset=utf-8");
  // "no-cache" lets a browser keep the sheet but makes it ask before each use, so a font uploaded
  // later is picked up.
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.body, kCSSHead);

  int64_t font = UploadOK("font", "Heading.otf", "otf-bytes");
  const std::string sid = std::to_string(font);
  // Family name and address both come from the asset id, not the file name: id 7 would give
  // CorvantileFont7 and /api/branding/asset/7. The format follows the extension, .otf giving
  // opentype.
  EXPECT_EQ(Do("GET", "/api/branding/fonts.css").body,
            std::string(kCSSHead) + "@font-face{font-family:'CorvantileFont" + sid +
                "';src:url('/api/branding/asset/" + sid + "') format('opentype');font-display:swap;}\n");
  Reply file = Do("GET", "/api/branding/asset/" + sid);
  // These bytes are no real font, yet they are taken and served unchanged.
  EXPECT_EQ(file.body, "otf-bytes");
  EXPECT_EQ(file.Header("Content-Type"), "font/otf");
  EXPECT_EQ(file.Header("Cache-Control"), "public, max-age=604800");
}

TEST_F(BrandingRoutesTest, LetterheadsAndTheDefault) {
  const std::string body =
      R"({"name":"A4 plain","isDefault":true,"paper":"A4","marginTopMm":25,"showDoctorBlock":true,)"
      R"("showSignature":true,"showCreditLine":false})";
  Reply r = Do("POST", "/api/branding/letterheads", owner, body);
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t id = IntAt(Parse(r.body), "id");
  EXPECT_GT(id, 1);

  // The lambda returns a copy of the items, which therefore outlive the temporary document they
  // came from.
  auto list = [&] { return Branding().Find("letterheads")->items(); };
  auto lh = list();
  ASSERT_EQ(lh.size(), 2u);
  // The default leads the list although its id is the higher one; naming a new default takes the
  // mark off the old.
  EXPECT_EQ(IntAt(lh[0], "id"), id);
  EXPECT_TRUE(lh[0].Find("isDefault")->boolean());
  EXPECT_FALSE(lh[1].Find("isDefault")->boolean());
  EXPECT_EQ(lh[0].Find("paper")->text(), "A4");
  EXPECT_EQ(IntAt(lh[0], "marginTopMm"), 25);
  EXPECT_FALSE(lh[0].Find("showCreditLine")->boolean());

  // The old default again: same id back, and it leads the list.
  r = Do("POST", "/api/branding/letterheads", owner,
         R"({"id":1,"name":"Default","isDefault":true,"paper":"A5"})");
  EXPECT_EQ(IntAt(Parse(r.body), "id"), 1);
  lh = list();
  EXPECT_EQ(IntAt(lh[0], "id"), 1);
  EXPECT_FALSE(lh[1].Find("isDefault")->boolean());

  // An id that names nothing is not found and keeps the clinic's default.
  r = Do("POST", "/api/branding/letterheads", owner, R"({"id":4040,"name":"Ghost","isDefault":true})");
  // Were the old default unmarked before the missing id was noticed, the clinic would be left with
  // none.
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(list()[0].Find("isDefault")->boolean());
  EXPECT_EQ(IntAt(list()[0], "id"), 1);

  // The paper of a document falls back to the default for an unknown id.
  auto paper = brand->Paper(Ctx(), 4040);
  ASSERT_TRUE(paper.ok());
  EXPECT_EQ(paper->letterhead.id, 1);
  EXPECT_EQ(brand->Paper(Ctx(), id)->letterhead.id, id);

  r = Do("POST", "/api/branding/letterheads", owner, R"({"name":"Bad","marginTopMm":-5})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ErrorOf(r), "a letterhead's top margin cannot be negative");
  // Still the first two: neither the ghost nor the refused one was stored.
  EXPECT_EQ(list().size(), 2u);
  EXPECT_EQ(ErrorOf(Do("POST", "/api/branding/letterheads", owner, "nonsense")),
            "That letterhead could not be read.");
}

TEST_F(BrandingRoutesTest, SetupLogoOnlyBeforeSetupAndOnlyALogo) {
  // Sent with no cookie, as there is nobody to sign in as before set-up.
  Reply r = Upload("/api/setup/logo",
                   {{"kind", "logo", ""}, {"file", brandingtest::PNG(800, 800), "logo.png"}}, "");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value asset = Parse(r.body);
  EXPECT_EQ(asset.Find("kind")->text(), "logo");
  EXPECT_EQ(
      brandingtest::PNGSize(Do("GET", "/api/branding/asset/" + std::to_string(IntAt(asset, "id"))).body),
      (Size{512, 512}));

  // Fonts and signatures are not taken here.
  for (const char* kind : {"font", "signature", ""}) {
    // An empty kind is refused too, so the route does not assume a logo.
    r = Upload("/api/setup/logo", {{"kind", kind, ""}, {"file", "x", "a.ttf"}}, "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(ErrorOf(r), kUnusable);
  }

  // Marks set-up as finished straight in the database, while the server runs; the next upload must
  // already see it. The upsert works whether or not the key has a row.
  ASSERT_TRUE(
      sqlite.db
          ->Exec(Ctx(),
                 "INSERT INTO settings (key, value) VALUES ('setup.completed', '2026-01-01T10:00:00+05:30') "
                 "ON CONFLICT (clinic_id, key) DO UPDATE SET value = excluded.value")
          .ok());
  r = Upload("/api/setup/logo", {{"kind", "logo", ""}, {"file", brandingtest::PNG(8, 8), "logo.png"}}, "");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(ErrorOf(r), "This clinic is already set up. Change the logo from Settings → Branding.");
  // The logo sent before set-up remains, and the refused one added nothing.
  EXPECT_EQ(Branding(owner).Find("assets")->items().size(), 1u);
}

// Before set-up anyone may send a logo, and a large one takes a while to
// read: one is read at a time, and the others are turned away at once
// rather than each holding a worker while it waits.
TEST_F(BrandingRoutesTest, SetupLogosAreReadOneAtATime) {
  routetest::ServedRouter open;  // asked far more often than the public limiter allows
  Deps d = DepsOf(config::Edition::Offline);
  d.config.rate_limit_off = true;
  ASSERT_FALSE(open.Start(std::move(d)));
  auto upload = [&](const std::string& png, const std::string& name) {
    return testhttp::Fetch(open.port(), "POST", "/api/setup/logo",
                           {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}},
                           Form({{"kind", "logo", ""}, {"file", png, name}}));
  };
  // 6.25 megapixels: under the 40 allowed, so it is accepted, but slow enough to read that small
  // uploads should overlap it.
  const std::string big = brandingtest::PNG(2500, 2500);
  // Only this flag is shared while both threads run. first is written by the reader alone and
  // looked at after the join.
  std::atomic<bool> done{false};
  Reply first;
  std::thread reader([&] {
    // The big logo can itself be turned away while a small one is being read, so it tries up to 20
    // times and stops at the first answer other than 503.
    for (int i = 0; i < 20; ++i) {
      first = upload(big, "big.png");
      if (first.status != 503) break;
    }
    done = true;
  });
  int busy = 0;
  while (!done) {
    Reply r = upload(brandingtest::PNG(8, 8), "s.png");
    if (r.status == 503) {
      ++busy;
      EXPECT_EQ(ErrorOf(r), "Another logo is being read. Try again in a moment.");
    } else {
      // Between big reads a small logo may get its turn, so 200 is as good an answer as 503.
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  // The checks in the loop are EXPECTs, so the test always gets here; leaving with the thread
  // unjoined would end the whole program.
  reader.join();
  EXPECT_EQ(first.status, 200) << first.body;
  // Without at least one 503 the uploads never overlapped, and the test would have shown nothing.
  EXPECT_GT(busy, 0);
}

// The hosted edition has no first-run set-up: its clinics are made by
// sign-up, so the set-up logo route takes nothing from anyone there, signed
// in or not.
TEST_F(BrandingRoutesTest, SetupLogoRefusedInTheHostedEdition) {
  routetest::ServedRouter hosted;
  ASSERT_FALSE(hosted.Start(DepsOf(config::Edition::Saas)));

  for (const std::string& cookie : {std::string(), doctor}) {
    // Do speaks to the fixture's offline server, so the request to the hosted port is built by
    // hand. The doctor's cookie is good there too, as both servers share auth.
    HeaderList h = {{"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary}};
    if (!cookie.empty()) h.push_back({"Cookie", cookie});
    Reply r = testhttp::Fetch(hosted.port(), "POST", "/api/setup/logo", h,
                              Form({{"kind", "logo", ""}, {"file", brandingtest::PNG(8, 8), "logo.png"}}));
    // Set-up was never marked finished in this database, so the refusal comes from the edition
    // alone.
    EXPECT_EQ(r.status, 403) << cookie;
    EXPECT_EQ(ErrorOf(r), "This clinic is already set up. Change the logo from Settings → Branding.");
  }
  EXPECT_EQ(Branding(owner).Find("assets")->items().size(), 0u);
}

}  // namespace
}  // namespace corv::http
