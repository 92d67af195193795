#pragma once
// The keyed tables behind the process-wide per-session and per-tool state.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace wendro::session {

// A process-wide map from a text key (a session id, a tool name) to V behind
// one reader-writer lock, created empty on first write.
template <typename V>
class KeyedTable {
 public:
  std::optional<V> find(const std::string& id) const {
    std::shared_lock guard(lock_);
    if (!entries_) return std::nullopt;
    auto it = entries_->find(id);
    if (it == entries_->end()) return std::nullopt;
    return it->second;
  }

  // Runs `change` on the entry (created as V{} when absent) under the write lock.
  template <typename F>
  void update(const std::string& id, F&& change) {
    std::unique_lock guard(lock_);
    if (!entries_) entries_ = std::make_unique<std::unordered_map<std::string, V>>();
    change((*entries_)[id]);
  }

  // Whether an entry was removed. The value is dropped after the lock.
  bool erase(const std::string& id) {
    std::optional<V> removed;
    std::unique_lock guard(lock_);
    if (!entries_) return false;
    auto it = entries_->find(id);
    if (it == entries_->end()) return false;
    removed = std::move(it->second);
    entries_->erase(it);
    return true;
  }

  std::shared_mutex& lock() const { return lock_; }
  std::unique_ptr<std::unordered_map<std::string, V>>& entries() { return entries_; }

 private:
  mutable std::shared_mutex lock_;
  std::unique_ptr<std::unordered_map<std::string, V>> entries_;
};

}  // namespace wendro::session
