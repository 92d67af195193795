#pragma once
// A TLS server for "localhost" on a loopback port that answers every request
// (a WebSocket upgrade, say) with one fixed HTTP answer and closes.
#include <atomic>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace wendro::testing {

class TlsRefuser {
 public:
  // `answer` is written whole: status line, headers and body.
  TlsRefuser(const std::string& cert, const std::string& key, std::string answer)
      : answer_(std::move(answer)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stop_) return;
        boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) continue;
        boost::asio::streambuf request;
        boost::asio::read_until(stream, request, "\r\n\r\n", ec);
        boost::asio::write(stream, boost::asio::buffer(answer_), ec);
        stream.shutdown(ec);
      }
    });
  }
  TlsRefuser(const TlsRefuser&) = delete;
  TlsRefuser& operator=(const TlsRefuser&) = delete;
  ~TlsRefuser() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;
  const std::string answer_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wendro::testing
