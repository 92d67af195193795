#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "wendro/core/detached_threads.hpp"

namespace wendro::detached_threads {
namespace {

using namespace std::chrono_literals;

// Work that runs until its token is stopped, like a transfer that is aborted
// only when asked.
void wait_for_stop(std::stop_token stop, std::atomic<int>& ended) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [] { return false; });
  ++ended;
}

TEST(DetachedThreads, StopAllStopsAndWaitsForEveryThread) {
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) start([&](std::stop_token stop) { wait_for_stop(stop, ended); });
  EXPECT_EQ(running(), 3u);
  const auto begin = std::chrono::steady_clock::now();
  stop_all();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_EQ(ended.load(), 3);  // each one ended before stop_all returned
  EXPECT_EQ(running(), 0u);
}

TEST(DetachedThreads, FinishedThreadsAreNoLongerCounted) {
  std::atomic<int> ran{0};
  start([&](std::stop_token) { ++ran; });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (running() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(running(), 0u);
  EXPECT_EQ(ran.load(), 1);
  stop_all();  // joins the finished one; nothing is left
}

}  // namespace
}  // namespace wendro::detached_threads
