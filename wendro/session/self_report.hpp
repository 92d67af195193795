#pragma once
// The agent's report about itself: the status line it sends with an event,
// taken into the turn's self-report fields.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/record/agent_status.hpp"
#include "wendro/record/steering.hpp"
#include "wendro/record/turn_state.hpp"

namespace wendro::session {

// A progress state or a plan signal as JSON gives it: the name as a text, or
// an object whose single key is the name. Anything else gives none.
std::optional<record::ProgressState> read_progress_state(const nlohmann::json& value);
std::optional<record::PlanSignal> read_plan_signal(const nlohmann::json& value);

// Takes the status line into the turn: `last_self_report`,
// `pending_plan_signal`, `last_self_report_reason` and
// `last_self_report_handoff` are rewritten, and the memories the line names
// that the latest recall showed join `used_memory_ids`. With the supervisor
// off, without a line, or with a state that is no progress state, the four
// fields become none and nothing else changes.
void take_in_status_line(record::TurnState& turn, bool supervising, const std::optional<record::Status>& status);

}  // namespace wendro::session
