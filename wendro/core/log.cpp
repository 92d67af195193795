/*
 * Builds each log line whole, colour codes and line feed included, and sends it to standard error
 * under one mutex. Repeated lines go through once_per_burst(), which books them in a Bursts shared
 * by the process and says the first one on the caller's thread. A detached watch thread, started
 * at the first such call, sleeps until a count may fall due and says it; an exit handler says the
 * rest. The books have a mutex of their own, released before a line is said.
 */
#include "wendro/core/log.hpp"

#include <unistd.h>

#include "wendro/core/stop_signals.hpp"
#include "wendro/core/terminal.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

namespace wendro::log {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::none)};
std::mutex g_write_mutex;
}  // namespace

void set_level(Level level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }
Level level() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }
// At level info (1), debug (2) gives 2 <= 1, so false; Level::none is never enabled, though its 0
// would pass the comparison.
bool enabled(Level at) { return at != Level::none && static_cast<int>(at) <= g_level.load(std::memory_order_relaxed); }

namespace {
void write_line(std::string text) {
  std::lock_guard lock(g_write_mutex);
  size_t done = 0;
  // A write may take only part of the text, so the loop goes on from there; on an error the rest
  // of the line is dropped.
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}
// A command's colour decision, once installed, wins over the terminal test.
bool stderr_color() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal::color_override().value_or(terminal);
}
}  // namespace

// Does not check the level itself: info() and debug() ask enabled() before they format.
void write(Level at, std::string_view line) {
  const bool color = stderr_color();
  const bool blue = color && at == Level::debug;
  std::string text;
  if (blue) text += "\x1b[94m";
  text += line;
  if (blue) text += "\x1b[0m";
  text.push_back('\n');
  write_line(std::move(text));
}

void styled(std::string_view style, std::string_view line) {
  std::string text;
  const bool color = stderr_color();
  if (color) text += style;
  text += line;
  if (color) text += terminal::kReset;
  text.push_back('\n');
  write_line(std::move(text));
}

void failure(std::string_view line) {
  const bool color = stderr_color();
  std::string text;
  if (color) text += "\x1b[91m";
  text += line;
  if (color) text += "\x1b[0m";
  text.push_back('\n');
  write_line(std::move(text));
}

bool Bursts::came(std::string_view line, Say say, Time now) {
  auto [it, first] = bursts_.try_emplace({say, std::string(line)});
  Burst& burst = it->second;
  if (first) {
    burst.since = burst.last = now;
    return true;
  }
  // The first counted line restarts the span, so the count's seconds and kBurstLongest run from
  // it, not from the line already said.
  if (burst.more++ == 0) burst.since = now;
  burst.last = now;
  return false;
}

std::vector<Bursts::Line> Bursts::due(Time now, bool all) {
  std::vector<Line> lines;
  for (auto it = bursts_.begin(); it != bursts_.end();) {
    Burst& burst = it->second;
    const bool over = now - burst.last >= kBurstQuiet;
    if (burst.more > 0 && (all || over || now - burst.since >= kBurstLongest)) {
      // Repeats at 1 s, 1.5 s and 3.2 s span 2.2 s, rounded up: "(3 more like it in 3 s)". A
      // single repeat spans 0 s and is given as 1.
      const auto took = std::chrono::ceil<std::chrono::seconds>(burst.last - burst.since).count();
      lines.push_back({it->first.first, fmt::format("{} ({} more like it in {} s)", it->first.second, burst.more,
                                                    std::max<long long>(took, 1))});
      // The entry stays while the burst lasts, so the next equal line is counted rather than said
      // as a first.
      burst.more = 0;
    }
    if (over || all)
      it = bursts_.erase(it);
    else
      ++it;
  }
  return lines;
}

std::optional<Bursts::Time> Bursts::next() const {
  std::optional<Time> next;
  for (const auto& [key, burst] : bursts_) {
    // A burst with nothing counted still gives a time, so that the watch wakes to erase its entry.
    Time at = burst.last + kBurstQuiet;
    if (burst.more > 0) at = std::min(at, burst.since + kBurstLongest);
    if (!next || at < *next) next = at;
  }
  return next;
}

namespace {

// The process's bursts, and the thread that says their counts as they fall
// due.
struct Repeats {
  std::mutex mutex;
  std::condition_variable changed;
  Bursts bursts;
  bool watching = false;
};

Repeats& repeats() {
  static auto* state = new Repeats();  // lives to the very end of the process
  return *state;
}

void say_all(const std::vector<Bursts::Line>& lines) {
  for (const auto& line : lines) line.say(line.text);
}

void say_unsaid_at_exit() {
  auto& r = repeats();
  std::unique_lock lock(r.mutex);
  auto lines = r.bursts.due(std::chrono::steady_clock::now(), true);
  // A `say` that itself calls once_per_burst() would deadlock if the mutex were still held.
  lock.unlock();
  say_all(lines);
}

void watch_bursts() {
  auto& r = repeats();
  std::unique_lock lock(r.mutex);
  for (;;) {
    // The time is worked out anew after each wake; an early wake finds nothing due and waits
    // again.
    if (auto next = r.bursts.next())
      r.changed.wait_until(lock, *next);
    else
      r.changed.wait(lock);
    auto lines = r.bursts.due(std::chrono::steady_clock::now());
    if (lines.empty()) continue;
    lock.unlock();
    say_all(lines);
    lock.lock();
  }
}

void start_watching(Repeats& r) {
  // Runs with r.mutex held, and sets the flag first, so a thread that could not start is not tried
  // again.
  r.watching = true;
  std::atexit(&say_unsaid_at_exit);
  try {
    detach_without_signals(&watch_bursts);
  } catch (const std::system_error&) {
    // Without the thread, what is unsaid is said at the end.
  }
}

}  // namespace

void once_per_burst(std::string_view line, Say say) { once_per_burst(line, line, say); }

void once_per_burst(std::string_view burst, std::string_view line, Say say) {
  auto& r = repeats();
  bool first = false;
  try {
    std::lock_guard lock(r.mutex);
    first = r.bursts.came(burst, say, std::chrono::steady_clock::now());
    if (!r.watching) start_watching(r);
    // A new burst may fall due before the watch would look again.
    if (first) r.changed.notify_all();
  } catch (...) {
    // Books that cannot be kept (no memory) say the line as it comes.
    first = true;
  }
  if (first) say(line);
}

}  // namespace wendro::log
