/*
 * Races eight threads to register the activity log, then checks that one registration won whole
 * and stays.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "wendro/accounting/activity_log.hpp"

namespace wendro::accounting {
namespace {

TEST(ActivityLogSlot, FirstRegistrationStays) {
  // The registration outlives a test, so this holds only if nothing registered a log earlier in
  // the process.
  EXPECT_FALSE(activity_log_registration());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { init_activity_log("/a/" + std::to_string(i), static_cast<std::uint16_t>(i)); });
  }
  for (auto& t : threads) t.join();
  auto first = activity_log_registration();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/a/" + std::to_string(first->timeline_days));  // one call's values, whole
  init_activity_log("/elsewhere", 99);
  EXPECT_EQ(activity_log_registration()->path, first->path);
  EXPECT_EQ(activity_log_registration()->timeline_days, first->timeline_days);
}

}  // namespace
}  // namespace wendro::accounting
