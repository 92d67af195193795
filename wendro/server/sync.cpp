/*
 * Lets the server's threads wait for one another: one-shot signals, a stop flag, a task count, an
 * output queue and per-session request ordering. Ordering is built on the signals:
 * register_request() gives a request its own Completion and that of the session's request before
 * it, so the requests form a chain. A request waits on its predecessor, by blocking or by
 * callback, and release() or the guard's destructor sets its own signal to let the next one go. To
 * drain a TaskTracker, close it first and then wait, or try_start() may add work after the count
 * reached zero.
 */
#include "wendro/server/sync.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

#include "wendro/core/blocking_wait.hpp"

namespace wendro::server {

void Completion::set() {
  std::vector<std::function<void()>> then;
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    // Taking the callbacks out under the lock means a second set() finds none to run again, and a
    // callback may use this same Completion without deadlocking.
    then.swap(then_);
  }
  cv_.notify_all();
  for (auto& fn : then) fn();
}

void Completion::on_set(std::function<void()> then) {
  {
    std::lock_guard lock(mutex_);
    // Test and insertion share one lock with set(), so a callback is either picked up there or run
    // below, never lost in between.
    if (!done_) {
      then_.push_back(std::move(then));
      return;
    }
  }
  then();
}

void Completion::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return done_; });
}

bool Completion::is_set() const {
  std::lock_guard lock(mutex_);
  return done_;
}

StopFlag::StopFlag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
StopFlag::~StopFlag() {
  if (fd_ >= 0) ::close(fd_);
}
void StopFlag::raise() {
  // The stop source goes first, so a loop woken by the descriptor already finds raised() true.
  source_.request_stop();
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}
bool StopFlag::raised() const { return source_.stop_requested(); }

// Counts even after close(), unlike try_start().
void TaskTracker::started() {
  std::lock_guard lock(mutex_);
  ++running_;
}
bool TaskTracker::try_start() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}
void TaskTracker::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}
void TaskTracker::finished() {
  // Notify under the lock: the waiter may destroy the tracker once it sees zero.
  std::lock_guard lock(mutex_);
  // Needs a matching started() or try_start(): the count is unsigned, so one call too many wraps
  // it and the waiters never see zero.
  --running_;
  cv_.notify_all();
}
void TaskTracker::wait_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return running_ == 0; });
}
bool TaskTracker::wait_idle_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return running_ == 0; });
}

void OutputQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    lines_.push_back(std::move(line));
  }
  cv_.notify_one();
}
void OutputQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}
std::optional<std::string> OutputQueue::pop() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  // Empty here implies closed: lines queued before close() are still handed out, and only then
  // does the writer get its end.
  if (lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

RequestOrderRegistry::Guard::Guard(RequestOrderRegistry* registry, std::string session_id, uint64_t sequence,
                                   std::shared_ptr<Completion> own, std::shared_ptr<Completion> previous)
    : registry_(registry),
      session_id_(std::move(session_id)),
      sequence_(sequence),
      own_(std::move(own)),
      previous_(std::move(previous)) {}

RequestOrderRegistry::Guard::~Guard() { release(); }

void RequestOrderRegistry::Guard::wait_previous() {
  if (previous_ && !previous_->is_set()) {
    // The session's earlier request runs, or waits on a model: this one
    // holds no place among the requests that run meanwhile.
    blocking_wait::Scope waiting;
    previous_->wait();
  }
  // With the link dropped, a later wait_previous() returns at once and when_previous_done() runs
  // its callback directly.
  previous_.reset();
}

void RequestOrderRegistry::Guard::when_previous_done(std::function<void()> go) {
  if (previous_) {
    previous_->on_set(std::move(go));
  } else {
    go();
  }
}

void RequestOrderRegistry::Guard::release() {
  if (released_) return;
  released_ = true;
  // Runs the next request's callback on this thread, so it comes before the registry lock is
  // taken: that callback may register requests itself.
  own_->set();
  std::lock_guard lock(registry_->mutex_);
  auto it = registry_->newest_.find(session_id_);
  // Only the session's newest request removes the entry. If requests 1 and 2 are registered, 1
  // leaves the entry holding sequence 2, and 2 erases it; erasing it at 1 would let a request 3
  // start beside 2.
  if (it != registry_->newest_.end() && it->second.sequence == sequence_) registry_->newest_.erase(it);
}

// The guard keeps a plain pointer to this registry, which must therefore outlive it.
std::unique_ptr<RequestOrderRegistry::Guard> RequestOrderRegistry::register_request(const std::string& session_id) {
  auto own = std::make_shared<Completion>();
  std::shared_ptr<Completion> previous;
  uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    sequence = ++next_sequence_;
    auto it = newest_.find(session_id);
    if (it != newest_.end()) {
      previous = it->second.done;
      it->second = Newest{sequence, own};
    } else {
      newest_.emplace(session_id, Newest{sequence, own});
    }
  }
  return std::make_unique<Guard>(this, session_id, sequence, std::move(own), std::move(previous));
}

size_t RequestOrderRegistry::size() const {
  std::lock_guard lock(mutex_);
  return newest_.size();
}


}  // namespace wendro::server
