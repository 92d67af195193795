// The command views: the plain rendering, the JSON field readers, and the
// /board and /protocol views built from their commands' outcomes.
#include "wendro/handlers/command_views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wendro::handlers {
namespace {

using nlohmann::json;

// Builds command views by hand or from JSON outcomes, renders them to plain text and compares the
// whole string, so a changed glyph, indent or plural fails a test. The view tests go through
// text_of, which also takes an empty optional, so an outcome that gives no view can sit in the
// same table as the others. What the text can't carry, such as a span's tone or the view's status,
// is checked on the view itself. The tests share no state and need no order.
std::string text_of(const std::optional<CommandView>& view) { return render_view_text(view); }

// Pair and text rows are indented two columns deeper than section and line rows, and a blank row
// is the bare bar with no trailing space. A short key is padded to a fixed column; the
// 25-character key overruns that column and still keeps two spaces before its value.
TEST(CommandViewText, FramesRowsByKindAndPadsPairKeys) {
  // With no rows and no note the frame is still closed, and the last line repeats the command
  // alone.
  EXPECT_EQ(text_of(new_command_view("/x")), "╭ /x\n╰ ✓ /x");
  EXPECT_EQ(text_of(std::nullopt), "");

  CommandView view = new_command_view("/x", "sub");
  push_view_row(view, RowKind::pair, "abc", view_single_span("short", SpanTone::plain));
  push_view_row(view, RowKind::pair, "a-key-of-25-characters-xx", view_single_span("long", SpanTone::plain));
  // Spans are joined with nothing between them: "a" and "b" give "ab". A builder has to put its
  // own spaces into the spans.
  push_view_row(view, RowKind::section, std::nullopt,
                {view_span("a", SpanTone::accent), view_span("b", SpanTone::good)});
  push_view_row(view, RowKind::blank, std::nullopt, {});
  push_view_row(view, RowKind::text, std::nullopt, view_single_span("t", SpanTone::muted));
  push_view_row(view, RowKind::line, std::nullopt, view_single_span("l", SpanTone::muted));
  view = view_with_note(std::move(view), "first");
  // A view holds one note, so this one replaces "first" in the closing line. That line names the
  // command without its "sub".
  view = view_with_note(std::move(view), "second");
  EXPECT_EQ(text_of(view),
            "╭ /x · sub\n"
            "│   abc                   short\n"
            "│   a-key-of-25-characters-xx  long\n"
            "│ ab\n"
            "│\n"
            "│   t\n"
            "│ l\n"
            "╰ ✓ /x · second");
  EXPECT_EQ(view.status, hooks::ViewStatus::ok);

  // The error note sets the text and the status together, and the status is what turns the ✓ into
  // ✗.
  CommandView failed = view_with_error_note(new_command_view("/x"), "broke");
  EXPECT_EQ(failed.status, hooks::ViewStatus::error);
  EXPECT_EQ(text_of(failed), "╭ /x\n╰ ✗ /x · broke");
}

// The readers convert nothing. A field of the wrong type reads like a missing one: -1 does not
// wrap to a huge number, 1.5 is not cut to 1 and "12" is not parsed.
TEST(CommandViewFields, ReadOnlyTheirOwnType) {
  const json value = {{"n", 5}, {"neg", -1}, {"frac", 1.5}, {"digits", "12"}, {"s", "x"}, {"a", {1, 2}}};
  // A C++ int is stored as a signed JSON number, while parsed text gives an unsigned one, so the
  // reader has to accept a signed value that is not negative.
  EXPECT_EQ(json_u64_field(value, "n"), std::optional<std::uint64_t>(5));
  for (const char* name : {"neg", "frac", "digits", "missing", "s"}) EXPECT_FALSE(json_u64_field(value, name)) << name;
  // A value that is no object gives nothing; a plain look-up by key would throw here.
  EXPECT_FALSE(json_u64_field(json::array({1}), "n"));
  EXPECT_EQ(json_str_field(value, "s"), std::optional<std::string>("x"));
  EXPECT_FALSE(json_str_field(value, "n"));
  EXPECT_EQ(json_array_field(value, "a").size(), 2u);
  // This reader gives an empty array where the others give an empty optional, so a caller can loop
  // over the result without a check.
  EXPECT_TRUE(json_array_field(value, "s").empty());
}

TEST(BoardView, ListsBoardsWithTheirCounts) {
  struct Case {
    const char* name;
    json outcome;
    std::string text;
  };
  // The second outcome varies one board at a time. Missing counts read as 0, and 1 takes the
  // singular. An actor shows as role/client, as the client alone, or not at all when empty. The
  // update time is cut to its date. An unreadable board shows its error in place of the counts and
  // the last change, yet still counts among the 5 in the closing line. A board with no name is
  // "?".
  const Case cases[] = {
      {"no boards",
       {{"subcommand", "boards"}, {"project", "p"}, {"boards", json::array()}},
       "╭ /board · p\n│ No boards on this project.\n│ /board <board> · /board <board> <id>\n╰ ✓ /board · 0 board(s)"},
      {"counts and actors",
       {{"subcommand", "boards"},
        {"project", "p"},
        {"boards",
         {{{"name", "one"},
           {"entries", 1},
           {"open_tasks", 1},
           {"open_questions", 2},
           {"updated", "2026-01-02T03:04:05Z"},
           {"updated_by", {{"role", "dev"}, {"client", "cli"}}}},
          {{"name", "two"},
           {"entries", 2},
           {"open_tasks", 2},
           {"open_notes", 1},
           {"taken", 3},
           {"done", 4},
           {"updated", "2026-02-03"},
           {"updated_by", {{"client", "cli"}}}},
          {{"name", "three"}, {"updated", "2026-03-04"}, {"updated_by", json::object()}},
          {{"name", "bad"}, {"unreadable", "oops"}, {"updated", "2026-03-04"}},
          {{"entries", 0}}}}},
       "╭ /board · p\n"
       "│ one\n│   1 entry · 1 open task · 2 open questions · 0 open notes · 0 taken · 0 done\n"
       "│   last change: 2026-01-02 by dev/cli\n"
       "│ two\n│   2 entries · 2 open tasks · 0 open questions · 1 open note · 3 taken · 4 done\n"
       "│   last change: 2026-02-03 by cli\n"
       "│ three\n│   0 entries · 0 open tasks · 0 open questions · 0 open notes · 0 taken · 0 done\n"
       "│   last change: 2026-03-04\n"
       "│ bad\n│   unreadable: oops\n"
       "│ ?\n│   0 entries · 0 open tasks · 0 open questions · 0 open notes · 0 taken · 0 done\n"
       "│ /board <board> · /board <board> <id>\n"
       "╰ ✓ /board · 5 board(s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(board_view(c.outcome)), c.text) << c.name;
}

// A link appears only for a page that exists: 1/3 links to 2, 2/3 to 1 and 3, and 3/3 to 2. A
// single page has no page row at all.
TEST(BoardView, PagesLinkToTheirNeighbours) {
  struct Case {
    int page, total_pages;
    std::string page_row;  // empty: no page row
  };
  const Case cases[] = {{1, 3, "│ Page 1/3  /board b page 2\n"},
                        {2, 3, "│ Page 2/3  /board b page 1  /board b page 3\n"},
                        {3, 3, "│ Page 3/3  /board b page 2\n"},
                        {1, 1, ""}};
  for (const Case& c : cases) {
    // The closing line says "1 entry" though the list is empty, because the number comes from
    // `total` and not from the entries on this page.
    const json outcome = {{"subcommand", "entries"},
                          {"project", "p"},
                          {"board", "b"},
                          {"page", c.page},
                          {"total_pages", c.total_pages},
                          {"total", 1},
                          {"entries", json::array()}};
    EXPECT_EQ(text_of(board_view(outcome)),
              "╭ /board · p/b\n" + c.page_row + "│ /board b <id> shows entries in full\n╰ ✓ /board · 1 entry")
        << c.page << "/" << c.total_pages;
  }
}

TEST(BoardView, EntriesShowHeadingsPreviewsAndDetails) {
  // One entry has its fields filled and one has almost none. Both views below get the same array,
  // so any difference in their text comes from the subcommand.
  const json entries = {{{"id", 7},
                         {"kind", "task"},
                         {"status", "taken"},
                         {"title", "Fix"},
                         {"preview", "a\nb"},
                         {"content", "line 1\nline 2"},
                         {"posted_by", {{"role", "r"}}},
                         {"taken_by", {{"client", "c"}}},
                         {"updated", "2026-05-06T00:00:00Z"}},
                        {{"kind", "note"}, {"status", "weird"}}};
  // The list puts the taker in the heading and shows the preview on one row, its line break turned
  // into a space. The content is left out. A missing id reads as 0, and an entry without a preview
  // gets no row for it.
  auto page = board_view({{"subcommand", "entries"},
                          {"project", "p"},
                          {"board", "b"},
                          {"page", 1},
                          {"total_pages", 1},
                          {"total", 2},
                          {"removed", 1},
                          {"entries", entries}});
  EXPECT_EQ(text_of(page),
            "╭ /board · p/b\n│ #7 task taken Fix (taken by c)\n│   a b\n│ #0 note weird \n"
            "│ /board b <id> shows entries in full\n╰ ✓ /board · 2 entries · 1 removed");
  ASSERT_TRUE(page);
  // Rows and spans are picked by position: row 1 is the first entry's preview, so row 2 is the
  // second heading. An unknown status is shown as it stands, in the muted tone.
  EXPECT_EQ(page->rows[0].spans[1], view_span("taken", SpanTone::accent));
  EXPECT_EQ(page->rows[0].spans[3], view_span(" (taken by c)", SpanTone::muted));
  EXPECT_EQ(page->rows[2].spans[1], view_span("weird", SpanTone::muted));

  // The full view gives each content line its own row, with "?" where there is no content, and
  // moves the taker from the heading to the details. Details without a value are dropped, except
  // "posted by", which stays even with no name after it.
  auto shown = board_view({{"subcommand", "show"}, {"project", "p"}, {"board", "b"}, {"entries", entries}});
  EXPECT_EQ(
      text_of(shown),
      "╭ /board · p/b\n│ #7 task taken Fix\n│   line 1\n│   line 2\n│   posted by r | taken by c | updated 2026-05-06\n"
      "│ #0 note weird \n│   ?\n│   posted by \n╰ ✓ /board · 2 shown");

  // Finding nothing is not an error, so the status stays ok; the project was not given and shows
  // as "?".
  EXPECT_EQ(text_of(board_view({{"subcommand", "missing"}, {"board", "b"}})),
            "╭ /board · ?/b\n│ No such board, or nothing on it.\n╰ ✓ /board · empty");
  EXPECT_EQ(text_of(board_view({{"subcommand", "error"}})), "╭ /board\n╰ ✗ /board · unknown error");
  EXPECT_FALSE(board_view({{"subcommand", "other"}}));
}

TEST(ProtocolView, BuildsEachSubcommandsView) {
  struct Case {
    const char* name;
    json outcome;
    std::string text;
  };
  // A note without an author is shown as "you". A removal counts the results whose `removed` is
  // true: one of three is still a success, none of them is an error. Loading 0 notes is a success
  // too, and clearing 0 reads as an empty protocol.
  const Case cases[] = {
      {"show empty",
       {{"subcommand", "show"}, {"used", 0}, {"budget", 4000}, {"notes", json::array()}},
       "╭ /protocol · 0 of 4000 characters\n│ The session has no protocol yet.\n│ /protocol load <file>\n"
       "╰ ✓ /protocol · empty"},
      {"show notes",
       {{"subcommand", "show"},
        {"used", 5},
        {"budget", 10},
        {"notes", {{{"author", "user"}, {"id", "n1"}, {"content", "a\nb"}}, {{"content", "c"}}}}},
       "╭ /protocol · 5 of 10 characters\n│ [user] n1\n│   a\n│   b\n│ [you] \n│   c\n"
       "│ /protocol remove <id> · /protocol load <file>\n╰ ✓ /protocol · 2 note(s)"},
      {"load",
       {{"subcommand", "load"}, {"loaded", 0}, {"already_stored", 3}},
       "╭ /protocol\n│   loaded 0 note(s)\n│   3 already there\n╰ ✓ /protocol · loaded 0"},
      {"remove some",
       {{"subcommand", "remove"},
        {"results", {{{"id", "a"}, {"removed", true}}, {{"id", "b"}, {"removed", false}}, {{"error", "gone"}}}}},
       "╭ /protocol\n│   removed a\n│   b: not removed\n│   ?: gone\n╰ ✓ /protocol · removed 1"},
      {"remove none",
       {{"subcommand", "remove"}, {"results", {{{"id", "b"}}}}},
       "╭ /protocol\n│   b: not removed\n╰ ✗ /protocol · nothing removed"},
      {"clear empty",
       {{"subcommand", "clear"}, {"removed", 0}},
       "╭ /protocol\n│ The session has no protocol yet.\n╰ ✓ /protocol · empty"},
      {"clear",
       {{"subcommand", "clear"}, {"removed", 2}},
       "╭ /protocol\n│   removed 2 note(s)\n╰ ✓ /protocol · cleared 2"},
      {"error", {{"subcommand", "error"}, {"message", "usage"}}, "╭ /protocol\n╰ ✗ /protocol · usage"},
      {"none", json::object(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(protocol_view(c.outcome)), c.text) << c.name;

  // The index ties this to the "show notes" case, so a case added before it shifts what is checked
  // here. Its rows are a heading, two content lines, then the second heading at row 3.
  auto notes = protocol_view(cases[1].outcome);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->rows[0].spans[1], view_span("user", SpanTone::accent));
  EXPECT_EQ(notes->rows[3].spans[1], view_span("you", SpanTone::good));
  EXPECT_EQ(notes->rows[1].spans[0].tone, SpanTone::strong);

  // Without a view the text is present but empty, and the outcome is passed on as data even when
  // it is an empty object.
  const hooks::AnswerView output = command_output(json::object(), std::nullopt);
  EXPECT_EQ(output.text, std::optional<std::string>(""));
  EXPECT_FALSE(output.view);
  ASSERT_TRUE(output.data);
  EXPECT_EQ(output.data->get(), json::object());
}

}  // namespace
}  // namespace wendro::handlers
