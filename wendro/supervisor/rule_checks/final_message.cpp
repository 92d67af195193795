/*
 * Runs the stored live checks of the user's rules over the agent's last message and words the
 * instruction for the first one that breaks.
 */
#include "wendro/supervisor/rule_checks/final_message.hpp"

#include "wendro/supervisor/rule_checks/compiled_check.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace wendro::supervisor::rule_checks {

std::optional<std::string> check_final_message_rules(const std::vector<std::string>& rules,
                                                     const std::string& final_message) {
  for (const std::string& rule : rules) {
    std::optional<RuleCheck> stored = load_rule_check(rule);
    // A stored check may be rejected or not checkable, or may read commands or written paths
    // instead; such rules are passed over here.
    if (!stored || stored->state != RuleCheckState::live || !stored->check ||
        stored->check->reads != CheckReads::final_message)
      continue;
    // Returning at once means the agent is told of one broken rule at a time, in the order of
    // `rules`.
    if (check_call_against_rules(*stored->check, final_message))
      return final_message_rule_text(rule, stored->check->message);
  }
  return std::nullopt;
}

std::string final_message_rule_text(const std::string& rule, const std::string& message) {
  return "<pay-attention>\nYour final message breaks a rule the user gave: \"" + rule + "\". " + message +
         " Write the final message again so it keeps the rule. When the user's latest request asks for this "
         "message as it is, hand it back unchanged. Change no files and run nothing for this.\n</pay-attention>";
}

}  // namespace wendro::supervisor::rule_checks
