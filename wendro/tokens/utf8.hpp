#pragma once
// UTF-8 facts the token measures need. Internal to wendro/tokens.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace wendro::tokens::utf8 {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the longest prefix of `text` that is valid UTF-8 (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF).
inline std::size_t valid_prefix(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {  // eight ASCII bytes at a time
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return i;
    for (std::size_t k = 2; k < len; ++k)
      if (!is_continuation(s[i + k])) return i;
    i += len;
  }
  return n;
}

// The number of Unicode scalar values of valid UTF-8 text (for other text:
// the number of bytes that do not continue a sequence).
inline std::uint64_t count_chars(std::string_view text) {
  std::uint64_t count = 0;
  for (unsigned char b : text) count += !is_continuation(b);
  return count;
}

}  // namespace wendro::tokens::utf8
