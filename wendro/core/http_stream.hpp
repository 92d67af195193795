// Helpers the HTTP servers share around the accept loop: the text of an
// answer, addresses as they are written, and the listener.
//
// It brings Beast along: include it in .cpp files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "wendro/core/result.hpp"

namespace wendro::http_stream {

using error_code = boost::system::error_code;

// The answer as the bytes that go on the wire. A text body is appended to
// its head once, into room made for both: a stream would grow its buffer
// by doubling, and hold the old one beside the new as it did (an answer may
// be tens of megabytes).
template <typename Body, typename Fields>
std::string response_text(const boost::beast::http::response<Body, Fields>& response) {
  if constexpr (std::is_same_v<Body, boost::beast::http::string_body>)
    if (!response.chunked()) {
      std::ostringstream head;
      head << response.base();
      std::string text = std::move(head).str();
      text.reserve(text.size() + response.body().size());
      text += response.body();
      return text;
    }
  std::ostringstream text;
  text << response;
  return std::move(text).str();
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
