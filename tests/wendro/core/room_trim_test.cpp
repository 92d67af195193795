// The waiting room's policy met directly, on a clock of the test's own:
// when it gives freed memory back to the system (by what all its holders
// gave back together, not by the size of the largest one), and what its
// deadlines and measures count (a stop of the server, a body's own wait, a
// body's last byte).
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wendro/core/room_policy.hpp"

namespace wendro::room_policy {
namespace {

using namespace std::chrono_literals;

// The policy's outside on a clock of the test's own: what waits on each
// socket is what the test put there.
class Quiet : public Outside {
 public:
  Time now() override { return now_; }
  std::size_t waiting(Id id) override { return waiting_[id]; }
  std::size_t unsent(Id id) override { return unsent_[id]; }
  std::size_t free_memory() override { return 0; }

  void pass(Clock::duration d) { now_ += d; }
  std::map<Id, std::size_t> waiting_;
  std::map<Id, std::size_t> unsent_;

 private:
  Time now_ = Time{} + 1h;
};

// The hook server's rooms.
Limits hook_rooms() {
  Limits limits;
  limits.idle = 120s;
  limits.head = 10s;
  limits.body_budget = 4 * (64 * 1024 + (32u << 20)) + (16u << 20) + (8u << 20);
  limits.small_room = 16u << 20;
  limits.express_room = 8u << 20;
  return limits;
}

constexpr std::size_t kHead = 120;

// Connection `id` sends a head and then `sent` bytes of the body it
// declares (none: a head of `sent` bytes that never ends), as far as the
// room reads them.
void bring(Policy& policy, Quiet& outside, Id id, std::size_t sent, std::optional<std::size_t> declared) {
  Ledger& c = policy.enter(id);
  policy.wait_head(c, 0);
  const std::size_t head = declared ? kHead : sent;
  if (!policy.head_room(c, head).in) return;
  policy.brought(c, head);
  policy.head_holds(c, head);
  if (!declared) return;
  outside.waiting_[id] = sent;
  BodyStart start;
  start.head_bytes = kHead;
  start.declared = *declared;
  start.limit = 32u << 20;
  start.time = 60s;
  if (!policy.begin_body(c, start)) return;
  for (std::size_t have = 0; have < sent;) {
    const std::size_t size = std::min(policy.read_size(c), sent - have);
    if (!policy.may_read(c, size)) break;
    outside.waiting_[id] -= size;
    have += size;
    policy.brought(c, size);
    policy.body_holds(c, have);
  }
}

// A crowd of `count` connections, each of which brings `sent` bytes (of
// `declared`), holds them, and goes; then the room is quiet but for an
// agent's events of 2 KB every `events` (none when 0). The time from when
// the last of the crowd went to when freed memory goes back, if it does
// within `most`.
// The same crowd comes again once memory went back, as often as `crowds`:
// the time for each.
std::vector<std::optional<Clock::duration>> give_back_after(int count, std::size_t sent,
                                                            std::optional<std::size_t> declared,
                                                            Clock::duration events, Clock::duration most,
                                                            int crowds) {
  Quiet outside;
  Policy policy(hook_rooms(), outside);
  auto idle = [] { return true; };
  std::vector<std::optional<Clock::duration>> times;
  Id next = 0;
  for (int crowd = 0; crowd < crowds; ++crowd) {
    const Id first = next;
    for (; next < first + count; ++next) {
      bring(policy, outside, next, sent, declared);
      if (next % 64 == 0) {
        outside.pass(10ms);
        policy.sweep(idle);
      }
    }
    // They stop, and their clients close them.
    for (int i = 0; i < 20; ++i) {
      outside.pass(kSweep);
      policy.sweep(idle);
    }
    for (Id id = first; id < next; ++id) {
      if (Ledger* c = policy.find(id); c && c->phase == Phase::body) policy.body_failed(*c);
      policy.forget(id);
    }
    std::optional<Clock::duration> back;
    for (Clock::duration after{}; after <= most && !back; after += kSweep) {
      if (events != Clock::duration::zero() && after % events == Clock::duration::zero()) {
        // The event is read whole, served and answered.
        bring(policy, outside, next, 2048, 2048);
        if (Ledger* c = policy.find(next)) policy.leave_room(*c);
        policy.forget(next++);
      }
      if (policy.sweep(idle).trim) back = after;
      outside.pass(kSweep);
    }
    times.push_back(back);
  }
  return times;
}

// Memory that many small holders left goes back once the room has been
// quiet for three seconds, as that of one large holder does: whatever each
// sent of what it declared, bodies small or large, or heads, and while an
// agent's small events go on, which do not put it off; and so does that of
// the same crowd when it comes again.
TEST(RoomPolicyTrim, WhatSmallHoldersLeftGoesBackAfterTheQuiet) {
  const struct {
    const char* what;
    int count;
    std::size_t sent;
    std::optional<std::size_t> declared;
    Clock::duration events = Clock::duration::zero();
  } cases[] = {
      {"2,100 that send 64 KiB of 32 MiB", 2100, 64 * 1024, 32u << 20},
      {"2,100 that send 4 KiB of 32 MiB", 2100, 4 * 1024, 32u << 20},
      {"60 that send 1 MiB of 32 MiB", 60, 1u << 20, 32u << 20},
      {"500 that send 64 KiB of 2 MiB", 500, 64 * 1024, 2u << 20},
      {"30 that send 64 KiB of 512 KiB", 30, 64 * 1024, 512 * 1024},
      {"500 heads of 60 KiB", 500, 60 * 1024, std::nullopt},
      {"2,100 that send 64 KiB of 32 MiB, then events every second", 2100, 64 * 1024, 32u << 20, 1s},
  };
  for (const auto& k : cases) {
    const auto times = give_back_after(k.count, k.sent, k.declared, k.events, 10s, 2);
    for (std::size_t crowd = 0; crowd < times.size(); ++crowd) {
      if (!times[crowd]) {
        ADD_FAILURE() << k.what << ", crowd " << crowd + 1 << ": nothing went back";
        continue;
      }
      // The quiet: three seconds, and a quarter of a second without bytes
      // of a body (an event may come just then).
      EXPECT_LE(*times[crowd], 3s + 250ms + 2 * kSweep) << k.what << ", crowd " << crowd + 1;
    }
  }
}

// A room for one large body whole: a body of 2 MiB is large, and the
// general room holds one and a quarter of a megabyte more.
Limits one_large_body() {
  Limits limits;
  limits.idle = 120s;
  limits.head = 10s;
  limits.small_room = 64 * 1024;
  limits.express_room = 64 * 1024;
  limits.body_budget = limits.small_room + limits.express_room + (2u << 20) + (256u << 10);
  return limits;
}

constexpr std::size_t kLarge = 2u << 20;

// The loop's side of one room, on the test's clock.
struct Loop {
  Quiet outside;
  Policy policy;
  std::vector<Ending> ended;
  explicit Loop(const Limits& limits) : policy(limits, outside) {}

  // Connection `id`'s head is in.
  Ledger& head(Id id) {
    Ledger& c = policy.enter(id);
    policy.wait_head(c, 0);
    EXPECT_TRUE(policy.head_room(c, kHead).in);
    policy.brought(c, kHead);
    policy.head_holds(c, kHead);
    return c;
  }
  // Its body of `declared` begins, `waiting` of it on its socket: whether
  // it is admitted.
  bool body(Ledger& c, std::size_t declared, std::size_t waiting) {
    outside.waiting_[c.id] = waiting;
    BodyStart start;
    start.head_bytes = kHead;
    start.declared = declared;
    start.limit = 32u << 20;
    start.time = 60s;
    return policy.begin_body(c, start);
  }
  // `bytes` more came on its socket; the loop reads what its room allows,
  // asking before each read as it does, until the socket is empty.
  void bring(Ledger& c, std::size_t bytes) {
    outside.waiting_[c.id] += bytes;
    for (;;) {
      const std::size_t size = policy.read_size(c);
      if (!policy.may_read(c, size)) return;
      const std::size_t got = std::min(size, outside.waiting_[c.id]);
      if (got == 0) return;
      outside.waiting_[c.id] -= got;
      policy.brought(c, got);
      policy.body_holds(c, c.have + got);
    }
  }
  // Connection `id`'s large body, admitted with its first megabyte, read.
  Ledger& reading(Id id) {
    Ledger& c = head(id);
    EXPECT_TRUE(body(c, kLarge, 1u << 20));
    bring(c, 0);
    return c;
  }
  // Half seconds pass, `steps` of them at most (with `id`, until it ended),
  // each bringing `filler` 16 KiB: a pace that keeps its room.
  void keep_pace(Id filler, int steps, std::optional<Id> id = std::nullopt) {
    for (int i = 0; i < steps && !(id && ended_at(*id)); ++i) {
      sweeps(500ms, id);
      bring(*policy.find(filler), 16 * 1024);
    }
  }
  // The time passes by sweeps; what they ended is kept, and a body they
  // name is read again. With `id`, it stops once `id` ended.
  void sweeps(Clock::duration length, std::optional<Id> id = std::nullopt) {
    for (Clock::duration passed{}; passed < length; passed += kSweep) {
      outside.pass(kSweep);
      const Swept swept = policy.sweep([] { return true; });
      for (const Ending& e : swept.ended) ended.push_back(e);
      for (Id resumed : swept.resumed)
        if (Ledger* c = policy.find(resumed)) bring(*c, 0);
      if (id && ended_at(*id)) return;
    }
  }
  std::optional<Ending> ended_at(Id id) const {
    for (const Ending& e : ended)
      if (e.id == id) return e;
    return std::nullopt;
  }
};

// While a body waits for its room, a body that stops, or crawls at 300
// bytes a second, gives that room up half a rate window (1 s) after its
// last 64 KiB, wherever it fell in the window's halves, from its admission
// on; and a stop of the server between costs it none of that second.
TEST(RoomPolicyPace, ABodyThatStopsGivesItsRoomUpASecondAfterItsLastByte) {
  const struct {
    Clock::duration last;  // after its admission: its last 64 KiB
    Clock::duration stop;  // the server stops 200 ms after it, this long
    std::size_t crawl;     // bytes a second after it
  } cases[] = {{0s, 0s, 0},     {300ms, 0s, 0},   {600ms, 0s, 0}, {900ms, 0s, 0},
               {600ms, 5s, 0},  {600ms, 0s, 300}, {900ms, 0s, 300}};
  for (const auto& k : cases) {
    Loop loop(one_large_body());
    Ledger& stopper = loop.reading(1);
    Ledger& waiting = loop.head(2);
    ASSERT_FALSE(loop.body(waiting, kLarge, kLarge)) << "the body after it found room";
    loop.sweeps(k.last);
    if (k.last != Clock::duration::zero()) loop.bring(stopper, 64 * 1024);
    const Time last = loop.outside.now();
    if (k.stop != Clock::duration::zero()) {
      loop.sweeps(200ms);
      loop.outside.pass(k.stop);
    }
    for (int i = 0; i < 200 && !loop.ended_at(1); ++i) {
      loop.sweeps(kSweep, 1);
      if (k.crawl != 0 && !loop.ended_at(1)) loop.bring(stopper, k.crawl / 20);
    }
    const auto ended = loop.ended_at(1);
    ASSERT_TRUE(ended) << "last 64 KiB at " << k.last.count() << ": it kept its room";
    EXPECT_EQ(ended->why, Why::timeout);
    // What the server ran since its last byte (a stop's sweep comes late).
    const auto ran = loop.outside.now() - last - (k.stop == Clock::duration::zero() ? 0s : k.stop - kSweep);
    const auto at = std::chrono::duration<double>(k.last).count();
    EXPECT_GE(ran, 1s) << "last 64 KiB at " << at << " s, crawling at " << k.crawl;
    // (A crawl's bytes, fewer than a step, are read at the sweeps.)
    EXPECT_LE(ran, 1s + (k.crawl != 0 ? 3 : 2) * kSweep) << "last 64 KiB at " << at << " s, crawling at " << k.crawl;
    EXPECT_FALSE(loop.ended_at(2)) << "the body that waited for room";
  }
}

// A body is not measured while it waits for more room: one that waited 8 s
// between its steps, behind a body before it, and then reads the little
// that waited for it keeps its room.
TEST(RoomPolicyPace, ABodyIsNotMeasuredWhileItWaitsForRoom) {
  Loop loop(one_large_body());
  Ledger& first = loop.head(1);
  ASSERT_TRUE(loop.body(first, kLarge, 256u << 10));
  loop.bring(first, 0);
  Ledger& c = loop.head(2);
  ASSERT_TRUE(loop.body(c, 1536u << 10, 64u << 10));
  loop.bring(c, 300'000);
  ASSERT_TRUE(c.queued) << "it found all the room it asked for";
  loop.keep_pace(1, 16, 2);
  ASSERT_FALSE(loop.ended_at(2));
  loop.policy.forget(1);
  ASSERT_EQ(loop.policy.admit(), std::vector<Id>{2});
  loop.bring(c, 0);
  loop.sweeps(500ms, 2);
  EXPECT_FALSE(loop.ended_at(2)) << "its wait for room was counted against its pace";
}

// A body's room grows by its bytes only: one that filled what it reserved
// and stopped holds that and no more, however often the loop looks at it.
TEST(RoomPolicyPace, ABodysRoomGrowsOnlyByBytesThatCame) {
  Loop loop(one_large_body());
  Ledger& c = loop.reading(1);
  const std::size_t held = c.held;
  for (int i = 0; i < 40; ++i) {
    loop.sweeps(250ms);
    loop.bring(c, 0);
  }
  EXPECT_EQ(c.held, held) << "it held " << held << " for the bytes that came";
}

// A body none of whose bytes came holds no room and is answered 408 once
// none came in its queue time (10 s), not before and not never; one whose
// bytes came and that waits for room is refused for want of it then.
TEST(RoomPolicyPace, ABodyThatSendsNothingIsAnsweredTooSlowAfterItsQueueTime) {
  for (const bool sends : {false, true}) {
    Loop loop(one_large_body());
    loop.reading(1);
    Ledger& c = loop.head(2);
    const Time began = loop.outside.now();
    ASSERT_FALSE(loop.body(c, kLarge, sends ? kLarge : 0));
    EXPECT_EQ(loop.policy.parked(c), !sends);
    loop.keep_pace(1, 30, 2);
    const auto ended = loop.ended_at(2);
    ASSERT_TRUE(ended) << (sends ? "a body that waited for room" : "a silent body") << " was never answered";
    EXPECT_EQ(ended->why, sends ? Why::no_room : Why::timeout);
    EXPECT_GE(loop.outside.now() - began, 10s);
    EXPECT_LE(loop.outside.now() - began, 10s + 2 * kSweep);
    EXPECT_FALSE(loop.ended_at(1)) << "the filler, which kept its pace";
  }
}

// Each body on a kept-alive connection waits for room its own queue time:
// one that waited 6 s and was served takes none of that into the wait of
// the next body on the connection.
TEST(RoomPolicyPace, EachBodyOfAKeptAliveConnectionWaitsItsOwnTime) {
  Loop loop(one_large_body());
  loop.reading(1);
  Ledger& c = loop.head(2);
  ASSERT_FALSE(loop.body(c, kLarge, kLarge));
  loop.keep_pace(1, 12);
  // The filler's client goes: the body waiting since 6 s has its room, and
  // is read, served and answered.
  loop.policy.forget(1);
  ASSERT_EQ(loop.policy.admit(), std::vector<Id>{2});
  loop.bring(c, 0);
  ASSERT_EQ(c.have, kLarge);
  loop.policy.leave_room(c);
  loop.outside.unsent_[2] = 0;
  loop.policy.begin_answer(c, 0, 0, 200);
  loop.policy.wait_head(c, 0);
  loop.policy.brought(c, kHead);
  loop.policy.head_holds(c, kHead);
  // Its next body waits behind another filler.
  loop.reading(3);
  const Time began = loop.outside.now();
  ASSERT_FALSE(loop.body(c, kLarge, kLarge));
  loop.keep_pace(3, 30, 2);
  ASSERT_TRUE(loop.ended_at(2));
  EXPECT_GE(loop.outside.now() - began, 10s) << "the second body's wait began with the first's";
}

// An answer's write period counts the time the server ran: a reader that
// takes its share in that time keeps its connection across a stop of the
// server longer than two periods.
TEST(RoomPolicyStopped, AnAnswerLosesNoneOfItsPeriodToAStop) {
  Limits limits = one_large_body();
  limits.write = 60s;
  Loop loop(limits);
  Ledger& c = loop.head(1);
  loop.policy.leave_room(c);
  // 4 MiB went to the socket, and the reader takes 64 KiB of it at times.
  loop.outside.unsent_[1] = 4u << 20;
  ASSERT_TRUE(loop.policy.begin_answer(c, 8u << 20, 8u << 20, 4u << 20).in);
  auto take = [&] { loop.outside.unsent_[1] -= 64 * 1024; };
  loop.sweeps(10s);
  take();
  loop.sweeps(55s);
  ASSERT_FALSE(loop.ended_at(1)) << "closed in its first period, though it took its share";
  // The server stops for two periods; the reader takes nothing meanwhile,
  // and its share a while after the server goes on.
  loop.outside.pass(130s);
  loop.sweeps(20s);
  take();
  loop.sweeps(60s);
  EXPECT_FALSE(loop.ended_at(1)) << "closed for the time the server was stopped";
}

// At the connection limit a connection whose answer the room has yet to
// write (a loop starved of its core has not come to it) keeps its place,
// however long it waited for the loop: one that dripped a byte of its head
// goes for a new connection instead.
TEST(RoomPolicyConnections, AnAnswerTheRoomHasYetToWriteKeepsItsPlace) {
  Limits limits = one_large_body();
  limits.connections = 10;
  Loop loop(limits);
  for (Id id = 1; id < 10; ++id) {
    Ledger& c = loop.policy.enter(id);
    loop.policy.wait_head(c, 0);
    loop.policy.brought(c, 1);
    loop.policy.head_holds(c, 1);
  }
  Ledger& refused = loop.head(10);
  loop.policy.leave_room(refused);
  loop.outside.unsent_[10] = 0;
  ASSERT_TRUE(loop.policy.begin_answer(refused, 150, 150, 0).in);
  loop.sweeps(1500ms);
  const Entry entry = loop.policy.entry();
  ASSERT_TRUE(entry.room);
  ASSERT_TRUE(entry.close);
  EXPECT_NE(*entry.close, 10) << "the answer the room had yet to write gave its place up";
}

}  // namespace
}  // namespace wendro::room_policy
