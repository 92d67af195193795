/*
 * Fills 16 bytes from getrandom, or from the steady clock and a shared counter if that fails, then
 * sets the UUID bits either way; the text form only formats those bytes.
 */
#include "wendro/core/random.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace wendro::random {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // A call may deliver fewer bytes than asked, so the next one resumes at got.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < bytes.size()) {
    // The generator failed: an id that is still unique within the process.
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n = ++counter;
    const auto stamp = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * i));
      bytes[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
  }
  // Low bits survive and high ones are forced: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return bytes;
}

std::string uuid_v4() {
  const auto b = uuid_v4_bytes();
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace wendro::random
