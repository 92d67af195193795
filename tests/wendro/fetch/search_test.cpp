// Page search: the two rankings and their fusion, one passage per section,
// the passage window, and the vectors a page is given.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/wendro/fetch/support.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/fetch/search.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::fetch {
namespace {

using testing::at_cosine;
using testing::KeywordEmbedder;

struct Installed {
  std::shared_ptr<KeywordEmbedder> embedder = std::make_shared<KeywordEmbedder>();
  Installed() { memory::install_shared_embedder(embedder); }
  ~Installed() { memory::install_shared_embedder(nullptr); }
};

// One page whose chunk i holds `contents[i]` and the vector at `cosines[i]`.
Page page_of(const std::vector<std::string>& contents, const std::vector<float>& cosines) {
  Page page;
  page.source = "http://x/doc";
  page.title = "Doc";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    page.chunks.push_back({"Doc\n\n" + contents[i], std::nullopt, {}});
    page.vectors.push_back(at_cosine(cosines[i]));
  }
  return page;
}

std::vector<std::string> texts_of(const std::vector<PagePassage>& passages) {
  std::vector<std::string> out;
  for (const auto& p : passages) out.push_back(p.text);
  return out;
}

TEST(PageSearch, RankingsAndFusion) {
  Installed installed;
  installed.embedder->table = {{"lantern wick", {1, 0, 0}}};
  // The query is "lantern wick"; its vector is (1, 0, 0).
  Page page = page_of({"a wick of a lantern", "only wick here", "Lantern and WICK, low", "near in meaning", "nothing"},
                      {0.70f, 0.50f, 0.40f, 0.90f, 0.10f});
  auto found = search_page_passages({&page}, "lantern wick", 10);
  ASSERT_TRUE(found) << found.error().to_string();
  // 0.70 (in both lists) before 0.90 (by meaning only), then the 0.40 chunk
  // that holds every term; the 0.50 chunk with one term of two is left out.
  EXPECT_EQ(texts_of(*found), (std::vector<std::string>{"a wick of a lantern", "near in meaning", "Lantern and WICK, low"}));
  EXPECT_NEAR((*found)[2].score, 0.40f, 1e-5);

  // A query of short words searches by meaning alone.
  installed.embedder->table = {{"ox", {1, 0, 0}}};
  auto short_words = search_page_passages({&page}, "ox", 10);
  ASSERT_TRUE(short_words);
  EXPECT_EQ(short_words->size(), 2u);

  // The limit is exact.
  std::vector<std::string> many(10, "");
  for (int i = 0; i < 10; ++i) many[i] = "passage number " + std::to_string(i);
  Page ten = page_of(many, std::vector<float>(10, 0.8f));
  auto three = search_page_passages({&ten}, "ox", 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
}

// Chunks far in meaning enter by words only when they hold every term, in
// any case, anywhere in a long text or its headings; a term is never found
// across the join of two pieces.
TEST(PageSearch, TermsAreFoundInAnyCaseAnywhere) {
  Installed installed;
  installed.embedder->table = {{"lantern wick", {1, 0, 0}}};
  const std::string filler = "a long stretch of text that says nothing at all about the matter in hand, ";
  struct Case {
    std::string content;
    std::vector<std::string> headings;
    bool enters;
  };
  const std::vector<Case> cases = {
      {filler + "the LANTERN " + filler + "its Wick", {}, true},
      {filler + "the lanter " + filler + "its wic", {}, false},
      {"Ünïcode " + filler + "LANTERN " + filler + "WICK", {}, true},
      {"Ünïcode " + filler + "ＬＡＮＴＥＲＮ wick", {}, false},
      {filler + "LANTERN WIC\u212A", {}, true},  // the Kelvin sign lower-cases to k
      {filler + "wick", {"Lighting", "The Lantern"}, true},
      {filler + "tern wick", {"Lan"}, false},
  };
  for (const auto& c : cases) {
    Page page;
    page.source = "http://x/doc";
    page.title = "Doc";
    page.chunks.push_back({"Doc\n\n" + c.content, std::nullopt, c.headings});
    page.vectors.push_back(at_cosine(0.1f));
    auto found = search_page_passages({&page}, "lantern wick", 5);
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_EQ(found->size(), c.enters ? 1u : 0u) << c.content;
  }
}

TEST(PageSearch, OnePassagePerSectionAndTheWindow) {
  Installed installed;
  installed.embedder->fallback = {1, 0, 0};
  std::string section;
  for (int i = 0; i < 600; ++i) section += "word" + std::to_string(i) + " ";
  Page page;
  page.source = "s";
  page.title = "T";
  page.chunks = {{"T\n\n" + section.substr(0, 1000), "T\n\n" + section, {}},
                 {"T\n\n" + section.substr(2000, 1000), "T\n\n" + section, {}}};
  page.vectors = {at_cosine(0.8f), at_cosine(0.9f)};
  auto found = search_page_passages({&page}, "zz", 5);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const std::string& text = (*found)[0].text;
  EXPECT_TRUE(text.starts_with("...")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("..."));
  EXPECT_LE(utf8::count_scalars(text), 1506u);
  EXPECT_NE(text.find(section.substr(2000, 1000).substr(5, 900)), std::string::npos);
}

TEST(PageSearch, PassageText) {
  const std::string whole(1500, 'a');
  EXPECT_EQ(passage_text("T\n\n" + whole, "T\n\n" + whole.substr(0, 10)), whole);
  std::string long_body;
  for (int i = 0; i < 300; ++i) long_body += "abcd ";  // 1,500 characters
  long_body += "z";
  // Near the start: no leading marker, a trailing one.
  const std::string near_start = passage_text("T\n\n" + long_body, "T\n\nabcd abcd");
  EXPECT_FALSE(near_start.starts_with("..."));
  EXPECT_TRUE(near_start.ends_with("abcd..."));
  // The chunk's body not found in the section: its own body, truncated.
  EXPECT_EQ(passage_text("T\n\n" + long_body, "T\n\n" + std::string(1600, 'q')), std::string(1500, 'q') + "...");
}

TEST(PageVectors, EnsureEmbedsSavesAndRefuses) {
  testing::DataFolder data;
  Installed installed;
  Page page = page_of({"one", "two"}, {0.1f, 0.2f});
  page.vectors.pop_back();
  page.embedding = std::string(memory::kEmbeddingModelRevision);
  ASSERT_TRUE(ensure_page_vectors(page));
  EXPECT_EQ(page.vectors.size(), 2u);
  EXPECT_EQ(installed.embedder->calls, 1u);
  auto folder = pages_dir();
  auto saved = load_page(*folder, page.source);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->vectors, page.vectors);
  EXPECT_EQ(saved->embedding, memory::kEmbeddingModelRevision);
  // Current vectors: nothing is embedded again.
  ASSERT_TRUE(ensure_page_vectors(page));
  EXPECT_EQ(installed.embedder->calls, 1u);

  // A vector that is not finite is never stored; the page stays as it was.
  Page fresh = page_of({"nan here"}, {0.1f});
  fresh.source = "http://x/nan";
  fresh.vectors.clear();
  installed.embedder->table = {{"nan", {std::numeric_limits<float>::quiet_NaN(), 0, 0}}};
  EXPECT_FALSE(ensure_page_vectors(fresh));
  EXPECT_TRUE(fresh.vectors.empty());
  EXPECT_TRUE(fresh.embedding.empty());
  EXPECT_FALSE(load_page(*folder, fresh.source));

  // Fewer vectors than pieces fail instead of leaving a chunk without one.
  installed.embedder->table.clear();
  installed.embedder->short_by = 1;
  EXPECT_FALSE(ensure_page_vectors(fresh));
  EXPECT_TRUE(fresh.embedding.empty());

  // No embedder: the search and the vectors fail with its error.
  memory::install_shared_embedder(nullptr);
  EXPECT_FALSE(ensure_page_vectors(fresh));
  EXPECT_FALSE(search_page_passages({&page}, "query", 1));
}

TEST(PageVectors, BlankTextsGetZeroVectors) {
  Installed installed;
  auto vectors = embed_chunk_texts({"  ", "text"});
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 2u);
  EXPECT_EQ((*vectors)[0], std::vector<float>(memory::kEmbeddingDimension, 0.0f));
  EXPECT_EQ((*vectors)[1], installed.embedder->fallback);
}

}  // namespace
}  // namespace wendro::fetch
