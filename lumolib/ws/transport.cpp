/*
 * Opens, drives, checks, parks and closes client WebSocket connections behind blocking calls. Each
 * call starts asynchronous operations and runs the connection's io_context itself, so between
 * calls nothing progresses unless the connection is parked. Reads and control callbacks append to
 * one event queue, which read_frame_until empties while it also keeps the heartbeat; the message,
 * liveness and parking code builds on that function. Parking hands the connection to a thread of
 * its own, and take_back joins that thread before the caller uses the connection again. Once a
 * connection is marked broken, sends and pings on it are refused.
 */
#include "lumolib/ws/transport.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "lumolib/http/proxy.hpp"
#include "lumolib/ws/connection.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::ws {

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
  // Reached only by a value outside the enumerators. With no default label, the compiler can still
  // warn when a new kind is not handled above.
  return "WebSocket liveness error";
}

Error liveness_error(LivenessKind kind) {
  // The kind travels as a detail beside the text, so liveness_kind can recover it without
  // comparing messages.
  return Error(std::string(liveness_message(kind))).with_detail(WebSocketLivenessError(kind));
}

// Gives nothing for an error without the liveness detail, such as one made by client_error.
std::optional<LivenessKind> liveness_kind(const Error& error) {
  if (auto* d = error.find_detail<WebSocketLivenessError>()) return d->kind;
  return std::nullopt;
}

Error client_error(std::string_view what, const beast::error_code& ec) {
  // The system's message is the root error and `what` is the context put around it.
  return Error(ec.message()).context(std::string(what));
}

using Impl = WebSocketConnection::Impl;

// The stream is null when opening failed before one was made, and then there is nothing to wind
// down. Otherwise the socket is closed first, so that pending operations end with an error.
Impl::~Impl() {
  if (stream) {
    stream->close_socket();
    // Let aborted operations finish before the stream goes away.
    guard.reset();
    // restart clears a stopped state, in which run_for would return at once. With the guard gone,
    // run_for returns as soon as no work is left, and after two seconds at the latest.
    ioc->restart();
    ioc->run_for(std::chrono::seconds(2));
    stream.reset();
  }
}

// Runs handlers on the calling thread until one of them sets `done`. False means that the deadline
// came or all calls were ended; the operation is then still pending, and the caller must cancel it
// before its captured locals go away.
bool Impl::run_until(const bool& done, Instant deadline) {
  // The end of every call (a process that ends) ends the operation too, as
  // its deadline would: opening, writing and closing wait for no peer then.
  const std::stop_token ended = http::calls_ended();
  // The stop request comes from another thread, while this one may be asleep in run_one_until. The
  // empty handler gives it something to run, so the loop comes round and sees the request.
  std::stop_callback wake(ended, [context = ioc] { asio::post(*context, [] {}); });
  while (!done) {
    if (Clock::now() >= deadline || ended.stop_requested()) return false;
    ioc->run_one_until(deadline);
  }
  return true;
}

void Impl::abort(const bool& done) {
  // Set before the socket closes, so that on_read takes the aborted read that follows for an end
  // of the connection and not for a read error.
  broken = true;
  stream->close_socket();
  auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!done && Clock::now() < give_up) ioc->run_one_until(give_up);
}

void Impl::push_close() {
  // Both the control callback and the end of the read come here for the same close; the flag lets
  // only the first add an event.
  if (close_seen) return;
  close_seen = true;
  auto why = stream->reason();
  WebSocketFrame frame;
  frame.kind = WebSocketFrame::Kind::Close;
  frame.close_code = static_cast<uint16_t>(why.code);
  frame.data = std::string(why.reason.data(), why.reason.size());
  events.push_back({std::move(frame), std::nullopt});
}

void Impl::ensure_read() {
  // Beast allows one outstanding read at a time. A read left pending when a caller's wait ends
  // stays in force, and its message is queued for the next call.
  if (read_pending || read_finished) return;
  read_pending = true;
  stream->read(buffer, [this](beast::error_code ec, std::size_t) { on_read(ec); });
}

void Impl::on_read(beast::error_code ec) {
  read_pending = false;
  if (!ec) {
    WebSocketFrame frame;
    frame.kind = stream->got_text() ? WebSocketFrame::Kind::Text : WebSocketFrame::Kind::Binary;
    frame.data = beast::buffers_to_string(buffer.data());
    // Empties the buffer for the next message; otherwise that one would be appended to this one's
    // bytes.
    buffer.consume(buffer.size());
    events.push_back({std::move(frame), std::nullopt});
    return;
  }
  // Any error is final: ensure_read starts no further read, and once the queue is empty
  // read_frame_until reports the end each time.
  read_finished = true;
  if (ec == websocket::error::closed) {
    push_close();
  } else if (close_seen) {
    // The teardown after the peer's close: already reported.
  } else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
             ec == asio::ssl::error::stream_truncated || (broken && ec == asio::error::operation_aborted)) {
    // A connection that drops without a close frame is an end, not an error. An aborted read
    // counts as one only after abort has set `broken`.
    events.push_back({WebSocketFrame{}, std::nullopt});
  } else {
    events.push_back({std::nullopt, client_error("WebSocket read failed", ec)});
  }
}

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::~WebSocketConnection() = default;
Instant WebSocketConnection::opened_at() const { return impl_->opened; }
const WebSocketTimings& WebSocketConnection::timings() const { return impl_->timings; }
WebSocketHeartbeat& WebSocketConnection::heartbeat() { return impl_->heartbeat; }

namespace {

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
  // The lookup wants an IPv6 address bare, so [::1] becomes ::1; open_websocket puts the brackets
  // back for the Host header.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (out.host.empty()) return fail("invalid WebSocket address: no host");
  out.port = parsed->has_port() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

// The addresses of the URL's host, within the deadline.
Result<tcp::resolver::results_type> resolve(Impl& c, const ParsedUrl& parsed, Instant deadline) {
  tcp::resolver resolver(*c.ioc);
  bool done = false;
  beast::error_code result;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(parsed.host, parsed.port, [&](beast::error_code ec, tcp::resolver::results_type r) {
    done = true;
    result = ec;
    endpoints = std::move(r);
  });
  if (!c.run_until(done, deadline)) {
    // The handler refers to locals of this function, so the cancelled lookup has to complete
    // before they go out of scope.
    resolver.cancel();
    while (!done) c.ioc->run_one();
    return fail(fmt::format("WebSocket name lookup for {} timed out", parsed.host));
  }
  if (result) return fail(client_error(fmt::format("WebSocket name lookup for {} failed", parsed.host), result));
  return endpoints;
}

}  // namespace

// The steps run in order: parse, tunnel or name lookup, then the opener for the scheme. An early
// return destroys the Impl, whose destructor closes whatever stream exists by then.
Result<std::unique_ptr<WebSocketConnection>> open_websocket(std::string_view url, const OpenOptions& options) {
  auto parsed = parse_ws_url(url);
  if (!parsed) return fail(parsed.error());
  auto impl = std::make_unique<Impl>();
  Impl& c = *impl;
  c.timings = options.timings;
  // One deadline for the whole opening: time spent on the tunnel or the lookup is taken from what
  // the opener has left.
  Instant deadline = Clock::now() + options.timings.connect_timeout;

  Target target{.host = parsed->host, .host_header = {}, .path = parsed->target, .endpoints = {}, .tunnel = {}};
  // The Host header takes an IPv6 address in brackets and names the port only when it differs from
  // the scheme's default: ::1 on port 8080 becomes [::1]:8080.
  target.host_header = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  bool default_port = parsed->port == (parsed->tls ? "443" : "80");
  if (!default_port) target.host_header += ":" + parsed->port;

  // Through the proxy the environment names, as the HTTP client's requests go.
  auto tunnel = http::open_tunnel(parsed->tls ? "https" : "http", parsed->host, parsed->port,
                                  options.timings.connect_timeout);
  if (!tunnel)
    return fail(http::to_error(tunnel.error()).context(fmt::format("WebSocket connection to {} failed", parsed->host)));
  // With a tunnel no address is looked up here, and connect_socket leaves `endpoints` unread. The
  // shared holder closes the descriptor if the opener fails before a socket has taken it over.
  if (*tunnel) target.tunnel = std::make_shared<wendro::files::UniqueFd>(**tunnel);
  else if (auto resolved = resolve(c, *parsed, deadline); !resolved) return fail(resolved.error());
  else target.endpoints = std::move(*resolved);

  auto open = parsed->tls ? open_tls_stream : open_plain_stream;
  if (auto s = open(c, target, options, deadline); !s) return fail(s.error());

  // Capturing c by reference holds after the return, because the Impl stays at its place on the
  // heap when the unique_ptr to it is moved.
  c.stream->set_control([&c](WebSocketFrame::Kind kind, std::string_view payload) {
    if (kind == WebSocketFrame::Kind::Close) {
      // Reported at once: the read itself ends only after the teardown.
      c.push_close();
      return;
    }
    WebSocketFrame frame;
    frame.kind = kind;
    frame.data = std::string(payload);
    c.events.push_back({std::move(frame), std::nullopt});
  });
  // The age limit in idle_deadline counts from here, after the upgrade, not from the start of the
  // connect.
  c.opened = Clock::now();
  c.heartbeat.next_due = options.first_heartbeat.value_or(c.opened + c.timings.heartbeat_interval);
  return std::make_unique<WebSocketConnection>(std::move(impl));
}

// ---- sending ----

Status websocket_send_with_timeout(WebSocketConnection& connection, std::string_view message) {
  Impl& c = connection.impl();
  Instant deadline = Clock::now() + c.timings.write_timeout;
  // Checked before any write, since an aborted stream has a closed socket and may have stopped in
  // the middle of a frame.
  if (c.broken) return fail("WebSocket send failed: the connection is closed");
  // A message is a request to the peer: none goes out once sending has
  // ended, on a connection opened before or since.
  if (http::sending_ended().stop_requested())
    return fail(std::string("WebSocket request not sent: ") + http::kSendingEndedText);
  bool done = false;
  beast::error_code result;
  // A read may be pending meanwhile, which Beast permits beside one write; frames it delivers
  // during the send wait in the event queue.
  c.stream->write_text(message, [&](beast::error_code ec, std::size_t) {
    done = true;
    result = ec;
  });
  if (!c.run_until(done, deadline)) {
    // A message may be half written by now, and nothing could follow it on the wire, so the
    // connection is given up. The same path is taken when all calls are ended.
    c.abort(done);
    return fail(liveness_error(LivenessKind::WriteTimeout));
  }
  if (result) return fail(client_error("WebSocket send failed", result));
  return {};
}

Status send_websocket_ping(WebSocketConnection& connection) {
  Impl& c = connection.impl();
  auto& hb = c.heartbeat;
  // Each ping gets a new number, so a late pong for an earlier one does not match the pending
  // ping.
  hb.ping_counter += 1;
  WebSocketHeartbeat::PendingPing ping;
  // The counter is written with its highest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 0; i < 8; ++i) ping.payload[i] = static_cast<uint8_t>(hb.ping_counter >> (56 - 8 * i));
  ping.deadline = Clock::now() + c.timings.ping_timeout;
  // Recorded before the write, so that the deadline covers the sending as well as the wait for the
  // pong.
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
  // While a ping is pending, its deadline is the limit, so answering the peer does not extend the
  // heartbeat.
  Instant deadline = c.heartbeat.pending ? c.heartbeat.pending->deadline : Clock::now() + c.timings.flush_timeout;
  if (Clock::now() >= deadline) return fail(liveness_error(LivenessKind::WriteTimeout));
  // poll runs only the handlers that are ready now and does not wait for the network.
  c.ioc->poll();
  return {};
}

// ---- receiving ----

namespace {

// One step of the heartbeat reader: a frame, or nothing when `stop_at` came
// or `interrupted` answered true first.
Result<std::optional<WebSocketFrame>> read_frame_until(WebSocketConnection& connection, Instant stop_at,
                                                       const std::function<bool()>& interrupted) {
  // The thread waits on the peer for its next frame.
  wendro::blocking_wait::Scope waiting;
  Impl& c = connection.impl();
  auto& hb = c.heartbeat;
  for (;;) {
    Instant now = Clock::now();
    // Tested before the queue, so a frame that has already arrived stays there for the next call
    // when the wait is cut short.
    if (now >= stop_at || (interrupted && interrupted())) return std::optional<WebSocketFrame>();
    // One timer with two meanings: with a ping out, the time its pong is due; otherwise, the time
    // to send the next ping.
    Instant timer = hb.pending ? hb.pending->deadline : hb.next_due;
    if (now >= timer) {
      if (hb.pending) return fail(liveness_error(LivenessKind::HeartbeatTimeout));
      if (auto s = send_websocket_ping(connection); !s) return fail(s.error());
      // The ping is pending now, so the loop goes round to take its deadline as the new timer.
      continue;
    }
    // The queue goes before read_finished, so messages received ahead of the end are still
    // delivered, in order.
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
          // Only a pong that repeats all eight payload bytes ends the wait. Any other is handed on
          // as a frame and leaves the ping pending.
          if (hb.pending && frame.data.size() == 8 &&
              std::equal(frame.data.begin(), frame.data.end(), hb.pending->payload.begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; })) {
            hb.pending.reset();
            // The interval starts at the moment the pong is handled, not when the ping was sent.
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
    // Sleeps until a handler runs, the timer is due or stop_at comes, whichever is first. The loop
    // then checks everything again, since the handler may have been an empty one posted to wake
    // it.
    c.ioc->run_one_until(std::min(timer, stop_at));
  }
}

// Close is left out because the callers skip what this accepts, and a close has to reach them.
bool is_control(const WebSocketFrame& frame) {
  return frame.kind == WebSocketFrame::Kind::Ping || frame.kind == WebSocketFrame::Kind::Pong;
}

}  // namespace

Result<WebSocketFrame> read_websocket_frame(WebSocketConnection& connection) {
  auto frame = read_frame_until(connection, Instant::max(), nullptr);
  if (!frame) return fail(frame.error());
  // The inner optional is filled here: with the latest possible stop_at and no interrupt function,
  // read_frame_until has no reason to return empty.
  return std::move(**frame);
}

namespace {

WebSocketMessage message_of(WebSocketFrame&& frame) {
  WebSocketMessage message;
  switch (frame.kind) {
    case WebSocketFrame::Kind::Text:
      message.kind = WebSocketMessage::Kind::Text;
      message.text = std::move(frame.data);
      break;
    // Passes on the kind alone; the bytes of a binary frame are not copied into the message.
    case WebSocketFrame::Kind::Binary: message.kind = WebSocketMessage::Kind::Binary; break;
    case WebSocketFrame::Kind::Close:
      message.kind = WebSocketMessage::Kind::Close;
      message.close_code = frame.close_code;
      message.close_reason = std::move(frame.data);
      break;
    default: message.kind = WebSocketMessage::Kind::End; break;
  }
  return message;
}

}  // namespace

Result<WebSocketMessage> receive_websocket_message(WebSocketConnection& connection) {
  for (;;) {
    auto frame = read_websocket_frame(connection);
    if (!frame) return fail(frame.error());
    // Pings and pongs have already been dealt with in read_frame_until, so there is nothing to
    // hand to the caller.
    if (is_control(*frame)) continue;
    return message_of(std::move(*frame));
  }
}

Result<std::optional<WebSocketMessage>> receive_websocket_message_until(WebSocketConnection& connection,
                                                                        Instant stop_at, std::stop_token stop) {
  // A shared reference to the context, which the stop callbacks copy; they may run on the thread
  // that requests the stop.
  auto ioc = connection.impl().ioc;
  // Ends the connection's current wait, so the request is seen at once; the
  // end of every call (a process that ends) is one too.
  const std::stop_token ended = http::calls_ended();
  std::stop_callback wake(stop, [ioc] { asio::post(*ioc, [] {}); });
  std::stop_callback wake_at_end(ended, [ioc] { asio::post(*ioc, [] {}); });
  std::function<bool()> interrupted = [&stop, &ended] { return stop.stop_requested() || ended.stop_requested(); };
  for (;;) {
    auto frame = read_frame_until(connection, stop_at, interrupted);
    if (!frame) return fail(frame.error());
    if (!*frame) {
      // An empty frame has three causes. Reaching stop_at or the caller's own stop gives an empty
      // result; the end of all calls gives an error, unless the caller had asked to stop too.
      if (ended.stop_requested() && !stop.stop_requested())
        return fail(http::to_error(http::Error(http::ErrorKind::Cancelled, "WebSocket answer not waited for: every "
                                                                            "call has ended")));
      return std::optional<WebSocketMessage>();
    }
    if (is_control(**frame)) continue;
    return std::optional<WebSocketMessage>(message_of(std::move(**frame)));
  }
}

Status check_websocket_liveness(WebSocketConnection& connection) {
  auto& hb = connection.heartbeat();
  // A ping already on its way serves as the probe; a second one would replace it, and the first
  // pong would no longer match.
  if (!hb.pending)
    if (auto s = send_websocket_ping(connection); !s) return s;
  for (;;) {
    auto frame = read_websocket_frame(connection);
    if (!frame) return fail(frame.error());
    // read_frame_until clears `pending` when the matching pong arrives, so this test comes before
    // the switch, which would treat that pong like any other and read on.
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
  // The wait for the peer's close frame is part of the operation, so close_wait bounds the sending
  // and the answer together.
  Instant deadline = Clock::now() + c.timings.close_wait;
  bool finished = c.run_until(done, deadline);
  // Runs after a clean exchange too: it marks the connection broken and closes the socket, and
  // with `done` already set it does not wait.
  c.abort(done);
  // A peer that just drops the connection in answer to the close counts as closed, and so does a
  // wait that ran out. Other errors are reported.
  if (finished && result && result != websocket::error::closed && result != asio::error::eof &&
      result != asio::error::operation_aborted && result != asio::ssl::error::stream_truncated)
    return fail(client_error("WebSocket close failed", result));
  return {};
}

// ---- parking ----

Instant idle_deadline(Instant now, Instant opened_at, const WebSocketTimings& timings) {
  // The earlier of two limits. With an idle limit of 5 minutes and a maximum age of 60, a
  // connection parked at age 58 expires after 2 minutes, not 5.
  return std::min(now + timings.idle_limit, opened_at + timings.max_age);
}

// Shared by the handle and the reader thread. Only the two flags cross between running threads,
// hence the atomics; `outcome` is written by the reader and read after the join, so it needs no
// lock. The reference to the context lets signal post even after the reader has destroyed the
// connection.
struct ParkedConnection::Shared {
  std::shared_ptr<asio::io_context> ioc;
  std::atomic<bool> wake{false};
  std::atomic<bool> discard{false};
  Instant parked;
  std::optional<Result<std::unique_ptr<WebSocketConnection>>> outcome;
  std::thread reader;

  void signal(std::atomic<bool>& flag) {
    // The flag is set before the post. The other way round, the reader could wake, find no flag
    // and go back to sleep.
    flag = true;
    asio::post(*ioc, [] {});  // ends the reader's current wait
  }
};

namespace {

// Runs on the parking thread and owns the connection until it ends. It returns the connection only
// after a wake and a passed liveness check; each other way out is an error, and the connection is
// destroyed with it.
Result<std::unique_ptr<WebSocketConnection>> idle_reader(std::unique_ptr<WebSocketConnection> connection,
                                                        ParkedConnection::Shared& shared) {
  Instant deadline = idle_deadline(shared.parked, connection->opened_at(), connection->timings());
  auto interrupted = [&shared] { return shared.wake.load() || shared.discard.load(); };
  for (;;) {
    // The deadline is tested first, so a connection past its limit is closed as expired even when
    // a caller has just asked for it back.
    if (Clock::now() >= deadline) {
      if (auto s = close_websocket(*connection); !s) return fail(s.error());
      return fail(liveness_error(LivenessKind::Expired));
    }
    if (shared.wake) {
      // Silence while parked does not show that the peer is still there; the matching pong does.
      if (auto s = check_websocket_liveness(*connection); !s) return fail(s.error());
      return connection;
    }
    if (shared.discard) {
      (void)close_websocket(*connection);
      return fail(liveness_error(LivenessKind::Disconnected));
    }
    auto frame = read_frame_until(*connection, deadline, interrupted);
    if (!frame) return fail(frame.error());
    // An empty result says only that the wait ended. The top of the loop finds out whether the
    // deadline, a wake or a discard was the reason.
    if (!*frame || is_control(**frame)) continue;
    switch ((*frame)->kind) {
      case WebSocketFrame::Kind::Close:
      case WebSocketFrame::Kind::End: return fail(liveness_error(LivenessKind::Disconnected));
      // Data that arrives with no request open could be mistaken for the answer to the next one,
      // so the connection is not reused.
      default: return fail(liveness_error(LivenessKind::UnexpectedData));
    }
  }
}

}  // namespace

ParkedConnection park_websocket_connection(std::unique_ptr<WebSocketConnection> connection) {
  auto shared = std::make_shared<ParkedConnection::Shared>();
  // Taken before the connection moves into the thread, after which this function can no longer
  // reach it.
  shared->ioc = connection->impl().ioc;
  shared->parked = Clock::now();
  // The plain pointer holds because both take_back and the destructor join the reader before they
  // let go of the shared state.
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
    // The old state moves into a local, whose destructor stops and joins the old reader. Simply
    // overwriting shared_ could destroy a thread that is still joinable, which ends the process.
    ParkedConnection dropped(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

ParkedConnection::~ParkedConnection() {
  // A handle that was moved from or taken back has no shared state and does nothing. Otherwise
  // this blocks until the reader has closed its connection and ended.
  if (shared_ && shared_->reader.joinable()) {
    shared_->signal(shared_->discard);
    shared_->reader.join();
  }
}

// Needs a handle that still holds its state; after take_back or a move there is none to read.
Instant ParkedConnection::parked_at() const { return shared_->parked; }

Result<std::unique_ptr<WebSocketConnection>> ParkedConnection::take_back() {
  if (!shared_) return fail("WebSocket connection was already taken back");
  if (shared_->reader.joinable()) {
    // When the reader has already ended, by expiry or a failure, the flag changes nothing and the
    // join returns at once with the stored error.
    shared_->signal(shared_->wake);
    shared_->reader.join();
  }
  auto outcome = std::move(*shared_->outcome);
  // Makes the handle empty, so a second take_back gets the error above and the destructor has
  // nothing to join.
  shared_.reset();
  return outcome;
}

}  // namespace lumolib::ws
