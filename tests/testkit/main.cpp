// The test executables' main: GoogleTest's, except that a run in which
// every case that ran was skipped ends with kAllSkipped, which ctest reads
// as "not run" (SKIP_RETURN_CODE, cmake/testing.cmake). A run of several
// cases of which some passed and some skipped passes; any failure fails.
#include <gtest/gtest.h>

namespace {
constexpr int kAllSkipped = 77;
}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (rc == 0 && run.test_to_run_count() > 0 && run.skipped_test_count() == run.test_to_run_count()) {
    return kAllSkipped;
  }
  return rc;
}
