/*
 * Starts a session's work on a separate thread, with its failures logged there and its lifetime
 * covered by a count in the session's job table.
 */
#include "wendro/accounting/detached_job.hpp"

#include <exception>

#include "wendro/accounting/accounting.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/log.hpp"
#include "wendro/session/context.hpp"

namespace wendro::accounting {

void start_detached_job(const std::string& session_id, std::string what,
                        std::shared_ptr<session::PendingAnswer> sink, std::function<void(std::stop_token)> work) {
  std::shared_ptr<BackgroundJobs::Guard> counted = BackgroundJobs::instance().count(session_id, std::move(what));
  if (!sink) sink = session::new_pending_answer();
  detached_threads::start([id = session_id, sink = std::move(sink), counted = std::move(counted),
                           work = std::move(work)](std::stop_token stop) mutable {
    run_detached(id, [&] {
      session::collect_background(sink, [&] {
        // Caught inside both wrappers, so a standard exception from the work doesn't unwind
        // through them and the two releases below still run.
        try {
          work(stop);
        } catch (const std::exception& e) {
          // An unexpected failure ends this job only.
          log::failure("A background job of session " + id + " failed: " + e.what());
        }
      });
    });
    // Clearing the function destroys what it captured; leaving both to the closure's destruction
    // would not guarantee this order.
    work = nullptr;   // the job's state goes before the count
    counted.reset();  // last of all
  });
}

}  // namespace wendro::accounting
