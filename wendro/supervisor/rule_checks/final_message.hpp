#pragma once
// The user rules' live checks of the agent's final message, run when it hands
// the work back.
#include <optional>
#include <string>
#include <vector>

namespace wendro::supervisor::rule_checks {

// The instruction text for the first rule, in order, whose live check of the
// final message breaks on it; none when no such check breaks. Missing or
// unreadable checks are skipped; a check that does not compile never breaks.
std::optional<std::string> check_final_message_rules(const std::vector<std::string>& rules,
                                                     const std::string& final_message);

// The instruction text for a final message that breaks `rule`, with the
// check's message.
std::string final_message_rule_text(const std::string& rule, const std::string& message);

}  // namespace wendro::supervisor::rule_checks
