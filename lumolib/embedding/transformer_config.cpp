// The configuration records of the XLM-RoBERTa and Qwen encoders.
#include "lumolib/embedding/transformer.hpp"
#include "wendro/codec/codec.hpp"

namespace wendro::codec {

// Ties JSON keys to the members of RobertaConfig. A defaulted entry carries the address of a
// function that yields the fallback, so the helpers must be declared before the tuple that uses
// them.
template <>
struct Record<lumolib::embedding::RobertaConfig> {
  using T = lumolib::embedding::RobertaConfig;
  static constexpr std::string_view display = "XLMRobertaConfig";
  static std::string act() { return "gelu"; }
  // Serves two fields, type_vocab_size and pad_token_id, so a change here moves both defaults.
  static std::uint64_t one() { return 1; }
  static double eps() { return 1e-5; }
  static constexpr auto fields = std::tuple{
      required("vocab_size", &T::vocab_size),
      required("hidden_size", &T::hidden_size),
      required("num_hidden_layers", &T::num_hidden_layers),
      required("num_attention_heads", &T::num_attention_heads),
      required("intermediate_size", &T::intermediate_size),
      required("max_position_embeddings", &T::max_position_embeddings),
      defaulted("hidden_act", &T::hidden_act, &act),
      defaulted("type_vocab_size", &T::type_vocab_size, &one),
      defaulted("layer_norm_eps", &T::layer_norm_eps, &eps),
      defaulted("pad_token_id", &T::pad_token_id, &one),
  };
};

// The three optional entries get no fallback here because load_qwen_encoder derives it from other
// values: key/value heads from the query heads, head_dim from hidden_size / heads, attention_bias
// from the variant.
template <>
struct Record<lumolib::embedding::QwenConfig> {
  using T = lumolib::embedding::QwenConfig;
  static constexpr std::string_view display = "QwenConfig";
  static std::uint64_t positions() { return 32768; }
  static double theta() { return 10000.0; }
  // Looser than the 1e-5 of the XLM-RoBERTa record is tight: the two defaults are separate
  // functions and must stay so.
  static double eps() { return 1e-6; }
  static constexpr auto fields = std::tuple{
      required("vocab_size", &T::vocab_size),
      required("hidden_size", &T::hidden_size),
      required("intermediate_size", &T::intermediate_size),
      required("num_hidden_layers", &T::num_hidden_layers),
      required("num_attention_heads", &T::num_attention_heads),
      optional("num_key_value_heads", &T::num_key_value_heads),
      optional("head_dim", &T::head_dim),
      defaulted("max_position_embeddings", &T::max_position_embeddings, &positions),
      defaulted("rope_theta", &T::rope_theta, &theta),
      defaulted("rms_norm_eps", &T::rms_norm_eps, &eps),
      optional("attention_bias", &T::attention_bias),
  };
};

}  // namespace wendro::codec

namespace lumolib::embedding {

// Reads the fields without relating them to each other. Zero heads, an unknown hidden_act or a pad
// id beyond 32 bits is refused later, by load_roberta_encoder.
wendro::Result<RobertaConfig> read_roberta_config(std::string_view text) {
  return wendro::codec::read_json<RobertaConfig>(text);
}
// Head divisibility and an even head size are likewise left to load_qwen_encoder.
wendro::Result<QwenConfig> read_qwen_config(std::string_view text) { return wendro::codec::read_json<QwenConfig>(text); }

}  // namespace lumolib::embedding
