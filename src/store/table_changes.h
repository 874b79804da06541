// Whether some tables have been written since a moment, for a value read
// outside a transaction that the transaction may use only when nothing it
// was read from has changed since: take Mark() before the reads, and inside
// the transaction ask Unchanged(mark); when it says no, read again there.
//
//   auto mark = changes.Mark();
//   int64_t n = Count(db->On(ctx));                 // on a reader, outside
//   db->InTx(ctx, [&](Tx& tx) {
//     if (!changes.Unchanged(mark)) n = Count(tx);  // changed: read again
//     ...
//
// Only a handle that sees every write (DB::SeesEveryWrite: SQLite's single
// writer) can tell. There a write is heard of as it is made and again after
// its commit, before any transaction queued later runs: a write made before
// the mark belongs to a transaction that was taken before the one asking,
// whose commit moves the count on before it asks; a write after the mark
// moves it on by itself. Elsewhere Mark() gives nothing and Unchanged is
// always false, so the caller reads inside the transaction.
//
// Thread-safe; the handle keeps only a weak hold on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"

namespace corv::store {

class TableChanges {
 public:
  TableChanges(DB& db, std::vector<std::string> tables);

  // The moment to compare with; nullopt where the handle cannot tell.
  std::optional<uint64_t> Mark() const;
  // True when none of the tables has been written since mark (false for
  // nullopt). Ask inside the transaction that uses what was read.
  bool Unchanged(const std::optional<uint64_t>& mark) const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> writes_;
  bool sees_every_write_;
};

}  // namespace corv::store
