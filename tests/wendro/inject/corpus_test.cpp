// The corpus: what it keeps, the depths of reference chains, incoming
// references with fragments, and the patterns of each unit.
#include <gtest/gtest.h>

#include "wendro/inject/corpus.hpp"

namespace wendro::inject {
namespace {

using session::DocKind;
using session::InjectCorpus;
using session::NotKeptReason;

// Exercises a corpus that grows one document at a time and checks which documents survive each
// step. The tests build an empty corpus with chosen limits, feed it files through put(), and
// compare the returned refusal, or nullopt when the file is kept, with the documents, units and
// refusals left in the corpus. Order matters throughout: a referenced file is accepted only once a
// kept document points at it, and a put or a removal may drop other documents too. The last two
// tests look at the units themselves, with their incoming references and path patterns.
InjectCorpus make_corpus(std::uint64_t max_depth = 2, std::uint64_t max_files = 200,
                         std::uint64_t max_bytes = 65536) {
  InjectCorpus corpus;
  corpus.max_depth = max_depth;
  corpus.max_files = max_files;
  corpus.max_file_bytes = max_bytes;
  corpus.max_unit_tokens = 600;
  return corpus;
}

// The initialiser takes the hash before the text, unlike the parameters here. Calls share the hash
// "h" unless told otherwise, and a put with the hash and kind already held is skipped, so a test
// that changes the text of a kept file must also pass a new hash or kind.
std::optional<NotKeptReason> put(InjectCorpus& corpus, std::string_view path, std::string_view text,
                                 DocKind kind = DocKind::referenced, std::string_view hash = "h") {
  return build_inject_corpus(corpus, {path, hash, text}, kind);
}

// Renders each document as path@depth in the container's order, which the expectations take as
// byte order: AGENTS.md comes before a.md because capitals sort first.
std::vector<std::string> kept(const InjectCorpus& corpus) {
  std::vector<std::string> out;
  for (const auto& [path, document] : corpus.documents) out.push_back(path + "@" + std::to_string(document.depth));
  return out;
}

std::size_t units_of_path(const InjectCorpus& corpus, std::string_view path) {
  std::size_t n = 0;
  for (const auto& [id, unit] : corpus.units) n += unit.path == path;
  return n;
}

TEST(InjectCorpus, SizeAndCountLimits) {
  // Room for two files of at most 10 bytes each. The size limit is inclusive, so 10 bytes pass and
  // 11 are refused.
  InjectCorpus corpus = make_corpus(2, 2, 10);
  EXPECT_EQ(put(corpus, "AGENTS.md", std::string(10, 'x'), DocKind::loaded), std::nullopt);
  EXPECT_EQ(put(corpus, "AGENTS.md", std::string(11, 'x'), DocKind::loaded, "h2"), NotKeptReason::over_size);
  // The refused refresh also takes out the 10-byte version accepted before it, so no stale text
  // stays behind.
  EXPECT_TRUE(corpus.documents.empty());
  EXPECT_TRUE(corpus.units.empty());
  EXPECT_EQ(corpus.rejected.at("AGENTS.md"), NotKeptReason::over_size);

  EXPECT_EQ(put(corpus, "a/AGENTS.md", "one", DocKind::nested), std::nullopt);
  EXPECT_EQ(corpus.rejected.count("a/AGENTS.md"), 0u);
  EXPECT_EQ(put(corpus, "AGENTS.md", "two", DocKind::loaded), std::nullopt);
  EXPECT_EQ(corpus.rejected.count("AGENTS.md"), 0u);  // accepted again
  // a/AGENTS.md and AGENTS.md fill both places. A third path is refused, while new text for a path
  // already held needs no further place.
  EXPECT_EQ(put(corpus, "b/AGENTS.md", "three", DocKind::nested), NotKeptReason::corpus_full);
  EXPECT_EQ(put(corpus, "a/AGENTS.md", "changed", DocKind::nested, "h2"), std::nullopt);  // a refresh
  EXPECT_EQ(corpus.documents.at("a/AGENTS.md").hash, "h2");
}

TEST(InjectCorpus, SameHashAndKindChangesNothing) {
  InjectCorpus corpus = make_corpus();
  ASSERT_EQ(put(corpus, "docs/AGENTS.md", "# A\n\nfirst\n", DocKind::nested), std::nullopt);
  // A copy, because the next puts work on corpus.units in place.
  const auto before = corpus.units;
  // Another text with the same hash and kind is not read again.
  ASSERT_EQ(put(corpus, "docs/AGENTS.md", "# B\n\nother\n", DocKind::nested), std::nullopt);
  // Heading A gives one unit id and heading B another, so an unchanged first id shows that the
  // second text was ignored.
  EXPECT_EQ(corpus.units.begin()->first, before.begin()->first);
  // The same file loaded by the agent is rebuilt as a root of another kind.
  ASSERT_EQ(put(corpus, "docs/AGENTS.md", "# B\n\nother\n", DocKind::loaded), std::nullopt);
  EXPECT_EQ(corpus.documents.at("docs/AGENTS.md").kind, DocKind::loaded);
  EXPECT_NE(corpus.units.begin()->first, before.begin()->first);
  EXPECT_FALSE(corpus.units.begin()->second.scoped);
}

TEST(InjectCorpus, DepthsFollowReferencesAndRemovalRecomputes) {
  InjectCorpus corpus = make_corpus(2);
  ASSERT_EQ(put(corpus, "AGENTS.md", "Read a.md.\n", DocKind::loaded), std::nullopt);
  EXPECT_EQ(put(corpus, "b.md", "Then c.md.\n"), NotKeptReason::unreachable);  // nothing refers to it yet
  EXPECT_EQ(corpus.rejected.at("b.md"), NotKeptReason::unreachable);
  ASSERT_EQ(put(corpus, "a.md", "Then b.md.\n"), std::nullopt);
  ASSERT_EQ(put(corpus, "b.md", "Then c.md.\n"), std::nullopt);
  // c.md would stand at depth 3, behind AGENTS.md at 0, a.md at 1 and b.md at 2, and the limit is
  // 2.
  EXPECT_EQ(put(corpus, "c.md", "End.\n"), NotKeptReason::unreachable);  // one hop too deep
  EXPECT_EQ(kept(corpus), (std::vector<std::string>{"AGENTS.md@0", "a.md@1", "b.md@2"}));

  // a.md no longer refers to b.md: b.md goes at once, without a refusal.
  ASSERT_EQ(put(corpus, "a.md", "Nothing more.\n", DocKind::referenced, "h2"), std::nullopt);
  EXPECT_EQ(kept(corpus), (std::vector<std::string>{"AGENTS.md@0", "a.md@1"}));
  EXPECT_EQ(units_of_path(corpus, "b.md"), 0u);
  EXPECT_EQ(corpus.rejected.count("b.md"), 0u);

  // Removing a document takes what was reachable only through it.
  ASSERT_EQ(put(corpus, "a.md", "Then b.md.\n", DocKind::referenced, "h3"), std::nullopt);
  // b.md was dropped by the earlier change, so it has to be sent again; a.md naming it once more
  // does not bring it back.
  ASSERT_EQ(put(corpus, "b.md", "Then c.md.\n", DocKind::referenced, "h4"), std::nullopt);
  remove_document(corpus, "a.md");
  EXPECT_EQ(kept(corpus), (std::vector<std::string>{"AGENTS.md@0"}));
  EXPECT_EQ(corpus.units.size(), 1u);

  // A refused refresh removes the old document and what hung on it.
  ASSERT_EQ(put(corpus, "a.md", "Then b.md.\n", DocKind::referenced, "h5"), std::nullopt);
  ASSERT_EQ(put(corpus, "b.md", "Then c.md.\n", DocKind::referenced, "h6"), std::nullopt);
  // The lower limit is applied to the file being put, not to those already held: AGENTS.md has 11
  // bytes and stays, while the 17-byte a.md is refused and b.md goes with it.
  corpus.max_file_bytes = 5;
  EXPECT_EQ(put(corpus, "a.md", "Then b.md again.\n", DocKind::referenced, "h7"), NotKeptReason::over_size);
  EXPECT_EQ(kept(corpus), (std::vector<std::string>{"AGENTS.md@0"}));
  EXPECT_EQ(corpus.units.size(), 1u);
}

TEST(InjectCorpus, UnloadedRootFileIsOnlyReferenced) {
  InjectCorpus corpus = make_corpus();
  // The name AGENTS.md earns no place by itself; the kind passed in decides whether a file is a
  // root at depth 0.
  EXPECT_EQ(put(corpus, "AGENTS.md", "Rules.\n"), NotKeptReason::unreachable);
  // ../AGENTS.md is resolved from docs/, which gives the root file a referrer and so depth 1.
  ASSERT_EQ(put(corpus, "docs/AGENTS.md", "See ../AGENTS.md for more.\n", DocKind::nested), std::nullopt);
  ASSERT_EQ(put(corpus, "AGENTS.md", "Rules.\n"), std::nullopt);
  EXPECT_EQ(kept(corpus), (std::vector<std::string>{"AGENTS.md@1", "docs/AGENTS.md@0"}));
}

TEST(InjectCorpus, IncomingReferencesFollowFragments) {
  InjectCorpus corpus = make_corpus();
  const std::string filler =
      " This sentence only pads the paragraph so that the section is long enough to stand as a unit of its own, apart from "
      "every neighbour it has in the guide.";
  // The slugs of "Install steps" and "install_steps" differ only in their separator, so the
  // fragment #install-steps must pick the first. Linux is a subsection of it and shares the
  // reference.
  const std::string guide = "# Install steps\n\nRun the installer." + filler + "\n\n## Linux\n\nUse the package manager." +
                            filler + "\n\n# install_steps\n\nSomething else." + filler + "\n\n# Other\n\nUnrelated." +
                            filler + "\n";
  // The first paragraph carries both the fragment link and a source path. The second has a
  // fragment that matches no heading and must add no reference anywhere.
  ASSERT_EQ(put(corpus, "AGENTS.md",
                "Follow [steps](guide.md#install-steps) for src/app/main.c.\n\n[none](guide.md#nothing)\n",
                DocKind::loaded),
            std::nullopt);
  ASSERT_EQ(put(corpus, "guide.md", guide), std::nullopt);
  std::map<std::string, std::size_t> incoming;
  for (const auto& [id, unit] : corpus.units) {
    if (unit.path != "guide.md") continue;
    // Keyed by the innermost heading, which is distinct for each section of the guide.
    incoming[unit.headings.back()] = unit.incoming.size();
    if (!unit.incoming.empty()) {
      EXPECT_EQ(unit.incoming[0].path, "AGENTS.md");
      EXPECT_EQ(unit.incoming[0].line, 1u);
      EXPECT_EQ(unit.incoming[0].quote, "Follow [steps](guide.md#install-steps) for src/app/main.c.");
      // The guide names no source path, so this pattern comes from the paragraph that links to it.
      EXPECT_EQ(unit.patterns, std::vector<std::string>{"src/app/main.c"});
    }
  }
  EXPECT_EQ(incoming, (std::map<std::string, std::size_t>{
                          {"Install steps", 1}, {"Linux", 1}, {"install_steps", 0}, {"Other", 0}}));
}

TEST(InjectCorpus, SlugsAndPatterns) {
  EXPECT_EQ(anchor_slug("Install steps"), "install-steps");
  EXPECT_EQ(anchor_slug("install_steps"), "install_steps");
  // Punctuation is dropped but each space becomes its own dash: the spaces on both sides of the
  // removed & leave two in a row.
  EXPECT_EQ(anchor_slug("C++ & Rust: 2 ways!"), "c--rust-2-ways");
  EXPECT_EQ(anchor_slug("Über Straße"), "über-straße");

  InjectCorpus corpus = make_corpus();
  ASSERT_EQ(put(corpus, "docs/api/AGENTS.md", "Edit docs/api/x.md and docs/api/x.md only.\n", DocKind::nested),
            std::nullopt);
  const auto& unit = corpus.units.begin()->second;
  EXPECT_TRUE(unit.scoped);
  // The path named twice is listed once, followed by a glob for the folder of the nested document.
  EXPECT_EQ(unit.patterns, (std::vector<std::string>{"docs/api/x.md", "docs/api/**"}));
  // A document referring to itself gets no incoming reference from itself.
  ASSERT_EQ(put(corpus, "docs/api/AGENTS.md", "See AGENTS.md again.\n", DocKind::nested, "h2"), std::nullopt);
  EXPECT_TRUE(corpus.units.begin()->second.incoming.empty());
}

}  // namespace
}  // namespace wendro::inject
