#include "wendro/supervisor/authorizer/standing_rules.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor::authorizer {

std::string_view standing_rules_system_text() { return ""; }
std::vector<std::string_view> split_source_lines(std::string_view) { return {}; }
nlohmann::json standing_rules_answer_schema(const std::vector<record::StandingRule>&,
                                            const std::vector<InstructionSource>&,
                                            const std::vector<InstructionLine>&) {
  return nlohmann::json::object();
}
Result<std::vector<record::StandingRule>> update_standing_rules(const config::LoadedConfig&,
                                                                const std::vector<record::StandingRule>& rules,
                                                                const std::vector<InstructionSource>&) {
  return rules;
}

}  // namespace wendro::supervisor::authorizer
