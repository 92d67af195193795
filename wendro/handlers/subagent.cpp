// The subagent handlers: a subagent works under the same authorization as its
// parent, either through a child state made from the parent's at once, or
// through the authorization handed to the agent to pass on.
#include "wendro/handlers/handlers.hpp"
#include "wendro/supervisor/authorizer/inherit.hpp"

namespace wendro::handlers {

HandlerResult handle_subagent_start(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::SubagentStartParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  session::LiveSession& session = context.session;
  session.data.turn.evidence.works_outside_calls = true;

  hooks::HookAnswer answer;
  const auto state = supervisor::authorizer::authorizer_context_snapshot(session.id);
  if (!state) return answer;
  if (!read->child_session_id) {
    auto inherited = supervisor::authorizer::hand_out_inherited_authorization(session.id, *state);
    if (!inherited) return tl::unexpected(inherited.error());
    answer.inherit = codec::JsonValue(std::move(*inherited));
  } else if (*read->child_session_id != session.id) {
    // A child named by the session's own id would overwrite the parent's state.
    supervisor::authorizer::install_subagent_authorizer(session.id, *read->child_session_id, read->prompt, *state,
                                                        read->system_prompt);
  }
  return answer;
}

HandlerResult handle_subagent_end(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::SubagentEndParams>(&context.event.event.payload);
  if (read && read->child_session_id && *read->child_session_id != context.session.id)
    supervisor::authorizer::end_child_authorizer(context.session.id, *read->child_session_id);
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
