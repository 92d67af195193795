#pragma once
// What the hook event handlers ask of the session layer, over the per-session
// tables and the live state: booking the decision answers the agent reports,
// whether an ended session still needs lesson extraction, the plan text of a
// session, the standing-context texts and the request for instruction
// documents that closes every dispatched event.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/record/accounting.hpp"
#include "wendro/record/agent_status.hpp"
#include "wendro/record/message.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/session/session_hooks.hpp"

namespace wendro::session {

using record::DecisionAsker;

// The askers an agent may report answers for: skills, capabilities, taps,
// compression; none for any other name.
std::optional<DecisionAsker> parse_client_decision_asker(std::string_view name);

// Books the `judged` counts of an event for the session, each under its
// asker, through hooks.count_decision_answers; names of other askers are
// skipped.
void count_client_decision_answers(const SessionHooks& hooks, const std::string& session_id,
                                   const std::map<std::string, std::uint64_t>& judged);
void count_compression_answers(const SessionHooks& hooks, const std::string& session_id, std::uint64_t count);

// Whether an ended session still needs its lessons extracted, asking the
// unread set and the retry table through the hooks.
bool needs_lesson_extraction(const SessionHooks& hooks, const LiveSession& session, bool ended);

// The session's live plan, or "No active plan".
std::string render_plan_for_session(const std::string& session_id);

// The standing context of a conversation: system messages, user messages
// that open with "<instructions>" and those that open with a skill block of
// an active skill of the current session; trimmed, joined by a blank line.
std::string standing_context_texts(const std::vector<record::Message>& messages);

// Whether the agent accepts the effect `word` on the event `event`.
bool event_allows_effect(const record::AllowedEffects& effects, std::string_view event, std::string_view word);

// Whether the last component of `path` names a file of secrets (.env*,
// *.pem, *.key, or holding "secret" or "credential"), compared in lower case.
bool is_secret_file_name(std::string_view path);

// The first of `names` that is a key of `map`.
template <typename Map>
std::optional<std::string> first_present_key(const Map& map, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (map.find(name) != map.end()) return name;
  }
  return std::nullopt;
}

// Asks the agent to read the instruction documents the injection wants and
// has not asked for yet: appends their names to the answer's `read` list.
// Nothing unless injection is on and the agent accepts "read" on the event.
void request_document_reads(LiveSession& session, bool inject_enabled, std::string_view event_name,
                            std::vector<std::string>& read);

}  // namespace wendro::session
