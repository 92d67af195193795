#pragma once
// Clients at the edges of HTTP/1.1 that every server of the program meets:
// requests whose length is malformed, a client that waits to be told to send
// its body, and a crowd that asks and never reads the answers.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace wendro::testing {

// What a server is asked at the edges: the start of a request whose body it
// reads (request line and header lines, each ending in CRLF, without a
// length) with such a body and the status it answers; the start of a request
// whose body it does not read, and the status it answers at once.
struct EdgeRequests {
  std::string read_start;
  std::string body;
  int answered = 0;
  std::string refused_start;
  int refused = 0;
};

// A malformed length (too large to count, signed, twice, or beside chunks)
// is answered 400 and the connection closed; with `Expect: 100-continue`,
// "100 Continue" comes within 100 ms when the body will be read, and the
// final status within 100 ms when it will not.
void expect_http_edges(std::uint16_t port, const EdgeRequests& asked);

// Clients with a small receive buffer that each send `request` `times` times
// back to back and never read what comes back. Sending stops once the server
// takes no more.
class NonReaders {
 public:
  // Raises this process's soft limit on open descriptors first.
  NonReaders(std::uint16_t port, int count, const std::string& request, int times);
  ~NonReaders();
  NonReaders(const NonReaders&) = delete;
  NonReaders& operator=(const NonReaders&) = delete;

  int connected() const { return static_cast<int>(fds_.size()); }
  // Requests sent whole, all clients together.
  std::size_t requests_sent() const { return requests_sent_; }

 private:
  std::vector<int> fds_;
  std::size_t requests_sent_ = 0;
};

// Requests whose Transfer-Encoding does not tell where the body ends or
// names a coding no server here decodes, each `start` (request line and
// header lines, each ending in CRLF) with the coding, followed by `hidden`,
// a whole request the server would answer: each gets one answer, 400 or
// 501, carrying `headers` (lower-case names), and the connection closes, the
// hidden request never answered.
void expect_transfer_codings_refused(std::uint16_t port, const std::string& start, const std::string& hidden,
                                     const std::map<std::string, std::string>& headers = {});

// Requests that name their host twice (`host`, the name the server is
// reached by, first, second or both times), whatever their method and path,
// each with `lines` (header lines ending in CRLF, an access key, say):
// each gets one answer, 400, and the connection closes, `hidden`, a whole
// request sent after it, never answered.
void expect_two_hosts_refused(std::uint16_t port, const std::string& host, const std::string& hidden,
                              const std::string& lines = "");

// Heads that declare bodies and send no byte of them, kept open: `count`
// of `start` (request line and header lines, without a length) declaring
// `largest` bytes, one declaring what is left of `budget` after them but a
// few bytes, and `chunked` of `start` with chunks. A room that kept each
// declared body whole would be full.
class DeclaredBodies {
 public:
  DeclaredBodies(std::uint16_t port, const std::string& start, std::size_t largest, int count, std::size_t budget,
                 int chunked);
  ~DeclaredBodies();
  DeclaredBodies(const DeclaredBodies&) = delete;
  DeclaredBodies& operator=(const DeclaredBodies&) = delete;

 private:
  std::vector<int> fds_;
};

// A head sent in two parts, `first` and `rest`, three seconds apart, while
// 600 other clients send 60 KiB of heads that never end (more than a
// server's heads may hold together): the status of its answer, 0 when none
// came.
int slow_head_status(std::uint16_t port, const std::string& first, const std::string& rest);

// A head sent in two parts, `first` and `rest`, `pause` apart, while 1,000
// other clients hold 63 KiB of heads that never end and bring a byte of them
// every 2.9 s, and 20 more such come each second: the status of its answer,
// 0 when none came.
int paused_head_status(std::uint16_t port, const std::string& first, const std::string& rest,
                       std::chrono::milliseconds pause);

// Whether the server closes the connection within `limit` (what it still
// sends is read and dropped).
bool closes_within(int fd, std::chrono::milliseconds limit);

// Reads on `fd` until a whole answer head is in, for at most `limit`: the
// head's status, or 0 when none came in time or the connection closed.
int head_status_within(int fd, std::chrono::milliseconds limit);

// The processor time a process has used so far, over all its threads (a
// failure of the test, and zero, when it cannot be read).
std::chrono::nanoseconds cpu_used(int pid);

// Waits until the process has used next to no processor time for a quarter
// of a second, or `limit` has passed.
void wait_until_idle(int pid, std::chrono::milliseconds limit);

// The resident memory of a process, in bytes (0 when it cannot be read),
// and the most it has had since it started.
std::size_t resident_bytes(int pid);
std::size_t peak_resident_bytes(int pid);

}  // namespace wendro::testing
