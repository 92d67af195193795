#pragma once
// SipHash with 1 compression and 3 finalization rounds (SipHash-1-3): the
// 64-bit digest behind working-tree fingerprints and reminder markers. Not a
// secret-keyed MAC here: the key is zero unless a caller gives one.
#include <cstdint>
#include <string_view>

namespace wendro::siphash {

// A running digest. Bytes may be fed in pieces; the digest depends only on
// the concatenated stream.
class Hasher13 {
 public:
  explicit Hasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);

  void write(std::string_view bytes);
  // A 64-bit number as its 8 bytes, least significant first.
  void write_u64(std::uint64_t value);
  // A text: its bytes and then the single byte 0xFF.
  void write_text(std::string_view text);
  // A byte string read from a file: its length as a number, then its bytes.
  void write_bytes(std::string_view bytes);

  std::uint64_t finish() const;

 private:
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // the pending bytes of an incomplete word
  std::uint64_t length_ = 0;
};

// The digest of `bytes` in one call.
std::uint64_t hash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace wendro::siphash
