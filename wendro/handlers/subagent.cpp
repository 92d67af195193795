// The subagent handlers: a subagent works under the same authorization as its
// parent, either through a child state made from the parent's at once, or
// through the authorization handed to the agent to pass on.
#include "wendro/handlers/handlers.hpp"

namespace wendro::handlers {

// Stand-ins of the tool authorizer's session states, which come with the
// authorizer: until then no session has a state, so nothing is copied,
// handed on or made for a child. (In a namespace of their own, so that
// another file's stand-in for the same step cannot collide with them in a
// unity build.)
namespace subagent_seams {

// A copy of a session's authorizer state.
struct AuthorizerStateCopy {};

std::optional<AuthorizerStateCopy> copy_authorizer_state(const std::string&) { return std::nullopt; }

// The authorization for the child to bring back at its start; none when the
// state has nothing to hand on.
Result<std::optional<codec::JsonValue>> inherited_authorization_json(const AuthorizerStateCopy&) {
  return std::optional<codec::JsonValue>{};
}

// Makes the child's state from the parent's. The parent's id goes along: the
// authorizer makes nothing for a child that already has a state of its own.
void start_child_authorizer(const AuthorizerStateCopy&, const std::string& /*parent_id*/,
                            const std::string& /*child_id*/, const std::string& /*prompt*/,
                            const std::optional<std::string>& /*system_prompt*/) {}

// Removes the child's state and its pending prompt, only when the state
// records `parent_id` as its parent.
void end_child_authorizer(const std::string& /*parent_id*/, const std::string& /*child_id*/) {}

}  // namespace subagent_seams

HandlerResult handle_subagent_start(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::SubagentStartParams>(&context.event.event.payload);
  if (!read) return hooks::HookAnswer{};
  session::LiveSession& session = context.session;
  session.data.turn.evidence.works_outside_calls = true;

  hooks::HookAnswer answer;
  const std::optional<subagent_seams::AuthorizerStateCopy> state = subagent_seams::copy_authorizer_state(session.id);
  if (!state) return answer;
  if (!read->child_session_id) {
    auto inherited = subagent_seams::inherited_authorization_json(*state);
    if (!inherited) return tl::unexpected(inherited.error());
    answer.inherit = std::move(*inherited);
  } else if (*read->child_session_id != session.id) {
    // A child named by the session's own id would overwrite the parent's state.
    subagent_seams::start_child_authorizer(*state, session.id, *read->child_session_id, read->prompt,
                                           read->system_prompt);
  }
  return answer;
}

HandlerResult handle_subagent_end(const HandlerContext& context) {
  const auto* read = std::get_if<hooks::SubagentEndParams>(&context.event.event.payload);
  if (read && read->child_session_id && *read->child_session_id != context.session.id)
    subagent_seams::end_child_authorizer(context.session.id, *read->child_session_id);
  return hooks::HookAnswer{};
}

}  // namespace wendro::handlers
