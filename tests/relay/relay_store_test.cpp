/*
 * Exercises the in-memory relay store against a clock the test moves by hand, covering write-once
 * keys, lifetime expiry and the live-record limit, and checks the Redis URL parser on accepted
 * forms with their defaults and on rejected ones.
 */
#include <gtest/gtest.h>

#include "relay/memory_store.h"
#include "relay/redis_store.h"

namespace tarnix::relay {
namespace {

using namespace std::chrono_literals;

TEST(MemoryStoreTest, WriteOnceExpiryAndLimit) {
  MemoryStore::Clock::time_point now{};
  // Records live 10 s and at most two are live at once; the lambda returns `now`, so each `now +=`
  // moves time for the store.
  MemoryStore store(10s, 2, [&] { return now; });

  EXPECT_EQ(store.Put("offer:A", "a1"), PutStatus::kStored);
  EXPECT_EQ(store.Put("offer:A", "a2"), PutStatus::kExists);
  EXPECT_EQ(store.Get("offer:A").value, "a1");
  EXPECT_EQ(store.Get("answer:A").status, GetResult::Status::kMissing);

  now += 5s;
  EXPECT_EQ(store.Put("offer:B", "b1"), PutStatus::kStored);
  EXPECT_EQ(store.Put("offer:C", "c1"), PutStatus::kFull);

  now += 5s;  // A expires now, B in 5 s
  // A was stored at 0 s and is gone at exactly 10 s, so a record counts as expired once its full
  // lifetime has passed.
  EXPECT_EQ(store.Get("offer:A").status, GetResult::Status::kMissing);
  EXPECT_EQ(store.Put("offer:C", "c1"), PutStatus::kStored) << "expiry frees room";
  // B (until 15 s) and C (until 20 s) now hold both places.
  EXPECT_EQ(store.Put("offer:A", "a3"), PutStatus::kFull);

  now += 5s;  // B expires
  EXPECT_EQ(store.Put("offer:A", "a3"), PutStatus::kStored) << "an expired key is free again";
  now += 9s;
  // A's first record expired long ago; it must not take the new value along.
  EXPECT_EQ(store.Get("offer:A").value, "a3");
  // At 24 s only the new A (until 25 s) is live, because C expired at 20 s.
  EXPECT_EQ(store.size(), 1u);
  now += 1s;
  EXPECT_EQ(store.size(), 0u);
}

TEST(RedisUrlTest, ParsesAddressesAndRejectsNonsense) {
  struct Case {
    const char* url;
    const char* host;
    int port, db;
    const char* user;
    const char* password;
  };
  const Case good[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, 0, "", ""},
      {"redis://cache.internal:6380/2", "cache.internal", 6380, 2, "", ""},
      {"redis://:s3cret@host:1/", "host", 1, 0, "", "s3cret"},
      {"redis://relay:pw:with:colons@[::1]:7000/15", "::1", 7000, 15, "relay", "pw:with:colons"},
  };
  for (const Case& c : good) {
    auto a = ParseRedisUrl(c.url);
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
  }
  for (const char* bad : {"http://host", "redis://", "redis://host:0", "redis://host:99999",
                          "redis://host:x", "redis://host/-1", "redis://host/db", "redis://[::1"}) {
    EXPECT_FALSE(ParseRedisUrl(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tarnix::relay
