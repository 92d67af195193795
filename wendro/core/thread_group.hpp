#pragma once
// Threads that outlive the call that started them (the abandoned request of a
// hedged model call, the sweep's session enders). Each is counted from its
// start until it ends, so whoever owns the group can wait for every one
// before it saves its records and exits.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace wendro {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Stops and waits for every thread, except the one running this (the last
  // owner of the group may be one of its own threads): that one is let go.
  ~ThreadGroup();

  // Runs `work` on a thread of its own; false, and nothing runs, once the
  // group is closed. The token is stopped by `join_all` when it asks.
  bool spawn(std::function<void(std::stop_token)> work);
  bool spawn(std::function<void()> work);

  // Waits until every thread has ended, threads started meanwhile too; with
  // `stop`, asks each to stop first. With `close`, refuses new threads from
  // then on.
  void join_all(bool stop, bool close);

  // How many threads have not ended yet.
  std::size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace wendro
