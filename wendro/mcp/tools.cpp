/*
 * Answers MCP requests other than initialize and works out whom a tool call is made for.
 * dispatch_mcp_request picks the answer by method name; for `tools/call` it finds the route in the
 * map from build_tool_router and passes the arguments as JSON text, with the server and the
 * request, to that route's handler. bind_client_session turns the client's capabilities into role,
 * project, folder and session id, with defaults where the client named nothing. Refusals travel
 * back as RpcError values. No state is kept between calls: descriptors and routes are built anew
 * each time.
 */
#include "wendro/mcp/tools.hpp"

#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/session/request_queries.hpp"

namespace wendro::mcp {

namespace {

// Goes out as `instructions` in build_server_info. It names the tools by the keys of
// build_tool_router, so a renamed or added tool has to be changed here too.
constexpr std::string_view kInstructions =
    "Wendro keeps what a project learned, shares work in progress between agents, and reads the web for the agent. "
    "`memory` searches and stores notes, keeps the working protocol of the session, and reads the lessons Wendro "
    "learned from past sessions and the project's .box/ docs. `board` holds the tasks, findings and questions agents "
    "hand to each other while the work runs. `fetch` reads URLs and local files, whole or only the passages a query "
    "asks for.";

// Judges a whole Unicode scalar, not a byte, so the text has to be decoded first, as valid_role
// does.
bool is_role_char(char32_t c) { return c == '-' || c == '_' || c == '.' || c == ':' || memory::is_alnum(c); }

// Single dots pass but two in a row do not: `team.qa` is a role, `team..qa` is not. An empty text
// would pass, which is why bind_client_session puts the default in place of a blank role before it
// asks.
bool valid_role(std::string_view role) {
  // The UTF-8 test has to stand before to_scalars, which is then given only text that decodes.
  if (role.find("..") != std::string_view::npos || !utf8::valid(role)) return false;
  for (char32_t c : utf8::to_scalars(role))
    if (!is_role_char(c)) return false;
  return true;
}

// Drops the first and last character of the quoted form, its quotation marks, so that a message
// can set its own backticks around the escaped text.
std::string debug_inner(std::string_view text) {
  std::string quoted = utf8::debug_quoted(text);
  return quoted.substr(1, quoted.size() - 2);
}

// The session capability's member: a string, or none for absent and null.
tl::expected<std::optional<std::string>, std::string> capability_text(const nlohmann::json& session,
                                                                      const char* key) {
  // The contains test has to come first: operator[] on a const JSON object is undefined for a key
  // that is not there.
  if (!session.contains(key) || session[key].is_null()) return std::optional<std::string>{};
  if (!session[key].is_string())
    return tl::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", session[key].type_name(), key));
  return std::optional<std::string>{session[key].get<std::string>()};
}

// The request's own `_meta` wins over what initialize declared, and the two are not merged:
// capabilities in `_meta` without a session hide a session given at initialize. A value that is
// not an object counts as absent. The pointer leads into the context and is valid only as long as
// that is.
const nlohmann::json* request_capabilities(const RequestContext& context) {
  const auto& params = context.request_params;
  if (params.is_object() && params.contains("_meta") && params["_meta"].is_object()) {
    const auto& meta = params["_meta"];
    auto it = meta.find("io.modelcontextprotocol/clientCapabilities");
    if (it != meta.end() && it->is_object()) return &*it;
  }
  if (context.client_params.is_object()) {
    auto it = context.client_params.find("capabilities");
    if (it != context.client_params.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

}  // namespace

nlohmann::json build_server_info() {
  // The versions are listed oldest first, so index 4 is the newest of the five. The index is fixed
  // and does not follow the array when a version is added.
  return nlohmann::json{
      {"protocolVersion", kProtocolVersions[4]},
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"serverInfo",
       {{"name", "wendro"},
        {"title", "Wendro"},
        {"version", "0.11.0"},
        {"description",
         "Memory kept between sessions, shared boards for work in progress, and reading of web pages and files"}}},
      {"instructions", kInstructions},
  };
}

// A tool's own failure is still a successful JSON-RPC result, with the flag set and the reason as
// text; an RpcError becomes a protocol error instead.
nlohmann::json text_tool_result(bool is_error, std::string_view text) {
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", std::string(text)}}})},
                        {"isError", is_error}};
}

nlohmann::json tool_schema_object(nlohmann::json schema) {
  // A schema of another kind is logged and replaced by an empty object, so one bad schema does not
  // stop the listing and `inputSchema` is an object in each descriptor.
  if (!schema.is_object()) {
    log::failure("a tool schema is written as a JSON object");
    return nlohmann::json::object();
  }
  return schema;
}

nlohmann::json tool_descriptor(std::string_view name, const ToolHints& hints, std::string_view description,
                               nlohmann::json schema) {
  return nlohmann::json{{"name", std::string(name)},
                        {"description", std::string(description)},
                        {"inputSchema", tool_schema_object(std::move(schema))},
                        {"annotations",
                         {{"title", hints.title},
                          {"readOnlyHint", hints.read_only},
                          {"destructiveHint", hints.destructive},
                          {"idempotentHint", hints.idempotent},
                          {"openWorldHint", hints.open_world}}}};
}

RpcError unreadable_params(const Error& reason) {
  return RpcError{kInvalidParams, "failed to deserialize parameters: " + reason.to_string()};
}

// The key must equal the name inside the descriptor: clients learn the name from `tools/list`, and
// `tools/call` looks it up by key. The map's key order is also the order of the listing.
std::map<std::string, ToolRoute> build_tool_router() {
  std::map<std::string, ToolRoute> routes;
  routes["board"] = ToolRoute{board_tool_descriptor(), run_board_tool};
  routes["fetch"] = ToolRoute{fetch_tool_descriptor(), run_fetch_tool};
  routes["memory"] = ToolRoute{memory_tool_descriptor(), run_memory_tool_call};
  return routes;
}

tl::expected<ClientBinding, RpcError> bind_client_session(const McpServer& server, const RequestContext& context) {
  std::optional<std::string> role, workdir, session_id;
  if (const nlohmann::json* caps = request_capabilities(context)) {
    auto experimental = caps->find("experimental");
    // An `experimental` that is not an object is ignored, but a `session` that is present must be
    // an object: even null is refused, with "invalid type: null".
    if (experimental != caps->end() && experimental->is_object() && experimental->contains("session")) {
      const nlohmann::json& session = (*experimental)["session"];
      auto unreadable = [](const std::string& reason) {
        return tl::unexpected(RpcError{kInvalidParams, "the client's session capability is not readable: " + reason});
      };
      if (!session.is_object())
        return unreadable(fmt::format("invalid type: {}, expected struct SessionCapability", session.type_name()));
      auto r = capability_text(session, "role");
      if (!r) return unreadable(r.error());
      auto w = capability_text(session, "workdir");
      if (!w) return unreadable(w.error());
      auto s = capability_text(session, "session_id");
      if (!s) return unreadable(s.error());
      role = *r;
      workdir = *w;
      session_id = *s;
    }
  }
  ClientBinding binding;
  // A folder the client names is taken as written; nothing here tests that it exists.
  binding.workdir = workdir && !utf8::is_blank(*workdir) ? std::filesystem::path(*workdir) : server.workdir;
  binding.role = role && !utf8::is_blank(*role) ? *role : "developer";
  // Runs after the default is filled in, so what is tested is the role the binding will carry.
  if (!valid_role(binding.role))
    return tl::unexpected(RpcError{
        kInvalidParams, fmt::format("the client's session names the role `{}`, which is not a role name: letters, "
                                    "digits, `-`, `_`, `.` and `:` only",
                                    debug_inner(binding.role))});
  if (session_id && !utf8::is_blank(*session_id)) binding.session_id = *session_id;
  // Derived from the bound folder, not from the server's, so a client that names its own workdir
  // works in that folder's project.
  binding.project = session::project_name(binding.workdir);
  if (binding.project == "_")
    return tl::unexpected(RpcError{
        kInvalidParams, fmt::format("the project folder is named `{}`, the name the notes of all projects are kept "
                                    "under: memory cannot tell the two apart. Rename the folder",
                                    binding.project)});
  return binding;
}

RpcOutcome dispatch_mcp_request(const McpServer& server, const std::string& method, const RequestContext& context) {
  const auto& params = context.request_params;
  if (method == "ping" || method == "subscriptions/listen") return nlohmann::json::object();
  if (method == "server/discover") {
    nlohmann::json info = build_server_info();
    info["supportedVersions"] = nlohmann::json(std::vector<std::string>(std::begin(kProtocolVersions),
                                                                        std::end(kProtocolVersions)));
    return info;
  }
  if (method == "tools/list") {
    // A null cursor counts as none. The whole list goes out in one answer, so a real cursor cannot
    // have come from here.
    if (params.contains("cursor") && !params["cursor"].is_null())
      return tl::unexpected(RpcError{kInvalidParams, "this list is not paginated, so the server issued no cursor"});
    nlohmann::json tools = nlohmann::json::array();
    // Moving the descriptors out is fine because the map was built for this loop alone.
    for (auto& [name, route] : build_tool_router()) tools.push_back(std::move(route.descriptor));
    return nlohmann::json{{"tools", std::move(tools)}};
  }
  if (method == "tools/call") {
    auto routes = build_tool_router();
    // On params that are not an object, find returns end(), so null params end in the same
    // "missing field" answer as a name that is absent or not a string.
    auto name = params.find("name");
    if (name == params.end() || !name->is_string())
      return tl::unexpected(RpcError{kInvalidParams, "failed to deserialize parameters: missing field `name`"});
    auto route = routes.find(name->get<std::string>());
    if (route == routes.end()) return tl::unexpected(RpcError{kInvalidParams, "tool not found"});
    // A call without arguments (or with null) is read as an empty object.
    std::string arguments = "{}";
    // The parsed JSON has already folded repeated keys into one, so its dump serves only when the
    // client's own text was not kept.
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null())
      arguments = context.arguments_text ? *context.arguments_text : it->dump();
    return route->second.handler(arguments, server, context);
  }
  return tl::unexpected(RpcError{kMethodNotFound, "Method not found"});
}

}  // namespace wendro::mcp
