// What the waiting room in front of the HTTP servers decides, apart from the
// loop that moves the bytes (`core/http_intake`): which heads, bodies and
// answers it holds, which body is read and which waits, which one keeps the
// place beyond the body budget, which connection gives way when a budget is
// full, and when freed memory goes back to the system. It keeps a ledger per
// connection (what it holds, what it brought or its peer took lately, its
// deadline) and reads only what it is told: the time, and what the sockets
// say through `Outside`. So it runs the same without sockets, under a clock
// of a test's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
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

// The room's limits. Deadlines are measured on the room's clock; budgets
// count what has come, or what a peer has not taken yet, never what a head
// declares.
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
  // Bytes of the heads still coming in, all connections together; 0 leaves
  // them unbounded. Past it, the heads that hold the most for what they
  // brought over the last two rate windows (counted with what the minimum
  // rate brings over them) make room, the largest first among equals,
  // closed with no room as the reason; a body that waits for room with the
  // bytes that came with its head counts among them, unless the rest of it
  // waits on its socket.
  std::size_t head_budget = 32 * 1024 * 1024;
  // Bytes of the requests whose bodies the room reads, from the end of the
  // head to the end of the request's serving, small and large together; 0
  // leaves them unbounded. A request holds its head and the text its body
  // has grown to, never what its head declares. A body that would go past
  // the budget is not read further (its peer's sending stops) until there
  // is room again, and a large body that holds no room yet waits behind
  // those that wait for it; one body at a time is read beyond the budget, so
  // the room holds at most the budget and one body's limit. A large body
  // that keeps pace over a rate window (see `min_body_rate`) claims room
  // for the rest of its length, older bodies first: younger ones give their
  // claims up for it, and a claim is read at once.
  std::size_t body_budget = 0;
  // A body of at most this many bytes is small. Of the body budget,
  // `small_body_room` is kept for small bodies (0: an eighth of it), so a
  // large body never fills it; when small bodies fill it, the largest of
  // those that stopped coming (nothing for half a lane window, nothing
  // waiting on its socket) gives way to one that brings bytes, with the
  // time-out as its error.
  std::size_t small_body = 1024 * 1024;
  std::size_t small_body_room = 0;
  // While bodies wait for room, or the budget is nearly full, a body that
  // over a `rate_window` (the first window is its grace) brings fewer bytes
  // than would make it whole before its deadline, or fewer than
  // `min_body_rate` a second, ends with the time-out as its error, unless
  // bytes wait on its socket. A body that waits for room is not measured.
  // The body read beyond the budget must bring four times `min_body_rate`
  // (and what makes it whole in time) over each `lane_window` while others
  // wait for room, unless bytes wait on its socket.
  std::size_t min_body_rate = 256;
  std::chrono::milliseconds rate_window{std::chrono::seconds(3)};
  std::chrono::milliseconds lane_window{500};
  // Bytes of answers that the peers have not taken yet, all together; 0
  // leaves them unbounded. Past it, connections are closed, with no room as
  // the reason: those whose answers would take longest to go out at the
  // rate their peers took them over the last `answer_grace`, never one whose
  // peer was seen to take bytes within the grace (a new answer counts as
  // taken when it comes; a slow reader's reads show only a window step at a
  // time), nor one that at its rate is out before its write deadline; the
  // answer coming in when none may be closed.
  std::size_t answer_budget = 64 * 1024 * 1024;
  std::chrono::milliseconds answer_grace{std::chrono::seconds(8)};
  // An answer's peer must take at least `min_answer_rate` bytes a second,
  // counted over each `write` period, or the rest of the answer when that
  // is less; else its connection is closed at the end of the period.
  std::size_t min_answer_rate = 256;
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

// Where a connection is: waiting for a head, its body read, its answer
// written or its unread rest drained by the room, or in a request slot.
enum class Phase { head, body, answer, drain, served };

// Which budget a connection's bytes count against.
enum class Pool { none, heads, small_bodies, large_bodies, answers };

// Why the policy ends a connection: its time ran out or it came too slowly,
// or its budget needs the room.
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
  Phase phase = Phase::head;
  Pool pool = Pool::none;
  std::size_t held = 0;  // bytes counted against `pool`
  bool ranked = false;   // listed among the holders of `pool` that may give way
  bool in_room = true;   // false while a request slot serves it
  // The head: when the wait for it began, and its first byte.
  Time waiting_since{};
  std::optional<Time> first_byte;
  // The body's or the answer's deadline, or the drain's end.
  Time due{};
  // The bytes a head or a body brought in the rate window that began at
  // `window_since`, and in the one before it.
  Time window_since{};
  std::size_t window_bytes = 0;
  std::size_t last_window_bytes = 0;
  // The body being read: the bytes of its head, the most its text may grow
  // to, its declared length, whether it is small (it may use the room kept
  // for small bodies), whether it waits for room (its socket is not read
  // meanwhile), and, while it is read beyond the budget, the bytes it
  // brought since the start of its window there.
  std::size_t head_bytes = 0;
  std::size_t body_most = 0;
  std::optional<std::size_t> declared;
  bool small = false;
  bool stalled = false;
  bool waited = false;  // it waited for room once: it no longer queues behind others
  Mark lane_window;
  // When the body began, the last byte that came, and whether it holds a
  // claim on room for its whole length (it keeps pace), with what that
  // reserves of the budget.
  Time body_since{};
  Time last_byte{};
  bool claimed = false;
  std::size_t reserved = 0;
  // The bytes of its body that have come, the capacity of its text, and the
  // bytes not parsed yet.
  std::size_t have = 0;
  std::size_t capacity = 0;
  std::size_t pending = 0;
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
  // When the answer came into the room, what its peer had taken at two
  // moments since (the older is the start of its recent rate), and when the
  // peer was last seen to take bytes.
  Time answer_since{};
  Mark taken_older;
  Mark taken_newer;
  Time taken_at{};

  // Starts the wait for the first byte of a request anew (after a TLS
  // handshake, which is not part of a request).
  void restart(Time now) {
    waiting_since = now;
    first_byte.reset();
  }
};

// A body whose head is in, as the room starts to read it.
struct BodyStart {
  std::size_t head_bytes = 0;
  std::optional<std::size_t> declared;
  std::size_t limit = 0;
  Time due{};
  std::size_t pending = 0;  // bytes of it that came with the head
};

// How a read of a body may go on.
struct BodyRead {
  bool read = false;  // false: the body waits for room, its socket unread
  // Small bodies still coming that gave way (they end with the time-out).
  std::vector<Id> gave_way;
  // Bodies that waited for room and are read again.
  std::vector<Id> resumed;
};

// Whether a connection's bytes may come into the room, and the connections
// closed to make room for them.
struct Admission {
  bool in = true;
  std::vector<Id> closed;
};

// What a sweep found.
struct Swept {
  std::vector<Ending> ended;
  std::vector<Id> resumed;  // bodies that waited for room and are read again
  bool trim = false;        // freed memory goes back to the system now
};

class Policy {
 public:
  Policy(const Limits& limits, Outside& outside);
  Policy(const Policy&) = delete;
  Policy& operator=(const Policy&) = delete;

  const Limits& limits() const { return limits_; }

  // A new connection; it waits for the head of its first request.
  Ledger& enter(Id id);
  // The connection is closed: what it held is given back.
  void forget(Id id);
  Ledger* find(Id id);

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
  void begin_body(Ledger& c, const BodyStart& start);
  // The capacity `c`'s text grows to so as to hold `need` bytes.
  std::size_t capacity_for(const Ledger& c, std::size_t capacity, std::size_t need) const;
  // The bytes the next read of `c`'s body asks for.
  std::size_t read_size(const Ledger& c) const;
  // Whether the room reads `size` more bytes of `c`'s body now.
  BodyRead may_read(Ledger& c, std::size_t size);
  // `c`'s body has `have` bytes, in a text of `capacity`, `pending` of them
  // not parsed yet.
  void body_holds(Ledger& c, std::size_t have, std::size_t capacity, std::size_t pending);
  // `c`'s body did not come whole: its text is given back.
  void body_failed(Ledger& c, std::size_t pending);

  // The connection leaves the room for a request slot, or to close. A body
  // keeps its room until its request has been served.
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
  // Whether body bytes were given back since the bodies waiting for room
  // were last looked at.
  bool room_freed() const { return room_freed_; }
  // Room has come free: the bodies waiting for it that are read again.
  std::vector<Id> resume();
  // Whether freed memory waits to go back to the system.
  bool trim_due() const { return trim_due_; }

  // What the budgets hold now.
  std::size_t heads() const { return heads_; }
  std::size_t bodies() const { return small_bodies_ + large_bodies_; }
  std::size_t answers() const { return answers_; }

 private:
  using Ranks = std::set<std::pair<std::size_t, Id>>;
  struct Nearness {
    bool whole = false;
    std::size_t to_come = 0;
    std::size_t held = 0;
    bool operator<(const Nearness& other) const;
  };

  std::size_t& total(Pool pool);
  Ranks* ranks(Pool pool);
  static bool body_pool(Pool pool) { return pool == Pool::small_bodies || pool == Pool::large_bodies; }
  void rank(Ledger& c);
  void unrank(Ledger& c);
  void hold(Ledger& c, Pool pool, std::size_t bytes);
  void note_freed(Time now);
  void unstall_quietly(Ledger& c);

  Pool body_pool_of(const Ledger& c) const { return c.small ? Pool::small_bodies : Pool::large_bodies; }
  std::size_t body_most(const Ledger& c, std::size_t need) const;
  static std::size_t body_cost(const Ledger& c) { return c.head_bytes + c.capacity + c.pending; }
  static std::optional<std::size_t> body_rest(const Ledger& c);
  std::size_t body_after(const Ledger& c, std::size_t size) const;
  bool stays_small(const Ledger& c, std::size_t size) const;
  bool body_fits(const Ledger& c, std::size_t size) const;
  bool keeps_pace(Ledger& c, Time now);
  static std::size_t body_final(const Ledger& c) { return c.head_bytes + c.declared.value_or(0); }
  void set_claim(Ledger& c, bool claimed);
  bool claim(Ledger& c);
  bool gives_way(Ledger& c, Time now);
  bool make_small_room(Ledger& c, std::size_t size, Time now, std::vector<Id>& gave_way);
  bool too_slow(const Ledger& c, std::size_t bytes, Clock::duration elapsed, std::size_t factor, Time now) const;
  std::size_t bytes_waiting(const Ledger& c);
  Nearness nearness(const Ledger& c);
  Ledger& lane_choice(Ledger& c);
  void give_lane(Ledger& c, Time now);
  void unstall(Ledger& c, Time now, std::vector<Id>& resumed);
  bool bodies_pressed() const;
  Admission answer_room(Ledger& keep, Time now);
  static std::size_t answer_taken(const Ledger& c);
  void roll_taken(Ledger& c, Time now);
  void look_at_answer(Ledger& c, Time now);
  void mark_answer(Ledger& c, Time now);
  bool answer_moved(Ledger& c);
  bool quiet(Time now, const std::function<bool()>& idle) const;

  const Limits limits_;
  Outside& outside_;
  const std::size_t small_room_;  // of the body budget, kept for small bodies
  std::unordered_map<Id, Ledger> ledgers_;
  Time next_sweep_{};
  std::size_t heads_ = 0;         // bytes of heads still coming
  std::size_t small_bodies_ = 0;  // bytes of small bodies being read, or in requests not yet served
  std::size_t large_bodies_ = 0;  // the same for the other bodies
  std::size_t committed_ = 0;     // of the budget, what large bodies hold or their claims reserve
  std::size_t answers_ = 0;       // bytes of answers not yet taken
  std::size_t none_ = 0;
  Ranks head_ranks_;
  Ranks small_body_ranks_;  // of the small bodies still coming
  Ranks answer_ranks_;
  std::set<std::pair<Time, Id>> claims_;  // the bodies that hold claims, oldest first
  std::vector<Id> stalled_;  // bodies waiting for room, in the order they began to
  Id lane_ = -1;             // the body read beyond the budget, until its bytes are given back
  bool room_freed_ = false;  // bytes of bodies were given back since the bodies waiting were looked at
  bool trim_due_ = false;    // a large buffer was given back at `freed_at_`
  std::size_t freed_since_trim_ = 0;  // bytes of bodies and answers given back since memory last went back
  Time freed_at_{};
  Time body_bytes_at_{};  // when bytes of a body last came
};

}  // namespace wendro::room_policy
