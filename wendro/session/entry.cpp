/*
 * Routes one hook event for a session: ordinary events go to the installed dispatcher, while a
 * child agent's tool events are handled apart and return early. A child's tool-before event runs
 * on a temporary state built from its owner, under an id kept in a mutex-guarded set while the
 * check lasts. That id also keys the child's working folder and guardrails, so the setup before
 * the check and the removal after it must stay paired. Owner state is changed directly, under the
 * lock the caller holds.
 */
#include "wendro/session/entry.hpp"

#include <mutex>
#include <set>

#include "wendro/config/snapshots.hpp"
#include "wendro/core/random.hpp"
#include "wendro/session/context.hpp"
#include "wendro/session/guardrails.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/memory_calls.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {

namespace {

constexpr std::string_view kChildOnlyOnToolEvents = "child_id is only valid on tool events";

// The members a child's checks need from the session that owns it.
LiveSession child_state_of(const LiveSession& owner, const std::string& child_id, const hooks::HookEvent& event,
                           const config::LoadedConfig& config) {
  LiveSession child = attach_session_state(child_id, config.model.name, session_evolution_state(child_id, true));
  child.data.client = owner.data.client;
  child.data.project = owner.data.project;
  child.data.team = owner.data.team;
  child.data.allowed_effects = owner.data.allowed_effects;
  child.data.guard_messages = owner.data.guard_messages;
  child.data.guard_calls = owner.data.guard_calls;
  child.role_name = owner.role_name;
  child.data.turn.active_user_rules = owner.data.turn.active_user_rules;
  child.data.turn.stored_user_rules = owner.data.turn.stored_user_rules;
  child.data.turn.user_wide_rules = owner.data.turn.user_wide_rules;
  child.data.info.session_rules = owner.data.info.session_rules;
  // Taken from the event, not the owner, so a child working in another folder is checked against
  // its own.
  child.data.workdir = event.event.workdir;
  return child;
}

// The ids this server issued to the authorizer's own agents and to the
// checks of child agents' calls. An id a client chose is never one of them,
// whatever it begins with.
struct AuthorizerSessionIds {
  std::mutex mutex;
  std::set<std::string> ids;
};

AuthorizerSessionIds& authorizer_session_ids() {
  static AuthorizerSessionIds table;
  return table;
}

void forget_authorizer_session(const std::string& id) {
  AuthorizerSessionIds& table = authorizer_session_ids();
  std::lock_guard lock(table.mutex);
  table.ids.erase(id);
}

Result<hooks::HookAnswer> child_tool_before(const hooks::HookEvent& event, LiveSession& owner,
                                            const config::LoadedConfig& config, std::stop_token cancel,
                                            const SessionHooks& handlers) {
  if (const auto* params = std::get_if<hooks::ToolBeforeParams>(&event.event.payload))
    announce_memory_calls(params->calls, owner.id);
  const std::string child_id = new_child_session_id();
  if (handlers.enter_child_authorizer) handlers.enter_child_authorizer(owner, child_id, config);
  LiveSession child = child_state_of(owner, child_id, event, config);
  set_session_workdir(child_id, {child.data.workdir, true});
  // The owner's stored units already carry a resolved script location, so loading them again
  // touches no file and refuses none; the returned list can be ignored.
  if (auto guardrails = lookup_session_guardrails(owner.id)) (void)load_session_guardrails(child_id, *guardrails);
  // The inner function ends both id scopes before the cleanup below, so the leave hook and the
  // notice run under the owner's id again. An error result is held as a value too, and the cleanup
  // still follows.
  Result<hooks::HookAnswer> answer = [&] {
    ParentSessionScope parent(owner.id);
    SessionIdScope scope(child_id);
    if (!handlers.run_tool_before) return Result<hooks::HookAnswer>(hooks::HookAnswer{});
    return handlers.run_tool_before(event, child, config, cancel);
  }();
  if (handlers.leave_child_authorizer) handlers.leave_child_authorizer(child);
  const std::uint64_t unavailable = child.data.info.authorization.unavailable;
  if (unavailable > 0) {
    // The tally sits on the temporary child and would go with it, so it is added to the owner: an
    // owner at 2 and a child at 1 give 3.
    owner.data.info.authorization.unavailable += unavailable;
    push_supervisor_notice("Wendro could not complete " + std::to_string(unavailable) + " safety check(s) for child " +
                      event.child_id.value_or("") + "; authorizer decisions were unavailable.");
  }
  // The child's registrations live for this one check only.
  forget_session_workdir(child_id);
  forget_session_guardrails(child_id);
  // Last, so the id still counts as issued while the leave hook and the other removals run.
  forget_authorizer_session(child_id);
  return answer;
}

}  // namespace

// The id enters the set before it is returned, so no caller can be handed it before
// is_authorizer_session answers true.
std::string new_child_session_id() {
  std::string id = "authorizer-agent-" + random::uuid_v4();
  AuthorizerSessionIds& table = authorizer_session_ids();
  std::lock_guard lock(table.mutex);
  table.ids.insert(id);
  return id;
}

bool is_authorizer_session(const std::string& id) {
  AuthorizerSessionIds& table = authorizer_session_ids();
  std::lock_guard lock(table.mutex);
  return table.ids.contains(id);
}

bool session_has_plan_tool(const LiveSession& state) {
  for (const auto& tool : state.data.tools)
    if (tool.name == "plan") return true;
  return false;
}

Result<hooks::HookAnswer> run_event_in_session_context(const hooks::HookEvent& event, LiveSession& state,
                                                       const config::LoadedConfig& config, std::stop_token cancel,
                                                       const SessionHooks& handlers) {
  SessionIdScope scope(state.id);
  using hooks::HookKind;

  // A session restored from its record is set up before its first event,
  // unless that event is its start, whose handler sets it up itself.
  if (state.setup_pending && event.kind != HookKind::session_start) {
    (void)config::set_session_config(state.id, config);
    set_session_workdir(state.id, {state.data.workdir, false});
    // Cleared here so the setup runs once; a start event skips this block and leaves the flag as
    // it was.
    state.setup_pending = false;
    if (handlers.start_session_evolution) handlers.start_session_evolution(state, config);
  }

  // Child events return from this switch, so they do not reach the dispatcher call, the document
  // requests or the plan snapshot below.
  if (event.child_id) {
    switch (event.kind) {
      case HookKind::tool_before: return child_tool_before(event, state, config, cancel, handlers);
      case HookKind::tool_after:
        if (handlers.record_child_tool_outcomes) handlers.record_child_tool_outcomes(event, state);
        return hooks::HookAnswer{};
      default: return fail(std::string(kChildOnlyOnToolEvents));
    }
  }

  auto answer = handlers.dispatch_hook_event ? handlers.dispatch_hook_event(event, state, config, cancel)
                                             : Result<hooks::HookAnswer>(hooks::HookAnswer{});
  if (!answer) return answer;
  request_document_reads(state, config.inject.enabled, hooks::method_name(event.kind), answer->read);
  // Taken after the dispatch, so the snapshot is no older than the handlers' work; a session with
  // its own plan tool keeps the plan it has.
  if (!session_has_plan_tool(state)) state.data.plan = snapshot_session_plan(state.id);
  return answer;
}

}  // namespace wendro::session
