/*
 * Keeps a mutex-guarded map whose generation counter ties a caller's earlier database read to its
 * later Put. Each removal raises the counter under the same lock, so a Put carrying an older
 * number is dropped.
 */
#include "auth/session_cache.h"

namespace corv::auth {

std::shared_ptr<SessionCache> SessionCache::Following(store::DB& db) {
  auto cache = std::make_shared<SessionCache>();
  // Only a weak pointer is captured, so the watcher does not keep the cache alive; once its owners
  // are gone, the callback does nothing.
  db.WatchTables({"staff", "sessions"}, [weak = std::weak_ptr<SessionCache>(cache)] {
    if (auto c = weak.lock()) c->Clear();
  });
  return cache;
}

uint64_t SessionCache::Generation() const {
  std::lock_guard<std::mutex> lock(mu_);
  return generation_;
}

std::optional<SessionCache::Entry> SessionCache::Get(const std::string& digest) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(digest);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionCache::Put(const std::string& digest, Entry entry, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (generation != generation_) return;
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[digest] = std::move(entry);
}

void SessionCache::Forget(const std::string& digest) {
  std::lock_guard<std::mutex> lock(mu_);
  // Raised even when the digest is not held: a reader may have its row and not yet have called
  // Put.
  ++generation_;
  entries_.erase(digest);
}

void SessionCache::ForgetStaff(int64_t staff_id) {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  std::erase_if(entries_, [&](const auto& e) { return e.second.staff.id == staff_id; });
}

void SessionCache::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  ++generation_;
  entries_.clear();
}

}  // namespace corv::auth
