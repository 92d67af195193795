// Paths in instruction documents: the join, the path mentions and the
// references with their quotes, lines and fragments.
#include <gtest/gtest.h>

#include "wendro/inject/refs.hpp"

namespace wendro::inject {
namespace {

TEST(InjectRefs, JoinRelativePath) {
  struct Case {
    std::string base, relative;
    std::optional<std::string> joined;
  };
  // The joined path is worked out segment by segment. With base "a/b" and "./c/../d.md", the "."
  // is skipped, "c" is added and taken off again, and "a/b/d.md" is left. Empty segments vanish,
  // so slashes around the base do not matter. The result is nullopt when ".." climbs above the
  // root ("" with "../x.md") and also when nothing is left ("a" with "..").
  const Case cases[] = {
      {"docs", "../README.md", "README.md"},
      {"", "../x.md", std::nullopt},
      {"a/b", "./c/../d.md", "a/b/d.md"},
      {"", "a//b/./c.md", "a/b/c.md"},
      {"a", "..", std::nullopt},
      {"/a/", "b.md", "a/b.md"},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(join_relative_path(c.base, c.relative), c.joined) << c.base << " + " << c.relative;
}

TEST(InjectRefs, PathMentions) {
  struct Case {
    std::string text;
    std::vector<std::string> mentions;
  };
  const Case cases[] = {
      {"see docs/setup.md and ./src/api/ then src/**/*.rs, tests/*.py.",
       {"docs/setup.md", "src/api/", "src/**/*.rs", "tests/*.py"}},
      {"src/ alone, README.md, https://x.io/a.md and ~/notes.md /etc/a.md", {}},
      {"(`docs/a.md`) \"docs/a.md\" docs/b/", {"docs/a.md", "docs/b/"}},
      {"*/x.md and **/*.md and a/*.md and a/b and a/B.c", {"a/*.md", "a/B.c"}},
      {"über/straße.md naïve/a+b.md", {"über/straße.md"}},
      {"x/../y.md ../z.md a/./b/../c.md", {"a/c.md"}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_path_mentions(c.text), c.mentions) << c.text;
}

TEST(InjectRefs, ScopeGlob) {
  EXPECT_EQ(doc_scope_glob("docs/api/AGENTS.md"), "docs/api/**");
  // A document at the root has no folder to build a glob from, so the result is nullopt rather
  // than a bare "**".
  EXPECT_EQ(doc_scope_glob("AGENTS.md"), std::nullopt);
}

struct Ref {
  std::vector<std::string> candidates;
  std::string quote;
  std::uint64_t line;
  std::optional<std::string> fragment;
  bool operator==(const Ref&) const = default;
};

// Checks the path of each reference here, which is why Ref has no field for it. The check has to
// be an EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
std::vector<Ref> refs_of(std::string_view path, std::string_view text) {
  std::vector<Ref> out;
  for (const auto& r : collect_doc_references(path, text)) {
    EXPECT_EQ(r.path, path);
    out.push_back({r.candidates, r.quote, r.line, r.fragment});
  }
  return out;
}

void PrintTo(const Ref& r, std::ostream* os) {
  *os << "{";
  for (const auto& c : r.candidates) *os << c << " ";
  *os << "| " << r.quote << " | " << r.line << " | " << r.fragment.value_or("<none>") << "}";
}

TEST(InjectRefs, LinksAndTargets) {
  // A link is tried first relative to the document's folder and then from the root, so the order
  // of the candidates matters. For a document at the root both give the same path, which is listed
  // once.
  EXPECT_EQ(refs_of("docs/guide.md", "Read [the setup](setup.md#first-run) first.\n"),
            (std::vector<Ref>{{{"docs/setup.md", "setup.md"}, "Read [the setup](setup.md#first-run) first.", 1, "first-run"}}));
  EXPECT_EQ(refs_of("guide.md", "Read [the setup](setup.md#first-run) first.\n"),
            (std::vector<Ref>{{{"setup.md"}, "Read [the setup](setup.md#first-run) first.", 1, "first-run"}}));
  // Web addresses, absolute and home paths, other extensions and the
  // document itself are no references.
  EXPECT_EQ(refs_of("guide.md",
                    "[a](https://x.io/a.md) [b](/etc/x.md) [c](~/x.md) [d](notes.pdf) [e](guide.md) guide.md\n"),
            std::vector<Ref>{});
}

TEST(InjectRefs, WordsCodeSpansAndBlocks) {
  const std::string text =
      "Follow @docs/rules.md always.\n"
      "\n"
      "Not `@docs/skip.md` but `docs/code.md` and `two words.md`.\n"
      "\n"
      "```\n"
      "docs/fenced.md\n"
      "```\n"
      "\n"
      "[docs/linktext.md](other.md)\n";
  const auto refs = refs_of("AGENTS.md", text);
  // Stops the test before the indexing below if the count is off. The code span starting with @,
  // the span with a space, the fenced line and the link's text must all add nothing.
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0], (Ref{{"docs/rules.md"}, "Follow @docs/rules.md always.", 1, std::nullopt}));
  EXPECT_EQ(refs[1].candidates, std::vector<std::string>{"docs/code.md"});
  EXPECT_EQ(refs[1].line, 3u);
  EXPECT_EQ(refs[2].candidates, std::vector<std::string>{"other.md"});
  EXPECT_EQ(refs[2].line, 9u);
}

TEST(InjectRefs, QuotesFromItemsAndSentences) {
  const std::string text =
      "- [x] See docs/a.md for setup.\n"
      "  - nested docs/n.md here\n"
      "\n"
      "Build first. Then read docs/a.md! Done.\n"
      "\n"
      "# Heading with docs/h.md\n";
  const auto refs = refs_of("AGENTS.md", text);
  ASSERT_EQ(refs.size(), 4u);
  // The quote leaves out the list marker and the checkbox and ends before the nested item, which
  // gets a quote of its own.
  EXPECT_EQ(refs[0].quote, "See docs/a.md for setup.");
  EXPECT_EQ(refs[1].quote, "nested docs/n.md here");
  EXPECT_EQ(refs[2].quote, "Then read docs/a.md!");
  EXPECT_EQ(refs[2].line, 4u);
  EXPECT_EQ(refs[3].quote, "# Heading with docs/h.md");  // the block as written
}

TEST(InjectRefs, RepeatsCountOncePerLine) {
  EXPECT_EQ(refs_of("AGENTS.md", "a.md and a.md\n\nagain a.md\n").size(), 2u);
  EXPECT_EQ(refs_of("AGENTS.md", "a.md a.md#x\n").size(), 2u);  // another fragment
}

}  // namespace
}  // namespace wendro::inject

namespace wendro::inject {
namespace {

TEST(InjectRefs, OddDocumentsGiveSoundReferences) {
  // The first document is built with its length, 21 bytes, because a string made from the bare
  // literal would end at the NUL.
  const std::string docs[] = {
      std::string("see \0 docs/a.md here\n", 21),
      "Title\r\n=====\r\n\r\nSee docs/b.md.\r\n",
      "> > - [x](docs/c.md)\n>\n> lazy docs/d.md\nline\n",
      "a &amp; docs/e.md \\*docs/f.md\n",
      "[ref]: docs/def.md\n\nUse [ref] and [ref].\n",
  };
  std::vector<std::string> found;
  for (const std::string& doc : docs)
    for (const auto& r : collect_doc_references("AGENTS.md", doc)) {
      EXPECT_GE(r.line, 1u);
      found.push_back(r.candidates.front());
    }
  EXPECT_EQ(found, (std::vector<std::string>{"docs/a.md", "docs/b.md", "docs/c.md", "docs/d.md", "docs/e.md",
                                             "*docs/f.md", "docs/def.md"}));  // the escape is read, as text
}

}  // namespace
}  // namespace wendro::inject
