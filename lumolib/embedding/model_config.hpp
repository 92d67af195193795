#pragma once
// The records read from a model checkpoint's `config.json`: the architecture
// probe and the sizes of the JinaBert, MPNet, BERT, XLM-RoBERTa and Qwen
// encoders. Keys a record does not list are ignored; a listed key given twice
// is an error.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

struct ModelConfig {
  std::optional<std::vector<std::string>> architectures;
  std::optional<std::string> name_or_path;             // `_name_or_path`
  std::optional<std::string> position_embedding_type;
};

// A JinaBert activation. `Elu` and `LeakyRelu` carry a parameter (alpha, slope).
struct Activation {
  enum class Kind : std::uint8_t {
    Gelu, NewGelu, Relu, Relu2, Relu6, Silu, Sigmoid, HardSigmoid, Swiglu, Swish, Mish, HardSwish,
    GeluPytorchTanh, Elu, LeakyRelu,
  };
  Kind kind = Kind::Gelu;
  double parameter = 0;
  bool operator==(const Activation&) const = default;
};

enum class PositionEmbeddingType : std::uint8_t { Absolute, Alibi };

// The sizes every encoder's configuration gives.
struct EncoderSizes {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
};

// The settings the BERT family (JinaBert and BERT) gives besides its sizes.
struct BertSettings {
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::uint64_t pad_token_id = 0;
};

struct JinaBertConfig : EncoderSizes, BertSettings {
  Activation hidden_act;
  PositionEmbeddingType position_embedding_type = PositionEmbeddingType::Absolute;
};

struct MPNetConfig : EncoderSizes {
  std::uint64_t max_position_embeddings = 0;
  double layer_norm_eps = 1e-5;
  std::uint64_t relative_attention_num_buckets = 32;
  std::uint64_t pad_token_id = 1;
};

enum class BertActivation : std::uint8_t { Gelu, GeluApproximate, Relu };
enum class BertPositionEmbeddingType : std::uint8_t { Absolute };

struct BertConfig : EncoderSizes, BertSettings {
  BertActivation hidden_act = BertActivation::Gelu;
  double hidden_dropout_prob = 0;
  BertPositionEmbeddingType position_embedding_type = BertPositionEmbeddingType::Absolute;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  std::optional<std::string> model_type;
};

// The XLM-RoBERTa configuration.
struct RobertaConfig : EncoderSizes {
  std::uint64_t max_position_embeddings = 0;
  std::string hidden_act = "gelu";
  std::uint64_t type_vocab_size = 1;
  double layer_norm_eps = 1e-5;
  std::uint64_t pad_token_id = 1;
};

// The Qwen2 and Qwen3 configuration.
struct QwenConfig : EncoderSizes {
  std::optional<std::uint64_t> num_key_value_heads;  // none: as many as the attention heads
  std::optional<std::uint64_t> head_dim;              // none: hidden_size / num_attention_heads
  std::uint64_t max_position_embeddings = 32768;
  double rope_theta = 10000.0;
  double rms_norm_eps = 1e-6;
  std::optional<bool> attention_bias;                 // none: Qwen2 has biases, Qwen3 has none
};

// Each reads the whole text of `config.json`; the error is the reader's message.
wendro::Result<ModelConfig> read_model_config(std::string_view text);
wendro::Result<JinaBertConfig> read_jina_bert_config(std::string_view text);
wendro::Result<MPNetConfig> read_mpnet_config(std::string_view text);
wendro::Result<BertConfig> read_bert_config(std::string_view text);
wendro::Result<RobertaConfig> read_roberta_config(std::string_view text);
wendro::Result<QwenConfig> read_qwen_config(std::string_view text);

}  // namespace lumolib::embedding
