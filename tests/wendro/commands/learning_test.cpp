// The learning command's pure parts: numbers, patterns and the rendering of
// every outcome form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/commands/learning.hpp"
#include "wendro/handlers/command_views.hpp"

namespace wendro::commands {
namespace {

using nlohmann::json;

// Renders an outcome object to plain text in two steps, first to a view and then to a string, so
// the tests below can compare whole screens without a store or a process. The outcomes are written
// by hand, which allows missing fields, wrong types and page numbers beyond the end. The prefix is
// the command name shown in titles and hints: the slash form by default, `wendro learning` for the
// shell. Unlike the program's own output, the text has no final newline, and an outcome that
// cannot be rendered gives an empty string.
std::string rendered(const json& outcome, std::string_view prefix = "/learning") {
  return handlers::render_view_text(render_learning_output(outcome, prefix));
}

TEST(LearningWords, NumbersArePlusAndDigitsWithin64Bits) {
  EXPECT_EQ(parse_count_word("+2"), 2u);
  EXPECT_EQ(parse_count_word("18446744073709551615"), UINT64_MAX);
  // 18446744073709551616 is one above the largest 64-bit value and must be refused, not wrapped to
  // 0.
  for (const char* bad : {"", "+", "-", "-1", "2.5", "18446744073709551616", "1x", "++1"})
    EXPECT_FALSE(parse_count_word(bad)) << bad;
}

TEST(LearningWords, PatternsMatchInAnyCase) {
  // A pattern must cover the whole text, so one without a star matches only an equal text. Pieces
  // between stars must appear in order: "a*b*c" fails on "a-x-c-y-b", which ends in b. A star may
  // stand for nothing, and case is ignored beyond ASCII too.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*deploy*", "Always DEPLOY with the script", true},
      {"*deploy*", "nothing here", false},
      {"always*", "Always deploy", true},
      {"always*", "we always", false},
      {"*script", "deploy with the SCRIPT", true},
      {"*script", "script first", false},
      {"*", "", true},
      {"ÉCOLE*", "école primaire", true},
      {"a*b*c", "a-x-b-y-c", true},
      {"a*b*c", "a-x-c-y-b", false},
      {"a**c", "ac", true},
      {"exact", "EXACT", true},
      {"exact", "exactly", false},
  };
  for (const auto& [pattern, text, expected] : cases)
    EXPECT_EQ(pattern_matches(pattern, text), expected) << pattern << " / " << text;
}

// The total stays 20 however many rows are passed, so the closing line does not depend on them. A
// null pattern leaves the filter out of the title.
json list_outcome(json lessons, std::uint64_t page, std::uint64_t total_pages) {
  return json{{"subcommand", "list"}, {"role", "developer"},  {"project", "p"},     {"pattern", nullptr},
              {"total", 20},          {"page", page},          {"total_pages", total_pages},
              {"lessons", std::move(lessons)}};
}

TEST(LearningOutput, ListRowsBadgesDetailsAndPageHints) {
  // 81 characters are cut to 79 and an ellipsis, 80 in all.
  const std::string long_text(81, 'x');
  // Each row tests a fallback. A tag that is not a string is dropped, an unknown outcome is left
  // out, and "Global" with a capital earns no badge. An empty title falls back to the content,
  // while a filled one replaces it. A null importance counts as medium, and a missing memory type
  // as learning.
  json rows = json::array({
      {{"index", 16}, {"content", "c"}, {"importance", 0.7}, {"scope", "global"}, {"confidence", "high"},
       {"tags", {"a", 1, "b"}}, {"created", "2025-03-14T09:30:00Z"}, {"outcome", "unknown"}, {"related", {"r"}}},
      {{"index", 17}, {"content", long_text}, {"importance", 0.4}, {"scope", "Global"}, {"memory_type", "experience"},
       {"title", ""}, {"outcome", "verified"}},
      {{"index", 18}, {"content", "ignored"}, {"title", "Title"}, {"memory_type", "experience"}, {"importance", nullptr}},
      {{"index", 19}, {"content", "low"}, {"importance", 0.1}},
  });
  EXPECT_EQ(rendered(list_outcome(rows, 2, 3)),
            "╭ /learning · developer/p\n"
            "│ #16 [high] (global) (learning)\n"
            "│   c\n"
            "│   confidence: high | tags: a, b | created: 2025-03-14 | links: 1\n"
            "│ #17 [med]  (experience)\n"
            "│   " + std::string(79, 'x') + "…\n"
            "│   outcome: verified\n"
            "│ #18 [med]  (experience)\n"
            "│   Title\n"
            "│ #19 [low]  (learning)\n"
            "│   low\n"
            "│ Page 2/3  /learning list 1  /learning list 3\n"
            "│ /learning show <n> · /learning delete <n> · /learning clear\n"
            "╰ ✓ /learning · 20 lesson(s)");
  // Past the end, the hint is still the page before, 5 - 1 = 4, and no next page is offered.
  const std::string last = rendered(list_outcome(json::array({{{"index", 1}, {"content", "c"}}}), 5, 3));
  EXPECT_NE(last.find("│ Page 5/3  /learning list 4\n"), std::string::npos) << last;
  EXPECT_EQ(rendered(list_outcome(json::array({{{"index", 1}, {"content", "c"}}}), 1, 1)).find("Page"),
            std::string::npos);
}

TEST(LearningOutput, ShowDeleteClearAndErrorForms) {
  // Both kinds of line ending split the content, and the final one adds no empty row. Unlike the
  // listing, show prints an unknown outcome and names the related lessons instead of counting
  // them.
  EXPECT_EQ(rendered({{"subcommand", "show"}, {"index", 3}, {"title", ""}, {"content", "one\r\ntwo\n"},
                      {"outcome", "unknown"}, {"path", "/d/x.md"}, {"related", {"a", "b"}}}),
            "╭ /learning · #3 · learning · \n│   one\n│   two\n│ provenance\n│   outcome: unknown\n"
            "│   file: /d/x.md\n│   related: a, b\n╰ ✓ /learning · memory inspected");
  // The ellipsis follows even a short preview.
  EXPECT_EQ(rendered({{"subcommand", "delete"}, {"index", 2}, {"content_preview", "abc"}}, "wendro learning"),
            "╭ wendro learning\n│   deleted  #2: abc…\n╰ ✓ wendro learning · deleted #2");
  EXPECT_EQ(rendered({{"subcommand", "clear"}, {"deleted", 3}, {"errors", {"x: gone"}}}),
            "╭ /learning\n│   cleared   3 lesson(s)\n│   warnings  1 file(s) could not be removed\n"
            "╰ ✓ /learning · cleared 3");
  // Deletions that all failed still show their warnings.
  EXPECT_EQ(rendered({{"subcommand", "clear"}, {"deleted", 0}, {"errors", {"x: denied"}}}),
            "╭ /learning\n│   cleared   0 lesson(s)\n│   warnings  1 file(s) could not be removed\n"
            "╰ ✓ /learning · cleared 0");
  // Only zero deletions together with zero errors read as an empty store.
  EXPECT_EQ(rendered({{"subcommand", "clear"}, {"deleted", 0}, {"errors", json::array()}}),
            "╭ /learning\n│ No lessons to clear.\n╰ ✓ /learning · empty");
  EXPECT_EQ(rendered({{"subcommand", "error"}}), "╭ /learning\n╰ ✗ /learning · unknown error");
  // An unknown subcommand, a value that is not an object and a subcommand that is not a string all
  // give no text, and none may throw.
  for (const json& none : {json({{"subcommand", "other"}}), json::array(), json({{"subcommand", 1}})})
    EXPECT_EQ(rendered(none), "");
}

TEST(LearningOutput, EvolutionFormsKeepTheirTitle) {
  // The prefix "x" appears nowhere, in the title or in the hints. With no artifact list in the
  // outcome the count is 0.
  EXPECT_EQ(rendered({{"subcommand", "evolution_list"}, {"project", "p"}, {"domain", "developer"}}, "x"),
            "╭ /learning evolution · p/developer\n│ No matching evolved behavior.\n"
            "│ /learning evolution show <id> · approve · reject · rollback\n"
            "╰ ✓ /learning evolution · 0 artifact(s)");
  EXPECT_EQ(rendered({{"subcommand", "evolution_action"}, {"action", "approve"},
                      {"record", {{"name", "n"}, {"state", "trial"}}}}),
            "╭ /learning evolution\n│   approve: n -> trial\n╰ ✓ /learning evolution · approve");
}

}  // namespace
}  // namespace wendro::commands
