// Where the relay keeps its blobs: write-once entries that expire.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "utils/error.h"

namespace tarnix::relay {

enum class PutStatus {
  kStored,
  kExists,       // the key holds a value already (write-once)
  kFull,         // the entry limit is reached
  kUnavailable,  // the backing service can't be reached
};

struct GetResult {
  enum class Status { kFound, kMissing, kUnavailable } status = Status::kMissing;
  std::string value;
};

class Store {
 public:
  virtual ~Store() = default;
  // Stores `value` under `key` unless the key holds one already.
  virtual PutStatus Put(const std::string& key, const std::string& value) = 0;
  virtual GetResult Get(const std::string& key) = 0;
  // Whether the store can serve requests right now.
  virtual bool Healthy() = 0;
};

struct StoreOptions {
  std::chrono::seconds ttl{600};
  size_t max_entries = 4096;
  std::string redis_url;  // empty: the embedded in-memory store
};

// The in-memory store, or the Redis store when a URL is given (the URL is
// checked, the connection is made lazily).
Result<std::unique_ptr<Store>> MakeStore(const StoreOptions& options);

}  // namespace tarnix::relay
