#pragma once
// A model catalog cell, filled once by the first fetch that succeeds. One
// fill runs at a time; callers arriving meanwhile wait for it, but never past
// their own time limit or cancel signal. A failed fill leaves the cell empty
// for the next caller. Readers never wait.
//
// Every value the cell stored stays allocated until the cell ends, since a
// reader may still hold it. A process-wide cell is therefore made with `new`
// and never ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lumolib/llm/chat_records.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::llm {

// How long a catalog, model-list or token fetch may take: the request's own
// time limit, else 30 seconds.
inline std::chrono::milliseconds fetch_time_limit(const ChatRequest& request) {
  if (request.request_timeout && *request.request_timeout > Duration::zero())
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*request.request_timeout));
  return std::chrono::seconds(30);
}

template <typename T>
class FillOnceCell {
 public:
  // The stored value, or null while the cell is empty. The value is never
  // changed once stored.
  const T* get() const { return value_.load(std::memory_order_acquire); }

  // Runs `fetch` unless the cell is filled. A caller that finds another fill
  // running waits for it until `limit` has passed or `stop` is requested,
  // and then gives up without fetching.
  wendro::Status fill(const std::function<wendro::Result<T>()>& fetch, std::chrono::milliseconds limit,
                      std::stop_token stop) {
    if (get()) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (!get() && filling_) {
      if (!changed_.wait_until(lock, stop, deadline, [&] { return get() || !filling_; })) {
        if (stop.stop_requested()) return wendro::fail("catalog fill abandoned: request cancelled");
        return wendro::fail("catalog fill abandoned: time limit reached while another fill ran");
      }
    }
    if (get()) return {};
    filling_ = true;
    lock.unlock();
    wendro::Result<T> fetched = wendro::fail("catalog fetch did not run");
    try {
      fetched = fetch();
    } catch (...) {
      lock.lock();
      filling_ = false;
      changed_.notify_all();
      throw;
    }
    lock.lock();
    if (fetched) {
      stored_.push_back(std::make_unique<const T>(std::move(*fetched)));
      value_.store(stored_.back().get(), std::memory_order_release);
    }
    filling_ = false;
    changed_.notify_all();
    if (!fetched) return tl::unexpected(std::move(fetched.error()));
    return {};
  }

  // Empties the cell (the old value stays allocated until the cell ends).
  // Only for tests that need a fresh process-wide catalog.
  void forget() {
    std::lock_guard lock(mutex_);
    value_.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<const T*> value_{nullptr};
  std::mutex mutex_;
  std::vector<std::unique_ptr<const T>> stored_;  // every value stored so far
  std::condition_variable_any changed_;
  bool filling_ = false;
};

}  // namespace lumolib::llm
