#pragma once
// The embedding layer's shared helpers: token counts (cl100k_base, for every
// provider, local ones included), the price list of embedding models, and the
// instruction prefixes for query and document inputs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumolib::embedding {

// The number of cl100k_base tokens of `text`, with the encoding's five special
// tokens allowed: "<|endoftext|>" inside the text counts as one token. Never
// fails; an empty text counts 0. The encoder is built once per process.
std::uint64_t count_embedding_tokens(std::string_view text);
// The sum of count_embedding_tokens over the texts; 0 for none.
std::uint64_t total_embedding_tokens(const std::vector<std::string>& texts);

// The price in US dollars of `tokens` input tokens of `model` (trimmed, ASCII
// case ignored), or none when the model has no listed price.
std::optional<double> embedding_cost(std::string_view model, std::uint64_t tokens);

enum class EmbeddingInputType : std::uint8_t { None, Query, Document };

inline constexpr std::string_view kQueryInstruction =
    "Represent the query for retrieving supporting documents: ";
inline constexpr std::string_view kDocumentInstruction = "Represent the document for retrieval: ";

// The input type's instruction followed directly by the text (unchanged for None).
std::string apply_input_prefix(EmbeddingInputType type, std::string_view text);
std::vector<std::string> apply_input_prefixes(std::vector<std::string> texts, EmbeddingInputType type);

}  // namespace lumolib::embedding
