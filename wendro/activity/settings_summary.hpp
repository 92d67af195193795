#pragma once
// Sections of the settings summary in the diagnostics file: one writer per
// configuration section, each adding the section's entry to the object under
// construction. Objects list their keys in byte order.
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/config/config_file.hpp"
#include "wendro/core/result.hpp"

namespace wendro::activity {

// At the summary's top level.
Status write_server_settings_json(nlohmann::json& object, const config::ServerConfig& section);
Status write_sessions_settings_json(nlohmann::json& object, const config::SessionsConfig& section);
Status write_activity_settings_json(nlohmann::json& object, const config::ActivityConfig& section);
Status write_update_settings_json(nlohmann::json& object, const config::UpdateConfig& section);
Status write_instance_settings_json(nlohmann::json& object, const config::InstanceConfig& section);
// A team's key is written only as "[redacted]" (or "" without one).
Status write_team_link_json(nlohmann::json& object, const std::vector<config::TeamLink>& teams);
Status write_inject_settings_json(nlohmann::json& object, const config::InjectConfig& section);

// Inside the summary's `supervisor` object.
Status write_gate_settings_json(nlohmann::json& object, const config::GateFile& section);
Status write_authorizer_settings_json(nlohmann::json& object, const config::AuthorizerConfig& section);
Status write_plan_settings_json(nlohmann::json& object, const config::SwitchFile& section);
Status write_condense_settings_json(nlohmann::json& object, const config::CondenseFile& section);
Status write_pellomar_settings_json(nlohmann::json& object, const config::PellomarFile& section);
Status write_advise_settings_json(nlohmann::json& object, const config::SwitchFile& section);

}  // namespace wendro::activity
