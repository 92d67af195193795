/*
 * Keeps WebSocket sessions for reuse, found by a digest of endpoint, credential and further
 * strings. Taking a session first sweeps out stale entries, then reuses the one with the same key
 * or adds a new one, evicting an idle entry when the pool is full. Holders of the same session
 * share its state and take turns through a ticket lock. The pool's own mutex covers only the
 * bookkeeping, not the use of a session.
 */
#include "lumolib/ws/pool.hpp"

#include <algorithm>

#include <openssl/evp.h>

#include "lumolib/llm/log_event.hpp"

namespace lumolib::ws {

namespace {

// Each piece is preceded by its length as 8 big-endian bytes, so the borders count: "ab", "c" and
// "a", "bc" give different input. The order of `more` matters too.
template <class Pieces>
PoolKey pool_digest(std::string_view endpoint, std::string_view credential, const Pieces& more) {
  PoolKey key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto piece = [ctx](std::string_view text) {
    uint8_t length[8];
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    EVP_DigestUpdate(ctx, length, sizeof length);
    EVP_DigestUpdate(ctx, text.data(), text.size());
  };
  piece(endpoint);
  piece(credential);
  for (std::string_view p : more) piece(p);
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, key.data(), &size);
  EVP_MD_CTX_free(ctx);
  return key;
}

}  // namespace

PoolKey websocket_pool_key(std::string_view endpoint, std::string_view credential,
                           std::initializer_list<std::string_view> more) {
  return pool_digest(endpoint, credential, more);
}

PoolKey websocket_pool_key(std::string_view endpoint, std::string_view credential,
                           std::span<const std::string> more) {
  return pool_digest(endpoint, credential, more);
}

// ---- sessions ----

struct WebSocketSession::Shared {
  std::mutex mutex;
  std::condition_variable turn;
  // Tickets are handed out in order and `serving` names the one whose turn it is; the session is
  // free when the two are equal.
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  SessionState state;
};

WebSocketSession::WebSocketSession() : shared_(std::make_shared<Shared>()) {}

// The mutex guards only the counters and is released on return; what keeps others out is that
// `serving` stays at this ticket until the SessionLock is destroyed. Waiters are served in order
// of arrival.
SessionLock WebSocketSession::lock() const {
  std::unique_lock guard(shared_->mutex);
  uint64_t ticket = shared_->next_ticket++;
  shared_->turn.wait(guard, [&] { return shared_->serving == ticket; });
  return SessionLock(shared_);
}

std::optional<SessionLock> WebSocketSession::try_lock() const {
  std::lock_guard guard(shared_->mutex);
  // A ticket is taken only if it would be served at once, since an abandoned one would block all
  // later tickets.
  if (shared_->serving != shared_->next_ticket) return std::nullopt;
  shared_->next_ticket++;
  return SessionLock(shared_);
}

SessionLock::SessionLock(std::shared_ptr<WebSocketSession::Shared> shared) : shared_(std::move(shared)) {}
// Empties the source, whose destructor then does nothing; otherwise the turn would be passed on
// twice.
SessionLock::SessionLock(SessionLock&& other) noexcept : shared_(std::move(other.shared_)) {}
SessionLock::~SessionLock() {
  if (!shared_) return;
  {
    std::lock_guard guard(shared_->mutex);
    shared_->serving++;
  }
  // Wakes all waiters because each waits for its own ticket, and a single wake-up could reach the
  // wrong one.
  shared_->turn.notify_all();
}
SessionState& SessionLock::operator*() const { return shared_->state; }

// ---- the pool ----

namespace {
// The pool's entry holds one reference itself, so a count above 1 means somebody else has the
// session.
bool lent_out(const WebSocketPoolEntry& entry) { return entry.session.use_count() > 1; }
}  // namespace

bool is_websocket_session_stale(const WebSocketPoolEntry& entry, Instant now) {
  if (lent_out(entry)) return false;
  Instant reference = entry.stamp;
  if (auto held = entry.session.try_lock()) {
    // The later of the two times counts, so a session just taken but not yet used is not stale by
    // its older activity.
    if ((*held)->last_activity) reference = std::max(*(*held)->last_activity, entry.stamp);
  }
  return now >= reference && now - reference >= session_stale_after;
}

Result<WebSocketSession> take_websocket_session(WebSocketPool& pool, const PoolKey& key, Instant now,
                                                std::vector<WebSocketPoolEntry>& released) {
  auto& entries = pool.entries;
  // Sweeping comes before the lookup, so a stale session is not handed out even when its key
  // matches. Being stable, it keeps the entries in order of last taking.
  auto stale_begin = std::stable_partition(entries.begin(), entries.end(),
                                           [now](const auto& e) { return !is_websocket_session_stale(e, now); });
  std::move(stale_begin, entries.end(), std::back_inserter(released));
  entries.erase(stale_begin, entries.end());

  auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.key == key; });
  if (found != entries.end()) {
    // A hit is returned even while lent out; its holders then wait for each other on the session
    // lock. Moving it to the back keeps the least recently taken entry in front.
    WebSocketPoolEntry entry = std::move(*found);
    entries.erase(found);
    entry.stamp = now;
    entries.push_back(std::move(entry));
    return entries.back().session;
  }
  if (entries.size() >= max_pool_entries) {
    // The first idle entry from the front is thus the one taken longest ago. Sessions in use are
    // not evicted; if all are, the call fails.
    auto idle = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return !lent_out(e); });
    if (idle == entries.end()) return wendro::fail(std::string(pool_busy_message));
    released.push_back(std::move(*idle));
    entries.erase(idle);
  }
  entries.push_back(WebSocketPoolEntry{key, WebSocketSession(), now});
  return entries.back().session;
}

Result<WebSocketSession> SharedWebSocketPool::take(const PoolKey& key, Instant now) {
  std::vector<WebSocketPoolEntry> released;
  Result<WebSocketSession> session;
  {
    std::lock_guard guard(mutex_);
    session = take_websocket_session(pool_, key, now, released);
  }
  released.clear();  // closes their connections, outside the pool's lock
  return session;
}

size_t SharedWebSocketPool::size() const {
  std::lock_guard guard(mutex_);
  return pool_.entries.size();
}

std::unique_ptr<WebSocketConnection> reclaim_parked_connection(SessionState& state, std::string_view provider) {
  if (!state.parked) return nullptr;
  auto parked = std::move(*state.parked);
  // Cleared before the attempt to take it back, so a failed one is not tried again; the null
  // result tells the caller there is no connection to reuse.
  state.parked.reset();
  auto connection = parked.take_back();
  if (!connection) {
    lumolib::llm::log_debug("lumolib::ws::pool", "Discarding unavailable idle WebSocket",
                            {{"provider", provider}, {"error", connection.error().to_string()}});
    return nullptr;
  }
  return std::move(*connection);
}

}  // namespace lumolib::ws
