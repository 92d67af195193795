/*
 * Converts between UTF-8 and scalars, and checks, trims, cleans and quotes text that may hold
 * invalid bytes. The functions that read text step through it with decode and move on by the
 * length it reports, for invalid sequences too, so one bad sequence does not upset what follows.
 * They differ in what they do with such a sequence: replace it, escape it, report it or stop
 * there. The trimming functions return views into the caller's text, which must outlive them.
 */
#include "wendro/core/utf8.hpp"

#include <utf8proc.h>

namespace wendro::utf8 {

namespace detail {

// An invalid sequence: how far it is a prefix of some valid one.
Decoded invalid_sequence(const unsigned char* p, std::size_t left) {
  const unsigned char b0 = p[0];
  std::uint8_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // The narrowed ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80 to C1 and F5 to FF never start a sequence, so the byte stands alone.
    return {kReplacement, 1, false, false};
  }
  for (std::uint8_t k = 1; k < need; ++k) {
    if (k >= left) return {kReplacement, k, false, true};
    if (p[k] < lo || p[k] > hi) return {kReplacement, k, false, false};
    // Only the second byte has a narrowed range; later ones may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
  }
  return {kReplacement, need, false, false};  // not reached: the sequence is valid
}

}  // namespace detail

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    out.push_back(d.scalar);
    i += d.length;
  }
  return out;
}

std::optional<std::string> find_invalid(std::string_view text) {
  const std::size_t i = valid_prefix(text);
  if (i == text.size()) return std::nullopt;
  const Decoded d = decode(text, i);
  // A sequence cut off by the end of the text is worded apart from a wrong one, since more input
  // could complete it.
  if (d.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  return "invalid utf-8 sequence of " + std::to_string(d.length) + " bytes from index " + std::to_string(i);
}

std::string lossy(std::string_view text) {
  std::size_t i = valid_prefix(text);
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  // The valid prefix is copied in one piece; decoding starts at the first bad sequence, and each
  // bad sequence gives one U+FFFD, however many bytes it has.
  out.append(text.substr(0, i));
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string replace_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    // This covers the C0 controls, DEL and the C1 controls, so tabs and line breaks are replaced
    // as well.
    const bool control = d.scalar < 0x20 || (d.scalar >= 0x7F && d.scalar <= 0x9F);
    if (!d.valid || control) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

// Empty text is blank; an invalid sequence counts as content.
bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.valid || !is_space(d.scalar)) return false;
    i += d.length;
  }
  return true;
}

std::string_view trim_space_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode(text, i);
    if (!d.valid || !is_space(d.scalar)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The start of the sequence that would end at `end`: back over at most
    // three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Decoded d = decode(text.substr(0, end), start);
    // The length test catches stray continuation bytes. For C2 A0 80 the walk back reaches C2, but
    // the sequence there is 2 bytes long and not 3, so trimming stops instead of dropping the 80
    // with it.
    if (!d.valid || start + d.length != end || !is_space(d.scalar)) break;
    end = start;
  }
  return text.substr(0, end);
}

namespace {

// Characters a debug display escapes: those that do not print and the
// combining marks (which would join the character in front of them).
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || c == 0x7F) return true;
  // Printable ASCII leaves before the table lookup; the space would otherwise be escaped as a ZS
  // character.
  if (c < 0x7F) return false;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    case UTF8PROC_CATEGORY_SK:  // the emoji skin-tone modifiers print on their own
      return false;
    default:
      // Spacing marks (MC) arrive here and are escaped only if they extend the character in front
      // of them.
      return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    if (!d.valid) {
      // Each byte of an invalid sequence gets its own escape, so the original bytes can be read
      // off the output.
      for (std::size_t k = 0; k < d.length; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        out.append(escaped, 4);
      }
      i += d.length;
      continue;
    }
    const char32_t c = d.scalar;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          char digits[8];
          std::size_t n = 0;
          for (char32_t v = c; n == 0 || v != 0; v >>= 4) digits[n++] = kHex[v & 0xF];
          out += "\\u{";
          while (n > 0) out.push_back(digits[--n]);
          out.push_back('}');
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace wendro::utf8
