/*
 * Keeps embedding vectors in memory under a digest of their text and mirrors them in a binary
 * file. embed_cached answers from the map, has the rest computed, stores them and calls persist,
 * while load fills the map from the file. A shared mutex guards the map and its insertion order; a
 * second mutex admits one persist at a time. load has to come before the first embed_cached,
 * because persist replaces the file with what this cache holds, and entries that were not loaded
 * drop out of it.
 */
#include "wendro/embeddings/cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "wendro/config/folders.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/random.hpp"
#include "wendro/core/runtime_dir.hpp"
#include "wendro/core/siphash.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings {

namespace fs = std::filesystem;

namespace {

// The first four bytes of the file. load_file treats a file that starts otherwise as empty, so a
// change of the layout needs a change here.
constexpr char kCacheMagic[4] = {'S', 'E', 'C', '2'};
// One entry takes 8 + 384 * 4 = 1544 bytes, so a full buffer holds about five of them.
constexpr std::size_t kFileBuffer = 8192;

// Reads whole fields from a buffered file; a short read is an error.
class CacheFileReader {
 public:
  // Borrows the file; load_file closes it after the last read.
  explicit CacheFileReader(std::FILE* file) : file_(file) {}
  Status bytes(void* out, std::size_t n) {
    if (n == 0) return {};
    if (std::fread(out, 1, n, file_) != n) {
      if (std::ferror(file_)) return fail(errno_text(errno));
      return fail("failed to fill whole buffer");
    }
    return {};
  }
  Result<std::uint32_t> u32() {
    unsigned char b[4];
    if (auto r = bytes(b, 4); !r) return fail(r.error());
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
  }
  // Starts at the highest byte and shifts it up as the lower ones follow: the bytes 01 02 and six
  // zeros give 0x0201 = 513.
  Result<std::uint64_t> u64() {
    unsigned char b[8];
    if (auto r = bytes(b, 8); !r) return fail(r.error());
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
    return v;
  }
  // A text of exactly `n` bytes; none when it is not valid UTF-8.
  Result<std::optional<std::string>> text(std::size_t n) {
    // The whole length is allocated before anything is read, so load_file compares it with the
    // expected length first.
    std::string s(n, '\0');
    if (auto r = bytes(s.data(), n); !r) return fail(r.error());
    if (!utf8::valid(s)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(s));
  }

 private:
  std::FILE* file_;
};

// Low byte first, as u32 reads it: 384 (0x180) becomes 80 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}
// Each float goes out as its bit pattern, so no digits are lost to formatting.
void put_vector(std::string& out, const Vector& v) {
  static_assert(sizeof(float) == 4);
  for (float x : v) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, 4);
    put_u32(out, bits);
  }
}

}  // namespace

// The digest stands for the text both in the map and in the file. Another hash would leave stored
// entries unreachable while the file's header still matched.
std::uint64_t cache_key(std::string_view text) {
  siphash::Hasher13 hasher;
  hasher.write_text(text);
  return hasher.finish();
}

// embed_cached and load_file run this before insert_locked, which stores what it is given.
bool is_valid_vector(const Vector& vector) {
  if (vector.size() != memory::kEmbeddingDimension) return false;
  for (float x : vector)
    if (!std::isfinite(x)) return false;
  return true;
}

Result<fs::path> vector_cache_path() {
  auto cache = config::cache_dir();
  if (!cache) return fail(cache.error());
  const fs::path folder = *cache / "embeddings";
  if (auto made = files::create_dirs(folder); !made)
    return fail(std::move(made.error()).context("create " + folder.string()));
  std::string model(memory::kEmbeddingModelRepository);
  // A slash would turn part of the name into a subfolder that nobody created: "a/b" becomes "a_b".
  for (char& c : model)
    if (c == '/') c = '_';
  return folder / fmt::format("triggers-{}-{}.bin", model, "onnx");
}

// The resolver is only stored here. load_file and persist call it each time, so a failure to find
// the folder shows up there and not at construction.
VectorCache::VectorCache(std::function<Result<fs::path>()> path) : path_(std::move(path)) {}

// Returns a copy, since an eviction after the lock is released could destroy the entry. A lookup
// does not renew an entry's age.
std::optional<Vector> VectorCache::lookup(std::uint64_t key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void VectorCache::insert(std::uint64_t key, Vector vector) {
  std::unique_lock lock(mutex_);
  insert_locked(key, std::move(vector));
}

std::size_t VectorCache::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

std::vector<std::uint64_t> VectorCache::keys() const {
  std::shared_lock lock(mutex_);
  return {order_.begin(), order_.end()};
}

// The caller holds mutex_ exclusively. Each key stands in order_ exactly once, matching entries_.
// A known key gets its new vector but keeps its place in the order. With 8,192 entries present, a
// new key first evicts the front one, so the size stays at 8,192.
void VectorCache::insert_locked(std::uint64_t key, Vector vector) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = std::move(vector);
    return;
  }
  if (entries_.size() >= kCacheCapacity && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  entries_.emplace(key, std::move(vector));
}

// The result follows the order of the texts. No lock is held while compute runs, so lookups go on
// meanwhile; two threads may then compute the same text, and the later insert replaces the earlier
// one. On a failure nothing new is stored.
Result<std::vector<Vector>> VectorCache::embed_cached(const std::vector<std::string>& texts,
                                                      std::string_view revision, const ComputeVectors& compute) {
  std::vector<std::optional<Vector>> found(texts.size());
  std::vector<std::pair<std::size_t, std::uint64_t>> open;
  {
    std::shared_lock lock(mutex_);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::uint64_t key = cache_key(texts[i]);
      if (auto it = entries_.find(key); it != entries_.end()) {
        found[i] = it->second;
      } else {
        open.emplace_back(i, key);
      }
    }
  }
  if (!open.empty()) {
    std::vector<std::string> missing;
    std::vector<std::uint64_t> missing_keys;
    std::unordered_set<std::uint64_t> taken;
    for (const auto& [index, key] : open) {
      // A repeated text is sent once. For "a", "b", "a" with nothing cached, open has three items
      // but missing has two, and both positions of "a" are filled from the same vector below.
      if (!taken.insert(key).second) continue;
      missing.push_back(texts[index]);
      missing_keys.push_back(key);
    }
    auto computed = compute(missing);
    if (!computed) return fail(computed.error());
    // Results are matched to keys by position, so a different count would attach vectors to the
    // wrong texts.
    if (computed->size() != missing.size()) return fail("embedding service returned the wrong vector count");
    for (const Vector& v : *computed)
      if (!is_valid_vector(v)) return fail("embedding service returned an invalid vector");
    // The pointers refer into computed, which must not be resized or moved from until found is
    // filled.
    std::unordered_map<std::uint64_t, const Vector*> by_key;
    for (std::size_t i = 0; i < missing.size(); ++i) by_key.emplace(missing_keys[i], &(*computed)[i]);
    for (const auto& [index, key] : open) {
      auto it = by_key.find(key);
      if (it == by_key.end()) return fail("computed embedding missing for input");
      // Copied, not moved: a repeated text needs the vector again, and the cache takes the
      // original afterwards.
      found[index] = *it->second;
    }
    {
      std::unique_lock lock(mutex_);
      for (std::size_t i = 0; i < missing.size(); ++i) insert_locked(missing_keys[i], std::move((*computed)[i]));
    }
    // Called after the exclusive lock has ended, because persist takes mutex_ itself and would
    // otherwise block on its own thread.
    persist(revision);
  }
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (auto& v : found) {
    if (!v) return fail("embedding result missing for input");
    out.push_back(std::move(*v));
  }
  return out;
}

void VectorCache::load(std::string_view revision) {
  // Concurrent first callers wait until the load has ended. load_file reports a failure by
  // returning, so a failed load counts as done and is not repeated; the first caller's revision
  // decides.
  std::call_once(loaded_, [&] { load_file(revision); });
}

void VectorCache::load_file(std::string_view revision) {
  const auto failed = [](const std::string& error) {
    debug_line(fmt::format("embeddings: disk cache load failed: {}", error));
  };
  auto path = path_();
  if (!path) return failed(path.error().to_string());
  std::error_code ec;
  // A missing file is the normal first run and is not logged.
  if (!fs::exists(*path, ec) || ec) return;
  auto opened = files::open_regular_file(*path);
  if (!opened) return failed(opened.error().to_string());
  std::FILE* file = ::fdopen(opened->get(), "rb");
  if (!file) return failed(errno_text(errno));
  // The stream now owns the descriptor and fclose will close it; keeping it in opened as well
  // would close it twice.
  opened->release();
  std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  CacheFileReader in(file);
  std::size_t inserted = 0;
  // A separate lambda, so that each early return still reaches the fclose below. A mismatch in the
  // header returns success with nothing loaded; a read error is logged.
  auto read = [&]() -> Status {
    char magic[4];
    if (auto r = in.bytes(magic, 4); !r) return r;
    if (std::memcmp(magic, kCacheMagic, 4) != 0) return {};
    auto name_length = in.u32();
    if (!name_length) return fail(name_length.error());
    // Comparing the length first keeps a damaged one from causing a huge allocation in text.
    if (*name_length != memory::kEmbeddingModelRepository.size()) return {};
    auto name = in.text(*name_length);
    if (!name) return fail(name.error());
    if (**name != memory::kEmbeddingModelRepository) return {};
    auto dimension = in.u32();
    if (!dimension) return fail(dimension.error());
    if (*dimension != memory::kEmbeddingDimension) return {};
    auto revision_length = in.u32();
    if (!revision_length) return fail(revision_length.error());
    if (*revision_length != revision.size()) return {};
    auto stored = in.text(*revision_length);
    if (!stored) return fail(stored.error());
    if (**stored != revision) return {};
    auto count = in.u32();
    if (!count) return fail(count.error());
    // Taken after the header has matched and held until the last entry. If the file ends early,
    // the entries read so far stay.
    std::unique_lock lock(mutex_);
    unsigned char raw[memory::kEmbeddingDimension * 4];
    for (std::uint32_t n = 0; n < *count; ++n) {
      auto key = in.u64();
      if (!key) return fail(key.error());
      if (auto r = in.bytes(raw, sizeof raw); !r) return r;
      Vector v(memory::kEmbeddingDimension);
      std::memcpy(v.data(), raw, sizeof raw);
      // A damaged entry is skipped: nothing that is not 384 finite values
      // leaves the cache.
      if (!is_valid_vector(v)) continue;
      // A vector already in memory wins over the one in the file.
      if (entries_.count(*key)) continue;
      insert_locked(*key, std::move(v));
      ++inserted;
    }
    return {};
  };
  auto result = read();
  std::fclose(file);
  if (!result) failed(result.error().to_string());
  if (inserted > 0) debug_line(fmt::format("embeddings: loaded {} cached vectors from disk", inserted));
}

void VectorCache::persist(std::string_view revision) {
  // A second caller leaves at once. Entries the running rewrite misses stay in memory and reach
  // the file with a later persist.
  std::unique_lock persist_lock(persist_, std::try_to_lock);
  if (!persist_lock.owns_lock()) return;
  // Shared, so lookups continue during the write while inserts wait; order_ and entries_ cannot
  // change under the loop below.
  std::shared_lock lock(mutex_);
  auto path = path_();
  if (!path) {
    debug_line(fmt::format("embeddings: cache path resolution failed: {}", path.error().to_string()));
    return;
  }
  // What persists that a killed process left go first, once per process.
  const std::string stem = runtime::replace_extension(path->filename(), "").string();
  files::remove_stale_temps_once(path->parent_path(), "vector cache " + stem, [&](std::string_view name) {
    // Matches the stem, 36 hex digits or hyphens and ".tmp": with a stem of 20 bytes, a name of
    // 60. Other files in the folder are left alone.
    return name.size() == stem.size() + 36 + 4 && name.starts_with(stem) && name.ends_with(".tmp") &&
           name.substr(stem.size(), 36).find_first_not_of("0123456789abcdef-") == std::string_view::npos;
  });
  fs::path temp;
  // The file stays held (through `held`, which shares its lock) until it is
  // renamed, so that another process's sweep leaves it alone.
  files::UniqueFd held;
  auto write = [&]() -> Status {
    auto made = files::create_held_temp([&] { return runtime::replace_extension(*path, random::uuid_v4() + ".tmp"); },
                                        temp, O_NOFOLLOW);
    if (!made) return fail(std::move(made.error()));
    const int fd = made->release();
    // fclose closes fd, but the duplicate refers to the same open file, which keeps the lock alive
    // until persist returns.
    held = files::UniqueFd(::dup(fd));
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
      // Saved first, since close may change errno.
      const int e = errno;
      ::close(fd);
      return fail(errno_text(e));
    }
    std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
    std::string chunk;
    chunk.append(kCacheMagic, 4);
    put_u32(chunk, static_cast<std::uint32_t>(memory::kEmbeddingModelRepository.size()));
    chunk.append(memory::kEmbeddingModelRepository);
    put_u32(chunk, static_cast<std::uint32_t>(memory::kEmbeddingDimension));
    put_u32(chunk, static_cast<std::uint32_t>(revision.size()));
    chunk.append(revision);
    // The loop writes one entry per key in order_, so this count matches what follows. Oldest
    // first, so loading restores the same eviction order.
    put_u32(chunk, static_cast<std::uint32_t>(order_.size()));
    bool ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    for (std::uint64_t key : order_) {
      if (!ok) break;
      chunk.clear();
      put_u64(chunk, key);
      put_vector(chunk, entries_.at(key));
      ok = std::fwrite(chunk.data(), 1, chunk.size(), file) == chunk.size();
    }
    const int write_errno = errno;
    // Buffered bytes may reach the disk only here, so a failed close means an incomplete file that
    // must not be renamed.
    if (std::fclose(file) != 0 && ok) return fail(errno_text(errno));
    if (!ok) return fail(errno_text(write_errno));
    // The rename swaps the file in one step: a reader opens either the old file or the complete
    // new one.
    if (::rename(temp.c_str(), path->c_str()) != 0) return fail(errno_text(errno));
    return {};
  };
  if (auto r = write(); !r) {
    // The previous file is untouched by a failure, and the vectors remain in memory.
    if (!temp.empty()) ::unlink(temp.c_str());
    debug_line(fmt::format("embeddings: failed to persist cache: {}", r.error().to_string()));
  }
}

// The static pointer is set once even when several threads make the first call.
VectorCache& process_vector_cache() {
  // Never destroyed: threads of the service may still use it at exit.
  static VectorCache* cache = new VectorCache();
  return *cache;
}

}  // namespace wendro::embeddings
