#pragma once
// The pool of WebSocket sessions a provider keeps for the whole process: one
// session per key, at most 64, least recently taken first. A session holds at
// most one parked connection; whoever takes the session locks it for as long
// as it uses the connection, and other requests with the same key queue on
// that lock in turn.
#include <any>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/ws/transport.hpp"

namespace lumolib::ws {

inline constexpr size_t max_pool_entries = 64;
inline constexpr std::chrono::seconds session_stale_after{300};
inline constexpr std::string_view pool_busy_message = "All provider WebSocket sessions are busy";

using PoolKey = std::array<uint8_t, 32>;

// The key of a pooled connection: a SHA-256 digest over the endpoint, the
// credential and any further pieces that must match for two calls to share a
// connection, so no call rides on another account's connection. Each piece is
// length-prefixed, so different splits never collide.
PoolKey websocket_pool_key(std::string_view endpoint, std::string_view credential,
                           std::initializer_list<std::string_view> more = {});
PoolKey websocket_pool_key(std::string_view endpoint, std::string_view credential,
                           std::span<const std::string> more);

// The state of one pooled session, reached only through its lock.
struct SessionState {
  std::optional<ParkedConnection> parked;
  std::optional<Instant> last_activity;  // set by the provider when it is done
  // What the provider keeps with its parked connection (such as where a
  // conversation on it stands); meaningful only while `parked` holds it.
  std::any beside_parked;
};

class SessionLock;

// A shared handle; the pool holds one reference, each taker one more.
class WebSocketSession {
 public:
  struct Shared;
  WebSocketSession();
  // Waits for the session's lock; waiters are served in arrival order.
  SessionLock lock() const;
  std::optional<SessionLock> try_lock() const;
  // The number of references (the pool's included).
  long use_count() const { return shared_.use_count(); }
  bool same_as(const WebSocketSession& other) const { return shared_ == other.shared_; }

 private:
  std::shared_ptr<Shared> shared_;
};

class SessionLock {
 public:
  SessionLock(SessionLock&&) noexcept;
  SessionLock& operator=(SessionLock&&) = delete;
  ~SessionLock();
  SessionState& operator*() const;
  SessionState* operator->() const { return &**this; }

 private:
  friend class WebSocketSession;
  explicit SessionLock(std::shared_ptr<WebSocketSession::Shared> shared);
  std::shared_ptr<WebSocketSession::Shared> shared_;
};

struct WebSocketPoolEntry {
  PoolKey key{};
  WebSocketSession session;
  Instant stamp;  // the last take
};

// The entries, least recently taken first. The owner guards it with a lock
// held only around take_websocket_session.
struct WebSocketPool {
  std::vector<WebSocketPoolEntry> entries;
};

// True when the entry may be dropped: not lent out, and unused for 300 s.
bool is_websocket_session_stale(const WebSocketPoolEntry& entry, Instant now);

// The session for `key`: the pooled one, or a new one. Entries that leave the
// pool are moved into `released`, so their connections are closed after the
// caller lets go of the pool's lock.
Result<WebSocketSession> take_websocket_session(WebSocketPool& pool, const PoolKey& key, Instant now,
                                                std::vector<WebSocketPoolEntry>& released);

// A pool with its own lock, as a provider keeps one for the process.
class SharedWebSocketPool {
 public:
  Result<WebSocketSession> take(const PoolKey& key, Instant now = Clock::now());
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  WebSocketPool pool_;
};

// Takes the session's parked connection back when it has one. A connection
// that failed while parked is logged (at debug level, naming the provider)
// and dropped; nothing then comes back and the caller opens a new one.
std::unique_ptr<WebSocketConnection> reclaim_parked_connection(SessionState& state, std::string_view provider = {});

}  // namespace lumolib::ws
