/*
 * Talks to a server over raw sockets and checks how it answers requests no ordinary client library
 * would send. The expectation functions open a fresh connection for each case, write the request
 * bytes by hand, read one reply and mostly wait for the close; a status of 0 stands for no answer.
 * A failed connection ends the whole function through ASSERT_GE, so the cases after it do not run.
 * The crowd classes hold their descriptors until destroyed, so their load lasts as long as the
 * object is in scope. The helpers at the end read a process's processor time and memory by its
 * pid.
 */
#include "tests/support/http_edges.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/harness.hpp"
#include "tests/support/trickle.hpp"
#include "tests/support/ui_run.hpp"

namespace wendro::testing {

using namespace std::chrono_literals;

void expect_http_edges(std::uint16_t port, const EdgeRequests& asked) {
  // The first length is 2^64, one more than 64 bits can count, so a parser that wraps would take
  // it for 0. The last two give a length and chunks in both orders, so that neither header wins by
  // coming first.
  const char* malformed[] = {
      "Content-Length: 18446744073709551616\r\n",
      "Content-Length: 1000000000000000000000000000000\r\n",
      "Content-Length: -1\r\n",
      "Content-Length: +5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
  };
  for (const char* length : malformed) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_text(fd, asked.read_start + length + "\r\n" + asked.body);
    std::string buffer;
    auto reply = read_reply(fd, buffer, scaled(5s));
    EXPECT_EQ(reply ? reply->status : 0, 400) << length;
    EXPECT_TRUE(closes_within(fd, scaled(3s))) << length;
    ::close(fd);
  }

  const std::string expect =
      "Content-Length: " + std::to_string(asked.body.size()) + "\r\nExpect: 100-continue\r\n\r\n";
  {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_text(fd, asked.read_start + expect);
    // The interim head must be taken off the socket before the body goes out. It is read no
    // further than its blank line, so read_reply below starts with an empty buffer at the final
    // answer.
    EXPECT_EQ(head_status_within(fd, scaled(100ms)), 100) << asked.read_start;
    send_text(fd, asked.body);
    std::string buffer;
    auto reply = read_reply(fd, buffer, scaled(5s));
    EXPECT_EQ(reply ? reply->status : 0, asked.answered) << asked.read_start;
    ::close(fd);
  }
  {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The announced body is never sent, so a server that waited for it would miss the limit below.
    send_text(fd, asked.refused_start + expect);
    EXPECT_EQ(head_status_within(fd, scaled(100ms)), asked.refused) << asked.refused_start;
    ::close(fd);
  }
}

namespace {

// Nothing more comes on `fd` after the answer read into `buffer`: the
// connection closes, and no second answer is in what arrives before.
void expect_closed_after_one_answer(int fd, std::string& buffer, const std::string& what) {
  // The search at the end needs `buffer` to hold only what followed the first answer: bytes read
  // along with that answer count as much as those that arrive here.
  auto deadline = std::chrono::steady_clock::now() + scaled(3s);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      closed = true;
    else
      buffer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(closed) << what;
  EXPECT_EQ(buffer.find("HTTP/1.1 "), std::string::npos) << what << ": a second answer came: " << buffer;
}

}  // namespace

void expect_two_hosts_refused(std::uint16_t port, const std::string& host, const std::string& hidden,
                              const std::string& lines) {
  const char* starts[] = {
      "GET / HTTP/1.1\r\n",         "HEAD / HTTP/1.1\r\n",      "GET /v1/me HTTP/1.1\r\n",
      "DELETE /elsewhere HTTP/1.1\r\n", "POST / HTTP/1.1\r\nContent-Type: application/json\r\n",
  };
  const std::string hosts[] = {
      "Host: " + host + "\r\nHost: evil.example\r\n",
      "Host: evil.example\r\nHost: " + host + "\r\n",
      "Host: " + host + "\r\nHost: " + host + "\r\n",
  };
  for (const char* start : starts) {
    for (const auto& twice : hosts) {
      const std::string request = start + twice + lines;
      // A POST gets a two-byte body that matches its length, so that `hidden` begins exactly where
      // a next request would, as it does after the blank line of the others.
      const bool post = std::string_view(start).starts_with("POST");
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      send_text(fd, request + (post ? "Content-Length: 2\r\n\r\n{}" : "\r\n") + hidden);
      ::shutdown(fd, SHUT_WR);
      std::string buffer;
      auto reply = read_reply(fd, buffer, scaled(5s));
      EXPECT_EQ(reply ? reply->status : 0, 400) << request;
      expect_closed_after_one_answer(fd, buffer, request);
      ::close(fd);
    }
  }
}

void expect_transfer_codings_refused(std::uint16_t port, const std::string& start, const std::string& hidden,
                                     const std::map<std::string, std::string>& headers) {
  // In "gzip, chunked" the last coding is chunked, so the end of the body can be found and only
  // gzip is unsupported: 501. The others do not end in chunked, which leaves the end unknown: 400.
  // "xchunked" catches a server that merely looks for the word inside the value.
  struct Case {
    const char* codings;
    int status;
  } cases[] = {
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const auto& k : cases) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_text(fd, start + k.codings + "\r\n" + hidden);
    // The client has nothing more to say: a server that drains the rest
    // closes at once.
    ::shutdown(fd, SHUT_WR);
    std::string buffer;
    auto reply = read_reply(fd, buffer, scaled(5s));
    EXPECT_EQ(reply ? reply->status : 0, k.status) << k.codings;
    for (const auto& [name, value] : headers)
      EXPECT_EQ(reply ? reply->header(name) : "(no answer)", value) << k.codings << name;
    expect_closed_after_one_answer(fd, buffer, k.codings);
    ::close(fd);
  }
}

DeclaredBodies::DeclaredBodies(std::uint16_t port, const std::string& start, std::size_t largest, int count,
                               std::size_t budget, int chunked) {
  auto declaring = [&](std::size_t length) {
    return start + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // The budget counts heads as well as bodies. The arithmetic is unsigned, so `budget` must exceed
  // what the `count` full requests take, with room for the last head and the 60 bytes.
  std::size_t left = budget - static_cast<std::size_t>(count) * (declaring(largest).size() + largest);
  // The last one declares what is left but for fewer bytes than a request
  // with a body takes.
  std::size_t last = left - declaring(left).size() - 60;
  std::vector<std::string> heads(static_cast<std::size_t>(count), declaring(largest));
  heads.push_back(declaring(last));
  for (int i = 0; i < chunked; ++i) heads.push_back(start + "Transfer-Encoding: chunked\r\n\r\n");
  for (const auto& head : heads) {
    int fd = connect_to(port);
    if (fd < 0) continue;
    send_text(fd, head);
    fds_.push_back(fd);
  }
  // The server has read them.
  std::this_thread::sleep_for(scaled(200ms));
}

// Closing is what ends the unfinished requests, so the object must outlive the checks made under
// its load.
DeclaredBodies::~DeclaredBodies() {
  for (int fd : fds_) ::close(fd);
}

int slow_head_status(std::uint16_t port, const std::string& first, const std::string& rest) {
  const int honest = connect_to(port);
  if (honest < 0) return 0;
  const auto began = std::chrono::steady_clock::now();
  send_text(honest, first);
  std::this_thread::sleep_for(100ms);
  // The constructor returns only once its sending has finished or stalled. The wait below
  // therefore counts from `began`, not from here, so that the crowd's own time is part of the
  // three seconds. The padding has no blank line after it, which keeps each head unfinished.
  NonReaders crowd(port, 600, "GET / HTTP/1.1\r\nX-Pad: " + std::string(60 * 1024, 'a'), 1);
  std::this_thread::sleep_until(began + 3s);
  send_text(honest, rest);
  std::string buffer;
  auto reply = read_reply(honest, buffer, scaled(5s));
  ::close(honest);
  return reply ? reply->status : 0;
}

int paused_head_status(std::uint16_t port, const std::string& first, const std::string& rest,
                       std::chrono::milliseconds pause) {
  // Here the crowd is in place two seconds before the measured client connects, whereas in
  // slow_head_status that client comes first. It stays until the function returns, so the answer
  // is awaited under load too.
  Arrivals crowd(port, {"GET / HTTP/1.1\r\nX-Pad: " + std::string(63 * 1024, 'a'), 1000, 20, 2900ms});
  std::this_thread::sleep_for(2s);
  const int honest = connect_to(port);
  if (honest < 0) return 0;
  send_text(honest, first);
  std::this_thread::sleep_for(pause);
  send_text(honest, rest);
  std::string buffer;
  auto reply = read_reply(honest, buffer, scaled(5s));
  ::close(honest);
  return reply ? reply->status : 0;
}

bool closes_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char sink[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without end. The deadline is fixed
    // before the loop, so a server that keeps sending cannot extend it.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return true;
  }
}

int head_status_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char byte;
    // One byte at a time: what follows the head stays for the next read.
    if (::recv(fd, &byte, 1, 0) <= 0) return 0;
    head.push_back(byte);
  }
  // In "HTTP/1.1 503 ..." the version and its space take positions 0 to 8 and the status 9 to 11,
  // hence more than 12 characters.
  return head.size() > 12 && head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
}

NonReaders::NonReaders(std::uint16_t port, int count, const std::string& request, int times) {
  // Each client costs a descriptor in this process, and a crowd can exceed the usual soft limit.
  // The raised limit stays after the object is gone.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::string pipeline;
  pipeline.reserve(request.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) pipeline += request;
  for (int i = 0; i < count; ++i)
    if (int fd = connect_to(port, 4096); fd >= 0) fds_.push_back(fd);
  std::vector<std::size_t> sent(fds_.size(), 0);
  auto progressed = std::chrono::steady_clock::now();
  // Any byte taken from any client restarts the 300 ms, so a slow server is still filled. With no
  // client connected, `done` stays true and the first pass ends the loop.
  while (std::chrono::steady_clock::now() - progressed < 300ms) {
    bool moved = false, done = true;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (sent[i] == pipeline.size()) continue;
      // MSG_DONTWAIT keeps one full socket from holding up the other clients, and MSG_NOSIGNAL
      // turns a connection closed by the server into an error instead of a SIGPIPE that would kill
      // the test.
      ssize_t n = ::send(fds_[i], pipeline.data() + sent[i], pipeline.size() - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent[i] += static_cast<std::size_t>(n);
        moved = true;
      }
      done = done && sent[i] == pipeline.size();
    }
    if (done) break;
    if (moved)
      progressed = std::chrono::steady_clock::now();
    else
      std::this_thread::sleep_for(20ms);
  }
  // Rounds down for each client: 250 bytes of a 100-byte request count as 2. The bytes are those
  // the socket accepted, which the server may not have read yet. `request` must not be empty.
  for (std::size_t bytes : sent) requests_sent_ += bytes / request.size();
}

NonReaders::~NonReaders() {
  for (int fd : fds_) ::close(fd);
}

std::chrono::nanoseconds cpu_used(int pid) {
  clockid_t clock;
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    ADD_FAILURE() << "the processor time of process " << pid << " cannot be read";
    return {};
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void wait_until_idle(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto before = cpu_used(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    const auto now = cpu_used(pid);
    // 20 ms in a quarter of a second is about 8% of one processor. Going from 1000 to 1100 ms
    // waits another round with 1100 as the new base; going on to 1115 returns.
    if (now - before <= 20ms) return;
    before = now;
  }
}

namespace {

// A figure of /proc/<pid>/status in kB (`key` with its colon), in bytes.
std::size_t status_bytes(int pid, std::string_view key) {
  // For a line such as "VmRSS:   1234 kB", stoull skips the blanks after the key and stops before
  // the unit, giving 1234 * 1024 = 1263616.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

}  // namespace

std::size_t resident_bytes(int pid) { return status_bytes(pid, "VmRSS:"); }

std::size_t peak_resident_bytes(int pid) { return status_bytes(pid, "VmHWM:"); }

}  // namespace wendro::testing
