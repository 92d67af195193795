/*
 * Checks a cell that is filled once by a caller-supplied function and then serves the stored
 * value. One fill runs at a time; other callers wait for it up to their own limit or until their
 * stop token fires. The first test holds a fill open on another thread to observe the waiters, and
 * the second shows that a failure leaves the cell empty.
 */
#include "lumolib/llm/providers/catalog_cell.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace lumolib::llm {
namespace {

TEST(FillOnceCellTest, OneFillAtATimeAndWaitersGiveUpInTime) {
  FillOnceCell<int> cell;
  std::latch started(1);
  std::promise<void> release;
  auto held = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return cell.fill(
        [&]() -> wendro::Result<int> {
          started.count_down();
          held.wait();
          return 7;
        },
        std::chrono::seconds(5), {});
  });
  // Without this, the short waiter below could arrive first and run its own fetch.
  started.wait();

  // A waiter with a short limit gives up without fetching.
  int fetched = 0;
  const auto before = std::chrono::steady_clock::now();
  auto waited = cell.fill([&]() -> wendro::Result<int> { return ++fetched; }, std::chrono::milliseconds(50), {});
  EXPECT_FALSE(waited);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // So does a cancelled one.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(cell.fill([&]() -> wendro::Result<int> { return ++fetched; }, std::chrono::seconds(5), stop.get_token()));
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(cell.get(), nullptr);

  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), 7);
  EXPECT_TRUE(cell.fill([&]() -> wendro::Result<int> { return ++fetched; }, std::chrono::seconds(1), {}));
  EXPECT_EQ(fetched, 0);  // filled: never fetched again
}

TEST(FillOnceCellTest, AFailedFillIsNotKept) {
  FillOnceCell<int> cell;
  EXPECT_FALSE(cell.fill([]() -> wendro::Result<int> { return wendro::fail("down"); }, std::chrono::seconds(1), {}));
  EXPECT_EQ(cell.get(), nullptr);
  // The earlier failure must not block a later caller, whose function runs and is stored.
  EXPECT_TRUE(cell.fill([]() -> wendro::Result<int> { return 3; }, std::chrono::seconds(1), {}));
  EXPECT_EQ(*cell.get(), 3);
}

}  // namespace
}  // namespace lumolib::llm
