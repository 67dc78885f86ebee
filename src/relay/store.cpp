/*
 * Picks the blob store from the options: the in-memory store when no Redis URL is set, otherwise a
 * Redis store once the URL parses, with both given the same ttl and entry limit.
 */
#include "relay/store.h"

#include "relay/memory_store.h"
#include "relay/redis_store.h"

namespace tarnix::relay {

Result<std::unique_ptr<Store>> MakeStore(const StoreOptions& options) {
  if (options.redis_url.empty()) {
    return std::unique_ptr<Store>(std::make_unique<MemoryStore>(options.ttl, options.max_entries));
  }
  auto address = ParseRedisUrl(options.redis_url);
  if (!address) return address.error();
  return std::unique_ptr<Store>(
      std::make_unique<RedisStore>(*address, options.ttl, options.max_entries));
}

}  // namespace tarnix::relay
