// The places of a server's requests, and the waits that give them back.
#include "wendro/core/request_slots.hpp"

#include <chrono>
#include <future>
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
      {"one that comes back runs before any new one", 1, 4, "A+ L+ A+ B A- F A- F A+", 3},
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
        EXPECT_EQ(slots.try_admit(), step == "A+") << k.what << ", step " << at;
      } else if (step == "L+" || step == "L=" || step == "L-") {
        const auto left = step == "L+" ? blocking_wait::Left::gave_back
                          : step == "L=" ? blocking_wait::Left::kept
                                         : blocking_wait::Left::full;
        EXPECT_EQ(slots.leave(), left) << k.what << ", step " << at;
      } else if (step == "B") {
        slots.back();
      } else {
        ASSERT_EQ(step, "F") << k.what;
        slots.finish();
      }
    }
    EXPECT_EQ(freed, k.freed) << k.what;
  }
}

// Stopping waits for a request that waits as for one that runs.
TEST(RequestSlots, IdleOnlyOnceEveryAdmittedRequestEnded) {
  RequestSlots slots(1, 2, {});
  ASSERT_TRUE(slots.try_admit());
  ASSERT_EQ(slots.leave(), blocking_wait::Left::gave_back);
  auto idle = std::async(std::launch::async, [&] { slots.wait_idle(); });
  EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(slots.idle());
  slots.back();
  slots.finish();
  EXPECT_EQ(idle.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(slots.idle());
}

class Noted final : public blocking_wait::Hooks {
 public:
  explicit Noted(blocking_wait::Left left = blocking_wait::Left::gave_back) : left_(left) {}
  blocking_wait::Left leave() noexcept override {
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
  Noted kept(blocking_wait::Left::kept);
  for (Noted* hooks : {&full, &kept}) {
    blocking_wait::Installed installed(*hooks);
    blocking_wait::Scope wait;
    EXPECT_EQ(wait.refused(), hooks == &full);
  }
  EXPECT_EQ(full.seen, "leave ");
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
