// When the waiting room gives freed memory back to the system: by what all
// its holders gave back together, not by the size of the largest one.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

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
  std::size_t unsent(Id) override { return 0; }
  std::size_t free_memory() override { return 0; }

  void pass(Clock::duration d) { now_ += d; }
  std::map<Id, std::size_t> waiting_;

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
std::optional<Clock::duration> give_back_after(int count, std::size_t sent, std::optional<std::size_t> declared,
                                               Clock::duration events, Clock::duration most) {
  Quiet outside;
  Policy policy(hook_rooms(), outside);
  auto idle = [] { return true; };
  for (Id id = 0; id < count; ++id) {
    bring(policy, outside, id, sent, declared);
    if (id % 64 == 0) {
      outside.pass(10ms);
      policy.sweep(idle);
    }
  }
  // They stop, and their clients close them.
  for (int i = 0; i < 20; ++i) {
    outside.pass(kSweep);
    policy.sweep(idle);
  }
  for (Id id = 0; id < count; ++id) {
    if (Ledger* c = policy.find(id); c && c->phase == Phase::body) policy.body_failed(*c);
    policy.forget(id);
  }
  Id next = count;
  for (Clock::duration after{}; after <= most; after += kSweep) {
    if (events != Clock::duration::zero() && after % events == Clock::duration::zero()) {
      // The event is read whole, served and answered.
      bring(policy, outside, next, 2048, 2048);
      if (Ledger* c = policy.find(next)) policy.leave_room(*c);
      policy.forget(next++);
    }
    if (policy.sweep(idle).trim) return after;
    outside.pass(kSweep);
  }
  return std::nullopt;
}

// Memory that many small holders left goes back once the room has been
// quiet for three seconds, as that of one large holder does: whatever each
// sent of what it declared, bodies small or large, or heads, and while an
// agent's small events go on, which do not put it off.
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
    const auto after = give_back_after(k.count, k.sent, k.declared, k.events, 10s);
    if (!after) {
      ADD_FAILURE() << k.what << ": nothing went back";
      continue;
    }
    // The quiet: three seconds, and a quarter of a second without bytes of
    // a body (an event may come just then).
    EXPECT_LE(*after, 3s + 250ms + 2 * kSweep) << k.what;
  }
}

}  // namespace
}  // namespace wendro::room_policy
