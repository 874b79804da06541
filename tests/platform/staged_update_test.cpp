// Markers that must not install anything; the install itself is tested on
// the real executable (tests/app/update_start_test.cpp).
#include "platform/staged_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "service/system/update_package.h"
#include "service/system/updates.h"
#include "testkit/testkit.h"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;

// The check the program makes at start, with the test key, running 1.1.4.
Result<std::string> Check(std::string_view manifest) {
  return service::VerifyStagedManifest(service::Verifier::New(updatetest::PublicKey()).value(), manifest, "1.1.4");
}

// Stages program as the update service does: the program, its signed
// manifest (of the program given, by default the same) and the marker.
void Stage(const std::string& data, const std::string& program, const std::string& signed_program = "",
           const std::string& version = "1.2.0") {
  fs::create_directories(data + "/updates");
  const std::string staged = data + "/updates/corvantile-" + version;
  std::ofstream(staged, std::ios::binary) << program;
  std::ofstream(service::StagedManifestPath(staged), std::ios::binary)
      << updatetest::SignedManifest(
             {.version = version, .program = signed_program.empty() ? program : signed_program});
  std::ofstream(data + "/updates/pending") << staged << "\n" << updatetest::Sha256Hex(program) << "\n";
}

TEST(StagedUpdateTest, DiscardedMarkersLeaveTheProgramAlone) {
  testkit::TempDir data;
  fs::create_directories(data.Join("updates"));
  const std::string inside = data.Join("updates/corvantile-1.2.0");
  const std::string outside = data.Join("corvantile-1.2.0");
  for (const auto& p : {inside, outside}) {
    std::ofstream(p) << "#!/bin/sh\n";
    std::ofstream(service::StagedManifestPath(p)) << updatetest::SignedManifest({.program = "#!/bin/sh\n"});
  }
  const std::string good = updatetest::Sha256Hex("#!/bin/sh\n");
  const std::string program = data.Join("corvantile");
  std::ofstream(program) << "running";

  struct Case {
    const char* name;
    std::string marker;
    std::string warning;  // "" for none
  } cases[] = {
      {"blank", " \n", ""},
      {"missing file", data.Join("updates/gone") + "\n" + good, "a staged update is missing; ignoring it"},
      {"outside the updates folder", outside + "\n" + good,
       "a staged update is not the one that was verified; ignoring it"},
      {"through the parent folder", data.Join("updates/../corvantile-1.2.0") + "\n" + good,
       "a staged update is not the one that was verified; ignoring it"},
      {"no digest", inside, "a staged update is not the one that was verified; ignoring it"},
      {"changed since it was staged", inside + "\n" + updatetest::Sha256Hex("other"),
       "a staged update is not the one that was verified; ignoring it"},
  };
  for (const auto& c : cases) {
    std::ofstream(data.Join("updates/pending")) << c.marker;
    std::string logged;
    Logger log([&](std::string_view line) { logged += line; });
    Error err = ApplyPendingUpdate(data.path(), log, program, {}, AfterUpdate::kReplaceProcess, Check);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_FALSE(fs::exists(data.Join("updates/pending"))) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.name << ": " << logged;
    }
  }
  // Nothing staged: nothing to do.
  EXPECT_FALSE(ApplyPendingUpdate(data.path(), Logger([](std::string_view) {}), program, {},
                                  AfterUpdate::kReplaceProcess, Check));
  EXPECT_EQ(testkit::ReadFile(program), "running");
}

// Whoever can write in the data folder can write a program and a marker
// with its digest; only a program that a genuine manifest of a newer
// version vouches for is installed.
TEST(StagedUpdateTest, OnlyAProgramItsSignedManifestVouchesForIsInstalled) {
  testkit::TempDir program_dir;
  const std::string program = program_dir.Join("corvantile");
  struct Case {
    const char* name;
    std::function<void(const std::string& data)> stage;
  } cases[] = {
      {"no manifest",
       [](const std::string& data) {
         Stage(data, "planted");
         fs::remove(service::StagedManifestPath(data + "/updates/corvantile-1.2.0"));
       }},
      {"the manifest of another program", [](const std::string& data) { Stage(data, "planted", "genuine"); }},
      {"a manifest written by hand",
       [](const std::string& data) {
         Stage(data, "planted");
         std::ofstream(service::StagedManifestPath(data + "/updates/corvantile-1.2.0"))
             << "{\"version\":\"1.2.0\",\"builtAt\":\"2026-03-05T10:00:00+05:30\",\"binarySha256\":\""
             << updatetest::Sha256Hex("planted") << "\",\"signature\":\"AAAA\"}";
       }},
      {"a genuine older version", [](const std::string& data) { Stage(data, "old", "", "1.0.0"); }},
      {"a genuine program changed after it was staged",
       [](const std::string& data) {
         Stage(data, "genuine");
         std::ofstream(data + "/updates/corvantile-1.2.0") << "planted";
         std::ofstream(data + "/updates/pending")
             << data + "/updates/corvantile-1.2.0\n" << updatetest::Sha256Hex("planted") << "\n";
       }},
  };
  for (const auto& c : cases) {
    testkit::TempDir data;
    std::ofstream(program) << "running";
    c.stage(data.path());
    std::string logged;
    Logger log([&](std::string_view line) { logged += line; });
    Error err = ApplyPendingUpdate(data.path(), log, program, {}, AfterUpdate::kReplaceProcess, Check);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(testkit::ReadFile(program), "running") << c.name;
    EXPECT_FALSE(fs::exists(data.Join("updates/pending"))) << c.name;
    EXPECT_NE(logged.find("a staged update is not the one that was verified; ignoring it"), std::string::npos)
        << c.name << ": " << logged;
  }
}

// Under the service manager the new program is put in place and the process
// ends with a failure, for the service manager to start the new file; no
// second process is started beside the service.
TEST(StagedUpdateTest, UnderTheServiceTheProcessEndsForTheServiceManager) {
  testkit::TempDir data, program_dir;
  fs::create_directories(data.Join("updates"));
  Stage(data.path(), "new version");
  const std::string program = program_dir.Join("corvantile");
  std::ofstream(program) << "running";

  std::string logged;
  Logger log([&](std::string_view line) { logged += line; });
  EXPECT_EXIT(
      {
        Error err =
            ApplyPendingUpdate(data.path(), log, program, {"serve"}, AfterUpdate::kExitForServiceManager, Check);
        std::fprintf(stderr, "returned: %s\n", err.message().c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(kExitForRestart), "");
  EXPECT_EQ(testkit::ReadFile(program), "new version");
  EXPECT_EQ(testkit::ReadFile(program + ".previous"), "running");
  EXPECT_FALSE(fs::exists(data.Join("updates/pending")));
  EXPECT_FALSE(fs::exists(program + ".new"));
}

}  // namespace
}  // namespace corv::platform
