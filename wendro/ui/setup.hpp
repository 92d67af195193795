#pragma once
// The setup routes of the local API: the setup status, the support file as a
// download, the team address check, and the update operations the page
// starts and polls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/ui/routes.hpp"

namespace wendro::ui {

// The 16 bytes of an operation id written as 32 hex digits, 8-4-4-4-12 with
// hyphens, the same in braces, or after "urn:uuid:".
std::optional<OperationId> parse_operation_id(std::string_view text);
std::string operation_id_text(const OperationId& id);

// The setup status without the router's own members (server,
// installed_version, update.installed_notice and, after a failed update
// from the page, update.last_check_error).
Result<nlohmann::json> build_setup_status(const std::filesystem::path& program, const std::filesystem::path& env_file);

// {"hook_log": ...}: entries, newest and path of <data>/hook.log.
Result<nlohmann::json> read_hook_log(const std::filesystem::path& path);

// Starts an update operation: 202 {"id"} or 409.
RouteResult start_setup_update(UiServerState& state);
// 200 with the operation object, or 404.
RouteResult operation_status_response(SetupOperations& registry, const OperationId& id);
// The background run of one operation; its only effect is on the registry.
void run_setup_operation(update::OperationKind kind, const std::filesystem::path& program,
                         const std::shared_ptr<SetupOperations>& registry);

}  // namespace wendro::ui
