// Opening a wss:// connection: TCP, TLS with certificate and host name
// verification against the system's roots (and the caller's extra ones), then
// the upgrade.
#include <boost/asio/ssl.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "lumolib/ws/stream_of.hpp"

namespace lumolib::ws {

// Prepares the TLS context and stream completely before any traffic: trust roots, peer
// verification, the host name check and the name to send. Then it connects, shakes hands and
// upgrades, all against one deadline. Context and stream are stored in `c` early, so they outlive
// this call.
wendro::Status open_tls_stream(WebSocketConnection::Impl& c, const Target& target, const OpenOptions& options,
                               Instant deadline) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  c.tls = tls;
  beast::error_code ec;
  tls->set_default_verify_paths(ec);
  if (!options.extra_ca_pem.empty()) tls->add_certificate_authority(asio::buffer(options.extra_ca_pem), ec);
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto stream = std::make_unique<StreamOf<beast::ssl_stream<beast::tcp_stream>>>(*c.ioc, *tls);
  auto& ws = stream->ws;
  c.stream = std::move(stream);
  auto& tls_stream = ws.next_layer();
  tls_stream.set_verify_callback(asio::ssl::host_name_verification(target.host));
  // Sends the host name in the handshake (SNI), so a server with several names can pick the
  // matching certificate.
  if (!SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
    return wendro::fail("WebSocket TLS set-up failed");
  if (auto s = connect_socket(c, beast::get_lowest_layer(ws).socket(), target, deadline); !s) return s;
  bool done = false;
  beast::error_code result;
  // The handler writes to locals by reference, so it must not run after this function returns; the
  // timeout path therefore passes `done` to abort before leaving.
  tls_stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
    done = true;
    result = e;
  });
  if (!c.run_until(done, deadline)) {
    c.abort(done);
    return wendro::fail("WebSocket TLS handshake timed out");
  }
  if (result) return wendro::fail(client_error("WebSocket TLS handshake failed", result));
  return upgrade(c, ws, target, options, deadline);
}

}  // namespace lumolib::ws
