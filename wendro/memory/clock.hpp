#pragma once
// The times lessons carry: RFC 3339 texts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendro::memory {

// Seconds since the epoch of an RFC 3339 date-time (date, `T`, `t` or a
// space, the time with an optional fraction, `Z`, `z` or a numeric offset);
// none when the text is not one. The fraction is dropped.
std::optional<std::int64_t> parse_rfc3339_seconds(std::string_view text);

// A UTC time as the store writes it: the offset "+00:00", the fraction with
// 3, 6 or 9 digits (as few as keep every non-zero digit), none when zero.
std::string format_created(std::chrono::system_clock::time_point at);

}  // namespace wendro::memory
