// The one-shot channel: one value across threads, a closed channel when the
// sender goes away empty-handed, and a wait that a cancel signal ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "wendro/core/one_shot.hpp"

namespace wendro::one_shot {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, DeliversOnceAndIsUsedUpAfterTheTake) {
  auto [sender, receiver] = channel<std::string>();
  EXPECT_EQ(receiver.state(), State::pending);
  EXPECT_FALSE(receiver.try_take());
  EXPECT_TRUE(sender.send("done"));
  EXPECT_FALSE(sender.send("again"));
  Receiver<std::string> copy = receiver;  // copies share the channel
  EXPECT_EQ(copy.state(), State::ready);
  EXPECT_EQ(receiver.try_take(), std::optional<std::string>("done"));
  EXPECT_EQ(copy.state(), State::closed);
  EXPECT_FALSE(copy.try_take());
}

TEST(OneShot, ASenderThatGoesAwayClosesTheChannel) {
  Receiver<int> receiver;
  EXPECT_EQ(receiver.state(), State::closed);  // a default receiver has no channel
  {
    auto [sender, rx] = channel<int>();
    receiver = rx;
  }
  EXPECT_EQ(receiver.state(), State::closed);
  std::optional<int> out;
  EXPECT_EQ(receiver.wait(std::stop_token{}, out), State::closed);
  EXPECT_FALSE(out);
}

TEST(OneShot, AWaitEndsWithTheValueFromAnotherThreadOrWithTheCancel) {
  {
    auto [sender, receiver] = channel<int>();
    std::jthread worker([s = std::move(sender)]() mutable {
      std::this_thread::sleep_for(20ms);
      s.send(7);
    });
    std::optional<int> out;
    EXPECT_EQ(receiver.wait(std::stop_token{}, out), State::ready);
    EXPECT_EQ(out, std::optional<int>(7));
  }
  {
    auto [sender, receiver] = channel<int>();
    std::stop_source cancel;
    std::jthread canceller([&] {
      std::this_thread::sleep_for(20ms);
      cancel.request_stop();
    });
    std::optional<int> out;
    EXPECT_EQ(receiver.wait(cancel.get_token(), out), State::pending);
    EXPECT_FALSE(out);
    // Raised before the wait: it returns at once, and the value wins when both are there.
    EXPECT_EQ(receiver.wait(cancel.get_token(), out), State::pending);
    sender.send(3);
    EXPECT_EQ(receiver.wait(cancel.get_token(), out), State::ready);
    EXPECT_EQ(out, std::optional<int>(3));
  }
}

}  // namespace
}  // namespace wendro::one_shot
