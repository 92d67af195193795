/*
 * Turns an RFC 3339 date-time into UTC epoch seconds and nanoseconds. parse_instant checks the
 * fixed columns before it converts them, then reads the optional fraction and takes all that
 * remains as the zone. parse_seconds runs the same parse and drops the nanoseconds.
 */
#include "wendro/core/rfc3339.hpp"

#include <chrono>

namespace wendro::rfc3339 {

namespace {

bool digits_at(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Checks nothing itself: digits_at must have accepted the same range first.
int number_at(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::optional<Instant> parse_instant(std::string_view at) {
  // The shortest valid text is 19 fixed columns plus Z; the size test guards the fixed indexes
  // after it.
  if (!digits_at(at, 0, 4) || at.size() < 20 || at[4] != '-' || !digits_at(at, 5, 2) || at[7] != '-' ||
      !digits_at(at, 8, 2))
    return std::nullopt;
  if (at[10] != 'T' && at[10] != 't' && at[10] != ' ') return std::nullopt;
  if (!digits_at(at, 11, 2) || at[13] != ':' || !digits_at(at, 14, 2) || at[16] != ':' || !digits_at(at, 17, 2))
    return std::nullopt;
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < at.size() && at[i] == '.') {
    std::size_t f = ++i;
    // Weight of the first fraction digit: .25 adds 200'000'000 and 50'000'000. After nine digits
    // it reaches 0, so later ones add nothing.
    std::uint32_t scale = 100'000'000;
    while (i < at.size() && at[i] >= '0' && at[i] <= '9') {
      nanos += static_cast<std::uint32_t>(at[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == f) return std::nullopt;
  }
  std::string_view zone = at.substr(i);
  int offset = 0;
  if (zone == "Z" || zone == "z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits_at(zone, 1, 2) && zone[3] == ':' &&
             digits_at(zone, 4, 2)) {
    int h = number_at(zone, 1, 2), m = number_at(zone, 4, 2);
    if (h > 23 || m > 59) return std::nullopt;
    offset = (h * 60 + m) * 60 * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{year(number_at(at, 0, 4)), month(static_cast<unsigned>(number_at(at, 5, 2))),
                      day(static_cast<unsigned>(number_at(at, 8, 2)))};
  int hh = number_at(at, 11, 2), mm = number_at(at, 14, 2), ss = number_at(at, 17, 2);
  if (!date.ok() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  std::int64_t days = sys_days(date).time_since_epoch().count();
  // Subtracting the offset gives UTC: 01:00:00+02:00 is 3600 - 7200, an hour before that date's
  // midnight. Second 60 equals the next minute's 00.
  return Instant{days * 86400 + hh * 3600 + mm * 60 + ss - offset, nanos};
}

std::optional<std::int64_t> parse_seconds(std::string_view at) {
  auto instant = parse_instant(at);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

}  // namespace wendro::rfc3339
