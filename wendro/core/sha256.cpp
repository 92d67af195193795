/*
 * Hashes a byte string with OpenSSL's one-shot call and spells the digest out as text.
 */
#include "wendro/core/sha256.hpp"

#include <openssl/sha.h>

namespace wendro::sha256 {

std::string hex_digest(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The high half comes first: 0xA7 gives a, then 7.
  for (unsigned char byte : digest) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace wendro::sha256
