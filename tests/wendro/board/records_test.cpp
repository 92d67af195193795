// Board names, entry checks, record forms and the short texts of boards.
#include <gtest/gtest.h>

#include <string>

#include "wendro/board/records.hpp"
#include "wendro/board/store.hpp"

namespace wendro::board {
namespace {

using namespace std::chrono_literals;

Time at(std::string_view text) { return *parse_time(text); }

TEST(BoardNames, BoardNameRule) {
  // The vector type is spelled out because the list mixes literals with a std::string, so no
  // element type could be deduced from the bare braces. The 40-character name sits exactly at the
  // limit.
  for (std::string name : std::vector<std::string>{"release-0.6", "a", "Mix_of-Things.v2", "notes.jsonl", std::string(40, 'x')})
    EXPECT_TRUE(check_board_name(name)) << name;
  for (std::string name : std::vector<std::string>{"", std::string(41, 'x'), ".hidden", "a b", "a/b", "\xC3\xA4pfel", "tab\there"})
    EXPECT_FALSE(check_board_name(name)) << name;
  EXPECT_EQ(check_board_name(std::string(41, 'x')).error().to_string(),
            "board: `" + std::string(41, 'x') +
                "` is not a board name. A name is 1 to 40 letters, digits, `-`, `_` or `.` and does not start with "
                "a dot, for example `release-0.6`.");
}

TEST(BoardNames, ProjectNameRule) {
  // Looser than the board rule: spaces, bytes outside ASCII and a leading dot pass, since only the
  // exact names `.` and `..` are refused.
  for (std::string name : std::vector<std::string>{"my project", "\xC3\xA4\xC3\xB6", "a.b", "..."}) EXPECT_TRUE(check_project_name(name)) << name;
  // The explicit length 3 keeps the NUL inside the last name. Built from the literal alone, the
  // string would end at the NUL and be just `a`.
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("a\\b"), std::string("a\0b", 3)})
    EXPECT_FALSE(check_project_name(name)) << name;
  EXPECT_EQ(check_project_name("say \"hi\"\tnow/").error().to_string(),
            "project: `say \\\"hi\\\"\\tnow/` is not a project name. It is the base name of a working directory: "
            "not empty, not `.` or `..`, and without `/`, `\\` or NUL.");
  // A single quote is escaped in both refusals, like the double quote.
  EXPECT_EQ(check_project_name("it's/").error().to_string().substr(0, 20), "project: `it\\'s/` is");
  EXPECT_EQ(check_board_name("it's").error().to_string().substr(0, 17), "board: `it\\'s` is");
}

TEST(BoardChecks, CountsTitlesContentsAndIds) {
  // The field name opens the message, and the verb and the closing advice come from the caller, so
  // one check serves different operations. A count of 0 has its own message.
  EXPECT_EQ(check_entry_count("ids", "remove", 0, 20, "Remove the rest").error().to_string(),
            "ids: give at least one to remove.");
  EXPECT_EQ(check_entry_count("ids", "show", 6, 5, "Show the rest").error().to_string(),
            "ids: at most 5 in one show and this call has 6. Show the rest in another call.");
  EXPECT_TRUE(check_entry_count("ids", "show", 5, 5, "Show the rest"));
  // The check returns the trimmed title, so a caller has to store the result and not its own
  // input.
  EXPECT_EQ(*check_entry_title("title", "  T \n"), "T");
  EXPECT_EQ(check_entry_title("entries[0].title", "   ").error().to_string(),
            "entries[0].title: the title is required. Give the entry a one-line title.");
  EXPECT_TRUE(check_entry_title("title", std::string(120, 'x')));
  EXPECT_EQ(check_entry_title("title", std::string(121, 'x')).error().to_string(),
            "title: at most 120 characters and this one has 121. Keep the title to one line and put the rest in "
            "content.");
  // Blank content is accepted and becomes empty, unlike a blank title, which is refused after
  // trimming.
  EXPECT_EQ(*check_entry_content("content", "  "), "");
  EXPECT_EQ(check_entry_content("content", std::string(8001, 'x')).error().to_string(),
            "content: at most 8000 characters and this one has 8001. Post a summary, and write the full text to a "
            "file and give its path.");
  EXPECT_EQ(format_entry_ids({7}), "#7");
  EXPECT_EQ(format_entry_ids({3, 7, 12}), "#3, #7, #12");
  // The first occurrence of each id stays where it was and nothing is sorted: 5, 3, 5, 1, 3 gives
  // 5, 3, 1.
  EXPECT_EQ(dedupe_entry_ids({5, 3, 5, 1, 3}), (std::vector<std::uint64_t>{5, 3, 1}));
  EXPECT_TRUE(dedupe_entry_ids({}).empty());
}

TEST(BoardRecords, TimesAreWrittenInUtcWithTheShortestFraction) {
  // The fraction grows in groups of three digits, so .5 becomes .500, and a whole second has none.
  // An offset is folded into UTC: 12:00 at +02:00 is 10:00Z.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.500Z"},
      {"2026-03-01T10:00:00.000001Z", "2026-03-01T10:00:00.000001Z"},
      {"2026-03-01T10:00:00.000000001Z", "2026-03-01T10:00:00.000000001Z"},
      {"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(at(c.in)), c.out) << c.in;
  EXPECT_FALSE(parse_time("yesterday"));
}

TEST(BoardRecords, EntryDefaultsUnknownKeysAndRefusals) {
  auto empty = codec::read_json<BoardEntry>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, BoardEntry{});
  // Defaults are written out, including the null taker and the epoch for unset times. The
  // comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(*codec::to_json_text(*empty),
            R"({"id":0,"kind":"note","status":"open","title":"","content":"","posted_by":{"role":"","client":""},)"
            R"("taken_by":null,"updated_by":{"role":"","client":""},"created":"1970-01-01T00:00:00Z",)"
            R"("updated":"1970-01-01T00:00:00Z","revision":0})");
  EXPECT_EQ(*codec::read_json<BoardEntry>(R"({"taken_by":null,"priority":3})"), BoardEntry{});
  EXPECT_EQ(codec::read_json<Author>(R"({"client":"cli"})")->role, "");
  for (std::string bad : std::vector<std::string>{R"({"title":null})", R"({"kind":"Task"})", R"({"status":"closed"})", R"({"id":-1})",
                          R"({"id":1.5})", R"({"id":"1"})", R"({"id":1,"id":2})", R"({"created":"soon"})"})
    EXPECT_FALSE(codec::read_json<BoardEntry>(bad)) << bad;
  // The nested objects may be empty, but `by_clear` has no default: without it the record is
  // refused instead of being read as false.
  std::string removed = R"({"entry":{},"removed_at":"2026-01-01T00:00:00Z","removed_by":{}})";
  auto no_flag = codec::read_json<RemovedEntry>(removed);
  ASSERT_FALSE(no_flag);
  EXPECT_NE(no_flag.error().to_string().find("missing field `by_clear`"), std::string::npos);
  // size() - 1 is the position of the closing brace, so the new key lands inside the object.
  removed.insert(removed.size() - 1, R"(,"by_clear":false)");
  EXPECT_TRUE(codec::read_json<RemovedEntry>(removed));
}

TEST(BoardTexts, RelativeAges) {
  const Time now = at("2026-03-01T10:00:00Z");
  // Ages round down to the largest whole unit: 3599 s is 59 minutes, 86399 s is 23 hours. The
  // negative age stands for a change stamped an hour in the future, which reads as "just now".
  struct Case {
    std::chrono::nanoseconds ago;
    std::string text;
  } cases[] = {{59900ms, "just now"}, {60s, "1m ago"},    {3599s, "59m ago"}, {3600s, "1h ago"},
               {86399s, "23h ago"},   {86400s, "1d ago"}, {-3600s, "just now"}, {365 * 86400s, "365d ago"}};
  for (const auto& c : cases) EXPECT_EQ(relative_age_text(now, now - c.ago), c.text) << c.ago.count();
}

TEST(BoardTexts, SingleLinePreview) {
  EXPECT_EQ(single_line_preview("  a\n\tb  "), "a b");
  EXPECT_EQ(single_line_preview(std::string(200, 'x')), std::string(200, 'x'));
  // The ellipsis comes on top of the 200 characters kept, so a cut preview is 201 characters long.
  EXPECT_EQ(single_line_preview(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
  std::string wide;
  // Each character takes two bytes in UTF-8, so the text has 402 bytes. The preview keeps 400 of
  // them, which shows that the limit counts characters and does not split one.
  for (int i = 0; i < 201; ++i) wide += "\xC3\xA4";
  EXPECT_EQ(single_line_preview(wide), wide.substr(0, 400) + "\u2026");
}

TEST(BoardTexts, OverviewLines) {
  const Time now = at("2026-03-01T10:00:00Z");
  // The values are matched to the members by position. In the expected lines, counts of 0 are left
  // out, and the short form drops the entry total and the done count.
  BoardSummary busy{"b", 5, 2, 1, 0, 1, 1, 0, false, now - 3h, Author{"reviewer", "cli"}, std::nullopt};
  BoardSummary one{"one", 1, 1, 0, 0, 0, 0, 0, false, std::nullopt, std::nullopt, std::nullopt};
  BoardSummary gone{"gone", 0, 0, 0, 0, 0, 0, 2, false, std::nullopt, std::nullopt, std::nullopt};
  BoardSummary broken{"bad", 0, 0, 0, 0, 0, 0, 0, false, std::nullopt, std::nullopt, "read it: no"};
  struct Case {
    const BoardSummary& summary;
    bool detailed;
    std::string line;
  } cases[] = {
      {busy, true, "- `b`: 5 entries: 2 open tasks, 1 open question, 1 taken, 1 done; changed 3h ago by reviewer (cli)"},
      {busy, false, "- `b`: 2 open tasks, 1 open question, 1 taken; changed 3h ago by reviewer (cli)"},
      {one, true, "- `one`: 1 entry: 1 open task"},
      {one, false, "- `one`: 1 open task"},
      {gone, true, "- `gone`: 0 entries"},
      {gone, false, "- `gone`: "},
      {broken, true, "- `bad`: cannot be read: read it: no"},
      {broken, false, "- `bad`: cannot be read: read it: no"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_board_overview(c.summary, now, c.detailed), c.line);
}

}  // namespace
}  // namespace wendro::board
