#pragma once
// The steps the turn-end job hands work to that belong to other parts of the
// supervisor: the plan manager, the completion gate and its records and the
// grading of the turn.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/session/live_table.hpp"

namespace wendro::handlers {

// The evolution step of every turn end (exposures, the team's verdict
// report, the promotion test), then the lesson credit hand-off unless the
// request was cancelled. The reward's sign is the turn's verdict.
void grade_turn_for_evolution(session::LiveSession& session, const config::LoadedConfig& config,
                              std::uint64_t api_calls, double reward, std::stop_token cancel);

// (In a namespace of their own, so that another file's helper of the same
// name cannot collide with them in a unity build.)
namespace turn_end_seams {

// What the completion gate tells the turn-end job to do next.
enum class GateOutcome : std::uint8_t {
  sent_back = 0,       // return the answer as it is
  graded = 1,          // the gate graded the turn itself: skip finalisation and grading
  finished = 2,        // go on to plan finalisation and grading
  cancelled = 3,       // return the empty answer
};

// The external plan manager's step; gives the hold reason of a held plan.
Result<std::optional<std::string>> run_plan_manager(std::stop_token cancel, session::LiveSession& session,
                                                    const config::LoadedConfig& config);

// The completion gate (wendro/supervisor/gate).
GateOutcome run_completion_gate(session::LiveSession& session, const config::LoadedConfig& config,
                                const std::optional<std::string>& plan_note, const hooks::TurnEndParams& params,
                                std::stop_token cancel, hooks::HookAnswer& answer);

// Counts one more turn handed back to the agent in the supervisor's
// process-wide counters.
void count_turn_sent_back();

// Grades the turn for the generated behaviours (no verdict at a turn end the
// completion gate did not grade), then hands the lesson credit on.
void grade_turn_and_report(std::uint64_t requests, session::LiveSession& session, const config::LoadedConfig& config,
                           std::stop_token cancel);

}  // namespace turn_end_seams

}  // namespace wendro::handlers
