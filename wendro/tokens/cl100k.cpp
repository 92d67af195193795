#include "wendro/tokens/cl100k.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "wendro/core/sha256.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/tokens/pretokenizer.hpp"

namespace wendro::tokens {

namespace detail {
// Generated at build time from the cl100k_base rank file (scripts/pack-token-ranks.mjs).
std::span<const unsigned char> cl100k_rank_blob();
}  // namespace detail

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kBlobMagic = "WTRANKS1";
constexpr std::size_t kPublishedTokens = 100256;
// Pieces up to kSmallPiece bytes merge by the plain quadratic scan, up to
// kHeapPiece by a priority queue, up to kChunkedPiece rank by rank, and longer
// ones in chunks of about kChunk bytes; all merge the leftmost lowest-ranked
// pair first.
constexpr std::size_t kSmallPiece = 24;
constexpr std::size_t kHeapPiece = 128;
constexpr std::size_t kChunkedPiece = 4096;
constexpr std::size_t kChunk = 2048;
// A chunk's last tokens are the ones the bytes after it would change: the
// next chunk starts over from the first token that starts in its last
// kChunkOverlap bytes, so that a run whose tokens repeat (a letter after a
// space, say) is cut where its own tokens are, not where the chunk ends.
constexpr std::size_t kChunkOverlap = 128;
// The most bytes merged again around a seam of two chunks; a piece whose
// seam needs more, or whose seams together need more than kRemergeShare
// times what the chunks hold, is merged at once, rank by rank.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kRemergeShare = 4;
// The longest piece whose merge buffers a thread keeps for the next one.
constexpr std::size_t kKeptLongPiece = 64 * 1024;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Up to eight bytes folded into one word; together with n it determines the
// bytes (overlapping loads, never reading outside [p, p + n)).
inline std::uint64_t load_small(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | std::uint64_t{b} << 32;
  }
  if (n > 0) return p[0] | std::uint64_t{p[n / 2]} << 8 | std::uint64_t{p[n - 1]} << 16;
  return 0;
}

inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xD6E8FEB86659FD93ull;
  if (n <= 8) return mix(load_small(p, n) ^ (n * k0), k1);
  std::uint64_t h = n * k0;
  const unsigned char* last = p + n - 8;
  for (; p < last; p += 8) h = mix(h ^ load8(p), k1);
  return mix(h ^ load8(last), k1 ^ k0);
}

inline bool same_bytes(const unsigned char* a, const unsigned char* b, std::size_t n) {
  if (n <= 8) return load_small(a, n) == load_small(b, n);
  if (n <= 16) return load8(a) == load8(b) && load8(a + n - 8) == load8(b + n - 8);
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

// (named, not file-local: Cl100k::Impl holds one)
namespace detail {

// Token bytes -> rank: open addressing over the embedded blob, behind a filter
// of the hashes. Each slot holds the rank and 15 bits of the key's hash, so a
// probe rarely touches the bytes.
class RankTable {
 public:
  Status load(std::span<const unsigned char> blob) {
    if (blob.size() < 12 || std::memcmp(blob.data(), kBlobMagic.data(), 8) != 0)
      return fail("the embedded rank table is missing or damaged");
    std::uint32_t count;
    std::memcpy(&count, blob.data() + 8, 4);
    if (count != kPublishedTokens || blob.size() < 12 + std::size_t{count})
      return fail("the embedded rank table is missing or damaged");
    const unsigned char* lengths = blob.data() + 12;
    bytes_ = lengths + count;
    offsets_.resize(std::size_t{count} + 1);
    std::size_t offset = 0;
    for (std::uint32_t r = 0; r < count; ++r) {
      offsets_[r] = static_cast<std::uint32_t>(offset);
      offset += lengths[r];
      max_length_ = std::max<std::size_t>(max_length_, lengths[r]);
    }
    offsets_[count] = static_cast<std::uint32_t>(offset);
    if (static_cast<std::size_t>(bytes_ - blob.data()) + offset != blob.size())
      return fail("the embedded rank table is missing or damaged");
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::string_view token = bytes(r);
      const unsigned mask = classes_after_first(reinterpret_cast<const unsigned char*>(token.data()), token.size());
      for (unsigned within = 0; within < kClassSets; ++within)
        if ((mask & ~within) == 0) longest_within_[within] = std::max(longest_within_[within], token.size());
    }

    std::size_t size = 1;
    while (size < std::size_t{count} * 2) size <<= 1;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    short_.assign(256 + 65536, kNoRank);
    for (std::uint32_t r = 0; r < count; ++r) {
      const unsigned char* token = bytes_ + offsets_[r];
      const std::size_t n = offsets_[r + 1] - offsets_[r];
      if (n == 1) short_[token[0]] = r;
      if (n == 2) short_[256 + (token[0] << 8 | token[1])] = r;
      const std::uint64_t h = hash_bytes(token, n);
      std::size_t i = h & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = tag_of(h) | r;
      const std::size_t bit = (h >> 40) & kFilterMask;
      filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return {};
  }

  std::uint32_t find(const unsigned char* p, std::size_t n) const {
    if (n <= 2) return n == 2 ? short_[256 + (p[0] << 8 | p[1])] : short_[p[0]];
    return find(p, n, hash_bytes(p, n));
  }

  // The same with the key's hash already at hand.
  std::uint32_t find(const unsigned char* p, std::size_t n, std::uint64_t h) const {
    const std::size_t bit = (h >> 40) & kFilterMask;
    if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return kNoRank;
    const std::uint32_t tag = tag_of(h);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint32_t slot = slots_[i];
      if (slot == kEmpty) return kNoRank;
      if ((slot & ~kRankBits) != tag) continue;
      const std::uint32_t r = slot & kRankBits;
      if (offsets_[r + 1] - offsets_[r] == n && same_bytes(bytes_ + offsets_[r], p, n)) return r;
    }
  }

  std::size_t size() const { return offsets_.size() - 1; }
  std::size_t length(std::uint32_t r) const { return offsets_[r + 1] - offsets_[r]; }
  // The length of the longest token: a text of n bytes has at least
  // n / max_length() tokens, rounded up.
  std::size_t max_length() const { return max_length_; }
  // The length of the longest token that can stand in `piece`: every token
  // of a piece is a part of it, so its bytes after its first are of the
  // classes of the piece's bytes after its first. A piece of n bytes of
  // letters has at least n / 48 tokens.
  std::size_t longest_in(std::string_view piece) const {
    return longest_within_[classes_after_first(reinterpret_cast<const unsigned char*>(piece.data()), piece.size())];
  }
  std::string_view bytes(std::uint32_t r) const {
    return {reinterpret_cast<const char*>(bytes_ + offsets_[r]), offsets_[r + 1] - offsets_[r]};
  }

 private:
  // A slot: 15 bits of the key's hash above the rank's 17 bits.
  static constexpr std::uint32_t kRankBits = (1u << 17) - 1;
  static constexpr std::uint32_t kEmpty = ~0u;
  static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 49) << 17; }
  static_assert(kPublishedTokens <= kRankBits, "a rank fits its 17 bits");
  // One bit for each value of 20 bits of the keys' hashes, set for those of
  // the tokens: most keys that are no token are told so by it alone, from a
  // table small enough to stay in the cache.
  static constexpr std::size_t kFilterMask = (std::size_t{1} << 20) - 1;
  std::vector<std::uint64_t> filter_ = std::vector<std::uint64_t>((kFilterMask + 1) / 64, 0);
  const unsigned char* bytes_ = nullptr;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t max_length_ = 0;
  std::vector<std::uint32_t> short_;  // ranks of one- and two-byte tokens, indexed by their bytes

  // Byte classes: letters (ASCII, and every byte of a character beyond it),
  // digits, white space, anything else.
  static constexpr unsigned kClassSets = 16;
  static unsigned classes_after_first(const unsigned char* p, std::size_t n) {
    unsigned mask = 0;
    for (std::size_t i = 1; i < n && mask != kClassSets - 1; ++i) {
      const unsigned char c = p[i];
      const bool letter = c >= 0x80 || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      const bool digit = c >= '0' && c <= '9';
      const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
      mask |= letter ? 1u : digit ? 2u : blank ? 4u : 8u;
    }
    return mask;
  }
  std::size_t longest_within_[kClassSets] = {};  // by set of classes
};

}  // namespace detail

namespace {

// Merges the bytes of a piece of at most kSmallPiece bytes by the plain scan;
// writes the start of each resulting token and the piece's end into `bounds`,
// and returns the number of tokens.
std::size_t merge_small(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                        std::uint32_t* bounds) {
  std::uint32_t rank[kSmallPiece + 1];
  std::size_t m = n + 1;  // entries; the last one is the end
  for (std::size_t i = 0; i <= n; ++i) bounds[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = ranks.find(p + i, 2);
  rank[n - 1] = rank[n] = kNoRank;
  auto pair_rank = [&](std::size_t i) {
    return i + 3 < m ? ranks.find(p + bounds[i], bounds[i + 3] - bounds[i]) : kNoRank;
  };
  while (m > 2) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < m; ++i) {
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    rank[at] = pair_rank(at);
    if (at > 0) rank[at - 1] = pair_rank(at - 1);
    for (std::size_t i = at + 1; i + 1 < m; ++i) {
      bounds[i] = bounds[i + 1];
      rank[i] = rank[i + 1];
    }
    --m;
  }
  return m - 1;
}

// The same merge for pieces of up to kHeapPiece bytes: a linked list of
// parts and a min-heap of (pair rank, left start), stale entries skipped on
// pop. The buffers are kept per thread so a merge allocates nothing once warm.
struct HeapScratch {
  std::vector<std::uint32_t> next, prev, pair, bounds;
  std::vector<std::uint64_t> heap;
};

std::size_t merge_heap(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                       const std::uint32_t** bounds_out) {
  thread_local HeapScratch scratch;
  const auto end = static_cast<std::uint32_t>(n);
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  auto& pair = scratch.pair;
  auto& heap = scratch.heap;
  next.resize(n);
  prev.resize(n);
  pair.resize(n);
  heap.clear();
  // A part's pair rank covers it and the part after it; a dead part's is kNoRank.
  auto rank_of = [&](std::uint32_t i) -> std::uint32_t {
    return next[i] == end ? kNoRank : ranks.find(p + i, next[next[i]] - i);
  };
  for (std::uint32_t i = 0; i < end; ++i) {
    next[i] = i + 1;
    prev[i] = i == 0 ? kNoRank : i - 1;
    pair[i] = i + 1 < end ? ranks.find(p + i, 2) : kNoRank;
    if (pair[i] != kNoRank) heap.push_back(std::uint64_t{pair[i]} << 32 | i);
  }
  const auto later = std::greater<>();
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](std::uint32_t i) {
    if (pair[i] == kNoRank) return;
    heap.push_back(std::uint64_t{pair[i]} << 32 | i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(top);
    if (pair[i] != static_cast<std::uint32_t>(top >> 32)) continue;
    const std::uint32_t j = next[i];
    pair[j] = kNoRank;
    next[i] = next[j];
    if (next[j] != end) prev[next[j]] = i;
    pair[i] = rank_of(i);
    push(i);
    if (prev[i] != kNoRank) {
      pair[prev[i]] = rank_of(prev[i]);
      push(prev[i]);
    }
  }
  auto& bounds = scratch.bounds;
  bounds.clear();
  for (std::uint32_t i = 0; i != end; i = next[i]) bounds.push_back(i);
  bounds.push_back(end);
  *bounds_out = bounds.data();
  return bounds.size() - 1;
}

// Pieces of up to kChunkedPiece bytes, the stretches merged again around a
// seam of two chunks, and a piece whose seams cost too much, merge rank by
// rank, in time linear in their length but for the sorting of positions
// that arrive out of order. The pairs wait in one
// bucket per rank, a two-level bitmap tells the lowest rank that has one, and
// a bucket gives its positions in ascending order, so the leftmost of the
// lowest pairs merges first, as in the plain merge. A merge never makes a
// pair of the rank being merged (both new pairs are longer than its token),
// so the bucket being worked gets nothing new; when a merge makes a pair of a
// lower rank, that bucket is worked first and this one resumes after it.
// A position's pair is the bytes from it to the end of the part after it:
// they only grow, so a waiting entry is current exactly when its part is
// alive and its pair is still as long as the entry's token.
class LongMerge {
 public:
  LongMerge()
      : bucket_of_(kPublishedTokens, 0),
        words_((kPublishedTokens + 63) / 64, 0),
        summary_((words_.size() + 63) / 64, 0) {}

  // Merges p[0, n); returns the number of tokens and where they start (valid
  // until this object's next merge).
  std::size_t merge(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                    const std::uint32_t** bounds_out) {
    const auto end = static_cast<std::uint32_t>(n);
    next_.resize(n);
    prev_.resize(n);
    for (std::uint32_t i = 0; i < end; ++i) {
      next_[i] = i + 1;
      prev_[i] = i - 1;  // kNoRank for the first
      if (i + 1 < end) push(i, ranks.find(p + i, 2));
    }
    for (std::uint32_t rank = lowest(); rank != kNoRank; rank = lowest()) {
      const std::uint32_t b = bucket_of_[rank] - 1;
      if (!buckets_[b].sorted) {
        std::sort(buckets_[b].at.begin() + static_cast<std::ptrdiff_t>(buckets_[b].head), buckets_[b].at.end());
        buckets_[b].sorted = true;
      }
      const std::size_t length = ranks.length(rank);
      while (buckets_[b].head < buckets_[b].at.size()) {
        const std::uint32_t i = buckets_[b].at[buckets_[b].head++];
        const std::uint32_t j = next_[i];
        if (j == kDead || j == end || next_[j] - i != length) continue;
        const std::uint32_t k = next_[j];
        next_[i] = k;
        next_[j] = kDead;
        std::uint32_t lower = kNoRank;
        if (k != end) {
          prev_[k] = i;
          lower = push(i, ranks.find(p + i, next_[k] - i));
        }
        if (const std::uint32_t h = prev_[i]; h != kNoRank) lower = std::min(lower, push(h, ranks.find(p + h, k - h)));
        if (lower < rank) break;
      }
      if (buckets_[b].head == buckets_[b].at.size()) release(rank);
    }
    bounds_.clear();
    for (std::uint32_t i = 0; i != end; i = next_[i]) bounds_.push_back(i);
    bounds_.push_back(end);
    *bounds_out = bounds_.data();
    return bounds_.size() - 1;
  }

 private:
  static constexpr std::uint32_t kDead = 0;  // next of a part merged into the one before it

  struct Bucket {
    std::vector<std::uint32_t> at;  // positions; those before head are done
    std::size_t head = 0;
    bool sorted = true;  // at[head, end) ascending
  };

  // Files the pair at i under its rank; returns the rank.
  std::uint32_t push(std::uint32_t i, std::uint32_t rank) {
    if (rank == kNoRank) return rank;
    std::uint32_t& slot = bucket_of_[rank];
    if (slot == 0) {
      if (spare_.empty()) {
        buckets_.emplace_back();
        spare_.push_back(static_cast<std::uint32_t>(buckets_.size() - 1));
      }
      slot = spare_.back() + 1;
      spare_.pop_back();
      words_[rank >> 6] |= std::uint64_t{1} << (rank & 63);
      summary_[rank >> 12] |= std::uint64_t{1} << ((rank >> 6) & 63);
    }
    Bucket& bucket = buckets_[slot - 1];
    if (!bucket.at.empty() && i < bucket.at.back()) bucket.sorted = false;
    bucket.at.push_back(i);
    return rank;
  }

  void release(std::uint32_t rank) {
    const std::uint32_t b = bucket_of_[rank] - 1;
    Bucket& bucket = buckets_[b];
    bucket.at.clear();
    bucket.head = 0;
    bucket.sorted = true;
    spare_.push_back(b);
    bucket_of_[rank] = 0;
    if ((words_[rank >> 6] &= ~(std::uint64_t{1} << (rank & 63))) == 0)
      summary_[rank >> 12] &= ~(std::uint64_t{1} << ((rank >> 6) & 63));
  }

  std::uint32_t lowest() const {
    for (std::size_t s = 0; s < summary_.size(); ++s) {
      if (summary_[s] == 0) continue;
      const std::size_t w = s * 64 + static_cast<std::size_t>(__builtin_ctzll(summary_[s]));
      return static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(words_[w])));
    }
    return kNoRank;
  }

  std::vector<std::uint32_t> next_, prev_, bounds_;
  std::vector<std::uint32_t> bucket_of_;  // rank -> its bucket's index + 1, 0 for none
  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> spare_;
  std::vector<std::uint64_t> words_, summary_;  // ranks with a bucket: bits, and words that have one
};

// Merges a piece of at most kKeptLongPiece bytes by the way its length
// calls for; the bounds are valid until the thread's next merge.
std::size_t merge_direct(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                         const std::uint32_t** bounds) {
  if (n <= kSmallPiece) {
    thread_local std::uint32_t small[kSmallPiece + 1];
    *bounds = small;
    return merge_small(ranks, p, n, small);
  }
  if (n <= kHeapPiece) return merge_heap(ranks, p, n, bounds);
  thread_local LongMerge kept;
  return kept.merge(ranks, p, n, bounds);
}

// Whether the merge of the bytes [a, c) gives exactly the two tokens [a, b)
// and [b, c): the tokens are compatible.
bool compatible(const detail::RankTable& ranks, const unsigned char* p, std::size_t a, std::size_t b,
                std::size_t c) {
  const std::uint32_t* bounds = nullptr;
  return merge_direct(ranks, p + a, c - a, &bounds) == 2 && bounds[1] == b - a;
}

// Pieces longer than kChunkedPiece bytes merge chunk by chunk. The merge of a text
// is the one split into tokens whose every two neighbours are compatible
// (the merge of the two gives back the two): two neighbours in the merge of
// a text are, and a split whose neighbours all are is that merge, since each
// two neighbours then merge as they do alone and never across. So each chunk
// is merged alone, and where the last token of one and the first of the next
// are not compatible, the tokens around that seam are merged again, more of
// them each time, until the new ones are compatible with those beside them.
// Runs of one letter, white space and other repeats cost almost nothing more
// than their first chunk. Writes the token starts and the end into `bounds`;
// false when the seams need too much merged again (the caller then merges
// the whole piece at once, which is never more than linear).
bool merge_chunked(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                   std::vector<std::uint32_t>& bounds) {
  bounds.clear();
  thread_local std::vector<std::uint32_t> chunk, window;
  const unsigned char* previous = nullptr;
  std::size_t previous_length = 0;
  // The last seam found compatible: a repeat has the same seam each time.
  const unsigned char* seam_bytes = nullptr;
  std::size_t seam_left = 0, seam_length = 0;
  std::size_t remerged = 0;
  for (std::size_t at = 0; at < n;) {
    // Seams fall between characters.
    std::size_t end = std::min(n, at + kChunk);
    while (end < n && end > at + 1 && utf8::is_continuation(p[end])) --end;
    while (end < n && utf8::is_continuation(p[end])) ++end;
    const std::size_t length = end - at;
    if (!(previous && previous_length == length && std::memcmp(previous, p + at, length) == 0)) {
      const std::uint32_t* starts = nullptr;
      const std::size_t count = merge_direct(ranks, p + at, length, &starts);
      chunk.assign(starts, starts + count);
    }
    previous = p + at;
    previous_length = length;
    // Where the next chunk starts over: the first token but the chunk's
    // first that starts in the overlap on a character boundary; the chunk's
    // end when none does, and at the piece's end.
    std::size_t kept = chunk.size();
    if (end < n) {
      for (std::size_t k = 1; k < chunk.size(); ++k) {
        if (chunk[k] + kChunkOverlap >= length && !utf8::is_continuation(p[at + chunk[k]])) {
          kept = k;
          break;
        }
      }
    }
    const std::size_t seam = bounds.size();
    for (std::size_t k = 0; k < kept; ++k) bounds.push_back(static_cast<std::uint32_t>(at + chunk[k]));
    at = kept < chunk.size() ? at + chunk[kept] : end;
    if (seam == 0) continue;
    // Token k spans [bounds[k], end of k); the last one ends at `at`.
    auto end_of = [&](std::size_t k) -> std::size_t { return k + 1 < bounds.size() ? bounds[k + 1] : at; };
    const std::size_t a = bounds[seam - 1], b = bounds[seam], c = end_of(seam);
    if (seam_bytes && b - a == seam_left && c - a == seam_length && std::memcmp(seam_bytes, p + a, c - a) == 0)
      continue;
    if (compatible(ranks, p, a, b, c)) {
      seam_bytes = p + a;
      seam_left = b - a;
      seam_length = c - a;
      continue;
    }
    for (std::size_t reach = 2;; reach *= 2) {
      const std::size_t left = seam > reach ? seam - reach : 0;
      const std::size_t right = std::min(bounds.size(), seam + reach);
      const std::size_t from = bounds[left];
      const std::size_t to = right < bounds.size() ? bounds[right] : at;
      remerged += to - from;
      if (to - from > kWindow || remerged > kRemergeShare * at + kWindow) return false;
      const std::uint32_t* starts = nullptr;
      const std::size_t count = merge_direct(ranks, p + from, to - from, &starts);
      window.assign(starts, starts + count);
      for (std::uint32_t& start : window) start += static_cast<std::uint32_t>(from);
      const std::size_t first_end = count > 1 ? window[1] : to;
      if (left > 0 && !compatible(ranks, p, bounds[left - 1], from, first_end)) continue;
      if (right < bounds.size() && !compatible(ranks, p, window.back(), to, end_of(right))) continue;
      bounds.erase(bounds.begin() + static_cast<std::ptrdiff_t>(left),
                   bounds.begin() + static_cast<std::ptrdiff_t>(right));
      bounds.insert(bounds.begin() + static_cast<std::ptrdiff_t>(left), window.begin(), window.end());
      break;
    }
  }
  bounds.push_back(static_cast<std::uint32_t>(n));
  return true;
}

// Token counts of recent pieces, per thread: words, indentation and other
// pieces that miss the vocabulary recur, and their merge is the costly step.
// Direct-mapped; a colliding piece replaces the older one.
class PieceCountCache {
 public:
  static constexpr std::size_t kMaxKey = 50;
  static bool cacheable(std::size_t n) { return n <= kMaxKey; }

  // The cached count of the piece with hash `h`, or 0.
  std::uint32_t get(std::uint64_t h, const unsigned char* p, std::size_t n) const {
    const Entry& e = entries_[h & kMask];
    return e.hash == h && e.length == n && std::memcmp(e.key, p, n) == 0 ? e.count : 0;
  }
  void put(std::uint64_t h, const unsigned char* p, std::size_t n, std::uint32_t count) {
    Entry& e = entries_[h & kMask];
    e.hash = h;
    e.count = count;
    e.length = static_cast<std::uint16_t>(n);
    std::memcpy(e.key, p, n);
  }

 private:
  static constexpr std::size_t kSize = 4096, kMask = kSize - 1;
  struct alignas(64) Entry {
    std::uint64_t hash = 0;
    std::uint32_t count = 0;
    std::uint16_t length = 0;
    unsigned char key[kMaxKey];
  };
  Entry entries_[kSize];
};

PieceCountCache& piece_count_cache() {
  thread_local const std::unique_ptr<PieceCountCache> cache = std::make_unique<PieceCountCache>();
  return *cache;
}

// Token counts of the last few pieces longer than kKeptLongPiece bytes, per
// thread, by the SHA-256 digest of their bytes: one long argument is counted
// in several texts that quote it (a request, the part of it that fits a
// budget, the state of another check), and its merge costs far more than
// its digest.
class LongPieceCounts {
 public:
  static bool cacheable(std::size_t n) { return n > kKeptLongPiece; }

  std::optional<std::uint64_t> get(std::string_view digest) const {
    for (const Entry& e : entries_)
      if (e.digest == digest) return e.count;
    return std::nullopt;
  }
  void put(std::string digest, std::uint64_t count) {
    entries_[next_] = {std::move(digest), count};
    next_ = (next_ + 1) % kSize;
  }

 private:
  static constexpr std::size_t kSize = 4;
  struct Entry {
    std::string digest;
    std::uint64_t count = 0;
  };
  Entry entries_[kSize];
  std::size_t next_ = 0;
};

LongPieceCounts& long_piece_counts() {
  thread_local LongPieceCounts counts;
  return counts;
}

}  // namespace

struct Cl100k::Impl {
  detail::RankTable ranks;
  std::unique_ptr<Pretokenizer> pretokenizer;

  // The tokens of one piece: their number, and emit(rank) for each of them
  // unless Emit is std::nullptr_t (counting only, through the per-thread cache).
  template <typename Emit>
  std::size_t piece_tokens(std::string_view piece, Emit&& emit) const {
    constexpr bool counting = std::is_same_v<std::decay_t<Emit>, std::nullptr_t>;
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t n = piece.size();
    if constexpr (counting) {
      if (n == 1) return 1;  // every byte is a token
      if (PieceCountCache::cacheable(n)) {
        const std::uint64_t h = hash_bytes(p, n);
        PieceCountCache& cache = piece_count_cache();
        if (const std::uint32_t cached = cache.get(h, p, n)) return cached;
        const std::size_t count =
            ranks.find(p, n, h) != kNoRank ? 1 : merge(p, n, [](const std::uint32_t*, std::size_t) {});
        cache.put(h, p, n, static_cast<std::uint32_t>(count));
        return count;
      }
      if (LongPieceCounts::cacheable(n)) {
        // Longer than any token: always merged.
        std::string digest = sha256::hex_digest(piece);
        if (const auto cached = long_piece_counts().get(digest)) return static_cast<std::size_t>(*cached);
        const std::size_t count = merge(p, n, [](const std::uint32_t*, std::size_t) {});
        long_piece_counts().put(std::move(digest), count);
        return count;
      }
    }
    if (const std::uint32_t whole = ranks.find(p, n); whole != kNoRank) {
      if constexpr (!counting) emit(whole);
      return 1;
    }
    return merge(p, n, [&](const std::uint32_t* bounds, std::size_t count) {
      if constexpr (!counting) {
        for (std::size_t k = 0; k < count; ++k) emit(ranks.find(p + bounds[k], bounds[k + 1] - bounds[k]));
      }
    });
  }

  // Merges a piece that is not a token itself; hands use() where its tokens
  // start (and the piece's end) and their number, and returns that number.
  template <typename Use>
  std::size_t merge(const unsigned char* p, std::size_t n, Use&& use) const {
    if (n <= kChunkedPiece) {
      const std::uint32_t* bounds = nullptr;
      const std::size_t count = merge_direct(ranks, p, n, &bounds);
      use(bounds, count);
      return count;
    }
    // A thread keeps the token list of pieces up to kKeptLongPiece bytes.
    thread_local std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> own;
    std::vector<std::uint32_t>& bounds = n <= kKeptLongPiece ? kept : own;
    if (!merge_chunked(ranks, p, n, bounds)) {
      LongMerge whole;
      const std::uint32_t* all = nullptr;
      const std::size_t count = whole.merge(ranks, p, n, &all);
      use(all, count);
      return count;
    }
    use(bounds.data(), bounds.size() - 1);
    return bounds.size() - 1;
  }

  // Runs over the text: valid UTF-8 runs piece by piece, each byte of an
  // invalid sequence as its own token; returns the number of tokens. Stops
  // once more than `limit` are seen. A piece that passes the limit on its own
  // (it has at least its length over the longest token's, rounded up) is
  // not merged when only counting (its least count is added), and when
  // encoding only as many of its first bytes are as pass the limit for sure.
  template <typename Emit>
  std::uint64_t run(std::string_view text, std::uint64_t limit, Emit&& emit) const {
    constexpr bool counting = std::is_same_v<std::decay_t<Emit>, std::nullptr_t>;
    const std::uint64_t longest = ranks.max_length();
    std::uint64_t total = 0;
    auto add = [&](std::string_view piece) {
      if (limit != kNoLimit) {
        const std::uint64_t passing = limit - total + 1;
        std::uint64_t least = (piece.size() + longest - 1) / longest;
        // A long piece of letters has far more tokens than its bytes over the
        // longest token's: one that passes the limit for sure is not merged.
        if (counting && least < passing && piece.size() > kChunkedPiece) {
          const std::uint64_t in = ranks.longest_in(piece);
          least = (piece.size() + in - 1) / in;
        }
        if (least >= passing) {
          if constexpr (counting) {
            total += least;
            return false;
          }
          piece = piece.substr(0, static_cast<std::size_t>(passing * longest));
        }
      }
      total += piece_tokens(piece, emit);
      return total <= limit;
    };
    while (!text.empty()) {
      const std::size_t valid = utf8::valid_prefix(text);
      bool going = true;
      pretokenizer->split(text.substr(0, valid), [&](std::string_view piece) { return going = add(piece); });
      if (!going || valid == text.size()) break;
      if (!add(text.substr(valid, 1))) break;
      text.remove_prefix(valid + 1);
    }
    return total;
  }
};

Cl100k::Cl100k() : impl_(std::make_unique<Impl>()) {}
Cl100k::~Cl100k() = default;

Result<std::unique_ptr<Cl100k>> Cl100k::create() {
  std::unique_ptr<Cl100k> encoder(new Cl100k());
  Status built = encoder->impl_->ranks.load(detail::cl100k_rank_blob());
  if (built) {
    if (auto pretokenizer = Pretokenizer::create())
      encoder->impl_->pretokenizer = std::move(*pretokenizer);
    else
      built = tl::unexpected<Error>(std::move(pretokenizer.error()));
  }
  if (!built) return fail(with_context(std::move(built), "could not create the cl100k_base tokenizer").error());
  return encoder;
}

std::uint64_t Cl100k::count(std::string_view text) const { return impl_->run(text, kNoLimit, nullptr); }

std::uint64_t Cl100k::count_up_to(std::string_view text, std::uint64_t limit) const {
  if (limit == kNoLimit) return count(text);
  // Every token is at most max_length() bytes long.
  const std::uint64_t longest = impl_->ranks.max_length();
  if ((text.size() + longest - 1) / longest > limit) return limit + 1;
  return std::min(impl_->run(text, limit, nullptr), limit + 1);
}

std::vector<TokenId> Cl100k::encode(std::string_view text) const { return encode_prefix(text, kNoLimit); }

std::vector<TokenId> Cl100k::encode_prefix(std::string_view text, std::uint64_t limit) const {
  std::vector<TokenId> tokens;
  tokens.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(text.size() / 3, limit) + 1));
  impl_->run(text, limit, [&](std::uint32_t rank) { tokens.push_back(rank); });
  return tokens;
}

std::string_view Cl100k::token_bytes(TokenId token) const {
  return token < impl_->ranks.size() ? impl_->ranks.bytes(token) : std::string_view{};
}

std::string Cl100k::decode(std::span<const TokenId> tokens) const {
  std::string out;
  for (TokenId t : tokens) out += token_bytes(t);
  return out;
}

std::size_t Cl100k::vocabulary_size() const { return impl_->ranks.size(); }

std::size_t Cl100k::max_token_bytes() const { return impl_->ranks.max_length(); }

}  // namespace wendro::tokens
