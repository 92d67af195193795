#pragma once
// The UTF-8 toolkit every layer uses: one decoder, one encoder, the checks of
// outside input, Unicode white space and the debug quoting of texts in
// messages. Valid UTF-8 is RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace wendro::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid sequence at p (p[0] >= 0x80, `left` bytes
// available), or 0 when it is invalid. The validating loops' step.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;  // a continuation byte, C0, C1 or F5..FF
}

// One step over UTF-8 text.
struct Decoded {
  char32_t scalar;      // the scalar value; U+FFFD for an invalid sequence
  std::uint8_t length;  // bytes spanned: the whole valid sequence, or the
                        // maximal ill-formed prefix of an invalid one (1 to 3)
  bool valid;
  bool truncated;  // invalid because the text ends inside the sequence
};

namespace detail {
Decoded invalid_sequence(const unsigned char* p, std::size_t left);
}

// Decodes the sequence at p, with `left` (at least 1) bytes available.
inline Decoded decode(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};
  switch (sequence_length(p, left)) {
    case 2: return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true, false};
    case 3:
      return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true, false};
    case 4:
      return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                    (p[3] & 0x3F)),
              4, true, false};
    default: return detail::invalid_sequence(p, left);
  }
}

inline Decoded decode(std::string_view text, std::size_t at) {
  return decode(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

// Appends the UTF-8 form of a scalar value (anything else becomes U+FFFD).
inline void append(std::string& out, char32_t c) {
  if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

std::string encode(std::u32string_view text);

// The scalar values of the text; each maximal ill-formed sequence becomes one
// U+FFFD (so encode(to_scalars(t)) == lossy(t)).
std::u32string to_scalars(std::string_view text);

// The length of the longest prefix of `text` that is valid UTF-8.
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
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = sequence_length(s + i, n - i);
    if (length == 0) return i;
    i += length;
  }
  return n;
}

inline bool valid(std::string_view text) { return valid_prefix(text) == text.size(); }

// Nothing when `text` is valid UTF-8; otherwise a description of the first bad
// sequence: "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I" when the text ends inside one.
std::optional<std::string> find_invalid(std::string_view text);

// The text with each maximal ill-formed sequence replaced by one U+FFFD.
std::string lossy(std::string_view text);

// The text safe to print into a terminal: every control character (C0, DEL,
// C1) and every invalid sequence becomes U+FFFD.
std::string replace_controls(std::string_view text);

// The number of scalar values of valid UTF-8 text (for other text: the number
// of bytes that do not continue a sequence).
inline std::uint64_t count_scalars(std::string_view text) {
  std::uint64_t count = 0;
  for (unsigned char b : text) count += !is_continuation(b);
  return count;
}

// The first or the last `count` characters of the text, a character being a
// byte that does not continue a sequence with the continuation bytes after it.
inline std::string_view first_scalars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < count; ++n) {
    ++at;
    while (at < text.size() && is_continuation(static_cast<unsigned char>(text[at]))) ++at;
  }
  return text.substr(0, at);
}
inline std::string_view last_scalars(std::string_view text, std::size_t count) {
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < count;) {
    --at;
    if (!is_continuation(static_cast<unsigned char>(text[at]))) ++seen;
  }
  return text.substr(at);
}

// The text cut at a character boundary no later than `limit` bytes.
inline std::string_view prefix_within(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

// ---- white space ----

// Whether a code point has the Unicode White_Space property.
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// True when the text is empty or holds only Unicode white space (false for
// invalid UTF-8).
bool is_blank(std::string_view text);

// The text without Unicode white space at the start, the end, or both. Only
// valid sequences count as white space; other bytes stay.
std::string_view trim_space_start(std::string_view text);
std::string_view trim_space_end(std::string_view text);
inline std::string_view trim_space(std::string_view text) { return trim_space_end(trim_space_start(text)); }

// ---- debug quoting ----

// A text as a debug display shows it: in double quotes; a backslash before a
// quote or a backslash; \t, \r, \n and \0; every other character that does
// not print (controls, DEL, format characters, separators but the space,
// unassigned and private-use code points) and every combining mark as \u{hex};
// each byte of an invalid sequence as \xhh. Everything else as it is.
std::string debug_quoted(std::string_view text);

// The number of words: runs of characters that are not Unicode white space
// (a byte of an invalid sequence counts as a word's character).
inline std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool inside = false;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode(text, at);
    at += d.length == 0 ? 1 : d.length;
    const bool space = d.valid && is_space(d.scalar);
    if (!space && !inside) ++words;
    inside = !space;
  }
  return words;
}

}  // namespace wendro::utf8
