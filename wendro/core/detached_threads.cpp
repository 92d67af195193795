#include "wendro/core/detached_threads.hpp"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace wendro::detached_threads {

namespace {

struct Entry {
  std::jthread thread;
  std::atomic<bool> done{false};
};

struct Registry {
  std::mutex mutex;
  std::list<std::unique_ptr<Entry>> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Joins the threads that have finished their work. The caller holds the lock.
void reap_finished(std::list<std::unique_ptr<Entry>>& entries) {
  for (auto it = entries.begin(); it != entries.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void start(std::function<void(std::stop_token)> work) {
  auto& r = registry();
  auto entry = std::make_unique<Entry>();
  Entry* raw = entry.get();
  std::lock_guard lock(r.mutex);
  reap_finished(r.entries);
  entry->thread = std::jthread([raw, work = std::move(work)](std::stop_token stop) {
    work(stop);
    raw->done.store(true, std::memory_order_release);
  });
  r.entries.push_back(std::move(entry));
}

void stop_all() {
  auto& r = registry();
  for (;;) {
    std::list<std::unique_ptr<Entry>> taken;
    {
      std::lock_guard lock(r.mutex);
      taken.swap(r.entries);
    }
    if (taken.empty()) return;
    for (auto& entry : taken) entry->thread.request_stop();
    for (auto& entry : taken) entry->thread.join();
  }
}

std::size_t running() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::size_t count = 0;
  for (const auto& entry : r.entries)
    if (!entry->done.load(std::memory_order_acquire)) ++count;
  return count;
}

}  // namespace wendro::detached_threads
