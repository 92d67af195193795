#pragma once
// The time a note is stored with.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendro::memory {

// A UTC time as the store writes it: the offset "+00:00", the fraction with
// 3, 6 or 9 digits (as few as keep every non-zero digit), none when zero.
std::string format_created(std::chrono::system_clock::time_point at);

}  // namespace wendro::memory
