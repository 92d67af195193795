/*
 * Checks the keys of the WebSocket pool, which session a take hands out, which entries leave and
 * when, and the pool's own lock under several threads. The current time is an argument of
 * take_websocket_session, so five minutes pass in a test without waiting. Entries that a take
 * drops are handed back through the released vector, and the entry taken last stands at the back
 * of pool.entries.
 */
#include "lumolib/ws/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace lumolib::ws {
namespace {

using namespace std::chrono_literals;

PoolKey key_of(int n) { return websocket_pool_key("wss://gateway.example/v1/ws", "key-" + std::to_string(n)); }

TEST(WebSocketPoolKey, DiffersByCredentialEndpointAndSplit) {
  EXPECT_EQ(websocket_pool_key("wss://a/ws", "k1"), websocket_pool_key("wss://a/ws", "k1"));
  EXPECT_NE(websocket_pool_key("wss://a/ws", "k1"), websocket_pool_key("wss://a/ws", "k2"));
  EXPECT_NE(websocket_pool_key("wss://a/ws", "k1"), websocket_pool_key("wss://b/ws", "k1"));
  // Length prefixes keep "ab"+"c" apart from "a"+"bc".
  EXPECT_NE(websocket_pool_key("ab", "c"), websocket_pool_key("a", "bc"));
  EXPECT_NE(websocket_pool_key("a", "b", {"model-x"}), websocket_pool_key("a", "b", {"model-y"}));
}

TEST(WebSocketPool, SameKeySharesOneSessionAndQueuesOnItsLock) {
  WebSocketPool pool;
  std::vector<WebSocketPoolEntry> released;
  Instant t0 = Clock::now();
  auto first = take_websocket_session(pool, key_of(1), t0, released);
  auto second = take_websocket_session(pool, key_of(1), t0 + 1s, released);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->same_as(*second));
  EXPECT_EQ(pool.entries.size(), 1u);
  EXPECT_EQ(pool.entries.back().stamp, t0 + 1s);

  auto held = first->lock();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto lock = second->lock();
    got = true;
  });
  // Time for the waiter to reach the lock. A waiter that starts late leaves got false as well, so
  // the pause cannot make the check fail by being too short.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(second->try_lock().has_value());
  { auto done = std::move(held); }
  // The lock must be gone before the join, or the two threads would wait for each other.
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(WebSocketPool, FullOfLentSessionsIsBusyAndAnIdleOneIsEvicted) {
  WebSocketPool pool;
  std::vector<WebSocketPoolEntry> released;
  Instant t0 = Clock::now();
  std::vector<WebSocketSession> lent;
  for (int i = 0; i < 64; ++i) {
    auto s = take_websocket_session(pool, key_of(i), t0 + std::chrono::seconds(i), released);
    ASSERT_TRUE(s);
    lent.push_back(*s);
  }
  // The oldest stamp is 100 seconds back, well under the 300 that make an entry stale, so the
  // refusal comes from the full pool alone.
  auto refused = take_websocket_session(pool, key_of(64), t0 + 100s, released);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "All provider WebSocket sessions are busy");
  EXPECT_EQ(pool.entries.size(), 64u);

  // Return two sessions; the least recently taken of them goes.
  lent[7] = WebSocketSession();
  lent[3] = WebSocketSession();
  auto fresh = take_websocket_session(pool, key_of(64), t0 + 101s, released);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(pool.entries.size(), 64u);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].key, key_of(3));
  EXPECT_EQ(pool.entries.back().key, key_of(64));
}

TEST(WebSocketPool, StalenessAfterThreeHundredSeconds) {
  Instant t0 = Clock::now();
  struct Case {
    std::chrono::seconds since_stamp;
    std::optional<std::chrono::seconds> activity_after_stamp;
    bool lent;
    bool stale;
  };
  // The age runs from the later of the stamp and the last activity, and 300 seconds is already
  // stale: 300 with activity at 1 makes 299, still fresh, and 301 makes 300.
  const Case cases[] = {
      {299s, std::nullopt, false, false},
      {300s, std::nullopt, false, true},
      {10'000s, std::nullopt, true, false},  // lent out: never stale
      {300s, 1s, false, false},              // later activity counts
      {301s, 1s, false, true},
      {300s, -5s, false, true},              // earlier activity: the stamp counts
  };
  for (const auto& c : cases) {
    WebSocketPoolEntry entry{key_of(1), WebSocketSession(), t0};
    if (c.activity_after_stamp) entry.session.lock()->last_activity = t0 + *c.activity_after_stamp;
    std::optional<WebSocketSession> borrowed;
    if (c.lent) borrowed = entry.session;
    EXPECT_EQ(is_websocket_session_stale(entry, t0 + c.since_stamp), c.stale) << c.since_stamp.count();
  }
  // A clock reading before the stamp is never stale.
  WebSocketPoolEntry entry{key_of(1), WebSocketSession(), t0 + 1000s};
  EXPECT_FALSE(is_websocket_session_stale(entry, t0));
}

TEST(WebSocketPool, StaleEntriesLeaveAtTheNextTake) {
  WebSocketPool pool;
  std::vector<WebSocketPoolEntry> released;
  Instant t0 = Clock::now();
  ASSERT_TRUE(take_websocket_session(pool, key_of(1), t0, released));
  ASSERT_TRUE(take_websocket_session(pool, key_of(2), t0 + 100s, released));
  ASSERT_TRUE(take_websocket_session(pool, key_of(3), t0 + 299s, released));
  EXPECT_EQ(pool.entries.size(), 3u);
  EXPECT_TRUE(released.empty());
  // At t0 + 300s the ages are 300, 200 and 1, so just key 1 goes. Taking key 2 again moves it
  // behind key 3.
  auto again = take_websocket_session(pool, key_of(2), t0 + 300s, released);
  ASSERT_TRUE(again);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].key, key_of(1));
  ASSERT_EQ(pool.entries.size(), 2u);
  EXPECT_EQ(pool.entries[0].key, key_of(3));
  EXPECT_EQ(pool.entries[1].key, key_of(2));
}

TEST(WebSocketPool, SharedPoolTakesUnderItsOwnLock) {
  SharedWebSocketPool pool;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // 400 takes fall on 20 keys shared by the threads; 20 is below the 64 entries that fill a
      // pool, so no take is refused.
      for (int j = 0; j < 50; ++j)
        if (pool.take(key_of((i * 50 + j) % 20))) ok++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(pool.size(), 20u);
}

}  // namespace
}  // namespace lumolib::ws
