#include "wendro/core/background_jobs.hpp"

#include <cstdlib>

namespace wendro {

BackgroundJobs& BackgroundJobs::instance() {
  static BackgroundJobs jobs;
  return jobs;
}

std::unique_ptr<BackgroundJobs::Guard> BackgroundJobs::count(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  ++running_[session_id];
  return std::make_unique<Guard>(this, session_id);
}

bool BackgroundJobs::idle(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return running_.find(session_id) == running_.end();
}

std::size_t BackgroundJobs::busy_sessions() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

bool BackgroundJobs::wait_idle(const std::string& session_id, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return running_.find(session_id) == running_.end(); });
}

void BackgroundJobs::wait_until_idle(const std::string& session_id) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return running_.find(session_id) == running_.end(); });
}

void BackgroundJobs::wait_until_all_idle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return running_.empty(); });
}

void BackgroundJobs::finish(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(session_id);
    if (it == running_.end()) std::abort();  // a guard exists only after its count-up
    if (--it->second == 0) running_.erase(it);
  }
  cv_.notify_all();
}

BackgroundJobs::Guard::~Guard() { jobs_->finish(session_id_); }

}  // namespace wendro
