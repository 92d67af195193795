// The hook event path: one event from its params to its answer. The event is
// read, its session found, loaded or started and locked, the handler run
// inside the session, then the steps that follow a handler (hook_steps.cpp),
// and last the event's activity record.
#include <chrono>

#include <nlohmann/json.hpp>

#include "wendro/core/blocking_wait.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/server/activity.hpp"
#include "wendro/server/hook_steps.hpp"
#include "wendro/server/methods.hpp"
#include "wendro/server/state.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/accounting/accounting.hpp"

namespace wendro::server {

using nlohmann::json;

// Failures after the event is read (a refused id, a session that does not open, a handler's error)
// end up here under one code; an unreadable event keeps the code its reader gave.
MethodOutcome internal_rpc_error(const Error& error) { return MethodOutcome::failed(-32000, error.to_string()); }

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What the activity record of the event needs from the session.
struct SessionFacts {
  // Copies, not references: they are read after the session's lock has been released.
  std::optional<std::string> project;
  std::optional<std::string> model;
};

// Reached only once `answer_event` has returned, so an event turned away earlier leaves no
// activity record.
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
  // A record carries either the error's message or the names of the answer's members, not both.
  if (outcome.error) {
    record.error = outcome.error->message;
  } else {
    record.effects = hooks::answer_member_names(outcome.result);
  }
  record.ms = elapsed_ms(start);
  // Both values belong to the current request, so this must run while the caller's `RequestScope`
  // is still open.
  record.unchecked = blocking_wait::unchecked_in_request();
  record.partly_checked = blocking_wait::partly_checked_in_request();
  write_activity_record(std::move(record));
}

// Empty strings become absent values, so the record does not show a blank model or project.
SessionFacts session_model_and_project(const session::LiveSession& state) {
  SessionFacts facts;
  if (!state.model_name.empty()) facts.model = state.model_name;
  if (!state.data.project.empty()) facts.project = state.data.project;
  return facts;
}

// The event's answer, with the session locked: the handler, then the steps
// that follow it.
MethodOutcome answer_event(const hooks::HookEvent& event, const std::string& method, bool has_id,
                           const std::shared_ptr<ServerState>& server, session::LiveSession& state,
                           std::stop_token cancel) {
  // This return skips the handler and all the steps, so nothing is booked or saved.
  // `history_wanted` stays set; `write_answer` clears it at the first deliverable event without a
  // child id.
  if (event.child_id && state.history_wanted) {
    hooks::HookAnswer history;
    history.history = true;
    return MethodOutcome::ok(hooks::answer_result(history));
  }
  // The event's own sink; the agent waits for what is collected into it.
  auto sink = session::new_pending_answer();
  // The accounting scope covers the handler alone and closes before the steps, where
  // `settle_accounting` books the spend.
  Result<hooks::HookAnswer> ran = session::collect_event(sink, [&] {
    accounting::AccountingSessionScope books(event.session_id);
    return session::run_event_in_session_context(event, state, *server->config, cancel, server->sessions->hooks);
  });
  // Taken before the result is checked, so what a failing handler had already collected is kept:
  // it moves to `pending`, and the next deliverable answer puts it first.
  session::AnswerParts items = sink->take();
  if (!ran) {
    state.pending->add(std::move(items));
    return internal_rpc_error(ran.error());
  }
  // The run refers to the event, server and state, so it must not outlive this call. A request
  // without an id gives `deliverable` false: its items go to `pending` and its answer is "null".
  HookEventRun run{.event = event,
                   .method = method,
                   .deliverable = has_id && event.kind != hooks::HookKind::session_history,
                   .server = server,
                   .state = state,
                   .answer = std::move(*ran),
                   .items = std::move(items)};
  // Order matters: items are placed before the save, and the last step sets the outcome returned
  // below.
  for (const HookStep& step : hook_steps()) step.run(run);
  return std::move(run.outcome);
}

}  // namespace

MethodOutcome handle_hook_event(const std::string& method, const json& params, bool has_id,
                                const std::shared_ptr<ServerState>& server, ClientState& client,
                                std::stop_token cancel, std::span<const codec::DeepValue> deep_values) {
  // Started before parsing, so the recorded time includes waiting for the claim and the session.
  const auto start = std::chrono::steady_clock::now();
  // The checks this event's answer is given without are its own.
  blocking_wait::RequestScope checks(server->stop.token());
  auto read = hooks::read_hook_event(method, params);
  if (!read) return MethodOutcome::failed(read.error().code, std::move(read.error().message));
  // Filled in before `event` and `id` are bound; both point into `read`, which has to stay in
  // place until the return.
  read->values_left_out.assign(deep_values.begin(), deep_values.end());
  const hooks::HookEvent& event = *read;
  const std::string& id = event.session_id;
  std::vector<std::string> tools = event.tool_names();

  if (auto ok = session::check_session_id(id); !ok) return internal_rpc_error(ok.error());

  session::SessionServices& services = *server->sessions;
  // Held until the return. `finish_ended_session` claims the same id before it loads the record.
  auto claim = services.claims->claim(id);
  // For example, `end` gives may_create false and wants_history false, while `none` gives true for
  // both.
  auto opened = session::open_live_session(services.sessions, id, server->config->model.name,
                                           {.begins_anew = event.effect == hooks::SessionEffect::fresh_start,
                                            .may_create = event.effect != hooks::SessionEffect::end,
                                            .wants_history = event.effect == hooks::SessionEffect::none});
  if (!opened) return internal_rpc_error(opened.error());
  // No session is not an error here: the answer is "null".
  if (!*opened) return MethodOutcome::ok("null");
  session::SessionHandle handle = std::move(*opened);

  // One snapshot serves both the session and the activity record, so the two agree.
  const std::optional<HandshakeClient> handshake = client.client();
  MethodOutcome outcome;
  SessionFacts facts;
  {
    session::SessionGuard guard(handle);
    session::LiveSession& state = guard.state();
    // Set before the steps run, since `attach_report` reads the allowed effects. Without a
    // handshake the stored values stay.
    if (handshake) {
      state.data.client = record::ProgramInfo{handshake->name, handshake->version};
      state.data.allowed_effects = handshake->events;
    }
    outcome = answer_event(event, method, has_id, server, state, cancel);
    facts = session_model_and_project(state);
  }
  // The guard's block has ended by now, so the activity record is written with the session neither
  // locked nor held by this handle.
  handle.reset();
  record_activity(method, id, handshake, facts, std::move(tools), outcome, start);
  return outcome;
}

}  // namespace wendro::server
