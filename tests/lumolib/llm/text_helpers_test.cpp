/*
 * Checks the text helpers: shortening long text in the middle, removing terminal escapes, reading
 * and previewing JSON entries, matching model names and trimming whitespace. The helpers are
 * called directly with literal inputs, and only the entry preview carries state between calls, in
 * the iterator passed to it. Several cases use multi-byte UTF-8 to pin down where characters, not
 * bytes, count.
 */
#include "lumolib/llm/text_helpers.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

TEST(ClipMiddleTest, CountsCharactersAndKeepsBothEnds) {
  const std::string marker = "\n...[clipped]...\n";
  std::string twenty = "abcdefghijklmnopqrst";
  // A third of the limit goes to the head and the rest to the tail: 9 gives 3 + 6 characters, plus
  // the 17-byte marker, which the limit does not include, making 26. A limit of 1 leaves the head
  // empty.
  EXPECT_EQ(clip_middle(twenty, 9), "abc" + marker + "opqrst");
  EXPECT_EQ(clip_middle(twenty, 9).size(), 26u);
  EXPECT_EQ(clip_middle(twenty, 0), marker);
  EXPECT_EQ(clip_middle(twenty, 20), twenty);
  EXPECT_EQ(clip_middle(twenty, 1), marker + "t");
  std::string two_byte;
  for (int i = 0; i < 10; ++i) two_byte += "\xC3\xA9";  // é
  EXPECT_EQ(clip_middle(two_byte, 10), two_byte);
  // Each é takes two bytes, so a limit of 3 keeps one character in front and two behind without
  // splitting any.
  EXPECT_EQ(clip_middle(two_byte, 3), "\xC3\xA9" + marker + "\xC3\xA9\xC3\xA9");
}

TEST(StripTerminalEscapesTest, Cases) {
  EXPECT_EQ(strip_terminal_escapes("\x1b[31mred\x1b[0m"), "red");
  EXPECT_EQ(strip_terminal_escapes("a\x1bXb"), "ab");
  EXPECT_EQ(strip_terminal_escapes("abc\x1b"), "abc");
  // A sequence runs until a letter ends it. The space does not, so the r of "rest" is swallowed as
  // the final letter.
  EXPECT_EQ(strip_terminal_escapes("ab\x1b[123;45 rest"), "abest");
  EXPECT_EQ(strip_terminal_escapes("ab\x1b[123;"), "ab");
}

TEST(JsonHelpersTest, TextFieldAndPreview) {
  EXPECT_EQ(json_text_field(nlohmann::json{{"text", "hi"}}), "hi");
  EXPECT_FALSE(json_text_field(nlohmann::json{{"text", 5}}));
  EXPECT_FALSE(json_text_field(nlohmann::json("text")));
  EXPECT_FALSE(json_text_field(nlohmann::json::object()));

  nlohmann::json object = {{"b", "plain"}, {"a", nlohmann::json::array()}};
  for (int i = 0; i < 300; ++i) object["a"].push_back(i);
  auto it = object.cbegin();
  // The iterator is advanced by the call, so repeated calls walk the object. Keys are sorted,
  // hence a before b although b was inserted first.
  auto first = first_json_entry_preview(it, object.cend());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, "a");
  std::string preview = first->second.get<std::string>();
  // The array's text is longer than 500 characters, so it is clipped to 500 plus the 17-byte
  // marker. The short string entry comes back unchanged.
  EXPECT_EQ(preview.size(), 500u + 17u);
  EXPECT_TRUE(preview.starts_with("[0,1,2"));
  auto second = first_json_entry_preview(it, object.cend());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, "b");
  EXPECT_EQ(second->second, "plain");
  EXPECT_FALSE(first_json_entry_preview(it, object.cend()));
}

TEST(ModelPatternTest, AsciiFoldingOnly) {
  std::string_view patterns[] = {"opus", "sonnet"};
  EXPECT_TRUE(model_matches_any_pattern("CLAUDE-OPUS-5", patterns));
  EXPECT_FALSE(model_matches_any_pattern("gpt-5", patterns));
  EXPECT_FALSE(model_matches_any_pattern("x", {}));
  std::string_view empty[] = {""};
  EXPECT_TRUE(model_matches_any_pattern("x", empty));
  std::string_view accented[] = {"\xC3\xA9t\xC3\xA9"};               // été
  // Only A to Z are folded, so the differing second bytes of É and é keep these apart.
  EXPECT_FALSE(model_matches_any_pattern("\xC3\x89T\xC3\x89", accented));  // ÉTÉ
}

TEST(TrimTest, UnicodeWhiteSpace) {
  // U+3000 and U+00A0 are trimmed like ASCII blanks, while the space between a and b stays.
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 a b\t\xC2\xA0\n"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("  "), "");
  EXPECT_EQ(trim_unicode_whitespace("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace lumolib::llm
