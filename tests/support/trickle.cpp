#include "tests/support/trickle.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/ui_run.hpp"

namespace wendro::testing {

namespace {

constexpr std::string_view kHead = "GET /v1/me HTTP/1.1\r\nX-Slow: ";

bool send_byte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

}  // namespace

Tricklers::Tricklers(std::uint16_t port, int count, std::chrono::milliseconds every) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    if (send_byte(fd, kHead[0])) fds_.push_back(fd);
    else ::close(fd);
  }
  open_ = static_cast<int>(fds_.size());
  thread_ = std::thread([this, every] {
    for (std::size_t sent = 1; !done_; ++sent) {
      auto next = std::chrono::steady_clock::now() + every;
      while (!done_ && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int open = 0;
      for (int fd : fds_) open += send_byte(fd, sent < kHead.size() ? kHead[sent] : 'a');
      open_ = open;
    }
  });
}

Tricklers::~Tricklers() {
  done_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

int Tricklers::open() const { return open_; }

}  // namespace wendro::testing
