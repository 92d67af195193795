#pragma once
// The background sweep of saved sessions (expired records deleted, idle
// sessions ended) and the flush of every live session when serving ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "wendro/session/table.hpp"

namespace wendro::session {

// The configuration values the sweep reads, taken when the server starts.
struct SweepSettings {
  std::uint64_t idle_extract_minutes = 30;
  std::uint64_t retention_days = 7;
  bool learning_enabled = true;
  std::string model_name;
};

// Calls into the handlers, the background job table and the other
// subsystems. Each empty member does nothing (or answers the neutral value)
// until its subsystem provides it.
struct SessionHooks {
  std::function<bool(const std::string& id)> has_no_background_work;
  std::function<void(const std::string& id)> wait_for_background_work;
  // Waits until no background job of any session runs.
  std::function<void()> wait_for_all_background_work;
  // Closes the server's task tracker and waits until no tracked task runs.
  std::function<void()> close_task_tracker;
  std::function<bool(const LiveSession&, bool learning_enabled)> needs_lesson_extraction;
  std::function<void(LiveSession&)> run_compaction_job;
  // Credit, request-before, authorizer sync and accounting, in that order.
  std::function<void(LiveSession&)> run_closing_steps;
  // Brings the unread set up to date and saves the record.
  std::function<Status(LiveSession&)> finish_compaction_step;
  // Brings the unread set up to date; true when it changed.
  std::function<bool(LiveSession&)> update_unread_set;
  std::function<void(LiveSession&)> record_unread_on_compact;
  std::function<bool(const std::string& id)> compact_retry_waiting;
  std::function<void(const std::string& id)> clear_watched_resources;
};

// What the sweep and the flush share with the hook server; the server holds
// one per run.
struct SessionServices {
  SessionTable sessions;
  std::shared_ptr<ClaimTable> claims = std::make_shared<ClaimTable>();
  SweepSettings settings;
  SessionHooks hooks;
};

// One pass over the sessions folder, with `now` as the clock's reading.
void run_sweep_pass(const std::shared_ptr<SessionServices>& services, std::chrono::system_clock::time_point now);

// Starts the sweep on its own thread: a pass at once, then one every
// `period`; missed periods are made up. Stopping the thread (destroying it or
// request_stop) cancels the sweep between passes.
std::jthread spawn_session_sweep(std::shared_ptr<SessionServices> services,
                                 std::chrono::seconds period = std::chrono::seconds(300));

// Ends an idle live session: closing steps, save, then release from the
// table. Returns at once when the session is busy or was replaced.
void end_idle_session(SessionServices& services, const SessionHandle& handle, const std::string& id);

// Waits for background work to end, then closes, saves and releases every
// live session that is not busy. Failures are printed.
void flush_live_sessions(SessionServices& services);

}  // namespace wendro::session
