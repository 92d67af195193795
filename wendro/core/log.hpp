#pragma once
// The process logger: levels none, info, debug; lines go to standard error.
// The level comes from the configuration once it is loaded; until then the
// logger is silent. Never pass a secret (key, token, bearer header) to it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace wendro::log {

enum class Level { none = 0, info = 1, debug = 2 };

void set_level(Level level);
Level level();
bool enabled(Level at);

// Debug lines are bright blue when standard error is a terminal.
void write(Level at, std::string_view line);

// A failure notice of background or persistence work: one line on standard
// error whatever the level, bright red when standard error is a terminal.
void failure(std::string_view line);

// One line on standard error whatever the level, in the given style when
// standard error takes colour.
void styled(std::string_view style, std::string_view line);

// Lines that a crowd can make a server repeat many times a second (a
// connection that ended with an error, an accept that failed) are said once
// per burst: the first of a burst at once, through its `say`; those that
// follow it are counted, and said as one line with their number once none
// came for `kBurstQuiet`, and each `kBurstLongest` while the burst lasts.
// The end of the process says what is still unsaid. Lines are of one burst
// when their texts and their `say` are the same.
inline constexpr std::chrono::seconds kBurstQuiet{5};
inline constexpr std::chrono::seconds kBurstLongest{60};
using Say = void (*)(std::string_view line);
void once_per_burst(std::string_view line, Say say);
// The same for lines of one cause that differ in a detail (the time a step
// took): `burst` is what they share, and it heads the count; `line`, said
// when it is the first of its burst, is the whole line.
void once_per_burst(std::string_view burst, std::string_view line, Say say);

// The bursts' books, on a clock of the caller's.
class Bursts {
 public:
  using Time = std::chrono::steady_clock::time_point;
  struct Line {
    Say say;
    std::string text;
  };
  // `line` came at `now`: true when it is the first of its burst, to be
  // said now; else it is counted.
  bool came(std::string_view line, Say say, Time now);
  // The counts due at `now`, or every count still unsaid when `all`, as
  // lines to say: "<line> (<n> more like it in <s> s)".
  std::vector<Line> due(Time now, bool all = false);
  // When a count may fall due next, if a burst goes on.
  std::optional<Time> next() const;

 private:
  struct Burst {
    std::uint64_t more = 0;  // lines counted since the burst's last word
    Time since{};            // the first of them, or of the burst
    Time last{};             // its latest line
  };
  std::map<std::pair<Say, std::string>, Burst> bursts_;
};

template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::info)) write(Level::info, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::debug)) write(Level::debug, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace wendro::log
