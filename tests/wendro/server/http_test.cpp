#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "wendro/server/transports.hpp"

namespace wendro::server {
namespace {

// A running HTTP transport on a free loopback port.
class HttpServer {
 public:
  HttpServer() {
    std::promise<std::string> bound;
    auto where = bound.get_future();
    thread_ = std::thread([this, &bound] {
      result_ = serve_http("127.0.0.1:0", state_, [&](const std::string& w) { bound.set_value(w); });
    });
    host_ = where.get();
    port_ = std::stoi(host_.substr(host_.rfind(':') + 1));
  }
  ~HttpServer() {
    state_->stop.raise();
    thread_.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  const std::string& host() const { return host_; }

 private:
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  std::thread thread_;
  Status result_;
  std::string host_;
  int port_ = 0;
};

TEST(Http, RefusesNonLoopbackAddresses) {
  auto state = std::make_shared<ServerState>();
  for (const char* address : {"0.0.0.0:8765", "[::ffff:127.0.0.1]:8765", "192.0.2.1:80"}) {
    auto r = serve_http(address, state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              std::string(address) +
                  " is not a loopback address: the HTTP server has no authentication, so it only listens on 127.0.0.1 or [::1]");
  }
}

TEST(Http, StatusesFollowTheOrderOfChecks) {
  HttpServer server;
  auto c = server.client();
  const std::string version = R"({"jsonrpc":"2.0","id":7,"method":"server.version"})";
  auto ok = c.Post("/?x=1", version, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"jsonrpc":"2.0","id":7,"result":{"version":"0.11.0"}})");
  EXPECT_EQ(ok->get_header_value("content-type"), "application/json");

  struct Case {
    std::string method, path, body, type;
    int status;
  } cases[] = {
      {"GET", "/", "", "application/json", 405},
      {"POST", "/hook", version, "application/json", 404},
      {"POST", "/", "", "application/json", 400},
      {"POST", "/", "\xff\xfe", "application/json", 400},
      {"POST", "/", R"({"jsonrpc":"2.0","method":"server.version"})", "application/json", 204},
      {"POST", "/", R"({"jsonrpc":"2.0","method":"cancel","params":{"id":1}})", "application/json", 204},
      {"POST", "/", version, "text/plain", 415},
  };
  for (const auto& k : cases) {
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.body = k.body;
    req.set_header("Content-Type", k.type);
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " " << k.body;
    EXPECT_EQ(res->get_header_value("content-type"), "application/json");
  }
}

TEST(Http, RefusesBrowsersAndForeignHosts) {
  HttpServer server;
  auto c = server.client();
  const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";
  auto with_origin = c.Post("/", {{"Origin", "http://evil.example"}}, version, "application/json");
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->status, 403);
  auto other_host = c.Post("/", {{"Host", "evil.example:80"}}, version, "application/json");
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403);
}

TEST(Http, BodyLimitIsExact) {
  HttpServer server;
  auto c = server.client();
  // A valid request padded with spaces to exactly the limit is read whole.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";
  body.append(kMaxMessageBytes - body.size(), ' ');
  auto at_limit = c.Post("/", body, "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  body.push_back(' ');
  auto over = server.client().Post("/", body, "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST(Http, KeepsConnectionsOpenAcrossRequests) {
  HttpServer server;
  auto c = server.client();
  c.set_keep_alive(true);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Post("/", R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"server.version"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace wendro::server
