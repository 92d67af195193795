#pragma once
// Where a hook event meets the session logic: the session id context is
// entered, a restored session is set up, a child agent's tool events are
// checked on a temporary state, and every other event goes to the handlers.
#include <stop_token>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/session_hooks.hpp"

namespace wendro::session {

// Runs one event for its session, whose lock the caller holds. The event
// goes to the handlers the server installed in `handlers`; without them it is
// answered with the empty answer and changes nothing.
Result<hooks::HookAnswer> run_event_in_session_context(const hooks::HookEvent& event, LiveSession& state,
                                                       const config::LoadedConfig& config, std::stop_token cancel,
                                                       const SessionHooks& handlers = SessionHooks{});

// True when some tool server of the session lists a tool named "plan".
bool session_has_plan_tool(const LiveSession& state);

// The id a child agent's tool call is checked under: "authorizer-agent-"
// and a random version-4 UUID. The id is kept as one this server issued
// until the check ends.
std::string new_child_session_id();

// Whether this server issued the id to an authorizer agent or a child's
// check; a client-chosen id never counts, whatever it begins with.
bool is_authorizer_session(const std::string& id);

}  // namespace wendro::session
