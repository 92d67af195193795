/*
 * Hands admitted tasks to workers through one queue under one mutex, starting threads on demand. A
 * job enters the queue when its task reports itself runnable, and its place is freed once the task
 * is destroyed.
 */
#include "wendro/server/request_pool.hpp"

#include <system_error>

namespace wendro::server {

RequestPool::RequestPool(Limits limits) : limits_(limits) {}

RequestPool::~RequestPool() {
  wait_idle();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  runnable_cv_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void RequestPool::admit(std::unique_ptr<RequestTask> task, Run run) {
  {
    std::unique_lock lock(mutex_);
    room_cv_.wait(lock, [&] { return admitted_ < limits_.max_admitted; });
    ++admitted_;
  }
  // Held by a plain pointer until a worker takes ownership, as the callback in a std::function
  // must be copyable.
  auto* job = new Job{std::move(task), std::move(run)};
  // Called without the mutex: the callback may run at once, and `make_runnable` locks it.
  job->task->when_runnable([this, job] { make_runnable(job); });
}

void RequestPool::make_runnable(Job* job) {
  std::lock_guard lock(mutex_);
  runnable_.push_back(job);
  // With one idle worker and two queued jobs, 2 > 1 starts another thread, up to the limit.
  if (runnable_.size() > idle_workers_ && threads_.size() < limits_.workers) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      if (threads_.empty()) throw;  // no worker at all: nothing can run it
    }
  }
  runnable_cv_.notify_one();
}

void RequestPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_workers_;
    runnable_cv_.wait(lock, [&] { return stopping_ || !runnable_.empty(); });
    --idle_workers_;
    if (runnable_.empty()) return;  // stopping, and nothing left
    std::unique_ptr<Job> job(runnable_.front());
    runnable_.pop_front();
    lock.unlock();
    job->run(*job->task);
    job.reset();  // the task ends here: its session's next request may start
    lock.lock();
    --admitted_;
    room_cv_.notify_all();
  }
}

void RequestPool::wait_idle() {
  std::unique_lock lock(mutex_);
  room_cv_.wait(lock, [&] { return admitted_ == 0; });
}

std::size_t RequestPool::workers() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace wendro::server
