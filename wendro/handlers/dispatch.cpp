// The dispatcher: every hook event of a session reaches its handler here.
#include "wendro/handlers/handlers.hpp"

#include "wendro/session/session_hooks.hpp"

namespace wendro::handlers {

namespace {

// The handlers of the compaction, subagent, judge and session-end events and
// the tool-before step are not built yet: each answers the empty answer.
HandlerResult unbuilt_handler(const HandlerContext&) { return hooks::HookAnswer{}; }

HandlerResult run_kind_handler(const HandlerContext& context) {
  using hooks::HookKind;
  switch (context.event.kind) {
    case HookKind::session_start: return handle_session_start(context);
    case HookKind::prompt_submit: return handle_prompt_submit(context);
    case HookKind::request_before: return handle_request_before(context);
    case HookKind::tool_before: return unbuilt_handler(context);
    case HookKind::tool_after: return run_tool_after_step(context);
    case HookKind::turn_end: return run_turn_end_step(context);
    case HookKind::compact_before:
    case HookKind::compact_after:
    case HookKind::subagent_start:
    case HookKind::subagent_end: return unbuilt_handler(context);
    case HookKind::command: return handle_command(context);
    case HookKind::status: return handle_status(context);
    case HookKind::judge:
    case HookKind::session_end: return unbuilt_handler(context);
    case HookKind::session_history: return hooks::HookAnswer{};
  }
  return hooks::HookAnswer{};
}

}  // namespace

HandlerResult run_tool_after_step(const HandlerContext&) { return hooks::HookAnswer{}; }

HandlerResult run_turn_end_step(const HandlerContext& context) {
  const auto& params = std::get<hooks::TurnEndParams>(context.event.event.payload);
  hooks::HookAnswer answer = run_turn_end_job(params, context.session, context.config, context.cancel);
  if (context.cancel.stop_requested()) return hooks::HookAnswer{};
  return answer;
}

HandlerResult dispatch_hook_event(const hooks::HookEvent& event, session::LiveSession& session,
                                  const config::LoadedConfig& config, std::stop_token cancel) {
  const RequestContext request{std::string(hooks::method_name(event.kind)), event.child_id};
  if (event.kind != hooks::HookKind::prompt_submit) apply_event_to_session(session, config, event);
  const HandlerContext context{event, session, config, cancel, request};
  return run_kind_handler(context);
}

void install_handlers(session::SessionHooks& hooks) { hooks.dispatch_hook_event = &dispatch_hook_event; }

}  // namespace wendro::handlers
