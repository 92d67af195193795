#include "wendro/core/blocking_wait.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "wendro/core/log.hpp"
#include "wendro/core/stop_signals.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::blocking_wait {

namespace {
thread_local Hooks* installed = nullptr;
thread_local unsigned depth = 0;  // the thread's scopes open now
thread_local bool in_request = false;  // the thread serves a request (RequestScope)
thread_local bool unchecked_here = false;  // the thread's request is answered without a check
thread_local bool partly_here = false;  // the thread's request let a call through on a partial check
thread_local std::stop_token stopping;  // the stop of the server of the thread's request
thread_local ClientScope* client_scope = nullptr;  // the transport's view of the thread's request

constexpr std::size_t kCauses = kUncheckedCauses;

// The requests of the current burst answered without the model, until said.
struct Unasked {
  std::mutex mutex;
  std::condition_variable changed;
  UncheckedCounts unsaid{};  // by cause
  std::uint64_t partly = 0;  // partly checked
  std::string failure;  // the first failure of a model, in the burst
  std::chrono::steady_clock::time_point first;  // of the burst
  std::chrono::steady_clock::time_point last;   // the latest request of it
  bool watching = false;  // the thread that says them runs
};

Unasked& unasked() {
  static auto* state = new Unasked();  // lives to the very end of the process
  return *state;
}

std::uint64_t total(const UncheckedCounts& by_cause) {
  std::uint64_t n = 0;
  for (std::uint64_t k : by_cause) n += k;
  return n;
}

std::uint64_t unsaid_total(const Unasked& u) { return total(u.unsaid) + u.partly; }

// The caller holds the lock.
void say(Unasked& u) {
  if (unsaid_total(u) == 0) return;
  const auto by_cause = std::exchange(u.unsaid, {});
  const std::uint64_t partly = std::exchange(u.partly, 0);
  const std::string failure = std::exchange(u.failure, {});
  if (!log::enabled(log::Level::info)) return;
  if (total(by_cause) > 0) log::styled(terminal::kYellow, unchecked_line(by_cause, failure));
  if (partly > 0) log::styled(terminal::kYellow, partly_checked_line(partly));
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
    u.changed.wait(lock, [&] { return unsaid_total(u) > 0; });
    const auto due = [&] {
      const auto now = std::chrono::steady_clock::now();
      return now - u.last >= kQuietAfterBurst || now - u.first >= kLongestBurst;
    };
    while (unsaid_total(u) > 0 && !due())
      u.changed.wait_until(lock, std::min(u.last + kQuietAfterBurst, u.first + kLongestBurst));
    say(u);
  }
}

// Counts one request of the burst: answered without a check for `why`, or
// partly checked (none).
void count_request(std::optional<Unchecked> why, std::string_view failure) {
  auto& u = unasked();
  std::lock_guard lock(u.mutex);
  const auto now = std::chrono::steady_clock::now();
  const bool fresh = unsaid_total(u) == 0;
  if (fresh) u.first = now;
  u.last = now;
  if (why) ++u.unsaid[static_cast<std::size_t>(*why)];
  else ++u.partly;
  if (why == Unchecked::model_failed && u.failure.empty() && !failure.empty()) u.failure = failure;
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

// The most of a model's failure the line quotes.
constexpr std::size_t kFailureBytes = 240;

struct CauseText {
  const char* why;     // after "because"
  const char* advice;  // what to do, or nothing
};

// By Unchecked. Each says what to do about its own cause: the waits are
// many at once, the model is slow, the model fails, the request is large.
constexpr CauseText kCauseTexts[kCauses] = {
    {"the server already had as many requests waiting on models as it allows",
     "Run fewer agents per server, or choose a faster model."},
    {"the room the server keeps for what requests waiting on models hold was taken by the others waiting",
     "Run fewer agents per server, or choose a faster model."},
    {"the request for the check was too large, even with its tool calls shortened",
     "What it holds beside them took the room: the tools' definitions and the receipts of earlier calls; fewer "
     "tools on the agent's servers, or a new session, leave room for it."},
    {"the model did not answer within the 30 seconds the authorizer waits", "Choose a faster model."},
    {"the model could not be reached or its answer could not be read",
     "Check the model's settings with `wendro config`."},
    {"the server was stopping, and a stop waits for no model", nullptr},
};
}  // namespace

std::string unchecked_line(const UncheckedCounts& by_cause, std::string_view failure) {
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
    if (i == static_cast<std::size_t>(Unchecked::model_failed) && !failure.empty()) {
      std::string quoted = utf8::replace_controls(utf8::prefix_within(failure, kFailureBytes));
      if (quoted.size() < failure.size()) quoted += "…";
      line += fmt::format(" (the first: {})", quoted);
    }
    const char* more = kCauseTexts[i].advice;
    if (more && advice.find(more) == std::string::npos) advice += std::string(" ") + more;
  }
  return line + "." + advice;
}

std::string partly_checked_line(std::uint64_t count) {
  return fmt::format("{} {} tool calls allowed on a partial check: they were too long or nested too deep to show "
                     "the model whole, so what was left out of them was not held against your instructions.",
                     count, count == 1 ? "request had" : "requests had");
}

RequestScope::RequestScope(std::stop_token stop) noexcept
    : previous_in_request_(in_request),
      previous_unchecked_(unchecked_here),
      previous_partly_(partly_here),
      previous_stopping_(std::exchange(stopping, std::move(stop))) {
  in_request = true;
  unchecked_here = false;
  partly_here = false;
}

RequestScope::~RequestScope() {
  in_request = previous_in_request_;
  unchecked_here = previous_unchecked_;
  partly_here = previous_partly_;
  stopping = std::move(previous_stopping_);
}

ClientScope::ClientScope(std::function<bool()> gone) noexcept
    : gone_(std::move(gone)), previous_(std::exchange(client_scope, this)) {}

ClientScope::~ClientScope() { client_scope = previous_; }

bool stopping_in_request() noexcept { return in_request && stopping.stop_requested(); }

std::stop_token request_stop_token() noexcept { return in_request ? stopping : std::stop_token(); }

void say_unsaid() { say_at_exit(); }

Installed::Installed(Hooks& hooks) noexcept
    : previous_(installed), previous_unchecked_(unchecked_here), previous_partly_(partly_here) {
  installed = &hooks;
  unchecked_here = false;
  partly_here = false;
}

Installed::~Installed() {
  installed = previous_;
  unchecked_here = previous_unchecked_;
  partly_here = previous_partly_;
}

void note_unchecked(Unchecked why, std::string_view failure) noexcept {
  if ((!installed && !in_request) || unchecked_here) return;
  if (ClientScope* client = client_scope) {
    if (client->left_unanswered_) return;
    try {
      if (why == Unchecked::stopped && client->gone_ && client->gone_()) {
        client->left_unanswered_ = true;
        return;
      }
    } catch (...) {
      // A client that cannot be looked at is taken to be there.
    }
    client->answered_unchecked_ = true;
  }
  unchecked_here = true;
  try {
    count_request(why, failure);
  } catch (...) {
    // A count that cannot be kept (no memory) does not stop the answer.
  }
}

bool unchecked_in_request() noexcept { return unchecked_here; }

void note_partly_checked() noexcept {
  if ((!installed && !in_request) || unchecked_here || partly_here) return;
  partly_here = true;
  try {
    count_request(std::nullopt, {});
  } catch (...) {
    // As for a request answered without its check.
  }
}

bool partly_checked_in_request() noexcept { return partly_here && !unchecked_here; }

Scope::Scope(std::optional<std::size_t> sends) noexcept : hooks_(depth++ == 0 ? installed : nullptr) {
  if (!hooks_) return;
  const Left left = hooks_->leave(sends);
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
