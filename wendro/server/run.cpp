// The `serve` command's body: prepare the process, serve one transport, and
// end cleanly on SIGINT, SIGTERM or a server.stop.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumolib/http/client.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/show.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/background_jobs.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/embeddings/shared.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/memory/archive.hpp"
#include "wendro/server/http.hpp"
#include "wendro/server/sibling_import.hpp"
#include "wendro/server/transports.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/evaluate.hpp"
#include "wendro/session/sweep.hpp"
#include "wendro/update/run.hpp"

namespace wendro::server {

namespace {

// A stop that is asked again (a second Ctrl-C) waits for nothing more: the
// requests the stop ended are given a moment to let their sessions go, every
// live session that is not busy is saved as it stands, and the process ends.
// The background work still running is left unfinished.
[[noreturn]] void stop_at_once(ServerState& server) {
  if (log::enabled(log::Level::info))
    log::styled(terminal::kCyan, "Stopping at once: the background work still running is left unfinished; the live "
                                 "sessions are saved.");
  (void)server.requests.wait_idle_until(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  session::save_live_sessions_now(*server.sessions);
  blocking_wait::say_unsaid();
  activity::flush_activity_records();
  std::_Exit(0);
}

// SIGINT and SIGTERM (and SIGUSR1, which ends the watch) blocked in the
// calling thread from before any other thread starts, so that every thread
// inherits the mask and the signal watch alone takes them: a signal that
// found a thread started before the watch (the embedding warm-up) would end
// the process there and then, its sessions unsaved. One that comes before
// the watch waits for it; one still pending at the end is taken, so that it
// is not delivered once the earlier mask is back.
class SignalMask {
 public:
  SignalMask() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~SignalMask() {
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalMask(const SignalMask&) = delete;
  SignalMask& operator=(const SignalMask&) = delete;
  const sigset_t& set() const { return set_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

// Turns SIGINT and SIGTERM into the server's stop flag; one that comes once
// the server is stopping ends it at once. The signals are taken by one
// waiting thread.
class SignalWatch {
 public:
  SignalWatch(const SignalMask& mask, std::shared_ptr<ServerState> server)
      : server_(std::move(server)), set_(mask.set()) {
    thread_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR1 && done_) return;
        if (sig != SIGINT && sig != SIGTERM) continue;
        if (server_->stop.raised()) stop_at_once(*server_);
        server_->stop.raise();
      }
    });
  }
  ~SignalWatch() {
    done_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  std::shared_ptr<ServerState> server_;
  const sigset_t set_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// The process's start-up before the transport: the configuration in force,
// logging, the activity log, the sibling agent's lessons and the update
// check. (The team-server data folder refusal runs in the command's
// dispatch, before this.)
Status prepare_process(const config::LoadedConfig& loaded) {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  config::install_config(loaded);
  // Its one-time warning about a similarity threshold that cannot work.
  (void)supervisor::authorizer::similarity_usable(loaded);
  // The activity log is set up before serving; its store starts with it.
  activity::init_activity_log(*data / "activity.jsonl", loaded.activity.timeline_days);
  switch (loaded.log_level) {
    case config::LogLevel::none: log::set_level(log::Level::none); break;
    case config::LogLevel::info: log::set_level(log::Level::info); break;
    case config::LogLevel::debug: log::set_level(log::Level::debug); break;
  }
  // Its folders' places in the layers of an overlay that shows them are
  // taken now, and layers it cannot place are said at start.
  (void)config::own_folders();
  auto imported = import_sentrel_lessons();
  if (!imported) return fail(imported.error());
  if (!*imported) {
    if (config::debug_log_enabled()) log::write(log::Level::debug, "No lessons to import from sentrel");
  } else if (config::info_logging_enabled()) {
    log::styled(terminal::kCyan, fmt::format("Imported {} lesson files from sentrel", **imported));
  }
  update::start_background_update_check(loaded);
  return {};
}

Status run_server(const ServeOptions& options) {
  const SignalMask signal_mask;
  // An address the HTTP transport refuses ends the command before anything
  // starts: no configuration written, no model hub or release service asked.
  if (options.http) {
    if (auto checked = check_http_address(*options.http); !checked) return checked;
    // Before any thread starts, so that the threads share few arenas.
    tune_allocator_for_http();
  }
  auto loaded = config::load_config();
  if (!loaded) return fail(loaded.error());
  if (auto s = prepare_process(*loaded); !s) return s;
  if (!options.stdio && !options.http)
    return fail("the socket transport is not available on this platform: use --stdio or --http");
  // A model that cannot answer is said now, not at its first question.
  config::print_model_start_notes(*loaded, config::DecisionUse::supervision);
  // The shared embedding model is reached (or elected) off the request path,
  // and only when something will use it: lessons or similarity routing.
  // Every way on from here waits for this thread before the process exits.
  if (loaded->learning.enabled || supervisor::authorizer::similarity_usable(*loaded))
    embeddings::spawn_embedding_warmup();
  auto server = new_server_state(*loaded);
  // From the stop on, no model is asked anything: a request not yet sent
  // (its connection still being made among them) is not sent, whoever makes
  // it; what was sent before runs to its end.
  std::stop_callback no_more_sends(server->stop.token(), [] { lumolib::http::send_no_more(); });
  SignalWatch signals(signal_mask, server);
  Status result;
  // Record saves sync the sessions folder in batches while serving; the
  // last sync runs after the flush.
  files::DeferredFolderSync folder_sync;
  std::optional<std::jthread> sweep(session::spawn_session_sweep(server->sessions));
  // What follows serving. Over standard input a request that comes meanwhile
  // is answered at once with an error, as over HTTP it is refused.
  auto after_serving = [&] {
    // No request may still run when the sessions are flushed: requests read
    // before the end finish, later ones are not run.
    server->requests.close();
    server->requests.wait_idle();
    sweep.reset();
    // What the stop made of the requests in flight is said now, not at the exit.
    blocking_wait::say_unsaid();
    if (const std::uint64_t gone = server->left_unanswered.load(); gone > 0 && log::enabled(log::Level::info))
      log::styled(terminal::kYellow,
                  gone == 1 ? std::string("1 request the stop ended was left unanswered: its client had gone.")
                            : fmt::format("{} requests the stop ended were left unanswered: their clients had gone.",
                                          gone));
    // The sessions' background jobs: a stop ends them at once (their calls
    // end, and they ask nothing more), and what they would have kept is
    // left for the next start (a lesson extraction stays on disk). At the
    // end of standard input they run to their end, unless a stop comes
    // meanwhile. Either way the flush waits for them to be gone.
    std::stop_callback end_background_work(server->stop.token(), [] { lumolib::http::end_all_calls(); });
    if (const auto busy = BackgroundJobs::instance().busy(); !busy.sessions.empty() && log::enabled(log::Level::info)) {
      const std::string whose = busy.sessions.size() == 1 ? std::string("1 session")
                                                          : fmt::format("{} sessions", busy.sessions.size());
      if (server->stop.raised())
        log::styled(terminal::kCyan, fmt::format("Stopping: the background work of {} ({}) ends now, and asks "
                                                 "nothing more.",
                                                 whose, fmt::join(busy.kinds, ", ")));
      else
        log::styled(terminal::kCyan,
                    fmt::format("Ending once the background work of {} ends ({}). Ctrl-C ends it now; the live "
                                "sessions are saved either way.",
                                whose, fmt::join(busy.kinds, ", ")));
    }
    BackgroundJobs::instance().wait_until_all_idle();
    // Then the threads that outlived their calls (the abandoned halves of
    // hedged model calls, a check a stopped request started, the warm-up,
    // the update check) are stopped and waited for: the calls they may be
    // inside end, and none starts a new one.
    lumolib::http::end_all_calls();
    detached_threads::stop_all();
    // Every way out of serving saves the live sessions; the flush waits for
    // the sessions' background jobs and the end-of-session work first.
    session::flush_live_sessions(*server->sessions);
    // The records handed to the activity writer so far are all written.
    activity::flush_activity_records();
    folder_sync.stop();
    // Last: an owner of the shared model stops serving it (the next process
    // to need it elects itself).
    embeddings::stop_embedding_service();
  };
  if (options.stdio) {
    result = serve_stdio(server, STDIN_FILENO, STDOUT_FILENO, {}, after_serving);
  } else {
    result = serve_http(*options.http, server);
    after_serving();
  }
  return result;
}

std::shared_ptr<ServerState> new_server_state(const config::LoadedConfig& config) {
  config::set_session_id_source(&session::current_session_id);
  auto server = std::make_shared<ServerState>();
  server->config = std::make_shared<const config::LoadedConfig>(config);
  auto& services = *server->sessions;
  services.settings.idle_extract_minutes = config.sessions.idle_extract_minutes;
  services.settings.retention_days = config.sessions.retention_days;
  services.settings.learning_enabled = config.learning.enabled;
  services.settings.model_name = config.model.name;
  auto& hooks = services.hooks;
  hooks.has_no_background_work = [](const std::string& id) { return BackgroundJobs::instance().idle(id); };
  hooks.wait_for_background_work = [](const std::string& id) { BackgroundJobs::instance().wait_until_idle(id); };
  hooks.wait_for_all_background_work = [] { BackgroundJobs::instance().wait_until_all_idle(); };
  std::weak_ptr<ServerState> weak = server;
  hooks.close_task_tracker = [weak] {
    if (auto state = weak.lock()) {
      state->tasks.close();
      state->tasks.wait_idle();
    }
  };
  // Whether an ended or idle session still needs its lessons extracted; the
  // hooks live as long as the server state that holds them.
  const session::SessionHooks* installed = &hooks;
  hooks.needs_lesson_extraction = [installed](const session::LiveSession& session, bool learning_enabled) {
    return session::needs_lesson_extraction(*installed, session, learning_enabled);
  };
  hooks.count_decision_answers = &supervisor::count_decision_answers;
  handlers::install_handlers(hooks);
  memory::set_retention_booker(&accounting::book_retention_counts);
  return server;
}

}  // namespace wendro::server
