/*
 * Checks token counting, cost lookup, provider creation and instruction prefixes by calling free
 * functions on literal input. The tests share no state and can run in any order. Token counts are
 * compared exactly because a cost is worked out from such a count.
 */
#include "lumolib/embedding/embedding.hpp"

#include <gtest/gtest.h>

#include "lumolib/embedding/provider.hpp"

namespace lumolib::embedding {
namespace {

TEST(EmbeddingTokens, CountsCl100kWithSpecialTokensAllowed) {
  EXPECT_EQ(count_embedding_tokens(""), 0u);
  EXPECT_EQ(count_embedding_tokens("<|endoftext|>"), 1u);
  EXPECT_EQ(count_embedding_tokens("hello world"), 2u);
  // A special token inside a text is one token; the stretches around it are ordinary text.
  EXPECT_EQ(count_embedding_tokens("hello<|endoftext|>world"), 3u);
  EXPECT_EQ(count_embedding_tokens("<|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>"), 4u);
  // Something that only looks like one is ordinary text.
  EXPECT_GT(count_embedding_tokens("<|endoftext"), 1u);
  EXPECT_EQ(total_embedding_tokens({}), 0u);
  // The total is the sum of the single counts, here 2 + 1 + 0, so an empty text adds nothing.
  EXPECT_EQ(total_embedding_tokens({"hello world", "<|endoftext|>", ""}), 3u);
}

TEST(EmbeddingCost, PricesListedModelsOnly) {
  // A model name is matched whole, after trimming blanks and ignoring case, so a shortened or
  // suffixed name has no price. Prices are per million tokens: 500'000 tokens at 0.15 give 0.075.
  // An unknown price is nullopt, which is distinct from the 0.0 that zero tokens cost.
  struct Case {
    const char* model;
    std::uint64_t tokens;
    std::optional<double> cost;
  } cases[] = {
      {"text-embedding-3-large", 1'000'000, 0.13},
      {"text-embedding-3-large", 0, 0.0},
      {"TEXT-EMBEDDING-3-SMALL", 1'000'000, 0.02},
      {"  text-embedding-3-small \t", 2'000'000, 0.04},
      {"voyage-4", 1'000'000, 0.06},
      {"voyage-4-large", 1'000'000, 0.12},
      {"gemini-embedding-001", 500'000, 0.075},
      {"jina-clip-v2", 1'000'000, std::nullopt},
      {"voyage-4-lar", 1'000'000, std::nullopt},
      {"text-embedding-3-small-v2", 1'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    auto cost = embedding_cost(c.model, c.tokens);
    // Ends the test on a mismatch, so the dereference of cost below is reached only when it holds
    // a value.
    ASSERT_EQ(cost.has_value(), c.cost.has_value()) << c.model;
    if (c.cost) {
      EXPECT_NEAR(*cost, *c.cost, 1e-12) << c.model;
    }
  }
}

TEST(EmbeddingFactory, TheCatalogEngineIsRefusedClearly) {
  auto catalog = create_embedding_provider(EmbeddingProviderKind::CatalogEngine, "anything");
  ASSERT_FALSE(catalog);
  EXPECT_NE(catalog.error().to_string().find("not compiled into this program"), std::string::npos);
}

TEST(EmbeddingInputPrefix, PutsTheInstructionInFront) {
  EXPECT_EQ(apply_input_prefix(EmbeddingInputType::Query, ""),
            "Represent the query for retrieving supporting documents: ");
  // Both lengths include the space after the colon. Nothing is trimmed at the join, so the text "
  // x" below ends up behind two spaces.
  EXPECT_EQ(kQueryInstruction.size(), 57u);
  EXPECT_EQ(kDocumentInstruction.size(), 38u);
  EXPECT_EQ(apply_input_prefix(EmbeddingInputType::Document, " x"), "Represent the document for retrieval:  x");
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end at
  // "a". With type None, such bytes, valid UTF-8 or not, must come back unchanged.
  std::string raw("a\0b\xff", 4);
  EXPECT_EQ(apply_input_prefix(EmbeddingInputType::None, raw), raw);
  // No de-duplication: a text that starts with the instruction gets it twice.
  EXPECT_EQ(apply_input_prefix(EmbeddingInputType::Document, "Represent the document for retrieval: y"),
            "Represent the document for retrieval: Represent the document for retrieval: y");
  EXPECT_TRUE(apply_input_prefixes({}, EmbeddingInputType::Query).empty());
  EXPECT_EQ(apply_input_prefixes({"b", "a"}, EmbeddingInputType::Document),
            (std::vector<std::string>{"Represent the document for retrieval: b",
                                      "Represent the document for retrieval: a"}));
}

}  // namespace
}  // namespace lumolib::embedding
