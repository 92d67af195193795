#include "wendro/supervisor/authorizer/state.hpp"

#include <nlohmann/json.hpp>

#include "wendro/session/live_table.hpp"

namespace wendro::supervisor::authorizer {

Digest sha256_digest(std::string_view) { return {}; }
bool with_authorizer_session(const std::string&, const std::function<void(AuthorizerSession&)>&) { return false; }
bool read_authorizer_session(const std::string&, const std::function<void(const AuthorizerSession&)>&) {
  return false;
}
bool insert_authorizer_session(const std::string&, AuthorizerSession) { return false; }
bool has_authorizer_session(const std::string&) { return false; }
std::optional<record::AuthorizationContext> authorizer_session_context(const std::string&) { return std::nullopt; }
bool similarity_usable(const config::LoadedConfig&) { return false; }
bool authorizer_active(const config::LoadedConfig& config) {
  return config.supervisor.enabled && config.authorizer.enabled;
}
void sync_authorizer_session(session::LiveSession&, const config::LoadedConfig&) {}
void user_turn_for_authorizer(record::AuthorizationState&, const record::Message&) {}
void authorizer_note_outcome(const std::string&, const FinishedCall&) {}
void save_authorizer_session(session::LiveSession&) {}
void forget_authorizer_session(const std::string&) {}
std::string compact_json(const nlohmann::json& value) { return value.dump(); }

}  // namespace wendro::supervisor::authorizer
