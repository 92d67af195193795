#pragma once
// The loopback HTTP transport's limits. `serve_http` (transports.hpp) runs
// with the defaults; tests shorten the deadlines to see them act.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "wendro/core/result.hpp"

namespace wendro::server {

struct ServerState;

struct HttpLimits {
  // Requests served at once. A connection holds none of these places while
  // the head or the body of its next request is still coming, nor while its
  // answer waits for the peer to take it; a request that is in waits for a
  // free one.
  int max_requests = 64;
  // Requests that may wait on a model at once, each on a thread of its own
  // (a wait gives its place among the 64 back): four times as many, so that
  // the sessions of a team of agents can all wait on a slow model while a
  // request that needs none runs at once, and the threads and what the
  // requests hold stay bounded. Past it a request's call to a model is
  // refused with an error that says so, rather than queue the requests
  // behind it.
  int max_waiting = 256;
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head{std::chrono::seconds(10)};
  // From the body's admission to its end (a body that finds no room waits
  // for it at most 10 seconds first).
  std::chrono::milliseconds body{std::chrono::seconds(60)};
  // How long a connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // How long the peer of a response may go without taking its share of it
  // (256 bytes a second over the period, or the rest); then the connection
  // is closed.
  std::chrono::milliseconds write{std::chrono::seconds(60)};
};

Status serve_http(const std::string& address, const std::shared_ptr<ServerState>& server,
                  const std::function<void(const std::string&)>& on_listening, const HttpLimits& limits);

// Sets the allocator up for the HTTP transport (few arenas, see
// core/http_intake.hpp); called before the server starts any thread.
void tune_allocator_for_http();

}  // namespace wendro::server
