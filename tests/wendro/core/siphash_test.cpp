// SipHash-1-3 against published reference values, and the streaming writer's
// framing of numbers, texts and file contents.
#include "wendro/core/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace wendro::siphash {
namespace {

std::string ramp(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

// Zero key, message 00 01 .. (n-1); the lengths reach every tail size and
// several whole words.
TEST(SipHash13, MatchesTheReferenceValues) {
  struct Case {
    std::size_t length;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {2, 0x010bac45c41e3669ULL},
      {3, 0x4d4c9a4a8ef6e0adULL},  {4, 0x7cc43f98813e4dbdULL},  {5, 0x5abe2169dff36275ULL},
      {6, 0xe3c25f87624f1cdbULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL},
      {17, 0x4883c49a2c009c1dULL}, {24, 0x31185a47af932f3aULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hash13(ramp(c.length)), c.digest) << "length " << c.length;
    // Fed a byte at a time, the running digest is the same.
    Hasher13 pieces;
    for (const char b : ramp(c.length)) pieces.write(std::string_view(&b, 1));
    EXPECT_EQ(pieces.finish(), c.digest) << "length " << c.length;
  }
}

TEST(SipHash13, FramesNumbersTextsAndFileBytes) {
  Hasher13 framed;
  framed.write_u64(0x0807060504030201ULL);
  framed.write_text("ab");
  framed.write_bytes("xyz");
  const std::string expected = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "ab\xFF" +
                               std::string("\x03\0\0\0\0\0\0\0", 8) + "xyz";
  EXPECT_EQ(framed.finish(), hash13(expected));
  // The framing keeps adjacent texts apart.
  Hasher13 a, b;
  a.write_text("ab");
  a.write_text("c");
  b.write_text("a");
  b.write_text("bc");
  EXPECT_NE(a.finish(), b.finish());
}

}  // namespace
}  // namespace wendro::siphash
