#include "lumolib/ws/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "wendro/core/log.hpp"

namespace lumolib::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using wendro::Error;
using wendro::fail;

// ---- liveness errors ----

std::string_view liveness_message(LivenessKind kind) {
  switch (kind) {
    case LivenessKind::HeartbeatTimeout: return "WebSocket heartbeat timed out waiting for a matching pong";
    case LivenessKind::WriteTimeout: return "WebSocket write timed out";
    case LivenessKind::Disconnected: return "WebSocket disconnected during its liveness check";
    case LivenessKind::UnexpectedData: return "WebSocket received unexpected application data between requests";
    case LivenessKind::Expired: return "WebSocket idle or connection lifetime expired";
  }
  return "WebSocket liveness error";
}

Error liveness_error(LivenessKind kind) {
  return Error(std::string(liveness_message(kind))).with_detail(WebSocketLivenessError(kind));
}

std::optional<LivenessKind> liveness_kind(const Error& error) {
  if (auto* d = error.find_detail<WebSocketLivenessError>()) return d->kind;
  return std::nullopt;
}

namespace {

Error client_error(std::string_view what, const beast::error_code& ec) {
  return Error(ec.message()).context(std::string(what));
}

using IoHandler = std::function<void(beast::error_code, std::size_t)>;
using DoneHandler = std::function<void(beast::error_code)>;
using ControlHandler = std::function<void(websocket::frame_type, std::string_view)>;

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

template <class Next>
struct StreamOf final : Stream {
  template <class... Args>
  explicit StreamOf(Args&&... args) : ws(std::forward<Args>(args)...) {}
  void read(beast::flat_buffer& buffer, IoHandler handler) override { ws.async_read(buffer, std::move(handler)); }
  bool got_text() const override { return ws.got_text(); }
  void write_text(std::string_view text, IoHandler handler) override {
    ws.text(true);
    ws.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
  }
  void ping(const websocket::ping_data& payload, DoneHandler handler) override {
    ws.async_ping(payload, std::move(handler));
  }
  void close(DoneHandler handler) override {
    ws.async_close(websocket::close_code::normal, std::move(handler));
  }
  websocket::close_reason reason() const override { return ws.reason(); }
  void close_socket() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  void set_control(ControlHandler handler) override { ws.control_callback(std::move(handler)); }

  websocket::stream<Next> ws;
};

struct Event {
  std::optional<WebSocketFrame> frame;
  std::optional<Error> error;
};

// Runs the connection's handlers until `done` or the deadline; false when the
// deadline came first.
}  // namespace

struct WebSocketConnection::Impl {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc->get_executor()};
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  bool read_pending = false;
  bool read_finished = false;
  bool broken = false;
  std::deque<Event> events;
  Instant opened;
  WebSocketTimings timings;
  WebSocketHeartbeat heartbeat;

  ~Impl() {
    if (stream) {
      stream->close_socket();
      // Let aborted operations finish before the stream goes away.
      guard.reset();
      ioc->restart();
      ioc->run_for(std::chrono::seconds(2));
      stream.reset();
    }
  }

  bool run_until(const bool& done, Instant deadline) {
    while (!done) {
      if (Clock::now() >= deadline) return false;
      ioc->run_one_until(deadline);
    }
    return true;
  }

  // Ends an operation that ran out of time: the connection is unusable.
  void abort(const bool& done) {
    broken = true;
    stream->close_socket();
    auto give_up = Clock::now() + std::chrono::seconds(2);
    while (!done && Clock::now() < give_up) ioc->run_one_until(give_up);
  }

  bool close_seen = false;
  void push_close() {
    if (close_seen) return;
    close_seen = true;
    auto why = stream->reason();
    WebSocketFrame frame;
    frame.kind = WebSocketFrame::Kind::Close;
    frame.close_code = static_cast<uint16_t>(why.code);
    frame.data = std::string(why.reason.data(), why.reason.size());
    events.push_back({std::move(frame), std::nullopt});
  }

  void ensure_read() {
    if (read_pending || read_finished) return;
    read_pending = true;
    stream->read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    read_pending = false;
    if (!ec) {
      WebSocketFrame frame;
      frame.kind = stream->got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
      frame.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      events.push_back({std::move(frame), std::nullopt});
      return;
    }
    read_finished = true;
    if (ec == websocket::error::closed) {
      push_close();
    } else if (close_seen) {
      // The teardown after the peer's close: already reported.
    } else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
               ec == asio::ssl::error::stream_truncated || (broken && ec == asio::error::operation_aborted)) {
      events.push_back({WebSocketFrame{}, std::nullopt});
    } else {
      events.push_back({std::nullopt, client_error("WebSocket read failed", ec)});
    }
  }
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;
Instant WebSocketConnection::opened_at() const { return impl_->opened; }
const WebSocketTimings& WebSocketConnection::timings() const { return impl_->timings; }
WebSocketHeartbeat& WebSocketConnection::heartbeat() { return impl_->heartbeat; }

namespace {

using Impl = WebSocketConnection::Impl;

template <class Ws>
Status upgrade(Impl& c, Ws& ws, const std::string& host_header, const std::string& target,
               const OpenOptions& options, Instant deadline) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "lumolib");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  bool done = false;
  beast::error_code result;
  websocket::response_type response;
  ws.async_handshake(response, host_header, target, [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, deadline)) {
    c.abort(done);
    return fail("WebSocket upgrade timed out");
  }
  if (result) {
    if (result == websocket::error::upgrade_declined)
      return fail(fmt::format("WebSocket upgrade refused with status {}", response.result_int()));
    return fail(client_error("WebSocket upgrade failed", result));
  }
  return {};
}

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_ws_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(fmt::format("invalid WebSocket address: {}", parsed.error().message()));
  ParsedUrl out;
  std::string scheme = parsed->scheme();
  if (scheme == "wss") out.tls = true;
  else if (scheme != "ws") return fail(fmt::format("unsupported WebSocket scheme '{}'", scheme));
  out.host = parsed->encoded_host_address();
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return fail("invalid WebSocket address: no host");
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> open_websocket(std::string_view url, const OpenOptions& options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail(parsed.error());
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  c.timings = options.timings;
  Instant deadline = Clock::now() + options.timings.connect_timeout;

  tcp::resolver resolver(*c.ioc);
  bool done = false;
  beast::error_code result;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(parsed->host, parsed->port,
                         [&](beast::error_code ec, tcp::resolver::results_type r) {
                           done = true;
                           result = ec;
                           endpoints = std::move(r);
                         });
  if (!c.run_until(done, deadline)) {
    resolver.cancel();
    while (!done) c.ioc->run_one();
    return fail(fmt::format("WebSocket name lookup for {} timed out", parsed->host));
  }
  if (result) return fail(client_error(fmt::format("WebSocket name lookup for {} failed", parsed->host), result));

  std::string host_header = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  bool default_port = parsed->port == (parsed->tls ? "443" : "80");
  if (!default_port) host_header += ":" + parsed->port;

  auto connect = [&](tcp::socket& socket) -> Status {
    done = false;
    asio::async_connect(socket, endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
      done = true;
      result = ec;
    });
    if (!c.run_until(done, deadline)) {
      beast::error_code ignored;
      socket.close(ignored);
      while (!done) c.ioc->run_one();
      return fail(fmt::format("WebSocket connection to {} timed out", parsed->host));
    }
    if (result) return fail(client_error(fmt::format("WebSocket connection to {} failed", parsed->host), result));
    return {};
  };

  if (!parsed->tls) {
    auto stream = std::make_unique<StreamOf<beast::tcp_stream>>(*c.ioc);
    auto& ws = stream->ws;
    c.stream = std::move(stream);
    if (auto s = connect(beast::get_lowest_layer(ws).socket()); !s) return fail(s.error());
    if (auto s = upgrade(c, ws, host_header, parsed->target, options, deadline); !s) return fail(s.error());
  } else {
    c.tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    beast::error_code ec;
    c.tls->set_default_verify_paths(ec);
    if (!options.extra_ca_pem.empty())
      c.tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
    c.tls->set_verify_mode(asio::ssl::verify_peer);
    auto stream = std::make_unique<StreamOf<beast::ssl_stream<beast::tcp_stream>>>(*c.ioc, *c.tls);
    auto& ws = stream->ws;
    c.stream = std::move(stream);
    auto& tls_stream = ws.next_layer();
    tls_stream.set_verify_callback(asio::ssl::host_name_verification(parsed->host));
    if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), parsed->host.c_str()))
      return fail("WebSocket TLS set-up failed");
    if (auto s = connect(beast::get_lowest_layer(ws).socket()); !s) return fail(s.error());
    done = false;
    tls_stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
      done = true;
      result = e;
    });
    if (!c.run_until(done, deadline)) {
      c.abort(done);
      return fail("WebSocket TLS handshake timed out");
    }
    if (result) return fail(client_error("WebSocket TLS handshake failed", result));
    if (auto s = upgrade(c, ws, host_header, parsed->target, options, deadline); !s) return fail(s.error());
  }

  c.stream->set_control([&c](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::close) {
      // Reported at once: the read itself ends only after the teardown.
      c.push_close();
      return;
    }
    WebSocketFrame frame;
    frame.kind = kind == websocket::frame_type::ping ? WebSocketFrame::Kind::Ping : WebSocketFrame::Kind::Pong;
    frame.data = std::string(payload);
    c.events.push_back({std::move(frame), std::nullopt});
  });
  c.opened = Clock::now();
  c.heartbeat.next_due = options.first_heartbeat.value_or(c.opened + c.timings.heartbeat_interval);
  return std::make_unique<WebSocketConnection>(std::move(impl));
}

// ---- sending ----

Status websocket_send_with_timeout(WebSocketConnection& connection, std::string_view message) {
  Impl& c = connection.impl();
  Instant deadline = Clock::now() + c.timings.write_timeout;
  if (c.broken) return fail("WebSocket send failed: the connection is closed");
  bool done = false;
  beast::error_code result;
  c.stream->write_text(message, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, deadline)) {
    c.abort(done);
    return fail(liveness_error(LivenessKind::WriteTimeout));
  }
  if (result) return fail(client_error("WebSocket send failed", result));
  return {};
}

Status send_websocket_ping(WebSocketConnection& connection) {
  Impl& c = connection.impl();
  auto& hb = c.heartbeat;
  hb.ping_counter += 1;
  WebSocketHeartbeat::PendingPing ping;
  for (int i = 0; i < 8; ++i) ping.payload[i] = static_cast<uint8_t>(hb.ping_counter >> (56 - 8 * i));
  ping.deadline = Clock::now() + c.timings.ping_timeout;
  hb.pending = ping;
  if (c.broken) return fail("WebSocket ping failed: the connection is closed");
  websocket::ping_data payload(reinterpret_cast<const char*>(ping.payload.data()), ping.payload.size());
  bool done = false;
  beast::error_code result;
  c.stream->ping(payload, [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, ping.deadline)) {
    c.abort(done);
    return fail(liveness_error(LivenessKind::HeartbeatTimeout));
  }
  // A ping cut short by the peer's close is not a failure of its own: the
  // read reports the close.
  if (result && !(c.close_seen || (result == asio::error::operation_aborted && !c.broken)))
    return fail(client_error("WebSocket ping failed", result));
  return {};
}

Status flush_websocket_replies(WebSocketConnection& connection) {
  // The client writes its pong and close replies as part of the read that
  // received the peer's frame; run whatever of that is ready, bounded like a
  // flush.
  Impl& c = connection.impl();
  Instant deadline = c.heartbeat.pending ? c.heartbeat.pending->deadline : Clock::now() + c.timings.flush_timeout;
  if (Clock::now() >= deadline) return fail(liveness_error(LivenessKind::WriteTimeout));
  c.ioc->poll();
  return {};
}

// ---- receiving ----

namespace {

// One step of the heartbeat reader: a frame, or nothing when `stop_at` came
// or `interrupted` answered true first.
Result<std::optional<WebSocketFrame>> read_frame_until(WebSocketConnection& connection, Instant stop_at,
                                                       const std::function<bool()>& interrupted) {
  Impl& c = connection.impl();
  auto& hb = c.heartbeat;
  for (;;) {
    Instant now = Clock::now();
    if (now >= stop_at || (interrupted && interrupted())) return std::optional<WebSocketFrame>();
    Instant timer = hb.pending ? hb.pending->deadline : hb.next_due;
    if (now >= timer) {
      if (hb.pending) return fail(liveness_error(LivenessKind::HeartbeatTimeout));
      if (auto s = send_websocket_ping(connection); !s) return fail(s.error());
      continue;
    }
    if (!c.events.empty()) {
      Event event = std::move(c.events.front());
      c.events.pop_front();
      if (event.error) return fail(std::move(*event.error));
      WebSocketFrame frame = std::move(*event.frame);
      switch (frame.kind) {
        case WebSocketFrame::Kind::Ping:
        case WebSocketFrame::Kind::Close:
          if (auto s = flush_websocket_replies(connection); !s) return fail(s.error());
          break;
        case WebSocketFrame::Kind::Pong:
          if (hb.pending && frame.data.size() == 8 &&
              std::equal(frame.data.begin(), frame.data.end(), hb.pending->payload.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
            hb.pending.reset();
            hb.next_due = Clock::now() + c.timings.heartbeat_interval;
          }
          break;
        default:
          break;
      }
      return std::optional<WebSocketFrame>(std::move(frame));
    }
    if (c.read_finished) return std::optional<WebSocketFrame>(WebSocketFrame{});  // the end, again
    c.ensure_read();
    c.ioc->run_one_until(std::min(timer, stop_at));
  }
}

bool is_control(const WebSocketFrame& frame) {
  return frame.kind == WebSocketFrame::Kind::Ping || frame.kind == WebSocketFrame::Kind::Pong;
}

}  // namespace

Result<WebSocketFrame> read_websocket_frame(WebSocketConnection& connection) {
  auto frame = read_frame_until(connection, Instant::max(), nullptr);
  if (!frame) return fail(frame.error());
  return std::move(**frame);
}

Result<WebSocketMessage> receive_websocket_message(WebSocketConnection& connection) {
  for (;;) {
    auto frame = read_websocket_frame(connection);
    if (!frame) return fail(frame.error());
    if (is_control(*frame)) continue;
    WebSocketMessage message;
    switch (frame->kind) {
      case WebSocketFrame::Kind::Text:
        message.kind = WebSocketMessage::Kind::Text;
        message.text = std::move(frame->data);
        break;
      case WebSocketFrame::Kind::Binary: message.kind = WebSocketMessage::Kind::Binary; break;
      case WebSocketFrame::Kind::Close:
        message.kind = WebSocketMessage::Kind::Close;
        message.close_code = frame->close_code;
        message.close_reason = std::move(frame->data);
        break;
      default: message.kind = WebSocketMessage::Kind::End; break;
    }
    return message;
  }
}

Status check_websocket_liveness(WebSocketConnection& connection) {
  auto& hb = connection.heartbeat();
  if (!hb.pending)
    if (auto s = send_websocket_ping(connection); !s) return s;
  for (;;) {
    auto frame = read_websocket_frame(connection);
    if (!frame) return fail(frame.error());
    if (!hb.pending) return {};
    switch (frame->kind) {
      case WebSocketFrame::Kind::Ping:
      case WebSocketFrame::Kind::Pong: continue;
      case WebSocketFrame::Kind::Close:
      case WebSocketFrame::Kind::End: return fail(liveness_error(LivenessKind::Disconnected));
      default: return fail(liveness_error(LivenessKind::UnexpectedData));
    }
  }
}

Status close_websocket(WebSocketConnection& connection) {
  Impl& c = connection.impl();
  if (c.broken || c.read_finished || c.close_seen) {
    // The peer closed first or the connection is gone: nothing to say.
    c.broken = true;
    c.stream->close_socket();
    return {};
  }
  // The client sends the close frame and then waits for the peer's close in
  // one operation; bound the whole exchange by the wait for the peer.
  bool done = false;
  beast::error_code result;
  c.stream->close([&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  Instant deadline = Clock::now() + c.timings.close_wait;
  bool finished = c.run_until(done, deadline);
  c.abort(done);
  if (finished && result && result != websocket::error::closed && result != asio::error::eof &&
      result != asio::error::operation_aborted && result != asio::ssl::error::stream_truncated)
    return fail(client_error("WebSocket close failed", result));
  return {};
}

// ---- parking ----

Instant idle_deadline(Instant now, Instant opened_at, const WebSocketTimings& timings) {
  return std::min(now + timings.idle_limit, opened_at + timings.max_age);
}

struct ParkedConnection::Shared {
  std::shared_ptr<asio::io_context> ioc;
  std::atomic<bool> wake{false};
  std::atomic<bool> discard{false};
  Instant parked;
  std::optional<Result<std::unique_ptr<WebSocketConnection>>> outcome;
  std::thread reader;

  void signal(std::atomic<bool>& flag) {
    flag = true;
    asio::post(*ioc, [] {});  // ends the reader's current wait
  }
};

namespace {

Result<std::unique_ptr<WebSocketConnection>> idle_reader(std::unique_ptr<WebSocketConnection> connection,
                                                        ParkedConnection::Shared& shared) {
  Instant deadline = idle_deadline(shared.parked, connection->opened_at(), connection->timings());
  auto interrupted = [&shared] { return shared.wake.load() || shared.discard.load(); };
  for (;;) {
    if (Clock::now() >= deadline) {
      if (auto s = close_websocket(*connection); !s) return fail(s.error());
      return fail(liveness_error(LivenessKind::Expired));
    }
    if (shared.wake) {
      if (auto s = check_websocket_liveness(*connection); !s) return fail(s.error());
      return connection;
    }
    if (shared.discard) {
      (void)close_websocket(*connection);
      return fail(liveness_error(LivenessKind::Disconnected));
    }
    auto frame = read_frame_until(*connection, deadline, interrupted);
    if (!frame) return fail(frame.error());
    if (!*frame || is_control(**frame)) continue;
    switch ((*frame)->kind) {
      case WebSocketFrame::Kind::Close:
      case WebSocketFrame::Kind::End: return fail(liveness_error(LivenessKind::Disconnected));
      default: return fail(liveness_error(LivenessKind::UnexpectedData));
    }
  }
}

}  // namespace

ParkedConnection park_websocket_connection(std::unique_ptr<WebSocketConnection> connection) {
  auto shared = std::make_shared<ParkedConnection::Shared>();
  shared->ioc = connection->impl().ioc;
  shared->parked = Clock::now();
  auto* raw = shared.get();
  shared->reader = std::thread([raw, conn = std::move(connection)]() mutable {
    raw->outcome = idle_reader(std::move(conn), *raw);
  });
  return ParkedConnection(std::move(shared));
}

ParkedConnection::ParkedConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
ParkedConnection::ParkedConnection(ParkedConnection&&) noexcept = default;
ParkedConnection& ParkedConnection::operator=(ParkedConnection&& other) noexcept {
  if (this != &other) {
    ParkedConnection dropped(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ParkedConnection::~ParkedConnection() {
  if (shared_ && shared_->reader.joinable()) {
    shared_->signal(shared_->discard);
    shared_->reader.join();
  }
}

Instant ParkedConnection::parked_at() const { return shared_->parked; }

Result<std::unique_ptr<WebSocketConnection>> ParkedConnection::take_back() {
  if (!shared_) return fail("WebSocket connection was already taken back");
  if (shared_->reader.joinable()) {
    shared_->signal(shared_->wake);
    shared_->reader.join();
  }
  auto outcome = std::move(*shared_->outcome);
  shared_.reset();
  return outcome;
}

}  // namespace lumolib::ws
