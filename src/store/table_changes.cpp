/*
 * Counts the writes reported for the watched tables; a mark is a reading of that count and holds
 * while the count stays the same.
 */
#include "store/table_changes.h"

namespace corv::store {

TableChanges::TableChanges(DB& db, std::vector<std::string> tables)
    : writes_(std::make_shared<std::atomic<uint64_t>>(0)), sees_every_write_(db.SeesEveryWrite()) {
  // The weak pointer lets a callback that outlives this object do nothing.
  db.WatchTables(std::move(tables), [weak = std::weak_ptr<std::atomic<uint64_t>>(writes_)] {
    if (auto w = weak.lock()) w->fetch_add(1);
  });
}

std::optional<uint64_t> TableChanges::Mark() const {
  if (!sees_every_write_) return std::nullopt;
  return writes_->load();
}

bool TableChanges::Unchanged(const std::optional<uint64_t>& mark) const {
  return mark && sees_every_write_ && writes_->load() == *mark;
}

}  // namespace corv::store
