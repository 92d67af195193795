// The loopback HTTP transport: POST / with one JSON-RPC message per body.
//
// Connections wait for their next request in the shared accept loop's
// waiting room, which also reads the body of a request that passes the
// checks and writes the refusals its head, or a failed body, decides; a
// request that is in is served on a thread of its own, and its answer goes
// back to the room, which writes it. Every wait ends at a deadline on the
// clock, whatever the peer sends or fails to send, or fails to read. Beast
// only parses and formats.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/http_intake.hpp"
#include "wendro/core/http_stream.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/server/http.hpp"
#include "wendro/server/rpc.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// Room for the bodies of requests being read or served at once: four of the
// largest, a room of 16 MiB kept for small bodies (an event, a call, a
// tool's output) and one of 8 MiB for short ones whose bytes are all there.
constexpr size_t kSmallRoom = 16 * 1024 * 1024;
constexpr size_t kExpressRoom = 8 * 1024 * 1024;
constexpr size_t kBodyBudget = 4 * (kHeaderLimit + kMaxMessageBytes) + kSmallRoom + kExpressRoom;
// What serving the requests holds beside their bodies, by their counts
// (core/request_slots.hpp: fifteen times a body's length, and more for its
// values): 128 MiB, of which 48 MiB for small requests (a body of up to a
// megabyte, whatever it holds). A request counted at 64 KiB or less (an
// event of up to about 3 KB: `initialize`, `server.version`, a short tool
// call) never waits for it. One counted at more than the 80 MiB left (an
// event of over 5.3 MiB) is served alone, beside small ones. Requests that
// wait on a model hold 160 MiB of their own by what they keep while they
// wait (core/request_slots.hpp): the 256 waits the server allows of tool
// calls of up to about 4 KB each, or about 40 of 100 KB; a wait past it is
// refused as one past the 256 is, but for a wait alone there, which is
// never refused (a call of 10 MiB keeps about 66 MB).
constexpr ServiceRoom kService = [] {
  ServiceRoom room = service_room(128 * 1024 * 1024, 48 * 1024 * 1024);
  room.waits = 160 * 1024 * 1024;
  return room;
}();

// The answers to a body within the limit that did not come in: too slow, no
// room for it in time, or its connection given to another at the limit.
constexpr std::string_view kTooSlow = R"({"error":"The request body took too long to arrive."})";
constexpr std::string_view kNoRoom =
    R"({"error":"The server has no room for the request body now: other bodies hold it. Try again shortly."})";
constexpr std::string_view kGavePlace =
    R"({"error":"The server holds as many connections as it may, and this request brought the least for its time: its connection went to another. Try again shortly."})";

Result<tcp::endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address syntax");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535)
    return fail("invalid socket address syntax");
  return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port_text)));
}

// The address to listen on: loopback only, since the server has no
// authentication.
Result<tcp::endpoint> loopback_endpoint(const std::string& text) {
  auto endpoint = parse_endpoint(text);
  if (!endpoint) return fail(endpoint.error());
  if (!http_stream::is_loopback(endpoint->address()))
    return fail(http_stream::endpoint_text(*endpoint) +
                " is not a loopback address: the HTTP server has no authentication, so it only listens on 127.0.0.1 or [::1]");
  return *endpoint;
}

// Whether a Host value names this server: "localhost" or the listen address,
// with the listen port (which a client may leave out when it is 80). Any
// other name may come from a web page whose DNS name was rebound to this
// address.
bool names_this_server(std::string_view host, std::string_view listen_address, unsigned short port) {
  std::string_view name = host;
  bool port_ok = port == 80;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    name = host.substr(0, colon);
    port_ok = host.substr(colon + 1) == std::to_string(port);
  }
  return port_ok && (beast::iequals(name, "localhost") || beast::iequals(name, listen_address));
}

// A connection's end with an error, said once per burst of the same cause:
// a crowd ends thousands a minute. One that the room closed to make room
// for others says so.
void report_ended(const error_code& ec, const char* timed_out) {
  log::once_per_burst("HTTP connection ended with an error: " + http_intake::ended_why(ec, timed_out), &report_problem);
}

bool media_type_is_json(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(type, "application/json");
}

error_code system_error(int error_number) { return error_code(error_number, boost::system::system_category()); }

class Connection : public http_intake::Connection {
 public:
  Connection(int fd, std::shared_ptr<ServerState> server, std::shared_ptr<ClientState> client,
             std::string listen_address, unsigned short port, const HttpLimits& limits)
      : http_intake::Connection(fd),
        server_(std::move(server)),
        client_(std::move(client)),
        listen_address_(std::move(listen_address)),
        port_(port),
        limits_(limits) {}

  // A request that its head alone refuses is answered in the waiting room;
  // one that passes the checks has its body read there.
  http_intake::Intake head_in(const http_intake::Parser& request) override {
    using http_intake::Intake;
    head_passed_ = false;
    if (auto refusal = head_refusal(request)) {
      if (!refusal->status) return Intake{Intake::Next::answered};
      // A request without a body that the head alone refuses leaves the
      // connection as it was, unless the client asked to close it: its
      // next request is read.
      if (keeps_after_refusal(request, *refusal->status)) {
        respond(*refusal->status, "", true);
        return Intake{Intake::Next::answered, {}, true};
      }
      refuse(*refusal->status);
      return Intake{Intake::Next::answered};
    }
    head_passed_ = true;
    return Intake{Intake::Next::read_body, http_intake::BodyRule{kMaxMessageBytes, limits_.body}};
  }

  // A body that did not come whole (too long, too slow, no room for it in
  // time, or broken off) is refused in the waiting room.
  bool body_failed() override {
    refuse_body(request_error());
    return true;
  }

  // The room has read the request, its body too when the checks passed.
  bool serve() override {
    auto& parser = request();
    // The head is judged again only when `head_in` could not finish.
    if (!std::exchange(head_passed_, false))
      if (auto refusal = head_refusal(parser)) return refusal->status ? refuse(*refusal->status) : false;
    auto ec = request_error();
    bool keep_alive = parser.get().keep_alive();
    if (ec || !parser.is_done()) return refuse_body(ec);
    std::string body = std::move(parser.get().body());
    // A check the stop ends once this client has gone leaves the request
    // unanswered, not answered unchecked: it is counted once, so.
    blocking_wait::ClientScope client([this] { return peer_gone(); });
    auto [code, text] = handle_body(body);
    // The message is done with before its answer is written out.
    std::string().swap(body);
    // The stop ends the requests that wait; a client that went meanwhile
    // gets no answer, and is counted among those the stop says, unless its
    // request was counted as answered without the model's check.
    if (server_->stop.raised() && !client.answered_unchecked() && (client.left_unanswered() || peer_gone()))
      server_->left_unanswered.fetch_add(1);
    respond(code, std::move(text), keep_alive);
    return keep_alive;
  }

  void head_failed(const error_code& ec, bool got_some) override {
    if (!got_some || ec == system_error(ECONNRESET)) return;
    report_ended(ec, "timed out reading the request head");
  }

  void write_failed(const error_code& ec) override { report_ended(ec, "timed out writing the response"); }

 private:
  // An answer the head alone decides: its status, or none to close without
  // one.
  struct Refusal {
    std::optional<http::status> status;
  };

  // Whether the connection stays for a next request after `status`, a
  // refusal from the head: a well-formed HTTP/1.1 head that keeps the
  // connection and sends no body, refused for what it asks (its path,
  // method, host, origin or type), not for how it is framed.
  bool keeps_after_refusal(const http_intake::Parser& parser, http::status status) const {
    if (request_error() || !parser.is_header_done() || http_intake::has_body(parser)) return false;
    const auto& header = parser.get();
    if (header.version() != 11 || !header.keep_alive() || header.method() == http::verb::head) return false;
    // A second Host header makes the request itself suspect.
    return status != http::status::bad_request;
  }

  // What the head alone decides, or none when the body is to be read.
  std::optional<Refusal> head_refusal(const http_intake::Parser& parser) {
    auto ec = request_error();
    if (!parser.is_header_done()) {
      if (ec == http::error::body_limit) return Refusal{http::status::payload_too_large};
      if (ec == http::error::header_limit) return Refusal{http::status::request_header_fields_too_large};
      head_failed(ec, parser.got_some());
      if (http_intake::malformed(ec)) return Refusal{http::status::bad_request};
      return Refusal{};
    }
    // A body whose end cannot be told, or that comes in a coding not read
    // here: nothing after the head is read as a request.
    if (unsigned status = http_intake::refused_coding(ec)) return Refusal{static_cast<http::status>(status)};
    if (http::status status = check_header(parser.get()); status != http::status::ok) return Refusal{status};
    return std::nullopt;
  }

  template <typename Header>
  http::status check_header(const Header& header) const {
    // A request may name its host once only, whatever it asks: a second
    // Host header could tell a proxy one name and this server another.
    if (header.count(http::field::host) > 1) return http::status::bad_request;
    std::string_view target(header.target().data(), header.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/") return http::status::not_found;
    if (header.method() != http::verb::post) return http::status::method_not_allowed;
    // Browsers send Origin; DNS rebinding shows a foreign Host. Neither may
    // reach the hook protocol.
    if (header.find(http::field::origin) != header.end()) return http::status::forbidden;
    auto host = header.find(http::field::host);
    if (host == header.end() ||
        !names_this_server(std::string_view(host->value().data(), host->value().size()), listen_address_, port_))
      return http::status::forbidden;
    auto type = header.find(http::field::content_type);
    if (type == header.end() || !media_type_is_json(std::string_view(type->value().data(), type->value().size())))
      return http::status::unsupported_media_type;
    if (header.has_content_length()) {
      auto length = header.find(http::field::content_length);
      if (length != header.end()) {
        std::string value(length->value());
        if (value.size() > 12 || std::stoull(value) > kMaxMessageBytes) return http::status::payload_too_large;
      }
    }
    return http::status::ok;
  }

  std::pair<http::status, std::string> handle_body(const std::string& body) {
    if (!utf8::valid(body)) return {http::status::bad_request, ""};
    MessageOutcome outcome = read_rpc_message(server_, client_, body);
    switch (outcome.kind) {
      case MessageOutcome::Kind::ignored: return {http::status::bad_request, ""};
      case MessageOutcome::Kind::no_answer: return {http::status::no_content, ""};
      case MessageOutcome::Kind::run: break;
    }
    auto line = outcome.task->run();
    outcome.task.reset();
    if (!line) return {http::status::no_content, ""};
    return {http::status::ok, std::move(*line)};
  }

  // Whether the peer has closed its side of the connection.
  bool peer_gone() const {
    pollfd p{fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Answers and closes without reading the rest of the request. The unread
  // bytes are drained for a moment so that the peer sees the answer rather
  // than a reset connection.
  bool refuse(http::status status, std::string body = "") {
    respond(status, std::move(body), false);
    linger(std::chrono::seconds(2), 2 * kMaxMessageBytes);
    return false;
  }

  // A body that did not come whole: 408 when it came too slowly (past its
  // deadline, or behind its pace while others waited for room), 503 when it
  // found no room in time or gave its connection up at the limit, each
  // saying so; 413 when it is too long or could not be read.
  bool refuse_body(const error_code& ec) {
    if (ec == beast::error::timeout) return refuse(http::status::request_timeout, std::string(kTooSlow));
    http_intake::report_refused(ec, log::enabled(log::Level::info), &report_problem);
    if (http_intake::found_no_room(ec)) return refuse(http::status::service_unavailable, std::string(kNoRoom));
    if (http_intake::gave_place(ec)) return refuse(http::status::service_unavailable, std::string(kGavePlace));
    return refuse(http::status::payload_too_large);
  }

  void respond(http::status status, std::string body, bool keep_alive) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keep_alive);
    response.body() = std::move(body);
    response.prepare_payload();
    send(http_stream::response_text(response));
  }

  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ClientState> client_;
  const std::string listen_address_;
  const unsigned short port_;
  const HttpLimits limits_;
  // `head_in` found this request's head good.
  bool head_passed_ = false;
};

bool transient_accept_error(int error_number) {
  switch (error_number) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

Status serve_http(const std::string& address, const std::shared_ptr<ServerState>& server,
                  const std::function<void(const std::string&)>& on_listening) {
  return serve_http(address, server, on_listening, HttpLimits{});
}

void tune_allocator_for_http() { http_intake::tune_allocator(); }

Status check_http_address(const std::string& address) {
  auto endpoint = loopback_endpoint(address);
  if (!endpoint) return fail(endpoint.error());
  return {};
}

Status serve_http(const std::string& address, const std::shared_ptr<ServerState>& server,
                  const std::function<void(const std::string&)>& on_listening, const HttpLimits& limits) {
  auto endpoint = loopback_endpoint(address);
  if (!endpoint) return fail(endpoint.error());
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (auto listening = http_stream::listen_on(acceptor, *endpoint, true, http_stream::endpoint_text(*endpoint));
      !listening)
    return listening;
  const tcp::endpoint bound = acceptor.local_endpoint();
  if (on_listening) on_listening(http_stream::endpoint_text(bound));
  const std::string listen_address = http_stream::address_text(bound.address());

  auto client = std::make_shared<ClientState>();
  http_intake::Settings settings;
  settings.slots = static_cast<std::size_t>(limits.max_requests);
  settings.waiting = static_cast<std::size_t>(limits.max_waiting);
  settings.idle = limits.idle;
  settings.head = limits.head;
  settings.head_limit = kHeaderLimit;
  settings.declared_body_limit = kMaxMessageBytes;
  settings.write = limits.write;
  settings.body_budget = kBodyBudget;
  settings.small_room = kSmallRoom;
  settings.express_room = kExpressRoom;
  settings.service = kService;
  settings.accept_pause = std::chrono::milliseconds(50);
  settings.closed_at_limit = [](std::size_t connections, std::size_t descriptors) {
    http_intake::report_closed_at_limit(connections, descriptors, log::enabled(log::Level::info), &report_problem);
  };
  return http_intake::serve(
      acceptor.native_handle(), server->stop.fd(), settings,
      [&](int fd) {
        return std::make_unique<Connection>(fd, server, client, listen_address, bound.port(), limits);
      },
      [](int error_number) -> Status {
        if (transient_accept_error(error_number)) return {};
        return fail(Error(std::strerror(error_number)).context("Failed to accept a connection"));
      });
}

}  // namespace wendro::server
