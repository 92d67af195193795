// wss:// verifies the server's certificate and its host name.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "lumolib/ws/transport.hpp"
#include "tests/support/harness.hpp"
#include "wendro/core/files.hpp"
#include "tests/support/children.hpp"
#include "wendro/core/process.hpp"

namespace lumolib::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TLS server for "localhost" that refuses every WebSocket upgrade with 403.
class TlsRefuser {
 public:
  explicit TlsRefuser(const std::string& cert, const std::string& key)
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (!stop_) {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec || stop_) return;
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec) continue;
        asio::streambuf request;
        asio::read_until(stream, request, "\r\n\r\n", ec);
        std::string response = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::write(stream, asio::buffer(response), ec);
        stream.shutdown(ec);
      }
    });
  }
  ~TlsRefuser() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(WebSocketTls, CertificateAndHostNameAreVerified) {
  wendro::testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  wendro::process::Command make_cert;
  make_cert.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1",
                    "-keyout", key, "-out", cert};
  auto made = wendro::testing::run_command(make_cert);
  ASSERT_TRUE(made && made->exit_code == 0);
  auto pem = wendro::files::read_file(cert);
  ASSERT_TRUE(pem);

  TlsRefuser server(cert, key);
  std::string port = std::to_string(server.port());
  OpenOptions trusting;
  trusting.extra_ca_pem = *pem;

  auto untrusted = open_websocket("wss://localhost:" + port + "/ws");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().to_string().find("WebSocket TLS handshake failed"), std::string::npos)
      << untrusted.error().to_string();

  auto wrong_name = open_websocket("wss://127.0.0.1:" + port + "/ws", trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().to_string().find("WebSocket TLS handshake failed"), std::string::npos)
      << wrong_name.error().to_string();

  auto trusted = open_websocket("wss://localhost:" + port + "/ws", trusting);
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().to_string(), "WebSocket upgrade refused with status 403");
}

}  // namespace
}  // namespace lumolib::ws
