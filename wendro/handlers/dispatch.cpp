// The dispatcher: every hook event of a session reaches its handler here.
// It copies the event's session facts into the live record, then runs the
// handler of the event's kind; the handlers' errors go back unchanged.
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/handlers/turn_end_steps.hpp"
#include "wendro/supervisor/gate/driver.hpp"
#include "wendro/handlers/handlers.hpp"

#include "wendro/accounting/accounting.hpp"
#include "wendro/handlers/compact.hpp"
#include "wendro/handlers/compaction_slices.hpp"
#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/tool_after.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_hooks.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/condense/adaptive.hpp"
#include "wendro/supervisor/condense/condenser.hpp"

namespace wendro::handlers {

namespace {

// The session layer's hooks the server runs with; empty ones until then.
const session::SessionHooks* installed_hooks = nullptr;

// The files the agent starts with in its context count as loaded, relative
// to its folder, so that document injection does not give them again. The
// start handler has already emptied the injection state of a fresh start.
void take_in_context_files(const HandlerContext& context) {
  const auto* start = std::get_if<hooks::SessionStartParams>(&context.event.event.payload);
  if (!start || !context.config.inject.enabled) return;
  session::LiveSession& session = context.session;
  for (std::string& path : session::project_relative_paths(start->context_files, session))
    session.data.inject.loaded.insert(std::move(path));
}

HandlerResult run_kind_handler(const HandlerContext& context) {
  using hooks::HookKind;
  switch (context.event.kind) {
    case HookKind::session_start: return handle_session_start(context);
    case HookKind::prompt_submit: return handle_prompt_submit(context);
    case HookKind::request_before: return handle_request_before(context);
    case HookKind::tool_before: return run_tool_before(context);
    case HookKind::tool_after: return run_tool_after_step(context);
    case HookKind::turn_end: return run_turn_end_step(context);
    case HookKind::compact_before: return handle_compact_before(context);
    case HookKind::compact_after: return handle_compact_after(context);
    case HookKind::subagent_start: return handle_subagent_start(context);
    case HookKind::subagent_end: return handle_subagent_end(context);
    case HookKind::command: return handle_command(context);
    case HookKind::status: return handle_status(context);
    case HookKind::judge: return handle_judge(context);
    case HookKind::session_end: return handle_session_end(context);
    case HookKind::session_history: return hooks::HookAnswer{};
  }
  return hooks::HookAnswer{};
}

}  // namespace

void condense_tool_output(const HandlerContext& context, const std::vector<CondenseCandidate>& offered,
                          const hooks::ToolAfterParams& params, hooks::HookAnswer& answer) {
  namespace condense = supervisor::condense;
  std::vector<condense::ToolResultView> results;
  std::vector<std::size_t> indexes;
  for (const CondenseCandidate& candidate : offered) {
    indexes.push_back(results.size());
    results.push_back({candidate.tool, candidate.call_id, candidate.text, false, false, candidate.is_error});
  }
  std::vector<condense::CondenseCall> calls;
  for (const hooks::ToolOutcome& call : params.calls) calls.push_back({call.id, call.arguments.get()});
  for (hooks::ReplaceResult& entry : condense::condense_tool_output(results, indexes, calls, params.intent.value_or(""),
                                                                   context.session, context.config))
    answer.replace.push_back(std::move(entry));
}

void drop_edge_check_job(session::LiveSession& session) {
  if (session.edge_check_job) session.edge_check_job->request_stop();
  session.edge_check_job.reset();
}

HandlerResult run_tool_after_step(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::ToolAfterParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  const hooks::ToolAfterParams& params = *read;
  hooks::HookAnswer answer;
  if (!params.calls.empty()) {
    if (auto ran = run_tool_after(context, params, answer); !ran) return tl::unexpected(ran.error());
  }
  if (!params.background.empty() || params.subagents) context.session.data.turn.evidence.works_outside_calls = true;
  if (!params.background.empty()) {
    // Every background output is a candidate; those without a call id are
    // not offered for condensing.
    std::vector<CondenseCandidate> offered;
    for (const hooks::BackgroundOutput& output : params.background)
      if (!output.call_id.empty()) offered.push_back({"background_job", output.call_id, output.output});
    condense_tool_output(context, offered, params, answer);
  }
  if (!context.cancel.stop_requested()) finish_tool_after_answer(context, answer);
  return answer;
}

HandlerResult run_turn_end_step(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::TurnEndParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  const hooks::TurnEndParams& params = *read;
  session::LiveSession& session = context.session;
  if (params.stopped) drop_edge_check_job(session);
  const bool edge_check_was_sent = session.data.turn.edge_check_sent;
  hooks::HookAnswer answer =
      run_turn_end_job(params, context.event.event.status, session, context.config, context.cancel);
  if (context.cancel.stop_requested()) {
    // The agent stopped waiting: nothing of the job's answer reaches it, and
    // the edge check it may have started is dropped with its mark.
    drop_edge_check_job(session);
    if (!edge_check_was_sent) session.data.turn.edge_check_sent = false;
    return hooks::HookAnswer{};
  }
  return answer;
}

HandlerResult dispatch_hook_event(const hooks::HookEvent& event, session::LiveSession& session,
                                  const config::LoadedConfig& config, std::stop_token cancel) {
  // Held until the dispatch returns, whatever road it takes.
  const RequestContext request{std::string(hooks::method_name(event.kind)), event.child_id};
  // prompt.submit takes the facts in inside its handler, after its own pre-step.
  if (event.kind != hooks::HookKind::prompt_submit) apply_event_to_session(session, config, event);
  const HandlerContext context{event, session, config, cancel, request};
  // The authorizer's entry follows the record through the event (the start
  // handler brings it up to date itself, after the inherited authorization).
  if (event.kind != hooks::HookKind::session_start) supervisor::authorizer::sync_authorizer_session(session, config);
  HandlerResult answer = run_kind_handler(context);
  if (answer && event.kind == hooks::HookKind::session_start) take_in_context_files(context);
  supervisor::authorizer::save_authorizer_session(session);
  return answer;
}

void install_handlers(session::SessionHooks& hooks) {
  hooks.dispatch_hook_event = &dispatch_hook_event;
  install_compaction_hooks(hooks);
  hooks.record_child_tool_outcomes = &record_child_tool_outcomes;
  // What a session the sweep ends, or the flush at exit, still settles: the
  // last turn's lesson credit, a resolution that is ready, the spend booked.
  hooks.run_closing_steps = [](session::LiveSession& session) {
    run_credit_handler(session);
    run_request_before(session, {}, RequestStepMode::take_ready);
    supervisor::authorizer::save_authorizer_session(session);
    accounting::take_session_accounting(session);
  };
  // A session that ends takes its learned condense threshold and its
  // authorizer entry with it.
  hooks.clear_watched_resources = [](const std::string& id) {
    supervisor::condense::forget_adaptive_threshold(id);
    supervisor::authorizer::forget_authorizer_session(id);
    evolution::forget_session_evolution(id);
  };
  hooks.start_session_evolution = [](session::LiveSession& session, const config::LoadedConfig& config) {
    (void)evolution::start_session_evolution(session, config);
  };
  supervisor::gate::install_turn_grader(
      [](session::LiveSession& session, const config::LoadedConfig& config, std::uint64_t calls, double reward) {
        grade_turn_for_evolution(session, config, calls, reward, {});
      });
  hooks.run_tool_before = &run_tool_before_for_session;
  hooks.enter_child_authorizer = [](session::LiveSession& owner, const std::string& child_id,
                                    const config::LoadedConfig& config) {
    supervisor::authorizer::sync_authorizer_session(owner, config);
    supervisor::authorizer::copy_authorizer_session(owner.id, child_id);
  };
  hooks.leave_child_authorizer = [](session::LiveSession& child) {
    supervisor::authorizer::save_authorizer_session(child);
    supervisor::authorizer::forget_authorizer_session(child.id);
  };
  installed_hooks = &hooks;
}

const session::SessionHooks& installed_session_hooks() {
  static const session::SessionHooks none;
  return installed_hooks ? *installed_hooks : none;
}

}  // namespace wendro::handlers
