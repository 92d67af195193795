#pragma once
// A loopback HTTP server for faking vendors in tests. It listens on
// 127.0.0.1 on a free port and serves from its own thread until destroyed.
// Include only in test sources: it pulls in cpp-httplib.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendro::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// cpp-httplib builds some of its tables and strings the first time they are
// used, behind a guard that the thread sanitizer cannot see (the library is
// not built with it): the request-method table when a server first parses a
// request line, the string that ends a chunked answer (an event stream is
// one) and the one that ends a chunked upload, and the multipart parser's
// header name and pattern. Two fakes, or two requests on one, that build one
// of them first would read as a race. Once per process, this serves one
// request of each kind on a throwaway server and waits for its end, so they
// are all built before the caller starts a server's threads. The fakes call
// it before they listen. A fake that answers a new kind of request (a range,
// say) adds it here.
void prime_http_library();

// A certificate and its key, as PEM files, for a fake that serves https://.
struct TlsFiles {
  std::string cert;
  std::string key;
};

class HttpFake {
 public:
  // Plain http://, or https:// with `tls` (for "localhost" and 127.0.0.1).
  explicit HttpFake(const TlsFiles* tls = nullptr)
      : server_(tls ? std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str())
                    : std::make_unique<httplib::Server>()),
        tls_(tls != nullptr) {}
  ~HttpFake() { stop(); }
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  httplib::Server& server() { return *server_; }

  // Every request is recorded before its handler runs.
  void start() {
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.method, req.path, req.body, req.headers});
      return httplib::Server::HandlerResponse::Unhandled;
    });
    prime_http_library();
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  // An https:// fake is named by the name its certificate holds.
  std::string url() const { return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace wendro::testing
