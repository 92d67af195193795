#include "wendro/core/room_policy.hpp"

#include <algorithm>
#include <limits>

namespace wendro::room_policy {

namespace {

// How often the bytes the peers have not taken are looked at, while the
// answers' budget is more than half full.
constexpr auto kSample = std::chrono::milliseconds(250);
// How many of the largest heads, and answers, are looked through for the
// one to close.
constexpr std::size_t kLookedAt = 1024;
// A body's text grows to at most this many times the bytes that have come.
constexpr std::size_t kGrowth = 4;
// The body read beyond the budget brings this many times the minimum rate.
constexpr std::size_t kLaneFactor = 4;
// Once a connection that held this much of bodies or answers gives it
// back, freed memory goes back to the system when the room has been quiet
// for `kLongQuiet`, or for `kQuiet` when the allocator holds `kMuchFree`
// unused: giving it back costs the next large request its page faults, so
// it is done when it is worth that, not between an agent's events.
constexpr std::size_t kTrimAfter = 1024 * 1024;
constexpr auto kQuiet = std::chrono::milliseconds(250);
constexpr auto kLongQuiet = std::chrono::seconds(2);
constexpr std::size_t kMuchFree = 256u << 20;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether a head that holds `held` and brought `brought` of it lately
// gives way before one that holds `other_held` and brought `other_brought`:
// it holds more for what it brought, or as much, and holds more. What
// either brought counts with what the minimum rate brings over the same
// windows, so a head that holds little outlasts large ones that creep,
// however long it pauses.
bool head_gives_way_first(std::size_t held, std::size_t brought, std::size_t other_held, std::size_t other_brought) {
  // held / brought against other_held / other_brought, without dividing.
  const auto share = static_cast<unsigned __int128>(held) * other_brought;
  const auto other_share = static_cast<unsigned __int128>(other_held) * brought;
  if (share != other_share) return share > other_share;
  return held > other_held;
}

}  // namespace

bool Policy::Nearness::operator<(const Nearness& other) const {
  if (whole != other.whole) return whole;
  if (to_come != other.to_come) return to_come < other.to_come;
  return held < other.held;
}

Policy::Policy(const Limits& limits, Outside& outside)
    : limits_(limits),
      outside_(outside),
      small_room_(limits.body_budget == 0        ? 0
                  : limits.small_body_room != 0 ? std::min(limits.small_body_room, limits.body_budget)
                                                : limits.body_budget / 8) {}

Ledger& Policy::enter(Id id) {
  const Time now = outside_.now();
  Ledger& c = ledgers_.insert_or_assign(id, Ledger{}).first->second;
  c.id = id;
  c.waiting_since = now;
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

// The budgets. Each connection's bytes count against one pool at a time.
// Heads, small bodies still coming and answers keep their holders ranked by
// their bytes, so that the largest can be found to make room.
std::size_t& Policy::total(Pool pool) {
  switch (pool) {
    case Pool::heads: return heads_;
    case Pool::small_bodies: return small_bodies_;
    case Pool::large_bodies: return large_bodies_;
    case Pool::answers: return answers_;
    case Pool::none: break;
  }
  return none_;
}

Policy::Ranks* Policy::ranks(Pool pool) {
  switch (pool) {
    case Pool::heads: return &head_ranks_;
    case Pool::small_bodies: return &small_body_ranks_;
    case Pool::answers: return &answer_ranks_;
    default: return nullptr;
  }
}

// Lists a connection in the room among the holders of its pool that may
// give way (none for large bodies, which wait instead).
void Policy::rank(Ledger& c) {
  if (c.ranked) return;
  if (auto* holders = ranks(c.pool)) {
    holders->emplace(c.held, c.id);
    c.ranked = true;
  }
}

void Policy::unrank(Ledger& c) {
  if (!c.ranked) return;
  ranks(c.pool)->erase({c.held, c.id});
  c.ranked = false;
}

void Policy::hold(Ledger& c, Pool pool, std::size_t bytes) {
  const bool ranked = c.ranked;
  unrank(c);
  if (body_pool(c.pool) && (pool != c.pool || bytes < c.held)) room_freed_ = true;
  // The body read beyond the budget has given its bytes back: the next one
  // may be.
  if (lane_ == c.id && !body_pool(pool)) lane_ = -1;
  // A large buffer given back: once the room is quiet, what it held goes
  // back to the system.
  if (body_pool(c.pool) || c.pool == Pool::answers) {
    const std::size_t kept = pool == c.pool ? std::min(bytes, c.held) : 0;
    freed_since_trim_ += c.held - kept;
    if (pool != c.pool && c.held >= kTrimAfter) note_freed(outside_.now());
  }
  if (c.pool == Pool::large_bodies) committed_ -= c.reserved;
  total(c.pool) -= c.held;
  c.pool = pool;
  c.held = bytes;
  total(pool) += bytes;
  if (pool == Pool::large_bodies) {
    c.reserved = c.claimed ? std::max(body_final(c), bytes) : bytes;
    committed_ += c.reserved;
  } else {
    c.reserved = 0;
    if (c.claimed) claims_.erase({c.body_since, c.id});
    c.claimed = false;
  }
  if (ranked) rank(c);
}

// A large body's claim on room for its whole length, granted or given up.
void Policy::set_claim(Ledger& c, bool claimed) {
  if (c.claimed == claimed || c.pool != Pool::large_bodies) return;
  committed_ -= c.reserved;
  c.claimed = claimed;
  if (claimed)
    claims_.emplace(c.body_since, c.id);
  else
    claims_.erase({c.body_since, c.id});
  c.reserved = claimed ? std::max(body_final(c), c.held) : c.held;
  committed_ += c.reserved;
}

// A large body that keeps pace claims room for the rest of its length, out
// of what neither the small bodies' room nor other claims and bodies hold;
// bodies younger than it give their claims up for it when that makes room.
bool Policy::claim(Ledger& c) {
  if (limits_.body_budget == 0 || c.pool != Pool::large_bodies || !c.declared) return false;
  const std::size_t kept = std::max(small_bodies_, small_room_);
  const std::size_t room = limits_.body_budget > kept ? limits_.body_budget - kept : 0;
  const std::size_t extra = body_final(c) > c.held ? body_final(c) - c.held : 0;
  auto free = [&] { return room > committed_ ? room - committed_ : 0; };
  if (extra > free()) {
    const std::pair own{c.body_since, c.id};
    std::size_t could = free();
    for (auto it = claims_.rbegin(); it != claims_.rend() && *it > own; ++it) {
      const Ledger& younger = ledgers_.find(it->second)->second;
      could += younger.reserved - younger.held;
    }
    if (could < extra) return false;
    while (extra > free() && !claims_.empty() && *claims_.rbegin() > own)
      set_claim(ledgers_.find(claims_.rbegin()->second)->second, false);
  }
  set_claim(c, true);
  return true;
}

// Whether `c`'s body, at the end of a rate window, brought what would make
// it whole before its deadline (the minimum rate at least), or has bytes
// waiting on its socket: then the room, not its peer, is the slow one.
bool Policy::keeps_pace(Ledger& c, Time now) {
  return !too_slow(c, c.window_bytes, now - c.window_since, 1, now) || bytes_waiting(c) > 0;
}

// Whether a small body still coming gives way to one that brings its bytes:
// nothing of it came for half a lane window, and nothing waits on its
// socket.
bool Policy::gives_way(Ledger& c, Time now) {
  return now - c.last_byte >= limits_.lane_window / 2 && bytes_waiting(c) == 0;
}

// Small bodies that stopped coming give way, the largest first, until `size`
// more bytes of `c`'s small body fit; whether they do.
bool Policy::make_small_room(Ledger& c, std::size_t size, Time now, std::vector<Id>& gave_way) {
  std::vector<Id> largest;
  for (auto r = small_body_ranks_.rbegin(); r != small_body_ranks_.rend() && largest.size() < kLookedAt; ++r)
    if (r->second != c.id) largest.push_back(r->second);
  for (auto id = largest.begin(); id != largest.end() && !body_fits(c, size); ++id) {
    Ledger& victim = ledgers_.find(*id)->second;
    if (!gives_way(victim, now)) continue;
    gave_way.push_back(victim.id);
    leave_room(victim);
    body_failed(victim, victim.pending);
  }
  return body_fits(c, size);
}

void Policy::note_freed(Time now) {
  trim_due_ = true;
  freed_at_ = now;
}

void Policy::gave_back(std::size_t had) {
  if (had >= kTrimAfter) note_freed(outside_.now());
}

void Policy::wait_head(Ledger& c, std::size_t pending) {
  const Time now = outside_.now();
  c.phase = Phase::head;
  c.in_room = true;
  c.waiting_since = now;
  c.first_byte.reset();
  if (pending != 0) c.first_byte = now;
  c.window_since = now;
  c.window_bytes = pending;
  c.last_window_bytes = 0;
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
  c.last_byte = now;
  c.window_bytes += got;
  if (c.phase == Phase::body) body_bytes_at_ = now;
}

void Policy::head_holds(Ledger& c, std::size_t held) { hold(c, Pool::heads, held); }

// Makes room for `got` more bytes of the head `c` is reading: the
// connections whose heads brought least of what they hold lately are
// closed; `c` itself when its own head is that one, or none other may be.
Admission Policy::head_room(Ledger& c, std::size_t got) {
  Admission made;
  if (limits_.head_budget == 0) return made;
  const std::size_t minimum = std::max<std::size_t>(
      1, limits_.min_body_rate * 2 * static_cast<std::size_t>(std::max<long long>(limits_.rate_window.count(), 0)) / 1000);
  auto brought = [&](const Ledger& head) { return head.window_bytes + head.last_window_bytes + minimum; };
  const std::size_t own_held = c.held + got;
  const std::size_t own_brought = brought(c) + got;
  while (heads_ + got > limits_.head_budget) {
    Ledger* victim = nullptr;
    std::size_t looked = 0;
    for (auto r = head_ranks_.rbegin(); r != head_ranks_.rend() && looked < kLookedAt; ++r, ++looked) {
      if (r->second == c.id) continue;
      Ledger& other = ledgers_.find(r->second)->second;
      // A body that waits with its first bytes for room to be read is no
      // head that creeps when the rest of it waits on its socket.
      if (other.phase == Phase::body && bytes_waiting(other) > 0) continue;
      if (!victim || head_gives_way_first(other.held, brought(other), victim->held, brought(*victim))) victim = &other;
    }
    if (!victim || head_gives_way_first(own_held, own_brought, victim->held, brought(*victim))) {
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

void Policy::begin_body(Ledger& c, const BodyStart& start) {
  const Time now = outside_.now();
  c.head_bytes = start.head_bytes;
  c.declared = start.declared;
  c.body_most = c.declared ? *c.declared : start.limit;
  c.small = c.body_most <= limits_.small_body || !c.declared;
  c.stalled = false;
  c.window_since = now;
  c.window_bytes = start.pending;
  c.last_window_bytes = 0;
  c.phase = Phase::body;
  c.due = start.due;
  c.have = start.pending;
  c.capacity = 0;
  c.pending = start.pending;
  c.body_since = now;
  c.last_byte = now;
  c.claimed = false;
  c.waited = false;
  // What came with the head counts among the heads until the body's first
  // read finds room.
  hold(c, Pool::heads, body_cost(c));
}

// The most the text of `c`'s body grows to while it takes `need` bytes.
std::size_t Policy::body_most(const Ledger& c, std::size_t need) const {
  if (c.small && need <= limits_.small_body) return std::min(c.body_most, limits_.small_body);
  return c.body_most;
}

// `kGrowth` times what has come once that is more than the text holds, so
// that copies stay few and a body never holds much more than it brought,
// and never past what the body may hold.
std::size_t Policy::capacity_for(const Ledger& c, std::size_t capacity, std::size_t need) const {
  if (need <= capacity) return capacity;
  return std::max(capacity, std::min(std::max(kGrowth * need, kReadChunk), body_most(c, need)));
}

// What is left of a body of known length; none for chunks.
std::optional<std::size_t> Policy::body_rest(const Ledger& c) {
  if (!c.declared) return std::nullopt;
  return *c.declared > c.have ? *c.declared - c.have : 0;
}

// What is left of a body of known length, else a chunk.
std::size_t Policy::read_size(const Ledger& c) const {
  if (auto rest = body_rest(c)) return std::clamp<std::size_t>(*rest, 1, kReadChunk);
  return kReadChunk;
}

// What `c` holds once `size` more bytes have come: its head, and its text
// grown to hold them with the new bytes beside it until they are parsed
// (the bytes not parsed yet go into the text).
std::size_t Policy::body_after(const Ledger& c, std::size_t size) const {
  const std::size_t grown = capacity_for(c, c.capacity, c.have + size);
  return std::max(c.held, c.head_bytes + grown + size);
}

// Whether `c` holds a small body once `size` more bytes have come.
bool Policy::stays_small(const Ledger& c, std::size_t size) const {
  return c.small && c.have + size <= limits_.small_body;
}

// Whether `size` more bytes of `c`'s body fit in the budget: a small body in
// the room kept for small ones or in what is free of the whole budget, a
// large one in what the small bodies (or the room kept for them) and the
// claims of other large ones leave of it.
bool Policy::body_fits(const Ledger& c, std::size_t size) const {
  // A claim holds room for the whole body, and the one body read beyond the
  // budget is allowed past it.
  if (limits_.body_budget == 0 || lane_ == c.id || c.claimed) return true;
  const std::size_t after = body_after(c, size);
  const std::size_t small = small_bodies_ - (c.pool == Pool::small_bodies ? c.held : 0);
  const std::size_t large = committed_ - (c.pool == Pool::large_bodies ? c.reserved : 0);
  if (stays_small(c, size)) return small + after <= small_room_ || small + large + after <= limits_.body_budget;
  const std::size_t reserved = c.claimed ? std::max(body_final(c), after) : after;
  return large + reserved + std::max(small, small_room_) <= limits_.body_budget;
}

// Whether `c`, whose body brought `bytes` over `elapsed`, brings them too
// slowly: below `factor` times the minimum rate, or below what would make
// it whole before its deadline.
bool Policy::too_slow(const Ledger& c, std::size_t bytes, Clock::duration elapsed, std::size_t factor,
                      Time now) const {
  double needed = static_cast<double>(factor * limits_.min_body_rate);
  if (auto rest = body_rest(c); rest && *rest > 0)
    needed = std::max(needed, static_cast<double>(*rest) / std::max(seconds(c.due - now), 0.001));
  return static_cast<double>(bytes) < needed * seconds(elapsed);
}

// The bytes of `c`'s request that wait to be parsed or read.
std::size_t Policy::bytes_waiting(const Ledger& c) { return c.pending + outside_.waiting(c.id); }

// How near a body waiting for room is to being whole: whether its whole
// rest waits on its socket, and what is still to come beyond the bytes that
// wait (of the limit, for chunks).
Policy::Nearness Policy::nearness(const Ledger& body) {
  const std::size_t waiting = bytes_waiting(body);
  const std::size_t rest = body_rest(body).value_or(body.body_most > body.have ? body.body_most - body.have : 0);
  return Nearness{body.declared && waiting >= rest, rest > waiting ? rest - waiting : 0, body.held};
}

// The body that the place beyond the budget goes to, of `c` and those
// waiting for room: the nearest to being whole.
Ledger& Policy::lane_choice(Ledger& c) {
  Ledger* best = &c;
  Nearness best_rank = nearness(c);
  for (Id id : stalled_) {
    Ledger& other = ledgers_.find(id)->second;
    if (&other == &c) continue;
    if (Nearness n = nearness(other); n < best_rank) {
      best = &other;
      best_rank = n;
    }
  }
  return *best;
}

// The place beyond the budget goes to `c`; its window there begins.
void Policy::give_lane(Ledger& c, Time now) {
  lane_ = c.id;
  c.lane_window = Mark{now, c.have};
}

void Policy::unstall_quietly(Ledger& c) {
  if (!c.stalled) return;
  c.stalled = false;
  stalled_.erase(std::find(stalled_.begin(), stalled_.end(), c.id));
}

void Policy::unstall(Ledger& c, Time now, std::vector<Id>& resumed) {
  unstall_quietly(c);
  // Its measure of progress starts anew.
  c.window_since = now;
  c.window_bytes = 0;
  resumed.push_back(c.id);
}

// A small body that finds the small bodies' room full makes room: the
// largest of the small bodies still coming that stopped coming give way. A
// body that does not fit waits for room, its socket no longer read, unless
// no body is read beyond the budget yet and it is the one that place goes
// to; a large body that holds no room yet waits so too while others wait.
BodyRead Policy::may_read(Ledger& c, std::size_t size) {
  BodyRead read;
  // A large body that holds no room yet waits behind those that wait for it.
  const bool behind =
      c.pool == Pool::heads && !c.waited && !stalled_.empty() && !stays_small(c, size) && lane_ != c.id;
  if (!behind && body_fits(c, size)) {
    read.read = true;
    return read;
  }
  const Time now = outside_.now();
  if (stays_small(c, size) && make_small_room(c, size, now, read.gave_way)) {
    read.read = true;
    return read;
  }
  if (lane_ < 0) {
    Ledger& chosen = lane_choice(c);
    give_lane(chosen, now);
    if (&chosen == &c) {
      read.read = true;
      return read;
    }
    unstall(chosen, now, read.resumed);
  }
  if (!c.stalled) {
    c.stalled = true;
    c.waited = true;
    stalled_.push_back(c.id);
  }
  return read;
}

void Policy::body_holds(Ledger& c, std::size_t have, std::size_t capacity, std::size_t pending) {
  c.have = have;
  c.capacity = capacity;
  c.pending = pending;
  if (c.small && have > limits_.small_body) c.small = false;
  hold(c, body_pool_of(c), body_cost(c));
}

// A body that did not come whole is not kept, and the place beyond the
// budget, if it had it, is free at once.
void Policy::body_failed(Ledger& c, std::size_t pending) {
  c.have = pending;
  c.capacity = 0;
  c.pending = pending;
  hold(c, c.pool, c.head_bytes + pending);
  if (lane_ == c.id) {
    lane_ = -1;
    room_freed_ = true;
  }
}

void Policy::leave_room(Ledger& c) {
  unrank(c);
  unstall_quietly(c);
  c.in_room = false;
  if (c.phase != Phase::body) c.phase = Phase::served;
  if (!body_pool(c.pool)) hold(c, Pool::none, 0);
}

// Room has come free: the bodies waiting for it that fit now are read
// again, the nearest to being whole first, and when none is read beyond the
// budget, the one that place goes to.
std::vector<Id> Policy::resume() {
  const Time now = outside_.now();
  room_freed_ = false;
  std::vector<Id> resumed;
  std::vector<std::pair<Nearness, Ledger*>> waiting;
  for (Id id : stalled_) {
    Ledger& c = ledgers_.find(id)->second;
    waiting.emplace_back(nearness(c), &c);
  }
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [near, c] : waiting)
    if (body_fits(*c, read_size(*c))) unstall(*c, now, resumed);
  if (lane_ < 0 && !stalled_.empty()) {
    Ledger& chosen = lane_choice(ledgers_.find(stalled_.front())->second);
    give_lane(chosen, now);
    unstall(chosen, now, resumed);
  }
  return resumed;
}

// Whether bodies wait for room, or the budget is nearly full: then the
// bodies that bring too little give way.
bool Policy::bodies_pressed() const {
  if (limits_.body_budget == 0) return false;
  return !stalled_.empty() || small_bodies_ + committed_ + kReadChunk > limits_.body_budget ||
         committed_ + std::max(small_bodies_, small_room_) + kReadChunk > limits_.body_budget;
}

// The bytes of an answer its peer has taken since it came into the room,
// as far as the socket tells.
std::size_t Policy::answer_taken(const Ledger& c) {
  return c.answer_written > c.unsent ? c.answer_written - c.unsent : 0;
}

// The answer's measure of its peer's rate moves on: the newer mark becomes
// the older once it is half the grace old.
void Policy::roll_taken(Ledger& c, Time now) {
  if (now - c.taken_newer.at < limits_.answer_grace / 2) return;
  c.taken_older = c.taken_newer;
  c.taken_newer = Mark{now, answer_taken(c)};
}

void Policy::look_at_answer(Ledger& c, Time now) {
  if (now - c.sampled_at < kSample) return;
  const std::size_t taken = answer_taken(c);
  c.unsent = outside_.unsent(c.id);
  c.sampled_at = now;
  if (answer_taken(c) > taken) c.taken_at = now;
  roll_taken(c, now);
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
// bytes count among the answers.
Admission Policy::begin_answer(Ledger& c, std::size_t out_left, std::size_t held, std::size_t written) {
  const Time now = outside_.now();
  unstall_quietly(c);
  unrank(c);
  c.in_room = true;
  c.phase = Phase::answer;
  c.answer_written = written;
  c.out_left = out_left;
  c.answer_since = now;
  mark_answer(c, now);
  c.taken_older = c.taken_newer = Mark{now, answer_taken(c)};
  c.taken_at = now;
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
    roll_taken(c, now);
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

// Closes answers until the budget holds `keep`'s too: the one whose peer, at
// the rate it took its answer lately, would take longest to take the rest
// goes first (the largest among equals), never one whose peer was seen to
// take bytes within the grace (a slow reader's reads show only a window step
// at a time; a new answer counts as taken when it comes) or that at its rate
// is out before its write deadline. When none may be closed, `keep` is not
// taken in.
Admission Policy::answer_room(Ledger& keep, Time now) {
  Admission made;
  if (limits_.answer_budget == 0) return made;
  while (answers_ > limits_.answer_budget) {
    Ledger* victim = nullptr;
    double victim_time = 0;
    std::size_t looked = 0;
    for (auto r = answer_ranks_.rbegin(); r != answer_ranks_.rend() && looked < kLookedAt; ++r, ++looked) {
      if (r->second == keep.id) continue;
      Ledger& other = ledgers_.find(r->second)->second;
      look_at_answer(other, now);
      if (now - other.taken_at < limits_.answer_grace) continue;
      const std::size_t taken = answer_taken(other);
      const double span = seconds(now - other.taken_older.at);
      const double rate = span > 0 && taken > other.taken_older.bytes
                              ? static_cast<double>(taken - other.taken_older.bytes) / span
                              : 0;
      const double left = static_cast<double>(other.out_left + other.unsent);
      const double time = rate > 0 ? left / rate : std::numeric_limits<double>::infinity();
      if (time <= seconds(other.due - now)) continue;
      if (!victim || time > victim_time || (time == victim_time && other.held > victim->held)) {
        victim = &other;
        victim_time = time;
      }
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
  if (now - body_bytes_at_ < kQuiet) return false;
  return idle();
}

// Rate windows begin anew, deadlines and rates are checked, and the memory
// of large buffers goes back once the room is quiet.
Swept Policy::sweep(const std::function<bool()>& idle) {
  const Time now = outside_.now();
  Swept swept;
  if (now < next_sweep_) return swept;
  next_sweep_ = now + kSweep;
  const bool pressed = bodies_pressed();
  const bool look = limits_.answer_budget != 0 && answers_ > limits_.answer_budget / 2;
  std::vector<Id> late;
  for (auto& [id, c] : ledgers_) {
    if (!c.in_room) continue;
    const bool window_out = now - c.window_since >= limits_.rate_window;
    if (c.phase == Phase::body && window_out) {
      // Bytes that wait on the socket came in time: the room was slow to
      // read them, not the peer to send them.
      const bool paced = keeps_pace(c, now);
      if (pressed && !c.stalled && id != lane_ && !paced) {
        late.push_back(id);
        continue;
      }
      // A large body keeps its claim while it keeps pace, and claims room
      // once it does; one that waited for room is read again on its claim.
      if (!paced)
        set_claim(c, false);
      else if (!c.claimed && claim(c) && c.stalled)
        room_freed_ = true;
    }
    if ((c.phase == Phase::body && window_out) || (c.phase == Phase::head && window_out)) {
      c.window_since = now;
      c.last_window_bytes = c.window_bytes;
      c.window_bytes = 0;
    }
    if (look && c.phase == Phase::answer) look_at_answer(c, now);
    auto deadline = c.phase != Phase::head ? c.due
                    : c.first_byte         ? *c.first_byte + limits_.head
                                           : c.waiting_since + limits_.idle;
    if (now >= deadline) late.push_back(id);
  }
  // The body read beyond the budget keeps that place, while others wait for
  // room, only as long as it moves.
  if (lane_ >= 0 && !stalled_.empty())
    if (Ledger* c = find(lane_); c && c->in_room && c->phase == Phase::body &&
                                 now - c->lane_window.at >= limits_.lane_window) {
      const std::size_t brought = c->have - std::min(c->have, c->lane_window.bytes);
      if (too_slow(*c, brought, now - c->lane_window.at, kLaneFactor, now) && bytes_waiting(*c) == 0)
        late.push_back(lane_);
      else
        c->lane_window = Mark{now, c->have};
    }
  for (Id id : late) {
    Ledger* c = find(id);
    if (!c || !c->in_room) continue;
    switch (c->phase) {
      case Phase::head:
      case Phase::drain:
        leave_room(*c);
        swept.ended.push_back({id, Why::timeout});
        break;
      case Phase::body:
        leave_room(*c);
        body_failed(*c, c->pending);
        swept.ended.push_back({id, Why::timeout});
        break;
      case Phase::answer:
        if (answer_moved(*c)) {
          mark_answer(*c, now);
          break;
        }
        leave_room(*c);
        swept.ended.push_back({id, Why::timeout});
        break;
      case Phase::served: break;
    }
  }
  // Small bodies that wait for room take it from small bodies that have
  // stopped coming since, the first to wait first, until one finds none.
  for (Id id : std::vector<Id>(stalled_)) {
    Ledger& c = ledgers_.find(id)->second;
    if (!stays_small(c, read_size(c))) continue;
    std::vector<Id> gave_way;
    const bool fits = make_small_room(c, read_size(c), now, gave_way);
    for (Id victim : gave_way) swept.ended.push_back({victim, Why::timeout});
    if (!fits) break;
    unstall(c, now, swept.resumed);
  }
  // While bodies wait for room, what is freed is handed back as it adds up
  // (a crowd's bodies give way and others take their room); otherwise once
  // the room has been quiet long enough, so that honest clients that come
  // one after another, back to back or seconds apart, reuse it.
  const std::size_t churn = std::max<std::size_t>(limits_.body_budget / 4, 16u << 20);
  const bool worth_it = trim_due_ && now - freed_at_ >= kQuiet && quiet(now, idle) &&
                        (now - freed_at_ >= kLongQuiet || outside_.free_memory() >= kMuchFree);
  if (worth_it || (bodies_pressed() && freed_since_trim_ >= churn)) {
    trim_due_ = false;
    freed_since_trim_ = 0;
    swept.trim = true;
  }
  return swept;
}

}  // namespace wendro::room_policy
