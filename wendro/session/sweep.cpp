/*
 * Walks the saved session records by file age and decides for each whether to delete it, run its
 * idle extraction, end its live session or leave it alone. run_sweep_pass narrows the folder's
 * names down to session ids, and treat_entry decides while holding the id's claim. A live
 * session's state is reached through a SessionGuard taken with try_to_lock, so a busy session is
 * skipped and not waited for. flush_live_sessions joins the enders the sweep spawned before it
 * saves what is left, under the same rule for busy sessions.
 */
#include "wendro/session/sweep.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace {

// Clamps at the largest value in place of wrapping, so an enormous setting gives a limit that no
// file age reaches, and not a small one that would expire records early.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// A hook that is not set counts as no work pending, so it holds back neither ending nor deleting.
bool no_background_work(const SessionServices& s, const std::string& id) {
  return !s.hooks.has_no_background_work || s.hooks.has_no_background_work(id);
}

bool needs_extraction(const SessionServices& s, const LiveSession& state) {
  return s.hooks.needs_lesson_extraction && s.hooks.needs_lesson_extraction(state, s.settings.learning_enabled);
}

// The sweep's threads belong to no session, so the id is made current for the hook's duration;
// code that looks up per-session tables through the context then finds this session's entries.
void closing_steps(const SessionServices& s, LiveSession& state, const std::string& id) {
  if (!s.hooks.run_closing_steps) return;
  with_session_id(id, [&] { s.hooks.run_closing_steps(state); });
}

void clear_watched(const SessionServices& s, const std::string& id) {
  if (s.hooks.clear_watched_resources) s.hooks.clear_watched_resources(id);
}

// Both are in seconds: the default settings give 30 * 60 = 1800 and 7 * 86400 = 604800. A setting
// of 0 gives a limit of 0, which every age meets, so the setting itself is tested for 0 first.
struct Limits {
  std::uint64_t idle;
  std::uint64_t retention;
};

bool idle_enough(const SessionServices& s, const Limits& limits, std::uint64_t age) {
  return s.settings.idle_extract_minutes != 0 && age >= limits.idle;
}

// The conditions are tested under the lock, where no other holder can change the state between the
// test and the job. The save runs even when no compaction hook is set. The guard goes on return,
// so end_idle_session can lock the same handle afterwards.
void start_idle_extraction(SessionServices& s, const SessionHandle& handle, const std::string& id,
                           std::uint64_t age, const Limits& limits) {
  SessionGuard guard(handle, std::try_to_lock);
  if (!guard.owns()) return;
  if (!idle_enough(s, limits, age) || !needs_extraction(s, guard.state())) return;
  if (s.hooks.run_compaction_job) with_session_id(id, [&] { s.hooks.run_compaction_job(guard.state()); });
  if (auto saved = save_session_record(guard.state()); !saved) report_save_failure(id, saved.error());
}

// Blocks until the session's background work ends, so it runs on an ender thread. By then the
// session may be busy or replaced, which end_idle_session checks for.
void end_session_when_quiet(const std::shared_ptr<SessionServices>& s, const SessionHandle& handle,
                            const std::string& id) {
  if (s->hooks.wait_for_background_work) s->hooks.wait_for_background_work(id);
  end_idle_session(*s, handle, id);
}

// The claim is kept until return; an id claimed elsewhere is left for a later pass. Retention is
// tested before idleness, so an expired session is deleted without extraction or closing steps.
void treat_entry(const std::shared_ptr<SessionServices>& services, const fs::path& file, const std::string& id,
                 std::chrono::system_clock::time_point now, const Limits& limits) {
  SessionServices& s = *services;
  auto claim = s.claims->try_claim(id);
  if (!claim) return;

  struct stat st{};
  // lstat does not follow symbolic links, so a link named like a record fails the regular-file
  // test below and is left alone.
  if (::lstat(file.c_str(), &st) != 0) {
    log::failure("could not read the file of session " + id + ": " + errno_text(errno));
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  const auto written = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - written).count();
  // A modification time ahead of the clock gives a negative difference. It counts as age 0, since
  // the cast would turn it into a huge age and expire the record.
  const std::uint64_t age = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;

  if (s.settings.retention_days != 0 && age >= limits.retention) {
    SessionHandle live = s.sessions.get_live_session(id);  // outlives the guard
    std::optional<SessionGuard> guard;
    if (live) {
      // A busy session keeps both its table entry and its file. Otherwise the entry and the tables
      // are cleared while the guard is held, before the file goes.
      guard.emplace(live, std::try_to_lock);
      if (!guard->owns()) return;
      s.sessions.remove_live_session(id);
      clear_watched_resources(id);
      clear_watched(s, id);
    }
    delete_session_record(id);
    return;
  }

  if (auto live = s.sessions.get_live_session(id)) {
    start_idle_extraction(s, live, id, age, limits);
    // The age is the one read before the extraction, so a session that was just extracted and
    // saved can still be ended in the same pass.
    if (idle_enough(s, limits, age) && no_background_work(s, id)) end_idle_session(s, live, id);
    return;
  }

  auto loaded = load_session_record(id, s.settings.model_name);
  if (!loaded) {
    log::failure("could not read session " + id + ": " + loaded.error().to_string());
    return;
  }
  if (!*loaded) return;
  LiveSession& state = **loaded;
  if (idle_enough(s, limits, age) && needs_extraction(s, state)) {
    // The record becomes a live session first, so extraction and ending go through a handle as
    // they do for the others. Ending happens on another thread, so one session's background work
    // does not hold up the pass.
    auto handle = s.sessions.insert_live_session(std::move(state), false);
    start_idle_extraction(s, handle, id, age, limits);
    // Refused once the flush has begun: the flush then treats the session.
    s.enders.spawn([services, handle = std::move(handle), id] { end_session_when_quiet(services, handle, id); });
    return;
  }
  // With retention 0 a record is kept only while something still needs it. Liveness is asked again
  // because the session may have come alive while its record was loading.
  if (s.settings.retention_days == 0 && !s.sessions.is_session_live(id) && no_background_work(s, id) &&
      !needs_extraction(s, state) && !(s.hooks.compact_retry_waiting && s.hooks.compact_retry_waiting(id))) {
    delete_session_record(id);
  }
}

}  // namespace

void run_sweep_pass(const std::shared_ptr<SessionServices>& services, std::chrono::system_clock::time_point now,
                    std::stop_token stop) {
  const Limits limits{saturating_mul(services->settings.idle_extract_minutes, 60),
                      saturating_mul(services->settings.retention_days, 86400)};
  // What a stop or a crash left unfinished goes first: the first pass runs
  // as the server starts.
  if (services->hooks.resume_unfinished_extractions && !stop.stop_requested())
    services->hooks.resume_unfinished_extractions();
  auto folder = sessions_dir();
  if (!folder) {
    log::failure("session sweep failed: " + folder.error().to_string());
    return;
  }
  DIR* dir = ::opendir(folder->c_str());
  if (!dir) {
    log::failure("session sweep failed: " +
                 Error("Failed to read " + folder->string()).caused_by(errno_text(errno)).to_string());
    return;
  }
  while (!stop.stop_requested()) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each time because treating an entry may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        log::failure("session sweep failed: " +
                     Error("Failed to read " + folder->string()).caused_by(errno_text(errno)).to_string());
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (is_save_temp_name(name)) {
      // The temporary file of a save that never finished (its process was
      // killed) goes once it is an hour old; a save in progress holds its
      // file.
      files::remove_unheld_temp(*folder / std::string(name));
      continue;
    }
    // The extension is what follows the last full stop of a name that does
    // not begin with it.
    const auto dot = name.rfind('.');
    // "a.b.json" gives the id "a.b", while ".json" and "a.json.bak" are passed over.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string id(name.substr(0, dot));
    if (!utf8::valid(id) || !check_session_id(id)) continue;
    treat_entry(services, *folder / std::string(name), id, now, limits);
  }
  ::closedir(dir);
}

std::jthread spawn_session_sweep(std::shared_ptr<SessionServices> services, std::chrono::seconds period) {
  return std::jthread([services = std::move(services), period](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      run_sweep_pass(services, std::chrono::system_clock::now(), stop);
      // Counted from the planned time, not from now. With a period of 300 s and a first pass of
      // 700 s, the deadlines 300 and 600 have already passed, so two short passes follow at once
      // and the next waits for 900.
      next += period;
      std::unique_lock lock(mutex);
      // The predicate never holds, so only the deadline or a stop request ends the wait. The mutex
      // guards no data; the wait just requires a lock.
      cv.wait_until(lock, stop, next, [] { return false; });
    }
  });
}

// The handle is compared with the table under the lock, since the session may have been released
// or replaced after the caller got it. Release comes last: a failed save returns early, and the
// session stays in the table with its unsaved state.
void end_idle_session(SessionServices& s, const SessionHandle& handle, const std::string& id) {
  SessionGuard guard(handle, std::try_to_lock);
  if (!guard.owns()) return;
  if (s.sessions.get_live_session(id) != handle) return;
  closing_steps(s, guard.state(), id);
  Status saved = s.hooks.finish_compaction_step ? s.hooks.finish_compaction_step(guard.state())
                                                : save_session_record(guard.state());
  if (!saved) {
    report_save_failure(id, saved.error());
    return;
  }
  s.sessions.release_live_session(id, handle, [&](const std::string& gone) { clear_watched(s, gone); });
}

namespace {

// Saves every live session that is not busy, after its closing steps when
// `closing`, and lets the saved ones go from the table.
void save_live_sessions(SessionServices& s, bool closing) {
  for (auto& [id, handle] : s.sessions.snapshot()) {
    SessionGuard guard(handle, std::try_to_lock);
    if (!guard.owns()) continue;
    if (s.sessions.get_live_session(id) != handle) continue;
    if (closing) closing_steps(s, guard.state(), id);
    // The unread set is updated before the save; when the save fails, a change to it is still
    // passed to the record_unread_on_compact hook.
    const bool unread_changed = s.hooks.update_unread_set && s.hooks.update_unread_set(guard.state());
    // A record the last event saved, which the closing steps left as it
    // was, is on disk already: it is not written again.
    if (auto saved = save_session_record_unless_saved(guard.state()); !saved) {
      if (unread_changed && s.hooks.record_unread_on_compact) s.hooks.record_unread_on_compact(guard.state());
      // The last chance for this state: it is written beside the record,
      // and the line says where (or that it could not be kept).
      std::string line = "could not save session " + id + ": " + saved.error().to_string();
      if (auto aside = save_session_record_aside(guard.state())) {
        line += "; its record was written to " + aside->string() + " instead";
        if (auto path = session_record_path(id))
          line += " (to put it back: while no server runs for the session, copy it over " + path->string() +
                  ", then resume the session)";
      } else {
        line += "; nor could it be written beside (" + aside.error().to_string() +
                "), so what changed since its last save is lost";
      }
      log::failure(line);
      // The session is not released, so its state stays in the table.
      continue;
    }
    s.sessions.release_live_session(id, handle, [&](const std::string& gone) { clear_watched(s, gone); });
  }
  files::sync_pending_folders();
}

}  // namespace

// The order matters: an ender blocks on its session's background work, so that work is waited for
// first. Closing the group then refuses further enders, so none is at work while the sessions are
// saved.
void flush_live_sessions(SessionServices& s) {
  if (s.hooks.wait_for_all_background_work) s.hooks.wait_for_all_background_work();
  // The sweep's enders only waited for their session's background work.
  s.enders.join_all(/*stop=*/false, /*close=*/true);
  if (s.hooks.close_task_tracker) s.hooks.close_task_tracker();
  save_live_sessions(s, true);
}

// Enders are not joined here, so one may still hold a session, which is then skipped as busy.
void save_live_sessions_now(SessionServices& s) { save_live_sessions(s, false); }

}  // namespace wendro::session
