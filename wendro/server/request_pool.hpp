#pragma once
// Runs a transport's request tasks on a bounded set of worker threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "wendro/server/rpc.hpp"

namespace wendro::server {

// A task that waits for an earlier request of its session holds no worker:
// it joins the queue of runnable tasks when that request ends, so requests of
// one session keep their reading order and other sessions never wait behind
// them. Admitting waits while `max_admitted` tasks are admitted and not yet
// ended, so a burst of input waits in the input rather than in memory.
class RequestPool {
 public:
  using Limits = PoolLimits;
  using Run = std::function<void(RequestTask&)>;

  explicit RequestPool(Limits limits);
  // Waits for every admitted task, then ends the workers.
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Waits while the bound is reached, then admits the task; `run` is called
  // with it on a worker once it is runnable, and the task ends after it.
  void admit(std::unique_ptr<RequestTask> task, Run run);
  // Waits until every admitted task has ended.
  void wait_idle();
  // The number of worker threads started so far.
  std::size_t workers() const;

 private:
  struct Job {
    std::unique_ptr<RequestTask> task;
    Run run;
  };
  void make_runnable(Job* job);
  void work();

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable runnable_cv_;  // workers wait for jobs
  std::condition_variable room_cv_;      // admission and wait_idle wait for ends
  std::deque<Job*> runnable_;
  std::vector<std::thread> threads_;
  std::size_t idle_workers_ = 0;
  std::size_t admitted_ = 0;
  bool stopping_ = false;
};

}  // namespace wendro::server
