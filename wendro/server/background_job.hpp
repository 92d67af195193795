#pragma once
// Background jobs of a session: work a handler starts that outlives its
// event. Each job is counted in the job table from before its thread exists
// until the very end of its body, runs in its session's context, collects
// into its session's sink, and (for most jobs) counts its time as background
// time; the starter does not wait for it.
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::server {

enum class BackgroundFlag {
  around_body,  // the accounting's background flag is set around the body
  left_to_body  // the body sets it itself, or not at all
};

// Counts the job for the session, then runs `body` on a thread of its own
// inside the session context, the session sink's collector scope and the
// flag; the count is released after the body has handed back its result.
void start_background_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> session_sink,
                          BackgroundFlag flag, std::function<void()> body);

// The jobs a session's handlers start. Their operations belong to other
// parts of the supervisor; until those exist each job keeps its wrapping
// (counting, session context, collector scope, flag) and its body does
// nothing, and a job that hands back a result sends none (the receiver sees
// a closed channel).
// (The detached lesson extraction runs as the handlers' slice job:
// start_detached_learning_job in wendro/handlers/compaction_slices.hpp.)
void pellomar_scoring_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> sink);
// The receiving ends of the jobs that hand back a result.
struct LessonCredit {};
struct VerifierOutcome {};
std::future<LessonCredit> lesson_credit_job(const std::string& session_id, std::shared_ptr<session::PendingAnswer> sink);
std::future<VerifierOutcome> turn_end_verification_job(const std::string& session_id,
                                                       std::shared_ptr<session::PendingAnswer> sink);

}  // namespace wendro::server
