// Lab report files through the real router on 127.0.0.1, on a SQLite file
// and on PostgreSQL (hosted edition): numbering, repeats by content and by
// name, display names, refusals, serving by number, and the record-access
// log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lab_route_fixture.h"
#include "service/system/uploads.h"

namespace corv::labtest {
namespace {

namespace fs = std::filesystem;
using routetest::ErrorOf;
using routetest::IntAt;
using routetest::Parse;
using routetest::TextAt;
using servicetest::Engine;

// Each test starts with one paid CBC order. Attach files a report against it as the lab
// technician, and Files counts what reached the disk, so a test can compare the answer, the rows
// and the folder.
class ReportRoutesTest : public LabRoutes {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LabRoutes::SetUp());
    // A skip in the base SetUp returns from that function only and is no fatal failure, so the
    // macro above lets it through. Without this check the next line would use a database that was
    // never opened.
    if (IsSkipped()) return;
    visit = PaidVisit({LabItem("CBC", "edta")}, &patient);
    order = FirstOrder(visit);
  }
  // Zero for to means the order made in SetUp; another value addresses that order instead. The
  // form field's name is a parameter so that a test can send a file under one the route does not
  // look for.
  testhttp::Reply Attach(const std::string& name, const std::string& bytes, int64_t to = 0,
                         const std::string& field = "file") {
    return testhttp::Fetch(
        port(), "POST", "/api/orders/" + N(to ? to : order) + "/report",
        {{"Cookie", lab},
         {"Content-Type", std::string("multipart/form-data; boundary=") + routetest::kBoundary}},
        routetest::MultipartBody({{field, bytes, name}}));
  }
  size_t Files() const {
    // The folder may not exist before the first report is filed, and a directory_iterator on a
    // missing path throws.
    if (!fs::exists(reports_dir)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(reports_dir), fs::directory_iterator()));
  }

  int64_t patient = 0, visit = 0, order = 0;
};

TEST_P(ReportRoutesTest, NumbersFilesAndMarksRepeats) {
  // The rows run in order and build on each other. The second repeats the first's bytes under a
  // new name; the third has new bytes and a name that differs only in case. The fourth repeats
  // both name and bytes, and the match by content wins. A repeat is still filed and numbered, only
  // marked.
  struct Case {
    std::string name, bytes;
    int number;
    std::string duplicate, note;
  } cases[] = {
      {"scan.pdf", "first", 1, "", ""},
      {"other.pdf", "first", 2, "file", "This is the same document as one already filed against this test."},
      {"SCAN.PDF", "second", 3, "name", "A report with this name is already filed against this test."},
      {"scan.pdf", "first", 4, "file", "This is the same document as one already filed against this test."},
  };
  for (const auto& c : cases) {
    auto r = Attach(c.name, c.bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = Parse(r.body);
    EXPECT_EQ(IntAt(v, "number"), c.number) << c.name;
    EXPECT_EQ(TextAt(v, "name"), c.name);
    EXPECT_EQ(TextAt(v, "duplicate", "absent"), c.duplicate) << c.name;
    EXPECT_EQ(TextAt(v, "note", "absent"), c.note) << c.name;
  }
  EXPECT_EQ(Files(), 4u);
  // Filing a report has also given the order a numbered row in lab_results.
  EXPECT_EQ(t->Text("SELECT substr(number, 1, 3) FROM lab_results WHERE order_id = ?", {order}), "LB-");

  auto list = Get(doctor, "/api/orders/" + N(order) + "/reports");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value reports = Parse(list.body);
  const auto& files = reports.Find("reports")->items();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(IntAt(files[0], "number"), 1);
  EXPECT_EQ(TextAt(files[0], "by"), "Lata");
  // The size of the bytes "first".
  EXPECT_EQ(IntAt(files[0], "sizeBytes"), 5);
  // In the list an unmarked file leaves the key out, whereas the attach answer above carries it as
  // an empty string.
  EXPECT_EQ(files[0].Find("duplicate"), nullptr);
  EXPECT_TRUE(TextAt(files[0], "when").ends_with("Z"));
  EXPECT_EQ(TextAt(files[2], "duplicate"), "name");
  EXPECT_EQ(TextAt(files[3], "note"), "This is the same document as one already filed against this test.");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE action = 'attach' AND context = 'Lab report' "
                   "AND patient_id = ?",
                   {patient}),
            4);

  // An order without reports answers an empty array, neither null nor an error.
  const int64_t bare = FirstOrder(PaidVisit({LabItem("LIP", "plain")}));
  const json::Value none = Parse(Get(lab, "/api/orders/" + N(bare) + "/reports").body);
  EXPECT_TRUE(none.Find("reports")->is_array());
  EXPECT_TRUE(none.Find("reports")->items().empty());
}

// Without a number the route serves the newest file, with one it serves that file, and each file
// served is logged as a view.
TEST_P(ReportRoutesTest, ServesTheChosenFileOrNothing) {
  ASSERT_EQ(Attach("page1.pdf", "%PDF one").status, 200);
  ASSERT_EQ(Attach("photo.png", "png two").status, 200);

  auto newest = Get(receptionist, "/api/orders/" + N(order) + "/report");
  ASSERT_EQ(newest.status, 200) << newest.body;
  EXPECT_EQ(newest.body, "png two");
  // The bytes are no real PNG, so the type cannot have been read from the content.
  EXPECT_EQ(newest.Header("Content-Type"), "image/png");
  EXPECT_EQ(newest.Header("Content-Length"), "7");
  EXPECT_EQ(newest.Header("Content-Disposition"), "inline; filename=\"lab-report.pdf\"");
  auto first = Get(receptionist, "/api/orders/" + N(order) + "/report/1");
  EXPECT_EQ(first.body, "%PDF one");
  EXPECT_EQ(first.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM record_access WHERE action = 'view' AND patient_id = ?", {patient}),
            2);

  // Two files are filed, so 3 is one past the end. The last value does not fit in 64 bits and must
  // be refused like the others, not wrapped round to a number that exists.
  for (std::string n : {"0", "-1", "x", "3", "99999999999999999999"}) {
    auto r = Get(receptionist, "/api/orders/" + N(order) + "/report/" + n);
    EXPECT_EQ(r.status, 404) << n;
    EXPECT_EQ(ErrorOf(r), "No report is attached to that test.") << n;
  }
  EXPECT_EQ(Get(receptionist, "/api/orders/999/report").status, 404);
  EXPECT_EQ(ErrorOf(Get(receptionist, "/api/orders/x/report")), "That test could not be identified.");

  // A row whose path lies outside the folder is never served.
  fs::create_directories(reports_dir + "-old");
  std::ofstream(reports_dir + "-old/x.pdf") << "elsewhere";
  // The sibling folder's path begins with the very text of reports_dir, so a check that compared
  // bare string prefixes would let this file through.
  t->Exec("UPDATE lab_report_files SET stored_path = ? WHERE order_id = ?",
          {reports_dir + "-old/x.pdf", order});
  EXPECT_EQ(ErrorOf(Get(receptionist, "/api/orders/" + N(order) + "/report")),
            "No report is attached to that test.");
}

TEST_P(ReportRoutesTest, RefusalsLeaveNoFile) {
  // 200 characters in all. The name shown is cut to 120: 119 letters and the ellipsis, with the
  // extension lost.
  const std::string long_name = std::string(196, 'a') + ".pdf";
  auto cut = Attach(long_name, "x");
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(TextAt(Parse(cut.body), "name"), std::string(119, 'a') + "…");
  fs::remove_all(reports_dir);  // from here on, every refusal must leave the folder empty

  // One byte over the limit, the smallest upload that is too large.
  auto big = Attach("big.pdf", std::string(service::kMaxUploadBytes + 1, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(ErrorOf(big), "that file is too large — keep reports under 25 MB");

  // The requests are sent while this array is being built, so all of them have been answered
  // before the loop checks the first. The two posts with a plain JSON body show that the order's
  // id and the caller's role are judged before the upload is read: both get their own error, not
  // the one about the upload.
  struct Case {
    testhttp::Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {Attach("notes.docx", "x"), 400, "Attach a PDF, PNG or JPG."},
      {Attach("empty.pdf", ""), 400, "that file is empty"},
      {Attach("a.pdf", "x", 0, "other"), 400, "No file was attached."},
      {Attach("a.pdf", "x", 999), 404, "That record no longer exists."},
      {Post(lab, "/api/orders/" + N(order) + "/report", "{}"), 400, "That upload could not be read."},
      {Post(lab, "/api/orders/x/report", "{}"), 400, "That test could not be identified."},
      {Post(receptionist, "/api/orders/" + N(order) + "/report", "{}"), 403,
       "Your role does not have access to this."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, c.status) << c.error;
    EXPECT_EQ(ErrorOf(c.reply), c.error);
  }
  // Zero whether the folder was made again and left empty or was never made.
  EXPECT_EQ(Files(), 0u);
  // Removing the folder above touched the disk only, so the accepted report's row remains.
  EXPECT_EQ(t->Int("SELECT COUNT(*) FROM lab_report_files"), 1);  // the long-named one
}

// Runs each test once per engine, with the engine's name in the test's name; the PostgreSQL runs
// skip themselves where none is configured.
INSTANTIATE_TEST_SUITE_P(Engines, ReportRoutesTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         [](const auto& info) { return servicetest::EngineName(info.param); });

}  // namespace
}  // namespace corv::labtest
