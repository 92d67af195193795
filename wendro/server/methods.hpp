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

// An internal failure of a request: code -32000 and the error with its causes.
MethodOutcome internal_rpc_error(const Error& error);

// Starts the end-of-session work of a session that ended, on its own thread;
// the server's task tracker counts it. `deferred` is the session's deferred
// answer items, which background work may still add to.
void start_end_of_session_work(const std::shared_ptr<ServerState>& server, const std::string& id,
                               std::shared_ptr<session::PendingAnswer> deferred);

// The fixed result of a successful handshake.
const nlohmann::json& handshake_result();

}  // namespace wendro::server
