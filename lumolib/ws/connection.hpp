#pragma once
// Inside a WebSocket connection, shared by the transport (transport.cpp) and
// the two ways of opening one (open_plain.cpp, open_tls.cpp); internal to ws/.
// Only the openers instantiate the WebSocket client stream: the rest of the
// transport reaches it through the Stream face below, so no one translation
// unit carries all of the WebSocket, TLS and HTTP templates.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "lumolib/ws/transport.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

wendro::Error client_error(std::string_view what, const beast::error_code& ec);

using IoHandler = std::function<void(beast::error_code, std::size_t)>;
using DoneHandler = std::function<void(beast::error_code)>;
// A control frame as it arrives: Ping, Pong or Close, and its payload.
using ControlHandler = std::function<void(WebSocketFrame::Kind, std::string_view)>;

// The one WebSocket client stream, plain or over TLS, behind one face.
struct Stream {
  virtual ~Stream() = default;
  virtual void read(beast::flat_buffer& buffer, IoHandler handler) = 0;
  virtual bool got_text() const = 0;
  virtual void write_text(std::string_view text, IoHandler handler) = 0;
  virtual void ping(const websocket::ping_data& payload, DoneHandler handler) = 0;
  virtual void close(DoneHandler handler) = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void close_socket() = 0;
  virtual void set_control(ControlHandler handler) = 0;
};

struct Event {
  std::optional<WebSocketFrame> frame;
  std::optional<wendro::Error> error;
};

struct WebSocketConnection::Impl {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc->get_executor()};
  std::shared_ptr<void> tls;  // the TLS context of a wss:// stream, kept as long as the stream
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_finished = false;
  bool broken = false;
  bool close_seen = false;
  std::deque<Event> events;
  Instant opened;
  WebSocketTimings timings;
  WebSocketHeartbeat heartbeat;

  ~Impl();
  // Runs the connection's handlers until `done` or the deadline; false when
  // the deadline came first.
  bool run_until(const bool& done, Instant deadline);
  // Ends an operation that ran out of time: the connection is unusable.
  void abort(const bool& done);
  void push_close();
  void ensure_read();
  void on_read(beast::error_code ec);
};

// Where a connection goes, as open_websocket read it from the URL.
struct Target {
  std::string host;         // without brackets
  std::string host_header;  // the Host of the upgrade request
  std::string path;         // the request target: path and query
  tcp::resolver::results_type endpoints;
  // A connection already made through the environment's proxy, which the
  // stream takes in place of connecting to `endpoints`.
  std::shared_ptr<wendro::files::UniqueFd> tunnel;
};

// Connects, (for wss:// shakes hands over TLS,) and upgrades within the
// deadline, leaving the open stream in `c.stream`.
wendro::Status open_plain_stream(WebSocketConnection::Impl& c, const Target& target, const OpenOptions& options,
                                 Instant deadline);
wendro::Status open_tls_stream(WebSocketConnection::Impl& c, const Target& target, const OpenOptions& options,
                               Instant deadline);

}  // namespace lumolib::ws
