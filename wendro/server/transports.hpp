#pragma once
// The hook server's transports and its entry.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wendro/core/result.hpp"
#include "wendro/server/state.hpp"

namespace wendro::server {

// The largest message: one stdio line or one HTTP body.
inline constexpr size_t kMaxMessageBytes = 33554432;

// Serves standard input and output until the input ends or the stop flag is
// raised. Requests run on a pool of at most `pool_limits.workers` threads;
// reading waits while `pool_limits.max_admitted` requests are unfinished.
// Once the requests read have ended, `after` runs (what the server does before
// it exits: the background work it waits for, the flush); when the stop ended
// serving, every request that comes meanwhile is answered at once with an
// error for its id (kStoppingText), as the HTTP transport refuses it.
Status serve_stdio(const std::shared_ptr<ServerState>& server, int in_fd, int out_fd, PoolLimits pool_limits = {},
                   const std::function<void()>& after = {});

// The error a request that comes while the server stops is answered with.
inline constexpr const char* kStoppingText = "the server is stopping: the request was not run";

// Checks an address for `serve_http` without listening: it must parse and be a
// loopback one, else the error `serve_http` would end with.
Status check_http_address(const std::string& address);

// Serves HTTP on a loopback address ("127.0.0.1:8765", "[::1]:8765") until the
// stop flag is raised. `on_listening` is called with the bound address once
// the listener is up.
Status serve_http(const std::string& address, const std::shared_ptr<ServerState>& server,
                  const std::function<void(const std::string&)>& on_listening = {});

struct ServeOptions {
  bool stdio = false;
  std::optional<std::string> socket;
  std::optional<std::string> http;
};

// The shared state of one server run, with the session layer wired to the
// server's background job table and task tracker.
std::shared_ptr<ServerState> new_server_state(const config::LoadedConfig& config);

// The `serve` command: prepares the process, serves the chosen transport, and
// flushes the live sessions when it ends.
Status run_server(const ServeOptions& options);

}  // namespace wendro::server
