// The shared store: entries live in Redis, so several relays behind a load
// balancer serve the same links. Each request borrows a connection from a
// small pool; a broken connection is dropped and the command retried once on
// a fresh one.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay/store.h"

namespace tarnix::relay {

struct RedisAddress {
  std::string host;
  int port = 6379;
  int db = 0;
  std::string user;  // with a password: AUTH [user] password
  std::string password;
};

// redis://[[user]:password@]host[:port][/db]; IPv6 hosts in brackets.
Result<RedisAddress> ParseRedisUrl(std::string_view url);

class RedisStore : public Store {
 public:
  RedisStore(RedisAddress address, std::chrono::seconds ttl, size_t max_entries);

  PutStatus Put(const std::string& key, const std::string& value) override;
  GetResult Get(const std::string& key) override;
  bool Healthy() override;

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Context = std::unique_ptr<redisContext, ContextFree>;
  using Reply = std::unique_ptr<redisReply, ReplyFree>;

  Context Connect();
  Context Borrow();
  void GiveBack(Context c);
  // The reply of one command, or null when Redis can't be reached.
  Reply Run(const std::vector<std::string>& args);

  const RedisAddress address_;
  const std::chrono::seconds ttl_;
  const size_t max_entries_;
  std::mutex mu_;
  std::vector<Context> idle_;
};

}  // namespace tarnix::relay
