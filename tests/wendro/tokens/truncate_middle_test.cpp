/*
 * Checks that shortening a text to a token budget keeps its beginning and its end around a marker.
 * Generated inputs in several scripts are cut, then split again at the marker so that head and
 * tail can be measured apart. The plain cut of truncate_to_tokens is the reference for the head,
 * and for the whole result when the budget has no room for a marker.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendro/core/utf8.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/tokens/truncate_middle.hpp"

namespace wendro::tokens {
namespace {

// The number runs from 0 to 96 and starts again, so words(3, "beta") gives "beta0 beta1 beta2 "
// with a space at the end.
std::string words(std::size_t count, std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += word;
    out += std::to_string(i % 97);
    out += ' ';
  }
  return out;
}

TEST(TruncateMiddle, TextsThatFitComeBackUnchanged) {
  const std::string text = words(40, "alpha");
  const std::uint64_t n = count_tokens(text);
  // A budget of exactly n still counts as fitting: the limit is inclusive.
  EXPECT_EQ(truncate_middle_to_tokens(text, n, kCondenserBudgetMarker), text);
  EXPECT_EQ(truncate_middle_to_tokens(text, n + 10, kCondenserBudgetMarker), text);
  EXPECT_EQ(truncate_middle_to_tokens("", 0, kCondenserBudgetMarker), "");
  EXPECT_EQ(kCondenserBudgetMarker.size(), 47u);
}

TEST(TruncateMiddle, ABudgetThatLeavesNoRoomIsAPlainCut) {
  const std::string text = words(200, "beta");
  const std::uint64_t m = count_tokens(kCondenserBudgetMarker);
  // A budget of m + 2 leaves 2 tokens beside the marker and is still cut plainly; m + 3 below is
  // the first that gets one.
  for (std::uint64_t budget : {std::uint64_t{0}, std::uint64_t{1}, m, m + 2}) {
    EXPECT_EQ(truncate_middle_to_tokens(text, budget, kCondenserBudgetMarker), truncate_to_tokens(text, budget))
        << budget;
  }
  EXPECT_NE(truncate_middle_to_tokens(text, m + 3, kCondenserBudgetMarker).find(kCondenserBudgetMarker),
            std::string::npos);
}

// Whatever the text and budget: one marker between a prefix and a suffix of
// the text, both cut on character boundaries, the head of half the room, and
// the whole within the budget.
TEST(TruncateMiddle, HeadMarkerTailWithinTheBudget) {
  const std::string marker = "\n[\u2026 middle omitted for length \u2026]\n";
  const std::vector<std::string> texts = {
      words(3000, "gamma"),
      words(800, "\u0436\u0443\u0440\u043d\u0430\u043b"),                 // Cyrillic
      words(600, "\u6f22\u5b57\u304b\u306a"),                             // CJK
      std::string(5000, 'x') + words(50, "\xF0\x9F\x8C\x8D"),            // emoji at the end
      "line one\n" + std::string(300000, 'q') + "\nthe end of it all",    // one line far longer than the window
  };
  const std::uint64_t m = count_tokens(marker);
  for (const std::string& text : texts) {
    for (std::uint64_t budget : {m + 3, std::uint64_t{101}, std::uint64_t{500}, std::uint64_t{1200}}) {
      // A text that fits comes back without a marker, so the search for one below would fail.
      if (count_tokens(text) <= budget) continue;
      const std::string out = truncate_middle_to_tokens(text, budget, marker);
      SCOPED_TRACE(budget);
      ASSERT_TRUE(utf8::valid(out));
      const std::size_t at = out.find(marker);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(out.find(marker, at + 1), std::string::npos);
      const std::string head = out.substr(0, at);
      const std::string tail = out.substr(at + marker.size());
      EXPECT_EQ(head, truncate_to_tokens(text, (budget - m) / 2));
      EXPECT_TRUE(text.ends_with(tail));
      EXPECT_LE(count_tokens(tail), (budget - m) - (budget - m) / 2);
      // Bytes are limited apart from tokens: a budget of 101 allows 512 * 128 = 65536 bytes of
      // tail, far less than the line of 300000 bytes.
      EXPECT_LE(tail.size(), std::max<std::uint64_t>(budget, 512) * 128);
      // The joined text is counted again because tokens can form across the seams, so the counts
      // of the parts need not add up.
      EXPECT_LE(count_tokens(out), budget);
    }
  }
}

TEST(TruncateMiddle, AnOddRoomGivesTheTailTheExtraToken) {
  // A marker of exactly 10 tokens and a budget of 101: head 45, tail up to 46.
  std::string marker = "\n";
  while (count_tokens(marker) < 10) marker += " the";
  // The loop could step past 10, and the split below holds for exactly 10: 101 - 10 = 91, halved
  // to 45 with 46 left.
  ASSERT_EQ(count_tokens(marker), 10u);
  const std::string text = words(2000, "delta");
  const std::string out = truncate_middle_to_tokens(text, 101, marker);
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(out.substr(0, at), truncate_to_tokens(text, 45));
  const std::uint64_t tail_tokens = count_tokens(out.substr(at + marker.size()));
  EXPECT_LE(tail_tokens, 46u);
  EXPECT_GE(tail_tokens, 40u);
}

}  // namespace
}  // namespace wendro::tokens
