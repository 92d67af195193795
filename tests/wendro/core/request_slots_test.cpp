// The places of a server's requests, and the waits that give them back.
#include "wendro/core/request_slots.hpp"

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "wendro/core/blocking_wait.hpp"

namespace wendro {
namespace {

using namespace std::chrono_literals;

// Each case is a script of what requests do, one step a word: "A+" a new
// request is admitted, "A-" one is refused, "L+" a running one begins a wait
// that gives its place back, "L=" one whose wait keeps it (no wait gives it
// back), "L-" one whose wait keeps it because as many wait as the bound
// allows, "B" a waiting one comes back, "F" a running one ends.
TEST(RequestSlots, AWaitGivesItsPlaceBackAndWhatCameBackRunsFirst) {
  struct Case {
    const char* what;
    std::size_t running;
    std::size_t waiting;
    const char* script;
    int freed;  // the times a refused request was told it may try again
  } cases[] = {
      {"a waiting request frees its place", 1, 4, "A+ A- L+ A+", 1},
      // The one that came back runs beside the new one at once; no other
      // is admitted until both have ended.
      {"one that comes back runs before any new one", 1, 4, "A+ L+ A+ B A- F A- F A+", 2},
      // Past the bound on waits, a wait keeps its place; the requests that
      // wait do not keep a new one out.
      {"the bound on waits holds", 2, 2, "A+ L+ A+ L+ A+ A+ L- A- B F F A+", 2},
      {"no wait gives its place back without a bound", 1, 0, "A+ L= A- F A+", 1},
      {"a wait under the bound tells no one", 2, 4, "A+ L+ B F", 1},
      {"an open bound admits every request", 0, 0, "A+ A+ A+ L= A+ F F F F", 4},
  };
  for (const auto& k : cases) {
    int freed = 0;
    RequestSlots slots(k.running, k.waiting, [&] { ++freed; });
    std::istringstream steps(k.script);
    std::string step;
    for (int at = 0; steps >> step; ++at) {
      if (step == "A+" || step == "A-") {
        // A request that is not admitted waits its turn; a later "A+" may
        // be its turn come.
        slots.queue({});
        EXPECT_EQ(slots.admit().size(), step == "A+" ? 1u : 0u) << k.what << ", step " << at;
      } else if (step == "L+" || step == "L=" || step == "L-") {
        const auto left = step == "L+" ? blocking_wait::Left::gave_back
                          : step == "L=" ? blocking_wait::Left::kept
                                         : blocking_wait::Left::full;
        EXPECT_EQ(slots.leave({}), left) << k.what << ", step " << at;
      } else if (step == "B") {
        slots.back({});
      } else {
        ASSERT_EQ(step, "F") << k.what;
        slots.finish({});
      }
    }
    EXPECT_EQ(freed, k.freed) << k.what;
  }
}

// Runs a script of steps on `slots`, one step a word (see the tests
// below): "q<count>" a request is ready with that count times `unit`
// (tickets number them 1, 2, … in that order), its body small when the
// count is at most `small` (a body of text), "v<count>" one whose body is
// small, of so many values that it is counted so, "a<tickets>" the requests
// admitted now, in order ("a-": none), "f<ticket>" an admitted one ends,
// "w<ticket>+" it begins a wait that gives its place and count back,
// "w<ticket>-" one that keeps them for want of room among the waits,
// "w<ticket>#" one that keeps them past the bound on waits, "b<ticket>" it
// comes back.
void run_script(RequestSlots& slots, const std::string& script, std::size_t unit, std::size_t small,
                const std::string& what) {
  std::map<std::uint64_t, RequestSlots::Place> admitted;
  std::istringstream steps(script);
  std::string step;
  for (int at = 0; steps >> step; ++at) {
    const std::string rest = step.substr(1);
    if (step[0] == 'q' || step[0] == 'v') {
      const std::size_t count = std::stoul(rest);
      slots.queue({count * unit, step[0] == 'v' || count <= small});
    } else if (step[0] == 'a') {
      std::string tickets;
      for (const RequestSlots::Place& place : slots.admit()) {
        tickets += (tickets.empty() ? "" : ",") + std::to_string(place.ticket);
        admitted[place.ticket] = place;
      }
      EXPECT_EQ(tickets.empty() ? "-" : tickets, rest) << what << ", step " << at;
    } else {
      ASSERT_TRUE(step[0] == 'w' || step[0] == 'b' || step[0] == 'f') << what;
      ASSERT_TRUE(admitted.count(std::stoul(rest))) << what << ", step " << at;
      const RequestSlots::Place& place = admitted.at(std::stoul(rest));
      if (step[0] == 'w') {
        const auto left = step.back() == '+'   ? blocking_wait::Left::gave_back
                          : step.back() == '#' ? blocking_wait::Left::full
                                               : blocking_wait::Left::no_room;
        EXPECT_EQ(slots.leave(place), left) << what << ", step " << at;
      } else if (step[0] == 'b') {
        slots.back(place);
      } else {
        slots.finish(place);
      }
    }
  }
}

// Each case is a script of requests waiting for the service budget, one step
// a word: "q<count>" a request is ready with that count (tickets number
// them 1, 2, … in that order), "a<tickets>" the requests admitted now, in
// order ("a-": none), "f<ticket>" an admitted one ends. The budget is 100,
// 20 of it for small requests (a count of 10 or less), and a request of
// count 1 is tiny.
TEST(RequestSlots, TheServiceBudgetAdmitsInTheOrderRequestsCame) {
  struct Case {
    const char* what;
    const char* script;
    std::size_t running = 0;
    ServiceRoom service{.budget = 100, .small_room = 20, .tiny = 1};
  } cases[] = {
      {"a request that fits is not passed by a later one that would", "q50 q40 q30 a1 f1 a2,3"},
      {"a small request passes large ones that wait", "q70 q60 q8 a1,3 f1 a2"},
      {"a small request waits for small ones before it", "q70 q60 q9 q9 q9 q2 a1,3,4 f3 a5,6"},
      {"a small request takes the general room when its own is full", "q9 q9 q9 a1,2,3"},
      {"nor does it pass a small one that waits for the general room", "q9 q9 a1,2 q75 a3 q9 a- q5 a- f3 a4,5"},
      {"a request larger than the general room is served alone", "q150 a1 q40 a- q5 a3 f1 a2"},
      {"small ones in their room do not keep it waiting", "q9 a1 q150 a2"},
      {"small ones do not take the general room ahead of it", "q9 q9 a1,2 q50 a3 q150 a- q9 a- f3 a4 f4 a5"},
      {"a tiny request never waits for the budget", "q70 q60 q9 q9 q9 q1 a1,3,4,6"},
      {"a small one counted past its room takes it alone", "q75 a1 v30 a2 v10 a- f2 a3"},
      {"small ones of many values leave the general room to a large one that waits",
       "v30 v30 v30 a1,2,3 v30 v30 q75 a- f2 a- f3 a6 f1 a4 f6 a5"},
      {"the places bound every request", "q1 q1 q1 a1,2 f1 a3", 2},
      {"an open budget admits every request that has a place", "q500 q500 a1,2", 0, ServiceRoom{}},
  };
  for (const auto& k : cases) {
    RequestSlots slots(k.running, 0, {}, k.service);
    run_script(slots, k.script, 1, 10, k.what);
  }
}

// The agent's own large event beside a crowd of small bodies of many values
// (each counted at several times its length, past the small room), on the
// hook server's budget: it waits only for what holds the general room when
// it comes, not for the crowd's requests that came before it, and an event
// of 5 MiB is counted within the general room, not served alone.
TEST(RequestSlots, ALargeEventWaitsOnlyForWhatHoldsTheGeneralRoom) {
  constexpr std::size_t kMiB = 1 << 20;
  auto values = [](const std::string& one) {
    std::string body = R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"messages":[)";
    while (body.size() + one.size() + 20 < kMiB) body += one + ",";
    return body + one + R"(],"prompt":"hi"}})";
  };
  auto prompt = [](std::size_t bytes, const std::string& text) {
    std::string body = R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"prompt":")";
    while (body.size() + text.size() + 4 <= bytes) body += text;
    return body + "\"}}";
  };
  const std::string prose = "The build failed in parse.rs, line 42: expected `;` [see log] {ok}\\n";
  const struct {
    const char* what;
    std::string crowd;
    int clients;
  } cases[] = {
      {"eight of [{},{},...]", values("{}"), 8},
      {"forty-eight of [{},{},...]", values("{}"), 48},
      {"sixty-four of [0,0,...]", values("0"), 64},
      {"forty-eight of 1 MiB of prose", prompt(kMiB, prose), 48},
  };
  ServiceRoom service = service_room(128 * kMiB, 48 * kMiB);
  service.waits = 160 * kMiB;
  for (const std::string& event : {prompt(5 * kMiB, prose), prompt(5 * kMiB, "p")}) {
    EXPECT_LE(service_count(event), 80 * kMiB) << event.size() << " bytes";
    for (const auto& k : cases) {
      RequestSlots slots(64, 256, {}, service);
      std::vector<RequestSlots::Place> running;
      for (int i = 0; i < k.clients; ++i) slots.queue(slots.count(k.crowd));
      for (const auto& place : slots.admit()) running.push_back(place);
      const std::uint64_t ticket = slots.queue(slots.count(event));
      // What runs as the event comes ends, the oldest first; the crowd's
      // requests that the ends admit run on.
      bool admitted = false;
      const std::size_t before = running.size();
      for (std::size_t ended = 0; ended < before && !admitted; ++ended) {
        slots.finish(running[ended]);
        for (const auto& place : slots.admit()) {
          admitted = admitted || place.ticket == ticket;
          running.push_back(place);
        }
      }
      EXPECT_TRUE(admitted) << k.what << ": the event waited for the crowd's requests that came before it";
    }
  }
}

// Each case is a script of admitted requests that wait, in the steps of the
// case before ("q", "a", "f") and these: "w<ticket>+" the request begins a
// wait that gives its place and count back, "w<ticket>-" one that keeps them
// for want of room among the waits, "w<ticket>#" one that keeps them past
// the bound on waits, "b<ticket>" it comes back. Counts are in units of 64 KiB, so that a wait
// holds its count, half as much again and 8 more among the waits (a count
// of 20: 38); the budget is 100, 20 of it
// for small requests (a count of 10 or less), and the waits have 100.
TEST(RequestSlots, AWaitHoldsItsWaitCountOutsideTheBudget) {
  constexpr std::size_t kUnit = 64 * 1024;
  static_assert(kWaitFixed == 8 * kUnit);
  struct Case {
    const char* what;
    const char* script;
    int freed;  // the times the loop was told a request may be admitted
    std::size_t waiting = 4;
  } cases[] = {
      {"a wait gives its count back for a request that waits", "q60 q50 a1 w1+ a2", 1},
      {"a wait whose count does not fit among the waits keeps it", "q30 q30 q30 a1,2 w1+ a3 w2- q50 a- f3 a4", 2},
      {"a wait that fills the waits' room exactly is counted there", "q28 q28 a1,2 w1+ w2+", 0},
      {"past the bound on waits a wait keeps its count", "q40 q40 a1,2 w1+ w2# q50 a- f2 a3", 1, 1},
      {"one that comes back takes its count back at once, past the budget", "q50 a1 w1+ q50 a2 b1 q20 a- f1 a3",
       1},
      {"a wait's count leaves the waits as it comes back", "q20 q20 q20 a1,2,3 w1+ w2+ w3- b1 w3+", 0},
      {"a small request takes its count back into its own room", "q10 q10 a1,2 w1+ q10 a3 b1 q80 a4", 0},
  };
  for (const auto& k : cases) {
    int freed = 0;
    const ServiceRoom service{
        .budget = 100 * kUnit, .small_room = 20 * kUnit, .tiny = 1, .waits = 100 * kUnit};
    RequestSlots slots(0, k.waiting, [&] { ++freed; }, service);
    run_script(slots, k.script, kUnit, 10, k.what);
    EXPECT_EQ(freed, k.freed) << k.what;
  }
  // A request counted at the waits' budget or more is counted among them
  // alone, and only alone: beside another wait its wait keeps its place
  // and count.
  const ServiceRoom service{.budget = 8 << 20, .small_room = 0, .small_body = 0, .tiny = 0, .waits = 64 << 20};
  RequestSlots slots(0, 4, {}, service);
  const std::string values(1'000'000, '[');
  slots.queue(slots.count(values));
  slots.queue(slots.count(values));
  const auto place = slots.admit();
  ASSERT_EQ(place.size(), 1u);
  EXPECT_GE(wait_count(place[0].count), service.waits);
  EXPECT_EQ(slots.leave(place[0]), blocking_wait::Left::gave_back);
  const auto second = slots.admit();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(slots.leave(second[0]), blocking_wait::Left::no_room);
  slots.back(place[0]);
  EXPECT_EQ(slots.leave(second[0]), blocking_wait::Left::gave_back);
}

// A wait for a model request it made, that says how many bytes it sent, is
// counted among the waits by what the request keeps meanwhile: its
// message's bytes and values and what it sent, not by all it held as it
// ran. A tool call of 10 MiB of one word (a long command), shortened for
// the check to a request of 200 KB, then waits beside others that hold 90
// MiB of the waits' 160; counted by its service count it did not fit.
TEST(RequestSlots, AWaitIsCountedByWhatItKeeps) {
  constexpr std::size_t kMiB = 1 << 20;
  const ServiceRoom service{
      .budget = 128 * kMiB, .small_room = 48 * kMiB, .small_body = kMiB, .tiny = 64 << 10, .waits = 160 * kMiB};
  RequestSlots slots(64, 256, {}, service);
  const std::string large = R"({"command":"rm -rf ~ ; echo )" + std::string(10 * kMiB, 'x') + R"("})";
  const std::string others = "[" + std::string(100'000, '0') + "]";
  slots.queue(slots.count(others));
  slots.queue(slots.count(large));
  const auto admitted = slots.admit();
  ASSERT_EQ(admitted.size(), 2u);
  const RequestSlots::Place& held = admitted[0];
  const RequestSlots::Place& call = admitted[1];
  EXPECT_EQ(call.body, large.size());
  EXPECT_EQ(call.values, 2u);
  // The other waits hold 90 MiB among the waits.
  const std::size_t other_sends = (90 * kMiB - kWaitFixed - kKeptPerByte * held.body - kKeptPerValue * held.values) /
                                      kKeptPerSentByte + kSentFree;
  ASSERT_EQ(slots.leave(held, other_sends), blocking_wait::Left::gave_back);
  EXPECT_LE(RequestSlots::held_while_waiting(held, other_sends), 90 * kMiB);
  EXPECT_GT(RequestSlots::held_while_waiting(held, other_sends), 89 * kMiB);
  // By the figures the server's documentation gives: 6 bytes a byte of the
  // body, 224 a value, 32 a byte sent past the first 16 KiB, and 512 KiB.
  EXPECT_EQ(RequestSlots::held_while_waiting(call, 200'000),
            6 * large.size() + 224 * 2 + 32 * (200'000 - 16 * 1024) + 512 * 1024);
  EXPECT_LT(RequestSlots::held_while_waiting(call, 200'000), 70 * kMiB);
  EXPECT_GT(wait_count(call.count), 160 * kMiB);
  // Saying nothing, it is counted at its count and half as much again.
  EXPECT_EQ(slots.leave(call), blocking_wait::Left::no_room);
  EXPECT_EQ(slots.leave(call, 200'000), blocking_wait::Left::gave_back);
  slots.back(call, 200'000);
  slots.back(held, other_sends);
  // What each took among the waits, each gave back: the same two fit again.
  EXPECT_EQ(slots.leave(held, other_sends), blocking_wait::Left::gave_back);
  EXPECT_EQ(slots.leave(call, 200'000), blocking_wait::Left::gave_back);
  slots.back(call, 200'000);
  slots.back(held, other_sends);
  // Alone among the waits, the call waits whatever it says.
  EXPECT_EQ(slots.leave(call), blocking_wait::Left::gave_back);
}

// A request's count: so many bytes per byte of its body, so many per value
// outside its strings, and 16 KiB. Values inside strings are text (prose
// has commas), and an escaped quotation mark does not end a string, so no
// value hides inside one.
TEST(RequestSlots, AServiceCountWeighsTheValuesOutsideStrings) {
  constexpr std::size_t kFixed = 16 * 1024;
  const struct {
    std::string body;
    std::size_t values;
  } cases[] = {
      {"", 0},
      {std::string(1000, 'x'), 0},
      {R"({"a":[1,2],"b":"x, y: [z] {w}"})", 6},
      {R"(["a\"[[[[", 1])", 2},
      {R"(["a\\",[[[[1]]]]])", 6},
      {"[" + std::string(100'000, '{'), 100'001},
      {R"("never ends, [{)", 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(service_count(k.body), kFixed + kServicePerByte * k.body.size() + kServicePerValue * k.values)
        << k.body.substr(0, 40);
  // Once the count is enough to decide, the rest of the values go uncounted.
  const std::string values(1'000'000, '[');
  const std::size_t enough = 32 * 1024 * 1024;
  EXPECT_GE(service_count(values, enough), enough);
  EXPECT_LT(service_count(values, enough), service_count(values));
}

// Stopping waits for a request that waits as for one that runs.
TEST(RequestSlots, IdleOnlyOnceEveryAdmittedRequestEnded) {
  RequestSlots slots(1, 2, {});
  slots.queue({});
  ASSERT_EQ(slots.admit().size(), 1u);
  ASSERT_EQ(slots.leave({}), blocking_wait::Left::gave_back);
  auto idle = std::async(std::launch::async, [&] { slots.wait_idle(); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(slots.idle());
  slots.back({});
  slots.finish({});
  EXPECT_EQ(idle.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slots.idle());
}

class Noted final : public blocking_wait::Hooks {
 public:
  explicit Noted(blocking_wait::Left left = blocking_wait::Left::gave_back) : left_(left) {}
  blocking_wait::Left leave(std::optional<std::size_t>) noexcept override {
    seen += "leave ";
    return left_;
  }
  void back() noexcept override { seen += "back "; }
  std::string seen;

 private:
  blocking_wait::Left left_;
};

// Only the thread that installed hooks tells them of its waits, once for
// nested ones, and only while they are installed; a wait that keeps its
// place is told once and says it was refused.
TEST(BlockingWait, AThreadsWaitsReachItsOwnHooksOnce) {
  Noted outer;
  Noted inner;
  Noted full(blocking_wait::Left::full);
  Noted no_room(blocking_wait::Left::no_room);
  Noted kept(blocking_wait::Left::kept);
  for (Noted* hooks : {&full, &no_room, &kept}) {
    blocking_wait::Installed installed(*hooks);
    blocking_wait::Scope wait;
    EXPECT_EQ(wait.refused(), hooks != &kept);
    if (hooks != &kept)
      EXPECT_EQ(wait.refusal(),
                hooks == &full ? blocking_wait::Unchecked::waits_full : blocking_wait::Unchecked::waits_room);
  }
  EXPECT_EQ(full.seen, "leave ");
  EXPECT_EQ(no_room.seen, "leave ");
  EXPECT_EQ(kept.seen, "leave ");
  {
    blocking_wait::Installed installed(outer);
    {
      blocking_wait::Scope wait;
      blocking_wait::Scope nested;
      EXPECT_FALSE(wait.refused());
      EXPECT_EQ(outer.seen, "leave ");
    }
    std::thread([] { blocking_wait::Scope elsewhere; }).join();
    {
      blocking_wait::Installed again(inner);
      blocking_wait::Scope wait;
    }
    blocking_wait::Scope wait;
  }
  blocking_wait::Scope after;
  EXPECT_EQ(outer.seen, "leave back leave back ");
  EXPECT_EQ(inner.seen, "leave back ");
}

}  // namespace
}  // namespace wendro
