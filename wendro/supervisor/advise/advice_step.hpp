#pragma once
// The advisor step of a loop or recovery alarm that the steer gate let
// through: the alarm's sequence, signature and arm; for a treated alarm the
// stuck lessons, the advisor and the usefulness question side by side; the
// alarm line of the advice log and the open entry that waits for the turn's
// outcome.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/session/live_table.hpp"
#include "wendro/supervisor/advise/advisor.hpp"

namespace wendro::supervisor::advise {

// The advisor's input from the session: the request, the standing
// instructions, the plan, the gate's receipts, outputs, commands and changed
// paths, the notes already given this turn, and the lessons.
AdvisorInput build_advisor_input(const session::LiveSession& session, record::SteerSignal kind,
                                 std::string standing_instructions, std::vector<AdvisorLesson> lessons);

// The experience lessons tagged "stuck:{hex}" of the session's project and
// role, highest importance first, at most 2.
std::vector<AdvisorLesson> stuck_lessons(const session::LiveSession& session, std::string_view hex);

// What the step decided; `message` is set when advice replaces the fixed text.
struct AdviceStepResult {
  enum class Arm { control, advised, skipped };
  Arm arm = Arm::control;
  std::optional<std::string> message;
  std::optional<std::string> label;  // the advice class's label
};

// Runs the step for an eligible alarm; none when the request was cancelled
// while the advisor ran (nothing is logged or kept then).
std::optional<AdviceStepResult> run_advice_step(session::LiveSession& session, const config::LoadedConfig& config,
                                                record::SteerSignal kind, const std::vector<AdvisedCall>& calls,
                                                std::uint64_t round_calls_hash, std::string standing_instructions,
                                                const std::optional<std::stop_token>& cancel);

}  // namespace wendro::supervisor::advise
