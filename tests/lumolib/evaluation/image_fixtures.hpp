#pragma once
// Minimal PNG and JPEG headers for the image checks: only what the header
// reader looks at, no real pixel data.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumolib::evaluation::testing {

inline void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

inline void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  out += type;
  out += data;
  put32(out, 0);  // checksum: never verified
}

// A PNG of the given size whose chunks after IHDR are `chunks` (default: one IDAT).
inline std::string png(uint32_t width, uint32_t height, std::vector<std::string> chunks = {"IDAT"}) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(out, "IHDR", ihdr);
  for (const auto& type : chunks) put_chunk(out, type, type == "IDAT" ? std::string("xx") : std::string("abc"));
  return out;
}

// A JPEG with an APP0 segment, then a frame header of `code` (0xC0 baseline,
// 0xC2 progressive) and the given size, then the start of scan.
inline std::string jpeg(uint16_t width, uint16_t height, unsigned char code = 0xC0, int components = 3) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0\x00\x06JFIF", 8);  // APP0, length 6
  out += static_cast<char>(0xFF);
  out += static_cast<char>(code);
  uint16_t length = static_cast<uint16_t>(8 + 3 * components);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += '\x08';
  out += static_cast<char>(height >> 8);
  out += static_cast<char>(height & 0xFF);
  out += static_cast<char>(width >> 8);
  out += static_cast<char>(width & 0xFF);
  out += static_cast<char>(components);
  for (int i = 0; i < components; ++i) out += std::string("\x01\x11\x00", 3);
  out += std::string("\xFF\xDA\x00\x02", 4);
  return out;
}

}  // namespace lumolib::evaluation::testing
