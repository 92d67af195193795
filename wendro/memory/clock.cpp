/*
 * Writes a time point as UTC text by splitting it into whole seconds and a nanosecond fraction.
 */
#include "wendro/memory/clock.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace wendro::memory {

std::string format_created(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  // Rounds down before 1970 too, so the fraction is never negative: -1 ns gives second -1 and
  // fraction 999999999.
  auto secs = ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000;
  auto frac = ns - secs * 1000000000;
  sys_seconds whole{seconds(secs)};
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", whole);
  if (frac != 0) {
    // 120000000 gives ".120", 250000 gives ".000250".
    if (frac % 1000000 == 0) {
      out += fmt::format(".{:03}", frac / 1000000);
    } else if (frac % 1000 == 0) {
      out += fmt::format(".{:06}", frac / 1000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace wendro::memory
