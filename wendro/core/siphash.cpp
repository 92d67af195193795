/*
 * Keeps the running state of a SipHash-1-3 digest. write gathers bytes into 64-bit words and mixes
 * in each full one, and the other writers reduce their input to write. finish works on a copy of
 * the state, so writing may go on afterwards.
 */
#include "wendro/core/siphash.hpp"

#include <bit>

namespace wendro::siphash {
namespace {

void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Hasher13::Hasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void Hasher13::write(std::string_view bytes) {
  for (const char c : bytes) {
    // Bytes fill the word from its low end on every machine: with length_ at 10, the next byte
    // goes in at bit 16.
    const unsigned shift = static_cast<unsigned>(length_ % 8) * 8;
    tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << shift;
    ++length_;
    if (length_ % 8 == 0) {
      v3_ ^= tail_;
      round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
    }
  }
}

void Hasher13::write_u64(std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  write(std::string_view(bytes, 8));
}

void Hasher13::write_text(std::string_view text) {
  write(text);
  // 0xFF never occurs in UTF-8, so the mark keeps the texts ab, c apart from a, bc.
  write(std::string_view("\xFF", 1));
}

void Hasher13::write_bytes(std::string_view bytes) {
  // Arbitrary bytes may contain 0xFF, so a length in front marks the boundary instead.
  write_u64(bytes.size());
  write(bytes);
}

std::uint64_t Hasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The shift keeps the low 8 bits of the length: 300 leaves 44 in the top byte, which the at most
  // 7 pending bytes never reach.
  const std::uint64_t last = tail_ | (length_ << 56);
  v3 ^= last;
  round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t hash13(std::string_view bytes, std::uint64_t k0, std::uint64_t k1) {
  Hasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace wendro::siphash
