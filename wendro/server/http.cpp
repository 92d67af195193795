// The loopback HTTP transport: POST / with one JSON-RPC message per body.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "wendro/core/utf8.hpp"
#include "wendro/server/rpc.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The HTTP transport has no authentication; these limits keep a local client
// that misbehaves from tying the server up.
constexpr int kMaxConnections = 64;
constexpr auto kHeaderDeadline = std::chrono::seconds(10);
constexpr auto kBodyDeadline = std::chrono::seconds(60);
constexpr auto kIdleDeadline = std::chrono::seconds(120);
constexpr size_t kHeaderLimit = 64 * 1024;

std::string written_form(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

Result<tcp::endpoint> parse_endpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("invalid socket address syntax");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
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

// Reads from the socket until `done` holds, giving up at the deadline.
template <typename Parser, typename Done>
boost::system::error_code read_until(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                     Clock::time_point deadline, Done done) {
  boost::system::error_code ec;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return http::error::partial_message;
    if (buffer.size() == 0) {
      pollfd p{socket.native_handle(), POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (ready == 0) continue;
      if (ready < 0 && errno != EINTR) return boost::system::error_code(errno, boost::system::system_category());
    }
    http::read_some(socket, buffer, parser, ec);
    if (ec) return ec;
  }
  return ec;
}

bool media_type_is_json(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  std::string lower(type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "application/json";
}

class Connection {
 public:
  Connection(tcp::socket socket, std::shared_ptr<ServerState> server, std::shared_ptr<ClientState> client,
             std::string expected_host)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        client_(std::move(client)),
        expected_host_(std::move(expected_host)) {}

  void serve() {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kMaxMessageBytes);
      // The first byte of the next request may take a while on a kept-alive
      // connection; the rest of the header may not.
      auto ec = read_until(socket_, buffer, parser, Clock::now() + kIdleDeadline,
                           [&] { return parser.got_some(); });
      if (!ec) ec = read_until(socket_, buffer, parser, Clock::now() + kHeaderDeadline, [&] { return parser.is_header_done(); });
      if (ec == http::error::body_limit) {
        refuse(http::status::payload_too_large);
        return;
      }
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
            !(ec == http::error::partial_message && !parser.got_some()))
          report_problem("HTTP connection ended with an error: " + ec.message());
        return;
      }
      auto& header = parser.get();
      bool keep_alive = header.keep_alive();
      http::status status = check_header(header);
      if (status != http::status::ok) {
        refuse(status);
        return;
      }
      ec = read_until(socket_, buffer, parser, Clock::now() + kBodyDeadline, [&] { return parser.is_done(); });
      if (ec) {
        // Too long, or not readable whole.
        refuse(http::status::payload_too_large);
        return;
      }
      std::string body = parser.release().body();
      auto [code, text] = handle_body(body);
      if (!respond(code, text, keep_alive) || !keep_alive) return;
    }
  }

 private:
  template <typename Header>
  http::status check_header(const Header& header) const {
    std::string_view target(header.target().data(), header.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    if (path != "/") return http::status::not_found;
    if (header.method() != http::verb::post) return http::status::method_not_allowed;
    // Browsers send Origin; DNS rebinding shows a foreign Host. Neither may
    // reach the hook protocol.
    if (header.find(http::field::origin) != header.end()) return http::status::forbidden;
    auto host = header.find(http::field::host);
    if (host == header.end() || std::string_view(host->value().data(), host->value().size()) != expected_host_)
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

  // Answers and closes without reading the rest of the request. The unread
  // bytes are drained for a moment so that the peer sees the answer rather
  // than a reset connection.
  void refuse(http::status status) {
    if (!respond(status, "", false)) return;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    auto deadline = Clock::now() + std::chrono::seconds(2);
    char sink[65536];
    size_t drained = 0;
    while (Clock::now() < deadline && drained < 2 * kMaxMessageBytes) {
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      size_t n = socket_.read_some(asio::buffer(sink), ec);
      if (ec || n == 0) break;
      drained += n;
    }
  }

  bool respond(http::status status, std::string body, bool keep_alive) {
    http::response<http::string_body> response(status, 11);
    response.set(http::field::content_type, "application/json");
    response.keep_alive(keep_alive);
    response.body() = std::move(body);
    response.prepare_payload();
    boost::system::error_code ec;
    http::write(socket_, response, ec);
    if (ec) {
      report_problem("HTTP connection ended with an error: " + ec.message());
      return false;
    }
    return true;
  }

  tcp::socket socket_;
  std::shared_ptr<ServerState> server_;
  std::shared_ptr<ClientState> client_;
  std::string expected_host_;
};

bool transient_accept_error(const boost::system::error_code& ec) {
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
  auto endpoint = parse_endpoint(address);
  if (!endpoint) return fail(endpoint.error());
  if (!is_loopback(endpoint->address()))
    return fail(written_form(*endpoint) +
                " is not a loopback address: the HTTP server has no authentication, so it only listens on 127.0.0.1 or [::1]");
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
                    .context("Failed to listen on " + written_form(*endpoint)));
  const tcp::endpoint bound = acceptor.local_endpoint();
  const std::string host = written_form(bound);
  if (on_listening) on_listening(host);

  auto client = std::make_shared<ClientState>();
  auto active = std::make_shared<std::atomic<int>>(0);
  for (;;) {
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
    if (active->load() >= kMaxConnections) {
      socket.close(ec);
      continue;
    }
    active->fetch_add(1);
    int fd = socket.release(ec);
    std::thread([fd, protocol = bound.protocol(), server, client, host, active] {
      asio::io_context own;
      tcp::socket s(own);
      boost::system::error_code ec2;
      s.assign(protocol, fd, ec2);
      Connection(std::move(s), server, client, host).serve();
      active->fetch_sub(1);
    }).detach();
  }
  return {};
}

}  // namespace wendro::server
