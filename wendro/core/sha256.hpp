#pragma once
// SHA-256 digests (OpenSSL), as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace wendro::sha256 {

// The 64 lower-case hexadecimal digits of the digest of `bytes`.
std::string hex_digest(std::string_view bytes);

}  // namespace wendro::sha256
