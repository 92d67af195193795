// A test process ends with the runner that started it: a stopped runner
// leaves no test computing on without it, nor a child the test forked.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"

namespace wendro::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWaitingRole = "WENDRO_TEST_PROCESS_WAITS";

// Gone, or a zombie that nobody reaps (a container's first process may not).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto state = line.rfind(") ");
  return state != std::string::npos && line.compare(state + 2, 1, "Z") == 0;
}

// The runner, a shell, starts this binary (which runs this test in its
// waiting role, where it forks a child that waits too, as a test runs a part
// of itself in a process of its own) and is killed outright once both wait.
TEST(TestProcess, EndsWithTheRunnerThatStartedIt) {
  if (const char* ready = std::getenv(kWaitingRole)) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::this_thread::sleep_for(60s);
      ::_exit(0);
    }
    write_text(ready, std::to_string(child));
    std::this_thread::sleep_for(60s);
    return;
  }
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t runner = spawn_child(
      {"/bin/sh", "-c",
       R"("$0" --gtest_filter=TestProcess.EndsWithTheRunnerThatStartedIt >/dev/null 2>&1 & echo $! >"$1"; exec sleep 60)",
       self, (dir / "test.pid").string()},
      {std::string(kWaitingRole) + "=" + (dir / "ready").string(), "PATH=/usr/bin:/bin"});
  ASSERT_GT(runner, 0);
  const auto deadline = std::chrono::steady_clock::now() + scaled(20s);
  while (!fs::exists(dir / "ready") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(dir / "ready"));
  const pid_t test = std::stoi(read_text(dir / "test.pid"));
  const pid_t forked = std::stoi(read_text(dir / "ready"));
  ASSERT_FALSE(ended(test));
  ASSERT_FALSE(ended(forked));

  ::kill(runner, SIGKILL);
  const auto gone = std::chrono::steady_clock::now() + scaled(10s);
  while ((!ended(test) || !ended(forked)) && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended(test)) << "the test process " << test << " runs on without its runner";
  EXPECT_TRUE(ended(forked)) << "the child " << forked << " the test forked runs on without it";
  if (!ended(forked)) ::kill(forked, SIGKILL);
  wait_child(runner);  // and ends what is left of its group
}

}  // namespace
}  // namespace wendro::testing
