#pragma once
// Helpers of the shared embedding service's tests: raw protocol lines over
// loopback and the checks of a vector.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "wendro/core/inference_line.hpp"

namespace wendro::testing {

// A raw connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), reader_(fd_) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& json) { return static_cast<bool>(inference::write_inference_line(fd_, json)); }
  // The next line; none at the end of the stream, on an error or after 20 s.
  std::optional<std::string> line(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    auto got = reader_.read_line(std::chrono::steady_clock::now() + within);
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  // True when the peer closed without sending another byte.
  bool closed_without_bytes() {
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      return n == 0 || (n < 0 && errno == ECONNRESET);
    }
  }

 private:
  int fd_;
  inference::LineReader reader_;
  bool connected_ = false;
};

inline std::string texts_request(const std::string& key, std::size_t count, const std::string& prefix = "text ") {
  std::string out = "{\"" + key + "\":[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
  return out + "]}";
}

inline bool is_unit(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  return std::fabs(sum - 1.0) < 1e-4;
}

}  // namespace wendro::testing
