// wss:// verifies the server's certificate and its host name.
#include <gtest/gtest.h>

#include "lumolib/ws/transport.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/tls_refuser.hpp"
#include "wendro/core/files.hpp"
#include "tests/support/children.hpp"
#include "wendro/core/process.hpp"

namespace lumolib::ws {
namespace {


TEST(WebSocketTls, CertificateAndHostNameAreVerified) {
  wendro::testing::TempDir dir;
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  wendro::process::Command make_cert;
  // The certificate is self-signed and names only the DNS host localhost, so the one file can
  // serve as the server's certificate and as the extra CA a client is given.
  make_cert.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-days", "1",
                    "-keyout", key, "-out", cert};
  auto made = wendro::testing::run_command(make_cert);
  ASSERT_TRUE(made && made->exit_code == 0);
  auto pem = wendro::files::read_file(cert);
  ASSERT_TRUE(pem);

  wendro::testing::TlsRefuser server(cert, key, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string port = std::to_string(server.port());
  OpenOptions trusting;
  trusting.extra_ca_pem = *pem;

  // The host name matches here, so only the unknown issuer can make the handshake fail.
  auto untrusted = open_websocket("wss://localhost:" + port + "/ws");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().to_string().find("WebSocket TLS handshake failed"), std::string::npos)
      << untrusted.error().to_string();

  auto wrong_name = open_websocket("wss://127.0.0.1:" + port + "/ws", trusting);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().to_string().find("WebSocket TLS handshake failed"), std::string::npos)
      << wrong_name.error().to_string();

  // With CA and name both right, the error moves on from the handshake to the HTTP status. This
  // shows that the two failures above did not come from an unreachable server.
  auto trusted = open_websocket("wss://localhost:" + port + "/ws", trusting);
  ASSERT_FALSE(trusted);
  EXPECT_EQ(trusted.error().to_string(), "WebSocket upgrade refused with status 403");
}

}  // namespace
}  // namespace lumolib::ws
