/*
 * Checks that a row with a given id can be read through the caller's runner, and turns a missing
 * one into a not-found error naming it.
 */
#include "service/common/client_id.h"

#include <string>

#include "service/common/errors.h"

namespace corv::service {

// The table name is joined into the SQL as it stands and only the id is bound, so callers must
// pass a fixed name.
Error CheckClientID(store::Runner& on, std::string_view table, int64_t id, std::string_view what) {
  auto row = on.QueryRow("SELECT id FROM " + std::string(table) + " WHERE id = ?", {id});
  if (row.ok()) return Error();
  if (row.error().Is(store::ErrNoRows)) return NotFound(std::string(what) + " " + std::to_string(id));
  return Error::Wrap(row.error(), "reading the " + std::string(what));
}

}  // namespace corv::service
