/*
 * Keeps entries in a hash map under one mutex, beside a deque of expiry times in insertion order.
 * Every entry gets the same ttl from a monotonic clock, so the deque stays sorted, and expired
 * entries are dropped from its front.
 */
#include "relay/memory_store.h"

namespace tarnix::relay {

MemoryStore::MemoryStore(std::chrono::seconds ttl, size_t max_entries,
                         std::function<Clock::time_point()> now)
    : ttl_(ttl), max_entries_(max_entries), now_(std::move(now)) {}

void MemoryStore::DropExpired(Clock::time_point now) {
  while (!expiry_order_.empty() && expiry_order_.front().first <= now) {
    auto it = entries_.find(expiry_order_.front().second);
    // A key stored again after it expired has a later record of its own.
    if (it != entries_.end() && it->second.expires <= now) entries_.erase(it);
    expiry_order_.pop_front();
  }
}

PutStatus MemoryStore::Put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Clock::time_point now = now_();
  // Expired entries go first, which frees both their keys and their capacity; e.g. with
  // max_entries 2 and both entries expired, Put still stores.
  DropExpired(now);
  if (entries_.count(key)) return PutStatus::kExists;
  if (entries_.size() >= max_entries_) return PutStatus::kFull;
  Clock::time_point expires = now + ttl_;
  entries_.emplace(key, Entry{value, expires});
  expiry_order_.emplace_back(expires, key);
  return PutStatus::kStored;
}

GetResult MemoryStore::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.expires <= now_()) return {};
  return {GetResult::Status::kFound, it->second.value};
}

size_t MemoryStore::size() {
  std::lock_guard lock(mu_);
  DropExpired(now_());
  return entries_.size();
}

}  // namespace tarnix::relay
