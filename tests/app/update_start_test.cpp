// A package applied through the update service is installed by the real
// executable at its next start, which then runs the new program with the
// same arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/fixture.h"
#include "base/json.h"
#include "service/fixture.h"
#include "service/system/update_package.h"
#include "service/system/updates.h"
#include "store/settings.h"
#include "testkit/testkit.h"

namespace corv {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UpdateStartTest, AppliedPackageIsInstalledAndStartedWithTheSameArguments) {
  testkit::TempDir data, program_dir;
  servicetest::TestDB t(servicetest::Engine::kSQLite);
  const int64_t owner = t.AddStaff("Dr Rao", "owner");
  int backups = 0;
  service::Updates updates(
      t.db, service::Verifier::New(updatetest::PublicKey()).value(),
      [&](const Ctx&, int64_t) -> Result<std::string> { return std::to_string(++backups) + ".cvbk"; },
      "1.1.4", data.Join("updates"), {data.path()});

  const std::string next = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CORVANTILE_DATA_DIR/ran-with\"\n";
  updatetest::WritePackage(data.Join("corvantile-1.2.0.cvup"), {.version = "1.2.0", .program = next});
  auto applied = updates.Apply(t.ctx, data.Join("corvantile-1.2.0.cvup"), owner);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(backups, 1);

  // The running program is a copy, so the build's own stays as it is.
  const std::string program = program_dir.Join("corvantile");
  fs::copy_file(testkit::ExePath(), program);
  std::ofstream(program + ".previous") << "an older one";
  testkit::Child c({program, "serve", "--quiet mode"}, data.path(),
                   {{"CORVANTILE_DATA_DIR", data.path()},
                    {"CORVANTILE_TLS_ADDR", "off"},
                    {"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())}});
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
  EXPECT_NE(c.Output().find("update installed; restarting into the new version"), std::string::npos);

  EXPECT_EQ(Read(data.Join("ran-with")), "serve\n--quiet mode\n");
  EXPECT_EQ(Read(program), next);
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::file_size(program + ".previous"), fs::file_size(testkit::ExePath()));
  EXPECT_FALSE(fs::exists(data.Join("updates/pending")));
}

// The assembled clinic edition: the built-in (test) key verifies the
// package, and the backup service takes the pre-update backup.
TEST(UpdateStartTest, TheOwnersApplyTakesABackupFirst) {
  apptest::Running s;
  const int64_t owner = s.AddStaff("Dr Rao", "owner");
  const std::string cookie = s.SessionCookie(owner);
  const std::string package = s.cfg().data_dir + "/corvantile-9.0.0.cvup";
  updatetest::WritePackage(package, {.version = "9.0.0"});
  s.Start();
  auto apply = [&] {
    return s.Do("POST", "/api/system/updates/apply",
                {{"Cookie", cookie}, {"Content-Type", "application/json"}}, "{\"path\":\"" + package + "\"}");
  };

  auto refused = apply();
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("A backup is required first, and it failed: "), std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(s.cfg().data_dir + "/updates/pending"));

  ASSERT_FALSE(store::SaveSettings(Ctx(), *s.app().db(), {{"storage.backup_dir", s.dir.Join("backups")}},
                                   Clock::System().Now()));
  auto applied = apply();
  ASSERT_EQ(applied.status, 200) << applied.body;
  // The daily backup may also run once a folder is set; the update's own
  // backup is the one taken by the owner before it.
  auto row = s.app().db()->QueryRow(Ctx(), "SELECT reason, taken_by FROM backups WHERE reason <> 'scheduled'");
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->Text(0), "pre_update");
  EXPECT_EQ(row->Int(1), owner);
  auto history = s.app().db()->QueryRow(Ctx(), "SELECT backup_path FROM updates");
  ASSERT_TRUE(history.ok());
  EXPECT_TRUE(fs::exists(history->Text(0))) << history->Text(0);
  EXPECT_TRUE(fs::exists(s.cfg().data_dir + "/updates/pending"));
}

// The maker's side: scripts/sign-update signs a built program with a
// private key, and the program verifies it with the public half it was
// built with. A key pair made here verifies its own packages and no other
// key's; a package the script signs with the private half of this build's
// key is listed, applied through the owner's route and installed at the
// next start.
TEST(UpdateStartTest, APackageMadeBySignUpdateIsAppliedAndInstalled) {
  testkit::TempDir work, program_dir;
  const std::string script = testkit::SourceDir() + "/scripts/sign-update";
  // A command's exit status and output.
  auto command = [&](const std::vector<std::string>& argv) {
    testkit::Child c(argv, work.path(), {});
    testkit::RunResult r;
    r.exit_code = c.Wait(60000);
    r.out = c.Output();
    return r;
  };
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), script);
    return command(args);
  };
  const std::string next = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CORVANTILE_DATA_DIR/ran-with\"\n";
  std::ofstream(work.Join("corvantile"), std::ios::binary) << next;

  auto made = command({"/bin/sh", "-c", "openssl genpkey -algorithm ed25519 -out maker.pem"});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  auto pub = run({"--public-key", work.Join("maker.pem")});
  ASSERT_EQ(pub.exit_code, 0) << pub.out;
  auto verifier = service::Verifier::New(pub.out);
  ASSERT_TRUE(verifier.ok()) << pub.out;
  auto signed_ = run({"--note", "Faster bills", "--note", "Fewer clicks", "--out", work.Join("maker.cvup"),
                      work.Join("maker.pem"), work.Join("corvantile"), "1.2.0"});
  ASSERT_EQ(signed_.exit_code, 0) << signed_.out;
  auto inspect = [&](service::Verifier v) {
    return service::Updates(nullptr, std::move(v), {}, "1.1.4", work.Join("updates"), {work.path()})
        .Inspect(Ctx(), work.Join("maker.cvup"));
  };
  auto pkg = inspect(*verifier);
  ASSERT_TRUE(pkg.ok()) << pkg.error().message();
  EXPECT_EQ(pkg->manifest.version, "1.2.0");
  EXPECT_EQ(pkg->manifest.notes, (std::vector<std::string>{"Faster bills", "Fewer clicks"}));
  EXPECT_EQ(pkg->manifest.binary_sha256, updatetest::Sha256Hex(next));
  EXPECT_TRUE(pkg->newer);
  EXPECT_TRUE(
      inspect(service::Verifier::New(updatetest::PublicKey()).value()).error().Is(service::ErrNotGenuine));

  auto refused = run({work.Join("maker.pem"), work.Join("corvantile"), "one"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.out.find("the version 'one' is not like 1.2.0"), std::string::npos) << refused.out;

  const std::string data = work.Join("data");
  {
    apptest::Running s([&](config::Config& c) { c.data_dir = data; });
    const std::string cookie = s.SessionCookie(s.AddStaff("Dr Rao", "owner"));
    ASSERT_FALSE(store::SaveSettings(Ctx(), *s.app().db(), {{"storage.backup_dir", work.Join("backups")}},
                                     Clock::System().Now()));
    const std::string package = data + "/corvantile-9.0.0.cvup";
    auto packed = run({"--out", package, testkit::SourceDir() + "/tests/fixtures/updates/signing-test.pem",
                       work.Join("corvantile"), "9.0.0"});
    ASSERT_EQ(packed.exit_code, 0) << packed.out;
    s.Start();
    auto listed = s.Do("GET", "/api/system/updates", {{"Cookie", cookie}});
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto v = json::Value::Parse(listed.body).value();
    ASSERT_TRUE(v.Find("available") && v.Find("available")->is_object()) << listed.body;
    EXPECT_EQ(v.Find("available")->Find("path")->text(), package);
    EXPECT_TRUE(v.Find("available")->Find("newer")->boolean());
    auto applied =
        s.Do("POST", "/api/system/updates/apply", {{"Cookie", cookie}, {"Content-Type", "application/json"}},
             "{\"path\":\"" + package + "\"}");
    ASSERT_EQ(applied.status, 200) << applied.body;
  }

  const std::string program = program_dir.Join("corvantile");
  fs::copy_file(testkit::ExePath(), program);
  testkit::Child c({program, "serve"}, data,
                   {{"CORVANTILE_DATA_DIR", data},
                    {"CORVANTILE_TLS_ADDR", "off"},
                    {"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())}});
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
  EXPECT_NE(c.Output().find("update installed; restarting into the new version"), std::string::npos)
      << c.Output();
  EXPECT_EQ(Read(data + "/ran-with"), "serve\n");
  EXPECT_EQ(Read(program), next);
}

}  // namespace
}  // namespace corv
