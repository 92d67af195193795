#pragma once
// The vector cache: every process keeps the vectors it has seen, keyed by a
// 64-bit digest of the text, at most 8,192 of them (the oldest inserted goes
// first), and mirrors them in one file that every process of the machine
// loads at its first use and rewrites whole after a batch that computed new
// vectors.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/embeddings/protocol.hpp"

namespace wendro::embeddings {

inline constexpr std::size_t kCacheCapacity = 8192;

// SipHash-1-3 with zero keys of the text's bytes and one byte 0xFF.
std::uint64_t cache_key(std::string_view text);

// `<cache folder>/embeddings/triggers-zanth_sentrel-embed-onnx.bin`, its folder created.
Result<std::filesystem::path> vector_cache_path();

// True when the vector has the model's 384 values, all finite.
bool is_valid_vector(const Vector& vector);

using ComputeVectors = std::function<Result<std::vector<Vector>>(const std::vector<std::string>&)>;

class VectorCache {
 public:
  // `path` resolves the file; the default is vector_cache_path.
  explicit VectorCache(std::function<Result<std::filesystem::path>()> path = vector_cache_path);

  std::optional<Vector> lookup(std::uint64_t key) const;
  // Inserts (or replaces in place) under the write lock.
  void insert(std::uint64_t key, Vector vector);
  std::size_t size() const;
  // The keys oldest first.
  std::vector<std::uint64_t> keys() const;

  // One vector per text: known ones from the cache, the others computed once
  // per distinct text by `compute`, checked, stored and persisted.
  Result<std::vector<Vector>> embed_cached(const std::vector<std::string>& texts, std::string_view revision,
                                           const ComputeVectors& compute);

  // Loads the file once per cache (later calls return at once).
  void load(std::string_view revision);
  // Rewrites the file, unless a rewrite is already running.
  void persist(std::string_view revision);

 private:
  void insert_locked(std::uint64_t key, Vector vector);
  void load_file(std::string_view revision);

  std::function<Result<std::filesystem::path>()> path_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, Vector> entries_;
  std::deque<std::uint64_t> order_;
  std::once_flag loaded_;
  std::mutex persist_;
};

// The process's cache.
VectorCache& process_vector_cache();

}  // namespace wendro::embeddings
