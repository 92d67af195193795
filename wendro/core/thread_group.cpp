/*
 * Runs work on threads of its own and keeps them in a mutex-guarded list for later joining. spawn
 * adds a thread and clears out finished ones, while join_all empties the list and waits.
 */
#include "wendro/core/thread_group.hpp"

#include <atomic>
#include <thread>

namespace wendro {

ThreadGroup::~ThreadGroup() {
  for (auto& entry : entries_) {
    if (entry->thread.get_id() == std::this_thread::get_id()) entry->thread.detach();
  }
}

bool ThreadGroup::spawn(std::function<void(std::stop_token)> work) {
  auto entry = std::make_unique<Entry>();
  Entry* raw = entry.get();
  std::lock_guard lock(mutex_);
  // Tested under the same mutex that join_all closes with, so a new thread is either in the list
  // that join_all takes or refused.
  if (closed_) return false;
  // Finished threads are joined here, so that the list holds running ones.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entry->thread = std::jthread([raw, work = std::move(work)](std::stop_token stop) mutable {
    work(stop);
    work = nullptr;  // what the work holds is let go before the thread counts as ended
    raw->done.store(true, std::memory_order_release);
  });
  entries_.push_back(std::move(entry));
  return true;
}

bool ThreadGroup::spawn(std::function<void()> work) {
  return spawn([work = std::move(work)](std::stop_token) mutable { work(); });
}

// The caller must not be one of the group's threads, as a thread cannot join itself.
void ThreadGroup::join_all(bool stop, bool close) {
  for (;;) {
    std::list<std::unique_ptr<Entry>> taken;
    {
      std::lock_guard lock(mutex_);
      if (close) closed_ = true;
      // The list is taken out and joined without the mutex, so that running work can still call
      // spawn; the loop then picks up what was added.
      taken.swap(entries_);
    }
    if (taken.empty()) return;
    if (stop)
      for (auto& entry : taken) entry->thread.request_stop();
    for (auto& entry : taken) entry->thread.join();
  }
}

std::size_t ThreadGroup::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  // Ended threads stay listed until a later spawn or join_all, so the flag decides, not the list
  // size.
  for (const auto& entry : entries_)
    if (!entry->done.load(std::memory_order_acquire)) ++count;
  return count;
}

}  // namespace wendro
