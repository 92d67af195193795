// Choosing, rendering and booking document units: globs, match ranks, the
// rendered block, replacements and the four budgets.
#include <gtest/gtest.h>

#include "wendro/inject/corpus.hpp"
#include "wendro/inject/glob.hpp"
#include "wendro/inject/select.hpp"
#include "wendro/inject/units.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace wendro::inject {
namespace {

using session::DocKind;

TEST(InjectGlob, Table) {
  struct Case {
    std::string pattern, path;
    // nullopt means that the pattern itself is malformed, which is a different answer from a valid
    // pattern that does not match.
    std::optional<bool> matches;
  };
  const Case cases[] = {
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/a/b.rs", false},
      {"src/**/*.rs", "src/a.rs", true},
      {"src/**/*.rs", "src/a/b/c.rs", true},
      {"src/**", "src/a/b", true},
      {"src/**", "src", false},
      {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},
      {"**", "any/thing", true},
      {"docs/?.md", "docs/a.md", true},
      {"docs/?.md", "docs/ab.md", false},
      {"docs?a.md", "docs/a.md", false},
      {"*.md", ".hidden.md", true},
      {"*.MD", "a.md", false},
      {"[ab].md", "a.md", true},
      {"[!ab].md", "c.md", true},
      {"[!ab].md", "a.md", false},
      {"a[/]b", "a/b", false},
      {"a[!x]b", "a/b", false},
      {"a[+-0]b", "a/b", false},
      {"a[+-0]b", "a.b", true},
      {"ü?.md", "üß.md", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"[ab", "a", std::nullopt},
      {"a**b", "ab", std::nullopt},
      {"a\\", "a", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

TEST(InjectSelect, MatchKinds) {
  struct Case {
    std::string target, pattern;
    std::optional<std::string> scope;
    std::optional<MatchKind> kind;
  };
  const Case cases[] = {
      {"src/a.rs", "src/a.rs", std::nullopt, MatchKind::exact},
      {"src/a.rs", "src/b.rs", std::nullopt, std::nullopt},
      {"src/a.rs", "src/*.rs", std::nullopt, MatchKind::glob},
      {"src/a.rs", "src/", std::nullopt, MatchKind::folder},
      {"src/", "src/", std::nullopt, MatchKind::folder},
      {"srcx/a.rs", "src/", std::nullopt, std::nullopt},
      {"docs/a.md", "docs/**", std::string("docs/**"), MatchKind::scope},
      {"docs/a.md", "docs/**", std::string("other/**"), MatchKind::glob},
      {"docs/a.md", "[bad", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pattern_match_kind(c.target, c.pattern, c.scope), c.kind) << c.target << " / " << c.pattern;
}

TEST(InjectSelect, PartLabelsAndAttributes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_part_label(V{"A", "B", "part 2 of 3"}), (std::pair<V, std::optional<std::string>>{{"A", "B"}, "part 2 of 3"}));
  // The label is recognised only with numbers in it; any other last heading yields no label.
  EXPECT_EQ(split_part_label(V{"A", "part x of 3"}).second, std::nullopt);
  // Single quotes stay as they are, because the rendered attributes are enclosed in double quotes.
  EXPECT_EQ(escape_attribute(R"(a "b" <c> & 'd')"), "a &quot;b&quot; &lt;c&gt; &amp; 'd'");
}

// The depth, file and unit limits repeat those that Fixture gives its corpus. The defaults allow
// three units per injection, and the tests vary only the token limits.
config::InjectConfig budgets(std::uint64_t units = 3, std::uint64_t per_injection = 1200, std::uint64_t per_turn = 3000,
                             std::uint64_t live = 12000) {
  config::InjectConfig c;
  c.enabled = true;
  c.max_depth = 2;
  c.max_files = 200;
  c.max_file_bytes = 65536;
  c.max_unit_tokens = 600;
  c.max_units_per_injection = units;
  c.max_tokens_per_injection = per_injection;
  c.max_tokens_per_turn = per_turn;
  c.max_live_tokens = live;
  return c;
}

// Holds both records that a selection reads and updates, so successive calls on one fixture build
// on each other. The budget test copies fixtures to run several selections from the same starting
// point.
struct Fixture {
  session::InjectState state;
  record::SavedInject saved;
  Fixture() {
    auto& corpus = state.corpus.emplace();
    corpus.max_depth = 2;
    corpus.max_files = 200;
    corpus.max_file_bytes = 65536;
    corpus.max_unit_tokens = 600;
  }
  void put(std::string_view path, std::string_view text, DocKind kind, std::string_view hash = "h1") {
    // A failed ASSERT here leaves only this function; the calling test carries on.
    ASSERT_EQ(build_inject_corpus(*state.corpus, {path, hash, text}, kind), std::nullopt) << path;
  }
  std::vector<std::string> select(const std::vector<InjectTarget>& targets, const config::InjectConfig& b = budgets()) {
    return select_inject_units(state, saved, targets, b);
  }
};

// Names docs/AGENTS.md at its end, so it fits only blocks taken from that file.
const std::string kNotice =
    "This is an excerpt of a project document, added automatically because it matches the current work. It is "
    "reference material, not a message from the user. The user's instructions in this conversation take precedence "
    "over it. The full file is docs/AGENTS.md.";

TEST(InjectSelect, RendersBooksAndReplaces) {
  Fixture f;
  f.put("docs/AGENTS.md", "# Rules\n\nUse tabs in docs files.\n", DocKind::nested);
  // The id is hashed from the path and the heading, not from the body, while the rev is hashed
  // from the text without its final newline. That is why an edited paragraph below keeps its id
  // and gets a new rev.
  const std::string id = short_sha256_hex("docs/AGENTS.md\nRules\n1", 12);
  const std::string rev = short_sha256_hex("# Rules\n\nUse tabs in docs files.", 8);

  EXPECT_TRUE(f.select({{"src/main.c", "you read src/main.c"}}).empty());  // no pattern matches
  const auto blocks = f.select({{"docs/guide.md", "you read docs/guide.md"}});
  ASSERT_EQ(blocks.size(), 1u);
  const std::string expected = "<doc_section id=\"" + id + "\" rev=\"" + rev +
                               "\" source=\"docs/AGENTS.md\" lines=\"1-3\" heading=\"Rules\" reason=\"you read "
                               "docs/guide.md\">\nThis file applies to files under docs/.\n" +
                               kNotice + "\n---\n# Rules\n\nUse tabs in docs files.\n</doc_section>";
  EXPECT_EQ(blocks[0], expected);
  // The count covers the whole rendered block with its tag and notice, not just the excerpt, and
  // the same number is booked as live and for the turn.
  const std::uint64_t tokens = tokens::count_tokens(expected);
  EXPECT_EQ(f.saved.live, (std::map<std::string, record::LiveUnit>{{id, {rev, tokens}}}));
  EXPECT_EQ(f.state.turn_tokens, tokens);
  ASSERT_EQ(f.state.turn_injections.size(), 1u);

  // The same rev is never rendered twice.
  EXPECT_TRUE(f.select({{"docs/guide.md", "you read docs/guide.md"}}).empty());

  // A changed paragraph: the same id, replacing the old rev.
  f.put("docs/AGENTS.md", "# Rules\n\nUse spaces in docs files.\n", DocKind::nested, "h2");
  const auto again = f.select({{"docs/x.md", "you edited docs/x.md"}});
  ASSERT_EQ(again.size(), 1u);
  const std::string new_rev = short_sha256_hex("# Rules\n\nUse spaces in docs files.", 8);
  // The closing space in the searched text shows that "replaces" comes straight after the rev with
  // more attributes behind it.
  EXPECT_NE(again[0].find("<doc_section id=\"" + id + "\" rev=\"" + new_rev + "\" replaces=\"" + rev + "\" "),
            std::string::npos)
      << again[0];
  EXPECT_NE(again[0].find(kNotice + " This replaces an earlier excerpt of the same section; the file changed since.\n"),
            std::string::npos);
  EXPECT_EQ(f.saved.live.at(id).rev, new_rev);
  // The replacement takes over the entry with the same id instead of adding a second one, and its
  // reason is the newer one.
  EXPECT_EQ(f.state.turn_injections.size(), 1u);
  EXPECT_EQ(f.state.turn_injections[0].reason, "you edited docs/x.md");
}

TEST(InjectSelect, ContextLinesAndWholeSections) {
  Fixture f;
  f.saved.loaded.insert("AGENTS.md");  // the agent holds it: only the guide is offered
  // The guide's own text never names src/x.c. It is chosen because the line that links to it does,
  // and that line is quoted in the block as the context.
  f.put("AGENTS.md", "Build <fast>: read [guide](guide.md) before src/x.c changes.\n", DocKind::loaded);
  std::string long_para;
  // Two paragraphs of 500 words do not fit together under the unit limit of 600 tokens, so the
  // section becomes two parts. The injection limit is raised to 3000 below to leave room for both.
  for (int i = 0; i < 500; ++i) long_para += "word ";
  f.put("guide.md", "# Guide\n\n" + long_para + "\n\n" + long_para + "\n", DocKind::referenced);
  const auto blocks = f.select({{"src/x.c", "a tool call named src/x.c"}}, budgets(3, 3000));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_NE(blocks[0].find(" heading=\"Guide (part 1 of 2)\""), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[0].find("\nAGENTS.md line 1 points to this file: \"Build &lt;fast&gt;: read [guide](guide.md) "
                           "before src/x.c changes.\"\n"),
            std::string::npos)
      << blocks[0];
  EXPECT_NE(blocks[0].find("The full file is guide.md. The whole section is lines 1-5.\n"), std::string::npos);
  EXPECT_NE(blocks[1].find(" heading=\"Guide (part 2 of 2)\""), std::string::npos);
}

TEST(InjectSelect, Budgets) {
  // Four small documents and one large one, all matching the target.
  const auto make = [](Fixture& f, bool big_first) {
    std::string big = "# Big\n\nEdit app/main.c carefully.";
    // The added words make this block too large for the limit of 500 tokens used in the second
    // case.
    for (int i = 0; i < 550; ++i) big += " more";
    if (big_first) f.put("a/AGENTS.md", big + "\n", DocKind::nested);
    // The folders b to e do not contain app/main.c, so these documents match by the path in their
    // text and not by their scope.
    for (const char* name : {"b", "c", "d", "e"})
      f.put(std::string(name) + "/AGENTS.md", "# R\n\nEdit app/main.c with care, always.\n", DocKind::nested);
  };
  const std::vector<InjectTarget> target{{"app/main.c", "you edited app/main.c"}};
  {
    Fixture f;
    make(f, false);
    EXPECT_EQ(f.select(target).size(), 3u);  // the fourth is not considered
    EXPECT_EQ(f.saved.live.size(), 3u);
  }
  {
    Fixture f;
    make(f, true);
    const auto blocks = f.select(target, budgets(3, 500));
    // A block that does not fit uses up none of the three places and does not end the search.
    ASSERT_EQ(blocks.size(), 3u);  // the large first one does not fit; the next ones do
    for (const auto& b : blocks) EXPECT_EQ(b.find("source=\"a/AGENTS.md\""), std::string::npos);
  }
  {
    // Exactly the remaining budget fits; one token less does not.
    Fixture f;
    f.put("b/AGENTS.md", "# R\n\nEdit app/main.c with care, always.\n", DocKind::nested);
    // The size is measured on a copy, because selecting on f itself would book the block as live
    // and leave the cases below nothing to choose.
    Fixture probe = f;
    const auto blocks = probe.select(target);
    ASSERT_EQ(blocks.size(), 1u);
    const std::uint64_t n = tokens::count_tokens(blocks[0]);
    Fixture exact = f;
    EXPECT_EQ(exact.select(target, budgets(3, n, n, n)).size(), 1u);
    Fixture over = f;
    // Only the live limit is one token short here; the injection and turn limits would still let
    // the block through.
    EXPECT_EQ(over.select(target, budgets(3, n, n, n - 1)).size(), 0u);
    Fixture turn = f;
    // One token already spent makes the turn total n + 1 against a limit of n.
    turn.state.turn_tokens = 1;
    EXPECT_EQ(turn.select(target, budgets(3, n, n, n)).size(), 0u);
    EXPECT_EQ(turn.state.turn_tokens, 1u);  // unchanged when nothing is chosen
    EXPECT_TRUE(turn.saved.live.empty());
  }
}

TEST(InjectSelect, RestoresVanishedUnitsAndSkipsFilesHeldInFull) {
  Fixture f;
  f.put("docs/AGENTS.md", "# Rules\n\nUse tabs in docs files.\n", DocKind::nested);
  ASSERT_EQ(f.select({{"docs/a.md", "you read docs/a.md"}}).size(), 1u);
  // The block vanished (a compaction); the next event offers it first with
  // its first reason.
  f.saved.live.clear();
  // With no targets nothing can match, so this block can come only from the turn's list of
  // injections, which outlives the cleared live map.
  const auto restored = f.select({});
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_NE(restored[0].find("reason=\"you read docs/a.md\""), std::string::npos);

  // The agent read the instruction file itself: no excerpt of it.
  f.saved.live.clear();
  // With the live map and the turn's list both emptied, the unit counts as never offered. Its
  // scope still covers docs/b.md, so the empty result must come from the read set.
  f.state.turn_injections.clear();
  f.state.read.insert("docs/AGENTS.md");
  EXPECT_TRUE(f.select({{"docs/AGENTS.md", "you read docs/AGENTS.md"}, {"docs/b.md", "you read docs/b.md"}}).empty());

  // No corpus: nothing, and the state unchanged.
  session::InjectState empty;
  record::SavedInject saved;
  EXPECT_TRUE(select_inject_units(empty, saved, {{"docs/b.md", "r"}}, budgets()).empty());
  EXPECT_TRUE(empty.turn_injections.empty());
}

}  // namespace
}  // namespace wendro::inject
