#include "wendro/ui/client_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "wendro/ui/routes.hpp"

namespace wendro::ui {

namespace {

// A hang-up of the peer: POLLRDHUP is its FIN, POLLHUP and POLLERR a closed
// or reset connection. POLLIN is not asked for, so data never wakes the poll.
constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;

}  // namespace

std::stop_token ClientWatch::token() {
  if (started_) return gone_.get_token();
  started_ = true;
  pollfd now{fd_, POLLRDHUP, 0};
  int n;
  do n = ::poll(&now, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n > 0 && (now.revents & kGone)) {
    gone_.request_stop();
    return gone_.get_token();
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return gone_.get_token();  // unwatched: the call runs to its end
  try {
    thread_ = std::thread([this] { watch(); });
  } catch (const std::system_error&) {
    ::close(wake_);
    wake_ = -1;
  }
  return gone_.get_token();
}

void ClientWatch::watch() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & kGone) {
      gone_.request_stop();
      return;
    }
    if (fds[0].revents & POLLNVAL) return;
  }
}

ClientWatch::~ClientWatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
}

std::stop_token cancel_signal(const ApiRequest& request) {
  return request.client ? request.client->token() : std::stop_token();
}

}  // namespace wendro::ui
