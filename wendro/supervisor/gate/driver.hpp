#pragma once
// The completion gate at a turn end: what the agent's final answer claims,
// whether the verifier must run, the pre-finish note that hands the check to
// a background run, and what the verdict does to the turn.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/hooks/answer.hpp"
#include "wendro/hooks/event.hpp"
#include "wendro/record/resolution.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/gate/run_input.hpp"
#include "wendro/supervisor/gate_answer/verdict.hpp"

namespace wendro::supervisor::gate {

enum class GateRunOutcome : std::uint8_t {
  Continued = 0,   // the answer carries a continuation for the agent
  Stopped = 1,     // ended without a pass and without a continuation
  Finished = 2,    // passed, iterations exhausted, or completion not verified
  Superseded = 3,  // nothing decided: cancelled
};

// What the turn-end job hands the gate besides the session.
struct TurnEndContext {
  std::vector<hooks::BackgroundOutput> background;
  std::optional<std::string> phase_review;
  // The session's standing instructions as the verifier is shown them.
  std::string standing_instructions;
  std::uint64_t requests = 0;
};

// The pre-finish note that asks the agent for two more looks.
extern const std::string_view kPreFinishNote;

GateRunOutcome run_completion_gate(session::LiveSession& session, const config::LoadedConfig& config,
                                   const TurnEndContext& context, std::stop_token cancel, hooks::HookAnswer& answer);

// The final message of the user turn: the answers of this turn end and the
// earlier ones, newest first within the token limit, in their order.
std::string assemble_final_message(const std::vector<std::string>& turn_answers,
                                   const std::vector<std::string>& prior_answers, std::uint64_t limit);

// The turn grading the gate runs once it has a verdict: (session,
// configuration, API calls of the turn, reward whose sign is the verdict).
// The hook handlers install it; none grades nothing.
using TurnGrader = void (*)(session::LiveSession&, const config::LoadedConfig&, std::uint64_t, double);
void install_turn_grader(TurnGrader grader);

// The session has a message of the role "assistant".
bool session_has_assistant_message(const session::LiveSession& session);
// The external plan may be finished at turn end: the agent has no plan tool
// of its own, or its plugin takes plan answers at turn end.
bool session_lists_plan_for_event(const session::LiveSession& session);

// Starts the verifier on copies in the background and keeps its result in
// the session's edge-check slot; marks the turn as sent for the edge check.
void edge_check_job(session::LiveSession& session, const config::LoadedConfig& config, VerifierRunInput input,
                    std::optional<std::uint64_t> fingerprint);

// "\n  - {note}" for the first two notes (one line each, at most 160
// characters), then "\n  and {} more".
std::string notes_text(const std::vector<std::string>& notes);

}  // namespace wendro::supervisor::gate
