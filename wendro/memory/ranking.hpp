#pragma once
// Text and ranking helpers shared by lesson retrieval and the document search:
// Unicode classes and lower-casing, search terms, rank fusion, vectors.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro::memory {

// Unicode letters and numbers.
bool is_alnum(char32_t c);
// The text lower-cased character by character (Unicode simple lower case).
std::string lower_text(std::string_view text);
// Appends the text lower-cased to `out`.
void append_lower(std::string& out, std::string_view text);

// The texts joined with `separator` between them.
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);

// The pieces of the text between characters that are neither letters nor
// digits (nor `_`, when `underscore` is set), empty ones left out.
std::vector<std::string> split_word_pieces(std::string_view text, bool underscore);

// The text when it has at most `count` characters, else its first `count`
// characters and "...".
std::string truncate_chars(std::string_view text, std::size_t count);

// The distinct lower-cased words of three or more characters, split at every
// character that is neither a letter, a digit nor `_`; sorted.
std::vector<std::string> collect_distinct_terms(std::string_view text);

struct Ranking {
  std::vector<std::size_t> items;  // best first
  float weight = 1.0f;
};
// Reciprocal rank fusion over `count` items: each gains weight / (place + 61)
// from each ranking. The items with a positive sum, best first; ties by index.
std::vector<std::pair<float, std::size_t>> fuse_rankings(std::size_t count, const std::vector<Ranking>& rankings);

// One vector as it is; several summed and scaled to unit length.
std::vector<float> merge_piece_vectors(const std::vector<std::vector<float>>& vectors);

// Dot product over the product of the lengths; 0 for vectors of different
// lengths, empty ones, or a zero length.
float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace wendro::memory
