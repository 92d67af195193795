#pragma once
// Splits text into the pieces that byte-pair encoding works on, by the
// cl100k_base pattern:
//
//   '(?:[sSſ]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\r\n\p{L}\p{N}]?\p{L}+|
//   \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s+\z|\s*[\r\n]|\s+(?!\S)|\s
//
// (\s being Unicode White_Space). Two hand-written paths implement the
// pattern's rules: one for pieces decided by ASCII bytes alone, inline, and
// one for any text, which takes the classes of other characters (letter,
// number, white space) from a table made from the regex engine's own
// property data. Oniguruma runs the pattern itself only for the tests, which
// compare both paths with it at every position, and all of them with the
// reference encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>

#include "wendro/core/result.hpp"

namespace wendro::tokens {

class Pretokenizer {
 public:
  static Result<std::unique_ptr<Pretokenizer>> create();
  ~Pretokenizer();
  Pretokenizer(const Pretokenizer&) = delete;
  Pretokenizer& operator=(const Pretokenizer&) = delete;

  // Calls piece(std::string_view) for each piece of `text`, which must be
  // valid UTF-8, in order; the pieces concatenate to `text`. A piece() that
  // returns a bool stops the split by returning false.
  template <typename Fn>
  void split(std::string_view text, Fn&& piece) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t p = 0;
    while (p < n) {
      std::size_t len = ascii_piece(s, p, n);
      if (len == 0) len = unicode_piece(s, p, n);
      if constexpr (std::is_same_v<decltype(piece(text)), bool>) {
        if (!piece(text.substr(p, len))) return;
      } else {
        piece(text.substr(p, len));
      }
      p += len;
    }
  }

  // The length of the piece at `p` by the path for any text.
  std::size_t unicode_piece(const unsigned char* s, std::size_t p, std::size_t n) const;

  // The length of the piece at `p` by the engine alone (for the tests).
  std::size_t engine_piece(const unsigned char* s, std::size_t p, std::size_t n) const;

  // The length of the piece at `p` when ASCII bytes decide it, else 0.
  static std::size_t ascii_piece(const unsigned char* s, std::size_t p, std::size_t n);

 private:
  Pretokenizer();
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

namespace detail {

// The classes of characters: of ASCII bytes here, of the others from the
// engine's property data.
enum : std::uint8_t {
  kLetter = 1,   // \p{L}: A-Z a-z in ASCII
  kDigit = 2,    // \p{N}: 0-9 in ASCII
  kSpace = 3,    // White_Space other than CR and LF: TAB, VT, FF, space in ASCII
  kNewline = 4,  // CR, LF
  kOther = 5,    // every other character
  kHigh = 6,     // a byte of 0x80 and above: the path for any text decides
};

struct AsciiClasses {
  std::uint8_t of[256];
  constexpr AsciiClasses() : of{} {
    for (int c = 0; c < 256; ++c) {
      std::uint8_t k = kOther;
      if (c >= 0x80) k = kHigh;
      else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) k = kLetter;
      else if (c >= '0' && c <= '9') k = kDigit;
      else if (c == '\r' || c == '\n') k = kNewline;
      else if (c == '\t' || c == '\v' || c == '\f' || c == ' ') k = kSpace;
      of[c] = k;
    }
  }
};
inline constexpr AsciiClasses kClasses{};

}  // namespace detail

inline std::size_t Pretokenizer::ascii_piece(const unsigned char* s, std::size_t p, std::size_t n) {
  using namespace detail;
  const auto& cls = kClasses.of;
  // The end of a run of class k from q; 0 ("ask the engine") when a high byte ends it.
  auto run = [&](std::size_t q, std::uint8_t k) -> std::size_t {
    while (q < n && cls[s[q]] == k) ++q;
    return (q < n && cls[s[q]] == kHigh) ? 0 : q;
  };
  const std::uint8_t c = cls[s[p]];

  if (s[p] == '\'' && p + 1 < n) {  // contractions
    const unsigned char b = s[p + 1];
    if (b >= 0x80) return 0;  // 'ſ
    switch (b | 0x20) {
      case 's': case 'd': case 'm': case 't': return 2;
      default: break;
    }
    if (p + 2 < n) {
      const unsigned char b2 = s[p + 2] | 0x20;
      const unsigned char b1 = b | 0x20;
      if ((b1 == 'l' && b2 == 'l') || (b1 == 'v' && b2 == 'e') || (b1 == 'r' && b2 == 'e')) {
        if (cls[s[p + 2]] == kLetter) return 3;
      }
    }
  }

  switch (c) {
    case kHigh:
      return 0;
    case kLetter: {
      const std::size_t q = run(p + 1, kLetter);
      return q ? q - p : 0;
    }
    case kDigit: {
      std::size_t q = p + 1;
      while (q < n && q - p < 3 && cls[s[q]] == kDigit) ++q;
      if (q - p < 3 && q < n && cls[s[q]] == kHigh) return 0;
      return q - p;
    }
    case kSpace:
    case kOther: {
      if (p + 1 < n) {
        const std::uint8_t next = cls[s[p + 1]];
        if (next == kHigh) return 0;
        if (next == kLetter) {  // one non-letter, non-digit, non-newline byte, then letters
          const std::size_t q = run(p + 2, kLetter);
          return q ? q - p : 0;
        }
      }
      std::size_t start;  // where a run of punctuation starts
      if (c == kOther) start = p;
      else if (s[p] == ' ' && p + 1 < n && cls[s[p + 1]] == kOther) start = p + 1;
      else break;  // white space
      std::size_t q = run(start + 1, kOther);
      if (!q) return 0;
      while (q < n && cls[s[q]] == kNewline) ++q;
      return q - p;
    }
    default:
      break;
  }

  // White space: a run to the end of the text; else up to its last CR or LF;
  // else all but its last character (which joins the next piece), at least one.
  std::size_t q = p;
  std::size_t last_newline = SIZE_MAX;
  while (q < n && (cls[s[q]] == kSpace || cls[s[q]] == kNewline)) {
    if (cls[s[q]] == kNewline) last_newline = q;
    ++q;
  }
  if (q < n && cls[s[q]] == kHigh) return 0;
  if (q == n) return q - p;
  if (last_newline != SIZE_MAX) return last_newline + 1 - p;
  return q - p >= 2 ? q - p - 1 : 1;
}

}  // namespace wendro::tokens
