// A staged restore that could not be applied at start-up, as its owner is
// told of it (the set-up state, and an owner's session reply). WriteJSON
// writes {"at", "reason", "kept"}: when it failed (RFC 3339, local
// offset), why, in the program's words, and where the backup is kept.
#pragma once

#include <string>

#include "base/timeutil.h"

namespace corv::json {
class Writer;
}

namespace corv::domain {

struct RestoreFailure {
  Time at;
  std::string reason;
  std::string kept;  // the kept backup's path; omitted when empty

  void WriteJSON(json::Writer& w) const;
};

}  // namespace corv::domain
