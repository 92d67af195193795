// The accept loop that the HTTP servers share, with a waiting room in front
// of their request slots.
//
// A connection waits in the room, watched by the loop's one thread, until
// the head of its next request has come in whole; only then does it take a
// request slot and a thread of its own, and after its answer it comes back
// to wait for the next request. A client that connects and sends nothing, or
// a byte now and then, holds a descriptor and a few bytes, never a slot, so
// it cannot keep anyone else's request waiting.
#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "wendro/core/result.hpp"

namespace wendro::http_intake {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// What a read that does not wait found.
enum class Read {
  data,        // `got` bytes
  end,         // the peer closed its side
  wait_read,   // nothing yet: wait until the socket is readable
  wait_write,  // a TLS step must write first
  failed,      // `ec` says why
  dropped,     // the connection already reported its end: close it quietly
};

// Takes what has arrived on a plain socket without waiting.
Read read_socket(int fd, char* data, std::size_t size, std::size_t& got, error_code& ec);

// One accepted connection, owned by the waiting room between requests and by
// a request thread while it serves one.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  virtual ~Connection();  // closes the descriptor
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // Answers the request whose head has come in, on a thread that holds a
  // request slot. True when the connection stays open for a next request.
  virtual bool serve() = 0;

  // The next request's head did not come in: `ec` is the time-out, the end
  // of the stream (end_of_stream, or partial_message when part of a head
  // came) or the socket's error; `got_some` says whether any of it came.
  // Reports it the way the server does; the connection is closed after.
  virtual void head_failed(const error_code& ec, bool got_some) = 0;

  // Takes what has arrived without waiting. This form reads the socket.
  virtual Read read_now(char* data, std::size_t size, std::size_t& got, error_code& ec);

 protected:
  // Bytes read and not yet parsed: the start of the next request. The room
  // fills it, `serve` takes it and leaves the bytes it read past its request.
  std::string pending;

  // Starts the wait for the first byte of a request anew (after a TLS
  // handshake, which is not part of a request).
  void restart_wait();

 private:
  friend class Room;
  const int fd_;
  Clock::time_point waiting_since_ = Clock::now();
  std::optional<Clock::time_point> first_byte_;
  std::size_t scanned_ = 0;  // `pending` holds no head end before this
};

struct Settings {
  // Requests served at once; 0 leaves them unbounded. A head that is in
  // waits for a free slot.
  std::size_t slots = 0;
  // From the start of a wait to the first byte of a request.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A head that reaches this size unfinished goes to `serve` as it is, which
  // refuses it.
  std::size_t head_limit = 64 * 1024;
  // How long accepting rests after a failed accept that did not end the loop.
  std::chrono::milliseconds accept_pause{100};
};

// Accepts on the listening socket until `stop_fd` is readable, then returns
// once the requests still being served have ended (each ends by itself, at
// the latest at its own time limits). Each accepted socket
// (non-blocking, closed on exec) goes to `accepted`, which makes the server's
// connection from it, or gives none to have it closed. A failed accept goes
// to `accept_failed` with the system's error number: a failure it returns
// ends the loop with it; otherwise accepting rests for `accept_pause`.
Status serve(int listen_fd, int stop_fd, const Settings& settings,
             const std::function<std::unique_ptr<Connection>(int fd)>& accepted,
             const std::function<Status(int error_number)>& accept_failed);

// Raises the soft limit on open descriptors to the hard limit, so that many
// waiting clients do not run a server out of descriptors.
void raise_open_file_limit();

}  // namespace wendro::http_intake
