#include "tests/support/trickle.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "tests/support/ui_run.hpp"

namespace wendro::testing {

namespace {

constexpr std::string_view kHead = "GET /v1/me HTTP/1.1\r\nX-Slow: ";

bool send_byte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1; }

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

Tricklers::Tricklers(std::uint16_t port, int count, std::chrono::milliseconds every) {
  raise_open_file_limit();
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

BodyHolders::BodyHolders(std::uint16_t port, int count, const std::string& head) {
  raise_open_file_limit();
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    fds_.push_back(fd);
    send_text(fd, head + "{");
  }
}

BodyHolders::~BodyHolders() {
  for (int fd : fds_) ::close(fd);
}

std::vector<UiReply> BodyHolders::answers(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<UiReply> replies;
  for (int fd : fds_) {
    std::string buffer;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    replies.push_back(read_reply(fd, buffer, std::max(left, std::chrono::milliseconds(1))).value_or(UiReply{}));
  }
  return replies;
}

}  // namespace wendro::testing
