// Opening a ws:// connection: TCP, then the upgrade.
#include "lumolib/ws/stream_of.hpp"

namespace lumolib::ws {

// Hands the stream to `c` before connecting, so the connection owns it even if a step fails; `ws`
// stays valid because only the pointer moves. One deadline covers both steps.
wendro::Status open_plain_stream(WebSocketConnection::Impl& c, const Target& target, const OpenOptions& options,
                                 Instant deadline) {
  auto stream = std::make_unique<StreamOf<beast::tcp_stream>>(*c.ioc);
  auto& ws = stream->ws;
  c.stream = std::move(stream);
  if (auto s = connect_socket(c, beast::get_lowest_layer(ws).socket(), target, deadline); !s) return s;
  return upgrade(c, ws, target, options, deadline);
}

}  // namespace lumolib::ws
