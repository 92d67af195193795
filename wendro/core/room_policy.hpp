// What the waiting room in front of the HTTP servers decides, apart from the
// loop that moves the bytes (`core/http_intake`): which connection may be
// accepted and which one gives its place up for it, which head gives way when
// the heads' budget is full, when a body is admitted and how much of the
// budget it reserves, which bodies wait and in what order, which admitted
// body has fallen too far behind to keep its room, which answer gives way
// when the answers' budget is full, and when freed memory goes back to the
// system. It keeps a ledger per connection and reads only what it is told:
// the time, and what the sockets say through `Outside`. So it runs the same
// without sockets, under a clock of a test's own.
//
// The rules, each for a promise the room makes to an honest client. A place
// in the room (a reservation, a connection) is kept by bytes that came,
// never by a declared length or by presence:
// - A body none of whose bytes came (and whose client does not wait for
//   leave to send it) is not admitted: it waits for them, holding only its
//   head, keeping no place ahead of the bodies behind it.
// - A body's reservation is earned by its bytes: it takes its head and a
//   first step (`chunk_room`, or what waits on its socket when that is
//   more) when it is admitted, and grows as its bytes come, by a sixteenth
//   of what it holds or a step, whichever is more. A trickle of fewer bytes
//   than a step waits for a step's worth, or until no more comes. No body
//   holds a byte without a reservation, so bodies never hold more than the
//   budget.
// - Each room gives its reservations only so far that every body being read
//   can still be whole, in the order they came: once a reservation is
//   given, what each body that came before it still needs is free, and so
//   is what a body new to the room needs. So the first body always
//   finishes and gives back all it held, then the next, whatever those
//   after them take; none waits for room that never comes.
// - ... and what the bodies before it whose bytes are coming (they wait on
//   its socket beyond its reservation: the body is read as fast as the room
//   gives it room) still need is free together: a body after them grows
//   only in room they will not take. So a crowd of bodies that come at
//   once is read as many at a time as the room holds whole, each to its
//   end, rather than all of them in part, where none could be whole until
//   the one before it had given its room back and a body behind them waited
//   for each of them in turn: it waits for as many turns of the room as the
//   crowd before it takes. A body whose bytes do not wait for the room (one
//   that keeps a pace slower than it is read, or that paused) is counted
//   alone: its length keeps no one out.
// - A body that finds no room waits, its socket unread, first come first
//   served: a small body waits only for small bodies that came before it,
//   in the room kept for small bodies, and any body may be admitted to the
//   general room only once every body that came before it and waits for it
//   has its room, or, being read, has bytes waiting for more room. A body
//   that has waited `queue` in all (for its first step and between its
//   steps) is refused for want of room (one that brought none of itself,
//   for coming too slowly).
// - A body of at most `express_body` whose bytes have all arrived is read at
//   once, in a room of its own, whatever waits: it cannot stall there.
// - While anything waits for what an admitted body holds (a body for room,
//   between the steps of its reservation or before its first, or a
//   connection at the door for a descriptor), a body that over its last
//   rate window (the first is its grace) brought less than the minimum
//   rate, or less than would make it whole by its deadline (a chunked one:
//   fill what it reserved and a step more), and has nothing waiting on its
//   socket, gives its room up; so does one whose bytes fell short of that
//   pace over half a rate window since it was admitted, wherever that half
//   began (it has half a window's worth when it is admitted, and what it
//   brings beyond the pace counts as far as that), so that one that stops
//   or crawls gives way half a window after it did, whenever that was: a
//   crowd of bodies that come at once and stall holds each turn of the room
//   for the time it takes to read them and half a window, and a body behind
//   such a crowd waits for as many turns as the crowd before it fills the
//   room. A body is never measured while it waits for room. A body in the
//   small bodies' room is measured only for small bodies that wait, and for
//   the door.
// - Deadlines count the time the server ran: a stop of the server (sweeps
//   more than a second apart) costs no body, wait for room or answer its
//   time, and a body whose bytes wait on its socket at its deadline is read
//   first.
// - A head is weighed by its own bytes: the loop reads nothing past a head's
//   end while it reads the head. Past the heads' budget, the head that holds
//   the most for what it brought over the last two rate windows (counted
//   with what the minimum rate brings over them) gives way, the one being
//   read among them; of heads of a size, those held longest are weighed
//   first.
// - Past the answers' budget, the largest answer gives way, never one that
//   came within `answer_grace` nor one whose peer was seen to take bytes
//   within `reader_grace`; when none may, the answer coming in is refused.
// - Connections are a resource like bytes, under the descriptor limit: at
//   `connections`, of the connections past their first second (a head, a
//   body read or waiting, or an answer the room writes) that brought no
//   more bytes a second since they took their places than half the places
//   do (an answer: that its peer took), the one that brought least goes,
//   unless bytes of its request wait on its socket (or the room has yet to
//   write its answer): one that connected and sent nothing goes first, then
//   one that drips a byte a second, a body that stopped, an answer its peer
//   does not take. An answer whose peer was seen to take bytes of it within
//   `reader_grace` (what it took as the answer went out counts) keeps its
//   place while such answers hold fewer than half the places: a slow reader
//   shows its reads a window step at a time, and beside a crowd renewed as
//   it gives way it is older than all of them. When none may, no new
//   connection is accepted until one closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wendro::room_policy {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
// A connection, as the room names it (its descriptor).
using Id = int;

// The bytes the room reads from a socket in one go.
constexpr std::size_t kReadChunk = 16 * 1024;
// How often the room looks for waits that have run out and rates that fell.
constexpr auto kSweep = std::chrono::milliseconds(50);

// The connections a server may hold open under a descriptor limit of
// `descriptors`, leaving the rest of the process its share: an eighth, at
// least 128, and 64 more than its `slots` (requests served at once, each of
// which may open its files, its stores, a model call).
std::size_t connections_under(std::size_t descriptors, std::size_t slots);

// The room's limits. Deadlines are measured on the room's clock.
struct Limits {
  // From the start of a wait to the first byte of a request.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // A head that reaches this size unfinished is refused. Also the most bytes
  // of a chunked body's framing that may come without the parser taking them.
  std::size_t head_limit = 64 * 1024;
  // How long an answer waits for its peer to take bytes: a period that
  // starts when it comes into the room and again each time the peer has
  // taken what `min_answer_rate` asks of it; at the end of a period in which
  // it did not, the connection is closed.
  std::chrono::milliseconds write{std::chrono::seconds(60)};
  // Bytes of heads, all connections together (those of bodies that wait for
  // room among them); 0 leaves them unbounded.
  std::size_t head_budget = 32 * 1024 * 1024;
  // Bytes that admitted bodies reserve, from admission to the end of the
  // request's serving; 0 leaves them unbounded (every body is admitted).
  // Of it, `express_room` is for bodies read at once (0: a sixteenth) and
  // `small_room` for small bodies (0: an eighth); the rest, the general
  // room, is for any body.
  std::size_t body_budget = 0;
  std::size_t small_room = 0;
  std::size_t express_room = 0;
  // A body of at most this many bytes is small.
  std::size_t small_body = 1024 * 1024;
  // A body of at most this many bytes whose bytes have all arrived is read
  // at once in the express room.
  std::size_t express_body = 256 * 1024;
  // What a body reserves first (more when more of it waits on its socket),
  // and the least it grows by as it fills.
  std::size_t chunk_room = 64 * 1024;
  // How long a body waits for room; then it is refused for want of it.
  std::chrono::milliseconds queue{std::chrono::seconds(10)};
  // The least an admitted body brings a second, measured over each
  // `rate_window` while bodies wait (the first window is its grace).
  std::size_t min_body_rate = 256;
  std::chrono::milliseconds rate_window{std::chrono::seconds(2)};
  // Bytes of answers the room holds that the peers have not taken; 0 leaves
  // them unbounded.
  std::size_t answer_budget = 64 * 1024 * 1024;
  // A new answer keeps its place this long whether its peer reads or not;
  // an answer whose peer was seen to take bytes keeps it this long after.
  // (A slow reader's reads show on loopback only a window step at a time: a
  // 64 KiB step every 6.4 s at 10 KB a second.)
  std::chrono::milliseconds answer_grace{std::chrono::seconds(8)};
  std::chrono::milliseconds reader_grace{std::chrono::seconds(16)};
  // An answer's peer must take at least `min_answer_rate` bytes a second,
  // counted over each `write` period, or the rest of the answer when that
  // is less; else its connection is closed at the end of the period.
  std::size_t min_answer_rate = 256;
  // Connections open at once; 0 leaves them unbounded.
  std::size_t connections = 0;
};

// What the policy reads from outside: the time, and what the sockets say
// (the room asks the system; a simulation its model).
class Outside {
 public:
  virtual ~Outside() = default;
  virtual Time now() = 0;
  // Bytes that came on the connection and wait to be read.
  virtual std::size_t waiting(Id id) = 0;
  // Bytes written to the connection that its peer has not taken yet.
  virtual std::size_t unsent(Id id) = 0;
  // Bytes the allocator holds that are free for reuse.
  virtual std::size_t free_memory() = 0;
};

// Where a connection is: waiting for a head, its body waiting for room or
// being read, its answer written or its unread rest drained by the room, or
// in a request slot.
enum class Phase { head, body, answer, drain, served };

// Which budget a connection's bytes count against.
enum class Pool { none, heads, express, small, general, answers };

// Why the policy ends a connection or a body: its time ran out or it came
// too slowly (a body: 408), or there was no room for it (a body: 503).
enum class Why { timeout, no_room };

struct Ending {
  Id id;
  Why why;
};

// Bytes counted at a moment: the start of a measure of progress.
struct Mark {
  Time at{};
  std::size_t bytes = 0;
};

// What the room knows of one connection. The policy alone writes it.
struct Ledger {
  Id id = -1;
  std::uint64_t seq = 0;  // the order connections came in
  Phase phase = Phase::head;
  Pool pool = Pool::none;
  std::size_t held = 0;  // bytes counted against `pool`
  bool ranked = false;   // listed among the holders of `pool` that may give way
  bool in_room = true;   // false while a request slot serves it
  // The head: when the wait for it began, and its first byte.
  Time waiting_since{};
  std::optional<Time> first_byte;
  // Its place: since when it has held it (the wait for a head, or the body
  // since its head), and the bytes of the request it brought since.
  Time place_since{};
  std::size_t place_bytes = 0;
  // The bytes a head brought in the rate window that began at
  // `window_since`, and in the one before it.
  Time window_since{};
  std::size_t window_bytes = 0;
  std::size_t last_window_bytes = 0;
  // The body: the bytes of its head, its declared length (none: chunks),
  // the most it may hold, the time it has once admitted, and the most it
  // may reserve, its head with it.
  std::size_t head_bytes = 0;
  std::optional<std::size_t> declared;
  std::size_t limit = 0;
  std::chrono::milliseconds time{0};
  std::size_t need = 0;
  // Its place in the order bodies came. Waiting for room: since when, and
  // how long it waited before (for its first step, or between steps);
  // `want` is the reservation it waits for.
  std::uint64_t ticket = 0;
  bool queued = false;
  Time queued_since{};
  Clock::duration waited{};
  std::size_t want = 0;
  bool wants_small = false;  // it may have room in the small bodies' room
  bool waits_for_leave = false;  // its client sends nothing of it until told to
  bool parked = false;           // it waits for its first bytes, not for room
  bool open = false;         // among the bodies of its room that may still grow
  bool grown = false;        // its reservation grew past its first step
  // Its reservation is full and fewer bytes than a step (`step_waiting`)
  // wait on its socket: it asks for more once a step's worth came, or no
  // more comes.
  bool deferred = false;
  std::size_t deferred_waiting = 0;
  std::size_t step_waiting = 0;
  // Its bytes come as fast as it is read: the last look at its socket found
  // a step's worth waiting, and no read since found the socket empty. Such
  // a body takes its room now, so the bodies after it leave it all it needs.
  bool coming = false;
  // Admitted: when, its deadline, the bytes of its text so far, and what it
  // brought in the two halves of its current rate window.
  Time admitted_at{};
  Time due{};  // the body's deadline, the answer's period end, or the drain's end
  std::size_t have = 0;
  Time half_since{};
  Time last_half_since{};
  std::size_t half_bytes = 0;
  std::size_t last_half_bytes = 0;
  // What waited on its socket when each half began.
  std::size_t half_waiting = 0;
  std::size_t last_half_waiting = 0;
  // What it brought beyond the pace it needs, kept as far as half a rate
  // window of that pace (half a window's worth when it is admitted), and
  // when that was last counted.
  std::optional<double> ahead;
  Time ahead_at{};
  // The answer being written: the bytes of it the room still holds, the
  // socket's bytes not yet taken by the peer when last looked at, and what
  // the peer had to take since `mark_at`.
  std::size_t out_left = 0;
  std::size_t unsent = 0;
  Time sampled_at{};
  Time mark_at{};
  std::size_t mark_unsent = 0;
  std::size_t mark_left = 0;
  std::size_t written_since_mark = 0;
  std::size_t answer_written = 0;  // all of it that went to the socket
  // When the answer came into the room, and when its peer was last seen to
  // take bytes of it.
  Time answer_since{};
  std::optional<Time> taken_at;
};

// A body whose head is in, as the room starts on it.
struct BodyStart {
  std::size_t head_bytes = 0;
  std::optional<std::size_t> declared;
  std::size_t limit = 0;
  std::chrono::milliseconds time{0};  // from admission to the end of the body
  bool waits_for_leave = false;       // its client sends it once told (100 Continue)
};

// Whether a connection's bytes may come into the room, and the connections
// closed to make room for them.
struct Admission {
  bool in = true;
  std::vector<Id> closed;
};

// Whether a new connection may be accepted, and the one to close for it.
struct Entry {
  bool room = true;
  std::optional<Id> close;
};

// What a sweep found.
struct Swept {
  std::vector<Ending> ended;
  std::vector<Id> resumed;  // bodies to read again: see whether they may grow now
  bool trim = false;        // freed memory goes back to the system now
};

class Policy {
 public:
  Policy(const Limits& limits, Outside& outside);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  const Limits& limits() const { return limits_; }

  // Connections.
  // Whether one more connection may come in now; asked when one waits to
  // be accepted.
  Entry entry();
  // The connection to close for a new one at the limit, if any may go.
  std::optional<Id> to_close();
  // No connection waits to be accepted any more.
  void door_empty() { door_ = false; }
  // A new connection; it waits for the head of its first request.
  Ledger& enter(Id id);
  // The connection is closed: what it held is given back.
  void forget(Id id);
  Ledger* find(Id id);
  // The wait for the first byte of a request starts anew (after a TLS
  // handshake, which is not part of a request).
  void restart(Ledger& c);

  // Heads.
  // The connection waits for its next request; `pending` bytes of it came
  // with the last one.
  void wait_head(Ledger& c, std::size_t pending);
  // Room for `got` more bytes of `c`'s head: the connections closed to make
  // it, `c` among them (then `in` is false) when its own head is the one.
  Admission head_room(Ledger& c, std::size_t got);
  // `got` bytes came on `c` (of a head, a body or a drain).
  void brought(Ledger& c, std::size_t got);
  // `c`'s head now holds `held` bytes.
  void head_holds(Ledger& c, std::size_t held);

  // Bodies.
  // `c`'s head is in and its body is to be read: true when it is admitted
  // and may be read now, false when it waits: for room, or (`parked`) for
  // its first bytes.
  bool begin_body(Ledger& c, const BodyStart& start);
  // Whether `c`'s body waits for its first bytes: the loop watches its
  // socket, and tells `arrived` when it is readable.
  bool parked(const Ledger& c);
  // Bytes of `c`'s parked body came: true when it is admitted now; else it
  // waits for room like any body that brought some.
  bool arrived(Ledger& c);
  // The bytes of `c`'s text that its reservation allows.
  std::size_t capacity(const Ledger& c) const;
  // The capacity to give `c`'s text so that it grows seldom: what it may
  // hold, once it has grown its declared length if it is `alone`, else
  // doubling (at most its declared length, or a chunked body's limit and a
  // read past it).
  std::size_t text_room(const Ledger& c) const;
  // Whether the other bodies and answers hold next to nothing beside `c`'s
  // (less than a first step, `chunk_room`).
  bool alone(const Ledger& c) const;
  // The bytes the next read of `c`'s body asks for.
  std::size_t read_size(const Ledger& c) const;
  // Whether `size` more bytes of `c`'s admitted body may be read now: its
  // reservation grows, once a step's worth of bytes waits on its socket (or
  // no more comes), when there is room and no body that came before it
  // waits, else it waits for room (false, and `c` is queued) or for bytes
  // (false; when `c` is `deferred`, the loop reads it again once its step's
  // worth waits, and the sweep when no more came).
  bool may_read(Ledger& c, std::size_t size);
  // `c`'s body now has `have` bytes.
  void body_holds(Ledger& c, std::size_t have);
  // A read of `c`'s body found nothing waiting on its socket.
  void none_waiting(Ledger& c) { c.coming = false; }
  // `c`'s body did not come whole, or was refused: what it reserved is
  // given back.
  void body_failed(Ledger& c);
  // Room came free: the bodies waiting for it that are admitted now, in the
  // order they came.
  std::vector<Id> admit();
  // Whether room came free since `admit` last ran while bodies wait.
  bool room_freed() const { return room_freed_; }

  // The connection leaves the room for a request slot. A body keeps its
  // reservation until its request has been served.
  void leave_room(Ledger& c);

  // Answers.
  // `c`'s answer comes into the room: `out_left` bytes of it the room
  // holds, `held` counted in all, `written` went out already.
  Admission begin_answer(Ledger& c, std::size_t out_left, std::size_t held, std::size_t written);
  // `wrote` bytes of the answer went to the socket; `out_left` are left.
  void answer_wrote(Ledger& c, std::size_t wrote, std::size_t out_left, std::size_t held);

  // The answer of a refused request is out: its unread rest is drained
  // until `until`.
  void drain(Ledger& c, Time until);

  // Memory.
  // A buffer of `had` bytes was given back outside the budgets.
  void gave_back(std::size_t had);

  // Deadlines and rates, every `kSweep`; `idle` says whether no request
  // waits for a slot or is served.
  Swept sweep(const std::function<bool()>& idle);
  // Whether freed memory waits to go back to the system.
  bool trim_due() const { return trim_due_; }

  // What the budgets hold now, and the connections open.
  std::size_t heads() const { return heads_; }
  std::size_t bodies() const { return express_ + small_ + general_; }
  std::size_t answers() const { return answers_; }
  std::size_t connections() const { return ledgers_.size(); }

 private:
  // Holders by their bytes and age (see `rank_of`), with their ledgers.
  using Rank = std::pair<std::size_t, std::uint64_t>;
  using Ranks = std::map<Rank, Ledger*>;
  // Admitted bodies of a room, in the order they came.
  using Order = std::map<std::uint64_t, Ledger*>;
  // A connection that may give its place up at the connection limit.
  struct Candidate {
    double rate;  // what it brought a second
    Time since;
    Id id;
    std::uint64_t seq;
    bool reads;  // an answer whose peer was seen to take bytes within the reader grace
  };

  std::size_t& total(Pool pool);
  std::size_t room(Pool pool) const;
  static bool body_pool(Pool pool) { return pool == Pool::express || pool == Pool::small || pool == Pool::general; }
  Ranks* ranks(Pool pool);
  static Rank rank_of(const Ledger& c);
  void rank(Ledger& c);
  void unrank(Ledger& c);
  void hold(Ledger& c, Pool pool, std::size_t bytes);
  std::size_t head_brought(const Ledger& head) const;
  Ledger* head_to_close(const Ledger* reading);
  // `bytes` that were held left the room's books: freed, or soon to be.
  void freed(std::size_t bytes);
  bool holds_place(const Ledger& c) const;
  std::size_t place_bytes(const Ledger& c) const;
  void rank_places(Time now);

  bool small(const Ledger& c, std::size_t want) const;
  bool express(Ledger& c) const;
  Order* opened(Pool pool);
  void track(Ledger& c);
  std::size_t need_in(Pool pool, const Ledger& c) const;
  bool safe(Pool pool, const Ledger& c, std::size_t want);
  std::pair<bool, bool> blocked_before(const Ledger& c);
  std::size_t first_step(const Ledger& c);
  bool admit_now(Ledger& c, Time now);
  void unpark(Ledger& c);
  Pool place(const Ledger& c, std::size_t want, bool small_blocked, bool general_blocked);
  void reserve(Ledger& c, Pool pool, std::size_t want, Time now);
  // `c` waits for room (`want` of it), or, `parked`, for its first bytes.
  void enqueue(Ledger& c, std::size_t want, Time now, bool parked = false);
  void dequeue(Ledger& c);
  std::size_t need_rate(const Ledger& c, Time now) const;
  bool measured(const Ledger& c) const;
  bool falls_behind(Ledger& c, Time now);
  bool short_of_pace(Ledger& c, Time now);

  Admission answer_room(Ledger& keep, Time now);
  static std::size_t answer_taken(const Ledger& c);
  void look_at_answer(Ledger& c, Time now);
  void mark_answer(Ledger& c, Time now);
  bool answer_moved(Ledger& c);
  bool quiet(Time now, const std::function<bool()>& idle) const;
  void stood_still(Time previous, Clock::duration lost);

  const Limits limits_;
  Outside& outside_;
  const std::size_t express_room_;
  const std::size_t small_room_;
  const std::size_t general_room_;
  std::unordered_map<Id, Ledger> ledgers_;
  Time next_sweep_{};
  std::size_t heads_ = 0;    // bytes of heads
  std::size_t express_ = 0;  // bytes reserved by bodies in the express room
  std::size_t small_ = 0;    // in the small bodies' room
  std::size_t general_ = 0;  // in the general room
  std::size_t answers_ = 0;  // bytes of answers not yet taken
  std::size_t none_ = 0;
  Ranks head_ranks_;
  Ranks answer_ranks_;
  std::map<std::uint64_t, Id> queue_;     // bodies waiting for room, in the order they came
  Order small_open_;                      // bodies of the small and general rooms that may still
  Order general_open_;                    // grow, in the order they came
  std::size_t small_waiting_ = 0;         // of those that brought some, those that want the small bodies' room
  std::size_t parked_ = 0;                // of them, those that wait for their first bytes
  std::uint64_t next_ticket_ = 0;
  std::uint64_t next_seq_ = 0;
  bool room_freed_ = false;  // body room was given back since `admit` last ran
  bool door_ = false;        // a connection waits to be accepted at the limit
  // The connections that may give their places up, the least brought a
  // second first, as ranked at `ranked_at`; those before `next_candidate_`
  // went or were passed over.
  std::vector<Candidate> candidates_;
  std::size_t next_candidate_ = 0;
  Time ranked_at_{};
  // What was given back since memory last went back to the system, and
  // whether that is enough for it to go back once the room has been quiet
  // since `freed_at_`.
  std::size_t freed_ = 0;
  bool trim_due_ = false;
  Time freed_at_{};
  Time swept_at_{};  // when the last sweep looked
  Time body_bytes_at_{};  // when bytes of a body last came
};

}  // namespace wendro::room_policy
