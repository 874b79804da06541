/*
 * Finds the C++ step that goes with a migration script by its exact path, engine folder included,
 * and gives null for a script that has none.
 */
#include "store/upgrade_steps.h"

#include "store/lab_flags_upgrade.h"

namespace corv::store {

namespace {

struct StepEntry {
  std::string_view path;
  UpgradeStep step;
};

constexpr StepEntry kUpgradeSteps[] = {
    {"sqlite/0060_lab_flags_by_their_run.sql", &KeepLabFlagsByTheirRun},
    {"postgres/0045_lab_flags_by_their_run.sql", &KeepLabFlagsByTheirRun},
};

}  // namespace

UpgradeStep UpgradeStepFor(std::string_view path) {
  for (const StepEntry& e : kUpgradeSteps) {
    if (e.path == path) return e.step;
  }
  return nullptr;
}

}  // namespace corv::store
