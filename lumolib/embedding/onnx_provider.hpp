#pragma once
// The ONNX embedding provider: a model published on the model hub as an ONNX
// graph, run in process through ONNX Runtime, giving L2-normalised vectors.
//
// Model reference: `owner/name`, optionally `@revision`, optionally
// `#path/to/graph.onnx` (for example `zanth/sentrel-embed@<commit>`).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/provider.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

namespace ort {
struct FloatTensor;
}

struct OnnxReference {
  std::string repository;
  std::optional<std::string> revision;
  std::optional<std::string> graph_path;
};

// Splits a model reference; the two refusals of an empty repository and an
// empty revision after '@'.
wendro::Result<OnnxReference> parse_onnx_reference(std::string_view reference);

inline constexpr std::array<std::string_view, 5> onnx_graph_candidates = {
    "onnx/model_quantized.onnx", "onnx/model_int8.onnx", "onnx/model.onnx", "model_quantized.onnx", "model.onnx"};

inline constexpr std::size_t kOnnxBatchSize = 32;
inline constexpr std::size_t kOnnxMaxTokens = 512;
inline constexpr float kNormalisationEpsilon = 1e-12f;

enum class PoolingMode : std::uint8_t { Cls, Mean };

struct PoolingConfig {
  PoolingMode mode = PoolingMode::Mean;
  std::optional<std::uint64_t> dimension;
};

// Reads `1_Pooling/config.json`; anything unreadable leaves mean pooling and no dimension.
PoolingConfig parse_pooling_config(std::string_view text);

// The index of the output holding the embeddings: the only output, else
// `text_embeds`, `last_hidden_state`, `sentence_embedding`.
wendro::Result<std::size_t> select_output(const std::vector<std::string>& names);

// One row per text of a [batch, hidden] output, or of a [batch, tokens,
// hidden] output pooled with the attention mask ([batch, mask_columns]).
wendro::Result<std::vector<Vector>> pool_output(const ort::FloatTensor& output, const std::vector<std::int64_t>& mask,
                                                std::size_t mask_columns, PoolingMode mode);

// Divides every value by sqrt(sum of squares + 1e-12), in 32-bit floats.
void normalise(Vector& row);

class OnnxEmbeddingProvider final : public EmbeddingProvider {
 public:
  static wendro::Result<std::unique_ptr<OnnxEmbeddingProvider>> create(std::string_view reference,
                                                                       const HubOptions& hub = {});
  ~OnnxEmbeddingProvider() override;

  wendro::Result<EmbeddingResult> embed_text(std::string_view text) const override;
  wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                   EmbeddingInputType input_type) const override;
  std::size_t dimension() const override { return dimension_; }
  bool supports_model() const override { return true; }
  wendro::Result<std::optional<std::string>> model_revision() const override { return revision_; }
  wendro::Result<std::shared_ptr<const Tokenizer>> model_tokenizer() const override { return tokenizer_; }

  struct Model;

 private:
  OnnxEmbeddingProvider() = default;
  std::string revision_;
  std::shared_ptr<Model> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::size_t dimension_ = 0;
};

}  // namespace lumolib::embedding
