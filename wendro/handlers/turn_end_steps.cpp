#include "wendro/handlers/turn_end_steps.hpp"

#include "wendro/handlers/tool_after.hpp"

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

// Stand-in until the rule checks (the stored check of a rule and its
// matching) are in the tree: no rule has a live check of the final message.
// With them, this reads each rule's check with `load_rule_check`, keeps live
// `final_message` checks, evaluates them with `check_call_against_rules` and
// builds the text with final_message_rule_text below.
std::optional<std::string> check_final_message_rules(const std::vector<std::string>&, const std::string&) {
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
