#pragma once
// A subagent works under the authorization of the session that started it:
// the parent's context and standing rules are installed for the child in
// process (when the child's session id is known), or handed to the agent as
// `inherit` and brought back as `inherited` at the child's session.start.
// Only values this server handed out are installed: each is remembered by
// the digest of its compact JSON and the parent's id, bound to the first
// child that presents it, and forgotten when the parent ends.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"

namespace wendro::supervisor::authorizer {

// What a parent hands over: deep copies of its entry's context and standing part.
struct AuthorizerSnapshot {
  record::AuthorizationContext context;
  record::StandingRules standing;
};

// The snapshot of the session's authorizer entry, or none.
std::optional<AuthorizerSnapshot> authorizer_context_snapshot(const std::string& session_id);

// The inherited authorization: the full form of the context plus
// `root_standing_rules`, members in key order.
Result<nlohmann::json> inherited_authorization_json(const AuthorizerSnapshot& snapshot);

// Builds the inherited authorization for `parent_id`'s answer and remembers
// it as handed out by this server.
Result<nlohmann::json> hand_out_inherited_authorization(const std::string& parent_id,
                                                        const AuthorizerSnapshot& snapshot);

// Makes the child's state in process. Never replaces an existing entry and
// never acts on the parent's own id.
void install_subagent_authorizer(const std::string& parent_id, const std::string& child_id,
                                 const std::string& prompt, const AuthorizerSnapshot& snapshot,
                                 const std::optional<std::string>& system_prompt);

// Removes the child's in-process state, only when `parent_id` installed it.
void end_child_authorizer(const std::string& parent_id, const std::string& child_id);

// The child's session.start with `inherited` (not null): reads it and, when
// this server handed it out (to this child or to none yet), installs its
// context as the state's parent and its standing rules as the standing part.
// An unreadable value fails with "invalid inherited authorization".
Status take_in_inherited_authorization(const std::string& session_id, const nlohmann::json& inherited,
                                       record::AuthorizationState& state);

// Forgets what the session handed out and the children it installed.
void forget_handed_out_authorizations(const std::string& parent_id);

}  // namespace wendro::supervisor::authorizer
