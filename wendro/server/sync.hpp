#pragma once
// Small synchronisation pieces the hook server is made of.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/core/background_jobs.hpp"

namespace wendro::server {

// A one-shot completion signal: set once, waited on by any number of threads.
class Completion {
 public:
  void set();
  void wait();
  bool is_set() const;
  // Calls `then` once the signal is set: at once when it is, else on the
  // thread that sets it, after the signal's lock is released.
  void on_set(std::function<void()> then);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<std::function<void()>> then_;
};

// A process-wide stop request that can be polled as a file descriptor, so
// loops blocked in poll() (standard input, the HTTP listener) wake at once,
// and watched as a stop token, so that every wait on a model ends with it.
class StopFlag {
 public:
  StopFlag();
  ~StopFlag();
  StopFlag(const StopFlag&) = delete;
  StopFlag& operator=(const StopFlag&) = delete;
  // The token's callbacks run on the raising thread before this returns.
  void raise();
  bool raised() const;
  int fd() const { return fd_; }
  std::stop_token token() const { return source_.get_token(); }

 private:
  int fd_ = -1;
  std::stop_source source_;
};

// The bounds of a transport's request pool: worker threads, and requests
// read and not yet ended.
struct PoolLimits {
  size_t workers = 64;
  size_t max_admitted = 1024;
};

// Counts running tasks; close() then wait_idle() drains them.
class TaskTracker {
 public:
  void started();
  // Counts a task unless the tracker is closed; false when it is.
  bool try_start();
  void finished();
  // No task starts through try_start() any more.
  void close();
  void wait_idle();
  // The same, waiting no later than `deadline`; false when tasks still run.
  bool wait_idle_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t running_ = 0;
  bool closed_ = false;
};

// Unbounded FIFO of complete output lines; the writer pops until closed.
class OutputQueue {
 public:
  void push(std::string line);
  void close();
  std::optional<std::string> pop();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Requests of one agent session run one at a time, in the order they were read.
class RequestOrderRegistry {
 public:
  class Guard {
   public:
    Guard(RequestOrderRegistry* registry, std::string session_id, uint64_t sequence,
          std::shared_ptr<Completion> own, std::shared_ptr<Completion> previous);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Waits for the request of the same session registered before this one.
    void wait_previous();
    // Calls `go` once that request has finished (at once when there is none).
    void when_previous_done(std::function<void()> go);
    // Marks this request finished; the next one of the session may start.
    void release();

   private:
    RequestOrderRegistry* registry_;
    std::string session_id_;
    uint64_t sequence_;
    std::shared_ptr<Completion> own_;
    std::shared_ptr<Completion> previous_;
    bool released_ = false;
  };

  std::unique_ptr<Guard> register_request(const std::string& session_id);
  size_t size() const;

 private:
  struct Newest {
    uint64_t sequence;
    std::shared_ptr<Completion> done;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Newest> newest_;
  uint64_t next_sequence_ = 0;
};

// The per-session background job count lives in core; the server uses it under this name.
using wendro::BackgroundJobs;

}  // namespace wendro::server
