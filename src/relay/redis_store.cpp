#include "relay/redis_store.h"

#include <charconv>

#include "utils/log.h"

namespace tarnix::relay {

namespace {

// Connecting gives up after 1 second and each command after 2, so a dead Redis holds up a request
// for a bounded time.
constexpr timeval kConnectTimeout{1, 0};
constexpr timeval kCommandTimeout{2, 0};
// Idle connections beyond this count are freed on return instead of being pooled.
constexpr size_t kMaxIdleConnections = 64;

// Stores only a missing key, only while the database holds fewer entries than
// the limit (0: no limit). Returns 1 stored, 0 exists, -1 full.
constexpr std::string_view kPutScript = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
local limit = tonumber(ARGV[3])
if limit > 0 and redis.call('DBSIZE') >= limit then return -1 end
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'EX', ARGV[2]) then return 1 end
return 0
)lua";

bool ParseInt(std::string_view s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<RedisAddress> ParseRedisUrl(std::string_view url) {
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return Errorf("redis URL must start with {}", kScheme);
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress a;

  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && (!ParseInt(db, a.db) || a.db < 0)) {
      return Errorf("bad database number in redis URL: {}", db);
    }
    rest = rest.substr(0, slash);
  }
  // The last '@' ends the credentials, and without a colon they are a password alone; e.g.
  // ":pw@[::1]:6380/2" gives an empty user, password "pw", host "::1", port 6380 and db 2.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
      a.password = userinfo;
    } else {
      a.user = userinfo.substr(0, colon);
      a.password = userinfo.substr(colon + 1);
    }
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Error("bad IPv6 host in redis URL");
    a.host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("bad redis URL");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    a.host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  } else {
    a.host = rest;
  }
  if (a.host.empty()) return Error("redis URL has no host");
  // Without a port the default 6379 stays; an explicit port must be 1 to 65535.
  if (!port.empty() && (!ParseInt(port, a.port) || a.port <= 0 || a.port > 65535)) {
    return Errorf("bad port in redis URL: {}", port);
  }
  return a;
}

RedisStore::RedisStore(RedisAddress address, std::chrono::seconds ttl, size_t max_entries)
    : address_(std::move(address)), ttl_(ttl), max_entries_(max_entries) {}

RedisStore::Context RedisStore::Connect() {
  Context c(redisConnectWithTimeout(address_.host.c_str(), address_.port, kConnectTimeout));
  if (!c || c->err) {
    LOG_ERROR("redis {}:{}: {}", address_.host, address_.port, c ? c->errstr : "out of memory");
    return nullptr;
  }
  redisSetTimeout(c.get(), kCommandTimeout);
  // Runs one setup command on the new connection; an error reply or no reply makes Connect return
  // null.
  auto setup = [&](std::vector<std::string> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r || r->type == REDIS_REPLY_ERROR) {
      LOG_ERROR("redis {}: {}", args[0], r ? r->str : c->errstr);
      return false;
    }
    return true;
  };
  if (!address_.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!address_.user.empty()) auth.push_back(address_.user);
    auth.push_back(address_.password);
    if (!setup(auth)) return nullptr;
  }
  if (address_.db != 0 && !setup({"SELECT", std::to_string(address_.db)})) return nullptr;
  return c;
}

RedisStore::Context RedisStore::Borrow() {
  {
    std::lock_guard lock(mu_);
    // The most recently returned connection comes out first; Connect runs outside the lock, so a
    // slow connect does not hold up other threads.
    if (!idle_.empty()) {
      Context c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return Connect();
}

void RedisStore::GiveBack(Context c) {
  // A context whose error flag is set is freed rather than pooled.
  if (!c || c->err) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
}

RedisStore::Reply RedisStore::Run(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  // A pooled connection may have been closed by Redis meanwhile: one retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With no reply, c is freed at the end of this iteration, so the retry borrows another idle
    // connection or opens a new one.
    Context c = Borrow();
    if (!c) return nullptr;
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (r) {
      GiveBack(std::move(c));
      // An error reply comes over a working connection, so that connection is pooled, but callers
      // get null, the same as when Redis is unreachable.
      if (r->type == REDIS_REPLY_ERROR) {
        LOG_ERROR("redis {}: {}", args[0], r->str);
        return nullptr;
      }
      return r;
    }
    LOG_WARN("redis connection lost: {}", c->errstr);
  }
  return nullptr;
}

PutStatus RedisStore::Put(const std::string& key, const std::string& value) {
  // The whole script travels with every Put; ARGV holds the value, the ttl in seconds and
  // max_entries, and the limit is compared against every key in the selected database.
  Reply r = Run({"EVAL", std::string(kPutScript), "1", key, value, std::to_string(ttl_.count()),
                 std::to_string(max_entries_)});
  // No reply or a non-integer reply maps to kUnavailable; 1 and -1 map as the script defines, and
  // anything else maps to kExists.
  if (!r || r->type != REDIS_REPLY_INTEGER) return PutStatus::kUnavailable;
  if (r->integer == 1) return PutStatus::kStored;
  if (r->integer == -1) return PutStatus::kFull;
  return PutStatus::kExists;
}

GetResult RedisStore::Get(const std::string& key) {
  Reply r = Run({"GET", key});
  if (!r) return {GetResult::Status::kUnavailable, {}};
  // A nil reply for a missing or expired key yields the default-constructed result, the same one
  // MemoryStore returns for a missing key.
  if (r->type != REDIS_REPLY_STRING) return {};
  return {GetResult::Status::kFound, std::string(r->str, r->len)};
}

bool RedisStore::Healthy() {
  Reply r = Run({"PING"});
  // Redis answers PING with a status reply, so any other reply type counts as unhealthy.
  return r && r->type == REDIS_REPLY_STATUS;
}

}  // namespace tarnix::relay
