#include "wendro/supervisor/authorizer/context_json.hpp"

namespace wendro::supervisor::authorizer {

Result<nlohmann::json> authorization_to_json_value(const record::AuthorizationContext&) {
  return nlohmann::json::object();
}
nlohmann::json authorization_view_json(const record::AuthorizationContext&, std::uint64_t) {
  return nlohmann::json::object();
}
Result<record::AuthorizationContext> read_authorization_context(const nlohmann::json&) {
  return record::AuthorizationContext{};
}
nlohmann::json verification_policy_json(record::VerificationPolicy) { return "unspecified"; }
nlohmann::json completed_actions_json(const std::vector<record::CompletedAction>&) { return nlohmann::json::array(); }
nlohmann::json standing_rules_to_json(const std::vector<record::StandingRule>&) { return nlohmann::json::array(); }
void standing_rule_to_json(nlohmann::json&, const record::StandingRule&) {}
nlohmann::json model_profile_to_json(const config::ModelProfile&) { return nlohmann::json::object(); }

}  // namespace wendro::supervisor::authorizer
