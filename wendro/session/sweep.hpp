#pragma once
// The background sweep of saved sessions (expired records deleted, idle
// sessions ended) and the flush of every live session when serving ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "wendro/core/thread_group.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/session_hooks.hpp"

namespace wendro::session {

// The configuration values the sweep reads, taken when the server starts.
struct SweepSettings {
  std::uint64_t idle_extract_minutes = 30;
  std::uint64_t retention_days = 7;
  bool learning_enabled = true;
  std::string model_name;
};

// Threads the sweep starts to end a session once its background work is
// done. They are counted so that the flush at exit can wait for them: none
// saves a record after the flush.
using SessionEnders = ThreadGroup;

// What the sweep and the flush share with the hook server; the server holds
// one per run.
struct SessionServices {
  SessionTable sessions;
  std::shared_ptr<ClaimTable> claims = std::make_shared<ClaimTable>();
  SweepSettings settings;
  SessionHooks hooks;
  SessionEnders enders;
};

// One pass over the sessions folder, with `now` as the clock's reading. A
// stop request ends the pass before its next entry. Temporary files of saves
// that never finished (a killed process) are removed once they are an hour
// old; one that a save in progress holds stays.
void run_sweep_pass(const std::shared_ptr<SessionServices>& services, std::chrono::system_clock::time_point now,
                    std::stop_token stop = {});

// Starts the sweep on its own thread: a pass at once, then one every
// `period`; missed periods are made up. Stopping the thread (destroying it or
// request_stop) cancels the sweep before its next entry; the sessions it set
// out to end meanwhile are waited for by flush_live_sessions.
std::jthread spawn_session_sweep(std::shared_ptr<SessionServices> services,
                                 std::chrono::seconds period = std::chrono::seconds(300));

// Ends an idle live session: closing steps, save, then release from the
// table. Returns at once when the session is busy or was replaced.
void end_idle_session(SessionServices& services, const SessionHandle& handle, const std::string& id);

// Waits for background work and for the sweep's session enders to end, then
// closes, saves and releases every live session that is not busy, and syncs
// the sessions folder. Failures are printed. The sweep thread must have been
// stopped before.
void flush_live_sessions(SessionServices& services);

// Saves every live session that is not busy as it stands, waiting for
// nothing and running no closing step (a stop that cannot wait for them),
// and syncs the sessions folder.
void save_live_sessions_now(SessionServices& services);

}  // namespace wendro::session
