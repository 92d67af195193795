/*
 * Holds the configurations that running code reads and picks the one that applies to the caller. A
 * session context is asked for first through the installed id source, and its snapshot lives in a
 * map under a shared lock. Outside a session, the thread's override comes before the process-wide
 * configuration. A session without a snapshot gets none: with_current_config does not fall back to
 * the process's. Session snapshots are read in place under the lock, whereas the other two are
 * handed out as shared pointers to const data.
 */
#include "wendro/config/snapshots.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace wendro::config {

namespace {

// Atomic because the source may be installed while other threads are already asking for the
// session id.
std::atomic<SessionIdSource> g_session_id_source{nullptr};

// The lock guards both the pointer and the map behind it. std::less<> lets find() take a
// string_view without building a std::string for each lookup.
struct SessionMap {
  std::shared_mutex lock;
  std::unique_ptr<std::map<std::string, LoadedConfig, std::less<>>> entries;  // absent until first store
};

// A function-local static is created on first use, and the language makes that safe across threads
// and independent of initialisation order between source files.
SessionMap& session_map() {
  static SessionMap map;
  return map;
}

// The configuration of the whole process, visible to every thread, and a
// per-thread override that wins over it where one is installed.
std::mutex g_process_lock;
// Replaced as a whole and never changed in place, so a reader that still holds the old pointer
// keeps a complete configuration alive while a new one is installed.
std::shared_ptr<const LoadedConfig> g_process_config;
// Seen by its own thread alone, so it is read and written without the process lock.
thread_local std::shared_ptr<const LoadedConfig> t_config;

}  // namespace

void set_session_id_source(SessionIdSource source) { g_session_id_source.store(source); }

// Loads the pointer once, so the null test and the call use the same source even if another thread
// replaces it in between.
std::optional<std::string> current_session_id() {
  SessionIdSource source = g_session_id_source.load();
  return source ? source() : std::nullopt;
}

// The callback runs while the read lock is held, so it must neither store nor remove a snapshot:
// both take the same lock exclusively, and the thread would be waiting for itself. The reference
// it gets is valid only until it returns, because the entry may be replaced or erased afterwards.
bool visit_session_config(std::string_view session_id, const std::function<void(const LoadedConfig&)>& visit) {
  auto& map = session_map();
  std::shared_lock guard(map.lock);
  if (!map.entries) return false;
  auto it = map.entries->find(session_id);
  if (it == map.entries->end()) return false;
  visit(it->second);
  return true;
}

// The copy is made inside the callback, and so under the read lock; the caller then owns it and
// needs no lock.
std::optional<LoadedConfig> session_config(std::string_view session_id) {
  std::optional<LoadedConfig> copy;
  visit_session_config(session_id, [&](const LoadedConfig& snapshot) { copy = snapshot; });
  return copy;
}

bool has_session_config(std::string_view session_id) {
  return visit_session_config(session_id, [](const LoadedConfig&) {});
}

Status set_session_config(std::string_view session_id, const LoadedConfig& config) {
  auto& map = session_map();
  // Copied before the exclusive lock is taken, so that readers do not wait for the copying.
  LoadedConfig copy = config;
  std::unique_lock guard(map.lock);
  if (!map.entries) map.entries = std::make_unique<std::map<std::string, LoadedConfig, std::less<>>>();
  // An existing entry is assigned to, since emplace() would leave the old snapshot in place. The
  // key string is built only for a new session.
  auto it = map.entries->find(session_id);
  if (it != map.entries->end()) {
    it->second = std::move(copy);
  } else {
    map.entries->emplace(std::string(session_id), std::move(copy));
  }
  return {};
}

// Removing an unknown session, or removing before anything was stored, does nothing, so it may be
// called more than once for the same id.
void remove_session_config(std::string_view session_id) {
  auto& map = session_map();
  std::unique_lock guard(map.lock);
  if (!map.entries) return;
  if (auto it = map.entries->find(session_id); it != map.entries->end()) map.entries->erase(it);
}

void install_config(const LoadedConfig& config) {
  // Inside a session the change stays with that session, and the return keeps it from reaching the
  // process-wide configuration. The status can be dropped because set_session_config has no
  // failing path.
  if (auto id = current_session_id()) {
    (void)set_session_config(*id, config);
    return;
  }
  // The copy is built outside the lock, which then covers no more than the pointer swap.
  auto shared = std::make_shared<const LoadedConfig>(config);
  std::lock_guard guard(g_process_lock);
  g_process_config = std::move(shared);
}

// With no value the pointer is cleared, and the thread sees the process's configuration again. It
// has no effect on reads inside a session context, which do not look at the override.
void install_thread_config(std::optional<LoadedConfig> config) {
  t_config = config ? std::make_shared<const LoadedConfig>(std::move(*config)) : nullptr;
}

// Returns a shared pointer, so the configuration outlives the lock and the caller may read it even
// while another one is installed. Null when neither the thread nor the process has one.
std::shared_ptr<const LoadedConfig> thread_config() {
  if (t_config) return t_config;
  std::lock_guard guard(g_process_lock);
  return g_process_config;
}

// The lambda returns by value, so the copy is finished while the source is still locked or kept
// alive.
std::optional<LoadedConfig> current_config() {
  return with_current_config([](const LoadedConfig& config) { return config; });
}

// Without a current configuration the answer is false, so code that logs before anything is loaded
// stays quiet.
bool debug_log_enabled() {
  return with_current_config([](const LoadedConfig& c) { return c.log_level == LogLevel::debug; }).value_or(false);
}

// True for debug as well as info, as it tests for anything but none.
bool info_logging_enabled() {
  return with_current_config([](const LoadedConfig& c) { return c.log_level != LogLevel::none; }).value_or(false);
}

}  // namespace wendro::config
