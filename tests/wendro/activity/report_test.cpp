// The report's layout primitives and the text report itself.
#include <gtest/gtest.h>

#include "wendro/activity/report.hpp"

namespace wendro::activity {
namespace {

TEST(ReportLayout, ShortensCountsMoneyAndDurations) {
  // Values are rounded half up to one decimal and a trailing `.0` is dropped: 1049 is 1.049
  // thousand and gives `1K`, 1050 gives `1.1K`. Rounding can carry into the next unit: 999950
  // would be 1000.0K and becomes `1M`. Beyond `T` the number grows instead of the unit.
  const std::pair<std::uint64_t, const char*> counts[] = {
      {0, "0"},          {999, "999"},         {1000, "1K"},          {1049, "1K"},    {1050, "1.1K"},
      {1234, "1.2K"},    {15300, "15.3K"},     {99949, "99.9K"},      {99950, "100K"}, {153000, "153K"},
      {999950, "1M"},    {999999, "1M"},       {2500000, "2.5M"},     {5'000'000'000'000'000ull, "5000T"},
  };
  for (const auto& [n, text] : counts) EXPECT_EQ(shorten_count(n), text) << n;

  // Small amounts get four decimals, and a positive one below $0.0001 is shown as such instead of
  // as zero. Negative and NaN amounts show as `$0.00`, so a caller that reports a loss has to pass
  // its absolute value.
  const std::pair<double, const char*> money[] = {
      {1.23, "$1.23"},      {1234.5, "$1234.50"}, {0.0042, "$0.0042"}, {0.005, "$0.0050"},
      {0.00005, "<$0.0001"}, {0, "$0.00"},         {-3, "$0.00"},       {std::nan(""), "$0.00"},
  };
  for (const auto& [x, text] : money) EXPECT_EQ(format_money(x), text) << x;

  // Seconds carry into minutes the same way: 59940 ms is 59.9 s, while 59950 ms rounds to 60.0 s
  // and becomes `1m`. Hours are not carried further, hence `250h`. A zero has no unit.
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0"},        {59, "59ms"},    {850, "850ms"},     {1000, "1s"},       {1500, "1.5s"},
      {59940, "59.9s"}, {59950, "1m"},   {59999, "1m"},      {3600000, "1h"},    {900000000, "250h"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(shorten_duration(ms), text) << ms;

  EXPECT_EQ(format_optional_count(std::nullopt), "-");
  EXPECT_EQ(format_optional_count(123456), "123456");
}

TEST(ReportLayout, TablesAlignByCharactersAndPaintByRule) {
  EXPECT_EQ(render_table(false, {"client", "events"}, {}), "client  events\n");
  // The first column is left-aligned and the other right-aligned, two spaces apart. `é` takes two
  // bytes in UTF-8 but counts as one character, so `é-long` is 6 wide and `b` is padded to the
  // same width.
  EXPECT_EQ(render_table(false, {"a", "saved"}, {{"é-long", "$1.00"}, {"b", "-"}}),
            "a       saved\n"
            "é-long  $1.00\n"
            "b           -\n");
  std::string painted = render_table(true, {"a", "saved", "errors", "cost"}, {{"x", "0", "1.2K", "$0.00"}});
  EXPECT_NE(painted.find("\x1b[2m0\x1b[0m"), std::string::npos) << painted;        // a zero is dim, not green
  EXPECT_NE(painted.find("\x1b[31m1.2K\x1b[0m"), std::string::npos) << painted;    // errors are red
  EXPECT_NE(painted.find("\x1b[2m$0.00\x1b[0m"), std::string::npos) << painted;    // a zero amount is dim
  EXPECT_NE(painted.find("\x1b[2mcost\x1b[0m"), std::string::npos) << painted;     // headers are dim
}

TEST(ReportLayout, ParagraphsWrapAtSixtyFourAndKeepTheirRuns) {
  // Runs are joined by one space, which stays outside the colour codes.
  auto lines = wrap_styled_paragraph({{"It saved about", SegmentStyle::plain},
                                      {"$1.00", SegmentStyle::green},
                                      {"by keeping it.", SegmentStyle::plain}},
                                     true);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "It saved about \x1b[32m$1.00\x1b[0m by keeping it.");

  std::string words;
  for (int i = 0; i < 30; ++i) words += "word ";
  lines = wrap_styled_paragraph({{words, SegmentStyle::plain}}, false);
  for (const auto& line : lines) EXPECT_LE(line.size(), 64u) << line;
  EXPECT_EQ(lines[0].size(), 64u);  // 13 words of four letters and their spaces
  // Joining the lines with single spaces restores the text except for its final space, so wrapping
  // loses no word.
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : " ") + line;
  EXPECT_EQ(joined + " ", words);

  // A word longer than the width is not split: it gets a line of its own and its neighbours move
  // to theirs.
  lines = wrap_styled_paragraph({{"a " + std::string(70, 'x') + " b", SegmentStyle::plain}}, false);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", std::string(70, 'x'), "b"}));
}

ActivityStats empty_stats() {
  ActivityStats stats;
  stats.from = "2025-03-04T00:00:00Z";
  stats.to = "2025-03-10T12:00:00Z";
  stats.log = "/d/activity.jsonl";
  return stats;
}

// The tables keep their header lines without rows, while the summary has no lines and the
// condensing section is left out altogether.
TEST(StatsReport, AnEmptyPeriod) {
  EXPECT_EQ(render_stats_report(empty_stats(), 7, false),
            "Activity from 2025-03-04T00:00:00Z to 2025-03-10T12:00:00Z (last 7 days). Log: /d/activity.jsonl\n"
            "\nSummary\n"
            "\nBy client\n"
            "client  sessions  events  errors  median ms  p95 ms  model calls  tokens in  tokens out  cost USD\n"
            "\nBy event\n"
            "event  count  errors  median ms  p95 ms\n"
            "\nBy purpose of model call\n"
            "purpose  calls  tokens in  tokens out  cost USD  waited\n"
            "\nResults\n");
}

TEST(StatsReport, SummaryCondensingRowsAndResults) {
  auto stats = empty_stats();
  stats.log_starts_later = true;
  stats.summary.sessions = 3;
  stats.summary.completion_checks = CompletionChecks{4, 2, 0, 2, 0};
  stats.summary.events_unchecked = 44;
  Condensing c;
  c.results_condensed = 1;
  c.tokens_saved = 1500;
  c.saved = 1.0;
  c.cost = 1.5;
  // The profit is passed in as saved minus cost, 1.0 - 1.5 = -0.5; its sign turns the sentence
  // into a loss of `$0.50`.
  c.profit = -0.5;
  stats.summary.condensing = c;
  SavingsRow row;
  row.client = "a";
  row.model = "anthropic:m";
  row.results_condensed = 1;
  row.tokens_saved = 1500;
  row.saved = 1.0;
  row.condensing_cost = 1.5;
  stats.savings = {row};
  // The client name holds an escape character, which the report replaces by U+FFFD, so this name
  // does not change the terminal's colours. The rest of the sequence stays as plain text.
  stats.by_client = {ClientRow{"bad\x1b[31mname", 3, 10, 0, std::nullopt, std::nullopt, 0, 0, 0, 0}};
  stats.results = {MechanicResults{"gate", {{"fail", 0}, {"pass", 2}}},
                   MechanicResults{"retention", {{"archived", 1}}}};
  std::string text = render_stats_report(stats, 30, false);
  EXPECT_NE(text.find("(recording starts here; 30 days were asked for)"), std::string::npos);
  EXPECT_NE(text.find("  sessions: 3\n  completion checks: 4 run, 2 passed, 0 failed, 2 sent back, 0 fixed after a "
                      "send-back\n  answered without the model's check: 44 events (their tool calls were "
                      "allowed unchecked)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nCondensing\n  Loss: $0.50. It saved about $1.00 by keeping 1.5K tokens out of\n"
                      "  your agents' context (1 long result), but cost $1.50 to run.\n\n"
                      "  agent model  results  tokens  saved   cost\n"
                      "  anthropic:m        1    1.5K  $1.00  $1.50\n\n"),
            std::string::npos)
      << text;
  // With the replacement counted as one character the name is 12 wide; two spaces and the
  // right-aligned, eight-character `sessions` column put nine spaces before the 3.
  EXPECT_NE(text.find("\nbad\xEF\xBF\xBD[31mname         3"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("\nResults\ngate       fail 0, pass 2\nretention  archived 1\n"), std::string::npos) << text;

  std::string colored = render_stats_report(stats, 30, true);
  EXPECT_NE(colored.find("\x1b[31mLoss: $0.50.\x1b[0m"), std::string::npos);
  EXPECT_NE(colored.find(", \x1b[31m2\x1b[0m sent back, 0 fixed"), std::string::npos) << colored;
  // The padding follows the reset code, so colour does not shift the columns.
  EXPECT_NE(colored.find("\x1b[36mgate\x1b[0m     "), std::string::npos);
}

}  // namespace
}  // namespace wendro::activity
