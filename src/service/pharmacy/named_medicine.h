// The catalogue medicine a name stands for: the first active medicine of
// that name, ignoring case. A prescribed drug, a pharmacy order and a
// casualty bill's line are matched by it, once for each line a list or a
// bill shows, so it asks the medicines' name in lower case (name_lower, a
// column the database works out from the name) and the active mark, as the
// index idx_medicines_lower_name holds them: each line is then one search
// of that index, never a pass over the whole catalogue. Ask it as a scalar
// question of each line; a join on it is answered on PostgreSQL by hashing
// the whole catalogue.
#pragma once

#include <string>
#include <string_view>

namespace corv::service {

// A scalar subquery giving the medicine's id, or NULL when no active
// medicine has the name; name_sql is an SQL expression of the statement
// around it (a column such as "p.drug").
inline std::string NamedMedicine(std::string_view name_sql) {
  return "(SELECT MIN(nm.id) FROM medicines nm WHERE nm.active = 1 AND nm.name_lower = LOWER(" +
         std::string(name_sql) + "))";
}

}  // namespace corv::service
