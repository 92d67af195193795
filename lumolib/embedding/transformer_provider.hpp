#pragma once
// The transformer embedding provider: a checkpoint from the model hub in
// safetensors form (BERT, XLM-RoBERTa, JinaBert, JinaBert with query/key
// norms, Qwen2, Qwen3, MPNet) run in process on the CPU. A model is loaded on
// first use and shared by every provider of the same identifier in the
// process; its hidden states are pooled (the mean, or the last token for
// Qwen3) and scaled to unit length.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/provider.hpp"
#include "lumolib/embedding/safetensors.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

class Tokenizer;
class TransformerEncoder;
struct HuggingFaceModel;  // one loaded model, shared read-only

class HuggingFaceEmbeddingProvider final : public EmbeddingProvider {
 public:
  // Nothing is fetched or loaded here.
  HuggingFaceEmbeddingProvider(std::string model, std::size_t dimension, HubOptions hub = {});
  // The factory's construction: the dimension from the model's config.json
  // (fetched through the hub cache).
  static wendro::Result<std::unique_ptr<HuggingFaceEmbeddingProvider>> create(std::string_view model,
                                                                              const HubOptions& hub = {});

  wendro::Result<EmbeddingResult> embed_text(std::string_view text) const override;
  wendro::Result<EmbeddingBatchResult> embed_texts(std::vector<std::string> texts,
                                                   EmbeddingInputType input_type) const override;
  std::size_t dimension() const override { return dimension_; }
  bool supports_model() const override { return true; }
  wendro::Result<std::optional<std::string>> model_revision() const override;
  wendro::Result<std::shared_ptr<const Tokenizer>> model_tokenizer() const override;

  const std::string& model() const { return model_; }

 private:
  std::string model_;
  std::size_t dimension_;
  HubOptions hub_;
};

// The shared model of `model`, loaded on first use (one load per identifier
// at a time; later calls find it in the process-wide table).
wendro::Result<std::shared_ptr<const HuggingFaceModel>> load_hf_model(const std::string& model, const HubOptions& hub);

// The encoder of a checkpoint: its tensors renamed as the architecture wants
// (Qwen names get `model.` when stored without it, MPNet names lose `mpnet.`),
// its configuration read from the config.json text; failures carry
// "Failed to parse config.json as {} config" or "Failed to load {} model".
wendro::Result<std::unique_ptr<TransformerEncoder>> build_transformer_encoder(ModelArchitecture architecture,
                                                                              std::string_view config_text,
                                                                              NamedTensors tensors);

// One unit vector per text, in order, or the first error.
wendro::Result<std::vector<Vector>> embed_with_hf_model(const HuggingFaceModel& model,
                                                        const std::vector<std::string>& texts);

// The tokenizer of a repository with `vocab.json` and `merges.txt` but no
// `tokenizer.json`: byte-level BPE, "<unk>", white space stripped at both
// ends, "<s>" (0) before and "</s>" (2) after the text.
wendro::Result<Tokenizer> build_bpe_tokenizer(const std::filesystem::path& vocab, const std::filesystem::path& merges);

// The unit-length mean of `tokens` rows of `width` values; the sum of squares
// gets 1e-12 so that an all-zero vector stays zero.
Vector mean_pool_and_normalize(const std::vector<float>& hidden, std::size_t tokens, std::size_t width);

}  // namespace lumolib::embedding
