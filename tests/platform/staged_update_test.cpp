// Markers that must not install anything; the install itself is tested on
// the real executable (tests/app/update_start_test.cpp).
#include "platform/staged_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/system/update_package.h"
#include "testkit/testkit.h"

namespace corv::platform {
namespace {

namespace fs = std::filesystem;

TEST(StagedUpdateTest, DiscardedMarkersLeaveTheProgramAlone) {
  testkit::TempDir data;
  fs::create_directories(data.Join("updates"));
  const std::string inside = data.Join("updates/corvantile-1.2.0");
  const std::string outside = data.Join("corvantile-1.2.0");
  for (const auto& p : {inside, outside}) std::ofstream(p) << "#!/bin/sh\n";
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
    Error err = ApplyPendingUpdate(data.path(), log, program, {}, AfterUpdate::kReplaceProcess);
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
                                  AfterUpdate::kReplaceProcess));
  EXPECT_EQ(testkit::ReadFile(program), "running");
}

// Under the service manager the new program is put in place and the process
// ends with a failure, for the service manager to start the new file; no
// second process is started beside the service.
TEST(StagedUpdateTest, UnderTheServiceTheProcessEndsForTheServiceManager) {
  testkit::TempDir data, program_dir;
  fs::create_directories(data.Join("updates"));
  const std::string staged = data.Join("updates/corvantile-1.2.0");
  std::ofstream(staged) << "new version";
  std::ofstream(data.Join("updates/pending")) << staged << "\n"
                                              << updatetest::Sha256Hex("new version") << "\n";
  const std::string program = program_dir.Join("corvantile");
  std::ofstream(program) << "running";

  std::string logged;
  Logger log([&](std::string_view line) { logged += line; });
  EXPECT_EXIT(
      {
        Error err =
            ApplyPendingUpdate(data.path(), log, program, {"serve"}, AfterUpdate::kExitForServiceManager);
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
