// The embedded store: one process's memory, lost on restart.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "relay/store.h"

namespace tarnix::relay {

class MemoryStore : public Store {
 public:
  using Clock = std::chrono::steady_clock;
  MemoryStore(std::chrono::seconds ttl, size_t max_entries,
              std::function<Clock::time_point()> now = Clock::now);

  PutStatus Put(const std::string& key, const std::string& value) override;
  GetResult Get(const std::string& key) override;
  bool Healthy() override { return true; }
  size_t size();

 private:
  struct Entry {
    std::string value;
    Clock::time_point expires;
  };
  void DropExpired(Clock::time_point now);

  const Clock::duration ttl_;
  const size_t max_entries_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // Keys in the order they expire: every entry lives equally long.
  std::deque<std::pair<Clock::time_point, std::string>> expiry_order_;
};

}  // namespace tarnix::relay
