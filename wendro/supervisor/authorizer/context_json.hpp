#pragma once
// The JSON forms of an authorization context built as values (members in
// key order): the full form, the request view, and the small writers beside
// them.
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/authorization.hpp"

namespace wendro::supervisor::authorizer {

Result<nlohmann::json> authorization_to_json_value(const record::AuthorizationContext& context);
nlohmann::json authorization_view_json(const record::AuthorizationContext& context, std::uint64_t depth);
Result<record::AuthorizationContext> read_authorization_context(const nlohmann::json& value);
nlohmann::json completed_actions_json(const std::vector<record::CompletedAction>& actions);
nlohmann::json standing_rules_to_json(const std::vector<record::StandingRule>& rules);
void standing_rule_to_json(nlohmann::json& array, const record::StandingRule& rule);
nlohmann::json model_profile_to_json(const config::ModelProfile& profile);

}  // namespace wendro::supervisor::authorizer
