#include "wendro/tokens/cl100k.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "wendro/core/utf8.hpp"
#include "wendro/tokens/pretokenizer.hpp"

namespace wendro::tokens {

namespace detail {
// Generated at build time from the cl100k_base rank file (scripts/pack-token-ranks.mjs).
std::span<const unsigned char> cl100k_rank_blob();
}  // namespace detail

namespace {

constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kBlobMagic = "WTRANKS1";
constexpr std::size_t kPublishedTokens = 100256;
// Pieces up to this many bytes merge by the plain quadratic scan, longer ones
// by a priority queue; both merge the leftmost lowest-ranked pair first.
constexpr std::size_t kSmallPiece = 24;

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

// Token bytes -> rank: open addressing over the embedded blob. Each slot holds
// the rank and 32 bits of the key's hash, so a probe rarely touches the bytes.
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
    }
    offsets_[count] = static_cast<std::uint32_t>(offset);
    if (static_cast<std::size_t>(bytes_ - blob.data()) + offset != blob.size())
      return fail("the embedded rank table is missing or damaged");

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
      slots_[i] = (h & 0xFFFFFFFF00000000ull) | r;
    }
    return {};
  }

  std::uint32_t find(const unsigned char* p, std::size_t n) const {
    if (n <= 2) return n == 2 ? short_[256 + (p[0] << 8 | p[1])] : short_[p[0]];
    return find(p, n, hash_bytes(p, n));
  }

  // The same with the key's hash already at hand.
  std::uint32_t find(const unsigned char* p, std::size_t n, std::uint64_t h) const {
    const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const std::uint64_t slot = slots_[i];
      if (slot == kEmpty) return kNoRank;
      if ((slot & 0xFFFFFFFF00000000ull) != tag) continue;
      const auto r = static_cast<std::uint32_t>(slot);
      if (offsets_[r + 1] - offsets_[r] == n && same_bytes(bytes_ + offsets_[r], p, n)) return r;
    }
  }

  std::size_t size() const { return offsets_.size() - 1; }
  std::string_view bytes(std::uint32_t r) const {
    return {reinterpret_cast<const char*>(bytes_ + offsets_[r]), offsets_[r + 1] - offsets_[r]};
  }

 private:
  static constexpr std::uint64_t kEmpty = ~0ull;
  const unsigned char* bytes_ = nullptr;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint32_t> short_;  // ranks of one- and two-byte tokens, indexed by their bytes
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

// The same merge for longer pieces in O(n log n): a linked list of parts and
// a min-heap of (pair rank, left start), stale entries skipped on pop. The
// buffers are kept per thread so a merge allocates nothing once warm.
struct MergeScratch {
  std::vector<std::uint32_t> next, prev, pair, bounds;
  std::vector<std::uint64_t> heap;
};

std::size_t merge_large(const detail::RankTable& ranks, const unsigned char* p, std::size_t n,
                        const std::uint32_t** bounds_out) {
  // (bounds_out may be null: the caller only counts.)
  thread_local MergeScratch scratch;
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
  if (bounds_out) *bounds_out = bounds.data();
  return bounds.size() - 1;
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
        const std::size_t count = ranks.find(p, n, h) != kNoRank ? 1 : merge(p, n, nullptr);
        cache.put(h, p, n, static_cast<std::uint32_t>(count));
        return count;
      }
    }
    if (const std::uint32_t whole = ranks.find(p, n); whole != kNoRank) {
      if constexpr (!counting) emit(whole);
      return 1;
    }
    const std::uint32_t* bounds = nullptr;
    const std::size_t count = merge(p, n, &bounds);
    if constexpr (!counting) {
      for (std::size_t k = 0; k < count; ++k) emit(ranks.find(p + bounds[k], bounds[k + 1] - bounds[k]));
    }
    return count;
  }

  // Merges a piece that is not a token itself; returns the number of tokens
  // and, when asked, where they start (valid until the thread's next merge).
  std::size_t merge(const unsigned char* p, std::size_t n, const std::uint32_t** bounds) const {
    if (n > kSmallPiece) return merge_large(ranks, p, n, bounds);
    thread_local std::uint32_t small[kSmallPiece + 1];
    if (bounds) *bounds = small;
    return merge_small(ranks, p, n, small);
  }

  // Runs over the text: valid UTF-8 runs piece by piece, each byte of an
  // invalid sequence as its own token.
  template <typename Emit>
  std::uint64_t run(std::string_view text, Emit&& emit) const {
    std::uint64_t total = 0;
    while (!text.empty()) {
      const std::size_t valid = utf8::valid_prefix(text);
      pretokenizer->split(text.substr(0, valid),
                          [&](std::string_view piece) { total += piece_tokens(piece, emit); });
      if (valid == text.size()) break;
      total += piece_tokens(text.substr(valid, 1), emit);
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

std::uint64_t Cl100k::count(std::string_view text) const { return impl_->run(text, nullptr); }

std::vector<TokenId> Cl100k::encode(std::string_view text) const {
  std::vector<TokenId> tokens;
  tokens.reserve(text.size() / 3 + 1);
  impl_->run(text, [&](std::uint32_t rank) { tokens.push_back(rank); });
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

}  // namespace wendro::tokens
