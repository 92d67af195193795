#pragma once
// Clients that trickle: each connects, sends the first byte of a request
// head and then one more byte now and then, so that its head is never whole.
// They stand for a crowd of slow or hostile peers in front of a server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ui_run.hpp"

namespace wendro::testing {

class Tricklers {
 public:
  // Opens `count` connections to the loopback port; raises this process's
  // soft limit on open descriptors to the hard limit first.
  Tricklers(std::uint16_t port, int count, std::chrono::milliseconds every = std::chrono::milliseconds(500));
  ~Tricklers();
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

  // How many connections are open and have had every byte taken so far.
  int open() const;

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<int> open_{0};
  std::thread thread_;
};

// Clients that hold back a body: each connects, sends `head` (a whole request
// head that announces a body) and the body's first byte, then nothing.
class BodyHolders {
 public:
  // Raises this process's soft limit on open descriptors first.
  BodyHolders(std::uint16_t port, int count, const std::string& head);
  ~BodyHolders();
  BodyHolders(const BodyHolders&) = delete;
  BodyHolders& operator=(const BodyHolders&) = delete;

  int held() const { return static_cast<int>(fds_.size()); }
  // The answer each one gets, all within `limit` from now (status 0: none).
  std::vector<UiReply> answers(std::chrono::milliseconds limit);

 private:
  std::vector<int> fds_;
};

// Clients that send a request head declaring a long body, then `burst`
// bytes of it as fast as the server takes them, then `rate` bytes a second
// (in tenths, every 100 ms; 0: nothing more) until the server answers or
// closes, or the crowd ends. They stand for senders that crawl just above a
// minimum rate. With `catch_up`, what a client could not send while the
// server did not read stays owed and goes as soon as the server reads
// again: then they stand for senders that keep exactly a pace, such as
// their deadline's.
class SlowBodies {
 public:
  // Raises this process's soft limit on open descriptors first.
  SlowBodies(std::uint16_t port, int count, const std::string& head, std::size_t burst, std::size_t rate,
             bool catch_up = false);
  ~SlowBodies();
  SlowBodies(const SlowBodies&) = delete;
  SlowBodies& operator=(const SlowBodies&) = delete;

  int connected() const { return static_cast<int>(fds_.size()); }
  // How many have been answered or closed by the server, and how many were
  // answered with `status`.
  int ended() const { return ended_; }
  int answered_with(int status) const;
  // Waits until every one has been answered or closed (once their server
  // has ended, all are), `limit` at most: whether they all were.
  bool wait_ended(std::chrono::milliseconds limit) const;

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<int> ended_{0};
  mutable std::mutex mutex_;
  std::map<int, int> statuses_;  // of the answers, how many each
  std::thread thread_;
};

// A crowd that keeps coming: `at_start` clients at once, then `per_second`
// more each second, each sending `text` as far as the server takes it, then
// `drip_bytes` (of `drip_text`, or 'a') every `drip` (none when 0), and
// never reading what comes back (with a receive buffer of `receive_buffer`
// bytes; 0 leaves the system's). With `renewed`, each one the server
// answers or closes is replaced by a new one at once.
class Arrivals {
 public:
  struct Shape {
    std::string text;
    int at_start = 0;
    int per_second = 0;
    std::chrono::milliseconds drip{0};
    int receive_buffer = 0;
    bool renewed = false;
    std::size_t drip_bytes = 1;
  };
  // Raises this process's soft limit on open descriptors first.
  Arrivals(std::uint16_t port, Shape shape);
  ~Arrivals();
  Arrivals(const Arrivals&) = delete;
  Arrivals& operator=(const Arrivals&) = delete;

  // How many came, how many of them the server has closed, and how many
  // have the first bytes of an answer waiting.
  int came() const { return came_; }
  int closed() const { return closed_; }
  int answered() const { return answered_; }
  // Of those answered, how many with `status`.
  int answered_with(int status) const;
  // Waits until every one that came has been answered or closed (once their
  // server has ended, all have), `limit` at most: whether they all were.
  bool wait_ended(std::chrono::milliseconds limit) const;
  // No more come; those that came stay as they are.
  void stop_coming() { coming_ = false; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> coming_{true};
  std::atomic<int> came_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> closed_{0};
  mutable std::mutex mutex_;
  std::map<int, int> statuses_;  // of the answers, how many each
  std::thread thread_;
};

// Clients that each send `request` whole, read the answer, and send it again
// at once, until the flood ends: they stand for a crowd of honest-looking
// clients that keep the server busy.
class Flood {
 public:
  // Raises this process's soft limit on open descriptors first.
  Flood(std::uint16_t port, int count, std::string request);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // How many answers came, and how many connections the server closed.
  int answered() const { return answered_; }
  int closed() const { return closed_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Clients that each send `request` once, take `first` bytes of the answer
// as fast as it comes, then `rate` bytes a second (in tenths, every 100 ms)
// until the crowd ends.
class CrawlingTakers {
 public:
  CrawlingTakers(std::uint16_t port, int count, const std::string& request, std::size_t first, std::size_t rate);
  ~CrawlingTakers();
  CrawlingTakers(const CrawlingTakers&) = delete;
  CrawlingTakers& operator=(const CrawlingTakers&) = delete;

  // How many the server has closed.
  int closed() const { return closed_; }

 private:
  std::vector<int> fds_;
  std::atomic<bool> done_{false};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// How long `call` takes.
template <typename Call>
std::chrono::milliseconds time_of(Call call) {
  auto began = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
}

}  // namespace wendro::testing
