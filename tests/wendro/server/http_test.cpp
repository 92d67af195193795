/*
 * Runs serve_http on real loopback sockets and checks the status, body and timing that a peer
 * sees. HttpServer runs the transport on its own thread, learns the port through a promise, and
 * raises the stop flag and joins when destroyed. Tests use an httplib client where a plain request
 * is enough, and RawClient where single bytes, exact headers or the closing of a connection
 * matter; SlotHolders keeps many of those open at once. The deadline tests set short limits and
 * measure elapsed time with a margin, so their bounds depend on the limits they pass in.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "wendro/server/http.hpp"
#include "wendro/server/transports.hpp"

namespace wendro::server {
namespace {

// A running HTTP transport on a free loopback port.
class HttpServer {
 public:
  // Port 0 lets the system pick a free port. The constructor returns after the transport has
  // reported its address, so a client can connect right away.
  explicit HttpServer(const HttpLimits& limits = {}) {
    std::promise<std::string> bound;
    auto where = bound.get_future();
    // The limits are copied into the thread: the default argument is a temporary that is gone soon
    // after construction, while the server runs on.
    thread_ = std::thread([this, &bound, limits] {
      result_ = serve_http("127.0.0.1:0", state_, [&](const std::string& w) { bound.set_value(w); }, limits);
    });
    host_ = where.get();
    port_ = std::stoi(host_.substr(host_.rfind(':') + 1));
  }
  ~HttpServer() {
    // The flag has to come before the join, which waits for serve_http to return.
    state_->stop.raise();
    thread_.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    // Bounds how long a test can hang when no answer comes.
    c.set_read_timeout(10, 0);
    return c;
  }
  const std::string& host() const { return host_; }

 private:
  std::shared_ptr<ServerState> state_ = std::make_shared<ServerState>();
  // Started in the constructor's body, when all members exist, so it may use those declared after
  // it.
  std::thread thread_;
  Status result_;
  std::string host_;
  int port_ = 0;
};

TEST(Http, RefusesNonLoopbackAddresses) {
  auto state = std::make_shared<ServerState>();
  // The wildcard address, loopback written as an IPv4-mapped IPv6 address, and an outside address.
  // The second is refused although it stands for 127.0.0.1.
  for (const char* address : {"0.0.0.0:8765", "[::ffff:127.0.0.1]:8765", "192.0.2.1:80"}) {
    // Runs on the test's own thread, because a refused address makes the call return instead of
    // serving.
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
  // The query string does not count towards the path, so this is answered like "/".
  auto ok = c.Post("/?x=1", version, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"jsonrpc":"2.0","id":7,"result":{"version":"0.11.0"}})");
  EXPECT_EQ(ok->get_header_value("content-type"), "application/json");

  // The rows show which check wins. The GET has an empty body too, yet gets 405 and not the 400 of
  // an empty POST; a valid request gets 404 on another path and 415 with another content type.
  // Bytes that are not UTF-8 give 400, and notifications give 204.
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
    // Built by hand so that one loop can send any method, including a GET with a body type.
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    req.body = k.body;
    req.set_header("Content-Type", k.type);
    auto res = c.send(req);
    ASSERT_TRUE(res) << k.method << " " << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " " << k.body;
    // The content type is the same on refusals and on the empty 204 answers.
    EXPECT_EQ(res->get_header_value("content-type"), "application/json");
  }
}

TEST(Http, RefusesBrowsersAndForeignHosts) {
  HttpServer server;
  auto c = server.client();
  const std::string version = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";
  // The Host header, filled in by httplib, is right here, so the Origin header alone causes the
  // refusal.
  auto with_origin = c.Post("/", {{"Origin", "http://evil.example"}}, version, "application/json");
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->status, 403);
  // The connection does go to this server; the name in the header is what counts.
  auto other_host = c.Post("/", {{"Host", "evil.example:80"}}, version, "application/json");
  ASSERT_TRUE(other_host);
  EXPECT_EQ(other_host->status, 403);
}

TEST(Http, BodyLimitIsExact) {
  HttpServer server;
  auto c = server.client();
  // A valid request padded with spaces to exactly the limit is read whole.
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";
  // The request is 50 bytes long, so the padding is the limit less 50. JSON allows white space
  // after the value, which keeps the body valid.
  body.append(kMaxMessageBytes - body.size(), ' ');
  auto at_limit = c.Post("/", body, "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  // One byte more turns 200 into 413.
  body.push_back(' ');
  auto over = server.client().Post("/", body, "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
}

TEST(Http, KeepsConnectionsOpenAcrossRequests) {
  HttpServer server;
  auto c = server.client();
  // Without this, httplib closes the connection after each request.
  c.set_keep_alive(true);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Post("/", R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"server.version"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

// A client on a raw socket, for what a client library would hide: exact
// headers, half-sent requests, and whether the server answered or just closed.
class RawClient {
 public:
  // Splits at the last colon, since an IPv6 address has colons of its own: "[::1]:8080" gives
  // "[::1]" and 8080. A leading bracket selects IPv6, which connects to ::1 whatever the brackets
  // hold.
  explicit RawClient(const std::string& host_and_port) {
    auto colon = host_and_port.rfind(':');
    std::string host = host_and_port.substr(0, colon);
    int port = std::stoi(host_and_port.substr(colon + 1));
    bool v6 = host.front() == '[';
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A non-fatal check, because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(rc, 0) << host_and_port;
  }
  ~RawClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server has closed its side.
  bool send(std::string_view data) {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // end the whole test program. The call may also take just part of the data, so the loop goes
      // on with the rest.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `timeout`; false when the server closed (or
  // reset) the connection.
  bool receive(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns true with nothing added, so true means "not seen to close", not "data
    // arrived".
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly close and -1 an error such as a reset; both count as closed.
    if (n <= 0) return false;
    received_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // The next whole response: its status and body, or status 0 when the
  // connection ends (or `timeout` passes) before one is in.
  std::pair<int, std::string> response(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Fixed once, so that a response arriving in many small pieces cannot stretch the total wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto end = received_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = received_.substr(0, end);
        // Stays 0 when the head has no Content-Length, as with an answer that has no body.
        size_t length = 0;
        for (auto at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
          // On the last header the inner find returns npos; the length is then still far past the
          // end, and substr stops at the end of the head.
          std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
          // The name with its colon and space is 16 characters long, so the number starts at 16.
          // The match is case-sensitive.
          if (line.rfind("Content-Length: ", 0) == 0) length = std::stoul(line.substr(16));
        }
        if (received_.size() >= end + 4 + length) {
          std::string body = received_.substr(end + 4, length);
          // In "HTTP/1.1 200 OK" the status is the three characters from position 9.
          int status = std::stoi(head.substr(9, 3));
          // Removes just this response. Bytes of a following one stay for the next call, which
          // pipelined requests need.
          received_.erase(0, end + 4 + length);
          return {status, body};
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !receive(left)) return {0, ""};
    }
  }

  // Holds what response() has not yet taken out, so it shows everything received if that was not
  // called.
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// An empty host leaves the Host header out altogether. `extra` goes in as it is, so each header
// line in it must bring its own line ending.
std::string post(const std::string& host, const std::string& body, const std::string& extra = "") {
  return "POST / HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") + extra +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kVersion = R"({"jsonrpc":"2.0","id":1,"method":"server.version"})";

TEST(Http, HostMustNameThisServerOnce) {
  for (const char* listen : {"127.0.0.1:0", "[::1]:0"}) {
    auto state = std::make_shared<ServerState>();
    std::promise<std::string> bound;
    auto where = bound.get_future();
    std::thread thread([&] {
      // Starting may fail before any address is reported, and the promise must still be set or the
      // test would wait for ever. The flag keeps it from being set twice, which would throw.
      bool told = false;
      auto r = serve_http(listen, state, [&](const std::string& w) {
        told = true;
        bound.set_value(w);
      });
      if (!r && !told) bound.set_value("");
    });
    std::string host = where.get();
    if (host.empty()) {
      // A thread that is still joinable must not be destroyed, so it is joined before the loop
      // moves on.
      thread.join();
      continue;  // no IPv6 loopback here
    }
    std::string port = host.substr(host.rfind(':') + 1);
    // A valid port that is sure to differ: 8080 gives 8081, and 65535 wraps to 1.
    std::string other_port = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
    bool v6 = host.front() == '[';
    // Accepted are the address listened on and "localhost" in any case, with the right port. The
    // loopback address of the other family, a missing or wrong port and no Host at all give 403.
    // Two Host headers give 400 even when both are correct.
    struct Case {
      std::string host, extra;
      int status;
    } cases[] = {
        {host, "", 200},
        {"localhost:" + port, "", 200},
        {"LocalHost:" + port, "", 200},
        {(v6 ? "127.0.0.1:" : "[::1]:") + port, "", 403},
        {"localhost:" + other_port, "", 403},
        {"localhost", "", 403},
        {"localhost.evil.example:" + port, "", 403},
        {"evil.example:" + port, "", 403},
        {"127.0.0.2:" + port, "", 403},
        {"", "", 403},
        {host, "Host: evil.example:" + port + "\r\n", 400},
        {host, "Host: " + host + "\r\n", 400},
    };
    for (const auto& k : cases) {
      RawClient c(host);
      c.send(post(k.host, kVersion, k.extra));
      EXPECT_EQ(c.response().first, k.status) << listen << " Host: " << k.host << " " << k.extra;
    }
    state->stop.raise();
    thread.join();
  }
}

TEST(Http, OversizedHeadGetsAStatusNotAReset) {
  HttpServer server;
  std::string many;
  // 100 fields of 1000 bytes each make over 100,000 bytes, though no single field is large.
  for (int i = 0; i < 100; ++i) many += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  const std::string request = post(server.host(), kVersion, many);
  // The head in one field, in many fields, and in two parts: the first part
  // read and parsed before the second arrives.
  struct Case {
    const char* what;
    std::vector<std::string> parts;
  } cases[] = {
      {"one field", {post(server.host(), kVersion, "X-Pad: " + std::string(100 * 1024, 'a') + "\r\n")}},
      {"many fields", {request}},
      {"two parts", {request.substr(0, 40 * 1024), request.substr(40 * 1024)}},
  };
  for (const auto& k : cases) {
    RawClient c(server.host());
    for (const auto& part : k.parts) {
      c.send(part);
      // The pause lets the server read one part before the next is sent; otherwise both could
      // arrive in one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(c.response().first, 431) << k.what;
    // False means that the server closed; true after five seconds would mean that it did not.
    EXPECT_FALSE(c.receive(std::chrono::seconds(5))) << k.what << ": the connection stays open";
  }
}

TEST(Http, PipelinedRequestsAreAnsweredInOrder) {
  HttpServer server;
  RawClient c(server.host());
  // Both requests go out in one send, before any answer is read.
  c.send(post(server.host(), R"({"jsonrpc":"2.0","id":1,"method":"server.version"})") +
         post(server.host(), R"({"jsonrpc":"2.0","id":2,"method":"server.version"})"));
  // Each call takes one response off the buffer, so the ids 1 and then 2 prove the order.
  EXPECT_EQ(c.response().second, R"({"jsonrpc":"2.0","id":1,"result":{"version":"0.11.0"}})");
  EXPECT_EQ(c.response().second, R"({"jsonrpc":"2.0","id":2,"result":{"version":"0.11.0"}})");
}

// Sends `start`, then one byte of `trickle` every 50 ms, until the server
// closes the connection or 10 s pass. Returns how long the connection lasted.
std::chrono::milliseconds trickle_until_closed(RawClient& c, const std::string& start, const std::string& trickle) {
  auto began = std::chrono::steady_clock::now();
  c.send(start);
  for (size_t i = 0; std::chrono::steady_clock::now() - began < std::chrono::seconds(10); ++i) {
    // Serves both as the pause between bytes and as the test for a close. Once the trickle is used
    // up, the loop goes on listening.
    if (!c.receive(std::chrono::milliseconds(50))) break;
    if (i < trickle.size()) c.send(trickle.substr(i, 1));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

TEST(Http, DeadlinesHoldWhateverThePeerSends) {
  HttpLimits limits;
  // One value for all three deadlines, so the same time bounds fit every row.
  limits.head = limits.body = limits.idle = std::chrono::milliseconds(400);
  HttpServer server(limits);
  // At one byte every 50 ms, 1000 bytes last 50 seconds, well past the 10-second cap, so the
  // sender does not run dry first.
  const std::string endless(1000, 'a');
  // A head that never completes is closed without an answer, and a body that never completes gets
  // 408. The last row has its 200 at once and is then closed for being idle.
  struct Case {
    const char* what;
    std::string start, trickle;
    int status;  // 0: closed without an answer
  } cases[] = {
      {"one byte of a head", "P", "OST / HTTP/1.1\r\nX-Slow: " + endless, 0},
      {"a trickled body", "POST / HTTP/1.1\r\nHost: " + server.host() +
                              "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n{",
       endless, 408},
      {"nothing at all", "", "", 0},
      {"nothing after a request", post(server.host(), kVersion), "", 200},
  };
  for (const auto& k : cases) {
    RawClient c(server.host());
    auto lasted = trickle_until_closed(c, k.start, k.trickle);
    // The server acts at 400 ms; a refusal drains the unread rest of the
    // request for up to 2 s more.
    EXPECT_GE(lasted.count(), 300) << k.what;
    // 400 ms for the deadline plus up to 2 s of draining leaves a good margin for a slow machine.
    EXPECT_LT(lasted.count(), 4000) << k.what;
    // Nothing received stands for 0, the mark for a close without an answer.
    auto status = c.received().empty() ? 0 : std::stoi(c.received().substr(9, 3));
    EXPECT_EQ(status, k.status) << k.what;
  }
}

// Holds connections open in one way, trickling a byte to each every 100 ms.
class SlotHolders {
 public:
  // All connections are open and have sent their start before any trickling begins.
  SlotHolders(const std::string& host, int count, const std::string& start, bool trickle) {
    for (int i = 0; i < count; ++i) {
      clients_.push_back(std::make_unique<RawClient>(host));
      clients_.back()->send(start);
    }
    // No thread runs in this case, which leaves the test free to read from the connections itself.
    if (!trickle) return;
    thread_ = std::thread([this] {
      while (!done_) {
        // A failed send is ignored: the server may cut a connection at its deadline while the
        // others go on.
        for (auto& c : clients_) c->send("a");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlotHolders() {
    // The flag ends the loop, and the join makes sure that the thread has stopped using the
    // clients before they are destroyed.
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  RawClient& operator[](size_t i) { return *clients_[i]; }

 private:
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(Http, AWaitingClientGetsThroughWhileEverySlotIsHeld) {
  HttpLimits limits;
  limits.head = limits.body = std::chrono::milliseconds(500);
  // Idle connections are not cut by their deadline here: the waiting client
  // gets through because they hold no slot while they wait.
  limits.idle = std::chrono::minutes(5);
  HttpServer server(limits);
  // Read from the default limits, which this test leaves unchanged, so the number of holders
  // equals the server's slots.
  const int slots = HttpLimits{}.max_requests;
  struct Case {
    const char* what;
    std::string start;
    bool trickle;
  } cases[] = {
      {"trickled heads", "POST / HTTP/1.1\r\nX-Slow: ", true},
      {"trickled bodies",
       "POST / HTTP/1.1\r\nHost: " + server.host() + "\r\nContent-Type: application/json\r\nContent-Length: 9999\r\n\r\n",
       true},
      {"silent connections", "", false},
      {"idle connections after a request", post(server.host(), kVersion), false},
  };
  for (const auto& k : cases) {
    SlotHolders holders(server.host(), slots, k.start, k.trickle);
    // Waits for each answer, so that these connections are truly idle before the late client is
    // timed.
    if (!k.trickle && !k.start.empty()) {
      for (int i = 0; i < slots; ++i) ASSERT_EQ(holders[i].response().first, 200) << k.what;
    }
    auto began = std::chrono::steady_clock::now();
    RawClient late(server.host());
    late.send(post(server.host(), kVersion));
    // Waits longer than the 8 seconds allowed below, so an answer that is merely late fails on its
    // time and not on its status.
    EXPECT_EQ(late.response(std::chrono::seconds(15)).first, 200) << k.what;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8)) << k.what;
  }
}

// Twice as many clients as there are slots each send a whole head and one
// byte of the body, then nothing: a normal request is answered at once, and
// every held one gets its 408 at the body deadline, not a slot's turn later.
TEST(Http, HeldBodiesHoldNoSlot) {
  HttpLimits limits;
  // Long enough to tell the cases apart: an answer within one second cannot have waited for a body
  // deadline.
  limits.body = std::chrono::seconds(3);
  HttpServer server(limits);
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2 * HttpLimits{}.max_requests; ++i) {
    held.push_back(std::make_unique<RawClient>(server.host()));
    held.back()->send("POST / HTTP/1.1\r\nHost: " + server.host() +
                      "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
  }
  // Gives the server time to read the held heads before the normal request comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto asked = std::chrono::steady_clock::now();
  RawClient normal(server.host());
  normal.send(post(server.host(), kVersion));
  EXPECT_EQ(normal.response().first, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Reading them one after another costs no extra time, since their deadlines run side by side and
  // later answers are already waiting.
  for (auto& client : held) {
    auto [status, body] = client->response();
    EXPECT_EQ(status, 408);
    EXPECT_EQ(body, R"({"error":"The request body took too long to arrive."})");
  }
  auto lasted = std::chrono::steady_clock::now() - began;
  EXPECT_GE(lasted, std::chrono::seconds(3));
  // If each held body took up a slot, the second half would start after the first and end at about
  // 3 + 3 = 6 seconds, beyond this bound.
  EXPECT_LT(lasted, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace wendro::server
