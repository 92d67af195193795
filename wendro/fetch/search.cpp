// Page search over stored chunk vectors and the query's terms.
#include "wendro/fetch/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "wendro/core/utf8.hpp"
#include "wendro/fetch/chunker.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/embedding_model.hpp"
#include "wendro/memory/ranking.hpp"

namespace wendro::fetch {

namespace {

constexpr std::size_t kPieceTokens = 256;
constexpr std::size_t kBatch = 64;

struct Candidate {
  std::size_t page;
  std::size_t chunk;
};

std::size_t char_offset(std::string_view text, std::size_t byte_offset) {
  return utf8::count_scalars(text.substr(0, byte_offset));
}

std::string_view char_slice(std::string_view text, std::size_t start, std::size_t count) {
  std::string_view rest = text.substr(utf8::first_scalars(text, start).size());
  return utf8::first_scalars(rest, count);
}

// Cosine similarity of the query (its squared length given) and a chunk
// vector: 0 for vectors of different lengths, empty ones or a zero length.
// Eight running sums let the compiler keep the loop in vector registers.
float chunk_cosine(const std::vector<float>& query, float query_square, const std::vector<float>& vector) {
  const std::size_t n = query.size();
  if (n != vector.size() || n == 0) return 0.0f;
  float dot[8] = {};
  float square[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      dot[k] += query[i + k] * vector[i + k];
      square[k] += vector[i + k] * vector[i + k];
    }
  }
  float d = 0.0f, q = 0.0f;
  for (std::size_t k = 0; k < 8; ++k) {
    d += dot[k];
    q += square[k];
  }
  for (; i < n; ++i) {
    d += query[i] * vector[i];
    q += vector[i] * vector[i];
  }
  const float product = std::sqrt(query_square) * std::sqrt(q);
  if (product == 0.0f) return 0.0f;
  return d / product;
}

// Appends the text lower-cased: ASCII text eight bytes at a time, anything
// else with Unicode lower-casing.
void append_lower_fast(std::string& out, std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  std::uint64_t any_high = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    any_high |= word;
  }
  for (; i < text.size(); ++i) any_high |= static_cast<unsigned char>(text[i]);
  if (any_high & kHigh) {
    memory::append_lower(out, text);
    return;
  }
  const std::size_t at = out.size();
  out.append(text);
  char* data = out.data() + at;
  i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    // High bit of each byte: at least 'A' and not above 'Z'.
    const std::uint64_t at_least_a = word + kOnes * (0x80 - 'A');
    const std::uint64_t above_z = word + kOnes * (0x7F - 'Z');
    word |= ((at_least_a & ~above_z) & kHigh) >> 2;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'A' && c <= 'Z') data[i] = static_cast<char>(c | 0x20);
  }
}

}  // namespace

Result<std::vector<std::vector<float>>> embed_chunk_texts(const std::vector<std::string>& texts) {
  auto embedder = memory::get_shared_embedder();
  if (!embedder) return fail(embedder.error());
  std::vector<std::string> pieces;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    for (auto& piece : (*embedder)->split_for_embedding(texts[i], kPieceTokens)) {
      pieces.push_back(std::move(piece));
      owner.push_back(i);
    }
  }
  std::vector<std::vector<float>> vectors;
  vectors.reserve(pieces.size());
  for (std::size_t at = 0; at < pieces.size(); at += kBatch) {
    const std::size_t end = std::min(at + kBatch, pieces.size());
    std::vector<std::string> batch(std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(at)),
                                   std::make_move_iterator(pieces.begin() + static_cast<std::ptrdiff_t>(end)));
    auto got = (*embedder)->embed_texts_transient(batch);
    if (!got) return fail(got.error());
    // A batch short of vectors would leave texts without one.
    if (got->size() < batch.size())
      return fail(fmt::format("the embedding model returned {} vectors for {} pieces", got->size(), batch.size()));
    for (std::size_t i = 0; i < batch.size(); ++i) vectors.push_back(std::move((*got)[i]));
  }
  std::vector<std::vector<std::vector<float>>> groups(texts.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) groups[owner[i]].push_back(std::move(vectors[i]));
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  for (auto& group : groups) {
    if (group.empty()) {
      out.emplace_back(memory::kEmbeddingDimension, 0.0f);
    } else {
      out.push_back(memory::merge_piece_vectors(group));
    }
  }
  return out;
}

Status ensure_page_vectors(Page& page) {
  auto folder = pages_dir();
  if (!folder) return fail(folder.error());
  if (page.embedding == memory::kEmbeddingModelRevision && page.vectors.size() == page.chunks.size()) return {};
  std::vector<std::string> texts;
  texts.reserve(page.chunks.size());
  for (const auto& chunk : page.chunks) texts.push_back(chunk.content);
  auto vectors = embed_chunk_texts(texts);
  if (!vectors) return fail(vectors.error());
  if (vectors->size() != page.chunks.size())
    return fail(fmt::format("the embedding model returned {} vectors for {} chunks", vectors->size(),
                            page.chunks.size()));
  // A value that is not finite would make the stored page unreadable.
  for (const auto& vector : *vectors)
    for (float value : vector)
      if (!std::isfinite(value)) return fail("the embedding model returned a vector with a value that is not finite");
  page.vectors = std::move(*vectors);
  page.embedding = std::string(memory::kEmbeddingModelRevision);
  save_page(*folder, page);
  return {};
}

std::string passage_text(std::string_view passage_source, std::string_view chunk_content) {
  const std::string_view body = chunk_body(passage_source);
  const std::string_view inner = chunk_body(chunk_content);
  const std::size_t body_chars = utf8::count_scalars(body);
  if (body_chars <= kPassageWindow) return std::string(body);
  const std::size_t found = body.find(inner);
  if (found == std::string_view::npos) return memory::truncate_chars(inner, kPassageWindow);
  const std::size_t m = char_offset(body, found);
  const std::size_t inner_chars = utf8::count_scalars(inner);
  const std::size_t slack = inner_chars > kPassageWindow ? 0 : kPassageWindow - inner_chars;
  const std::size_t half = slack / 2;
  std::size_t start = m > half ? m - half : 0;
  start = std::min(start, body_chars - kPassageWindow);
  std::string_view window = char_slice(body, start, kPassageWindow);
  std::string prefix;
  std::string suffix;
  if (start > 0) {
    prefix = "...";
    std::size_t at = 0;
    while (at < window.size()) {
      const auto d = utf8::decode(window, at);
      at += d.length;
      if (utf8::is_space(d.scalar)) {
        window.remove_prefix(at);
        break;
      }
    }
  }
  if (start + kPassageWindow < body_chars) {
    suffix = "...";
    // The last white-space character and everything after it go.
    std::size_t at = 0;
    std::optional<std::size_t> last_space;
    while (at < window.size()) {
      const auto d = utf8::decode(window, at);
      if (utf8::is_space(d.scalar)) last_space = at;
      at += d.length;
    }
    if (last_space) window = window.substr(0, *last_space);
  }
  return prefix + std::string(utf8::trim_space(window)) + suffix;
}

Result<std::vector<PagePassage>> search_page_passages(const std::vector<const Page*>& pages, std::string_view query,
                                                      std::size_t limit) {
  auto embedded = embed_chunk_texts({std::string(query)});
  if (!embedded) return fail(embedded.error());
  if (embedded->empty()) return fail("the embedding model returned no vector for the query");
  const std::vector<float>& query_vector = embedded->back();

  float query_square = 0.0f;
  for (float x : query_vector) query_square += x * x;
  std::size_t total = 0;
  for (const Page* page : pages) total += std::min(page->chunks.size(), page->vectors.size());
  std::vector<Candidate> candidates;
  std::vector<float> scores;
  candidates.reserve(total);
  scores.reserve(total);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const Page& page = *pages[p];
    const std::size_t usable = std::min(page.chunks.size(), page.vectors.size());
    for (std::size_t c = 0; c < usable; ++c) {
      candidates.push_back({p, c});
      scores.push_back(chunk_cosine(query_vector, query_square, page.vectors[c]));
    }
  }

  memory::Ranking semantic{{}, 1.0f};
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (scores[i] >= kSemanticThreshold) semantic.items.push_back(i);
  std::stable_sort(semantic.items.begin(), semantic.items.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  const std::vector<std::string> terms = memory::collect_distinct_terms(query);
  memory::Ranking keyword{{}, 0.25f};
  if (!terms.empty()) {
    std::vector<std::size_t> counts(candidates.size(), 0);
    std::string haystack;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Chunk& chunk = pages[candidates[i].page]->chunks[candidates[i].chunk];
      haystack.clear();
      for (const auto& heading : chunk.section_path) {
        append_lower_fast(haystack, heading);
        haystack += ' ';
      }
      // Headings joined by single spaces, then one space, then the content.
      if (!chunk.section_path.empty()) haystack.pop_back();
      haystack += ' ';
      append_lower_fast(haystack, chunk.content);
      // Below the threshold only a chunk holding every term enters, so the
      // count can stop at the first term it lacks.
      const bool semantic_hit = scores[i] >= kSemanticThreshold;
      std::size_t count = 0;
      for (const auto& term : terms) {
        if (::memmem(haystack.data(), haystack.size(), term.data(), term.size()) != nullptr) {
          ++count;
        } else if (!semantic_hit) {
          break;
        }
      }
      if (count >= 1 && (count == terms.size() || scores[i] >= kSemanticThreshold)) {
        counts[i] = count;
        keyword.items.push_back(i);
      }
    }
    std::stable_sort(keyword.items.begin(), keyword.items.end(),
                     [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
  }

  const auto fused = memory::fuse_rankings(candidates.size(), {semantic, keyword});
  std::vector<PagePassage> out;
  std::unordered_set<std::string> taken;
  for (const auto& [fused_score, item] : fused) {
    if (out.size() >= limit) break;
    const Candidate& candidate = candidates[item];
    const Page& page = *pages[candidate.page];
    const Chunk& chunk = page.chunks[candidate.chunk];
    const std::string& passage_source = chunk.parent_content ? *chunk.parent_content : chunk.content;
    std::string key = std::to_string(candidate.page);
    key += '\0';
    key += passage_source;
    if (!taken.insert(std::move(key)).second) continue;
    PagePassage passage;
    passage.source = page.source;
    passage.title = page.title;
    passage.section_path = chunk.section_path;
    passage.score = scores[item];
    passage.text = passage_text(passage_source, chunk.content);
    out.push_back(std::move(passage));
  }
  return out;
}

}  // namespace wendro::fetch
