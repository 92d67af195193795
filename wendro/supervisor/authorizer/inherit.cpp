#include "wendro/supervisor/authorizer/inherit.hpp"

#include <nlohmann/json.hpp>

namespace wendro::supervisor::authorizer {

std::optional<AuthorizerSnapshot> authorizer_context_snapshot(const std::string&) { return std::nullopt; }
Result<nlohmann::json> inherited_authorization_json(const AuthorizerSnapshot&) { return nlohmann::json::object(); }
Result<nlohmann::json> hand_out_inherited_authorization(const std::string&, const AuthorizerSnapshot& snapshot) {
  return inherited_authorization_json(snapshot);
}
void install_subagent_authorizer(const std::string&, const std::string&, const std::string&,
                                 const AuthorizerSnapshot&, const std::optional<std::string>&) {}
void end_child_authorizer(const std::string&, const std::string&) {}
Status take_in_inherited_authorization(const std::string&, const nlohmann::json&, record::AuthorizationState&) {
  return {};
}
void forget_handed_out_authorizations(const std::string&) {}

}  // namespace wendro::supervisor::authorizer
