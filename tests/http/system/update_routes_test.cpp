// The owner's update routes on the clinic edition, with packages signed by
// the test key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http/route_fixture.h"
#include "service/system/update_package.h"
#include "service/system/updates.h"

namespace corv {
namespace {

using routetest::ErrorOf;
using routetest::Q;

// gtest builds a new fixture for each test, so the database, temporary folder and served API start
// fresh every time. The backup callback captures this and reads backup_error when it runs, so a
// test can make backups fail or succeed after the server is up.
class UpdateRoutesTest : public routetest::RouteTest<> {
 protected:
  void SetUp() override {
    owner = t.AddStaff("Dr Rao", "owner");
    desk = t.AddStaff("Meena", "receptionist");
    http::Deps d = routetest::ClinicDeps(t);
    // Version 1.1.4 is what the tests' packages are compared with. The last argument lists two
    // folders to look for packages in: usb, which does not exist until a test makes it, and the
    // temporary folder itself.
    d.updates = std::make_shared<service::Updates>(
        t.db, service::Verifier::New(updatetest::PublicKey()).value(),
        [this](const Ctx&, int64_t) -> Result<std::string> {
          if (!backup_error.empty()) return Error::New(backup_error);
          return std::string("/backups/pre-update.cvbk");
        },
        "1.1.4", dir.Join("updates"), std::vector<std::string>{dir.Join("usb"), dir.path()});
    // Serve takes d by move, so d must not be used after this. The macro ends SetUp if Serve fails
    // fatally, before a cookie is asked for.
    ASSERT_NO_FATAL_FAILURE(Serve(std::move(d)));
    cookie = routetest::SessionCookie(t, owner);
  }

  testhttp::Reply Apply(const std::string& path) {
    return Post(cookie, "/api/system/updates/apply", "{\"path\":" + Q(path) + "}");
  }

  servicetest::TestDB t{servicetest::Engine::kSQLite};
  testkit::TempDir dir;
  int64_t owner = 0, desk = 0;
  std::string cookie;
  std::string backup_error;
};

TEST_F(UpdateRoutesTest, FreshInstallHasNothingToShowOrRollBack) {
  auto list = Get(cookie, "/api/system/updates");
  EXPECT_EQ(list.status, 200);
  // The whole body is compared, trailing newline included, so a reordered, renamed or added field
  // fails here. With no package found, available is null rather than left out.
  EXPECT_EQ(list.body, R"({"current":"1.1.4","history":[],"available":null})"
                       "\n");
  // Nothing has been applied, so there is no record to roll back and the answer is 404, unlike the
  // 400 given to refused packages. The receptionist's session gets 403 even for reading the list.
  auto back = Post(cookie, "/api/system/updates/rollback");
  EXPECT_EQ(back.status, 404);
  EXPECT_EQ(ErrorOf(back), "That record no longer exists.");
  EXPECT_EQ(Get(routetest::SessionCookie(t, desk), "/api/system/updates").status, 403);
}

TEST_F(UpdateRoutesTest, RefusalsAnswerInTheirOwnWords) {
  updatetest::PackageSpec tampered;
  // The digest is computed over other text than the packed program, so the package is well formed
  // but its contents do not match what it declares.
  tampered.digest = updatetest::Sha256Hex("something else");
  updatetest::WritePackage(dir.Join("tampered.cvup"), tampered);
  // 1.0.9 is below the installed 1.1.4, so this one fails on its version alone. The default
  // package after it must pass the package checks, because its case expects to get as far as the
  // backup and fail there.
  updatetest::WritePackage(dir.Join("old.cvup"), {.version = "1.0.9"});
  updatetest::WritePackage(dir.Join("new.cvup"), {});
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before a request reads it.
  std::ofstream(dir.Join("junk.cvup")) << "junk";

  struct Case {
    std::string path;
    std::string backup_error;
    std::string want;
  } cases[] = {
      {dir.Join("tampered.cvup"), "", "That update package is not genuine. It has not been applied."},
      {dir.Join("junk.cvup"), "", "That file is not a Corvantile update package."},
      {"/etc/passwd", "", "That file is not a Corvantile update package."},
      {dir.Join("old.cvup"), "", "that package is older than what is installed: 1.1.4 is installed"},
      {dir.Join("new.cvup"), "the disk is full",
       "A backup is required first, and it failed: a backup is required before an update can be applied: "
       "the disk is full"},
  };
  for (const auto& c : cases) {
    // Set on every turn, so an empty value also clears the failure left by an earlier case.
    backup_error = c.backup_error;
    auto r = Apply(c.path);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(ErrorOf(r), c.want) << c.path;
  }
  // The body is valid JSON, but path is a number where a string is wanted, and that gets the
  // message for unreadable input.
  auto bad = Post(cookie, "/api/system/updates/apply", "{\"path\": 7}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(ErrorOf(bad), "That could not be read.");
  // Checked after all the refusals, so neither a rejected package nor the one stopped by the
  // failed backup may leave anything pending.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("updates/pending")));
}

TEST_F(UpdateRoutesTest, AppliedPackageIsListedAndRolledBack) {
  // The package lies one level below the usb folder, so listing it requires the search to go into
  // subfolders.
  std::filesystem::create_directories(dir.Join("usb/drive"));
  const std::string path = dir.Join("usb/drive/corvantile-1.2.0.cvup");
  updatetest::WritePackage(path, {.version = "1.2.0", .notes = {"Faster bills"}});

  auto listed = routetest::Parse(Get(cookie, "/api/system/updates").body);
  const json::Value* available = listed.Find("available");
  ASSERT_TRUE(available && available->is_object());
  EXPECT_EQ(routetest::TextAt(*available, "path"), path);
  EXPECT_TRUE(available->Find("newer")->boolean());
  EXPECT_EQ(routetest::TextAt(*available->Find("manifest"), "version"), "1.2.0");

  auto applied = Apply(path);
  ASSERT_EQ(applied.status, 200) << applied.body;
  // Applying leaves the package in updates/pending, and the reply still gives 1.1.4 as the current
  // version, not 1.2.0.
  EXPECT_EQ(routetest::TextAt(routetest::Parse(applied.body), "currentVersion"), "1.1.4");
  EXPECT_TRUE(std::filesystem::exists(dir.Join("updates/pending")));

  // Plain auto keeps the items by value, since the parsed reply they come from is a temporary that
  // ends with this statement.
  auto history = routetest::Parse(Get(cookie, "/api/system/updates").body).Find("history")->items();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(routetest::TextAt(history[0], "appliedBy"), "Dr Rao");
  EXPECT_EQ(routetest::TextAt(history[0], "result"), "installed");

  auto back = Post(cookie, "/api/system/updates/rollback");
  EXPECT_EQ(back.status, 200);
  // This is the path the fixture's backup callback returned during the apply, so it must have been
  // kept with the update record. Rolling back also removes the pending folder.
  EXPECT_EQ(back.body, R"({"backupPath":"/backups/pre-update.cvbk"})"
                       "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("updates/pending")));
}

// A package around a program already applied (mislabelled with a later
// version, or the same package again) is listed as not newer and refused,
// so it cannot be applied again and again.
TEST_F(UpdateRoutesTest, AProgramAlreadyAppliedIsNotOfferedAgain) {
  std::filesystem::create_directories(dir.Join("usb"));
  // Both packages carry these same bytes, so they differ in version but not in program.
  const std::string program = "#!/bin/sh\necho 1.1.4 again\n";
  updatetest::WritePackage(dir.Join("usb/corvantile-1.2.0.cvup"), {.version = "1.2.0", .program = program});
  ASSERT_EQ(Apply(dir.Join("usb/corvantile-1.2.0.cvup")).status, 200);
  updatetest::WritePackage(dir.Join("usb/corvantile-1.3.0.cvup"), {.version = "1.3.0", .program = program});

  auto listed = routetest::Parse(Get(cookie, "/api/system/updates").body);
  const json::Value* available = listed.Find("available");
  ASSERT_TRUE(available && available->is_object());
  // By version alone 1.3.0 beats 1.1.4, so false here must come from comparing the program. The
  // path is printed on failure because either package could be the one listed.
  EXPECT_FALSE(available->Find("newer")->boolean()) << routetest::TextAt(*available, "path");
  for (const char* name : {"usb/corvantile-1.2.0.cvup", "usb/corvantile-1.3.0.cvup"}) {
    auto r = Apply(dir.Join(name));
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(ErrorOf(r), "That update is already installed.") << name;
  }
  // One entry, from the first apply: the two refusals added no history.
  EXPECT_EQ(routetest::Parse(Get(cookie, "/api/system/updates").body).Find("history")->items().size(), 1u);
}

// The version already installed is shown for what it is, not hidden, and
// cannot be applied; a newer package found later is shown in its place.
TEST_F(UpdateRoutesTest, TheInstalledVersionIsListedButNotApplied) {
  std::filesystem::create_directories(dir.Join("usb"));
  const std::string same = dir.Join("usb/corvantile-1.1.4.cvup");
  updatetest::WritePackage(same, {.version = "1.1.4"});

  auto listed = routetest::Parse(Get(cookie, "/api/system/updates").body);
  const json::Value* available = listed.Find("available");
  ASSERT_TRUE(available && available->is_object());
  EXPECT_EQ(routetest::TextAt(*available, "path"), same);
  EXPECT_EQ(routetest::TextAt(*available->Find("manifest"), "version"), "1.1.4");
  EXPECT_EQ(routetest::TextAt(*available, "currentVersion"), "1.1.4");
  EXPECT_FALSE(available->Find("newer")->boolean());
  auto r = Apply(same);
  EXPECT_EQ(r.status, 400);
  // An equal version gets the same wording as an older one, so only a version strictly above 1.1.4
  // passes this check.
  EXPECT_EQ(ErrorOf(r), "that package is older than what is installed: 1.1.4 is installed");
  EXPECT_FALSE(std::filesystem::exists(dir.Join("updates/pending")));

  // This package goes into the second search folder while 1.1.4 stays in the first. Showing 1.2.0
  // therefore means the folders are compared, not that the search stops at the first package it
  // finds.
  updatetest::WritePackage(dir.Join("corvantile-1.2.0.cvup"), {.version = "1.2.0"});
  listed = routetest::Parse(Get(cookie, "/api/system/updates").body);
  EXPECT_EQ(routetest::TextAt(*listed.Find("available"), "path"), dir.Join("corvantile-1.2.0.cvup"));
  EXPECT_TRUE(listed.Find("available")->Find("newer")->boolean());
}

}  // namespace
}  // namespace corv
