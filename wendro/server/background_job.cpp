#include "wendro/server/background_job.hpp"

#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/server/sync.hpp"
#include "wendro/session/context.hpp"

namespace wendro::server {

void start_background_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> session_sink,
                          BackgroundFlag flag, std::function<void()> body) {
  // Counted before the thread exists, so a waiter never misses the job.
  std::shared_ptr<BackgroundJobs::Guard> guard = BackgroundJobs::instance().count(session_id);
  detached_threads::start([guard = std::move(guard), id = session_id, sink = std::move(session_sink), flag,
                           body = std::move(body)](std::stop_token) mutable {
    {
      session::SessionIdScope session(id);
      accounting::AccountingSessionScope books(id);
      session::collect_background(sink, [&] {
        try {
          if (flag == BackgroundFlag::around_body) {
            accounting::run_in_background(body);
          } else {
            body();
          }
        } catch (const std::exception& e) {
          // An unexpected failure ends this job only.
          log::failure(std::string("A background job of session ") + id + " failed: " + e.what());
        }
      });
      body = nullptr;  // the body's state goes before the count
    }
    guard.reset();  // last of all
  });
}

namespace {

// A job whose operation does not exist yet: its wrapping runs, its body does
// nothing, and the promise is dropped unfulfilled (a closed channel).
template <typename T>
std::future<T> job_with_result(const std::string& session_id, std::shared_ptr<session::PendingAnswer> sink,
                               BackgroundFlag flag) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> answer = promise->get_future();
  start_background_job(session_id, std::move(sink), flag, [promise] {});
  return answer;
}

}  // namespace

void pellomar_scoring_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> sink) {
  start_background_job(session_id, std::move(sink), BackgroundFlag::left_to_body, [] {});
}

std::future<LessonCredit> lesson_credit_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> sink) {
  return job_with_result<LessonCredit>(session_id, std::move(sink), BackgroundFlag::around_body);
}

std::future<VerifierOutcome> turn_end_verification_job(const std::string& session_id,
                                                       std::shared_ptr<session::PendingAnswer> sink) {
  return job_with_result<VerifierOutcome>(session_id, std::move(sink), BackgroundFlag::around_body);
}

}  // namespace wendro::server
