#pragma once
// Random identifiers from the kernel's generator.
#include <array>
#include <cstdint>
#include <string>

namespace wendro::random {

// 16 random bytes with the version-4 and variant bits of a UUID set.
std::array<std::uint8_t, 16> uuid_v4_bytes();

// A random version-4 UUID, lower-case and hyphenated (36 characters).
std::string uuid_v4();

}  // namespace wendro::random
