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
#include "wendro/codec/codec.hpp"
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

// A tool body: given the call's arguments as JSON text (an object unless the
// client sent another value), the server and the request.
using ToolHandler = RpcOutcome (*)(std::string_view arguments, const McpServer&, const RequestContext&);

struct ToolRoute {
  nlohmann::json descriptor;
  ToolHandler handler;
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
RpcOutcome run_board_tool(std::string_view arguments, const McpServer& server, const RequestContext& context);

nlohmann::json memory_tool_descriptor();
RpcOutcome run_memory_tool_call(std::string_view arguments, const McpServer& server, const RequestContext& context);

nlohmann::json fetch_tool_descriptor();
RpcOutcome run_fetch_tool(std::string_view arguments, const McpServer& server, const RequestContext& context);

// "failed to deserialize parameters: <reason>".
RpcError unreadable_params(const Error& reason);

// A tool's parameter record read from its arguments' text by the record's
// rules (a key given twice is refused); the reason carries no position.
template <typename Params>
tl::expected<Params, RpcError> read_tool_params(std::string_view arguments) {
  auto read = codec::read_json<Params>(
      arguments, codec::ReadOptions{.text = {.lone_surrogates_replaced = true}, .place_errors = false});
  if (!read) return tl::unexpected(unreadable_params(read.error()));
  return std::move(*read);
}

}  // namespace wendro::mcp
