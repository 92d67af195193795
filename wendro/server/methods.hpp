#pragma once
// The methods the hook server answers: the handshake, server.stop and
// server.version here, and every other method through the hook event path.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "wendro/server/rpc.hpp"

namespace wendro::server {

MethodOutcome handle_initialize(const nlohmann::json& params, ClientState& client);
MethodOutcome handle_server_stop(const nlohmann::json& params, const std::shared_ptr<ServerState>& server);

// The hook event path: one event from its params to its answer.
MethodOutcome handle_hook_event(const std::string& method, const nlohmann::json& params, bool has_id,
                                const std::shared_ptr<ServerState>& server, ClientState& client,
                                std::stop_token cancel);

// The fixed result of a successful handshake.
const nlohmann::json& handshake_result();

}  // namespace wendro::server
