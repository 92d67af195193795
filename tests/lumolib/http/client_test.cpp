/*
 * Drives the shared HTTP client against local servers and checks what a caller gets back: a
 * response whatever its status, or an error with a kind and a message. Most tests use a fixture
 * whose fake server has one route per behaviour, such as a redirect, a large body or a stall. Two
 * more tests set up their own TLS peers, one with a self-signed certificate and one that never
 * answers the handshake. The last tests call the header and body text helpers directly, without a
 * network.
 */
#include "lumolib/http/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/harness.hpp"
#include "wendro/core/log.hpp"
#include "tests/support/http_fake.hpp"

namespace lumolib::http {
namespace {

using namespace std::chrono_literals;
using wendro::testing::HttpFake;

// Each test gets a new fixture and so a new fake server, while the client and its connection pool
// are shared between calls. ports_ is filled by the /port handler on a server thread and read by
// the test once its requests have returned.
class HttpClientTest : public ::testing::Test {
 protected:
  // The routes are registered before start(), so a handler is in place before the first request
  // can arrive.
  void SetUp() override {
    auto& server = fake_.server();
    server.set_keep_alive_timeout(1);  // the pooled connection must not hold the fake's shutdown long
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Multi", "one");
      // httplib keeps headers in a multimap, so this adds a second X-Multi line instead of
      // replacing the first.
      res.set_header("X-Multi", "two");
      res.set_content(req.body + "|" + req.get_header_value("X-Custom"), "text/plain");
    });
    server.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      // The client's own port identifies its TCP connection: two requests with the same port came
      // over the same one.
      ports_.push_back(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    server.Get("/fail", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("{\"error\":\"boom\"}", "application/json");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // If the client followed this, the fake would record a second request.
      res.set_header("Location", "/echo");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    server.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(20000, 'a'), "application/json");  // compressible
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Far longer than the 200 to 300 ms limits the tests set, so a quick return can only come
      // from the client giving up.
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again until done() is called. The first call, at offset 0,
      // sends five bytes at once; the next one, at offset 5, sleeps. The client thus sees headers
      // and some body, then silence.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("first", 5);
          return true;
        }
        std::this_thread::sleep_for(1500ms);
        sink.done();
        return true;
      });
    });
    fake_.start();
  }

  Request get(const std::string& path) {
    Request request;
    request.method = "GET";
    request.url = fake_.url() + path;
    return request;
  }

  HttpFake fake_;
  std::vector<int> ports_;
};

TEST_F(HttpClientTest, SendsHeadersAndBodyAndReadsAnyStatusAsAnAnswer) {
  // The method is left at its default, which has to be POST: /echo is registered for POST alone.
  Request request;
  request.url = fake_.url() + "/echo";
  request.body = "{\"a\":1}";
  request.headers = {{"Content-Type", "application/json"}, {"X-Custom", "yes"}};
  auto response = shared_http_client().send(request);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"a\":1}|yes");
  int multi = 0;
  // Adds 1 for each match; both lines must survive as separate headers, not be merged or
  // overwritten.
  for (const Header& h : response->headers) multi += h.name == "X-Multi";
  EXPECT_EQ(multi, 2);
  // Looked up in lower case although the server sends Content-Type, so the lookup ignores case.
  EXPECT_EQ(response->header("content-type"), "text/plain");
  auto recorded = fake_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  // The version is written out, so changing the one the client sends means changing this line too.
  EXPECT_EQ(recorded[0].header("User-Agent"), "lumolib/0.60.1");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  // An Expect header would ask the server for an interim answer before the body; the empty value
  // shows none was sent.
  EXPECT_EQ(recorded[0].header("Expect"), "");

  // A 500 is still a successful send: errors are kept for requests that got no usable answer.
  auto failed = shared_http_client().send(get("/fail"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "{\"error\":\"boom\"}");
}

TEST_F(HttpClientTest, FollowsNoRedirect) {
  auto response = shared_http_client().send(get("/redirect"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(HttpClientTest, AsksForCompressedBodiesAndDecodesThem) {
  auto response = shared_http_client().send(get("/json"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, std::string(20000, 'a'));
  // The header stays on the response even though the body has already been decoded, so a caller
  // must not decode it again.
  EXPECT_TRUE(response->header("Content-Encoding").has_value());  // the fake compressed it
  std::string accepted = fake_.requests().at(0).header("Accept-Encoding");
  for (const char* coding : {"gzip", "br", "zstd"}) EXPECT_NE(accepted.find(coding), std::string::npos) << coding;
}

TEST_F(HttpClientTest, ReusesPooledConnectionsAcrossCalls) {
  ASSERT_TRUE(shared_http_client().send(get("/port")));
  ASSERT_TRUE(shared_http_client().send(get("/port")));
  ASSERT_EQ(ports_.size(), 2u);
  // Equal ports show that the second call took the first call's connection from the pool.
  EXPECT_EQ(ports_[0], ports_[1]);
}

TEST_F(HttpClientTest, RefusesInvalidHeadersBeforeSendingAndNeverEchoesTheValue) {
  Request request = get("/echo");
  // The CR LF would end this header and start a second one on the wire. The message must also
  // leave out the value, which may hold a credential.
  request.headers = {{"Authorization", "Bearer sk-secret\r\nX-Injected: 1"}};
  auto response = shared_http_client().send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Build);
  EXPECT_EQ(response.error().message.find("sk-secret"), std::string::npos);
  request.headers = {{"Bad Name", "v"}};
  EXPECT_EQ(shared_http_client().send(request).error().kind, ErrorKind::Build);
  request = get("/echo");
  // get() adds no headers, so here the Build error comes from the file scheme alone.
  request.url = "file:///etc/passwd";
  EXPECT_EQ(shared_http_client().send(request).error().kind, ErrorKind::Build);
  // Shows that the three refusals happened before anything reached the server.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(HttpClientTest, CapsAWholeBodyRead) {
  Request request = get("/big");
  // The body has 5000 bytes, so a cap of 4096 fails and a cap of exactly 5000 passes: the limit is
  // inclusive.
  request.max_body = 4096;
  auto response = shared_http_client().send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Body);
  EXPECT_NE(response.error().message.find("exceeds 4096 bytes"), std::string::npos);
  request.max_body = 5000;
  EXPECT_TRUE(shared_http_client().send(request));
}

TEST_F(HttpClientTest, IdleLimitEndsASilentAnswerAndAStalledBody) {
  // The idle limit has to cover both silences: /slow sends nothing at all for 1.5 s, /stall goes
  // quiet after its first five bytes.
  for (const char* path : {"/slow", "/stall"}) {
    Request request = get(path);
    request.idle_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    auto response = shared_http_client().send(request);
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(response) << path;
    EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(response.error().idle_limit, 300ms);
    // Below the server's 1500 ms sleep, so the client ended the wait itself and did not just see
    // the answer finish.
    EXPECT_LT(elapsed, 1200ms) << path;
  }
  Request whole = get("/slow");
  // The limit on the whole request gives the same error kind; idle_limit is set only when the idle
  // limit was what ran out, which lets a caller tell them apart.
  whole.timeout = 300ms;
  auto response = shared_http_client().send(whole);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  EXPECT_FALSE(response.error().idle_limit);
}

TEST_F(HttpClientTest, StopTokenCancelsAtOnce) {
  std::stop_source source;
  Request request = get("/slow");
  request.stop = source.get_token();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto response = shared_http_client().send(request);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a joinable
  // std::thread ends the program.
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  // The stop comes at about 200 ms, which leaves 500 ms of slack and is still well before the
  // server's answer at 1500 ms.
  EXPECT_LT(elapsed, 700ms);
}

TEST(HttpClient, ConnectionFailureNamesOnlySchemeHostAndPort) {
  int port;
  {
    // Started only to obtain a port; once the block ends the server is gone and a connection to
    // that port is refused.
    HttpFake closed;
    closed.start();
    port = closed.port();
  }
  Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat?key=sk-secret";
  auto response = shared_http_client().send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  EXPECT_NE(response.error().message.find("http://127.0.0.1:" + std::to_string(port)), std::string::npos);
  EXPECT_EQ(response.error().message.find("sk-secret"), std::string::npos);
  EXPECT_EQ(response.error().message.find("/v1/chat"), std::string::npos);
  // The port is filled in from the scheme, 443 for https, and the path and query are dropped.
  EXPECT_EQ(describe_target("https://api.example.com/v1?key=1"), "https://api.example.com:443");
}

// A self-signed certificate: the client must refuse it.
void write_self_signed(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for an hour, so the dates give no reason to refuse it.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the certificate is signed with its own key, so no
  // trusted root stands behind it. Signing comes last because the signature covers the fields set
  // above.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  FILE* out = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_path.c_str(), "w");
  // Without a cipher the key is written unencrypted, so the server can load it without a
  // passphrase.
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  // The certificate holds its own reference to the key, so both are freed. The subject name
  // belongs to the certificate and is not freed separately.
  EVP_PKEY_free(key);
}

TEST(HttpClient, RefusesAnUnverifiedTlsPeer) {
  wendro::testing::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  write_self_signed(cert, key);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  std::atomic<int> served{0};
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("ok", "text/plain");
  });
  // Binding first gives the port number before the listening thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(1ms);
  Request request;
  request.method = "GET";
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto response = shared_http_client().send(request);
  server.stop();
  thread.join();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, ErrorKind::Connect);
  // The handler never ran: the client gave up during the handshake, before sending its request.
  EXPECT_EQ(served.load(), 0);
}

// A TLS peer that takes the connections but never answers the handshake and
// hangs up after 1.1 s: a connection set-up of a second or more is a warning
// of the library's own kind, whatever the outcome. Requests that meet the same
// slow destination at once are said once, and counted once they are over.
TEST(HttpClient, ASlowConnectionSetUpIsAWarningOncePerBurst) {
  constexpr int kRequests = 4;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so the kernel picks a free one; getsockname reads it back
  // for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, kRequests), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread peer([listener] {
    std::vector<int> connections;
    // Waits for all the connections before sleeping, so each is held open for at least 1.1 s and
    // passes the one-second mark. It needs exactly kRequests connections: with fewer, accept would
    // block and the join below would never return.
    for (int i = 0; i < kRequests; ++i) connections.push_back(::accept(listener, nullptr, nullptr));
    std::this_thread::sleep_for(1100ms);
    for (int connection : connections)
      if (connection >= 0) ::close(connection);
  });
  // Lets the warnings through; the level is set back to none once the output has been collected.
  wendro::log::set_level(wendro::log::Level::info);
  const std::string target = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Standard error goes to a file, read while the lines come.
  wendro::testing::TempDir dir;
  const int file = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  // Keeps the real standard error so it can be put back. No ASSERT may stand between here and the
  // restore, since an early return would leave later output going to the file.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);
  std::atomic<int> failed{0};
  std::vector<std::thread> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.emplace_back([&] {
      Request request;
      request.method = "GET";
      request.url = target + "/";
      if (!shared_http_client().send(request)) ++failed;
    });
  for (auto& request : requests) request.join();
  peer.join();
  ::close(listener);
  // The count is said once no such line came for a while.
  const std::string counted = "WARN lumolib::http: slow connect target=" + target + " (" +
                              std::to_string(kRequests - 1) + " more like it in ";
  std::string err;
  // The count is written only after a quiet spell of kBurstQuiet, so the wait covers that plus 5 s
  // of slack; the loop ends as soon as the line appears.
  const auto deadline = std::chrono::steady_clock::now() + wendro::log::kBurstQuiet + 5s;
  while (err.find(counted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    err = wendro::testing::read_text(dir / "err");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  wendro::log::set_level(wendro::log::Level::none);
  EXPECT_EQ(failed.load(), kRequests);
  std::vector<std::string> lines;
  std::istringstream said(err);
  for (std::string line; std::getline(said, line);)
    if (line.find("slow connect") != std::string::npos) lines.push_back(line);
  // Four slow connections give two lines: the first is reported with its elapsed time, the other
  // three as one "3 more like it" line.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_TRUE(lines[0].starts_with("WARN lumolib::http: slow connect target=" + target + " elapsed_ms=")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(counted)) << lines[1];
}

TEST(HttpHeaders, ValidityAndReplacement) {
  EXPECT_TRUE(is_valid_header_name("X-Model-Purpose"));
  for (const char* bad : {"", "Bad Name", "a:b", "é"}) EXPECT_FALSE(is_valid_header_name(bad)) << bad;
  // A tab is allowed inside a value, while line breaks and the DEL character are not.
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb"));
  for (const char* bad : {"a\r\nb", "a\nb", "a\x7f"}) EXPECT_FALSE(is_valid_header_value(bad));
  Headers headers{{"Accept", "*/*"}, {"accept", "x"}, {"Other", "1"}};
  set_header(headers, "ACCEPT", "text/event-stream");
  // set_header removes every match whatever its case, then appends, so the two Accept entries
  // become one placed after Other.
  EXPECT_EQ(headers, (Headers{{"Other", "1"}, {"ACCEPT", "text/event-stream"}}));
}

TEST(HttpBodyText, DecodesByCharsetAndByteOrderMark) {
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  // A quoted charset works like a bare one. The cut-off sequence E2 82 becomes a single U+FFFD,
  // not one per byte. The literals are split before "b" because b is a hex digit and would be read
  // as part of the escape. The UTF-16 text contains zero bytes, so its length of 6 is given
  // explicitly.
  const std::vector<Case> cases = {
      {"plain", std::nullopt, "plain"},
      {"caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
      {"caf\xE9", "text/plain; charset=\"latin1\"", "caf\xC3\xA9"},
      {"a\xFF" "b\xE2\x82", "text/plain", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},  // bad bytes become U+FFFD
      {"caf\xE9", "text/plain; charset=no-such-set", "caf\xEF\xBF\xBD"},    // unknown: UTF-8
      {"\xEF\xBB\xBFhi", "text/plain; charset=latin1", "hi"},                // the mark wins and is dropped
      {std::string("\xFF\xFEh\0i\0", 6), std::nullopt, "hi"},
  };
  for (const Case& c : cases) {
    // Stays empty when a case has no content type, which is different from an empty header;
    // otherwise it views the case's own string, which outlives the call.
    std::optional<std::string_view> type;
    if (c.content_type) type = *c.content_type;
    EXPECT_EQ(decode_body_text(c.bytes, type), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace lumolib::http
