/*
 * Puts one virtual interface over WebSocket streams whose next layers differ, and brings a new
 * connection through its TCP connect and HTTP upgrade. connect_socket comes first, and upgrade
 * then runs on the connected stream; both take an absolute deadline. Each operation they start is
 * driven by run_until on the calling thread, so the completion handlers can write to local
 * variables. Failures come back as a Status, and a refused or incomplete upgrade also carries a
 * detail that tells it from a network error.
 */
#pragma once
// The WebSocket client stream over its next layer, and the steps both openers
// share: the TCP connection and the upgrade. Internal to ws/, included only by
// open_plain.cpp and open_tls.cpp, the two places that instantiate the stream.
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "lumolib/ws/connection.hpp"

namespace lumolib::ws {

// Beast's stream is a template over its next layer. This wrapper hides that type, so the sending,
// reading and closing code is written once against Stream.
template <class Next>
struct StreamOf final : Stream {
  template <class... Args>
  explicit StreamOf(Args&&... args) : ws(std::forward<Args>(args)...) {}
  void read(beast::flat_buffer& buffer, IoHandler handler) override { ws.async_read(buffer, std::move(handler)); }
  bool got_text() const override { return ws.got_text(); }
  void write_text(std::string_view text, IoHandler handler) override {
    ws.text(true);
    // asio::buffer only points at the text, so the caller's bytes must stay in place until the
    // handler has run.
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
    // Errors are dropped on purpose: the peer may have gone already, and the aim is only that
    // pending operations on the socket complete with an error.
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  void set_control(ControlHandler handler) override {
    ws.control_callback([handler = std::move(handler)](websocket::frame_type kind, std::string_view payload) {
      handler(kind == websocket::frame_type::close  ? WebSocketFrame::Kind::Close
              : kind == websocket::frame_type::ping ? WebSocketFrame::Kind::Ping
                                                    : WebSocketFrame::Kind::Pong,
              payload);
    });
  }

  websocket::stream<Next> ws;
};

// Connects the TCP socket to the first endpoint that answers, within the deadline.
inline wendro::Status connect_socket(WebSocketConnection::Impl& c, tcp::socket& socket, const Target& target,
                                     Instant deadline) {
  // A tunnel is a descriptor that is already connected, so there is nothing to dial. The socket
  // only adopts it, and assign needs the address family, which getsockname supplies.
  if (target.tunnel) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    beast::error_code ec;
    if (::getsockname(target.tunnel->get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), target.tunnel->get(), ec);
      // Ownership moves only once assign has succeeded. Releasing earlier would leak the
      // descriptor on an error, and not releasing would leave two owners closing it.
      if (!ec) target.tunnel->release();
    } else {
      ec = beast::error_code(errno, boost::system::system_category());
    }
    if (ec) return wendro::fail(client_error(fmt::format("WebSocket connection to {} failed", target.host), ec));
    return {};
  }
  bool done = false;
  beast::error_code result;
  asio::async_connect(socket, target.endpoints, [&](beast::error_code ec, const tcp::endpoint&) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, deadline)) {
    // Closing the socket makes the connect complete with an error. Its handler writes to done and
    // result on this stack frame, so the loop below must see it run before returning.
    beast::error_code ignored;
    socket.close(ignored);
    while (!done) c.ioc->run_one();
    return wendro::fail(fmt::format("WebSocket connection to {} timed out", target.host));
  }
  if (result) return wendro::fail(client_error(fmt::format("WebSocket connection to {} failed", target.host), result));
  return {};
}

// The HTTP upgrade to a WebSocket, with the caller's headers.
template <class Ws>
wendro::Status upgrade(WebSocketConnection::Impl& c, Ws& ws, const Target& target, const OpenOptions& options,
                       Instant deadline) {
  // Beast's own handshake and idle timeouts and its keep-alive pings are switched off; run_until's
  // deadlines and the heartbeat do that work.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                false});
  if (options.read_message_max) ws.read_message_max(*options.read_message_max);
  if (options.write_buffer_bytes) ws.write_buffer_bytes(*options.write_buffer_bytes);
  auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    // set replaces a field of the same name, so a User-Agent among the caller's headers wins over
    // this one.
    req.set(beast::http::field::user_agent, "lumolib");
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  bool done = false;
  beast::error_code result;
  websocket::response_type response;
  ws.async_handshake(response, target.host_header, target.path, [&](beast::error_code ec) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, deadline)) {
    // abort closes the socket through c.stream, so the stream has to be stored there before
    // upgrade is called.
    c.abort(done);
    return wendro::fail("WebSocket upgrade timed out");
  }
  if (result) {
    // The server answered, but not with a switch to WebSocket. With a 401, for instance, the
    // status, headers and body travel in the detail, so the caller can act on them.
    if (result == websocket::error::upgrade_declined) {
      std::vector<std::pair<std::string, std::string>> headers;
      for (const auto& field : response) headers.emplace_back(field.name_string(), field.value());
      auto status = static_cast<uint16_t>(response.result_int());
      return wendro::fail(wendro::Error(fmt::format("WebSocket upgrade refused with status {}", status))
                              .with_detail(WebSocketUpgradeRefused(status, std::move(headers), response.body())));
    }
    // Compares the category, not the single value: any other error of Beast's WebSocket category
    // means the reply was not a valid upgrade, while socket errors belong to other categories and
    // fall through.
    if (result.category() == websocket::make_error_code(websocket::error::bad_sec_accept).category())
      return wendro::fail(client_error("WebSocket upgrade failed", result).with_detail(WebSocketUpgradeIncomplete{}));
    return wendro::fail(client_error("WebSocket upgrade failed", result));
  }
  return {};
}

}  // namespace lumolib::ws
