/*
 * Turns a clinic and a name into one advisory lock key on PostgreSQL, and succeeds without a query
 * on any other dialect.
 */
#include "store/tx_lock.h"

#include <cstdint>
#include <string>

namespace corv::store {

namespace {

uint64_t Fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

Error LockName(Tx& tx, std::string_view name) {
  if (tx.dialect().Name() != "postgres") return Error();
  const std::string clinic = std::to_string(ClinicFrom(tx.ctx()).value_or(0));
  uint64_t h = Fnv1a(14695981039346656037ull, clinic);
  // The zero byte separates the parts: without it clinic 1 with "23" and clinic 12 with "3" would
  // share a key.
  h = Fnv1a(h, std::string_view("\0", 1));
  h = Fnv1a(h, name);
  auto res = tx.Exec("SELECT pg_advisory_xact_lock(CAST(? AS BIGINT))", {static_cast<int64_t>(h)});
  if (!res.ok()) return Error::Wrap(res.error(), "locking " + std::string(name));
  return Error();
}

}  // namespace corv::store
