#pragma once
// A loopback HTTP proxy that opens tunnels with CONNECT, as the proxy of a
// company network does: to loopback targets only (any other is answered
// 403), so that nothing a test sends through it leaves the machine. It
// records the target of each tunnel it opens, and can be told to refuse
// every tunnel with a status instead, as a proxy refuses a host it does not
// allow. A request of any other kind is answered 405. Each connection is
// served on a thread of its own until the proxy is destroyed.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendro::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", for HTTPS_PROXY and its kin.
  std::string url() const;
  std::uint16_t port() const { return port_; }
  // Every CONNECT from now on is answered with `status` (0: tunnels open).
  void refuse(int status) { refusal_ = status; }
  // The targets ("host:port") of the tunnels opened so far, in order, and
  // the number of CONNECT requests refused.
  std::vector<std::string> tunnels() const;
  int refused() const { return refused_count_; }

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // readable once the proxy stops
  std::uint16_t port_ = 0;
  std::atomic<int> refusal_{0};
  std::atomic<int> refused_count_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace wendro::testing
