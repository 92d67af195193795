#pragma once
// The WebSocket transport shared by the providers that keep a connection open
// between requests: opening a connection (TLS verified for wss://), sending
// with a write time limit, receiving the next data message while a heartbeat
// keeps the connection honest, a ping round trip before reuse, a polite close,
// and parking an idle connection under its own idle reader.
//
// A connection is used by one thread at a time: the request that holds its
// session, or the idle reader while it is parked. Nothing here is shared
// between connections.
#include <array>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::ws {

using wendro::Result;
using wendro::Status;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---- liveness errors ----

enum class LivenessKind : uint8_t { HeartbeatTimeout, WriteTimeout, Disconnected, UnexpectedData, Expired };

// Carried by the errors this transport raises itself; errors of the
// WebSocket client (a broken connection, a protocol violation) carry none.
struct WebSocketLivenessError : wendro::ErrorDetail {
  explicit WebSocketLivenessError(LivenessKind k) : kind(k) {}
  LivenessKind kind;
};

std::string_view liveness_message(LivenessKind kind);
wendro::Error liveness_error(LivenessKind kind);
// The kind when the error (anywhere in its chain) is a liveness error.
std::optional<LivenessKind> liveness_kind(const wendro::Error& error);

// ---- opening failures ----

// Carried by the failure of an upgrade that the server answered with a status
// other than 101: the whole refusal, for the caller to word.
struct WebSocketUpgradeRefused : wendro::ErrorDetail {
  WebSocketUpgradeRefused(uint16_t s, std::vector<std::pair<std::string, std::string>> h, std::string b)
      : status(s), headers(std::move(h)), body(std::move(b)) {}
  uint16_t status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Carried by the failure of an upgrade the server accepted (status 101) but
// whose answer did not complete the handshake (a missing or wrong accept
// key, a missing Upgrade or Connection header).
struct WebSocketUpgradeIncomplete : wendro::ErrorDetail {};

// ---- timings ----

// The transport's time limits. The defaults are the production values; tests
// shrink them.
struct WebSocketTimings {
  std::chrono::milliseconds heartbeat_interval{30'000};  // after each matching pong
  std::chrono::milliseconds ping_timeout{10'000};        // a ping's pong must arrive within this
  std::chrono::milliseconds flush_timeout{10'000};       // queued control replies, no ping pending
  std::chrono::milliseconds write_timeout{20'000};       // one message sent and flushed
  std::chrono::milliseconds close_wait{5'000};           // for the peer's close after ours
  std::chrono::milliseconds idle_limit{300'000};         // parked without use
  std::chrono::milliseconds max_age{3'300'000};          // since the connection was opened
  std::chrono::milliseconds connect_timeout{30'000};     // name lookup, TCP, TLS and upgrade
};

struct WebSocketHeartbeat {
  struct PendingPing {
    std::array<uint8_t, 8> payload{};  // the counter, big-endian
    Instant deadline;
  };
  uint64_t ping_counter = 0;
  std::optional<PendingPing> pending;
  Instant next_due;
};

// ---- frames and messages ----

struct WebSocketFrame {
  enum class Kind : uint8_t { Text, Binary, Ping, Pong, Close, End };
  Kind kind = Kind::End;
  std::string data;         // text, binary content, or a control payload
  uint16_t close_code = 0;  // Close: the peer's code (0 when it sent none)
};

struct WebSocketMessage {
  enum class Kind : uint8_t { Text, Binary, Close, End };
  Kind kind = Kind::End;
  std::string text;         // Text only; a binary message's content is dropped
  uint16_t close_code = 0;  // Close only
  std::string close_reason;
};

// ---- connections ----

struct OpenOptions {
  // Headers of the upgrade request, applied after the defaults.
  std::vector<std::pair<std::string, std::string>> headers;
  WebSocketTimings timings;
  // When the first ping falls due; by default one heartbeat interval after
  // the connection is open.
  std::optional<Instant> first_heartbeat;
  // Extra trusted certificates (PEM) for wss://, beside the system's; for
  // tests against a loopback TLS server.
  std::string extra_ca_pem;
  // The largest incoming message, and the size of the write buffer; the
  // client's own defaults when not given.
  std::optional<size_t> read_message_max;
  std::optional<size_t> write_buffer_bytes;
};

class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  Instant opened_at() const;
  const WebSocketTimings& timings() const;
  WebSocketHeartbeat& heartbeat();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens ws:// or wss:// (TLS with certificate and host name verification).
Result<std::unique_ptr<WebSocketConnection>> open_websocket(std::string_view url, const OpenOptions& options = {});

// Sends one text message and flushes it within the write time limit; once
// sending has ended (http::send_no_more) it sends nothing and fails.
Status websocket_send_with_timeout(WebSocketConnection& connection, std::string_view message);
// The next data message; pings and pongs never come out.
Result<WebSocketMessage> receive_websocket_message(WebSocketConnection& connection);
// The same, giving up with nothing once `stop_at` has come or `stop` is
// requested (from any thread); failing, cancelled, once every call has ended
// (http::end_all_calls).
Result<std::optional<WebSocketMessage>> receive_websocket_message_until(WebSocketConnection& connection,
                                                                        Instant stop_at, std::stop_token stop);

// The heartbeat steps beneath receive_websocket_message.
Result<WebSocketFrame> read_websocket_frame(WebSocketConnection& connection);
Status send_websocket_ping(WebSocketConnection& connection);
Status flush_websocket_replies(WebSocketConnection& connection);

// A ping round trip; nothing when the matching pong came back in time.
Status check_websocket_liveness(WebSocketConnection& connection);
// Sends a close frame, then waits a little for the peer's close.
Status close_websocket(WebSocketConnection& connection);

// ---- parking ----

// When a connection parked at `now` is closed by its idle reader: the idle
// limit after parking, but never beyond the connection's maximum age.
Instant idle_deadline(Instant now, Instant opened_at, const WebSocketTimings& timings);

// A connection that is not in use, owned by its idle reader. Dropping it
// without taking the connection back closes the connection.
class ParkedConnection {
 public:
  struct Shared;
  explicit ParkedConnection(std::shared_ptr<Shared> shared);
  ParkedConnection(ParkedConnection&&) noexcept;
  ParkedConnection& operator=(ParkedConnection&&) noexcept;
  ~ParkedConnection();

  Instant parked_at() const;
  // Signals the wake and waits for the idle reader: the connection, alive and
  // ready for the next request, or why it is gone.
  Result<std::unique_ptr<WebSocketConnection>> take_back();

 private:
  std::shared_ptr<Shared> shared_;
};

ParkedConnection park_websocket_connection(std::unique_ptr<WebSocketConnection> connection);

}  // namespace lumolib::ws
