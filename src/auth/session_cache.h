// The clinic edition's sessions kept in memory: for a session token's
// digest, its staff member and expiry, so that checking a request's session
// reads no row.
//
// The cache answers only what the database said, and forgets at once what
// may have changed: Forget when a session ends, ForgetStaff when a member's
// PIN or lockout changes, Clear on any committed change to the staff or
// sessions tables (the database handle tells, whoever wrote). A reader that
// read the database while something changed does not keep what it read:
// take Generation() before reading and pass it to Put, which keeps the entry
// only when nothing was forgotten in between. Expiry is checked by the
// caller against its clock on every use.
//
// Bounded: past kMaxEntries the cache starts again empty.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/timeutil.h"
#include "domain/records/staff.h"
#include "store/db.h"

namespace corv::auth {

class SessionCache {
 public:
  static constexpr size_t kMaxEntries = 10000;

  // A cache cleared after every committed change to the staff or sessions
  // tables of db (store::DB::WatchTables: the clinic edition's handle).
  static std::shared_ptr<SessionCache> Following(store::DB& db);

  struct Entry {
    domain::Staff staff;
    Time expires_at{};
  };

  // Changes with every Forget, ForgetStaff and Clear.
  uint64_t Generation() const;
  std::optional<Entry> Get(const std::string& digest) const;
  // Keeps the entry unless the cache has been changed since generation.
  void Put(const std::string& digest, Entry entry, uint64_t generation);
  void Forget(const std::string& digest);
  void ForgetStaff(int64_t staff_id);
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  uint64_t generation_ = 0;
};

}  // namespace corv::auth
