#include "wendro/handlers/turn_end_steps.hpp"

#include "wendro/handlers/tool_after.hpp"
#include "wendro/supervisor/gate/driver.hpp"
#include "wendro/supervisor/plan/plan_manager.hpp"

namespace wendro::handlers::turn_end_seams {

Result<std::optional<std::string>> run_plan_manager(std::stop_token cancel, session::LiveSession& session,
                                                    const config::LoadedConfig& config) {
  return supervisor::plan::run_plan_manager(session, config, cancel);
}

GateOutcome run_completion_gate(session::LiveSession& session, const config::LoadedConfig& config,
                                const std::optional<std::string>& plan_note, const hooks::TurnEndParams& params,
                                std::stop_token cancel, hooks::HookAnswer& answer) {
  supervisor::gate::TurnEndContext context{.background = params.background,
                                           .phase_review = plan_note,
                                           .standing_instructions = standing_instructions_text(session.data.messages),
                                           .requests = params.requests};
  return static_cast<GateOutcome>(supervisor::gate::run_completion_gate(session, config, context, cancel, answer));
}

void count_turn_sent_back() { count_supervisor_event(&SupervisorCounters::turns_sent_back); }

void grade_turn_and_report(std::uint64_t, session::LiveSession&, const config::LoadedConfig&, std::stop_token) {
  // not built yet
}

}  // namespace wendro::handlers::turn_end_seams
