// The intake of an event's session facts into the live record: what the
// agent reports of its side of the session at every event, the conversation
// reconciled with the event's messages, and the per-session tables that
// other parts look up by session id.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/learning/evolution/runtime.hpp"
#include "wendro/accounting/accounting.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/inject/intake.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_hooks.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/session/tool_map.hpp"
#include "wendro/supervisor/evaluate.hpp"

namespace wendro::handlers {

namespace {

using record::Message;

constexpr std::string_view kSystemNoteOpen = "<system-note>\n";
constexpr std::string_view kSystemNoteClose = "\n</system-note>";

// The hooks through which the intake books the decision answers the agent
// reports.
const session::SessionHooks& intake_booking_hooks() {
  static const session::SessionHooks hooks = [] {
    session::SessionHooks filled;
    filled.count_decision_answers = &supervisor::count_decision_answers;
    return filled;
  }();
  return hooks;
}


// Keeps the live document units in step with the agent's context and takes
// the instruction files the event carries into the session's corpus.
void update_live_inject_units(session::LiveSession& session, const config::LoadedConfig& config,
                              const std::vector<hooks::FileText>& files, bool messages_reset) {
  inject::update_live_inject_units(session.inject, session.data.inject, config.inject, files, messages_reset,
                                   session.data.messages);
}

// The message idle extraction covered last, by its key; none when it
// covered nothing or lies beyond the messages.
std::optional<std::string> last_message_key(const session::LiveSession& session) {
  const std::uint64_t covered = session.data.idle_extracted_messages;
  if (covered == 0 || covered > session.data.messages.size()) return std::nullopt;
  return session::message_id_or_digest(session.data.messages[covered - 1]);
}

// Puts the extraction cursor back on the message it covered last, searched
// from the end of the new messages; 0 when it is gone.
void realign_idle_extracted(session::LiveSession& session, const std::optional<std::string>& old_key) {
  session.data.idle_extracted_messages = 0;
  if (!old_key) return;
  const auto& messages = session.data.messages;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (session::message_id_or_digest(messages[i]) == *old_key) {
      session.data.idle_extracted_messages = i + 1;
      return;
    }
  }
}

// Sets the turn's gate task from the open request when it has none.
void refresh_gate_task(session::LiveSession& session) {
  auto& data = session.data;
  if (data.open_user_request != true || data.turn.gate_task) return;
  std::optional<std::string> request;
  std::string plan;
  if (!data.resolutions.empty()) {
    const record::SubmittedPrompt& first = data.resolutions.front();
    if (!first.joining) return;
    std::size_t end = data.messages.size();
    for (std::size_t i = data.messages.size(); i-- > 0;) {
      if (session::is_user_request_message(data.messages[i]) && data.messages[i].content == first.text) {
        end = i;
        break;
      }
    }
    request = session::last_user_request_text(std::span<const Message>(data.messages.data(), end));
    plan = first.plan;
  } else {
    request = session::last_user_request_text(data.messages);
    plan = session::render_plan_summary().value_or(std::string());
  }
  data.turn.gate_task.emplace(session::gate_task_from_request(request.value_or(std::string()), plan));
}

// The authorizer's user entries that named the message under `old_key` name
// the same user message under `new_key`.
void rekey_user_turns(record::AuthorizationState& state, const std::string& old_key, const std::string& new_key) {
  for (auto& user : state.users)
    if (user.transcript_key == old_key) user.transcript_key = new_key;
}

// Removes the kept copy of the submitted prompt once appended messages bring
// a user request after it; the authorizer's user entries that named the copy
// then name that request.
void retire_kept_prompt(session::LiveSession& session) {
  auto& data = session.data;
  if (!data.kept_prompt) return;
  const std::size_t kept = static_cast<std::size_t>(*data.kept_prompt);
  std::optional<std::size_t> next;
  for (std::size_t i = kept + 1; i < data.messages.size(); ++i) {
    if (session::is_user_request_message(data.messages[i])) {
      next = i;
      break;
    }
  }
  if (!next) return;
  rekey_user_turns(data.info.authorization, session::message_id_or_digest(data.messages[kept]),
                   session::message_id_or_digest(data.messages[*next]));
  data.messages.erase(data.messages.begin() + static_cast<std::ptrdiff_t>(kept));
  // The extraction cursor keeps counting the same messages.
  if (data.idle_extracted_messages > kept) --data.idle_extracted_messages;
  data.kept_prompt.reset();
  data.previous_resolution.reset();
}

// Books the savings of condensed output that the agent did not send again:
// once per run of assistant messages.
void roll_condense_savings(session::LiveSession& session, bool last_was_assistant,
                           const std::vector<Message>& appended) {
  auto& turn = session.data.turn;
  bool previous_assistant = last_was_assistant;
  for (const Message& message : appended) {
    const bool assistant = message.role == "assistant";
    if (assistant && !previous_assistant) {
      accounting::count_mechanic_outcome(accounting::Mechanic::condense, record::MechanicOutcome::resent_avoided,
                                         turn.saved_in_context);
      turn.saved_in_context += turn.saved_pending;
      turn.saved_pending = 0;
    }
    previous_assistant = assistant;
  }
}

// A lesson's text as an injected block shows it.
std::string escape_lesson_text(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      escaped += "&lt;";
    } else if (c == '"') {
      escaped += "&quot;";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Drops the lessons shown earlier that no message holds any more, as written
// or escaped; whether any was dropped.
bool prune_shown_lessons(session::LiveSession& session) {
  auto& in_history = session.data.turn.shown_lessons.in_history;
  const auto& messages = session.data.messages;
  auto held = [&](const std::string& text) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const Message& m) { return m.content.find(text) != std::string::npos; });
  };
  const std::size_t before = in_history.size();
  for (auto it = in_history.begin(); it != in_history.end();) {
    const std::string& text = it->second.empty() ? it->first : it->second;
    if (held(text) || held(escape_lesson_text(text))) {
      ++it;
    } else {
      it = in_history.erase(it);
    }
  }
  return in_history.size() != before;
}

// The event's messages and the open request, when the messages replace
// the conversation.
void replace_messages(session::LiveSession& session, std::vector<Message> converted) {
  auto& data = session.data;
  const std::optional<std::string> old_key = last_message_key(session);
  std::optional<Message> kept_copy;
  if (const Message* open = session::open_request_message(session)) {
    const bool present = std::any_of(converted.begin(), converted.end(), [&](const Message& m) {
      return session::is_user_request_message(m) && m.content == open->content;
    });
    if (!present) kept_copy = *open;
  }
  // A kept prompt that the new messages show is the same user message: the
  // authorizer's entry for it follows the agent's copy.
  if (!kept_copy && data.kept_prompt && *data.kept_prompt < data.messages.size()) {
    const Message& kept = data.messages[*data.kept_prompt];
    for (auto it = converted.rbegin(); it != converted.rend(); ++it) {
      if (!session::is_user_request_message(*it) || it->content != kept.content) continue;
      rekey_user_turns(data.info.authorization, session::message_id_or_digest(kept), session::message_id_or_digest(*it));
      break;
    }
  }
  data.messages = std::move(converted);
  realign_idle_extracted(session, old_key);
  if (kept_copy) {
    data.kept_prompt = data.messages.size();
    data.messages.push_back(std::move(*kept_copy));
  } else {
    data.kept_prompt.reset();
    data.previous_resolution.reset();
  }
  data.turn.saved_pending = 0;
  data.turn.saved_in_context = 0;
  if (prune_shown_lessons(session)) data.turn.pending_recall = true;
}

void take_in_messages(session::LiveSession& session, const hooks::Event& event) {
  auto& data = session.data;
  // A kept prompt that names no message can only come from a damaged record.
  if (data.kept_prompt && *data.kept_prompt >= data.messages.size()) data.kept_prompt.reset();
  const bool last_was_assistant = !data.messages.empty() && data.messages.back().role == "assistant";
  std::vector<Message> converted = convert_event_messages(event.messages);
  if (event.messages_reset) {
    replace_messages(session, std::move(converted));
    return;
  }
  data.messages.insert(data.messages.end(), converted.begin(), converted.end());
  retire_kept_prompt(session);
  roll_condense_savings(session, last_was_assistant, converted);
}

void take_in_tools(session::LiveSession& session, const hooks::Event& event) {
  if (event.tools) {
    register_session_tools(session, *event.tools);
  } else if (!session.data.tools.empty() && !session::session_has_tools(session.id)) {
    register_session_tools(session, std::vector<record::ToolInfo>(session.data.tools));
  }
}

}  // namespace

std::vector<Message> convert_event_messages(const std::vector<hooks::EventMessage>& messages) {
  std::vector<Message> converted;
  converted.reserve(messages.size());
  for (const hooks::EventMessage& from : messages) {
    Message message;
    message.role = from.role;
    message.content = from.content;
    message.id = from.id;
    message.name = from.name;
    message.tool_call_id = from.tool_call_id;
    message.tool_calls = from.tool_calls;
    message.timestamp = from.timestamp;
    if (from.thinking) message.thinking = codec::JsonValue(nlohmann::json(*from.thinking));
    if (from.role == "user" && from.managed && !session::is_injected_message_text(from.content)) {
      message.content = std::string(kSystemNoteOpen);
      message.content += from.content;
      message.content += kSystemNoteClose;
    }
    converted.push_back(std::move(message));
  }
  return converted;
}

void register_session_tools(session::LiveSession& session, std::vector<record::ToolInfo> tools) {
  session::register_tool_facts(session.id, tools);
  session::set_session_tools(session.id, tools);
  session.data.tools = std::move(tools);
}

void apply_event_to_session(session::LiveSession& session, const config::LoadedConfig& current,
                            const hooks::HookEvent& hook_event) {
  const hooks::Event& event = hook_event.event;
  if (hook_event.kind != hooks::HookKind::judge) {
    auto& data = session.data;
    data.parent_session_id = event.parent_session_id;
    data.workdir = event.workdir;
    data.project = event.project;
    data.git_remote = event.git_remote;
    if (event.model) data.agent_model = event.model;
    if (event.session_interactive) data.interactive = event.session_interactive;
    data.info.role = event.role;
    session.role_name = event.role;

    if (event.plan || session::session_accepts_plan_answers(data.allowed_effects)) data.plan = event.plan;
    session::restore_plan_state(session.id, data.plan);

    refresh_gate_task(session);
    take_in_messages(session, event);
    // The snapshot first: the intake's debug lines of a session's first
    // event go by the session's own log level.
    if (!config::has_session_config(session.id)) (void)config::set_session_config(session.id, current);
    update_live_inject_units(session, current, event.files, event.messages_reset);
    if (event.status) data.status = event.status;
    data.plan_error = event.plan_error;
    take_in_tools(session, event);

    data.active_skills = event.active_skills;
    session::remove_session_active_skills(session.id);
    for (const std::string& name : event.active_skills) session::add_session_active_skill(session.id, name);
    session::set_session_role(session.id, event.role);
    session::set_session_workdir(session.id, {event.workdir, false});
    evolution::record_generated_rule_matches(session.id, event.rule_matches);
  }
  session::count_client_decision_answers(intake_booking_hooks(), session.id, event.judged);
}

}  // namespace wendro::handlers
