// Documents cut into units: sections, folding of short ones, parts of long
// ones, and the ids and revs that identify them.
#include <gtest/gtest.h>

#include <algorithm>

#include "wendro/inject/units.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::inject {
namespace {

using session::InjectUnit;

std::vector<InjectUnit> units_of(std::string_view path, std::string_view text, std::uint64_t max_tokens = 600) {
  return build_document_units(path, text, max_tokens, 30);
}

// A paragraph of about n tokens on one line.
std::string words(std::size_t n, std::string_view word = "alpha") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

using Headings = std::vector<std::string>;

TEST(InjectUnits, SectionsAndFolding) {
  struct Case {
    std::string name, path, text;
    std::vector<Headings> headings;
    std::vector<std::uint64_t> start_lines;
  };
  const std::string long_text = words(40);
  const Case cases[] = {
      {"only headings", "a.md", "# A\n## B\n# C\n", {}, {}},
      {"blank plain text", "a.txt", "\n  \n\t\n", {}, {}},
      {"short preamble joins the first heading", "a.md", "Intro.\n\n# T\n\n" + long_text + "\n", {{"T"}}, {1}},
      {"short sibling absorbed by the next", "a.md", "# A\n\nshort\n\n# B\n\n" + long_text + "\n", {{"B"}}, {1}},
      {"short section with no sibling stays alone", "a.md",
       "# P\n## X\n\nshort\n\n# Q\n\n" + long_text + "\n", {{"P", "X"}, {"Q"}}, {2, 6}},
      {"capital extension is plain text", "a.MD", "# A\n\n" + long_text + "\n", std::vector<Headings>(1), {1}},
      {"folder with a dot and no extension", "v1.2/notes", "# A\n\n" + long_text + "\n", std::vector<Headings>(1), {1}},
  };
  for (const Case& c : cases) {
    const auto units = units_of(c.path, c.text);
    std::vector<Headings> headings;
    std::vector<std::uint64_t> starts;
    for (const InjectUnit& u : units) {
      headings.push_back(u.headings);
      starts.push_back(u.start_line);
      EXPECT_EQ(u.path, c.path);
    }
    EXPECT_EQ(headings, c.headings) << c.name;
    EXPECT_EQ(starts, c.start_lines) << c.name;
  }
}

TEST(InjectUnits, IdsRevsAndLines) {
  const std::string text = "# Rules\n\nUse tabs in docs files.\n";
  const auto units = units_of("docs/AGENTS.md", text);
  ASSERT_EQ(units.size(), 1u);
  const InjectUnit& u = units[0];
  EXPECT_EQ(u.id, short_sha256_hex("docs/AGENTS.md\nRules\n1", 12));
  EXPECT_EQ(u.rev, short_sha256_hex("# Rules\n\nUse tabs in docs files.", 8));
  EXPECT_EQ(u.text, "# Rules\n\nUse tabs in docs files.");
  EXPECT_EQ(u.start_line, 1u);
  EXPECT_EQ(u.end_line, 3u);
  EXPECT_EQ(u.whole_end_line, std::nullopt);
  EXPECT_EQ(u.id.size(), 12u);
  EXPECT_EQ(u.rev.size(), 8u);

  // A changed word: same id, another rev.
  const auto changed = units_of("docs/AGENTS.md", "# Rules\n\nUse spaces in docs files.\n");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].id, u.id);
  EXPECT_NE(changed[0].rev, u.rev);

  // Namesakes: the second gets the repeat suffix; an earlier namesake shifts it.
  const std::string body = words(40) + "\n";
  const auto twins = units_of("a.md", "# S\n\n" + body + "\n# S\n\n" + body);
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].id, short_sha256_hex("a.md\nS\n1", 12));
  EXPECT_EQ(twins[1].id, short_sha256_hex("a.md\nS\n1\n#1", 12));
  EXPECT_EQ(twins[1].mentions, std::vector<std::string>{});
}

TEST(InjectUnits, LongSectionsAreCut) {
  // A paragraph far over the limit: one part with the heading, cut; the
  // whole block's last line is kept.
  const std::string big = "# Big\n\n" + words(1000) + "\n" + words(1000) + "\n";
  const auto units = units_of("b.md", big);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].headings, Headings{"Big"});
  EXPECT_LE(tokens::count_tokens(units[0].text), 600u);
  EXPECT_EQ(units[0].whole_end_line, 4u);
  EXPECT_EQ(units[0].start_line, 1u);

  // Plain text over the limit: parts at paragraph boundaries, labelled.
  std::string plain;
  for (int i = 0; i < 3; ++i) plain += words(400, "beta") + "\n\n";
  const auto parts = units_of("notes.txt", plain);
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].headings, Headings{"part " + std::to_string(i + 1) + " of 3"});
    EXPECT_EQ(parts[i].start_line, 2 * i + 1);
    EXPECT_EQ(parts[i].whole_end_line, std::nullopt);
  }
  EXPECT_NE(parts[0].id, parts[1].id);
}

TEST(InjectUnits, TablesAndMentions) {
  const std::string text = "# T\n\n| a | b |\n|---|---|\n| src/x.rs | y |\n\nSee docs/setup.md and src/**/*.rs.\n";
  const auto units = units_of("AGENTS.md", text);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].mentions, (std::vector<std::string>{"src/x.rs", "docs/setup.md", "src/**/*.rs"}));
  EXPECT_EQ(units[0].end_line, 7u);
}

}  // namespace
}  // namespace wendro::inject

namespace wendro::inject {
namespace {

// Odd documents: NUL bytes, carriage returns, tabs, setext headings,
// containers inside containers. Every unit's text is a piece of the
// document and its lines lie inside it.
TEST(InjectUnits, OddDocumentsGiveSoundUnits) {
  const std::string docs[] = {
      std::string("# A\0B\n\ntext \0 docs/x.md\n", 24),
      "Title\r\n=====\r\n\r\nSee docs/a.md\r\n\r\n- one\r\n  - two docs/b.md\r\n",
      "\t# not a heading\n\n>\t> - deep [x](y.md)\n>\n> lazy\nline\n",
      "```\nunclosed fence\n# inside\n",
      "| a |\n|---|\n| `x` |\n\n<div>\nhtml docs/h.md\n</div>\n\n***\n",
      "",
      "\n\n\n",
      "[ref]: docs/def.md\n\nUse [ref].\n",
  };
  for (const std::string& doc : docs) {
    for (const char* path : {"d/AGENTS.md", "d/notes.txt"}) {
      const auto units = build_document_units(path, doc, 8, 30);
      const std::size_t lines = static_cast<std::size_t>(std::count(doc.begin(), doc.end(), '\n')) + 1;
      for (const auto& u : units) {
        EXPECT_NE(doc.find(u.text), std::string::npos) << path << ": " << u.text;
        EXPECT_LE(u.start_line, u.end_line);
        EXPECT_LE(u.end_line, lines);
      }
    }
  }
}

}  // namespace
}  // namespace wendro::inject
