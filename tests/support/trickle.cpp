#include "tests/support/trickle.hpp"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>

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

// Connections to the port that each have sent `text`; the ones that could
// not connect are left out.
std::vector<int> connected_with(std::uint16_t port, int count, const std::string& text) {
  raise_open_file_limit();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    send_text(fd, text);
    fds.push_back(fd);
  }
  return fds;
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

BodyHolders::BodyHolders(std::uint16_t port, int count, const std::string& head)
    : fds_(connected_with(port, count, head + "{")) {}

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

SlowBodies::SlowBodies(std::uint16_t port, int count, const std::string& head, std::size_t burst, std::size_t rate,
                       bool catch_up)
    : fds_(connected_with(port, count, head)) {
  thread_ = std::thread([this, burst, rate, catch_up] {
    const std::string bytes(std::max<std::size_t>(burst, rate), ' ');
    std::vector<std::size_t> sent(fds_.size(), 0);
    std::vector<bool> ended(fds_.size(), false);
    const auto began = std::chrono::steady_clock::now();
    auto next = began;
    while (!done_) {
      const auto owed = burst + static_cast<std::size_t>(
                                    static_cast<double>(rate) *
                                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
      bool moved = false;
      const bool tick = std::chrono::steady_clock::now() >= next;
      if (tick) next += std::chrono::milliseconds(100);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (ended[i]) continue;
        if (tick) {
          if (const PeerSide side = peer_side(fds_[i]); side != PeerSide::quiet) {
            ended[i] = true;
            ++ended_;
            char line[12];
            if (side == PeerSide::answered && ::recv(fds_[i], line, sizeof line, MSG_DONTWAIT | MSG_PEEK) == 12) {
              std::lock_guard lock(mutex_);
              ++statuses_[std::atoi(std::string(line + 9, 3).c_str())];
            }
            continue;
          }
        }
        std::size_t want = 0;
        if (sent[i] < burst)
          want = burst - sent[i];
        else if (catch_up)
          want = owed > sent[i] ? std::min(owed - sent[i], bytes.size()) : 0;
        else if (tick)
          want = rate / 10;
        if (want == 0) continue;
        ssize_t n = ::send(fds_[i], bytes.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent[i] += static_cast<std::size_t>(n);
          moved = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(moved ? 1 : 10));
    }
  });
}

int SlowBodies::answered_with(int status) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(status);
  return it == statuses_.end() ? 0 : it->second;
}

bool SlowBodies::wait_ended(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (ended_ < connected() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ended_ == connected();
}

SlowBodies::~SlowBodies() {
  done_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

Arrivals::Arrivals(std::uint16_t port, Shape shape) {
  raise_open_file_limit();
  thread_ = std::thread([this, port, shape = std::move(shape)] {
    struct Client {
      int fd;
      std::size_t sent = 0;
      bool closed = false;
      bool answered = false;
    };
    std::vector<Client> clients;
    const std::string dripped(std::max<std::size_t>(1, shape.drip_bytes), 'a');
    auto arrive = [&] {
      const int fd = connect_to(port, shape.receive_buffer);
      if (fd < 0) return;
      clients.push_back({fd});
      ++came_;
    };
    for (int i = 0; i < shape.at_start; ++i) arrive();
    const auto began = std::chrono::steady_clock::now();
    auto next_drip = began + shape.drip;
    auto next_look = began;
    std::int64_t arrived = 0;
    while (!done_) {
      const auto now = std::chrono::steady_clock::now();
      const auto due = static_cast<std::int64_t>(std::chrono::duration<double>(now - began).count() * shape.per_second);
      for (; arrived < due && coming_; ++arrived) arrive();
      const bool drip = shape.drip.count() > 0 && now >= next_drip;
      if (drip) next_drip += shape.drip;
      // Whether the server answered or closed is looked at ten times a second.
      const bool look = now >= next_look;
      if (look) next_look = now + std::chrono::milliseconds(100);
      std::size_t ended = 0;
      for (Client& c : clients) {
        if (c.closed) continue;
        ssize_t n = 0;
        if (c.sent < shape.text.size())
          n = ::send(c.fd, shape.text.data() + c.sent, shape.text.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        else if (drip)
          n = ::send(c.fd, dripped.data(), dripped.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) c.sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          c.closed = true;
          ++closed_;
        } else if (!c.answered && look) {
          switch (peer_side(c.fd)) {
            case PeerSide::answered: {
              c.answered = true;
              char line[12];
              if (::recv(c.fd, line, sizeof line, MSG_DONTWAIT | MSG_PEEK) == 12) {
                std::lock_guard lock(mutex_);
                ++statuses_[std::atoi(std::string(line + 9, 3).c_str())];
              }
              ++answered_;
              break;
            }
            case PeerSide::closed:
              c.closed = true;
              ++closed_;
              break;
            case PeerSide::quiet: break;
          }
        }
        // One that was answered or closed makes way for a new one.
        if (shape.renewed && (c.closed || c.answered) && c.fd >= 0) {
          ::close(c.fd);
          c.fd = -1;
          c.closed = true;
          ++ended;
        }
      }
      if (coming_)
        for (; ended > 0; --ended) arrive();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  });
}

int Arrivals::answered_with(int status) const {
  std::lock_guard lock(mutex_);
  auto it = statuses_.find(status);
  return it == statuses_.end() ? 0 : it->second;
}

bool Arrivals::wait_ended(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (answered_ + closed_ < came_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return answered_ + closed_ >= came_;
}

Arrivals::~Arrivals() {
  done_ = true;
  thread_.join();
}

Flood::Flood(std::uint16_t port, int count, std::string request) {
  raise_open_file_limit();
  thread_ = std::thread([this, port, count, request = std::move(request)] {
    struct Client {
      int fd = -1;
      std::size_t sent = 0;
      std::string got;         // the answer's head as it comes
      std::size_t due = 0;     // bytes of the answer's body still to come, once its head is in
      bool in_body = false;
    };
    std::vector<Client> clients(static_cast<std::size_t>(count));
    for (Client& c : clients) {
      c.fd = connect_to(port);
      if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    }
    std::vector<pollfd> watched(clients.size());
    char sink[65536];
    while (!done_) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        watched[i] = pollfd{c.fd, static_cast<short>(c.sent < request.size() ? POLLOUT : POLLIN), 0};
      }
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0 || watched[i].revents == 0) continue;
        if (c.sent < request.size()) {
          const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<std::size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.sent = request.size();
          continue;
        }
        const ssize_t n = ::recv(c.fd, sink, sizeof sink, 0);
        if (n <= 0) {
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          // Closed: come back on a new connection.
          ::close(c.fd);
          ++closed_;
          c = Client{};
          c.fd = connect_to(port);
          if (c.fd >= 0) ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
          continue;
        }
        // The body is counted, not kept: answers may be tens of megabytes.
        std::size_t taken = static_cast<std::size_t>(n);
        if (!c.in_body) {
          c.got.append(sink, taken);
          const auto end = c.got.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          std::string head = c.got.substr(0, end);
          for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          const auto at = head.find("content-length: ");
          c.due = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
          c.in_body = true;
          taken = c.got.size() - (end + 4);
          c.got.clear();
        }
        c.due -= std::min(c.due, taken);
        if (c.due > 0) continue;
        // Answered: the next request on the same connection.
        ++answered_;
        c.in_body = false;
        c.sent = 0;
      }
    }
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  });
}

Flood::~Flood() {
  done_ = true;
  thread_.join();
}

CrawlingTakers::CrawlingTakers(std::uint16_t port, int count, const std::string& request, std::size_t first,
                               std::size_t rate)
    : fds_(connected_with(port, count, request)) {
  thread_ = std::thread([this, first, rate] {
    std::vector<char> sink(std::max<std::size_t>(first, rate) + 1);
    std::vector<std::size_t> taken(fds_.size(), 0);
    std::vector<bool> closed(fds_.size(), false);
    auto next = std::chrono::steady_clock::now();
    while (!done_) {
      const bool tick = std::chrono::steady_clock::now() >= next;
      if (tick) next += std::chrono::milliseconds(100);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (closed[i]) continue;
        std::size_t want = taken[i] < first ? first - taken[i] : tick ? std::max<std::size_t>(1, rate / 10) : 0;
        if (want == 0) continue;
        ssize_t n = ::recv(fds_[i], sink.data(), want, MSG_DONTWAIT);
        if (n > 0) {
          taken[i] += static_cast<std::size_t>(n);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed[i] = true;
          ++closed_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}

CrawlingTakers::~CrawlingTakers() {
  done_ = true;
  thread_.join();
  for (int fd : fds_) ::close(fd);
}

}  // namespace wendro::testing
