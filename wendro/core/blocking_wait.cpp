#include "wendro/core/blocking_wait.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "wendro/core/log.hpp"
#include "wendro/core/stop_signals.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::blocking_wait {

namespace {
thread_local Hooks* installed = nullptr;
thread_local unsigned depth = 0;  // the thread's scopes open now
thread_local bool in_request = false;  // the thread serves a request (RequestScope)
thread_local bool unchecked_here = false;  // the thread's request is answered without a check

constexpr std::size_t kCauses = 5;

// The requests of the current burst answered without the model, until said.
struct Unasked {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<std::uint64_t, kCauses> unsaid{};  // by cause
  std::chrono::steady_clock::time_point first;  // of the burst
  std::chrono::steady_clock::time_point last;   // the latest request of it
  bool watching = false;  // the thread that says them runs
};

Unasked& unasked() {
  static auto* state = new Unasked();  // lives to the very end of the process
  return *state;
}

std::uint64_t total(const std::array<std::uint64_t, kCauses>& by_cause) {
  std::uint64_t n = 0;
  for (std::uint64_t k : by_cause) n += k;
  return n;
}

// The caller holds the lock.
void say(Unasked& u) {
  if (total(u.unsaid) == 0) return;
  const auto by_cause = std::exchange(u.unsaid, {});
  if (!log::enabled(log::Level::info)) return;
  log::styled(terminal::kYellow, unchecked_line(by_cause));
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
    u.changed.wait(lock, [&] { return total(u.unsaid) > 0; });
    const auto due = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now - u.last >= kQuietAfterBurst || now - u.first >= kLongestBurst;
    };
    while (total(u.unsaid) > 0 && !due())
      u.changed.wait_until(lock, std::min(u.last + kQuietAfterBurst, u.first + kLongestBurst));
    say(u);
  }
}

void count_unchecked(Unchecked why) {
  auto& u = unasked();
  std::lock_guard lock(u.mutex);
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = total(u.unsaid) == 0;
  if (fresh) u.first = now;
  u.last = now;
  ++u.unsaid[static_cast<std::size_t>(why)];
  if (!u.watching) {
    u.watching = true;
    std::atexit(&say_at_exit);
    try {
      detach_without_signals(&watch);
    } catch (const std::system_error&) {
      // Without the thread, what is unsaid is said at the end.
    }
  }
  if (fresh) u.changed.notify_all();
}

struct CauseText {
  const char* why;     // after "because"
  const char* advice;  // what to do, or nothing
};

// By Unchecked.
constexpr CauseText kCauseTexts[kCauses] = {
    {"the server already had as many requests waiting on models as it allows",
     "Run fewer agents per server, or choose a faster model."},
    {"the room the server keeps for what requests waiting on models hold was taken",
     "Run fewer agents per server, or choose a faster model."},
    {"a tool call was too large for the check, even with its long texts shortened", nullptr},
    {"the model did not answer within the 30 seconds the authorizer waits", "Choose a faster model."},
    {"the model could not be reached or its answer could not be read",
     "See the model's failures above, or check its settings with `wendro config`."},
};
}  // namespace

std::string unchecked_line(const std::array<std::uint64_t, 5>& by_cause) {
  const std::uint64_t n = total(by_cause);
  std::string line = fmt::format("{} {} answered without the model's check, so tool calls among them were allowed "
                                 "unchecked: ",
                                 n, n == 1 ? "request was" : "requests were");
  std::size_t causes = 0;
  for (std::uint64_t k : by_cause) causes += k > 0;
  std::string advice;
  bool first = true;
  for (std::size_t i = 0; i < kCauses; ++i) {
    if (by_cause[i] == 0) continue;
    if (!first) line += "; ";
    first = false;
    line += causes == 1 ? kCauseTexts[i].why : fmt::format("{} because {}", by_cause[i], kCauseTexts[i].why);
    const char* more = kCauseTexts[i].advice;
    if (more && advice.find(more) == std::string::npos) advice += std::string(" ") + more;
  }
  return line + "." + advice;
}

RequestScope::RequestScope() noexcept : previous_in_request_(in_request), previous_unchecked_(unchecked_here) {
  in_request = true;
  unchecked_here = false;
}

RequestScope::~RequestScope() {
  in_request = previous_in_request_;
  unchecked_here = previous_unchecked_;
}

Installed::Installed(Hooks& hooks) noexcept : previous_(installed), previous_unchecked_(unchecked_here) {
  installed = &hooks;
  unchecked_here = false;
}

Installed::~Installed() {
  installed = previous_;
  unchecked_here = previous_unchecked_;
}

void note_unchecked(Unchecked why) noexcept {
  if ((!installed && !in_request) || unchecked_here) return;
  unchecked_here = true;
  try {
    count_unchecked(why);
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
  if (left == Left::full) refused_ = Unchecked::waits_full;
  if (left == Left::no_room) refused_ = Unchecked::waits_room;
}

Scope::~Scope() {
  --depth;
  if (hooks_) hooks_->back();
}

}  // namespace wendro::blocking_wait
