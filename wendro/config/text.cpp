/*
 * Trims Unicode white space from UTF-8 text, quotes text with escapes and lowers ASCII letters.
 * Both trims decode one character at a time and stop at the first that is not white space or does
 * not decode, so malformed bytes stay in the result. They return views into the caller's text,
 * which must outlive them; the quoting and lowering build new strings.
 */
#include "wendro/config/text.hpp"

#include <cstdint>
#include <cstdio>

namespace wendro::config {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 character at `pos`; gives its length, 0 when invalid.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  // The high bits of the first byte give the length: 0xE2 >> 4 is 14, so three bytes. A
  // continuation byte such as 0x80 matches no pattern and gives 0.
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || pos + len > text.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(pos + i) & 0x3F);
  }
  out = c;
  return len;
}

// Length of the white space run that ends at `end` (scanning backwards).
std::size_t trailing_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t c = 0;
    // The character must fill the bytes up to `end` exactly. For 20 80, `start` lands on the space
    // but decode gives 1, not 2, so the stray byte stays.
    if (decode(text, start, c) != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return text.size() - end;
}

}  // namespace

std::string_view trim_unicode_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    std::size_t len = decode(text, pos, c);
    if (len == 0 || !is_unicode_space(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_unicode_space_start(text);
  text.remove_suffix(trailing_space(text));
  return text;
}

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Unsigned, because a negative char would pass the `< 0x20` test and UTF-8 bytes would be
    // escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace wendro::config
