#include "wendro/handlers/turn_end_steps.hpp"

#include "wendro/handlers/tool_after.hpp"
#include "wendro/supervisor/plan/plan_manager.hpp"

namespace wendro::handlers::turn_end_seams {

Result<std::optional<std::string>> run_plan_manager(std::stop_token cancel, session::LiveSession& session,
                                                    const config::LoadedConfig& config) {
  return supervisor::plan::run_plan_manager(session, config, cancel);
}

GateOutcome run_completion_gate(session::LiveSession&, const config::LoadedConfig&, const std::optional<std::string>&,
                                const hooks::TurnEndParams&, std::stop_token, hooks::HookAnswer&) {
  return GateOutcome::finished;  // not built yet
}

void count_turn_sent_back() { count_supervisor_event(&SupervisorCounters::turns_sent_back); }

void grade_turn_and_report(std::uint64_t, session::LiveSession&, const config::LoadedConfig&, std::stop_token) {
  // not built yet
}

}  // namespace wendro::handlers::turn_end_seams
