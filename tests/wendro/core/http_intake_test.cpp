// The accept loop's end: serving returns once the requests being served have
// ended, so nothing of a request runs on while the process exits.
#include "wendro/core/http_intake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace wendro::http_intake {
namespace {

using namespace std::chrono_literals;

// Takes a while to answer, and says when it starts and when it is done.
class SlowConnection : public Connection {
 public:
  SlowConnection(int fd, std::promise<void>& started, std::atomic<bool>& done)
      : Connection(fd), started_(started), done_(done) {}
  bool serve() override {
    started_.set_value();
    std::this_thread::sleep_for(300ms);
    done_.store(true);
    return false;
  }
  void head_failed(const error_code&, bool) override {}

 private:
  std::promise<void>& started_;
  std::atomic<bool>& done_;
};

TEST(HttpIntake, StoppingWaitsForTheRequestBeingServed) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);

  std::promise<void> started;
  std::atomic<bool> done{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(
        listener, stop, Settings{}, [&](int fd) { return std::make_unique<SlowConnection>(fd, started, done); },
        [](int) -> Status { return {}; });
  });
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "GET / HTTP/1.1\r\nHost: here\r\n\r\n";
  EXPECT_EQ(::write(client, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

  const std::uint64_t one = 1;
  EXPECT_EQ(::write(stop, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_TRUE(served.get());
  EXPECT_TRUE(done.load());
  ::close(client);
  ::close(stop);
  ::close(listener);
}

}  // namespace
}  // namespace wendro::http_intake
