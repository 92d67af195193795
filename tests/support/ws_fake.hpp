#pragma once
// A loopback WebSocket server for tests, written on plain sockets so that a
// test controls every frame: it can withhold or falsify pongs, send frames
// nobody asked for, stop reading, or close with any code. Each accepted
// connection runs the test's handler on its own thread. In its raw mode the
// handler gets the connection before anything is read, to serve plain HTTP
// requests beside upgrades on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace wendro::testing {

struct FakeFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  std::string payload;
};

struct ServeOptions {
  bool answer_pings = true;
  std::optional<std::string> pong_payload;  // a wrong payload instead of the ping's
};

class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer() { close_tcp(); }

  // The next frame from the client (unmasked); nothing on time-out or when
  // the client went away.
  std::optional<FakeFrame> read_frame(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    uint8_t head[2];
    if (!read_exact(head, 1, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
    // Once a frame has begun, the rest follows at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    if (!read_exact(head + 1, 1, deadline)) return std::nullopt;
    FakeFrame frame;
    frame.opcode = head[0] & 0x0f;
    uint64_t length = head[1] & 0x7f;
    if (length == 126) {
      uint8_t b[2];
      if (!read_exact(b, 2, deadline)) return std::nullopt;
      length = (uint64_t(b[0]) << 8) | b[1];
    } else if (length == 127) {
      uint8_t b[8];
      if (!read_exact(b, 8, deadline)) return std::nullopt;
      length = 0;
      for (uint8_t x : b) length = (length << 8) | x;
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if ((head[1] & 0x80) && !read_exact(mask, 4, deadline)) return std::nullopt;
    frame.payload.resize(length);
    if (length && !read_exact(reinterpret_cast<uint8_t*>(frame.payload.data()), length, deadline))
      return std::nullopt;
    for (size_t i = 0; i < length; ++i) frame.payload[i] = char(frame.payload[i] ^ mask[i % 4]);
    return frame;
  }

  bool send_frame(int opcode, std::string_view payload) {
    std::string out;
    out += char(0x80 | opcode);
    if (payload.size() < 126) {
      out += char(payload.size());
    } else if (payload.size() < 65536) {
      out += char(126);
      out += char(payload.size() >> 8);
      out += char(payload.size() & 0xff);
    } else {
      out += char(127);
      for (int i = 7; i >= 0; --i) out += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    out += payload;
    return send_raw(out);
  }
  bool send_text(std::string_view text) { return send_frame(1, text); }
  bool send_binary(std::string_view data) { return send_frame(2, data); }
  bool send_ping(std::string_view payload) { return send_frame(9, payload); }
  bool send_pong(std::string_view payload) { return send_frame(10, payload); }
  bool send_close(uint16_t code, std::string_view reason = {}) {
    std::string payload;
    payload += char(code >> 8);
    payload += char(code & 0xff);
    payload += reason;
    return send_frame(8, payload);
  }
  void close_tcp() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }
  void shutdown_tcp() {
    stopping = true;
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Neither reads nor writes until the fake is torn down.
  void idle() {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::atomic<bool> stopping{false};

  // The plain behaviour of a server: answers pings (unless told not to),
  // echoes text, answers a close and returns.
  void serve(const ServeOptions& options = ServeOptions()) {
    while (auto frame = read_frame(std::chrono::milliseconds(60'000))) {
      if (frame->opcode == 9) {
        pings.fetch_add(1);
        if (options.answer_pings) send_pong(options.pong_payload.value_or(frame->payload));
      } else if (frame->opcode == 1) {
        send_text(frame->payload);
      } else if (frame->opcode == 8) {
        close_code = frame->payload.size() >= 2 ? (uint8_t(frame->payload[0]) << 8) | uint8_t(frame->payload[1]) : 0;
        send_frame(8, frame->payload.substr(0, 2));
        return;
      }
    }
  }

  std::atomic<int> pings{0};
  std::atomic<int> close_code{-1};

  // The head of the next HTTP request (through the blank line); nothing on
  // time-out or when the client went away.
  std::optional<std::string> read_head(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string request;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (request.find("\r\n\r\n") == std::string::npos) {
      uint8_t c;
      if (!read_exact(&c, 1, deadline)) return std::nullopt;
      request += char(c);
    }
    return request;
  }

  std::optional<std::string> read_bytes(size_t n) {
    std::string out(n, '\0');
    if (n && !read_exact(reinterpret_cast<uint8_t*>(out.data()), n,
                         std::chrono::steady_clock::now() + std::chrono::seconds(5)))
      return std::nullopt;
    return out;
  }

  bool send_raw(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    return true;
  }

  // Reads the upgrade request and accepts it.
  bool accept_upgrade() {
    auto head = read_head();
    return head && complete_upgrade(*head);
  }

  // Accepts the upgrade whose request head was read already.
  bool complete_upgrade(const std::string& request) {
    upgrade_request = request;
    std::string key;
    for (size_t pos = 0; pos < request.size();) {
      size_t end = request.find("\r\n", pos);
      std::string line = request.substr(pos, end - pos);
      pos = end + 2;
      std::string lower = line;
      for (auto& ch : lower) ch = char(std::tolower(uint8_t(ch)));
      if (lower.rfind("sec-websocket-key:", 0) == 0) {
        key = line.substr(18);
        while (!key.empty() && key.front() == ' ') key.erase(0, 1);
      }
    }
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    unsigned char accept[64];
    int n = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " +
                           std::string(reinterpret_cast<char*>(accept), size_t(n)) + "\r\n\r\n";
    return ::send(fd_, response.data(), response.size(), MSG_NOSIGNAL) == ssize_t(response.size());
  }

  std::string upgrade_request;

 private:
  bool read_exact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int fd = fd_.load();
      if (fd < 0) return false;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, int(std::min<long long>(left.count(), 100)));
      if (r < 0) return false;
      if (r == 0) continue;
      ssize_t k = ::recv(fd, out + got, n - got, 0);
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }

  std::atomic<int> fd_;
  std::mutex write_mutex_;
};

class WsFake {
 public:
  using Handler = std::function<void(FakePeer&)>;

  // The handler runs on each accepted connection; in the raw mode before
  // anything is read, else after the upgrade was accepted.
  explicit WsFake(Handler handler = [](FakePeer& peer) { peer.serve(); }, bool raw = false)
      : handler_(std::move(handler)), raw_(raw) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 128);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~WsFake() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (auto& peer : peers_) peer->shutdown_tcp();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string url(std::string_view path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::shared_ptr<FakePeer> peer(size_t index) {
    std::lock_guard lock(mutex_);
    return index < peers_.size() ? peers_[index] : nullptr;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto peer = std::make_shared<FakePeer>(fd);
      std::lock_guard lock(mutex_);
      peers_.push_back(peer);
      threads_.emplace_back([this, peer] {
        if (raw_) {
          handler_(*peer);
        } else if (peer->accept_upgrade()) {
          connections_.fetch_add(1);
          handler_(*peer);
        }
        peer->close_tcp();
      });
    }
  }

  Handler handler_;
  bool raw_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
  std::vector<std::thread> threads_;
};

}  // namespace wendro::testing
