#pragma once
// The in-process transformer encoders of the local embedding models. Each
// turns the token ids of one text into one hidden-state vector per token, in
// 32-bit floats on the CPU. The tensor work lives in transformer_*.cpp (the
// only files that include Eigen); this header keeps it out of every other file.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumolib/embedding/model_config.hpp"
#include "lumolib/embedding/safetensors.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding {

// Hidden states of one text: `tokens` rows of `width` values, row-major.
struct HiddenStates {
  std::size_t tokens = 0;
  std::size_t width = 0;
  std::vector<float> values;
};

class TransformerEncoder {
 public:
  virtual ~TransformerEncoder() = default;
  // One text's token ids, special tokens included. Fails on an empty
  // sequence, an id outside the vocabulary or more tokens than max_tokens().
  virtual wendro::Result<HiddenStates> forward(std::span<const std::uint32_t> ids) const = 0;
  // The longest sequence the encoder takes (its position table).
  virtual std::size_t max_tokens() const = 0;
};

enum class QwenVariant : std::uint8_t { Qwen2, Qwen3 };

// Loaders: the weights by their checkpoint names (taken over by the encoder);
// a missing tensor or one of another shape is an error naming it.
wendro::Result<std::unique_ptr<TransformerEncoder>> load_bert_encoder(NamedTensors weights, const BertConfig& config);
wendro::Result<std::unique_ptr<TransformerEncoder>> load_roberta_encoder(NamedTensors weights,
                                                                         const RobertaConfig& config);
wendro::Result<std::unique_ptr<TransformerEncoder>> load_jina_bert_encoder(NamedTensors weights,
                                                                           const JinaBertConfig& config);
// JinaBert with query and key layer norms, fused QKV, GEGLU and post-norm residuals.
wendro::Result<std::unique_ptr<TransformerEncoder>> load_jina_code_bert_encoder(NamedTensors weights,
                                                                                const JinaBertConfig& config);
wendro::Result<std::unique_ptr<TransformerEncoder>> load_qwen_encoder(NamedTensors weights,
                                                                      const QwenConfig& config, QwenVariant variant);
// `weights` after the `mpnet.` prefix was taken off the names.
wendro::Result<std::unique_ptr<TransformerEncoder>> load_mpnet_encoder(NamedTensors weights,
                                                                       const MPNetConfig& config);

// ALiBi head slopes for `heads` heads (negative; the bias of head h between
// positions i and j is slope[h]·|i − j|).
std::vector<float> alibi_slopes(std::size_t heads);
// MPNet's log-spaced relative-position bucket of rel = key − query.
std::uint32_t relative_position_bucket(std::int64_t rel, std::uint64_t buckets);
// MPNet's position ids: pad + the running count of non-padding tokens, 0 for padding.
std::vector<std::uint32_t> mpnet_position_ids(std::span<const std::uint32_t> ids, std::uint32_t pad);

}  // namespace lumolib::embedding
