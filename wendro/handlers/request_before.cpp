// The request-before handler: takes a new user turn in, settles the queued
// resolutions, starts the next one and keeps the specialist brief current.
#include "wendro/handlers/credit.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/learning_injection.hpp"
#include "wendro/handlers/original_request.hpp"
#include "wendro/session/entry.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/plan/plan_manager.hpp"
#include "wendro/supervisor/recite/task_anchor.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"
#include "wendro/supervisor/rule_checks/trigger.hpp"
#include "wendro/supervisor/specialist_brief.hpp"

namespace wendro::handlers {

HandlerResult handle_request_before(const HandlerContext& context) {
  // Checked before any session state is touched, so a request the agent gave up on leaves no trace
  // here.
  if (context.cancel.stop_requested()) return fail("the agent stopped waiting for this request");
  const auto& params = std::get<hooks::RequestBeforeParams>(context.event.event.payload);
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  const bool supervisor_on = config.supervisor.enabled;

  hooks::HookAnswer answer;
  // Set for both phases, so a follow-up that is not a user turn also clears it.
  session.data.turn.completion_gate_eligible = params.turn == hooks::TurnKind::user;
  if (params.phase == hooks::RequestPhase::follow_up) {
    // A follow-up brings no new resolution to start; it takes in those that are ready and does not
    // wait for a running one.
    run_request_before(session, context.cancel, RequestStepMode::take_ready);
    inject_learning_at_request(context, answer);
  } else {
    take_in_original_request(session);
    if (authorizer_on_for_session(session.id, config)) supervisor::authorizer::sync_authorizer_session(session, config);
    run_credit_handler(session);
    // Comes before the new resolution is started, so that finished resolutions of earlier prompts
    // are folded into the session first. With `take_ready` a pending job ends this step at once
    // instead of holding up the request.
    run_request_before(session, context.cancel, RequestStepMode::take_ready);
    start_turn_resolution(session, config);
    // A threshold of 0 turns the brief off, even when condensing is enabled.
    if (supervisor_on && config.condense.enabled && config.condense.tokens_threshold != 0) {
      supervisor::refresh_specialist_brief(session.data.messages, session.data.turn.specialist_brief, config,
                                           context.cancel);
    }
    inject_learning_at_request(context, answer);
    const record::AllowedEffects& effects = session.data.allowed_effects;
    supervisor::steer_broken_plan_conditions(session, supervisor_on,
                                             session::session_supports_answer_key(effects, "note"));
    // A pending signal is acted on when the session has no plan tool, or when the answer may carry
    // a plan. A session that has the tool but does not accept the "plan" key skips this run.
    if (supervisor_on && session.data.turn.pending_plan_signal &&
        (!session::session_has_plan_tool(session) || session::session_supports_answer_key(effects, "plan"))) {
      (void)supervisor::plan::run_plan_manager(session, config, context.cancel);
    }
  }
  // Built for both phases and after the steps above, so the pin reflects the gate task as they
  // left it.
  answer.pin = supervisor::recite::recite_task_anchor(session, supervisor_on);
  if (supervisor_on && config.learning.enabled)
    supervisor::rule_checks::start_rule_check_generation(session, config,
                                                         supervisor::rule_checks::collect_all_user_rules(session));
  return answer;
}

}  // namespace wendro::handlers
