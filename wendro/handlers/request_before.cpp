// The request-before handler: takes a new user turn in, settles the queued
// resolutions, starts the next one and keeps the specialist brief current.
#include "wendro/handlers/handlers.hpp"
#include "wendro/supervisor/specialist_brief.hpp"

namespace wendro::handlers {

namespace {

// Seams: each does nothing until the part of the program it stands for exists.
void sync_authorizer_session(session::LiveSession&, const config::LoadedConfig&) {}  // not built yet: the authorizer
void run_credit_handler(session::LiveSession&) {}                                   // not built yet: lesson credit
void recall_for_request(const HandlerContext&, hooks::HookAnswer&) {}               // not built yet: lesson recall
void steer_broken_plan_conditions(const HandlerContext&, hooks::HookAnswer&) {}     // not built yet: steering
void run_external_plan_manager(const HandlerContext&, hooks::HookAnswer&) {}        // not built yet: the plan manager
void recite_task_anchor(const HandlerContext&, hooks::HookAnswer&) {}               // not built yet: steering
void start_rule_check_generation(const HandlerContext&) {}                          // not built yet: rule checks

}  // namespace

HandlerResult handle_request_before(const HandlerContext& context) {
  if (context.cancel.stop_requested()) return fail("the agent stopped waiting for this request");
  const auto& params = std::get<hooks::RequestBeforeParams>(context.event.event.payload);
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  const bool supervisor_on = config.supervisor.enabled;

  hooks::HookAnswer answer;
  session.data.turn.completion_gate_eligible = params.turn == hooks::TurnKind::user;
  if (params.phase == hooks::RequestPhase::follow_up) {
    run_request_before(session, context.cancel, RequestStepMode::take_ready);
    recall_for_request(context, answer);
  } else {
    take_in_original_request(session);
    sync_authorizer_session(session, config);
    run_credit_handler(session);
    run_request_before(session, context.cancel, RequestStepMode::take_ready);
    start_turn_resolution(session, config);
    if (supervisor_on && config.condense.enabled && config.condense.tokens_threshold != 0) {
      supervisor::refresh_specialist_brief(session.data.messages, session.data.turn.specialist_brief, config,
                                           context.cancel);
    }
    recall_for_request(context, answer);
    steer_broken_plan_conditions(context, answer);
    if (supervisor_on && session.data.turn.pending_plan_signal) run_external_plan_manager(context, answer);
  }
  recite_task_anchor(context, answer);
  if (supervisor_on && config.learning.enabled) start_rule_check_generation(context);
  return answer;
}

}  // namespace wendro::handlers
