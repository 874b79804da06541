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
    Error err = ApplyPendingUpdate(data.path(), log, {});
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_FALSE(fs::exists(data.Join("updates/pending"))) << c.name;
    if (c.warning.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.warning), std::string::npos) << c.name << ": " << logged;
    }
  }
  // Nothing staged: nothing to do.
  EXPECT_FALSE(ApplyPendingUpdate(data.path(), Logger([](std::string_view) {}), {}));
}

}  // namespace
}  // namespace corv::platform
