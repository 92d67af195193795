#pragma once
// The hook server's shared state and the per-transport client state.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wendro/config/config_file.hpp"
#include "wendro/server/method_table.hpp"
#include "wendro/server/methods.hpp"
#include "wendro/server/sync.hpp"
#include "wendro/session/sweep.hpp"

namespace wendro::server {

// The client program and the events it reported in its latest handshake.
struct HandshakeClient {
  std::string name;
  std::string version;
  std::map<std::string, std::vector<std::string>> events;
};

struct ServerState {
  // The configuration loaded when the server started (read-only).
  std::shared_ptr<const config::LoadedConfig> config = std::make_shared<const config::LoadedConfig>();
  // The live sessions, the claim table, and what the sweep and the flush use.
  std::shared_ptr<session::SessionServices> sessions = std::make_shared<session::SessionServices>();
  // The methods this server answers.
  std::shared_ptr<const MethodTable> methods = hook_server_methods();
  // Requests read and not yet ended, over any transport; closed when serving
  // ends, so that none runs into the flush.
  TaskTracker requests;
  // End-of-session work still running; the flush waits for it.
  TaskTracker tasks;
  RequestOrderRegistry order;
  std::atomic<bool> stopping{false};
  // Raised by a server.stop that decided to stop (after a short delay) or by
  // SIGINT/SIGTERM; both transports end when it is raised.
  StopFlag stop;
  // Requests answered once the stop was raised whose clients had gone.
  std::atomic<std::uint64_t> left_unanswered{0};
  // Clients of a shared socket server; no transport here changes it.
  std::atomic<int> client_counter{0};
};

struct ClientState {
  std::mutex slot_mutex;
  std::optional<HandshakeClient> client_slot;

  std::mutex inflight_mutex;
  std::map<uint64_t, std::stop_source> inflight;

  std::optional<HandshakeClient> client() {
    std::lock_guard lock(slot_mutex);
    return client_slot;
  }
};

}  // namespace wendro::server
