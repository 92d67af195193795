/*
 * Gathers what the plan-manager model is told into one JSON object, from the session's messages
 * and turn state and from the plan kept in the session scope. The transcript part picks a starting
 * message, renders the entries from there and keeps the newest ones that fit its token budget.
 * Texts that are too long lose their middle, so both beginning and end remain visible. Nothing in
 * the session is changed.
 */
#include "wendro/supervisor/plan/plan_context.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "wendro/core/utf8.hpp"
#include "wendro/session/recent_calls.hpp"
#include "wendro/session/request_queries.hpp"
#include "wendro/session/session_tables.hpp"
#include "wendro/supervisor/sidecar_plan.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::supervisor::plan {

namespace {

using nlohmann::json;

// Its tokens are paid from the budget of the text it is put into.
constexpr std::string_view kClipMarker = "\n\u2026 [middle truncated] \u2026\n";

// There is no default case, so a compiler that checks switches can point out a new enumerator; a
// value outside the enumeration falls through to the last line.
std::string_view resolution_scope_name(record::TurnClassification scope) {
  switch (scope) {
    case record::TurnClassification::SelfContained: return "self_contained";
    case record::TurnClassification::FollowUp: return "follow_up";
    case record::TurnClassification::Ambiguous: return "ambiguous";
  }
  return "self_contained";
}

// Where the phase's transcript starts: the recorded task start while a plan
// is live and the index still lies within the messages, else the last user
// request.
std::size_t trajectory_start(const std::vector<record::Message>& messages, bool live) {
  // An index equal to the message count is valid and gives an empty transcript; that is the state
  // right after a plan is revised. A larger one no longer fits the messages and is ignored.
  if (live) {
    if (auto start = session::current_task_start_index(); start && *start <= messages.size())
      return static_cast<std::size_t>(*start);
  }
  return std::min(session::find_last_user_request(messages).value_or(0), messages.size());
}

// Works back from the newest entry and stops at the first that does not fit, so the result has no
// holes. With entries of 2000, 1500 and 1000 tokens, oldest first, the 1000 and the 1500 leave
// 1596, and the oldest is dropped.
std::string phase_trajectory(const std::vector<record::Message>& messages, bool live) {
  std::vector<std::string> lines;
  for (std::size_t i = trajectory_start(messages, live); i < messages.size(); ++i) {
    if (auto line = trajectory_line(messages[i])) lines.push_back(std::move(*line));
  }
  if (lines.empty()) return "";
  std::vector<std::string> kept;  // newest first
  std::uint64_t left = kTrajectoryTokens;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    const std::uint64_t tokens = tokens::count_tokens(*line);
    if (tokens <= left) {
      left -= tokens;
      kept.push_back(std::move(*line));
      continue;
    }
    // Reached with nothing kept when the newest entry alone exceeds the budget; `left` is then
    // still the full amount.
    if (kept.empty()) kept.push_back(clip_middle_to_tokens(*line, left));
    break;
  }
  std::string joined;
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    if (!joined.empty()) joined += "\n\n";
    joined += *line;
  }
  // The blank lines between entries were not counted above, so the joined text is measured once
  // more.
  return clip_middle_to_tokens(joined, kTrajectoryTokens);
}

}  // namespace

std::optional<std::string> trajectory_line(const record::Message& message) {
  const std::string_view content = utf8::trim_space(message.content);
  if (content.empty()) return std::nullopt;
  if (message.role == "assistant") return "[assistant]\n" + std::string(content);
  if (message.role == "tool") return "[tool name=" + message.name.value_or("unknown") + "]\n" + std::string(content);
  return std::nullopt;
}

std::string clip_middle_to_tokens(std::string_view text, std::uint64_t budget) {
  if (tokens::count_tokens(text) <= budget) return std::string(text);
  if (budget == 0) return "";
  const std::uint64_t marker = tokens::count_tokens(kClipMarker);
  // Without this exit the unsigned subtraction below could wrap around, or leave no room for text
  // beside the marker.
  if (marker + 2 >= budget) return tokens::truncate_to_tokens(text, budget);
  const std::uint64_t room = budget - marker - 2;
  // With a room of 90 tokens the head gets 60 and the tail 30; the tail takes what the division
  // rounds off.
  const std::uint64_t head_budget = room * 2 / 3;
  const std::uint64_t tail_budget = room - head_budget;

  std::string result = tokens::truncate_to_tokens(text, head_budget);
  // The smallest character start whose suffix fits the tail's budget.
  std::vector<std::size_t> starts;
  // Cutting at character starts alone keeps multi-byte characters whole.
  for (std::size_t at = 0; at < text.size(); at += utf8::decode(text, at).length) starts.push_back(at);
  starts.push_back(text.size());
  std::size_t low = 0;
  std::size_t high = starts.size() - 1;  // the empty suffix always fits
  // Binary search for the leftmost start that fits. It rests on a shorter suffix not needing more
  // tokens; `high` stays on a start known to fit, at worst the empty suffix.
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (tokens::count_tokens(text.substr(starts[mid])) <= tail_budget) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  result += kClipMarker;
  result += text.substr(starts[low]);
  // Token counts of the pieces need not add up to that of the joined text, so the budget is
  // enforced on the result itself.
  if (tokens::count_tokens(result) > budget) return tokens::truncate_to_tokens(result, budget);
  return result;
}

json build_plan_manager_context(const session::LiveSession& session, record::PlanSignal signal,
                                const std::vector<chat::SessionTool>& tools) {
  const std::vector<record::Message>& messages = session.data.messages;
  const record::TurnState& turn = session.data.turn;
  const bool live = has_live_plan();

  json context = json::object();
  std::string instructions;
  // The first system message is taken; without one the instructions are an empty string.
  for (const record::Message& message : messages) {
    if (message.role == "system") {
      instructions = message.content;
      break;
    }
  }
  context["specialist_instructions"] = instructions;

  json capabilities = json::array();
  for (const chat::SessionTool& tool : tools)
    capabilities.push_back({{"description", tool.description}, {"name", tool.name}});
  context["specialist_capabilities"] = std::move(capabilities);

  const std::string request = session::last_user_request_text(messages).value_or("");
  context["current_request"] = request;

  // These values stand when the turn has no resolved task, so the object has the same keys in
  // either case.
  context["working_request"] = nullptr;
  context["request_resolution"] = "literal";
  context["answer_only"] = nullptr;
  context["outcome_conditions"] = json::array();
  if (turn.gate_task) {
    const record::ResolvedTask& task = *turn.gate_task;
    context["request_resolution"] = resolution_scope_name(task.scope);
    context["answer_only"] = task.answer_only;
    context["outcome_conditions"] = task.evidence_conditions;
    // Stays null when the resolved text merely repeats the request apart from outer white space.
    if (task.scope == record::TurnClassification::FollowUp &&
        utf8::trim_space(task.resolved_request) != utf8::trim_space(request))
      context["working_request"] = task.resolved_request;
  }
  context["prior_turn_context"] = "";
  context["session_context"] = "";
  context["active_plan"] = session::render_plan_summary().value_or("");

  if (const auto& handoff = turn.last_self_report_handoff) {
    context["specialist_handoff"] = {{"carry", handoff->carry}, {"focus", handoff->focus}, {"next", handoff->next}};
  } else {
    context["specialist_handoff"] = nullptr;
  }
  context["phase_trajectory"] = phase_trajectory(messages, live);
  // With a live plan the checkpoint limits the evidence to the current phase; apply_plan_decision
  // moves it on a revision.
  context["runtime_evidence"] =
      session::format_recent_tool_calls(turn.evidence, live ? turn.plan_evidence_checkpoint : 0);
  context["signal"] = codec::enum_name(signal);
  return context;
}

}  // namespace wendro::supervisor::plan
