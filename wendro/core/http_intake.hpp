// The accept loop that the HTTP servers share, with a waiting room in front
// of their request slots.
//
// A connection waits in the room, watched by the loop's one thread, until
// the head of its next request has come in whole and, when its server reads
// the body, until the body is in too; only then does it take a request slot
// and a thread of its own. Its answer goes back to the room with it: the
// room writes what the peer did not take at once, and reads the next request
// only once the answer is out. A client that connects and sends nothing, or
// a byte now and then, of a head or of a body, or that never reads what it
// asked for, holds a descriptor and its bytes, never a slot or a thread, so
// it cannot keep anyone else's request waiting. A refused request's unread
// rest is drained in the room too.
//
// The bytes the room holds are bounded: heads still coming, bodies being
// read and answers not yet taken each have a budget (see `Settings`).
//
// It brings Beast's parser along: include it in .cpp files only.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wendro/core/result.hpp"

namespace wendro::http_intake {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// What a read or a write that does not wait found.
enum class Read {
  data,        // `got` bytes came, or went
  end,         // the peer closed its side
  wait_read,   // nothing yet: wait until the socket is readable
  wait_write,  // wait until the socket takes more (or a TLS step must write first)
  failed,      // `ec` says why
  dropped,     // the connection already reported its end: close it quietly
};

// Takes what has arrived on a plain socket without waiting.
Read read_socket(int fd, char* data, std::size_t size, std::size_t& got, error_code& ec);
// Gives a plain socket what it takes without waiting; `sent` bytes went.
Read write_socket(int fd, const char* data, std::size_t size, std::size_t& sent, error_code& ec);

// Whether a request's head came to `ec` because it breaks the rules of a
// request (a bad request line, field or length), which a server answers 400;
// a head that was cut short, timed out or grew past its limit does not.
bool malformed(const error_code& ec);

// A request body kept as text and grown as its bytes come in: a head that
// declares a long body has nothing reserved for it by the parser (the room
// reserves it once the body fits in its budget).
struct BodyText {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer part = *it;
        body_.append(static_cast<const char*>(part.data()), part.size());
        taken += part.size();
      }
      ec = {};
      return taken;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<BodyText>;

// Whether the request's head announces a body: a length above 0, or chunks.
inline bool has_body(const Parser& request) {
  auto length = request.content_length();
  return length ? *length > 0 : request.get().chunked();
}

// How the room reads a request's body before the request takes a slot.
struct BodyRule {
  // The most bytes the body may hold; more fails with `body_limit`, before
  // a byte is read when the head declares more.
  std::size_t limit = 0;
  // From the end of the head to the end of the body; then the request goes
  // on with the time-out as its error.
  std::chrono::milliseconds time{0};
};

// One accepted connection, owned by the waiting room between requests and by
// a request thread while it serves one.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  virtual ~Connection();  // closes the descriptor
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // The head of a request has been read into `request()` without a fault
  // (on the loop's thread). Says how the room is to read its body before
  // `serve`, or none to go on at once: the request has no body, or its
  // answer leaves the body unread.
  virtual std::optional<BodyRule> head_in(const Parser& request);

  // Answers the request that the room has read, on a thread that holds a
  // request slot. True when the connection stays open for a next request.
  virtual bool serve() = 0;

  // The next request's head did not come in: `ec` is the time-out, the end
  // of the stream (end_of_stream, or partial_message when part of a head
  // came), the socket's error, or `no_buffer_space` when the room closed the
  // connection to make room for newer heads; `got_some` says whether any of
  // it came.
  // Reports it the way the server does; the connection is closed after.
  virtual void head_failed(const error_code& ec, bool got_some) = 0;

  // Takes what has arrived without waiting. This form reads the socket.
  virtual Read read_now(char* data, std::size_t size, std::size_t& got, error_code& ec);
  // Gives the peer what it takes without waiting. This form writes the socket.
  virtual Read write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec);
  // Ends the connection's output once the answer of a lingering request is
  // out. This form shuts the socket's writing side.
  virtual void end_output();
  // The answer did not get out: `ec` is the time-out, the socket's error,
  // or `no_buffer_space` when the room had to give its place to newer
  // answers. Reports it the way the server does; the connection is closed
  // after. Called on the loop's thread or on the request's.
  virtual void write_failed(const error_code& ec);

 protected:
  // Bytes read and not yet parsed: what came past the request that the room
  // parsed, the start of the next one.
  std::string pending;

  // Starts the wait for the first byte of a request anew (after a TLS
  // handshake, which is not part of a request).
  void restart_wait();

  // The request `serve` answers: its head, and its body as far as the room
  // read it (whole, unless `request_error` says otherwise).
  Parser& request() { return *request_; }
  // How reading the request in the room ended: none when its head, and its
  // body when `head_in` asked for it, are in; else the parser's fault, the
  // time-out (`beast::error::timeout`), `partial_message` when the stream
  // ended, the socket's error, or `no_buffer_space` when the body did not
  // fit in the room's budget (none of it was read then).
  const error_code& request_error() const { return request_error_; }

  // Queues bytes of the answer. They go out after `serve` returns: what the
  // peer does not take at once, the room writes, with no slot held, by the
  // write deadline.
  void send(std::string_view bytes) { outgoing_.append(bytes); }

  // Once `serve` returns and its answer is out, the room ends the
  // connection's output, reads and drops what the peer still sends, up to
  // `most` bytes, for `time` at most or until the peer closes, then closes
  // the connection; so a peer that is refused mid-request sees the answer
  // rather than a reset, and holds no slot meanwhile.
  void linger(std::chrono::milliseconds time, std::size_t most);

 private:
  friend class Room;
  enum class Phase { head, body, send, drain };
  // Which of the room's budgets the connection's bytes count against.
  enum class Pool { none, heads, bodies, answers };
  // What follows once the answer is out.
  enum class After { wait, drain, close };
  const int fd_;
  Phase phase_ = Phase::head;
  Clock::time_point waiting_since_ = Clock::now();
  std::optional<Clock::time_point> first_byte_;
  std::size_t scanned_ = 0;  // `pending` holds no head end before this
  std::optional<Parser> request_;
  error_code request_error_;
  Clock::time_point due_{};  // the body's or the answer's deadline, or the drain's end
  Pool pool_ = Pool::none;
  std::size_t held_ = 0;  // bytes counted against `pool_`
  // Place in the room's queue of the oldest holders of `pool_`, when listed.
  std::optional<std::list<int>::iterator> queued_;
  std::optional<std::pair<std::chrono::milliseconds, std::size_t>> linger_;
  std::size_t drain_left_ = 0;
  std::string outgoing_;  // bytes of the answer not yet written
  After after_ = After::close;
};

struct Settings {
  // Requests served at once; 0 leaves them unbounded. A head that is in
  // waits for a free slot.
  std::size_t slots = 0;
  // From the start of a wait to the first byte of a request.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A head that reaches this size unfinished goes to `serve` with
  // `header_limit` as its error, which refuses it. Also the most bytes of a
  // chunked body's framing that may come without the parser taking them.
  std::size_t head_limit = 64 * 1024;
  // A head that declares a longer body fails with `body_limit` as it is
  // read; none leaves the check to `head_in`.
  std::optional<std::uint64_t> declared_body_limit;
  // From the end of `serve` to the last byte of its answer taken by the
  // peer; then the connection is closed.
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  // Bytes of the heads still coming in, all connections together; 0 leaves
  // them unbounded. A read that would go past it first closes the
  // connections whose heads started longest ago.
  std::size_t head_budget = 32 * 1024 * 1024;
  // Bytes of the requests whose bodies the room reads, from the end of the
  // head to the end of the request's serving, all together; 0 leaves them
  // unbounded. A request holds its head and its whole announced body (its
  // limit when it comes in chunks) from the start; a
  // request that does not fit is not read but goes on at once with
  // `no_buffer_space` as its error, for its server to refuse.
  std::size_t body_budget = 0;
  // Bytes of answers that the peers have not taken yet, all together; 0
  // leaves them unbounded. Past it, the connections whose answers have
  // waited longest are closed.
  std::size_t answer_budget = 64 * 1024 * 1024;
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
