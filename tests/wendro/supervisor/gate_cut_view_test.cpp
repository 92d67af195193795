// A long recorded output cut to head and tail with its result lines kept.
#include <gtest/gtest.h>

#include "wendro/supervisor/gate_answer/cut_view.hpp"

namespace wendro::supervisor::gate_answer {
namespace {

TEST(GateCutView, HeadElisionTail) {
  // 6000 characters are the 4000 of the head plus the 2000 of the tail, so nothing is cut; one
  // more character is the smallest elision.
  const std::string whole(6000, 'a');
  EXPECT_EQ(cut_output_view(whole), whole);
  const std::string one_more = std::string(4000, 'h') + "m" + std::string(2000, 't');
  EXPECT_EQ(cut_output_view(one_more),
            std::string(4000, 'h') + "\n\u2026(1 characters elided from the middle)\u2026\n" + std::string(2000, 't'));
  // Lengths count characters: a multi-byte text is cut at character boundaries.
  std::string wide;
  // Each character takes two bytes: the head of 4000 is 8000 bytes and the tail of 2000 is 4000
  // bytes. As all characters are the same, the tail can be compared with the start of the text.
  for (int i = 0; i < 6001; ++i) wide += "\u00E9";
  const std::string view = cut_output_view(wide);
  EXPECT_TRUE(view.starts_with(std::string(wide.substr(0, 8000)) + "\n\u2026(1 characters"));
  EXPECT_TRUE(view.ends_with(wide.substr(0, 4000)));

  // The last 2000 t's form the tail, so the elided part ends in 6000 t's that run on from "FAILED
  // at the end" without a line feed. The carriage return after "boom" is dropped from the kept
  // line.
  const std::string middle = "x\nerror: boom\r\nnothing here\nFAILED at the end";
  const std::string text = std::string(4000, 'h') + middle + std::string(2000 + 6000, 't');
  const std::string cut = cut_output_view(text);
  EXPECT_NE(cut.find(")\u2026\n(lines of the cut output that report a result:)\nerror: boom\n" + std::string(10, 't')),
            std::string::npos);
  EXPECT_EQ(cut.find("FAILED at the end"), std::string::npos);  // a partial last line is never scanned
}

TEST(GateCutView, KeptLines) {
  struct Case {
    std::string line;
    bool kept;
  };
  // A count must be followed by a whole result word, so "4 ok" is kept and "4 okay" is not. The
  // cross needs a blank and some text after it.
  const Case cases[] = {
      {"3 passed, 0 failed", true},  {"all passed", false},         {"FAILED", true},
      {"tests: 4 ok", true},         {"4 okay things", false},      {"error[E0308]: mismatched", true},
      {"\u2717 renders the page", true}, {"\u2717renders", false},  {"\u2717", false},
      {"FAIL tests/a", true},        {"FAIL", true},                {"FAILED tests/a", true},  // by the phrase
      {"--- FAIL: TestX", true},     {"12 items", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!failure_lines_summary(c.line + "\n").empty(), c.kept) << c.line;
  }
  EXPECT_TRUE(is_failure_marker_line("  FAIL\u00A0x"));
  EXPECT_FALSE(is_failure_marker_line("FAILED tests/a"));
  EXPECT_FALSE(is_failure_marker_line("\u2717\tx"));
  EXPECT_EQ(failure_lines_summary("error: no line feed"), "");

  std::string six;
  // Of six matching lines the last four are kept, 2 to 5, each cut to 200 characters plus its line
  // feed, which gives the 201 in the size below.
  for (int i = 0; i < 6; ++i) six += std::to_string(i) + "error:" + std::string(300, 'x') + "\n";
  const std::string summary = failure_lines_summary(six);
  EXPECT_EQ(summary.find("0error:"), std::string::npos);
  EXPECT_EQ(summary.find("1error:"), std::string::npos);
  EXPECT_NE(summary.find("\n2error:"), std::string::npos);
  EXPECT_EQ(summary.size(), std::string("(lines of the cut output that report a result:)\n").size() + 4 * 201);

  // The matcher sees the line without its indentation, or "Tests:" would not be at the start. The
  // same line without a matcher is not kept.
  const TestSummaryMatcher summary_line = [](std::string_view line) { return line.starts_with("Tests:") ? 1 : 0; };
  EXPECT_FALSE(failure_lines_summary("  Tests: some red\n", summary_line).empty());
  EXPECT_TRUE(failure_lines_summary("  Tests: some red\n").empty());
}

}  // namespace
}  // namespace wendro::supervisor::gate_answer
