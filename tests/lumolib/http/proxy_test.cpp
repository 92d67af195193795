// Through a proxy that opens tunnels with CONNECT, every answer is its
// server's own: status, headers and body, on a connection's first request
// and on the later ones; a proxy's refusal of the tunnel is said as the
// proxy's; NO_PROXY sends a request straight.
#include "lumolib/http/client.hpp"

#include <gtest/gtest.h>

#include "lumolib/http/proxy.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/test_ca.hpp"

namespace lumolib::http {
namespace {

using wendro::testing::ConnectProxy;
using wendro::testing::HttpFake;
using wendro::testing::ScopedEnv;
using wendro::testing::TestCa;

constexpr const char* kApiError = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})";

// A TLS server that keeps its connections open and answers /status/N with
// status N, an error body, and the headers a client acts on: Retry-After on
// 429 and 503, Location on 302.
struct StatusServer {
  explicit StatusServer(const TestCa& ca) : tls(ca.server()), fake(&tls) {
    auto& server = fake.server();
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(2);
    server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      if (res.status == 429 || res.status == 503) res.set_header("Retry-After", "1");
      if (res.status == 302) res.set_header("Location", "/status/200");
      res.set_header("X-Answer", "the server's own");
      res.set_content(res.status == 200 ? std::string("{\"ok\":true}") : kApiError, "application/json");
    });
    fake.start();
  }
  wendro::testing::TlsFiles tls;
  HttpFake fake;
};

// An answer as a line: what a caller acts on.
std::string seen(const Result<Response>& answer) {
  if (!answer) return "error " + std::to_string(static_cast<int>(answer.error().kind)) + ": " + answer.error().message;
  return std::to_string(answer->status) + " retry-after=" + std::string(answer->header("Retry-After").value_or("-")) +
         " location=" + std::string(answer->header("Location").value_or("-")) +
         " x-answer=" + std::string(answer->header("X-Answer").value_or("-")) + " " + answer->body;
}

Request get(const std::string& url) {
  Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::chrono::seconds(20);
  return request;
}

constexpr int kStatuses[] = {401, 429, 500, 302, 200};

// A client of its own (a connection pool of its own) that trusts the test's roots.
Client trusting(const TestCa& ca) {
  ClientSettings settings;
  settings.ca_file = ca.ca().string();
  return build_http_client(false, settings);
}

// Every proxy variable out of the way, for a case to set its own.
ScopedEnv without_proxy_variables() {
  return ScopedEnv({{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
}

// Each status as the first request of a connection of its own, then all of
// them one after the other on one connection.
std::vector<std::string> answers(const TestCa& ca, const std::string& base) {
  std::vector<std::string> lines;
  for (int status : kStatuses)
    lines.push_back("first " + seen(trusting(ca).send(get(base + "/status/" + std::to_string(status)))));
  const Client pooled = trusting(ca);
  for (int status : kStatuses)
    lines.push_back("later " + seen(pooled.send(get(base + "/status/" + std::to_string(status)))));
  return lines;
}

TEST(HttpThroughAProxy, EveryAnswerIsTheServersOwnOnTheFirstRequestOfAConnectionAndTheLaterOnes) {
  TestCa ca;
  StatusServer server(ca);
  ConnectProxy proxy;
  auto env = without_proxy_variables();
  const std::vector<std::string> straight = answers(ca, server.fake.url());
  env.set("HTTPS_PROXY", proxy.url());
  const std::vector<std::string> proxied = answers(ca, server.fake.url());
  EXPECT_EQ(proxied, straight);
  ASSERT_EQ(straight.size(), std::size(kStatuses) * 2);
  EXPECT_EQ(straight[0], std::string("first 401 retry-after=- location=- x-answer=the server's own ") + kApiError);
  EXPECT_EQ(straight[1], std::string("first 429 retry-after=1 location=- x-answer=the server's own ") + kApiError);
  EXPECT_EQ(straight[3],
            std::string("first 302 retry-after=- location=/status/200 x-answer=the server's own ") + kApiError);
  // One tunnel for each first request, and one for the five that shared a connection.
  const auto tunnels = proxy.tunnels();
  EXPECT_EQ(tunnels.size(), std::size(kStatuses) + 1);
  for (const auto& target : tunnels) EXPECT_EQ(target, "localhost:" + std::to_string(server.fake.port()));
}

// The proxy's refusal is no answer of the server's: a connection failure
// that names the proxy, the server and the proxy's status, whichever
// variable named the proxy. No certificate is needed: the tunnel never opens.
TEST(HttpThroughAProxy, ARefusedTunnelIsSaidAsTheProxysRefusal) {
  ConnectProxy proxy;
  const std::string target = "https://localhost:" + std::to_string(wendro::testing::free_port());
  struct Case {
    const char* variable;
    int status;
  } cases[] = {{"HTTPS_PROXY", 403}, {"https_proxy", 407}, {"ALL_PROXY", 403}, {"all_proxy", 502}};
  for (const auto& c : cases) {
    auto env = without_proxy_variables();
    env.set(c.variable, proxy.url());
    proxy.refuse(c.status);
    auto answer = shared_http_client().send(get(target + "/v1/messages"));
    ASSERT_FALSE(answer) << c.variable;
    EXPECT_EQ(answer.error().kind, ErrorKind::Connect) << c.variable;
    EXPECT_EQ(answer.error().message, "the proxy at " + proxy.url() + " refused the tunnel to " + target + ": " +
                                          std::to_string(c.status))
        << c.variable;
    EXPECT_EQ(answer.error().proxy_status, c.status) << c.variable;
  }
  EXPECT_EQ(proxy.refused(), static_cast<int>(std::size(cases)));
  EXPECT_TRUE(proxy.tunnels().empty());
}

// NO_PROXY naming the server's host sends the request straight: the proxy
// sees nothing, and the answer is the server's.
TEST(HttpThroughAProxy, NoProxyNamingTheHostGoesStraight) {
  TestCa ca;
  StatusServer server(ca);
  ConnectProxy proxy;
  auto env = without_proxy_variables();
  env.set("HTTPS_PROXY", proxy.url());
  for (const char* no_proxy : {"localhost", "example.invalid,.localhost"}) {
    env.set("NO_PROXY", no_proxy);
    EXPECT_EQ(seen(trusting(ca).send(get(server.fake.url() + "/status/401"))),
              std::string("401 retry-after=- location=- x-answer=the server's own ") + kApiError)
        << no_proxy;
  }
  EXPECT_TRUE(proxy.tunnels().empty());
}

// The proxy the environment names, as libcurl picks it: the scheme's own
// variable (never HTTP_PROXY in capitals), else ALL_PROXY; an empty one
// names none.
TEST(HttpThroughAProxy, TheProxyIsTheOneLibcurlPicks) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    const char* scheme;
    std::optional<std::string> proxy;
  } cases[] = {
      {{{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https", "a:1"},
      {{{"HTTPS_PROXY", "b:2"}, {"ALL_PROXY", "c:3"}}, "https", "b:2"},
      {{{"HTTP_PROXY", "b:2"}}, "http", std::nullopt},
      {{{"HTTP_PROXY", "b:2"}, {"all_proxy", "c:3"}}, "http", "c:3"},
      {{{"http_proxy", "d:4"}}, "http", "d:4"},
      {{{"https_proxy", ""}, {"ALL_PROXY", "c:3"}}, "https", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}});
    for (const auto& [name, value] : c.set) env.set(name, value);
    EXPECT_EQ(proxy_from_environment(c.scheme), c.proxy) << c.set.front().first;
  }
  EXPECT_EQ(describe_proxy("user:secret@proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(describe_proxy("socks5h://proxy.example:1080"), "socks5h://proxy.example:1080");
}

}  // namespace
}  // namespace lumolib::http
