/*
 * Counts running jobs by session and by kind, so that callers can ask who is busy or sleep until
 * jobs are done. count() raises both counts and hands out a guard, whose destruction calls
 * finish() to lower them and wake the waiters. One mutex covers both maps, and an entry is erased
 * at zero, so a missing session means idle.
 */
#include "wendro/core/background_jobs.hpp"

#include <cstdlib>

namespace wendro {

BackgroundJobs& BackgroundJobs::instance() {
  static BackgroundJobs jobs;
  return jobs;
}

std::unique_ptr<BackgroundJobs::Guard> BackgroundJobs::count(const std::string& session_id, std::string what) {
  std::lock_guard lock(mutex_);
  ++running_[session_id];
  ++kinds_[what];
  return std::make_unique<Guard>(this, session_id, std::move(what));
}

bool BackgroundJobs::idle(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  return running_.find(session_id) == running_.end();
}

BackgroundJobs::Busy BackgroundJobs::busy() const {
  std::lock_guard lock(mutex_);
  Busy busy;
  for (const auto& [id, n] : running_) busy.sessions.push_back(id);
  for (const auto& [what, n] : kinds_) busy.kinds.push_back(what);
  return busy;
}

// Gives true at once for a session with no entry, and false if a job still runs when the deadline
// passes.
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

void BackgroundJobs::finish(const std::string& session_id, const std::string& what) {
  {
    std::lock_guard lock(mutex_);
    auto it = running_.find(session_id);
    auto kind = kinds_.find(what);
    if (it == running_.end() || kind == kinds_.end()) std::abort();  // a guard exists only after its count-up
    if (--it->second == 0) running_.erase(it);
    if (--kind->second == 0) kinds_.erase(kind);
  }
  // Wakes all, because waiters share one condition variable but wait for different sessions;
  // waking one could pick a thread whose session is still busy.
  cv_.notify_all();
}

BackgroundJobs::Guard::~Guard() { jobs_->finish(session_id_, what_); }

}  // namespace wendro
