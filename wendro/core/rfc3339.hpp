#pragma once
// RFC 3339 date-times as records and lessons carry them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace wendro::rfc3339 {

// Seconds since the epoch of `YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|±HH:MM)`;
// none when the text is not such a date-time (or names no real day). The
// fraction is dropped; a leap second 60 is let through.
std::optional<std::int64_t> parse_seconds(std::string_view text);

// The same with the fraction kept to nine digits (further digits are cut).
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
};
std::optional<Instant> parse_instant(std::string_view text);

}  // namespace wendro::rfc3339
