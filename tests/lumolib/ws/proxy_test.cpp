// A WebSocket goes through the proxy the environment names for its scheme,
// as the HTTP client's requests do: the upgrade's answer is the server's
// own, a proxy's refusal of the tunnel is said as the proxy's, and NO_PROXY
// sends a connection straight.
#include "lumolib/ws/transport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>


#include "lumolib/http/client.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/tls_refuser.hpp"
#include "tests/support/ws_fake.hpp"

namespace lumolib::ws {
namespace {

using wendro::testing::ConnectProxy;
using wendro::testing::ScopedEnv;
using wendro::testing::WsFake;

constexpr const char* kRefusalBody = R"({"error":{"message":"invalid token"}})";

// A TLS server for "localhost" that refuses every upgrade with 401 and a body.
class TlsUpgradeRefuser : public wendro::testing::TlsRefuser {
 public:
  explicit TlsUpgradeRefuser(const wendro::testing::TestCa& ca)
      : TlsRefuser(ca.cert().string(), ca.key().string(),
                   std::string("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: ") +
                       std::to_string(std::string_view(kRefusalBody).size()) + "\r\nConnection: close\r\n\r\n" +
                       kRefusalBody) {}
  std::string url() const { return "wss://localhost:" + std::to_string(port()) + "/v1/responses"; }
};

// Every proxy variable out of the way, for a case to set its own.
ScopedEnv no_proxy_variables() {
  return ScopedEnv({{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                    {"http_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
}

OpenOptions options_for(const wendro::testing::TestCa& ca) {
  OpenOptions options;
  options.extra_ca_pem = ca.ca_pem();
  options.timings.connect_timeout = std::chrono::seconds(10);
  return options;
}

TEST(WebSocketThroughAProxy, OpensItsConnectionThroughTheProxyOfItsScheme) {
  wendro::testing::TestCa ca;
  WsFake echo;
  TlsUpgradeRefuser refuser(ca);
  ConnectProxy proxy;
  auto env = no_proxy_variables();
  env.set("http_proxy", proxy.url());
  env.set("HTTPS_PROXY", proxy.url());

  // ws:// goes through http_proxy, and the messages through the tunnel.
  auto opened = open_websocket(echo.url("/echo"), options_for(ca));
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(websocket_send_with_timeout(**opened, "through the tunnel"));
  auto echoed = receive_websocket_message(**opened);
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(echoed->text, "through the tunnel");
  (void)close_websocket(**opened);

  // wss:// through HTTPS_PROXY: TLS with the server inside the tunnel, and
  // its refusal of the upgrade is the server's own, with its body.
  auto refused = open_websocket(refuser.url(), options_for(ca));
  ASSERT_FALSE(refused);
  const auto* refusal = refused.error().find_detail<WebSocketUpgradeRefused>();
  ASSERT_NE(refusal, nullptr) << refused.error().to_string();
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->body, kRefusalBody);

  EXPECT_EQ(proxy.tunnels(), (std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.port()),
                                                       "localhost:" + std::to_string(refuser.port())}));
}

TEST(WebSocketThroughAProxy, ARefusedTunnelIsSaidAsTheProxysRefusal) {
  wendro::testing::TestCa ca;
  TlsUpgradeRefuser refuser(ca);
  ConnectProxy proxy;
  proxy.refuse(403);
  auto env = no_proxy_variables();
  env.set("ALL_PROXY", proxy.url());
  auto refused = open_websocket(refuser.url(), options_for(ca));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "WebSocket connection to localhost failed: the proxy at " + proxy.url() +
                                             " refused the tunnel to https://localhost:" +
                                             std::to_string(refuser.port()) + ": 403");
  const auto* failure = refused.error().find_detail<http::Error>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, http::ErrorKind::Connect);
  EXPECT_EQ(failure->proxy_status, 403);
  EXPECT_EQ(refused.error().find_detail<WebSocketUpgradeRefused>(), nullptr);
}

TEST(WebSocketThroughAProxy, NoProxyNamingTheHostGoesStraight) {
  WsFake echo;
  ConnectProxy proxy;
  auto env = no_proxy_variables();
  env.set("http_proxy", proxy.url());
  env.set("no_proxy", "127.0.0.1");
  OpenOptions options;
  options.timings.connect_timeout = std::chrono::seconds(10);
  auto opened = open_websocket(echo.url("/echo"), options);
  ASSERT_TRUE(opened) << opened.error().to_string();
  ASSERT_TRUE(websocket_send_with_timeout(**opened, "straight"));
  auto echoed = receive_websocket_message(**opened);
  ASSERT_TRUE(echoed) << echoed.error().to_string();
  EXPECT_EQ(echoed->text, "straight");
  (void)close_websocket(**opened);
  EXPECT_TRUE(proxy.tunnels().empty());
  EXPECT_EQ(echo.connections(), 1);
}

}  // namespace
}  // namespace lumolib::ws
