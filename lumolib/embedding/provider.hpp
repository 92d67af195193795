#pragma once
// The embedding provider interface, its result records and the factory.
//
// Every source of embedding vectors presents `EmbeddingProvider`. Calls block
// the calling thread until the answer is there; a provider serves any number
// of concurrent calls from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/embedding.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

class Tokenizer;

using Vector = std::vector<float>;

struct EmbeddingResult {
  Vector embedding;
  std::uint64_t tokens = 0;
  std::optional<double> cost;
};

struct EmbeddingBatchResult {
  std::vector<Vector> embeddings;  // one per input text, in input order
  std::uint64_t tokens = 0;
  std::optional<double> cost;
};

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider() = default;
  virtual wendro::Result<EmbeddingResult> embed_text(std::string_view text) const = 0;
  virtual wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                           EmbeddingInputType input_type) const = 0;
  // The length of every vector; fixed at construction.
  virtual std::size_t dimension() const = 0;
  virtual bool supports_model() const { return true; }
  // The exact revision of an in-process model; none for remote providers.
  virtual wendro::Result<std::optional<std::string>> model_revision() const { return std::nullopt; }
  // The model's text tokenizer, for in-process models.
  virtual wendro::Result<std::shared_ptr<const Tokenizer>> model_tokenizer() const {
    return std::shared_ptr<const Tokenizer>();
  }
};

enum class EmbeddingProviderKind : std::uint8_t {
  CatalogEngine,
  Jina,
  Voyage,
  Google,
  HuggingFace,
  Onnx,
  OpenAi,
  OpenRouter,
  Stavrin,
  LocalServer,
};

// The kind's name as written in messages ("Onnx", "OpenAi", ...).
std::string_view kind_name(EmbeddingProviderKind kind);

struct HubOptions;

// Builds a provider of `kind` for `model` (passed on unchanged to the kind's
// construction). The ONNX kind takes its model files from the model hub
// through `hub` (the default cache folder and hub address when absent).
wendro::Result<std::unique_ptr<EmbeddingProvider>> create_embedding_provider(EmbeddingProviderKind kind,
                                                                             std::string_view model,
                                                                             const HubOptions* hub = nullptr);

}  // namespace lumolib::embedding
