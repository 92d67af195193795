#include "wendro/core/utf8.hpp"

#include <cstdint>

namespace wendro::utf8 {

namespace {

// Length of the valid sequence at `i`, 0 when invalid; `bad` receives how many
// bytes the bad sequence spans (at least 1), `incomplete` whether the text ended.
size_t sequence_at(std::string_view s, size_t i, size_t& bad, bool& incomplete) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  incomplete = false;
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
  else if (b0 == 0xE0) { need = 3; lo = 0xA0; }
  else if (b0 >= 0xE1 && b0 <= 0xEC) need = 3;
  else if (b0 == 0xED) { need = 3; hi = 0x9F; }
  else if (b0 >= 0xEE && b0 <= 0xEF) need = 3;
  else if (b0 == 0xF0) { need = 4; lo = 0x90; }
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
  else if (b0 == 0xF4) { need = 4; hi = 0x8F; }
  else return 0;
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    uint8_t b = byte(i + k);
    uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = k;
      return 0;
    }
  }
  return need;
}

uint32_t decode(std::string_view s, size_t i, size_t len) {
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[k])); };
  switch (len) {
    case 1: return byte(i);
    case 2: return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3: return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default: return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
  }
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::string> find_invalid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 1;
    bool incomplete = false;
    size_t len = sequence_at(text, i, bad, incomplete);
    if (len == 0) {
      if (incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

std::string lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 1;
    bool incomplete = false;
    size_t len = sequence_at(text, i, bad, incomplete);
    if (len > 0) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    out += "\xEF\xBF\xBD";
    i = incomplete ? text.size() : i + bad;
  }
  return out;
}

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t bad = 1;
    bool incomplete = false;
    size_t len = sequence_at(text, i, bad, incomplete);
    if (len == 0) return false;
    if (!is_space(decode(text, i, len))) return false;
    i += len;
  }
  return true;
}

}  // namespace wendro::utf8
