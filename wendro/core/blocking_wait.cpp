#include "wendro/core/blocking_wait.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::blocking_wait {

namespace {
thread_local Hooks* installed = nullptr;
thread_local unsigned depth = 0;  // the thread's scopes open now
thread_local bool unchecked_here = false;  // the thread's request is answered without a check

// The requests of the current burst answered without the model, until said.
struct Unasked {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t unsaid = 0;
  std::chrono::steady_clock::time_point first;  // of the burst
  std::chrono::steady_clock::time_point last;   // the latest request of it
  bool watching = false;  // the thread that says them runs
};

Unasked& unasked() {
  static auto* state = new Unasked();  // lives to the very end of the process
  return *state;
}

// The caller holds the lock.
void say(Unasked& u) {
  if (u.unsaid == 0) return;
  const std::uint64_t n = std::exchange(u.unsaid, 0);
  if (!log::enabled(log::Level::info)) return;
  log::styled(terminal::kYellow,
              fmt::format("{} {} answered without the model's check, as when it cannot be reached (so tool calls "
                          "among them were allowed unchecked): the server already had as many requests waiting on "
                          "models as it allows. Run fewer agents per server, or choose a faster model.",
                          n, n == 1 ? "request was" : "requests were"));
}

void say_at_exit() {
  auto& u = unasked();
  std::lock_guard lock(u.mutex);
  say(u);
}

// Says each burst once it is over, or once a minute while it lasts.
void watch() {
  auto& u = unasked();
  std::unique_lock lock(u.mutex);
  for (;;) {
    u.changed.wait(lock, [&] { return u.unsaid > 0; });
    const auto due = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now - u.last >= kQuietAfterBurst || now - u.first >= kLongestBurst;
    };
    while (u.unsaid > 0 && !due())
      u.changed.wait_until(lock, std::min(u.last + kQuietAfterBurst, u.first + kLongestBurst));
    say(u);
  }
}

void count_unchecked() {
  auto& u = unasked();
  std::lock_guard lock(u.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (u.unsaid == 0) u.first = now;
  u.last = now;
  ++u.unsaid;
  if (!u.watching) {
    u.watching = true;
    std::atexit(&say_at_exit);
    // The thread takes no signals: the server's signal watch answers them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread(watch).detach();
    } catch (const std::system_error&) {
      // Without the thread, what is unsaid is said at the end.
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  if (u.unsaid == 1) u.changed.notify_all();
}
}  // namespace

Installed::Installed(Hooks& hooks) noexcept : previous_(installed), previous_unchecked_(unchecked_here) {
  installed = &hooks;
  unchecked_here = false;
}

Installed::~Installed() {
  installed = previous_;
  unchecked_here = previous_unchecked_;
}

void note_unchecked() noexcept {
  if (!installed || unchecked_here) return;
  unchecked_here = true;
  try {
    count_unchecked();
  } catch (...) {
    // A count that cannot be kept (no memory) does not stop the answer.
  }
}

bool unchecked_in_request() noexcept { return unchecked_here; }

Scope::Scope() noexcept : hooks_(depth++ == 0 ? installed : nullptr) {
  if (!hooks_) return;
  const Left left = hooks_->leave();
  if (left == Left::gave_back) return;
  hooks_ = nullptr;
  refused_ = left == Left::full;
}

Scope::~Scope() {
  --depth;
  if (hooks_) hooks_->back();
}

}  // namespace wendro::blocking_wait
