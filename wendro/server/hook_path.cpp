// The hook event path: one event from its params to its answer. The event is
// read, its session found, loaded or started, the handler run inside the
// session, the answer items placed, the record saved and the answer built.
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/log.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/server/activity.hpp"
#include "wendro/server/answer_items.hpp"
#include "wendro/server/methods.hpp"
#include "wendro/server/usage_report.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::server {

using nlohmann::json;

MethodOutcome internal_rpc_error(const Error& error) { return MethodOutcome::failed(-32000, error.to_string()); }

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What the activity record of the event needs from the session.
struct SessionFacts {
  std::optional<std::string> project;
  std::optional<std::string> model;
};

void record_activity(const std::string& method, const std::string& session_id,
                     const std::optional<HandshakeClient>& client, const SessionFacts& facts,
                     std::vector<std::string> tools, const MethodOutcome& outcome,
                     std::chrono::steady_clock::time_point start) {
  if (!activity_log_ready()) return;
  EventRecord record;
  record.at = std::chrono::system_clock::now();
  record.session = session_id;
  if (client) {
    record.client = client->name;
    record.client_version = client->version;
  }
  record.event = method;
  record.project = facts.project;
  record.model = facts.model;
  record.tools = std::move(tools);
  if (outcome.result && outcome.result->is_object()) record.effects = hooks::answer_member_names(*outcome.result);
  if (outcome.error) record.error = outcome.error->message;
  record.ms = elapsed_ms(start);
  write_activity_record(record);
}

SessionFacts session_model_and_project(const session::LiveSession& state) {
  SessionFacts facts;
  if (!state.model_name.empty()) facts.model = state.model_name;
  if (!state.data.project.empty()) facts.project = state.data.project;
  return facts;
}

}  // namespace

MethodOutcome handle_hook_event(const std::string& method, const json& params, bool has_id,
                                const std::shared_ptr<ServerState>& server, ClientState& client,
                                std::stop_token cancel) {
  const auto start = std::chrono::steady_clock::now();
  auto read = hooks::read_hook_event(method, params);
  if (!read) return MethodOutcome::failed(read.error().code, read.error().message);
  const hooks::HookEvent& event = *read;
  const std::string& id = event.session_id;
  std::vector<std::string> tools = event.tool_names();

  if (auto ok = session::check_session_id(id); !ok) return internal_rpc_error(ok.error());

  session::SessionServices& services = *server->sessions;
  const config::LoadedConfig& config = *server->config;
  auto claim = services.claims->claim(id);
  const bool fresh_start = event.effect == hooks::SessionEffect::fresh_start;
  auto opened = session::open_live_session(services.sessions, id, config.model.name,
                                           {.begins_anew = fresh_start,
                                            .may_create = event.effect != hooks::SessionEffect::end,
                                            .wants_history = event.effect == hooks::SessionEffect::none});
  if (!opened) return internal_rpc_error(opened.error());
  if (!*opened) return MethodOutcome::ok(json(nullptr));
  session::SessionHandle handle = std::move(*opened);

  const std::optional<HandshakeClient> handshake = client.client();
  MethodOutcome outcome;
  SessionFacts facts;
  {
    session::SessionGuard guard(handle);
    session::LiveSession& state = guard.state();
    if (handshake) {
      state.data.client = record::ProgramInfo{handshake->name, handshake->version};
      state.data.allowed_effects = handshake->events;
    }

    if (event.child_id && state.history_wanted) {
      hooks::HookAnswer history;
      history.history = true;
      outcome = MethodOutcome::ok(hooks::answer_value(history));
    } else {
      const bool deliverable = has_id && event.kind != hooks::HookKind::session_history;
      auto collector = std::make_shared<session::EventCollector>();
      Result<hooks::HookAnswer> ran = [&] {
        session::EventCollectorScope scope(collector);
        accounting::AccountingSessionScope books(id);
        return session::run_event_in_session_context(event, state, config, cancel);
      }();
      session::AnswerParts items = collector->answer->take();

      if (!ran) {
        state.pending->add(std::move(items));
        outcome = internal_rpc_error(ran.error());
      } else {
        hooks::HookAnswer answer = std::move(*ran);
        {
          session::SessionIdScope scope(id);
          accounting::take_session_accounting(state);
          if (deliverable && !event.child_id && record::effect_allowed(state.data.allowed_effects, method, "report"))
            attach_usage_report(state, answer);
        }
        if (!deliverable || event.child_id) {
          state.pending->add(std::move(items));
        } else {
          session::AnswerParts joined = state.pending->take();
          session::merge_answer_parts(joined, std::move(items));
          items = std::move(joined);
        }

        if (auto saved = session::save_session_record(state); !saved)
          log::failure("could not save session " + id + ": " + saved.error().to_string());

        if (event.effect == hooks::SessionEffect::end) {
          services.sessions.remove_live_session(id);
          start_end_of_session_work(server, id, state.pending);
        }

        if (event.child_id) {
          outcome = MethodOutcome::ok(hooks::answer_value(answer));
        } else if (!deliverable) {
          outcome = MethodOutcome::ok(json(nullptr));
        } else {
          merge_answer_items(state, answer, std::move(items));
          if (state.history_wanted) {
            state.history_wanted = false;
            answer.history = true;
          }
          session::SessionIdScope scope(id);
          if (config::debug_log_enabled()) {
            if (auto text = hooks::answer_text(answer))
              log::write(log::Level::debug, "Answer to " + method + " of session " + id + " gives the agent: " + *text);
          }
          outcome = MethodOutcome::ok(hooks::answer_value(answer));
        }
      }
    }
    facts = session_model_and_project(state);
  }
  handle.reset();
  record_activity(method, id, handshake, facts, std::move(tools), outcome, start);
  return outcome;
}

}  // namespace wendro::server
