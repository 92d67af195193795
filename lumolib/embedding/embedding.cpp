/*
 * Counts tokens, looks up prices and puts instructions before texts for the embedding code.
 * Counting cuts a text at the special tokens and gives the stretches between them to one shared
 * tokenizer, while the price comes from a fixed table searched from its start. The functions
 * change no shared state of their own, and only a tokenizer that cannot be loaded stops them, by
 * ending the process.
 */
#include "lumolib/embedding/embedding.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "wendro/tokens/cl100k.hpp"
#include "wendro/tokens/token_counter.hpp"
#include "wendro/core/ascii.hpp"

namespace lumolib::embedding {
namespace {

// The five special tokens of cl100k_base.
constexpr std::array<std::string_view, 5> kSpecialTokens = {
    "<|endoftext|>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>", "<|endofprompt|>"};

// Callers get a reference and need no error path, because a missing tokenizer aborts here with a
// message.
const wendro::tokens::Cl100k& embedding_tokenizer() {
  const auto* tokenizer = wendro::tokens::shared_tokenizer();
  if (!tokenizer) {
    std::fputs("Failed to load cl100k_base tokenizer\n", stderr);
    std::abort();
  }
  return *tokenizer;
}

struct PriceRow {
  std::string_view model;
  double usd_per_million;
};

// Prices are in US dollars per million input tokens. Names are compared whole, so "voyage-4"
// cannot match the row of "voyage-4-large" and the order of the rows does not matter.
constexpr std::array<PriceRow, 29> embedding_price_table = {{
    {"voyage-4-large", 0.12},
    {"voyage-4", 0.06},
    {"voyage-4-lite", 0.02},
    {"voyage-3-large", 0.18},
    {"voyage-3.5", 0.06},
    {"voyage-3.5-lite", 0.02},
    {"voyage-code-4", 0.12},
    {"voyage-code-3", 0.18},
    {"voyage-code-2", 0.12},
    {"voyage-context-4", 0.12},
    {"voyage-context-3", 0.18},
    {"voyage-finance-2", 0.12},
    {"voyage-law-2", 0.12},
    {"voyage-2", 0.10},
    {"text-embedding-3-small", 0.02},
    {"text-embedding-3-large", 0.13},
    {"text-embedding-ada-002", 0.10},
    {"jina-embeddings-v5-omni-small", 0.05},
    {"jina-embeddings-v5-omni-nano", 0.02},
    {"jina-embeddings-v5-text-small", 0.05},
    {"jina-embeddings-v5-text-nano", 0.02},
    {"jina-embeddings-v3", 0.05},
    {"jina-embeddings-v4", 0.05},
    {"jina-embeddings-v2-base-code", 0.05},
    {"jina-embeddings-v2-base-en", 0.05},
    {"jina-code-embeddings-1.5b", 0.05},
    {"jina-code-embeddings-0.5b", 0.05},
    {"gemini-embedding-2", 0.20},
    {"gemini-embedding-001", 0.15},
}};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Example: in "a<|endoftext|>b" the marker is found at 1 and is 13 bytes long. The "a" is counted,
// the marker adds 1, start and at move to 14, and the "b" is counted after the loop.
std::uint64_t count_embedding_tokens(std::string_view text) {
  const auto& tokenizer = embedding_tokenizer();
  std::uint64_t count = 0;
  size_t start = 0;  // start of the ordinary stretch not counted yet
  size_t at = 0;
  while (at < text.size()) {
    size_t found = text.find("<|", at);
    if (found == std::string_view::npos) break;
    size_t matched = 0;
    // No special token is the beginning of another, so at most one of them matches here.
    for (auto special : kSpecialTokens)
      if (text.substr(found, special.size()) == special) matched = special.size();
    if (matched == 0) {
      // Only the search moves on. start stays, so a "<|" that opens no special token remains part
      // of the ordinary stretch and is counted with it.
      at = found + 1;
      continue;
    }
    // The stretch is counted apart from the marker, so no token can span the two. Two markers side
    // by side leave nothing between them to count.
    if (found > start) count += tokenizer.count(text.substr(start, found - start));
    count += 1;
    start = at = found + matched;
  }
  if (start < text.size()) count += tokenizer.count(text.substr(start));
  return count;
}

std::uint64_t total_embedding_tokens(const std::vector<std::string>& texts) {
  std::uint64_t total = 0;
  for (const auto& text : texts) total += count_embedding_tokens(text);
  return total;
}

// Example: 500,000 tokens of " Voyage-4 " cost 0.5 * 0.06 = 0.03 dollars. An unlisted model gives
// no value, which callers can tell from a price of zero.
std::optional<double> embedding_cost(std::string_view model, std::uint64_t tokens) {
  while (!model.empty() && is_white(model.front())) model.remove_prefix(1);
  while (!model.empty() && is_white(model.back())) model.remove_suffix(1);
  for (const auto& row : embedding_price_table)
    if (wendro::ascii::iequals(row.model, model))
      return static_cast<double>(tokens) / 1'000'000.0 * row.usd_per_million;
  return std::nullopt;
}

std::string apply_input_prefix(EmbeddingInputType type, std::string_view text) {
  std::string out;
  switch (type) {
    case EmbeddingInputType::None:
      break;
    case EmbeddingInputType::Query:
      out.append(kQueryInstruction);
      break;
    case EmbeddingInputType::Document:
      out.append(kDocumentInstruction);
      break;
  }
  out.append(text);
  return out;
}

// Takes the list by value and rewrites it in place, so the result has the same length and order.
std::vector<std::string> apply_input_prefixes(std::vector<std::string> texts, EmbeddingInputType type) {
  for (auto& text : texts) text = apply_input_prefix(type, text);
  return texts;
}

}  // namespace lumolib::embedding
