/*
 * Turns texts into vectors through one process-wide handle, which either runs the model here
 * (owner) or asks the owner's process over a local port (client). A cached call gets the handle,
 * electing an owner if the slot has no usable one, loads the disk cache for the handle's revision
 * and only then looks for vectors. What still needs the model goes through embed_via_handle, which
 * checks the answer and recovers once from a lost owner. Transient calls skip the cache. Splitting
 * reads the slot as it is and never starts an election.
 */
#include "wendro/embeddings/shared.hpp"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/core/blocking_wait.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/embeddings/cache.hpp"
#include "wendro/embeddings/model.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro::embeddings {

namespace {

// The handle slot and the election lock. Never destroyed: an owner's handle
// would stop its service while other threads still use it at exit.
struct HandleSlot {
  std::shared_mutex mutex;  // held only to read or replace
  std::shared_ptr<const SharedEmbedder> handle;
  // Taken before `mutex` when both are needed, never the other way round. An election can take
  // long, so readers of the slot must not wait for it.
  std::mutex election;  // one election, join or recovery at a time
};

HandleSlot& slot() {
  static auto* s = new HandleSlot();
  return *s;
}

// Returns its own reference, so the handle stays alive for the caller even if another thread
// replaces it right after the unlock.
std::shared_ptr<const SharedEmbedder> read_slot() {
  std::shared_lock lock(slot().mutex);
  return slot().handle;
}

void replace_slot(std::shared_ptr<const SharedEmbedder> handle) {
  std::shared_ptr<const SharedEmbedder> previous;
  {
    std::unique_lock lock(slot().mutex);
    // Moved out first, since assigning over the slot could drop the last reference under the lock.
    // Ending an owner's handle stops its service, and every reader would wait for that.
    previous = std::move(slot().handle);
    slot().handle = std::move(handle);
  }
  // `previous` is let go outside the lock.
}

Result<std::vector<Vector>> run_on_handle(const std::vector<std::string>& texts, const SharedEmbedder& handle,
                                          RequestKind kind) {
  // The owner calls the model directly, so `kind` matters only for a request to the service.
  if (handle.mode() == SharedEmbedder::Mode::owner) return embed_in_process(texts);
  // The model runs in its owner's process: this thread only waits.
  blocking_wait::Scope waiting;
  return request_service_embeddings(texts, handle.port(), handle.token(), kind);
}

// Makes sure the process's cache has been read from disk for this revision.
void load_cache(const SharedEmbedder& handle) { process_vector_cache().load(handle.revision()); }

}  // namespace

Result<std::shared_ptr<const SharedEmbedder>> get_shared_embedder() {
  if (auto handle = read_slot(); handle && handle->usable()) return handle;
  std::lock_guard election(slot().election);
  // Checked again because another thread may have finished an election while this one waited. If
  // two threads find the slot empty, the first elects and stores its handle, and the second finds
  // it here. A failed election leaves the slot as it was, so the next caller tries again.
  if (auto handle = read_slot(); handle && handle->usable()) return handle;
  auto elected = elect_or_join_owner();
  if (!elected) return fail(elected.error());
  replace_slot(*elected);
  return *elected;
}

bool is_embedder_available() {
  auto handle = read_slot();
  return handle && handle->usable();
}

Result<std::vector<Vector>> embed_via_handle(const std::vector<std::string>& texts,
                                             std::shared_ptr<const SharedEmbedder> handle, RequestKind kind) {
  auto vectors = run_on_handle(texts, *handle, kind);
  // Only a client that lost its connection is retried. An owner's own error, or another error from
  // the service, goes straight back to the caller.
  if (!vectors && handle->mode() == SharedEmbedder::Mode::client && is_disconnect_error(vectors.error())) {
    // The owner has gone: elect again once (unless another thread already
    // did) and retry once; the second answer is final.
    std::shared_ptr<const SharedEmbedder> replacement;
    {
      std::lock_guard election(slot().election);
      auto current = read_slot();
      // A different pointer in the slot means another thread has already recovered from this loss,
      // so its handle is taken over instead of electing twice.
      if (current && current != handle) {
        replacement = current;
      } else {
        auto elected = elect_or_join_owner();
        if (!elected) return fail(elected.error());
        // Vectors of two model revisions do not belong together, and embed_texts files the answer
        // under the revision of the handle it began with. On a difference the call fails before
        // the new handle reaches the slot.
        if ((*elected)->revision() != handle->revision())
          return fail("embedding model revision changed during owner recovery");
        replace_slot(*elected);
        replacement = *elected;
      }
    }
    handle = replacement;
    vectors = run_on_handle(texts, *handle, kind);
  }
  if (!vectors) return fail(vectors.error());
  // Callers match vectors to texts by position, so a wrong count fails the whole call and no
  // partial answer is returned.
  if (vectors->size() != texts.size())
    return fail(fmt::format("embedding service returned {} vectors for {} texts", vectors->size(), texts.size()));
  for (const Vector& v : *vectors)
    if (!is_valid_vector(v))
      return fail(fmt::format("embedding service returned an invalid vector; expected {} finite dimensions",
                              memory::kEmbeddingDimension));
  return vectors;
}

Result<std::vector<Vector>> embed_texts(const std::vector<std::string>& texts) {
  auto handle = get_shared_embedder();
  if (!handle) return fail(handle.error());
  load_cache(**handle);
  std::shared_ptr<const SharedEmbedder> held = *handle;
  // The callback holds its own reference to the handle, and the cache is keyed to that same
  // handle's revision.
  return process_vector_cache().embed_cached(texts, held->revision(), [held](const std::vector<std::string>& missing) {
    return embed_via_handle(missing, held, RequestKind::cached);
  });
}

Result<Vector> embed_text(std::string_view text) {
  auto handle = get_shared_embedder();
  if (!handle) return fail(handle.error());
  load_cache(**handle);
  const std::uint64_t key = cache_key(text);
  // The handle is needed even for a hit, because its revision decides which cache is loaded.
  // Without one the call has already failed above.
  if (auto hit = process_vector_cache().lookup(key)) return std::move(*hit);
  auto vectors = embed_via_handle({std::string(text)}, *handle, RequestKind::cached);
  if (!vectors) return fail(vectors.error());
  if (vectors->empty()) return fail("embedding service returned no vector");
  Vector vector = std::move(vectors->front());
  process_vector_cache().insert(key, vector);
  return vector;
}

Result<std::vector<Vector>> embed_texts_transient(const std::vector<std::string>& texts) {
  // Returns before the handle is asked for, so an empty list cannot start an election.
  if (texts.empty()) return std::vector<Vector>{};
  auto handle = get_shared_embedder();
  if (!handle) return fail(handle.error());
  return embed_via_handle(texts, *handle, RequestKind::transient);
}

void spawn_embedding_warmup() {
  // Counted with the threads the exit waits for: it may be inside the model
  // hub's client or ONNX Runtime, whose globals go away at exit.
  detached_threads::start([](std::stop_token) {
    auto handle = get_shared_embedder();
    if (!handle) {
      debug_line(fmt::format("embeddings: warmup failed ({}) — features that need embeddings will fall back",
                             handle.error().to_string()));
      return;
    }
    load_cache(**handle);
    debug_line("embeddings: shared model + disk cache ready");
  });
}

void stop_embedding_service() {
  // With an empty slot there is nothing to stop, and no election is started just to end it.
  if (auto handle = read_slot()) handle->stop_service();
}

std::vector<std::string> split_by_chars(std::string_view text, std::size_t max_chars) {
  std::vector<std::string> pieces;
  text = utf8::trim_space(text);
  if (text.empty()) return pieces;
  // A limit of zero would take an empty head each time and the loop would never end. With a limit
  // of 3, "abcdefg" gives "abc", "def" and "g".
  if (max_chars == 0) max_chars = 1;
  while (!text.empty()) {
    std::string_view head = utf8::first_scalars(text, max_chars);
    pieces.emplace_back(head);
    text.remove_prefix(head.size());
  }
  return pieces;
}

std::vector<std::string> split_for_embedding(std::string_view text, std::size_t limit) {
  // The local reference keeps the tokenizer alive until the split is done.
  auto handle = read_slot();
  return split_with_tokenizer(text, limit, handle ? &handle->tokenizer() : nullptr);
}

std::vector<std::string> split_with_tokenizer(std::string_view text, std::size_t limit,
                                              const lumolib::embedding::Tokenizer* with) {
  const std::string_view trimmed = utf8::trim_space(text);
  if (trimmed.empty()) return {};
  // Two tokens of the limit are held back, so 512 gives 510. Limits up to 3 give 1, which also
  // keeps the unsigned subtraction from wrapping.
  const std::size_t budget = limit > 3 ? limit - 2 : 1;
  if (!with) return split_by_chars(trimmed, 4 * budget);
  const lumolib::embedding::Tokenizer& tokenizer = *with;
  auto encoded = tokenizer.encode(trimmed, false);
  if (!encoded) return split_by_chars(trimmed, 4 * budget);
  const std::size_t count = encoded->size();
  if (count <= budget) return {std::string(trimmed)};
  const auto& offsets = encoded->offsets;
  const std::size_t length = trimmed.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(trimmed.data());

  std::vector<std::string> pieces;
  // `i` is the byte where the next piece starts, `k` the first token starting at or after it.
  std::size_t i = 0, k = 0;
  while (i < length) {
    while (k < count && offsets[k].first < i) ++k;
    std::size_t l = std::min(k + budget, count);
    // The byte where a piece ending before `token` stops. It moves back to the start of a
    // character, since a token may begin inside one, and takes one whole character if that leaves
    // nothing, so each piece moves forward.
    const auto end_at = [&](std::size_t token) {
      std::size_t r = token >= count ? length : std::min(offsets[token].first, length);
      while (r > i && r < length && utf8::is_continuation(bytes[r])) --r;
      if (r <= i) r = std::min(length, i + std::max<std::size_t>(1, utf8::sequence_length(bytes + i, length - i)));
      return r;
    };
    std::size_t r = end_at(l);
    // A piece encoded alone may give more tokens than it had within the whole text, so it is
    // counted again and loses tokens from its end until it fits. A failed encoding counts as not
    // fitting.
    while (l > k) {
      auto piece = tokenizer.encode(utf8::trim_space(trimmed.substr(i, r - i)), false);
      if (piece && piece->size() <= budget) break;
      --l;
      r = end_at(l);
    }
    std::string_view piece = utf8::trim_space(trimmed.substr(i, r - i));
    if (!piece.empty()) pieces.emplace_back(piece);
    i = r;
  }
  if (pieces.empty()) return split_by_chars(trimmed, 4 * budget);
  return pieces;
}

namespace {

// The shared model as the rest of wendro calls it.
class ServiceEmbedder final : public memory::Embedder {
 public:
  // The namespace must be written out here and below: a bare embed_text would find this member and
  // call itself without end.
  Result<std::vector<float>> embed_text(std::string_view text) override { return embeddings::embed_text(text); }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    return embeddings::embed_texts(texts);
  }
  Result<std::vector<std::vector<float>>> embed_texts_transient(const std::vector<std::string>& texts) override {
    return embeddings::embed_texts_transient(texts);
  }
  std::vector<std::string> split_for_embedding(std::string_view text, std::size_t limit) const override {
    return embeddings::split_for_embedding(text, limit);
  }
};

}  // namespace

void install_embedding_service() {
  static auto* facade = new std::shared_ptr<memory::Embedder>(std::make_shared<ServiceEmbedder>());
  memory::install_embedder_source(memory::EmbedderSource{
      []() -> Result<std::shared_ptr<memory::Embedder>> {
        // The handle is fetched only to report a failure. The facade keeps none, so its calls read
        // the slot afresh and pick up a handle replaced by recovery.
        auto handle = get_shared_embedder();
        if (!handle) return fail(handle.error());
        return *facade;
      },
      [] { return is_embedder_available(); }});
}

}  // namespace wendro::embeddings
