// A package applied through the update service is installed by the real
// executable at its next start, which then runs the new program with the
// same arguments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/entry.h"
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

// Whoever can write in the data folder can replace a staged program and
// write its digest into the marker: the real executable then checks the
// staged manifest again, ignores the planted program and starts as it is.
TEST(UpdateStartTest, APlantedStagedProgramIsNeverRun) {
  testkit::TempDir data, program_dir;
  servicetest::TestDB t(servicetest::Engine::kSQLite);
  service::Updates updates(
      t.db, service::Verifier::New(updatetest::PublicKey()).value(),
      [&](const Ctx&, int64_t) -> Result<std::string> { return std::string("b.cvbk"); }, "1.1.4",
      data.Join("updates"), {data.path()});
  updatetest::WritePackage(data.Join("corvantile-1.2.0.cvup"), {.version = "1.2.0"});
  ASSERT_TRUE(updates.Apply(t.ctx, data.Join("corvantile-1.2.0.cvup"), t.AddStaff("Dr Rao", "owner")).ok());
  const std::string staged = data.Join("updates/corvantile-1.2.0");
  const std::string planted = "#!/bin/sh\ntouch \"$CORVANTILE_DATA_DIR/planted-ran\"\n";
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << planted;
  std::ofstream(data.Join("updates/pending"), std::ios::trunc) << staged << "\n"
                                                                << updatetest::Sha256Hex(planted) << "\n";

  const std::string program = program_dir.Join("corvantile");
  fs::copy_file(testkit::ExePath(), program);
  testkit::Child c({program, "serve"}, data.path(),
                   {{"CORVANTILE_DATA_DIR", data.path()},
                    {"CORVANTILE_TLS_ADDR", "off"},
                    {"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())}});
  EXPECT_TRUE(c.WaitForOutput("a staged update is not the one that was verified; ignoring it", 20000))
      << c.Output();
  c.Signal(SIGTERM);
  c.Wait(20000);
  EXPECT_FALSE(fs::exists(data.Join("planted-ran")));
  EXPECT_EQ(fs::file_size(program), fs::file_size(testkit::ExePath()));
  EXPECT_FALSE(fs::exists(program + ".previous"));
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
  // Programs as builds carry their version.
  auto program = [](const std::string& version) {
    return "#!/bin/sh\n# corvantile-program-version:" + version +
           "\nprintf '%s\\n' \"$@\" > \"$CORVANTILE_DATA_DIR/ran-with\"\n";
  };
  const std::string next = program("1.2.0");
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

  // A label the program does not carry is refused, and so is a program
  // that carries none, or two.
  std::ofstream(work.Join("bare"), std::ios::binary) << "#!/bin/sh\necho 1.2.0\n";
  std::ofstream(work.Join("twice"), std::ios::binary) << program("1.2.0") + program("1.3.0");
  const struct {
    std::string file, version, want;
  } refusals[] = {
      {"corvantile", "one", "the version 'one' is not like 1.2.0"},
      {"corvantile", "1.3.0", work.Join("corvantile") + " is version 1.2.0, not 1.3.0"},
      {"corvantile", "v1.2.0", work.Join("corvantile") + " is version 1.2.0, not v1.2.0"},
      {"bare", "1.2.0", work.Join("bare") + " does not say which version it is"},
      {"twice", "1.2.0", work.Join("twice") + " names more than one version: 1.2.0, 1.3.0"},
  };
  for (const auto& r : refusals) {
    auto refused = run({"--out", work.Join("refused.cvup"), work.Join("maker.pem"), work.Join(r.file), r.version});
    EXPECT_NE(refused.exit_code, 0) << r.file << " " << r.version;
    EXPECT_NE(refused.out.find(r.want), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(work.Join("refused.cvup")));
  }

  const std::string data = work.Join("data");
  {
    apptest::Running s([&](config::Config& c) { c.data_dir = data; });
    const std::string cookie = s.SessionCookie(s.AddStaff("Dr Rao", "owner"));
    ASSERT_FALSE(store::SaveSettings(Ctx(), *s.app().db(), {{"storage.backup_dir", work.Join("backups")}},
                                     Clock::System().Now()));
    const std::string package = data + "/corvantile-9.0.0.cvup";
    std::ofstream(work.Join("corvantile"), std::ios::binary | std::ios::trunc) << program("9.0.0");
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

  const std::string program_text = program("9.0.0");
  const std::string installed = program_dir.Join("corvantile");
  fs::copy_file(testkit::ExePath(), installed);
  testkit::Child c({installed, "serve"}, data,
                   {{"CORVANTILE_DATA_DIR", data},
                    {"CORVANTILE_TLS_ADDR", "off"},
                    {"CORVANTILE_ADDR", "127.0.0.1:" + std::to_string(testkit::FreePort())}});
  EXPECT_EQ(c.Wait(20000), 0) << c.Output();
  EXPECT_NE(c.Output().find("update installed; restarting into the new version"), std::string::npos)
      << c.Output();
  EXPECT_EQ(Read(data + "/ran-with"), "serve\n");
  EXPECT_EQ(Read(installed), program_text);
}

// A build carries its version where sign-update reads it: the executable
// itself is refused under another version; under its own it passes that
// check (and this build, with its sanitizers, is then too large to carry).
TEST(UpdateStartTest, SignUpdateReadsTheVersionABuildCarries) {
  testkit::TempDir work;
  const std::string key = testkit::SourceDir() + "/tests/fixtures/updates/signing-test.pem";
  auto sign = [&](const std::string& version) {
    testkit::Child c({testkit::SourceDir() + "/scripts/sign-update", "--out", work.Join("p.cvup"), key,
                      testkit::ExePath(), version},
                     work.path(), {});
    c.Wait(120000);
    return c.Output();
  };
  const std::string program = testkit::ExePath();
  EXPECT_NE(sign("9.9.9").find(program + " is version " + std::string(app::kVersion) + ", not 9.9.9"),
            std::string::npos);
  const std::string own = sign(app::kVersion);
  EXPECT_EQ(own.find(" is version "), std::string::npos) << own;
  if (fs::file_size(program) > static_cast<uintmax_t>(service::kEntryLimit)) {
    EXPECT_NE(own.find(" is larger than an update package may carry"), std::string::npos) << own;
  } else {
    auto pkg = service::Updates(nullptr, service::Verifier::New(updatetest::PublicKey()).value(), {}, "1.0.0",
                                work.Join("updates"), {work.path()})
                   .Inspect(Ctx(), work.Join("p.cvup"));
    ASSERT_TRUE(pkg.ok()) << own << pkg.error().message();
    EXPECT_EQ(pkg->manifest.version, app::kVersion);
  }
}

}  // namespace
}  // namespace corv
