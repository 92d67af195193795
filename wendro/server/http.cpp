// The loopback HTTP transport: POST / with one JSON-RPC message per body.
//
// Each connection runs on a thread of its own and does its socket work by
// hand (poll, then a non-blocking read or write), so that every wait ends at
// a deadline on the clock, whatever the peer sends or fails to send. Beast
// only parses and formats.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "wendro/core/http_stream.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/server/http.hpp"
#include "wendro/server/rpc.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// How often an idle connection looks whether it should make room.
constexpr auto kIdleCheck = std::chrono::milliseconds(250);

std::string written_address(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

std::string written_form(const tcp::endpoint& endpoint) {
  return written_address(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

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

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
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

bool media_type_is_json(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return beast::iequals(type, "application/json");
}

error_code system_error(int error_number) { return error_code(error_number, boost::system::system_category()); }

// The connections being served, shared by the accept loop and the connection
// threads (which may outlive the loop). When every slot is taken, further
// clients wait in the listen queue; the accept loop then asks one idle
// kept-alive connection to make room, and is woken when a connection ends.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(int capacity) : capacity_(capacity), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ConnectionSlots() {
    if (wake_ >= 0) ::close(wake_);
  }
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  bool full() const { return active_.load() >= capacity_; }
  void take() { active_.fetch_add(1); }
  void give_back() {
    active_.fetch_sub(1);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }
  int wake_fd() const { return wake_; }
  void clear_wake() {
    uint64_t count;
    if (wake_ >= 0) (void)!::read(wake_, &count, sizeof count);
  }

  void ask_for_room() {
    int none = 0;
    room_wanted_.compare_exchange_strong(none, 1);
  }
  void room_made() { room_wanted_.store(0); }
  // Called by an idle connection: true when it is the one to close.
  bool should_make_room() {
    int one = 1;
    return room_wanted_.compare_exchange_strong(one, 0);
  }

 private:
  const int capacity_;
  const int wake_;
  std::atomic<int> active_{0};
  std::atomic<int> room_wanted_{0};
};

class Connection {
 public:
  Connection(int fd, std::shared_ptr<ServerState> server, std::shared_ptr<ClientState> client,
             std::string listen_address, unsigned short port, const HttpLimits& limits,
             std::shared_ptr<ConnectionSlots> slots)
      : fd_(fd),
        server_(std::move(server)),
        client_(std::move(client)),
        listen_address_(std::move(listen_address)),
        port_(port),
        limits_(limits),
        slots_(std::move(slots)) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void serve() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kMaxMessageBytes);
      // A connection may wait idle for its next request; once the request's
      // first byte is in, its head and then its body are due on the clock.
      if (!await_next_request()) return;
      auto ec = read_until(
          parser, Clock::now() + limits_.head, [&] { return parser.is_header_done(); }, kHeaderLimit);
      if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
      if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
      if (ec) {
        if (!parser.got_some() || ec == system_error(ECONNRESET)) return;
        return report_problem("HTTP connection ended with an error: " +
                              (ec == beast::error::timeout ? std::string("timed out reading the request head")
                                                           : ec.message()));
      }
      auto& header = parser.get();
      bool keep_alive = header.keep_alive();
      http::status status = check_header(header);
      if (status != http::status::ok) return refuse(status);
      ec = read_until(parser, Clock::now() + limits_.body, [&] { return parser.is_done(); });
      // Too long, too slow, or not readable whole.
      if (ec) return refuse(http::status::payload_too_large);
      std::string body = parser.release().body();
      auto [code, text] = handle_body(body);
      if (!respond(code, std::move(text), keep_alive) || !keep_alive) return;
    }
  }

 private:
  template <typename Header>
  http::status check_header(const Header& header) const {
    std::string_view target(header.target().data(), header.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/") return http::status::not_found;
    if (header.method() != http::verb::post) return http::status::method_not_allowed;
    // A request may name its host once only: a second Host header could tell
    // a proxy one name and this server another.
    if (header.count(http::field::host) > 1) return http::status::bad_request;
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

  // Waits for the first byte of the connection's next request. False when the
  // idle deadline passes or a waiting client needs this connection's slot.
  bool await_next_request() {
    if (buffer_.size() > 0) return true;
    auto deadline = Clock::now() + limits_.idle;
    for (;;) {
      auto slice = std::min(deadline, Clock::now() + kIdleCheck);
      auto ec = stream_.wait(POLLIN, slice);
      if (!ec) return true;  // readable; a close shows in the read
      if (ec != beast::error::timeout || Clock::now() >= deadline) return false;
      if (slots_->should_make_room()) return false;
    }
  }

  // `limit` bytes or more fail with `header_limit`.
  template <typename Parser, typename Done>
  error_code read_until(Parser& parser, Clock::time_point deadline, Done done,
                        size_t limit = std::numeric_limits<size_t>::max()) {
    return http_stream::read_until(stream_, buffer_, parser, deadline, done, limit);
  }

  // Answers and closes without reading the rest of the request. The unread
  // bytes are drained for a moment so that the peer sees the answer rather
  // than a reset connection.
  void refuse(http::status status) {
    if (!respond(status, "", false)) return;
    ::shutdown(fd_, SHUT_WR);
    http_stream::drain(stream_, Clock::now() + std::chrono::seconds(2), 2 * kMaxMessageBytes);
  }

  bool respond(http::status status, std::string body, bool keep_alive) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keep_alive);
    response.body() = std::move(body);
    response.prepare_payload();
    if (auto ec = http_stream::write_response(stream_, response, Clock::now() + limits_.write)) {
      report_problem("HTTP connection ended with an error: " +
                     (ec == beast::error::timeout ? std::string("timed out writing the response") : ec.message()));
      return false;
    }
    return true;
  }

  const int fd_;
  const http_stream::SocketStream stream_{fd_};
  beast::flat_buffer buffer_;  // read but not yet parsed; may hold the start of the next request
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ClientState> client_;
  const std::string listen_address_;
  const unsigned short port_;
  const HttpLimits limits_;
  std::shared_ptr<ConnectionSlots> slots_;
};

bool transient_accept_error(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case EINTR:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EAGAIN:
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

Status serve_http(const std::string& address, const std::shared_ptr<ServerState>& server,
                  const std::function<void(const std::string&)>& on_listening, const HttpLimits& limits) {
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return fail(endpoint.error());
  if (!is_loopback(endpoint->address()))
    return fail(written_form(*endpoint) +
                " is not a loopback address: the HTTP server has no authentication, so it only listens on 127.0.0.1 or [::1]");
  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (auto listening = http_stream::listen_on(acceptor, *endpoint, true, written_form(*endpoint)); !listening)
    return listening;
  error_code ec;
  const tcp::endpoint bound = acceptor.local_endpoint();
  if (on_listening) on_listening(written_form(bound));
  const std::string listen_address = written_address(bound.address());

  auto client = std::make_shared<ClientState>();
  auto slots = std::make_shared<ConnectionSlots>(limits.max_connections);
  for (;;) {
    if (slots->full()) {
      // Leave new clients in the listen queue until a slot is free; when one
      // is waiting, an idle connection gives its slot up.
      pollfd queued{acceptor.native_handle(), POLLIN, 0};
      if (::poll(&queued, 1, 0) > 0) slots->ask_for_room();
      pollfd fds[2] = {{server->stop.fd(), POLLIN, 0}, {slots->wake_fd(), POLLIN, 0}};
      if (::poll(fds, 2, 100) > 0 && fds[0].revents) break;
      slots->clear_wake();
      continue;
    }
    slots->room_made();
    pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {server->stop.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error(errno_text(errno)).context("Failed to accept a connection"));
    }
    if (fds[1].revents) break;
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      if (transient_accept_error(ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return fail(Error(ec.message()).context("Failed to accept a connection"));
    }
    int fd = socket.release(ec);
    if (ec) continue;
    slots->take();
    try {
      std::thread([fd, server, client, listen_address, port = bound.port(), limits, slots] {
        Connection(fd, server, client, listen_address, port, limits, slots).serve();
        slots->give_back();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the client sees the connection close.
      ::close(fd);
      slots->give_back();
    }
  }
  return {};
}

}  // namespace wendro::server
