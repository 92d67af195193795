// HTTP/1.1 over a connection that a thread of its own serves by hand: every
// wait ends at a deadline on the clock, whatever the peer sends or fails to
// send, and Beast only parses and formats.
//
// The reads work on any byte stream with
//   error_code read_some(char* data, std::size_t size, std::size_t& got, Clock::time_point deadline)
// (`got` is 0 at the end of the stream) and, for answers,
//   error_code write_all(std::string_view data, Clock::time_point deadline).
//
// It brings Beast along: include it in .cpp files only.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"

namespace wendro::http_stream {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

inline error_code errno_code(int error_number) { return error_code(error_number, boost::system::system_category()); }

// Waits until `fd` is ready for `events` or the deadline passes. An error or
// hang-up shows in the read or write that follows.
inline error_code wait_socket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return boost::beast::error::timeout;
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return errno_code(errno);
  }
}

// A plain socket used without blocking. It does not own the descriptor.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  error_code wait(short events, Clock::time_point deadline) const { return wait_socket(fd_, events, deadline); }

  // Waits for bytes, then takes what has come.
  error_code read_some(char* data, std::size_t size, std::size_t& got, Clock::time_point deadline) const {
    for (;;) {
      if (auto ec = wait(POLLIN, deadline)) return ec;
      ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n >= 0) {
        got = static_cast<std::size_t>(n);
        return {};
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return errno_code(errno);
    }
  }

  error_code write_all(std::string_view data, Clock::time_point deadline) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno_code(errno);
      if (auto ec = wait(POLLOUT, deadline)) return ec;
    }
    return {};
  }

 private:
  int fd_;
};

// Feeds the parser from `buffer` and then the stream until `done` holds or
// the deadline passes. Bytes read past the message stay in `buffer` for the
// next one.
template <typename Stream, typename Parser, typename Done>
error_code read_until(Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, Clock::time_point deadline,
                      Done done) {
  namespace http = boost::beast::http;
  constexpr std::size_t kReadChunk = 64 * 1024;
  for (;;) {
    while (buffer.size() > 0 && !done()) {
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return ec;
      if (used == 0) break;
    }
    if (done()) return {};
    auto space = buffer.prepare(kReadChunk);
    std::size_t got = 0;
    if (auto ec = stream.read_some(static_cast<char*>(space.data()), space.size(), got, deadline)) return ec;
    if (got == 0) return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    buffer.commit(got);
  }
}

// Hands bytes read ahead between a text and a parse buffer: `refill` moves
// `text` behind what the buffer holds, `set_aside` moves what the buffer
// still holds into `text`.
inline void refill(boost::beast::flat_buffer& buffer, std::string& text) {
  auto space = buffer.prepare(text.size());
  std::copy(text.begin(), text.end(), static_cast<char*>(space.data()));
  buffer.commit(text.size());
  text.clear();
}

inline void set_aside(boost::beast::flat_buffer& buffer, std::string& text) {
  text.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  buffer.consume(buffer.size());
}

template <typename Stream, typename Body, typename Fields>
error_code write_response(Stream& stream, const boost::beast::http::response<Body, Fields>& response,
                          Clock::time_point deadline) {
  std::ostringstream text;
  text << response;
  return stream.write_all(text.str(), deadline);
}

// An address as it is written in a URL: IPv6 in brackets.
inline std::string address_text(const boost::asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  return address_text(endpoint.address()) + ":" + std::to_string(endpoint.port());
}

// 127.0.0.0/8, or exactly ::1.
inline bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Opens `acceptor` on `endpoint` and listens; with `reuse_address` the port
// of a server that just ended can be taken again at once. A failure names
// the system's error and its number, under "Failed to listen on <where>".
inline Status listen_on(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& endpoint,
                        bool reuse_address, const std::string& where) {
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec && reuse_address) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail(Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
                    .context("Failed to listen on " + where));
  return {};
}

}  // namespace wendro::http_stream
