#pragma once
// The MCP server: the `mcp` command serves the Model Context Protocol over
// standard input and output, one JSON-RPC 2.0 message per line, offering the
// tools `board`, `fetch` and `memory`.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "wendro/core/result.hpp"

namespace wendro::mcp {

// What every request sees; made once and never changed.
struct McpServer {
  std::filesystem::path workdir;
};

// One request as a handler sees it: the client's initialize parameters and
// the request's own parameters (its `_meta` included).
struct RequestContext {
  nlohmann::json client_params;   // the params of the client's initialize
  nlohmann::json request_params;  // the params of this request
  std::stop_token cancelled;
  // A tools/call's arguments as the client wrote them, when read from a line:
  // the tool reads its parameters from this text, so a repeated key counts.
  std::optional<std::string> arguments_text;
};

// A JSON-RPC error answered for a request.
struct RpcError {
  int code = -32602;
  std::string message;
};

inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInternalError = -32603;

// The answer to one request: a result value or an error.
using RpcOutcome = tl::expected<nlohmann::json, RpcError>;

// The protocol versions the server knows, oldest first.
inline constexpr const char* kProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                    "2026-07-28"};
// The version initialize settles on for what the client asked.
std::string negotiate_protocol_version(const nlohmann::json& requested);

// The result of initialize (without the negotiated version applied).
nlohmann::json build_server_info();

// Answers one request other than initialize, once the handshake is done.
RpcOutcome dispatch_mcp_request(const McpServer& server, const std::string& method, const RequestContext& context);

// Serves the descriptors until the input ends or the output is gone (then
// "the MCP server ended: <reason>" goes to standard error). Fails with "the
// MCP server did not start: …" when the handshake does not happen.
Status serve_mcp(const McpServer& server, int in_fd, int out_fd);

// Marks a failure of the `mcp` command before it serves (its configuration,
// its working folder), which answer_refused_start tells the client.
struct StartRefused : ErrorDetail {};

// The `mcp` command. A failure before serving carries StartRefused.
Status run_mcp_server();

// When `mcp` cannot start, tells a client that waits for the answer to its
// initialize request why: reads its first message (from a pipe, not a
// terminal, waiting a few seconds at most) and, when that is an initialize
// request, answers it with a JSON-RPC error whose message is "the MCP server
// did not start: " and the refusal. Whatever else came is left unanswered.
void answer_refused_start(const Error& refusal, int in_fd, int out_fd);

}  // namespace wendro::mcp
