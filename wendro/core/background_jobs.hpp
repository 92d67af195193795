#pragma once
// Background jobs per session: handlers count the jobs that outlive their
// event (the resolution of a user turn, the turn-end checks, extraction), and
// waiters learn when a session has none left.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wendro {

class BackgroundJobs {
 public:
  class Guard {
   public:
    Guard(BackgroundJobs* jobs, std::string session_id, std::string what)
        : jobs_(jobs), session_id_(std::move(session_id)), what_(std::move(what)) {}
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    BackgroundJobs* jobs_;
    std::string session_id_;
    std::string what_;
  };

  static BackgroundJobs& instance();

  // Counts a job of the session; `what` names it for the person waiting for
  // it ("the standing-rules pass").
  std::unique_ptr<Guard> count(const std::string& session_id, std::string what);
  bool idle(const std::string& session_id) const;
  // The sessions that have a job running, and the names of the jobs that run.
  struct Busy {
    std::vector<std::string> sessions;
    std::vector<std::string> kinds;
  };
  Busy busy() const;
  // Waits until the session has no running job, or the deadline passes.
  bool wait_idle(const std::string& session_id, std::chrono::steady_clock::time_point deadline);
  // Waits, without a time limit, until the session has no running job.
  void wait_until_idle(const std::string& session_id);
  // Waits, without a time limit, until no session has a running job.
  void wait_until_all_idle();

 private:
  void finish(const std::string& session_id, const std::string& what);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, size_t> running_;
  std::map<std::string, size_t> kinds_;
};

}  // namespace wendro
