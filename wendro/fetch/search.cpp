// Page search over stored chunk vectors and the query's terms.
#include "wendro/fetch/search.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wendro/core/ascii.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/fetch/chunker.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/embedding_model.hpp"
#include "wendro/memory/ranking.hpp"

namespace wendro::fetch {

namespace {

constexpr std::size_t kPieceTokens = 256;
constexpr std::size_t kBatch = 64;

std::size_t char_offset(std::string_view text, std::size_t byte_offset) {
  return utf8::count_scalars(text.substr(0, byte_offset));
}

std::string_view char_slice(std::string_view text, std::size_t start, std::size_t count) {
  std::string_view rest = text.substr(utf8::first_scalars(text, start).size());
  return utf8::first_scalars(rest, count);
}

// Four floats, added and multiplied lane by lane.
using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* at) {
  Lanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

// Cosine similarity of the query (its squared length given) and a chunk
// vector (its squared length given): 0 for vectors of different lengths,
// empty ones or a zero length. Eight running sums, held in vector registers.
float chunk_cosine(std::span<const float> query, float query_square, std::span<const float> vector,
                   float vector_square) {
  const std::size_t n = query.size();
  if (n != vector.size() || n == 0) return 0.0f;
  Lanes dot_low{}, dot_high{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    dot_low += load_lanes(query.data() + i) * load_lanes(vector.data() + i);
    dot_high += load_lanes(query.data() + i + 4) * load_lanes(vector.data() + i + 4);
  }
  float d = 0.0f;
  for (int k = 0; k < 4; ++k) d += dot_low[k];
  for (int k = 0; k < 4; ++k) d += dot_high[k];
  for (; i < n; ++i) d += query[i] * vector[i];
  const float product = std::sqrt(query_square) * std::sqrt(vector_square);
  if (product == 0.0f) return 0.0f;
  return d / product;
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i any_high = _mm_setzero_si128();
  for (; i + 16 <= text.size(); i += 16)
    any_high = _mm_or_si128(any_high, _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
  if (_mm_movemask_epi8(any_high) != 0) return false;
#endif
  unsigned char rest = 0;
  for (; i < text.size(); ++i) rest |= static_cast<unsigned char>(text[i]);
  return rest < 0x80;
}

// Whether the ASCII text, lower-cased, holds the term at `at`.
bool matches_at(std::string_view text, std::size_t at, std::string_view term) {
  for (std::size_t k = 0; k < term.size(); ++k)
    if (wendro::ascii::lower(text[at + k]) != term[k]) return false;
  return true;
}

#if defined(__x86_64__)
// Where a sift of the text for a term stopped: the next start to try, whether
// a byte above 0x7F was read before it, and whether the term was found.
struct Sift {
  std::size_t at = 0;
  bool high = false;
  bool found = false;
};

// The sift below, thirty-two starts at a time, on processors with AVX2.
__attribute__((target("avx2"))) void sift_avx2(std::string_view text, std::string_view term, Sift& sift) {
  const std::size_t m = term.size();
  const __m256i bit = _mm256_set1_epi8(0x20);
  const __m256i first = _mm256_set1_epi8(static_cast<char>(term.front() | 0x20));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(term.back() | 0x20));
  __m256i read = _mm256_setzero_si256();
  std::size_t at = sift.at;
  for (; at + (m - 1) + 32 <= text.size(); at += 32) {
    const __m256i head_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at));
    const __m256i tail_bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + at + m - 1));
    read = _mm256_or_si256(read, _mm256_or_si256(head_bytes, tail_bytes));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(head_bytes, bit), first),
                         _mm256_cmpeq_epi8(_mm256_or_si256(tail_bytes, bit), last))));
    while (mask != 0) {
      const auto start = static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(text, at + start, term)) {
        sift.found = true;
        return;
      }
      mask &= mask - 1;
    }
  }
  sift.at = at;
  sift.high = _mm256_movemask_epi8(read) != 0;
}

// Clears every vector register after the AVX2 sift, so that the SSE code
// that runs next keeps its speed (the compiler's vzeroupper alone was seen
// to leave it at about half). The registers are the caller's to lose.
__attribute__((target("avx2"), noinline)) void clear_vector_registers() { _mm256_zeroall(); }

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Whether the ASCII text, lower-cased, holds the (non-empty) term, read in
// place. Sixteen starts at a time are sifted on the term's first and last
// bytes with bit 0x20 set on both sides (which keeps every start where the
// lower-cased text matches those bytes), and the starts that pass are
// compared whole. When `high` is given and the term is not found, it tells
// whether any byte of the text (all of which were read) is above 0x7F.
bool ascii_text_holds(std::string_view text, std::string_view term, bool* high) {
  const std::size_t m = term.size();
  if (m > text.size()) {
    if (high != nullptr) *high = !is_ascii(text);
    return false;
  }
  std::size_t at = 0;
  unsigned char seen = 0;
#if defined(__x86_64__)
  if (kHasAvx2) {
    Sift sift;
    sift_avx2(text, term, sift);
    clear_vector_registers();
    if (sift.found) return true;
    at = sift.at;
    if (sift.high) seen = 0x80;
  }
#endif
#if defined(__SSE2__)
  const __m128i bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(term.front() | 0x20));
  const __m128i last = _mm_set1_epi8(static_cast<char>(term.back() | 0x20));
  __m128i read = _mm_setzero_si128();
  for (; at + (m - 1) + 16 <= text.size(); at += 16) {
    const __m128i head_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i tail_bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at + m - 1));
    read = _mm_or_si128(read, _mm_or_si128(head_bytes, tail_bytes));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(_mm_or_si128(head_bytes, bit), first), _mm_cmpeq_epi8(_mm_or_si128(tail_bytes, bit), last))));
    while (mask != 0) {
      const auto start = static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(text, at + start, term)) return true;
      mask &= mask - 1;
    }
  }
  if (_mm_movemask_epi8(read) != 0) seen |= 0x80;
#endif
  for (std::size_t k = at; k < text.size(); ++k) seen |= static_cast<unsigned char>(text[k]);
  for (; at + m <= text.size(); ++at)
    if (matches_at(text, at, term)) return true;
  if (high != nullptr) *high = seen >= 0x80;
  return false;
}

// One piece of a chunk's searched text (a heading, or the content) and a way
// to ask whether its lower-cased form holds a term. ASCII text is searched in
// place (the first search also finds out whether it is ASCII); other text is
// lower-cased once, on the first question.
class SearchedPiece {
 public:
  explicit SearchedPiece(std::string_view text) : text_(text) {}
  bool holds(std::string_view term) {
    if (form_ == Form::Ascii) return ascii_text_holds(text_, term, nullptr);
    if (form_ == Form::Unknown) {
      bool high = false;
      const bool found = ascii_text_holds(text_, term, &high);
      if (found ? is_ascii(text_) : !high) {
        form_ = Form::Ascii;
        return found;
      }
      form_ = Form::Other;
      memory::append_lower(lower_, text_);
    }
    return ::memmem(lower_.data(), lower_.size(), term.data(), term.size()) != nullptr;
  }

 private:
  enum class Form : unsigned char { Unknown, Ascii, Other };
  std::string_view text_;
  Form form_ = Form::Unknown;
  std::string lower_;
};

// The number of query terms the chunk holds when it enters the ranking by
// words, else 0. `pieces` is scratch space kept between calls.
std::size_t chunk_term_count(const Chunk& chunk, const std::vector<std::string>& terms, bool semantic_hit,
                             std::vector<SearchedPiece>& pieces) {
  // The searched text is the headings and the content, each lower-cased,
  // joined by single spaces; a term never holds a space, so it is found in
  // that text exactly when it is found in one of its pieces.
  pieces.clear();
  for (const auto& heading : chunk.section_path) pieces.emplace_back(heading);
  pieces.emplace_back(chunk.content);
  // Below the threshold only a chunk holding every term enters, so the
  // count can stop at the first term it lacks.
  std::size_t count = 0;
  for (const auto& term : terms) {
    bool found = false;
    for (auto& piece : pieces)
      if ((found = piece.holds(term))) break;
    if (found) {
      ++count;
    } else if (!semantic_hit) {
      return 0;
    }
  }
  return count >= 1 && (count == terms.size() || semantic_hit) ? count : 0;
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
  auto folder = open_pages_dir();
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
  page.vectors = ChunkVectors(*vectors);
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
  // The chunks are numbered across the pages in order; page p's usable
  // chunks (those with a vector) are firsts[p] up to firsts[p + 1].
  std::vector<std::size_t> firsts{0};
  for (const Page* page : pages) firsts.push_back(firsts.back() + std::min(page->chunks.size(), page->vectors.size()));
  const std::size_t total = firsts.back();
  auto usable = [&](std::size_t p) { return firsts[p + 1] - firsts[p]; };

  std::vector<float> scores;
  scores.reserve(total);
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const ChunkVectors& vectors = pages[p]->vectors;
    for (std::size_t c = 0; c < usable(p); ++c)
      scores.push_back(chunk_cosine(query_vector, query_square, vectors[c], vectors.square(c)));
  }

  memory::Ranking semantic{{}, 1.0f};
  for (std::size_t i = 0; i < total; ++i)
    if (scores[i] >= kSemanticThreshold) semantic.items.push_back(i);
  std::stable_sort(semantic.items.begin(), semantic.items.end(),
                   [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });

  const std::vector<std::string> terms = memory::collect_distinct_terms(query);
  memory::Ranking keyword{{}, 0.25f};
  if (!terms.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> held;  // chunk number, terms held
    std::vector<SearchedPiece> pieces;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      const std::vector<Chunk>& chunks = pages[p]->chunks;
      for (std::size_t c = 0; c < usable(p); ++c) {
        // The next chunk's content is asked for now, so that it is in the
        // cache by the time this one is done.
        if (c + 1 < usable(p)) {
          const std::string& next = chunks[c + 1].content;
          for (std::size_t line = 0; line < next.size(); line += 64) __builtin_prefetch(next.data() + line);
        }
        const std::size_t i = firsts[p] + c;
        const std::size_t count = chunk_term_count(chunks[c], terms, scores[i] >= kSemanticThreshold, pieces);
        if (count != 0) held.emplace_back(i, count);
      }
    }
    std::stable_sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    keyword.items.reserve(held.size());
    for (const auto& entry : held) keyword.items.push_back(entry.first);
  }

  // The fusion sees only the chunks of the two rankings, renumbered in their
  // order, which keeps its order and spares it a table of every chunk.
  std::vector<std::size_t> ranked(semantic.items);
  ranked.insert(ranked.end(), keyword.items.begin(), keyword.items.end());
  std::sort(ranked.begin(), ranked.end());
  ranked.erase(std::unique(ranked.begin(), ranked.end()), ranked.end());
  auto renumber = [&](memory::Ranking& ranking) {
    for (auto& item : ranking.items)
      item = static_cast<std::size_t>(std::lower_bound(ranked.begin(), ranked.end(), item) - ranked.begin());
  };
  renumber(semantic);
  renumber(keyword);
  auto fused = memory::fuse_rankings(ranked.size(), {semantic, keyword});
  for (auto& entry : fused) entry.second = ranked[entry.second];

  std::vector<PagePassage> out;
  std::unordered_set<std::string> taken;
  for (const auto& [fused_score, item] : fused) {
    if (out.size() >= limit) break;
    const std::size_t page_at =
        static_cast<std::size_t>(std::upper_bound(firsts.begin(), firsts.end(), item) - firsts.begin()) - 1;
    const Page& page = *pages[page_at];
    const Chunk& chunk = page.chunks[item - firsts[page_at]];
    const std::string& passage_source = chunk.parent_content ? *chunk.parent_content : chunk.content;
    std::string key = std::to_string(page_at);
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
