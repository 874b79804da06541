// Stored uploads on a real folder: types, naming, the size cap, and
// confinement of stored paths to the folder.
#include "service/system/uploads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/common/errors.h"
#include "testkit/testkit.h"

namespace corv::service {
namespace {

namespace fs = std::filesystem;

const Time kNow = Time(std::chrono::seconds(1741163820));  // 5 Mar 2025 14:07:00 IST

// The folder is not created here, so the first accepted upload has to create it. The fixed clock
// gives every file in a test the same time stamp, which forces name collisions.
struct Uploads : ::testing::Test {
  testkit::TempDir dir;
  std::string folder = dir.Join("lab-reports");
  FixedClock clock{kNow};

  Result<StoredUpload> Write(std::string_view name, const std::string& bytes,
                             std::string_view prefix = "order-7") {
    std::istringstream in(bytes);
    return WriteUpload(folder, prefix, name, in, clock);
  }
  size_t Files() const {
    // Iterating over a folder that does not exist would throw, so an absent folder counts as
    // holding no files.
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

// The extension is taken from the last path element, with both slash and backslash as separators.
// In "folder.v2/report" the dot belongs to the folder, so the refusal ends with no extension after
// the colon.
TEST_F(Uploads, TypeComesFromTheExtensionAlone) {
  struct Case {
    std::string name;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"scan.PDF", ""},
      {"photo.jpeg", ""},
      {"x.Png", ""},
      {"report", "a report must be a PDF or an image: "},
      {"folder.v2/report", "a report must be a PDF or an image: "},
      {"C:\\scans.d\\report", "a report must be a PDF or an image: "},
      {"notes.tar.gz", "a report must be a PDF or an image: .gz"},
      {"letter.docx", "a report must be a PDF or an image: .docx"},
  };
  for (const auto& c : cases) {
    Error e = CheckUploadType(c.name);
    EXPECT_EQ(e.message(), c.refusal) << c.name;
    if (e) {
      EXPECT_TRUE(e.Is(ErrUploadType)) << c.name;
    }
  }
}

TEST(UploadDisplayName, ShowsACleanedLastPathElement) {
  // A name may be at most 120 characters, not bytes. 200 letters become 119 and an ellipsis, while
  // exactly 120 stay whole. In the accented case the cut falls just after the space, which is
  // trimmed before the ellipsis is added. Control characters vanish, outer dots are stripped, and
  // a name with nothing left becomes "report".
  struct Case {
    std::string sent, shown;
  } cases[] = {
      {"C:\\scans\\..\\report 1.pdf", "report 1.pdf"},
      {"/tmp/x/ scan.pdf ", "scan.pdf"},
      {"...", "report"},
      {"\x01\x02\x7f", "report"},
      {"..hidden.pdf..", "hidden.pdf"},
      {"re\tport.pdf", "report.pdf"},
      {std::string(200, 'b'), std::string(119, 'b') + "…"},
      {std::string(118, 'b') + " é" + std::string(10, 'c'), std::string(118, 'b') + "…"},
      {std::string(120, 'b'), std::string(120, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayName(c.sent), c.shown) << c.sent;
}

// The first three share a prefix and a second, so the later two get -2 and -3. The study-3 file
// has its own prefix and needs no number.
TEST_F(Uploads, NamesAreStampedLowerCasedAndNeverReused) {
  auto a = Write("Scan.PDF", "one");
  auto b = Write("other.pdf", "two");
  auto c = Write("third.pdf", "three");
  auto img = Write("x.JPEG", "four", "study-3");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok() && img.ok());
  EXPECT_EQ(a->path, folder + "/order-7-20250305140700.pdf");
  EXPECT_EQ(b->path, folder + "/order-7-20250305140700-2.pdf");
  EXPECT_EQ(c->path, folder + "/order-7-20250305140700-3.pdf");
  EXPECT_EQ(img->path, folder + "/study-3-20250305140700.jpeg");
  EXPECT_EQ(a->size, 3);
  EXPECT_EQ(a->sha256, "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
  std::ifstream f(b->path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "two");
  // The expected mode is 0644: the owner may write, everyone may read.
  EXPECT_EQ(fs::status(a->path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(Uploads, SizeCapAndEmptyLeaveNoFile) {
  // The cap is inclusive: exactly kMaxUploadBytes is stored, and one byte more is refused.
  auto exact = Write("big.pdf", std::string(kMaxUploadBytes, 'x'));
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size, kMaxUploadBytes);
  EXPECT_EQ(fs::file_size(exact->path), static_cast<uintmax_t>(kMaxUploadBytes));
  // Removed so that the final count of zero speaks only for the refused uploads.
  fs::remove(exact->path);

  // WriteUpload receives a stream and no length, so it learns the size only by reading; whatever
  // it has stored by then must be gone afterwards.
  auto over = Write("big.pdf", std::string(kMaxUploadBytes + 1, 'x'));
  EXPECT_TRUE(over.error().Is(ErrUploadTooLarge));
  EXPECT_EQ(over.error().message(), "that file is too large — keep reports under 25 MB");
  auto empty = Write("e.pdf", "");
  EXPECT_EQ(empty.error().message(), "that file is empty");
  auto wrong = Write("w.exe", "MZ");
  EXPECT_TRUE(wrong.error().Is(ErrUploadType));
  EXPECT_EQ(Files(), 0u);
}

TEST_F(Uploads, OpensOnlyPathsInsideTheFolder) {
  auto png = Write("a.png", "png-bytes");
  auto pdf = Write("b.pdf", "pdf");
  ASSERT_TRUE(png.ok() && pdf.ok());
  // A trailing slash on the folder must not affect the containment check.
  auto opened = OpenUpload(folder + "/", png->path);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->content_type, "image/png");
  EXPECT_EQ(opened->size, 9);
  EXPECT_EQ(OpenUpload(folder, pdf->path)->content_type, "application/pdf");
  // A lexically roundabout path that still lands inside is fine.
  EXPECT_TRUE(OpenUpload(folder, folder + "/./x/../" + fs::path(pdf->path).filename().string()).ok());

  // The path of this sibling begins with the same text as the folder's, so a plain prefix
  // comparison would let it through. The moved folder tests the opposite: the same last name under
  // another parent.
  fs::create_directories(folder + "-old");
  std::ofstream(folder + "-old/x.pdf") << "sibling";
  fs::create_directories(dir.Join("moved/lab-reports"));
  std::ofstream(dir.Join("moved/lab-reports/y.pdf")) << "elsewhere";
  // Blank paths, the folder itself, outside files that do exist and a missing inside file all give
  // the same ErrNotFound, so the error does not reveal what exists outside.
  for (const std::string& p :
       {std::string(""), std::string("   "), folder, folder + "/", folder + "-old/x.pdf",
        folder + "/../lab-reports-old/x.pdf", dir.Join("moved/lab-reports/y.pdf"), folder + "/missing.pdf"}) {
    auto r = OpenUpload(folder, p);
    EXPECT_TRUE(r.error().Is(ErrNotFound)) << "'" << p << "'";
  }
}

}  // namespace
}  // namespace corv::service
