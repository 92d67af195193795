#pragma once
// The support file: one JSON document about the build, the folders, the
// settings with every key hidden, the key variables (set or not), the update
// check, the last 30 days of activity, recent errors and the team servers,
// redacted before it leaves the machine.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"

namespace wendro::config {
struct LoadedConfig;
}

namespace wendro::ui {

using SystemTime = std::chrono::system_clock::time_point;

// "wendro-diagnostics-YYYYMMDD-HHMMSS.json" of `now` in UTC.
std::string support_file_name(SystemTime now);

// RFC 3339 in UTC with "+00:00" and as many fraction digits as needed (0, 3, 6 or 9).
std::string generated_time_text(SystemTime now);

// The lines of key_variable_report, trimmed.
std::vector<std::string> key_variable_lines(bool for_decision, std::string_view model);

// The error events of an activity log, oldest first, their texts redacted.
nlohmann::json recent_errors_from_log(std::string_view text, const std::vector<std::string>& secrets);

// The settings as the support file writes them, keys hidden and remotes reduced.
Result<nlohmann::json> diagnostics_settings(const config::LoadedConfig& config);

// The support document without `teams`. Reads only.
Result<nlohmann::json> build_diagnostics_report(const config::LoadedConfig& config, SystemTime now);

// The document as the file holds it: two-space indentation, one final line feed.
std::string support_file_text(const nlohmann::json& document);

// `wendro diagnostics [--output PATH]` after the configuration is loaded.
Status run_diagnostics_command(const config::LoadedConfig& config, const std::optional<std::filesystem::path>& output);

}  // namespace wendro::ui
