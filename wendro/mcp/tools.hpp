#pragma once
// The tools the server offers: their descriptors, the routes that run their
// calls, the binding of a call to the client's session, and the tool bodies.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wendro/board/records.hpp"
#include "wendro/mcp/server.hpp"

namespace wendro::mcp {

// A tool's answer, refusal or failure as the client gets it.
nlohmann::json text_tool_result(bool is_error, std::string_view text);

// The schema value as the object a descriptor carries.
nlohmann::json tool_schema_object(nlohmann::json schema);

struct ToolHints {
  const char* title;
  bool read_only, destructive, idempotent, open_world;
};
nlohmann::json tool_descriptor(std::string_view name, const ToolHints& hints, std::string_view description,
                               nlohmann::json schema);

struct ToolRoute {
  nlohmann::json descriptor;
  std::function<RpcOutcome(const nlohmann::json& arguments, const McpServer&, const RequestContext&)> handler;
};
std::map<std::string, ToolRoute> build_tool_router();

// Who the call is made for.
struct ClientBinding {
  std::string role;
  std::string project;
  std::filesystem::path workdir;
  std::optional<std::string> session_id;
};
tl::expected<ClientBinding, RpcError> bind_client_session(const McpServer& server, const RequestContext& context);

// The tools.
nlohmann::json board_tool_descriptor();
// "#{id} {kind} {status} \"{title}\" by {poster}[, taken by …], revision {n}, changed {age}".
std::string render_entry_line(const board::BoardEntry& entry, board::Time now);
nlohmann::json board_tool_schema();
RpcOutcome run_board_tool(const nlohmann::json& arguments, const McpServer& server, const RequestContext& context);

nlohmann::json memory_tool_descriptor();
RpcOutcome run_memory_tool_call(const nlohmann::json& arguments, const McpServer& server,
                                const RequestContext& context);

nlohmann::json fetch_tool_descriptor();
RpcOutcome run_fetch_tool(const nlohmann::json& arguments, const McpServer& server, const RequestContext& context);

// "failed to deserialize parameters: <reason>".
RpcError unreadable_params(const Error& reason);

}  // namespace wendro::mcp
