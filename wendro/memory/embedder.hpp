#pragma once
// The shared embedding model as the lesson store sees it: an interface that
// the embedding service installs once it runs in this process.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"
#include "wendro/memory/lesson.hpp"

namespace wendro::memory {

class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual Result<std::vector<float>> embed_text(std::string_view text) = 0;
  // One vector per text, in order.
  virtual Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) = 0;
  // Like embed_texts, for texts that will not be asked for again (fetched
  // pages): their vectors need not be kept in the vector cache.
  virtual Result<std::vector<std::vector<float>>> embed_texts_transient(const std::vector<std::string>& texts) {
    return embed_texts(texts);
  }
  // The trimmed text in pieces of at most limit - 2 tokens, blank pieces
  // dropped. Without a tokenizer: pieces of 4 x (limit - 2) characters.
  virtual std::vector<std::string> split_for_embedding(std::string_view text, std::size_t limit) const;
};

// Installs (or, with null, removes) the process's shared embedder. An
// installed embedder is used before the source below.
void install_shared_embedder(std::shared_ptr<Embedder> embedder);

// Where the shared embedder comes from when none is installed: `obtain`
// reaches the shared model (it may elect its owner first), `available`
// answers at once whether it is reachable without that.
struct EmbedderSource {
  std::function<Result<std::shared_ptr<Embedder>>()> obtain;
  std::function<bool()> available;
};
void install_embedder_source(EmbedderSource source);

bool is_embedder_available();
// The shared embedder, or the error that it cannot be reached.
Result<std::shared_ptr<Embedder>> get_shared_embedder();

// Scores lessons by the similarity of their best chunk (weight 1) or their
// merged vector (weight 0) to the query: (score, lesson index), best first.
Result<std::vector<std::pair<float, std::size_t>>> rank_lessons_by_embedding(Embedder& embedder,
                                                                             const std::vector<Lesson>& lessons,
                                                                             std::string_view query,
                                                                             std::size_t chunk_budget,
                                                                             float chunk_weight);
Result<std::vector<std::pair<float, std::size_t>>> rank_lessons_by_embedding(Embedder& embedder,
                                                                             const std::vector<const Lesson*>& lessons,
                                                                             std::string_view query,
                                                                             std::size_t chunk_budget,
                                                                             float chunk_weight);

}  // namespace wendro::memory
