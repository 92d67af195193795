/*
 * Copies configuration sections into JSON entries, one function per section, all through
 * put_entry. Each function passes a builder that makes the whole entry, and put_entry stores it
 * and turns exceptions into a failed Status. The functions share no state and can be called in any
 * order, since the JSON object sorts its keys itself.
 */
#include "wendro/activity/settings_summary.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace wendro::activity {

namespace {

using nlohmann::json;

// Puts the entry under its name, replacing one of the same name.
template <typename Build>
Status put_entry(json& object, const char* name, Build&& build) {
  try {
    json entry = build();
    object[name] = std::move(entry);
    return {};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// JSON has no NaN or infinity, so such a value is written as null.
json real(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

}  // namespace

Status write_server_settings_json(json& object, const config::ServerConfig& s) {
  return put_entry(object, "server", [&] { return json{{"socket", s.socket}, {"idle_exit_minutes", s.idle_exit_minutes}}; });
}

Status write_sessions_settings_json(json& object, const config::SessionsConfig& s) {
  return put_entry(object, "sessions", [&] {
    return json{{"idle_extract_minutes", s.idle_extract_minutes}, {"retention_days", s.retention_days}};
  });
}

Status write_activity_settings_json(json& object, const config::ActivityConfig& s) {
  return put_entry(object, "activity", [&] { return json{{"timeline_days", s.timeline_days}}; });
}

Status write_update_settings_json(json& object, const config::UpdateConfig& s) {
  // The member has a trailing underscore because `auto` is a C++ keyword; the JSON key goes
  // without it.
  return put_entry(object, "update", [&] { return json{{"auto", s.auto_}}; });
}

Status write_instance_settings_json(json& object, const config::InstanceConfig& s) {
  return put_entry(object, "instance", [&] {
    return json{{"listen", s.listen}, {"tls_cert", s.tls_cert}, {"tls_key", s.tls_key}};
  });
}

Status write_team_link_json(json& object, const std::vector<config::TeamLink>& teams) {
  return put_entry(object, "teams", [&] {
    // Starting from an explicit array makes an empty team list come out as [] and not as null.
    json list = json::array();
    for (const auto& team : teams) {
      list.push_back(json{{"name", team.name},
                          {"url", team.url},
                          {"key", team.key.empty() ? "" : "[redacted]"},
                          {"remotes", team.remotes},
                          {"folders", team.folders}});
    }
    return list;
  });
}

Status write_inject_settings_json(json& object, const config::InjectConfig& s) {
  return put_entry(object, "inject", [&] {
    return json{{"enabled", s.enabled},
                {"max_depth", s.max_depth},
                {"max_files", s.max_files},
                {"max_file_bytes", s.max_file_bytes},
                {"max_unit_tokens", s.max_unit_tokens},
                {"max_units_per_injection", s.max_units_per_injection},
                {"max_tokens_per_injection", s.max_tokens_per_injection},
                {"max_tokens_per_turn", s.max_tokens_per_turn},
                {"max_live_tokens", s.max_live_tokens}};
  });
}

Status write_gate_settings_json(json& object, const config::GateFile& s) {
  return put_entry(object, "gate", [&] {
    return json{{"enabled", s.enabled},
                {"unsettled_advisory", s.unsettled_advisory},
                {"max_unsettled_notes", s.max_unsettled_notes}};
  });
}

Status write_authorizer_settings_json(json& object, const config::AuthorizerConfig& s) {
  // The similarity goes through real() because a floating-point setting may be non-finite.
  return put_entry(object, "authorizer", [&] { return json{{"enabled", s.enabled}, {"similarity", real(s.similarity)}}; });
}

Status write_plan_settings_json(json& object, const config::SwitchFile& s) {
  return put_entry(object, "plan", [&] { return json{{"enabled", s.enabled}}; });
}

Status write_condense_settings_json(json& object, const config::CondenseFile& s) {
  return put_entry(object, "condense", [&] {
    return json{{"enabled", s.enabled}, {"adaptive", s.adaptive}, {"tokens_threshold", s.tokens_threshold}};
  });
}

Status write_pellomar_settings_json(json& object, const config::PellomarFile& s) {
  return put_entry(object, "pellomar", [&] { return json{{"enabled", s.enabled}, {"model", s.model}}; });
}

// Takes the same type as the plan writer, so the compiler does not notice if the two sections are
// swapped; only the entry name tells them apart.
Status write_advise_settings_json(json& object, const config::SwitchFile& s) {
  return put_entry(object, "advise", [&] { return json{{"enabled", s.enabled}}; });
}

}  // namespace wendro::activity
