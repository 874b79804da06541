/*
 * Serialises a failed restore into one JSON object, dropping the kept key when its path is empty.
 */
#include "domain/records/restore_failure.h"

#include "base/json.h"

namespace corv::domain {

void RestoreFailure::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("at", timeutil::RFC3339Local(at))
      .Field("reason", reason)
      .OptString("kept", kept)
      .EndObject();
}

}  // namespace corv::domain
