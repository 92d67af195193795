/*
 * Checks edits that change a document's text in place and leave all other bytes alone, comments
 * and spacing included. The editing functions take values found in a parsed document and return
 * splices, each a byte range with its new text; nothing changes until apply_edits puts them
 * together and parses the result again. Since the splices refer to the unedited text, they are all
 * made from the same document and applied in one call. The last test covers the rendering of new
 * values as TOML source.
 */
#include <gtest/gtest.h>

#include <string>

#include "wendro/toml/edit.hpp"

namespace wendro::toml {
namespace {

// Uses EXPECT because GoogleTest's ASSERT macros return without a value and so only compile in
// void functions.
Document parsed(std::string text) {
  auto doc = Document::parse(std::move(text));
  EXPECT_TRUE(doc) << doc.error().to_string();
  return std::move(*doc);
}

// The splices must come from this same doc, as their offsets count in its text. A refused edit is
// reported and gives an empty string.
std::string edited(const Document& doc, std::vector<Splice> splices) {
  auto out = apply_edits(doc, std::move(splices));
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? out->text() : std::string();
}

const char* const kConfig =
    "# Wendro configuration file.\n"
    "version = 5\n"
    "\n"
    "# Model.\n"
    "[model]\n"
    "name = \"stavrin:auto\"\n"
    "max_tokens = 8192   # keep this comment\n"
    "\n"
    "# Gate comment.\n"
    "[gate]\n"
    "enabled = true\n"
    "\n"
    "# trailing words\n"
    "[decision]\n"
    "# about the model\n"
    "model = \"x:y\"\n"
    "recall = true\n";

TEST(Edit, ReplacingAValueChangesOnlyItsBytes) {
  Document doc = parsed(kConfig);
  const Value& max = *doc.root().find("model")->find("max_tokens");
  const Value& version = *doc.root().find("version");
  // The splices are listed against their order in the text, max_tokens before version, and the new
  // value is shorter than the old: neither may shift the other edit.
  std::string out = edited(doc, {replace_value(max, "2"), replace_value(version, "6")});
  std::string expected = kConfig;
  expected.replace(expected.find("8192"), 4, "2");
  expected.replace(expected.find("version = 5"), 11, "version = 6");
  EXPECT_EQ(out, expected);
  // No edit at all gives the text back byte for byte.
  EXPECT_EQ(edited(doc, {}), kConfig);
}

TEST(Edit, InsertsAKeyAtTheEndOfItsTableWithItsComment) {
  Document doc = parsed(kConfig);
  // The new line goes right after the table's last pair, ahead of the blank line and the comment
  // that belong to the next section.
  auto gate = insert_entry(doc, *doc.root().find("gate"), "max_unsettled_notes", "2", "# Cap on notes.\n");
  auto decision = insert_entry(doc, *doc.root().find("decision"), "compaction", "true");
  // A root key has to land before the first header, or it would become part of the table above it.
  // Values are passed as TOML source, so a string must be rendered with its quotes first.
  auto root = insert_entry(doc, doc.root(), "log_level", render_string("info"));
  ASSERT_TRUE(gate && decision && root);
  std::string out = edited(doc, {*gate, *decision, *root});
  EXPECT_EQ(out,
            "# Wendro configuration file.\n"
            "version = 5\n"
            "log_level = \"info\"\n"
            "\n"
            "# Model.\n"
            "[model]\n"
            "name = \"stavrin:auto\"\n"
            "max_tokens = 8192   # keep this comment\n"
            "\n"
            "# Gate comment.\n"
            "[gate]\n"
            "enabled = true\n"
            "# Cap on notes.\n"
            "max_unsettled_notes = 2\n"
            "\n"
            "# trailing words\n"
            "[decision]\n"
            "# about the model\n"
            "model = \"x:y\"\n"
            "recall = true\n"
            "compaction = true\n");
}

// The form of the table decides the text: an inline table gets a comma unless it is empty, a
// dotted one gets a new line repeating its prefix, and a header at the end of the text first gets
// the line break it lacks.
TEST(Edit, InsertsIntoInlineDottedAndHeaderOnlyTables) {
  Document doc = parsed(
      "decision = { model = \"x\", recall = true }  # c\n"
      "empty = {}\n"
      "[learning]\n"
      "evolution.enabled = true\n"
      "[activity]");
  const Value& root = doc.root();
  auto a = insert_entry(doc, *root.find("decision"), "compaction", "true");
  auto b = insert_entry(doc, *root.find("empty"), "k", "1");
  auto c = insert_entry(doc, *root.find("learning")->find("evolution"), "min_samples", "3");
  auto d = insert_entry(doc, *root.find("activity"), "timeline_days", "7");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(edited(doc, {*a, *b, *c, *d}),
            "decision = { model = \"x\", recall = true, compaction = true }  # c\n"
            "empty = { k = 1 }\n"
            "[learning]\n"
            "evolution.enabled = true\n"
            "evolution.min_samples = 3\n"
            "[activity]\n"
            "timeline_days = 7\n");
}

// The break after the new pair follows the document's CRLF, while the comment passed in brings its
// own.
TEST(Edit, KeepsTheDocumentsLineBreaks) {
  Document doc = parsed("[gate]\r\nenabled = true\r\n");
  auto s = insert_entry(doc, *doc.root().find("gate"), "x", "1", "# c\r\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(edited(doc, {*s}), "[gate]\r\nenabled = true\r\n# c\r\nx = 1\r\n");
}

// Removing a pair takes the comment lines directly above it, all lines of its value and the
// comment behind it, but leaves the blank line further up. Inside an inline table exactly one
// comma goes too, whether the pair stands in the middle, as in t, or last, as in u.
TEST(Edit, RemovesPairsWithTheirCommentsAndRenamesKeys) {
  Document doc = parsed(
      "[a]\n"
      "keep = 1\n"
      "\n"
      "# about old\n"
      "# more\n"
      "old = [\n  1,\n  2,\n]  # tail\n"
      "t = { x = 1, y = 2, z = 3 }\n"
      "u = { x = 1, y = 2 }\n");
  const Value& a = *doc.root().find("a");
  auto r1 = remove_entry(doc, a, "old");
  auto r2 = remove_entry(doc, *a.find("t"), "y");
  auto r3 = remove_entry(doc, *a.find("u"), "y");
  ASSERT_TRUE(r1 && r2 && r3);
  // The new name is given bare and comes out quoted because it contains a space.
  Splice r4 = rename_key(*a.find_entry("keep"), "kept key");
  EXPECT_EQ(edited(doc, {*r1, *r2, *r3, r4}),
            "[a]\n"
            "\"kept key\" = 1\n"
            "\n"
            "t = { x = 1, z = 3 }\n"
            "u = { x = 1 }\n");
  EXPECT_FALSE(remove_entry(doc, doc.root(), "a"));  // a table with a header goes by its section
}

// The missing line break at the end is deliberate input: text appended to it must not run on from
// the last line.
const char* const kTeams =
    "version = 6\n"
    "\n"
    "# first team\n"
    "[[teams]]\n"
    "name = \"one\"\n"
    "\n"
    "[teams.extra]\n"
    "note = 1\n"
    "\n"
    "# second team\n"
    "[[teams]]\n"
    "name = \"two\"\n"
    "\n"
    "# learning\n"
    "[learning]\n"
    "enabled = true";

TEST(Edit, RemovesAndAddsWholeSections) {
  Document doc = parsed(kTeams);
  const Value& teams = *doc.root().find("teams");
  // A section starts at the blank line above its comment and includes subtables such as
  // [teams.extra]. It ends before the blank line that opens the next section.
  auto first = section_span(doc, teams.items[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string_view(kTeams).substr(first->begin, first->size()),
            "\n# first team\n[[teams]]\nname = \"one\"\n\n[teams.extra]\nnote = 1\n");
  auto drop_second = remove_section(doc, teams.items[1]);
  // This insertion falls at the offset where the removed second section begins. The two only
  // touch, so they can be applied together, and the new team takes the old one's place.
  auto after_first = insert_after_section(doc, teams.items[0], "\n[[teams]]\nname = \"new\"\n");
  Splice at_end = append_lines(doc, "\n[activity]\ntimeline_days = 7\n");
  ASSERT_TRUE(drop_second && after_first);
  EXPECT_EQ(edited(doc, {*drop_second, *after_first, at_end}),
            "version = 6\n"
            "\n"
            "# first team\n"
            "[[teams]]\n"
            "name = \"one\"\n"
            "\n"
            "[teams.extra]\n"
            "note = 1\n"
            "\n"
            "[[teams]]\n"
            "name = \"new\"\n"
            "\n"
            "# learning\n"
            "[learning]\n"
            "enabled = true\n"
            "\n"
            "[activity]\n"
            "timeline_days = 7\n");
  // The root has no header and therefore no section of its own.
  EXPECT_FALSE(section_span(doc, doc.root()));
}

// The copy starts at the blank line above the comments, which remove_entry would leave behind, so
// it can be pasted with its spacing.
TEST(Edit, CopiesAKeyWithTheLinesAboveIt) {
  Document doc = parsed("[gate]\nenabled = true\n\n# Cap on notes\n# per request.\nmax_unsettled_notes = 2\n");
  const Entry& e = *doc.root().find("gate")->find_entry("max_unsettled_notes");
  EXPECT_EQ(entry_with_leading_lines(doc, e), "\n# Cap on notes\n# per request.\nmax_unsettled_notes = 2\n");
}

// Ranges are half-open, so {2, 4} and {3, 5} share byte 3 and clash, while {2, 4} and {4, 5}
// merely meet. Two insertions at one offset keep the order in which they are listed. A range that
// ends past the text is refused.
TEST(Edit, SplicesRefuseOverlapsAndKeepInsertionOrder) {
  EXPECT_EQ(apply_splices("abcdef", {{{2, 4}, "X"}, {{3, 5}, "Y"}}).error().to_string(),
            "two edits write the same value");
  EXPECT_EQ(*apply_splices("abcdef", {{{2, 4}, "X"}, {{4, 5}, "Y"}}), "abXYf");
  EXPECT_EQ(*apply_splices("ab", {{{1, 1}, "1"}, {{1, 1}, "2"}}), "a12b");
  EXPECT_FALSE(apply_splices("ab", {{{1, 3}, ""}}));
  // An edit that breaks the document is refused when it is parsed again.
  Document doc = parsed("a = 1\n");
  // An empty replacement leaves "a = " without a value; the splice itself is in order, and only
  // parsing the result exposes it.
  EXPECT_FALSE(apply_edits(doc, {replace_value(*doc.root().find("a"), "")}));
}

// A whole number gets ".0" because a bare 2 would read back as an integer, and -0.0 keeps its
// sign. In strings, quotes, backslashes and control characters are escaped while other UTF-8 text
// stays as it is. A key is quoted when it is empty or has a character that bare keys do not allow.
TEST(Edit, RendersNewValuesInTheDefaultForm) {
  EXPECT_EQ(render_float(0.15), "0.15");
  EXPECT_EQ(render_float(2), "2.0");
  EXPECT_EQ(render_float(0.35), "0.35");
  EXPECT_EQ(render_float(-0.0), "-0.0");
  EXPECT_EQ(render_float(1e300), "1e+300");
  EXPECT_EQ(render_float(1.0 / 0.0), "inf");
  EXPECT_EQ(render_string("a\"b\\c\nd\x01 é"), "\"a\\\"b\\\\c\\nd\\u0001 é\"");
  EXPECT_EQ(render_key("plain_key-1"), "plain_key-1");
  EXPECT_EQ(render_key("has space"), "\"has space\"");
  EXPECT_EQ(render_key(""), "\"\"");
  // Rendering works from the values and not from their source: 'x' turns into a basic string, and
  // the dotted b.c becomes a nested inline table.
  Document doc = parsed("v = [1, 'x', { a = 1.5, b.c = true }, 1979-05-27T07:32:00.5-07:00]\n");
  EXPECT_EQ(render_value(*doc.root().find("v")),
            "[1, \"x\", { a = 1.5, b = { c = true } }, 1979-05-27T07:32:00.5-07:00]");
  // Every rendering reads back as the same value.
  Document again = parsed("v = " + render_value(*doc.root().find("v")) + "\n");
  EXPECT_EQ(render_value(*again.root().find("v")), render_value(*doc.root().find("v")));
}

}  // namespace
}  // namespace wendro::toml
