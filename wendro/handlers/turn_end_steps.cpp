#include "wendro/handlers/turn_end_steps.hpp"

#include "wendro/handlers/tool_after.hpp"

#if __has_include("wendro/supervisor/rule_checks/compiled_check.hpp")
#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"
#define WENDRO_HAVE_RULE_CHECKS 1
#endif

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

#ifdef WENDRO_HAVE_RULE_CHECKS
std::optional<std::string> check_final_message_rules(const std::vector<std::string>& rules,
                                                     const std::string& final_message) {
  namespace checks = supervisor::rule_checks;
  for (const std::string& rule : rules) {
    const std::optional<checks::RuleCheck> stored = checks::load_rule_check(rule);
    if (!stored || stored->state != checks::RuleCheckState::live || !stored->check ||
        stored->check->reads != checks::CheckReads::final_message)
      continue;
    if (!checks::check_call_against_rules(*stored->check, final_message)) continue;
    return "<pay-attention>\nYour final message breaks a rule the user gave: \"" + rule + "\". " +
           stored->check->message +
           " Write the final message again so it keeps the rule. When the user's latest request asks for this "
           "message as it is, hand it back unchanged. Change no files and run nothing for this.\n</pay-attention>";
  }
  return std::nullopt;
}
#else
// Stand-in until the rule checks are in the tree: no rule check is broken.
std::optional<std::string> check_final_message_rules(const std::vector<std::string>&, const std::string&) {
  return std::nullopt;
}
#endif

void count_turn_sent_back() { count_supervisor_event(&SupervisorCounters::turns_sent_back); }

void grade_turn_and_report(std::uint64_t, session::LiveSession&, const config::LoadedConfig&, std::stop_token) {
  // not built yet
}

}  // namespace wendro::handlers::turn_end_seams
