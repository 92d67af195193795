#pragma once
// The methods the hook server answers: the handshake, server.stop,
// server.version and cancel here, and every other method through the hook
// event path.
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wendro/core/result.hpp"
#include "wendro/core/version.hpp"
#include "wendro/server/method_table.hpp"

namespace wendro::server {

// The version this server speaks of itself.
inline constexpr std::string_view kServerVersion = kProgramVersion;

// The table of the hook server's methods (built once, shared).
std::shared_ptr<const MethodTable> hook_server_methods();

// The handshake. `params_text` is the params as sent, when known: a member
// given twice there is refused.
MethodOutcome handle_initialize(const nlohmann::json& params, ClientState& client, std::string_view params_text = {});
MethodOutcome handle_server_stop(const nlohmann::json& params, const std::shared_ptr<ServerState>& server);

// The hook event path: one event from its params to its answer.
// `deep_values`: what the reader left out of the params for nesting too deep.
MethodOutcome handle_hook_event(const std::string& method, const nlohmann::json& params, bool has_id,
                                const std::shared_ptr<ServerState>& server, ClientState& client,
                                std::stop_token cancel, std::span<const codec::DeepValue> deep_values = {});

// An internal failure of a request: code -32000 and the error with its causes.
MethodOutcome internal_rpc_error(const Error& error);

// The fixed result of a successful handshake, as written.
const std::string& handshake_result();

}  // namespace wendro::server
