#include "wendro/handlers/turn_end_steps.hpp"

namespace wendro::handlers::turn_end_seams {

Result<std::optional<std::string>> run_plan_manager(std::stop_token, session::LiveSession&,
                                                    const config::LoadedConfig&) {
  return std::optional<std::string>{};  // not built yet
}

GateOutcome run_completion_gate(session::LiveSession&, const config::LoadedConfig&, const std::optional<std::string>&,
                                const hooks::TurnEndParams&, std::stop_token, hooks::HookAnswer&) {
  return GateOutcome::finished;  // not built yet
}

void record_turn_outcomes_for_gate(session::LiveSession&, const std::vector<hooks::BackgroundOutput>&) {
  // not built yet
}

std::optional<std::string> check_final_message_rules(const std::vector<std::string>&, const std::string&) {
  return std::nullopt;  // not built yet
}

void count_turn_sent_back() {
  // not built yet
}

void grade_turn_and_report(std::uint64_t, session::LiveSession&, const config::LoadedConfig&, std::stop_token) {
  // not built yet
}

}  // namespace wendro::handlers::turn_end_seams
