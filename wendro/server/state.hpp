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

#include "wendro/server/sync.hpp"

namespace wendro::server {

// The client program and the events it reported in its latest handshake.
struct HandshakeClient {
  std::string name;
  std::string version;
  std::map<std::string, std::vector<std::string>> events;
};

struct ServerState {
  RequestOrderRegistry order;
  std::atomic<bool> stopping{false};
  // Raised by a server.stop that decided to stop (after a short delay) or by
  // SIGINT/SIGTERM; both transports end when it is raised.
  StopFlag stop;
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
