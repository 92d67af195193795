#pragma once
// A session's detached job: work a handler or a supervisor step starts that
// outlives its event, such as the turn's resolution, a rule check's
// generation, the standing-rules refresh or the gate's edge check.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "wendro/session/live_table.hpp"

namespace wendro::accounting {

// Runs `work` on a thread of its own as detached work of the session (its
// own accounting bank, the session's context, background), collecting into
// `sink` (a fresh one when null) with nobody waiting. The job is counted in
// the session's job table, as `what` ("a turn's resolution": what a stop
// that waits for it says), from before its thread exists until `work` and
// everything it holds are gone, so a waiter never misses it and a one-shot
// sender it holds is closed before the count drops. Its token is stopped
// when serving ends.
void start_detached_job(const std::string& session_id, std::string what,
                        std::shared_ptr<session::PendingAnswer> sink, std::function<void(std::stop_token)> work);

}  // namespace wendro::accounting
