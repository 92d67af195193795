// The session-start handler: the project's kind, the start members of the
// event, the system prompt, the inherited authorization, the learning marks
// and the team binding, the generated behaviours and the documents of the
// first turn.
#include "wendro/handlers/session_start.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "wendro/codec/codec.hpp"
#include "wendro/core/log.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/handlers/register.hpp"
#include "wendro/record/authorization.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/message_edits.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/supervisor/authorizer/inherit.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/team/sync.hpp"

namespace wendro::handlers {

namespace {

// Messages carrying this name are the ones removed when the turn's learning state is reset.
constexpr std::string_view kStartMemoryPackName = "__active_memory_pack";


std::uint64_t start_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned number; it
  // becomes 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The inherited authorization: installed only when this server handed it out.
Status take_in_inherited_authorization(session::LiveSession& session) {
  if (!session.data.inherited) return {};
  return supervisor::authorizer::take_in_inherited_authorization(session.id, session.data.inherited->get(),
                                                                 session.data.info.authorization);
}

// The members are overwritten on every start, so nothing from an earlier start lingers. An
// `inherited` member that is JSON null counts as absent, and the authorization step then has
// nothing to install.
void take_in_start_members(session::LiveSession& session, const hooks::SessionStartParams& params) {
  record::RecordFile& data = session.data;
  data.interactive = params.interactive;
  data.can_read_saved_output = params.can_read_saved_output;
  data.inherited.reset();
  if (params.inherited && !params.inherited->is_null()) data.inherited = params.inherited;
  data.capabilities = params.capabilities;
}

// Injection state at the start: a fresh conversation begins with no units
// injected and nothing read; the files the agent loaded are taken in after
// the handler. Every start asks for the instruction documents again.
void reset_start_injection(session::LiveSession& session, const hooks::SessionStartParams& params,
                           const config::LoadedConfig& config) {
  // Other sources, such as "compact", continue a conversation and keep the record of what was
  // injected and read.
  if (config.inject.enabled && (params.source == "clear" || params.source == "startup")) {
    session.data.inject = {};
    session.inject.read.clear();
    session.inject.turn_injections.clear();
    session.inject.turn_tokens = 0;
  }
  session.inject.reload = true;
  session.data.context_files = params.context_files;
}

// Puts the prompt at index 0, ahead of the conversation. A system message anywhere in the record
// blocks this, so repeated starts do not stack prompts and a changed prompt does not replace the
// recorded one.
void add_system_prompt(record::RecordFile& data, const std::string& system_prompt) {
  if (system_prompt.empty()) return;
  for (const record::Message& message : data.messages)
    if (message.role == "system") return;
  session::insert_record_message(
      data, 0, record::Message{.role = "system", .content = system_prompt, .timestamp = start_now_seconds()});
}

void take_source_road(session::LiveSession& session, const hooks::Event& facts, const hooks::SessionStartParams& params,
                      const config::LoadedConfig& config) {
  record::TurnState& turn = session.data.turn;
  // After a compaction the conversation goes on: extraction is marked as done, while injection is
  // opened again with cleared learning state. Team, sent pins and previous resolution are left
  // alone. With learning off, this source changes nothing here.
  if (params.source == "compact") {
    if (!config.learning.enabled) return;
    turn.learning_extracted = true;
    turn.learning_injected = false;
    reset_turn_learning_state(session);
    turn.pending_recall = false;
    return;
  }
  turn.learning_extracted = false;
  session.data.sent_pins.clear();
  // The settled resolution of the conversation before this start.
  session.data.previous_resolution.reset();
  turn.learning_injected = false;
  turn.pending_recall = false;
  // Looked up anew on each start that is not a compaction, so a session without a matching team
  // loses an earlier binding, and no sync is started for it.
  session.data.team = session::find_team_session(config.teams, facts.git_remote, facts.workdir);
  if (session.data.team) team::spawn_team_sync(config.teams, *session.data.team, session.role_name);
}

}  // namespace

void remove_memory_pack_messages(session::LiveSession& session) {
  // The name is optional; messages without one are kept.
  session::remove_record_messages(session.data,
                                  [](const record::Message& m) { return m.name && *m.name == kStartMemoryPackName; });
}

// Removes the memory pack both from the messages and from the turn, so neither refers to the other
// after a reset. The extracted and injected marks are not touched; callers set those themselves.
void reset_turn_learning_state(session::LiveSession& session) {
  remove_memory_pack_messages(session);
  record::TurnState& turn = session.data.turn;
  turn.active_memory_pack.reset();
  turn.active_user_rules.clear();
  turn.stored_user_rules.clear();
  turn.user_wide_rules.clear();
  turn.recalled_refs.clear();
  turn.used_memory_ids.clear();
}

// Does nothing unless the session accepts a "note" for the given event. The selected texts are
// appended, so notes already in the answer survive.
void inject_documents_for_event(session::LiveSession& session, const config::LoadedConfig& config,
                                std::string_view event_name, const std::vector<inject::InjectTarget>& targets,
                                hooks::HookAnswer& answer) {
  if (!config.inject.enabled || !session::event_allows_effect(session.data.allowed_effects, event_name, "note")) return;
  for (std::string& text : inject::select_inject_units(session.inject, session.data.inject, targets, config.inject))
    answer.note.push_back(std::move(text));
}

HandlerResult handle_session_start(const HandlerContext& context) {
  session::LiveSession& session = context.session;
  const config::LoadedConfig& config = context.config;
  const auto& params = std::get<hooks::SessionStartParams>(context.event.event.payload);

  const hooks::Event& facts = context.event.event;
  session.data.project_kind = classify_project_kind(facts.workdir);
  // Must come before the authorization step, which reads the `inherited` member stored here.
  take_in_start_members(session, params);
  reset_start_injection(session, params, config);
  add_system_prompt(session.data, params.system_prompt);
  // A failure ends the start here, before the team binding and any registration; the start members
  // and system prompt have been stored by then.
  if (auto inherited = take_in_inherited_authorization(session); !inherited) return fail(inherited.error());
  supervisor::authorizer::sync_authorizer_session(session, config);
  take_source_road(session, facts, params, config);

  // Called even when evolution is disabled; the setting below decides whether the records are used
  // for bindings and registration.
  const std::vector<EvolutionRecord> records = evolution::start_session_evolution(session, config);
  hooks::HookAnswer answer;
  if (config.learning.evolution.enabled) {
    // The guidance in force goes to the agent with the next prompt.
    session.data.guidance_bindings = evolution::guidance_bindings_of(records, session.id);
    answer.register_ = register_generated_behaviours(session, records);
  }
  // Passes no targets, as no particular file is involved yet. The reload mark set earlier is
  // already in place when units are selected.
  inject_documents_for_event(session, config, "session.start", {}, answer);
  return answer;
}

}  // namespace wendro::handlers
