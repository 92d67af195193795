// The UTF-8 toolkit: the decoder's step on every kind of sequence, the
// validator's messages, the encoder, white space and debug quoting.
#include "wendro/core/utf8.hpp"

#include <gtest/gtest.h>

namespace wendro::utf8 {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, DecodeStepsOverValidSequencesAndMaximalIllFormedPrefixes) {
  struct Case {
    std::string bytes;
    char32_t scalar;
    int length;
    bool valid;
    bool truncated;
  };
  const Case cases[] = {
      {"A", U'A', 1, true, false},
      {std::string("\0", 1), 0, 1, true, false},
      {"\xC3\xA9", U'\u00E9', 2, true, false},
      {"\xE2\x82\xAC", U'\u20AC', 3, true, false},
      {"\xEF\xBF\xBF", U'\uFFFF', 3, true, false},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true, false},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true, false},
      {"\x80", kReplacement, 1, false, false},              // a lone continuation byte
      {"\xC0\xAF", kReplacement, 1, false, false},          // overlong: the lead byte is never valid
      {"\xE0\x9F\xBF", kReplacement, 1, false, false},      // overlong three-byte form
      {"\xED\xA0\x80", kReplacement, 1, false, false},      // a surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1, false, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kReplacement, 1, false, false},
      {"\xE2\x28\xA1", kReplacement, 1, false, false},      // the second byte does not continue
      {"\xF0\x9F\x98" "A", kReplacement, 3, false, false},  // the fourth byte does not continue
      {"\xE2\x82", kReplacement, 2, false, true},           // the text ends inside the sequence
      {"\xF0", kReplacement, 1, false, true},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.bytes, 0);
    EXPECT_EQ(d.scalar, c.scalar) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.length, c.length) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(d.truncated, c.truncated) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, ValidatorNamesTheFirstBadSequence) {
  struct Case {
    std::string text;
    std::size_t valid_prefix;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"", 0, std::nullopt},
      {"plain ascii text, longer than one word", 38, std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", 10, std::nullopt},
      {"abcdefgh\xFF", 8, "invalid utf-8 sequence of 1 bytes from index 8"},
      {"ab\xF0\x9F\x98" "c", 2, "invalid utf-8 sequence of 3 bytes from index 2"},
      {"ab\xED\xA0\x80", 2, "invalid utf-8 sequence of 1 bytes from index 2"},
      {"ab\xE2\x82", 2, "incomplete utf-8 byte sequence from index 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_invalid(c.text), c.message) << ::testing::PrintToString(c.text);
    EXPECT_EQ(valid_prefix(c.text), c.valid_prefix) << ::testing::PrintToString(c.text);
    EXPECT_EQ(valid(c.text), !c.message.has_value());
  }
}

TEST(Utf8, LossyReplacesEachIllFormedSequenceOnce) {
  EXPECT_EQ(lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy("a\xFF" "b"), "a" + kFffd + "b");
  EXPECT_EQ(lossy("\xE2\x82" "x"), kFffd + "x");  // a cut sequence is one replacement
  EXPECT_EQ(lossy("\xED\xA0\x80"), kFffd + kFffd + kFffd);  // a surrogate: the lead byte alone is ill formed
  EXPECT_EQ(lossy("x\xF0\x9F\x98"), "x" + kFffd);  // the text ends inside a sequence
  // Decoding to scalars and encoding again gives the same text.
  for (std::string text : {"caf\xC3\xA9", "a\xFF" "b", "\xE2\x82" "x", "\xED\xA0\x80", "x\xF0\x9F\x98"}) {
    EXPECT_EQ(encode(to_scalars(text)), lossy(text));
  }
}

TEST(Utf8, EncoderWritesScalarsAndReplacesTheRest) {
  EXPECT_EQ(encode(U"A\u00E9\u20AC\U0001F600\U0010FFFF"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  std::string out;
  append(out, 0xD800);
  append(out, 0x110000);
  EXPECT_EQ(out, kFffd + kFffd);
}

TEST(Utf8, WhiteSpaceIsTrimmedOnlyAsWholeValidSequences) {
  EXPECT_EQ(trim_space("\xE3\x80\x80 a b\t\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_space_start("\xE2\x80\xA8x "), "x ");
  EXPECT_EQ(trim_space_end(" x\xE2\x80\xAF"), " x");
  EXPECT_EQ(trim_space(" \t "), "");
  EXPECT_EQ(trim_space("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_space("\xC0\xA0x\xC0\xA0"), "\xC0\xA0x\xC0\xA0");  // an overlong space is no space
  EXPECT_EQ(trim_space(" \xA0"), "\xA0");  // nor is a stray continuation byte
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \r\n\xE2\x80\x83"));
  EXPECT_FALSE(is_blank(" \xE2\x80\x8B"));  // zero width space has no White_Space property
  EXPECT_FALSE(is_blank(" \xFF"));
}

TEST(Utf8, DebugQuotingEscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text, it's fine", R"("plain text, it's fine")"},
      {"a\"b\\c\n\x01", R"("a\"b\\c\n\u{1}")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b[0m\x1f", R"("\u{1}\u{1b}[0m\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\""},  // a skin-tone modifier prints
      {"\xC2\x85", R"("\u{85}")"},        // a C1 control
      {"\xC2\xA0", R"("\u{a0}")"},        // a space other than U+0020
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // a format character
      {"\xE2\x80\xA8", R"("\u{2028}")"},  // a line separator
      {"\xEE\x80\x80", R"("\u{e000}")"},  // private use
      {"\xCD\xB8", R"("\u{378}")"},       // unassigned
      {"e\xCC\x81", R"("e\u{301}")"},     // a combining mark
      {"a\xFF" "b", R"("a\xffb")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << ::testing::PrintToString(text);
}

}  // namespace
}  // namespace wendro::utf8
