#include "wendro/core/room_policy.hpp"

#include <algorithm>
#include <limits>

namespace wendro::room_policy {

namespace {

// How often the bytes the peers have not taken are looked at, while the
// answers' budget is more than half full.
constexpr auto kSample = std::chrono::milliseconds(250);
// How many of the largest heads, and answers, are looked through for the
// one to close: a head that gives way holds much for what it brought, and
// a small head never does.
constexpr std::size_t kLookedAt = 128;
// Once the heads, bodies and answers that left the room gave back this
// much together since memory last went back (one large body, or many small
// holders), freed memory goes back to the system when the room has been
// quiet for `kQuiet`: giving it back costs the next large request its page
// faults, so it is done once the room is quiet, not between an agent's
// events. The quiet is counted from the last buffer of that size given
// back, or from when small ones came to as much. When the allocator holds
// `kMuchFree` unused, a burst of large requests left far more than the next
// one needs, and `kShortQuiet` will do.
constexpr std::size_t kTrimAfter = 1024 * 1024;
constexpr auto kQuiet = std::chrono::seconds(3);
constexpr std::size_t kMuchFree = 256u << 20;
constexpr auto kShortQuiet = std::chrono::milliseconds(250);
// A connection keeps its place at the connection limit this long, whatever
// it brought: a client connects, then sends.
constexpr auto kPlaceGrace = std::chrono::seconds(1);
// A body's reservation grows by this share of what it holds, at least.
constexpr std::size_t kGrowthShare = 16;
// Sweeps further apart than this: the server was stopped, or starved of
// its core.
constexpr auto kStopped = std::chrono::seconds(1);
// No body brought bytes for this long: the room is quiet enough to trim.
constexpr auto kBodiesQuiet = std::chrono::milliseconds(250);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a head that holds `held` and brought `brought` of it lately
// gives way before one that holds `other_held` and brought `other_brought`:
// it holds more for what it brought. What either brought counts with what
// the minimum rate brings over the same windows, so a head that holds
// little outlasts large ones that creep, however long it pauses.
bool head_gives_way_first(std::size_t held, std::size_t brought, std::size_t other_held, std::size_t other_brought) {
  // held / brought against other_held / other_brought, without dividing.
  const auto share = static_cast<unsigned __int128>(held) * other_brought;
  const auto other_share = static_cast<unsigned __int128>(other_held) * brought;
  return share > other_share;
}

}  // namespace

std::size_t connections_under(std::size_t descriptors, std::size_t slots) {
  const std::size_t kept = std::max({std::size_t{128}, descriptors / 8, slots + 64});
  return descriptors > 2 * kept ? descriptors - kept : descriptors / 2;
}

Policy::Policy(const Limits& limits, Outside& outside)
    : limits_(limits),
      outside_(outside),
      express_room_(limits.body_budget == 0 ? 0
                    : limits.express_room != 0 ? std::min(limits.express_room, limits.body_budget)
                                               : limits.body_budget / 16),
      small_room_(limits.body_budget == 0 ? 0
                  : limits.small_room != 0 ? std::min(limits.small_room, limits.body_budget - express_room_)
                                           : limits.body_budget / 8),
      general_room_(limits.body_budget - express_room_ - small_room_) {}

// Connections.

// Whether a connection holds a place that it may give up at the connection
// limit: a head, a body being read or waiting for room, or an answer the
// room writes.
bool Policy::holds_place(const Ledger& c) const {
  return c.in_room && (c.phase == Phase::head || c.phase == Phase::body || c.phase == Phase::answer);
}

// What a connection brought for its place: the bytes of its request, or of
// an answer those its peer took since the answer came into the room.
std::size_t Policy::place_bytes(const Ledger& c) const {
  return c.phase == Phase::answer ? answer_taken(c) : c.place_bytes;
}

// Ranks the connections that may give their places up: past their first
// second, and bringing no more a second, since they took their places, than
// half of the connections that hold places (one in its first second counts
// what it brought in a second); the least first. So a connection that
// brings more than half the room keeps its place however many come at the
// door, and however fast those it is ranked with come and go.
void Policy::rank_places(Time now) {
  candidates_.clear();
  next_candidate_ = 0;
  ranked_at_ = now;
  std::vector<double> rates;
  std::size_t read = 0;
  for (auto& [id, c] : ledgers_) {
    if (!holds_place(c)) continue;
    bool reads = false;
    if (c.phase == Phase::answer) {
      look_at_answer(c, now);
      reads = c.taken_at && now - *c.taken_at < limits_.reader_grace;
      read += reads;
    }
    const auto held = now - c.place_since;
    if (held < kPlaceGrace) {
      rates.push_back(static_cast<double>(place_bytes(c)) / seconds(kPlaceGrace));
      continue;
    }
    const double rate = static_cast<double>(place_bytes(c)) / seconds(held);
    rates.push_back(rate);
    candidates_.push_back({rate, c.place_since, id, c.seq, reads});
  }
  if (rates.empty()) return;
  const auto middle = rates.begin() + static_cast<std::ptrdiff_t>((rates.size() - 1) / 2);
  std::nth_element(rates.begin(), middle, rates.end());
  const double half = *middle;
  const bool readers_keep = 2 * read < rates.size();
  std::erase_if(candidates_, [&](const Candidate& k) { return k.rate > half || (k.reads && readers_keep); });
  std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
    return a.rate < b.rate;
  });
}

// At the limit, the connection that brought least for the time it held its
// place goes (see `rank_places`); one whose request's bytes wait on its
// socket unread brings them, and stays, as does an answer whose socket
// holds none of it that its peer has not taken (the room has yet to write
// it). The ranking is made again every `kSweep`.
std::optional<Id> Policy::to_close() {
  const Time now = outside_.now();
  if (now - ranked_at_ >= kSweep || next_candidate_ >= candidates_.size()) rank_places(now);
  while (next_candidate_ < candidates_.size()) {
    const Candidate& k = candidates_[next_candidate_++];
    const Ledger* c = find(k.id);
    if (!c || c->seq != k.seq || !holds_place(*c) || c->place_since != k.since) continue;
    const double rate = static_cast<double>(place_bytes(*c)) / seconds(now - c->place_since);
    if (rate > k.rate && next_candidate_ < candidates_.size() && rate > candidates_[next_candidate_].rate) continue;
    if (c->phase == Phase::answer ? outside_.unsent(k.id) == 0 : outside_.waiting(k.id) > 0) continue;
    return k.id;
  }
  return std::nullopt;
}

Entry Policy::entry() {
  if (limits_.connections == 0 || ledgers_.size() < limits_.connections) return {};
  door_ = true;
  if (auto id = to_close()) return Entry{true, *id};
  return Entry{false, std::nullopt};
}

Ledger& Policy::enter(Id id) {
  Ledger& c = ledgers_.insert_or_assign(id, Ledger{}).first->second;
  c.id = id;
  c.seq = next_seq_++;
  c.waiting_since = c.place_since = outside_.now();
  return c;
}

Ledger* Policy::find(Id id) {
  auto it = ledgers_.find(id);
  return it == ledgers_.end() ? nullptr : &it->second;
}

void Policy::forget(Id id) {
  Ledger* c = find(id);
  if (!c) return;
  leave_room(*c);
  hold(*c, Pool::none, 0);
  ledgers_.erase(id);
}

void Policy::restart(Ledger& c) {
  c.waiting_since = c.place_since = outside_.now();
  c.place_bytes = 0;
  c.first_byte.reset();
}

// The budgets. Each connection's bytes count against one pool at a time.
// Heads and answers keep their holders ranked by their bytes, so that the
// largest can be found to make room.
std::size_t& Policy::total(Pool pool) {
  switch (pool) {
    case Pool::heads: return heads_;
    case Pool::express: return express_;
    case Pool::small: return small_;
    case Pool::general: return general_;
    case Pool::answers: return answers_;
    case Pool::none: break;
  }
  return none_;
}

std::size_t Policy::room(Pool pool) const {
  if (limits_.body_budget == 0) return std::numeric_limits<std::size_t>::max();
  switch (pool) {
    case Pool::express: return express_room_;
    case Pool::small: return small_room_;
    case Pool::general: return general_room_;
    default: return 0;
  }
}

Policy::Ranks* Policy::ranks(Pool pool) {
  switch (pool) {
    case Pool::heads: return &head_ranks_;
    case Pool::answers: return &answer_ranks_;
    default: return nullptr;
  }
}

// Where a holder ranks: by its bytes, and among equals the oldest first from
// the largest end, so that the heads looked through for one to close are
// those that have held theirs longest.
Policy::Rank Policy::rank_of(const Ledger& c) { return {c.held, ~c.seq}; }

// Lists a connection in the room among the holders of its pool that may
// give way.
void Policy::rank(Ledger& c) {
  if (c.ranked) return;
  if (auto* holders = ranks(c.pool)) {
    holders->emplace(rank_of(c), &c);
    c.ranked = true;
  }
}

void Policy::unrank(Ledger& c) {
  if (!c.ranked) return;
  ranks(c.pool)->erase(rank_of(c));
  c.ranked = false;
}

void Policy::hold(Ledger& c, Pool pool, std::size_t bytes) {
  const bool ranked = c.ranked;
  unrank(c);
  if (c.open && pool != c.pool) {
    opened(c.pool)->erase(c.ticket);
    c.open = false;
  }
  if (body_pool(c.pool) && (pool != c.pool || bytes < c.held)) room_freed_ = true;
  // What a head, a body or an answer gives back (a head's bytes that a body
  // takes on are still held): once the room is quiet, it goes back to the
  // system.
  if (c.pool != Pool::none && !(c.pool == Pool::heads && body_pool(pool)))
    freed(pool != c.pool ? c.held : c.held - std::min(c.held, bytes));
  total(c.pool) -= c.held;
  c.pool = pool;
  c.held = bytes;
  total(pool) += bytes;
  if (ranked) rank(c);
}

void Policy::freed(std::size_t bytes) {
  if (bytes == 0) return;
  const bool enough = freed_ >= kTrimAfter;
  freed_ = std::min(freed_ + bytes, std::numeric_limits<std::size_t>::max() / 2);
  if (bytes >= kTrimAfter || (!enough && freed_ >= kTrimAfter)) {
    trim_due_ = true;
    freed_at_ = outside_.now();
  }
}

void Policy::gave_back(std::size_t had) { freed(had); }

// Heads.

void Policy::wait_head(Ledger& c, std::size_t pending) {
  const Time now = outside_.now();
  c.phase = Phase::head;
  c.in_room = true;
  c.waiting_since = c.place_since = now;
  c.place_bytes = pending;
  c.first_byte.reset();
  if (pending != 0) c.first_byte = now;
  c.window_since = now;
  c.window_bytes = pending;
  c.last_window_bytes = 0;
  c.declared.reset();
  c.have = 0;
  hold(c, Pool::heads, pending);
  rank(c);
}

void Policy::drain(Ledger& c, Time until) {
  c.phase = Phase::drain;
  c.due = until;
  hold(c, Pool::none, 0);
}

void Policy::brought(Ledger& c, std::size_t got) {
  if (c.phase == Phase::drain) return;
  const Time now = outside_.now();
  if (!c.first_byte) c.first_byte = now;
  c.place_bytes += got;
  c.window_bytes += got;
  if (c.phase == Phase::body) {
    c.half_bytes += got;
    if (c.ahead) *c.ahead += static_cast<double>(got);
    body_bytes_at_ = now;
  }
}

void Policy::head_holds(Ledger& c, std::size_t held) { hold(c, Pool::heads, held); }

// Makes room for `got` more bytes of the head `c` is reading: the
// connections whose heads (bodies that wait for room among them) brought
// least of what they hold lately are closed; `c` itself when its own head
// is that one, or none other may be.
// What a head brought lately, counted with what the minimum rate brings
// over the same two windows.
std::size_t Policy::head_brought(const Ledger& head) const {
  const std::size_t minimum = std::max<std::size_t>(
      1, limits_.min_body_rate * 2 * static_cast<std::size_t>(std::max<long long>(limits_.rate_window.count(), 0)) / 1000);
  return head.window_bytes + head.last_window_bytes + minimum;
}

// Of the largest heads other than `reading`, the one that gives way first:
// it holds the most for what it brought.
Ledger* Policy::head_to_close(const Ledger* reading) {
  Ledger* victim = nullptr;
  std::size_t looked = 0;
  for (auto r = head_ranks_.rbegin(); r != head_ranks_.rend() && looked < kLookedAt; ++r, ++looked) {
    Ledger& other = *r->second;
    if (&other == reading || other.held == 0) continue;
    if (!victim || head_gives_way_first(other.held, head_brought(other), victim->held, head_brought(*victim)))
      victim = &other;
  }
  return victim;
}

Admission Policy::head_room(Ledger& c, std::size_t got) {
  Admission made;
  if (limits_.head_budget == 0) return made;
  const std::size_t own_held = c.held + got;
  const std::size_t own_brought = head_brought(c) + got;
  while (heads_ + got > limits_.head_budget) {
    Ledger* victim = head_to_close(&c);
    if (!victim || head_gives_way_first(own_held, own_brought, victim->held, head_brought(*victim))) {
      made.in = false;
      made.closed.push_back(c.id);
      leave_room(c);
      hold(c, Pool::none, 0);
      return made;
    }
    made.closed.push_back(victim->id);
    leave_room(*victim);
    hold(*victim, Pool::none, 0);
  }
  return made;
}

// Bodies.

// Whether a body that reserves `want` (its head and its text) is small: by
// its declared length, or a chunked one by what it reserves.
bool Policy::small(const Ledger& c, std::size_t want) const {
  const std::size_t body = c.declared ? *c.declared : want - std::min(want, c.head_bytes);
  return body <= limits_.small_body;
}

// Whether `c`'s body is read at once in the express room: it is short, all
// of its bytes wait on its socket, and the room has space for it.
bool Policy::express(Ledger& c) const {
  if (limits_.body_budget == 0 || !c.declared || *c.declared > limits_.express_body || body_pool(c.pool)) return false;
  const std::size_t want = c.head_bytes + *c.declared;
  return express_ + want <= express_room_ && outside_.waiting(c.id) >= *c.declared;
}

Policy::Order* Policy::opened(Pool pool) {
  switch (pool) {
    case Pool::small: return &small_open_;
    case Pool::general: return &general_open_;
    default: return nullptr;
  }
}

// The most `c` may hold of `pool`'s room: a chunked body holds no more of
// the small bodies' room than a small body, past which it moves to the
// general room.
std::size_t Policy::need_in(Pool pool, const Ledger& c) const {
  return pool == Pool::small ? std::min(c.need, c.head_bytes + limits_.small_body) : c.need;
}

// `c` is listed among the bodies of its room that may still grow while it
// holds less than it may.
void Policy::track(Ledger& c) {
  Order* open = opened(c.pool);
  const bool grows = open && c.phase == Phase::body && c.held < need_in(c.pool, c);
  if (grows == c.open) return;
  if (grows)
    open->emplace(c.ticket, &c);
  else
    open->erase(c.ticket);
  c.open = grows;
}

// Whether `c` may hold `want` of `pool` and every body of it can still be
// whole, in the order they came: once `c` holds it, what each body that
// came before it still needs is free, and so is what `c` needs when it is
// new to the room. What a body still needs then stays no more than the free
// space and what the bodies before it hold, which they give back once whole
// and served, whatever those after it take: what they take of the free
// space, they hold before it. So the first always finishes, then the next.
// The bodies before `c` whose bytes are coming are counted together: they
// take the room now, and would otherwise each hold a part of it, none of
// them whole until the one before it had given its room back.
bool Policy::safe(Pool pool, const Ledger& c, std::size_t want) {
  if (limits_.body_budget == 0) return true;
  const std::size_t most = room(pool);
  const std::size_t own = c.pool == pool ? c.held : 0;
  const std::size_t after = total(pool) - own + want;
  if (after > most) return false;
  const std::size_t free = most - after;
  auto rest = [&](const Ledger& k, std::size_t held) {
    const std::size_t need = need_in(pool, k);
    return need > held ? need - held : 0;
  };
  std::size_t coming = 0;
  for (const auto& [ticket, k] : *opened(pool)) {
    if (ticket >= c.ticket) break;
    const std::size_t needs = rest(*k, k->held);
    if (needs > free) return false;
    if (k->coming && (coming += needs) > free) return false;
  }
  return own != 0 || rest(c, want) <= free;
}

// Whether bodies that came before `c` and brought some of themselves wait:
// a small one (for the small bodies' room), any one (for the general room).
// (A body being read between the steps of its reservation is not passed
// for what it needs: `safe` keeps that for it.)
std::pair<bool, bool> Policy::blocked_before(const Ledger& c) {
  bool general = false;
  for (const auto& [ticket, id] : queue_) {
    if (ticket >= c.ticket) break;
    const Ledger& waiting = ledgers_.find(id)->second;
    if (&waiting == &c || waiting.parked) continue;
    general = true;
    if (waiting.wants_small) return {true, true};
  }
  return {false, general};
}

// What a body reserves when it is admitted: its head and a first step of
// its text, or what of it waits on its socket when that is more: a byte
// buys a step, not the length it declares.
std::size_t Policy::first_step(const Ledger& c) {
  const std::size_t text = c.need - c.head_bytes;
  return c.head_bytes + std::min(text, std::max(limits_.chunk_room, outside_.waiting(c.id)));
}

// The room where `want` fits for `c`, and leaves every body of it room to
// be whole: the small bodies' room for a small body unless a small body
// that came before it waits, else the general room unless a body that came
// before it waits; none when neither has the space.
Pool Policy::place(const Ledger& c, std::size_t want, bool small_blocked, bool general_blocked) {
  if (limits_.body_budget == 0) return Pool::general;
  if (small(c, want) && !small_blocked && safe(Pool::small, c, want)) return Pool::small;
  if (!general_blocked && safe(Pool::general, c, want)) return Pool::general;
  return Pool::none;
}

// `c` takes `want` of `pool`; a body's first reservation starts its time
// and its measure of progress.
void Policy::reserve(Ledger& c, Pool pool, std::size_t want, Time now) {
  const bool first = !body_pool(c.pool);
  dequeue(c);
  unrank(c);
  hold(c, pool, want);
  c.want = want;
  track(c);
  if (!first) {
    c.grown = true;
    return;
  }
  c.admitted_at = now;
  c.due = now + c.time;
  c.half_since = c.last_half_since = now;
  c.half_bytes = c.last_half_bytes = 0;
  c.ahead.reset();
  c.ahead_at = now;
}

void Policy::enqueue(Ledger& c, std::size_t want, Time now, bool parked) {
  c.queued = true;
  c.queued_since = now;
  c.want = want;
  c.wants_small = small(c, want);
  c.parked = parked;
  queue_.emplace(c.ticket, c.id);
  if (c.parked)
    ++parked_;
  else if (c.wants_small)
    ++small_waiting_;
}

// A parked body's first bytes came: it waits for room like the others.
void Policy::unpark(Ledger& c) {
  if (!c.parked) return;
  c.parked = false;
  --parked_;
  if (c.wants_small) ++small_waiting_;
}

// A body leaves the queue: those that waited behind it may have room now.
void Policy::dequeue(Ledger& c) {
  if (!c.queued) return;
  c.waited += outside_.now() - c.queued_since;
  queue_.erase(c.ticket);
  if (c.parked)
    --parked_;
  else if (c.wants_small)
    --small_waiting_;
  c.parked = false;
  c.queued = false;
  if (!queue_.empty()) room_freed_ = true;
}

bool Policy::begin_body(Ledger& c, const BodyStart& start) {
  const Time now = outside_.now();
  c.phase = Phase::body;
  c.place_since = now;
  c.place_bytes = 0;
  c.head_bytes = start.head_bytes;
  c.declared = start.declared;
  c.limit = start.limit;
  c.time = start.time;
  c.have = 0;
  c.grown = c.deferred = c.coming = false;
  c.ticket = next_ticket_++;
  c.waited = {};
  c.waits_for_leave = start.waits_for_leave;
  c.need = c.head_bytes + (c.declared ? *c.declared : c.limit + kReadChunk);
  if (express(c)) {
    reserve(c, Pool::express, c.need, now);
    return true;
  }
  // A body none of whose bytes came has earned no room yet: it waits for
  // them, keeping its place in the order bodies came. One look at its socket
  // decides: bytes that land after that look find it parked and watched for
  // them, as bytes that come later do, never waiting unwatched for room.
  const bool came = c.waits_for_leave || outside_.waiting(c.id) > 0;
  if (came && admit_now(c, now)) return true;
  // It waits holding its head, which counts among the heads meanwhile.
  enqueue(c, first_step(c), now, !came);
  hold(c, Pool::heads, c.head_bytes);
  rank(c);
  return false;
}

// A body whose bytes came is admitted now, if there is room for it: a short
// one all of whose bytes came is read at once, whatever waits, whether they
// came with its head or landed after it.
bool Policy::admit_now(Ledger& c, Time now) {
  if (express(c)) {
    reserve(c, Pool::express, c.need, now);
    return true;
  }
  const std::size_t want = first_step(c);
  const auto [small_blocked, general_blocked] = blocked_before(c);
  const Pool pool = place(c, want, small_blocked, general_blocked);
  if (pool == Pool::none) return false;
  reserve(c, pool, want, now);
  return true;
}

bool Policy::parked(const Ledger& c) { return c.queued && c.parked; }

bool Policy::arrived(Ledger& c) {
  if (!c.parked || outside_.waiting(c.id) == 0) return false;
  unpark(c);
  if (!admit_now(c, outside_.now())) {
    c.want = first_step(c);
    return false;
  }
  return true;
}

std::size_t Policy::capacity(const Ledger& c) const {
  if (!body_pool(c.pool)) return 0;
  return c.held - std::min(c.held, c.head_bytes);
}

bool Policy::alone(const Ledger& c) const {
  const std::size_t own = body_pool(c.pool) || c.pool == Pool::answers ? c.held : 0;
  return bodies() + answers() - own < std::max<std::size_t>(limits_.chunk_room, 1);
}

std::size_t Policy::text_room(const Ledger& c) const {
  const std::size_t reserved = capacity(c);
  if (c.declared && !c.grown) return reserved;
  // Once it grows, a body of known length that is alone takes it whole: it
  // is copied no more, and takes the block a body before it left, with its
  // pages. Beside others it doubles, so that the blocks freed around it are
  // taken again as they are.
  if (c.declared && alone(c)) return std::max(reserved, *c.declared);
  std::size_t text = std::max<std::size_t>(limits_.chunk_room, 1);
  while (text < reserved) text *= 2;
  return std::min(text, c.declared ? std::max(reserved, *c.declared) : std::max(reserved, c.limit + kReadChunk));
}

// What is left of a body of known length, else a chunk; no more than its
// reservation holds while it holds more than it has.
std::size_t Policy::read_size(const Ledger& c) const {
  std::size_t size = kReadChunk;
  if (c.declared) size = std::clamp<std::size_t>(*c.declared > c.have ? *c.declared - c.have : 0, 1, kReadChunk);
  const std::size_t room = capacity(c);
  return room > c.have ? std::min(size, room - c.have) : size;
}

bool Policy::may_read(Ledger& c, std::size_t size) {
  if (!body_pool(c.pool) || c.queued) return false;
  if (c.have + size <= capacity(c)) return true;
  // Its reservation grows once bytes wait to go in it: until then the loop
  // waits for them, not for room. A trickle of them waits for a step's worth,
  // or until no more comes: a body that crawls is measured, not queued.
  const std::size_t text = c.need - c.head_bytes;
  const std::size_t waiting = outside_.waiting(c.id);
  c.coming = false;
  if (waiting == 0) return false;
  const std::size_t step_waiting = std::min(limits_.chunk_room, text - std::min(text, c.have));
  const bool trickle = waiting < step_waiting;
  if (trickle && !(c.deferred && waiting == c.deferred_waiting)) {
    c.deferred = true;
    c.deferred_waiting = waiting;
    c.step_waiting = step_waiting;
    return false;
  }
  c.deferred = false;
  c.coming = true;
  const Time now = outside_.now();
  // A sixteenth more than it holds, or a step, as far as its whole length
  // (a chunked body's limit and one read past it, which the parser
  // refuses).
  const std::size_t step = std::max({size, limits_.chunk_room, c.have / kGrowthShare});
  const std::size_t want = c.head_bytes + std::max(std::min(text, c.have + step), c.have + size);
  // A body being read grows whatever waits behind it: what it needs to be
  // whole was kept for it.
  if (Pool pool = place(c, want, false, false); pool != Pool::none) {
    reserve(c, pool, want, now);
    return true;
  }
  enqueue(c, want, now);
  return false;
}

void Policy::body_holds(Ledger& c, std::size_t have) { c.have = have; }

void Policy::body_failed(Ledger& c) {
  dequeue(c);
  unrank(c);
  c.have = 0;
  hold(c, Pool::none, 0);
}

std::vector<Id> Policy::admit() {
  room_freed_ = false;
  std::vector<Id> admitted;
  if (queue_.empty()) return admitted;
  const Time now = outside_.now();
  bool small_blocked = false;
  bool general_blocked = false;
  for (auto it = queue_.begin(); it != queue_.end();) {
    Ledger& c = ledgers_.find(it->second)->second;
    ++it;
    const bool express_now = express(c);
    // One that brought none of itself waits for its bytes, and keeps no
    // place ahead of the others.
    if (!express_now && c.parked) continue;
    // A body not yet admitted takes what of it has come since it began to wait.
    if (!express_now && !body_pool(c.pool)) c.want = first_step(c);
    const bool grows = body_pool(c.pool);
    Pool pool = express_now ? Pool::express : place(c, c.want, small_blocked && !grows, general_blocked && !grows);
    if (pool != Pool::none) {
      reserve(c, pool, express_now ? c.need : c.want, now);
      admitted.push_back(c.id);
      continue;
    }
    if (c.wants_small) small_blocked = true;
    general_blocked = true;
  }
  return admitted;
}

void Policy::leave_room(Ledger& c) {
  unrank(c);
  if (c.queued) {
    dequeue(c);
    hold(c, Pool::none, 0);
  }
  c.in_room = false;
  if (c.phase != Phase::body) c.phase = Phase::served;
  if (!body_pool(c.pool)) hold(c, Pool::none, 0);
  // A body that is in reads no more: what it holds is all it will.
  c.need = std::min(c.need, c.held);
  track(c);
}

// The rate an admitted body needs: the minimum, or what makes it whole by
// its deadline when that is more. A chunked body, whose length is not
// known, is measured as one that fills what it reserved and a step more.
std::size_t Policy::need_rate(const Ledger& c, Time now) const {
  double need = static_cast<double>(limits_.min_body_rate);
  const std::size_t length = c.declared ? *c.declared : std::max(capacity(c), c.have + limits_.chunk_room);
  if (length > c.have)
    need = std::max(need, static_cast<double>(length - c.have) / std::max(seconds(c.due - now), 0.001));
  return static_cast<std::size_t>(std::min(need, 1e15));
}

// Whether an admitted body is held to its rate now: a body waits for the
// room it holds, or a connection at the door for a descriptor. (A body in
// the express room is read at once: all of it was there.)
bool Policy::measured(const Ledger& c) const {
  switch (c.pool) {
    case Pool::small: return small_waiting_ > 0 || door_;
    case Pool::general: return queue_.size() > parked_ || door_;
    default: return false;
  }
}

// At the end of each half of a rate window: whether `c`, over the window
// that just ended (after its first, its grace), brought less than it needs
// and has nothing waiting on its socket, while it is measured.
bool Policy::falls_behind(Ledger& c, Time now) {
  if (now - c.half_since < limits_.rate_window / 2) return false;
  const std::size_t brought = c.last_half_bytes + c.half_bytes;
  const Time window_since = c.last_half_since;
  const std::size_t waited_then = c.last_half_waiting;
  const std::size_t waiting = outside_.waiting(c.id);
  c.last_half_since = c.half_since;
  c.last_half_bytes = c.half_bytes;
  c.last_half_waiting = c.half_waiting;
  c.half_since = now;
  c.half_bytes = 0;
  c.half_waiting = waiting;
  // What waited when the window began was looked at then, by this step:
  // the window that began at admission (what waited for the body before on
  // its connection may stand for it) is the grace, never measured.
  if (window_since - c.admitted_at < limits_.rate_window / 2 || !measured(c)) return false;
  const double needed = static_cast<double>(need_rate(c, now)) * seconds(now - window_since);
  // Bytes waiting on its socket came: the loop is slow to read them, unless
  // the body waits for a step's worth of them, when those that came over
  // the window count. One to which nothing came over the window while
  // bytes of it wait has sent what it will for now, and those bytes wait
  // for the loop, which the sweep has read it again at each turn.
  if (c.deferred && waiting != waited_then)
    return static_cast<double>(brought + waiting - std::min(waiting, waited_then)) < needed;
  return static_cast<double>(brought) < needed && waiting == 0;
}

// Whether `c`, measured, fell short of the pace it needs over half a rate
// window: what it brought beyond that pace is kept, as far as half a
// window's worth, and spent at the pace while it is measured and nothing
// waits on its socket; it falls short once that is spent. So a body that
// stops, or crawls below its pace, gives its room up half a window after it
// did, wherever that fell in the window's halves, and a turn of the room
// that a crowd of bodies that come fast and stall takes lasts the time to
// read them and half a window. (A body that keeps its pace in steps less
// than half a window apart loses nothing here.)
bool Policy::short_of_pace(Ledger& c, Time now) {
  if (now <= c.ahead_at) return false;
  const double need = static_cast<double>(need_rate(c, now));
  const double window = need * seconds(limits_.rate_window / 2);
  if (!c.ahead) c.ahead = window;
  const bool spends = !c.deferred && measured(c) && outside_.waiting(c.id) == 0;
  if (spends) *c.ahead -= need * seconds(now - c.ahead_at);
  c.ahead_at = now;
  if (spends && *c.ahead < 0) return true;
  c.ahead = std::min(*c.ahead, window);
  return false;
}

// Answers.

// The bytes of an answer its peer has taken since it came into the room,
// as far as the socket tells.
std::size_t Policy::answer_taken(const Ledger& c) {
  return c.answer_written > c.unsent ? c.answer_written - c.unsent : 0;
}

void Policy::look_at_answer(Ledger& c, Time now) {
  if (now - c.sampled_at < kSample) return;
  const std::size_t taken = answer_taken(c);
  c.unsent = outside_.unsent(c.id);
  c.sampled_at = now;
  if (answer_taken(c) > taken) c.taken_at = now;
}

// A write period of an answer begins.
void Policy::mark_answer(Ledger& c, Time now) {
  c.unsent = outside_.unsent(c.id);
  c.sampled_at = now;
  c.mark_at = now;
  c.mark_unsent = c.unsent;
  c.mark_left = c.out_left + c.unsent;
  c.written_since_mark = 0;
  c.due = now + limits_.write;
}

// The connection's answer is queued: it goes out from the room, and its
// bytes count among the answers; what its body reserved is given back.
Admission Policy::begin_answer(Ledger& c, std::size_t out_left, std::size_t held, std::size_t written) {
  const Time now = outside_.now();
  dequeue(c);
  unrank(c);
  c.in_room = true;
  c.phase = Phase::answer;
  c.answer_written = written;
  c.out_left = out_left;
  c.answer_since = c.place_since = now;
  c.taken_at.reset();
  mark_answer(c, now);
  // What its peer took as it went out (loopback's kernel takes it at once)
  // was seen taken.
  if (answer_taken(c) > 0) c.taken_at = now;
  hold(c, Pool::answers, held);
  Admission admitted = answer_room(c, now);
  if (!admitted.in) {
    c.in_room = false;
    hold(c, Pool::none, 0);
    return admitted;
  }
  rank(c);
  return admitted;
}

void Policy::answer_wrote(Ledger& c, std::size_t wrote, std::size_t out_left, std::size_t held) {
  c.out_left = out_left;
  if (wrote > 0) {
    const Time now = outside_.now();
    const std::size_t taken = answer_taken(c);
    c.written_since_mark += wrote;
    c.answer_written += wrote;
    c.unsent = outside_.unsent(c.id);
    if (answer_taken(c) > taken) c.taken_at = now;
    c.sampled_at = now;
  }
  hold(c, Pool::answers, held);
}

// Whether the peer took what a write period asks of it.
bool Policy::answer_moved(Ledger& c) {
  const std::size_t unsent = outside_.unsent(c.id);
  const std::size_t given = c.written_since_mark + c.mark_unsent;
  const std::size_t taken = given > unsent ? given - unsent : 0;
  const auto asked = static_cast<std::size_t>(
      limits_.min_answer_rate * static_cast<std::size_t>(std::max<long long>(limits_.write.count(), 0)) / 1000);
  return taken >= std::max<std::size_t>(1, std::min(asked, c.mark_left));
}

// Closes answers until the budget holds `keep`'s too, the largest first,
// never one that came within the answer grace nor one whose peer was seen
// to take bytes within the reader grace. When none may be closed, `keep` is
// not taken in.
Admission Policy::answer_room(Ledger& keep, Time now) {
  Admission made;
  if (limits_.answer_budget == 0) return made;
  while (answers_ > limits_.answer_budget) {
    Ledger* victim = nullptr;
    std::size_t looked = 0;
    for (auto r = answer_ranks_.rbegin(); r != answer_ranks_.rend() && looked < kLookedAt && !victim; ++r, ++looked) {
      Ledger& other = *r->second;
      if (&other == &keep) continue;
      look_at_answer(other, now);
      if (now - other.answer_since < limits_.answer_grace) continue;
      if (other.taken_at && now - *other.taken_at < limits_.reader_grace) continue;
      victim = &other;
    }
    if (!victim) {
      made.in = false;
      return made;
    }
    made.closed.push_back(victim->id);
    leave_room(*victim);
    hold(*victim, Pool::none, 0);
  }
  return made;
}

// Whether no request waits for a slot or is being served and no body has
// brought bytes for a moment. Bodies that stopped coming may still wait, as
// may answers that peers take slowly: what the others gave back goes to the
// system all the same.
bool Policy::quiet(Time now, const std::function<bool()>& idle) const {
  if (now - body_bytes_at_ < kBodiesQuiet) return false;
  return idle();
}

// The server did not run for `lost` after `previous` (it was stopped, or
// starved of its core): bodies, waits for room and answers timed before then
// lose none of their time to it.
void Policy::stood_still(Time previous, Clock::duration lost) {
  for (auto& [id, c] : ledgers_) {
    if (!c.in_room) continue;
    if (c.queued && c.queued_since <= previous) c.queued_since += lost;
    if (c.phase == Phase::body && body_pool(c.pool) && c.admitted_at <= previous) {
      c.due += lost;
      c.half_since += lost;
      c.ahead_at += lost;
      c.last_half_since += lost;
    }
    if (c.phase == Phase::answer && c.mark_at <= previous) {
      c.due += lost;
      c.mark_at += lost;
    }
  }
}

// Rate windows move on, deadlines and rates are checked, and the memory of
// large buffers goes back once the room is quiet.
Swept Policy::sweep(const std::function<bool()>& idle) {
  const Time now = outside_.now();
  Swept swept;
  if (now < next_sweep_) return swept;
  next_sweep_ = now + kSweep;
  const Time previous = std::exchange(swept_at_, now);
  if (previous != Time{} && now - previous > kStopped) stood_still(previous, now - previous - kSweep);
  const bool look = limits_.answer_budget != 0 && answers_ > limits_.answer_budget / 2;
  std::vector<Ending> late;
  for (auto& [id, c] : ledgers_) {
    if (!c.in_room) continue;
    switch (c.phase) {
      case Phase::head:
      case Phase::body:
        if (c.phase == Phase::head || c.queued) {
          // The head's rate, for its weight against other heads.
          if (now - c.window_since >= limits_.rate_window) {
            c.window_since = now;
            c.last_window_bytes = c.window_bytes;
            c.window_bytes = 0;
          }
        }
        if (c.phase == Phase::head) {
          // Bytes that wait on its socket came before the loop got to
          // them (a stopped or starved server): they are read first.
          const Time deadline = c.first_byte ? *c.first_byte + limits_.head : c.waiting_since + limits_.idle;
          if (now >= deadline && outside_.waiting(id) == 0) late.push_back({id, Why::timeout});
        } else if (c.queued) {
          // Its measure waits with it.
          c.ahead_at = std::max(c.ahead_at, now);
          // One that brought none of itself in that time came too slowly.
          if (now - c.queued_since + c.waited >= limits_.queue)
            late.push_back({id, c.parked ? Why::timeout : Why::no_room});
        } else if (falls_behind(c, now) || short_of_pace(c, now) || (now >= c.due && (c.deferred || outside_.waiting(id) == 0))) {
          // Past its deadline, what waits on its socket came in time: it is
          // read first.
          late.push_back({id, Why::timeout});
        } else if (c.deferred) {
          swept.resumed.push_back(id);
        }
        break;
      case Phase::answer:
        if (look) look_at_answer(c, now);
        if (now >= c.due) late.push_back({id, Why::timeout});
        break;
      case Phase::drain:
        if (now >= c.due) late.push_back({id, Why::timeout});
        break;
      case Phase::served: break;
    }
  }
  for (const Ending& ending : late) {
    Ledger* c = find(ending.id);
    if (!c || !c->in_room) continue;
    if (c->phase == Phase::answer && answer_moved(*c)) {
      mark_answer(*c, now);
      continue;
    }
    const bool body = c->phase == Phase::body;
    leave_room(*c);
    if (body) body_failed(*c);
    swept.ended.push_back(ending);
  }
  if (trim_due_ && now - freed_at_ >= kShortQuiet && quiet(now, idle) &&
      (now - freed_at_ >= kQuiet || outside_.free_memory() >= kMuchFree)) {
    trim_due_ = false;
    freed_ = 0;
    swept.trim = true;
  }
  return swept;
}

}  // namespace wendro::room_policy
