// The work that follows a session's end: wait for its background jobs, book
// their late spend into the saved record, then delete or keep the record.
#include <thread>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/credit.hpp"
#include "wendro/server/hook_steps.hpp"
#include "wendro/server/state.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::server {

namespace {

void finish_ended_session(const std::shared_ptr<ServerState>& server, const std::string& id,
                          std::shared_ptr<session::PendingAnswer> deferred) {
  BackgroundJobs::instance().wait_until_idle(id);

  auto turn = server->order.register_request(id);
  turn->wait_previous();
  session::SessionServices& services = *server->sessions;
  const config::LoadedConfig& config = *server->config;
  if (services.sessions.is_session_live(id)) return;  // an event re-opened the session meanwhile
  auto claim = services.claims->claim(id);

  auto loaded = session::load_session_record(id, config.model.name);
  if (!loaded) {
    log::failure("could not load session " + id + " to save its late spend: " + loaded.error().to_string());
  } else if (*loaded) {
    session::LiveSession& state = **loaded;
    state.pending = std::move(deferred);
    session::SessionIdScope scope(id);
    // The lesson credit of the session's last turn, once its call is done;
    // the calls that finished after the final save are booked now.
    handlers::finish_credit_call(state);
    accounting::take_session_accounting(state);
    const auto& hooks = services.hooks;
    const bool extract = hooks.needs_lesson_extraction && hooks.needs_lesson_extraction(state, config.learning.enabled);
    const bool retry = hooks.compact_retry_waiting && hooks.compact_retry_waiting(id);
    if (config.sessions.retention_days == 0 && !extract && !retry) {
      session::delete_session_record(id);
    } else {
      Status saved = hooks.finish_compaction_step ? hooks.finish_compaction_step(state) : session::save_session_record(state);
      if (!saved) session::report_save_failure(id, saved.error());
    }
  }
  session::clear_watched_resources(id);
  if (services.hooks.clear_watched_resources) services.hooks.clear_watched_resources(id);
}

}  // namespace

void start_end_of_session_work(const std::shared_ptr<ServerState>& server, const std::string& id,
                               std::shared_ptr<session::PendingAnswer> deferred) {
  server->tasks.started();
  std::thread([server, id, deferred = std::move(deferred)]() mutable {
    finish_ended_session(server, id, std::move(deferred));
    server->tasks.finished();
  }).detach();
}

}  // namespace wendro::server
