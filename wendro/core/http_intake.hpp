// The accept loop that the HTTP servers share, with a waiting room in front
// of their request slots.
//
// A connection waits in the room, watched by the loop's one thread, until
// the head of its next request has come in whole and, when its server reads
// the body, until the body is in too; only then does it take a request slot
// and a thread of its own. A request that its head alone decides (a refusal
// for a missing key, a framing, a length) is answered by the room itself,
// with no slot or thread taken. An answer goes back to the room with its
// connection: the room writes what the peer did not take at once, and reads
// the next request only once the answer is out. A client that connects and
// sends nothing, or a byte now and then, of a head or of a body, or that
// never reads what it asked for, holds a descriptor and its bytes, never a
// slot or a thread, so it cannot keep anyone else's request waiting. A
// refused request's unread rest is drained in the room too.
//
// What the room holds is bounded, and room costs a client the bytes it sends
// and the time it takes: a place in it (a reservation, a connection) is kept
// by bytes that came, never by a declared length or by presence. Heads still
// coming, bodies and answers not yet taken each have a budget; so do
// connections, held under the descriptor limit. A body's reservation grows
// with the bytes that came (a small one's whole length once its first bytes
// are there), in the order bodies came, only so far that each can still be
// whole; past a budget the connection that holds the most for what it
// brings gives way, measured as a rate over the last seconds, never against
// a fixed mark that a crawling client could stand just beyond. What the
// room decides is `room_policy::Policy`'s (see its header for each rule and
// the promise it keeps); a simulation of every attacker shape met so far
// holds it to these promises to an honest client, whatever else holds the
// room (the figures are the hook server's; the record page's and the team
// server's are in docs/protocol.md):
// - A body of at most 256 KiB whose bytes have all arrived is read at once.
// - A body whose bytes came is read in the order it came: a small body (at
//   most 1 MiB) in the room kept for small bodies whatever large ones hold,
//   a larger one in steps as its bytes come, so that bodies that only
//   declared a length (20 of 32 MiB that send nothing) or that come at
//   their deadline's pace (four of 32 MiB ending in 59 s) keep a 5 MiB event
//   out for no more than seconds; one that waits 10 s for room in all is
//   answered 503, never later.
// - Bodies that come at once are read as many at a time as the room holds
//   whole (four of the largest), each to its end: a 5 MiB event behind
//   eight renewed 31 MiB bodies that stop waits for two turns of the room,
//   2 s and the time to read them (each gives way a second after its last
//   byte), never for those that came after it.
// - A body that stops or crawls, of known length or chunked, keeps its room
//   from one that waits, or from a connection at the door, no longer than a
//   rate window and a half (3 s), and one that stops no longer than a second
//   after its last byte;
//   one that keeps its pace, or whose bytes wait on its socket for a busy
//   loop, keeps it to its deadline, and a stop of the server costs it none
//   of its time.
// - A reader whose reads show within the reader grace (a 64 KiB window step
//   in 16 s: 4 KB a second) gets its whole answer, unless answers that came
//   or moved within the graces fill the budget when it comes.
// - A head that comes at once, or a small one that pauses within its
//   deadline, is answered beside heads that creep.
// - At the descriptor limit a connection waits at the door its turn, as long
//   as the places take to turn over (5 s at most beside 1,900 connections of
//   a two-byte body that sent one, or 2,100 that drip a byte every 0.9 s, at
//   2,048 descriptors, or 1,900 that never read answers larger than the
//   kernels take); then the connection that brought least for its time
//   goes, an answer by what its peer took, so one that brings more than half
//   the places keeps its place (a paused head of 17 bytes beside those
//   drippers; not beside fresh heads that open with more than it sent and
//   drip, which bring more than it at every moment).
// - The room holds at most the heads', bodies' and answers' budgets, and its
//   connections leave the request slots and the rest of the process their
//   descriptors; the requests being served hold at most the service budget
//   by their counts (request_slots.hpp): a request takes its slot in the
//   order it came, a small one waiting only for small ones, a tiny one never.
// - Memory freed goes back to the system after three seconds of quiet, from
//   every allocator arena, not between requests that come seconds apart.
// The threads that serve requests share a few allocator arenas, so what
// large requests leave for the next ones stays a few requests' worth.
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wendro/core/log.hpp"
#include "wendro/core/request_slots.hpp"
#include "wendro/core/result.hpp"
#include "wendro/core/room_policy.hpp"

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

// Takes what has arrived on a plain socket without waiting, or with `peek`
// looks at it and leaves it there.
Read read_socket(int fd, char* data, std::size_t size, std::size_t& got, error_code& ec, bool peek = false);
// Gives a plain socket what it takes without waiting; `sent` bytes went.
Read write_socket(int fd, const char* data, std::size_t size, std::size_t& sent, error_code& ec);

// Whether a request's head came to `ec` because it breaks the rules of a
// request (a bad request line, field or length), which a server answers 400;
// a head that was cut short, timed out or grew past its limit does not.
bool malformed(const error_code& ec);
// Whether a body was ended because it found no room in time (its sender
// gets 503), as opposed to coming too slowly (408, a timeout).
bool found_no_room(const error_code& ec);
// Whether a connection was closed at the connection limit, to let a new one
// in, for bringing least for the time it held its place (a body's sender
// gets 503).
bool gave_place(const error_code& ec);
// Why a connection's request or answer ended, for the line that says so:
// `timed_out` for a time-out, and one that the room closed (for its budgets
// or at the connection limit) says it was closed to make room for others.
std::string ended_why(const error_code& ec, const char* timed_out);
// A request answered 503 for want of room (`ec` says its body found no room
// in the time a body may wait for it, or its connection went to another at
// the connection limit) is said through `say` once per burst of its cause,
// when `said` (the server logs at its default level or more): a crowd that
// holds the room has a server refuse many, and the client that sent one sees
// only its answer. "HTTP request answered 503: " and the cause; any other end
// says nothing here.
void report_refused(const error_code& ec, bool said, log::Say say);
// A connection the room closed at the connection limit to let a new one in
// is said through `say` once per burst, when `said`: the first at once, and
// then how many more, so that a crowd that keeps the server at its limit
// (and so may keep the system's accept queue full, where the server cannot
// see who waits) shows, though most of the connections it closes carried no
// request. `connections` is the limit, `descriptors` the open files it is
// kept under. "HTTP connection closed at the server's connection limit to
// let a new one in: …".
void report_closed_at_limit(std::size_t connections, std::size_t descriptors, bool said, log::Say say);

// A request body kept as text and grown as its bytes come in: a head that
// declares a long body has nothing reserved for it by the parser (the room
// grows the text ahead of the bytes, as far as they come).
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

// Why the room refused a request for the way its body is framed, as the
// status to answer: 400 when its Transfer-Encoding does not end in chunked
// (where the body ends cannot be told) or names chunked twice, 501 when it
// names a coding before chunked that no server here decodes; 0 when `ec` is
// not such a refusal. The body of such a request is never read, nor parsed as
// a request of its own: the answer is the last thing on the connection.
unsigned refused_coding(const error_code& ec);

// How the room reads a request's body before the request takes a slot.
struct BodyRule {
  // The most bytes the body may hold; more fails with `body_limit`, before
  // a byte is read when the head declares more.
  std::size_t limit = 0;
  // From the body's admission to its end; then the request goes on with the
  // time-out as its error.
  std::chrono::milliseconds time{0};
};

// What the room does with a request whose head is in.
struct Intake {
  enum class Next {
    serve,      // on to a slot at once, no byte of its body read or counted
    read_body,  // its body is read by `body` first, then on to a slot
    answered,   // the server queued its answer (`send`): the room writes it, no slot taken
  };
  Next next = Next::serve;
  BodyRule body{};
  // For an answer: whether the connection waits for a next request once it
  // is out (never when the head failed or the body is left unread);
  // otherwise it drains (when `linger` asked for that) or closes.
  bool keep = false;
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

  // The head of a request has been read into `request()`, on the loop's
  // thread; `request_error()` says whether it broke the rules (its head then
  // may not be done: a malformed head, one past the head limit, a declared
  // length past `declared_body_limit`) or named a framing the room refuses
  // (`refused_coding`). Says whether the request goes on to a slot at once
  // (no byte of its body read: it has none, or its answer leaves it unread
  // and `linger` drains it), has its body read first, or was answered here:
  // a server answers what the head alone decides (a refusal) this way, so
  // that it holds no slot. It must not wait for anything. This form sends
  // every request on to a slot.
  virtual Intake head_in(const Parser& request);

  // The body that `head_in` had the room read did not come whole
  // (`request_error()` says why: `body_limit`, the time-out when its deadline
  // passed or it fell behind its rate while others waited, `no_buffer_space`
  // when it waited for room longer than its time, `gave_place` when it was
  // closed at the connection limit, `partial_message` or the socket's error
  // when it broke off), on the loop's thread. True when the
  // server queued its refusal (`send`, and `linger`), which the room then
  // writes with no slot taken; this form leaves it to `serve`.
  virtual bool body_failed();

  // Answers the request that the room has read, on a thread that holds a
  // request slot. True when the connection stays open for a next request.
  virtual bool serve() = 0;

  // The next request's head did not come in: `ec` is the time-out, the end
  // of the stream (end_of_stream, or partial_message when part of a head
  // came), the socket's error, `no_buffer_space` when the room closed the
  // connection to keep the heads' budget, or `gave_place` at the connection
  // limit; `got_some` says whether any of it came. Reports it the way the server does; the connection is closed after.
  virtual void head_failed(const error_code& ec, bool got_some) = 0;

  // Takes what has arrived without waiting. This form reads the socket.
  virtual Read read_now(char* data, std::size_t size, std::size_t& got, error_code& ec);
  // Looks at what has arrived without taking it (the room reads no byte
  // past the end of a head while it reads the head). This form peeks at the
  // socket.
  virtual Read peek_now(char* data, std::size_t size, std::size_t& got, error_code& ec);
  // Bytes of the request that came and that the connection's transport
  // already took from the socket without handing them on (a TLS layer's
  // record, read whole), counted with the socket's own as bytes that wait.
  // This form holds none.
  virtual std::size_t buffered() const { return 0; }
  // Gives the peer what it takes without waiting. This form writes the socket.
  virtual Read write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec);
  // Ends the connection's output once the answer of a lingering request is
  // out. This form shuts the socket's writing side.
  virtual void end_output();
  // The answer did not get out: `ec` is the time-out (its peer took too
  // little in a write period), the socket's error, `no_buffer_space` when
  // the room closed it to keep the answers' budget, or `gave_place` at the
  // connection limit. Reports it the way the
  // server does; the connection is closed after. Called on the loop's thread
  // or on the request's.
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
  // body when `head_in` asked for it, are in; else the parser's fault, a
  // framing the room refused (`refused_coding`), the time-out
  // (`beast::error::timeout`: the body's deadline passed, or it came too
  // slowly while others waited for room), `no_buffer_space` (it found no
  // room in its time), `gave_place` (it was closed at the connection
  // limit), `partial_message` when the stream ended, or the socket's
  // error.
  const error_code& request_error() const { return request_error_; }

  // Queues bytes of the answer. They go out after `serve` (or `head_in`)
  // returns: what the peer does not take at once, the room writes, with no
  // slot held, by the write deadline.
  void send(std::string_view bytes) { outgoing_.append(bytes); }
  void send(std::string&& bytes) {
    if (out_at_ < outgoing_.size()) return send(std::string_view(bytes));
    outgoing_ = std::move(bytes);
    out_at_ = 0;
  }

  // Once `serve` returns and its answer is out, the room ends the
  // connection's output, reads and drops what the peer still sends, up to
  // `most` bytes, for `time` at most or until the peer closes, then closes
  // the connection; so a peer that is refused mid-request sees the answer
  // rather than a reset, and holds no slot meanwhile.
  void linger(std::chrono::milliseconds time, std::size_t most);

 private:
  friend class Room;
  enum class Phase { head, body, send, drain };
  // What follows once the answer is out.
  enum class After { wait, drain, close };
  const int fd_;
  Phase phase_ = Phase::head;
  // What the room's policy keeps of the connection, from its first wait on.
  room_policy::Policy* policy_ = nullptr;
  room_policy::Ledger* ledger_ = nullptr;
  std::size_t scanned_ = 0;  // `pending` holds no head end before this
  // The last bytes of `pending` that are still on the socket: a head seen
  // whole by a peek is parsed before it is taken, so that the first bytes of
  // a body admitted at once come with it in one read.
  std::size_t unread_ = 0;
  std::optional<Parser> request_;
  error_code request_error_;
  // What of the answer went to the socket on the request's thread.
  std::size_t answer_written_ = 0;
  // The client waits for leave to send its body.
  bool continue_due_ = false;
  // It is refused to let a new connection in: it closes once the refusal
  // is out, without draining.
  bool make_way_ = false;
  // The bytes that must wait on the socket before the loop is woken for it.
  int low_water_ = 1;
  // The body's text is reserved up to here.
  std::optional<std::pair<std::chrono::milliseconds, std::size_t>> linger_;
  std::size_t drain_left_ = 0;
  std::string outgoing_;  // bytes of the answer, written up to `out_at_`
  std::size_t out_at_ = 0;
  After after_ = After::close;
};

// The room's limits (see `room_policy::Limits`), and the loop's own.
struct Settings : room_policy::Limits {
  // Requests served at once; 0 leaves them unbounded. A head that is in
  // waits for a free slot. A request that waits on a model (or on another
  // thread's answer) gives its slot back for the wait, and runs again at
  // once after it, before any new request takes a slot (request_slots.hpp).
  std::size_t slots = 0;
  // Requests that may wait so at once, each on a thread of its own; 0: none
  // (a request keeps its slot while it waits). A wait past the bound, or
  // past the service budget's room for waits, keeps its slot; a model call
  // past either is refused (request_slots.hpp).
  std::size_t waiting = 0;
  // The budget for what serving the requests holds beside their bodies,
  // counted from each body as it takes a slot, and its room for those that
  // wait (request_slots.hpp); an open budget, the default, counts nothing.
  ServiceRoom service{};
  // `connections` (the policy's limit), when 0, comes from the descriptor
  // limit: all but an eighth of it (at least 128) kept for the rest of the
  // process.
  // A head that declares a longer body fails with `body_limit` as it is
  // read; none leaves the check to `head_in`.
  std::optional<std::uint64_t> declared_body_limit;
  // How long accepting rests after a failed accept that did not end the loop.
  std::chrono::milliseconds accept_pause{100};
  // Called on the loop's thread for each connection closed at the
  // connection limit to let a new one in, with the limit and the open files
  // it is kept under (0 when not known): a server says it with
  // `report_closed_at_limit`. None says nothing.
  std::function<void(std::size_t connections, std::size_t descriptors)> closed_at_limit;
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
// waiting clients do not run a server out of descriptors; the soft limit
// after it.
std::size_t raise_open_file_limit();

// Gives the memory that the allocator holds free back to the system, from
// every arena (glibc's own trim leaves the tops of the threads' arenas).
void give_back_memory();

// Sets the allocator up for serving: few arenas, and large blocks kept
// between requests. `serve` does it; a server that starts threads before it
// calls it first, since an arena that a thread made earlier stays in use.
void tune_allocator();

}  // namespace wendro::http_intake
