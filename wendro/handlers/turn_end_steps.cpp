#include "wendro/handlers/turn_end_steps.hpp"

#include "wendro/handlers/tool_after.hpp"
#include "wendro/supervisor/plan/plan_manager.hpp"
#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace wendro::handlers::turn_end_seams {

Result<std::optional<std::string>> run_plan_manager(std::stop_token cancel, session::LiveSession& session,
                                                    const config::LoadedConfig& config) {
  return supervisor::plan::run_plan_manager(session, config, cancel);
}

GateOutcome run_completion_gate(session::LiveSession&, const config::LoadedConfig&, const std::optional<std::string>&,
                                const hooks::TurnEndParams&, std::stop_token, hooks::HookAnswer&) {
  return GateOutcome::finished;  // not built yet
}

// The first rule, in order, whose stored live check of the final message
// breaks on it: its instruction text. Missing or unreadable checks are
// skipped; a check that does not compile never breaks.
std::optional<std::string> check_final_message_rules(const std::vector<std::string>& rules,
                                                     const std::string& final_message) {
  namespace rc = supervisor::rule_checks;
  for (const std::string& rule : rules) {
    std::optional<rc::RuleCheck> stored = rc::load_rule_check(rule);
    if (!stored || stored->state != rc::RuleCheckState::live || !stored->check ||
        stored->check->reads != rc::CheckReads::final_message)
      continue;
    if (rc::check_call_against_rules(*stored->check, final_message))
      return final_message_rule_text(rule, stored->check->message);
  }
  return std::nullopt;
}

std::string final_message_rule_text(const std::string& rule, const std::string& message) {
  return "<pay-attention>\nYour final message breaks a rule the user gave: \"" + rule + "\". " + message +
         " Write the final message again so it keeps the rule. When the user's latest request asks for this "
         "message as it is, hand it back unchanged. Change no files and run nothing for this.\n</pay-attention>";
}

void count_turn_sent_back() { count_supervisor_event(&SupervisorCounters::turns_sent_back); }

void grade_turn_and_report(std::uint64_t, session::LiveSession&, const config::LoadedConfig&, std::stop_token) {
  // not built yet
}

}  // namespace wendro::handlers::turn_end_seams
