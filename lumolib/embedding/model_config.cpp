/*
 * Describes, as compile-time tables, how the keys of a checkpoint's config.json map onto the
 * configuration structs, and reads the text through them. Each public reader calls read_config,
 * which hands its struct type to the codec library; the library then finds the matching Record,
 * and through the field types the Enum tables and the Codec for Activation. The specialisations
 * sit in the library's namespace and come before the readers, since C++ wants a specialisation
 * declared before the first use that would instantiate the general template.
 */
#include "lumolib/embedding/model_config.hpp"

#include <array>

#include "wendro/codec/codec.hpp"

namespace wendro::codec {

using lumolib::embedding::Activation;

// The architecture probe: all its keys are optional, so a configuration of an unknown family can
// still be read. position_embedding_type is a plain string here, not one of the enums below, and
// so is not held to their names.
template <>
struct Record<lumolib::embedding::ModelConfig> {
  using T = lumolib::embedding::ModelConfig;
  static constexpr std::string_view display = "ModelConfig";
  static constexpr auto fields = std::tuple{
      optional("architectures", &T::architectures),
      optional("_name_or_path", &T::name_or_path),
      optional("position_embedding_type", &T::position_embedding_type),
  };
};

// The seventeen accepted names: the fifteen plain ones (two pairs naming one
// activation each), then the two that carry a number.
struct ActivationNames {
  static constexpr std::array<std::string_view, 17> names = {
      "gelu",  "newgelu",     "gelu_new", "relu",    "relu2",     "relu6",
      "silu",  "sigmoid",     "hardsigmoid", "swiglu", "swish",   "mish",
      "hardswish", "gelupytorchtanh", "gelu_pytorch_tanh", "elu", "leakyrelu"};
  // Runs parallel to `names`: entry i is the kind of name i, so a name added to one array needs
  // its kind at the same place in the other. "gelu_new" is at index 2, and kinds[2] is NewGelu,
  // the same as for "newgelu" at index 1.
  static constexpr std::array<Activation::Kind, 17> kinds = {
      Activation::Kind::Gelu,    Activation::Kind::NewGelu,     Activation::Kind::NewGelu,
      Activation::Kind::Relu,    Activation::Kind::Relu2,       Activation::Kind::Relu6,
      Activation::Kind::Silu,    Activation::Kind::Sigmoid,     Activation::Kind::HardSigmoid,
      Activation::Kind::Swiglu,  Activation::Kind::Swish,       Activation::Kind::Mish,
      Activation::Kind::HardSwish, Activation::Kind::GeluPytorchTanh, Activation::Kind::GeluPytorchTanh,
      Activation::Kind::Elu,     Activation::Kind::LeakyRelu};
};

// Written by hand because the accepted forms differ by kind: a plain activation is a bare name or
// a name with null, while elu and leakyrelu must come with a number.
template <>
struct Codec<Activation> {
  static constexpr std::string_view expecting = "enum Activation";
  static ReadResult<void> read(Source& src, Activation& out) {
    std::string scratch;
    auto tag = src.begin_variant(scratch);
    if (!tag) return read_fail(std::move(tag.error()));
    const auto& names = ActivationNames::names;
    int index = -1;
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == tag->name) index = static_cast<int>(i);
    // Still -1 when no name matched. The comparison is exact, so "GELU" is refused, and the error
    // is given the whole list of accepted names.
    if (index < 0)
      return read_fail(src.locate(ReadError{msg::unknown_variant(tag->name, names)}, Closing::None));
    // Set before the value is read, so a failure further down leaves `out` with the new kind and
    // its old parameter.
    out.kind = ActivationNames::kinds[static_cast<size_t>(index)];
    bool with_number = out.kind == Activation::Kind::Elu || out.kind == Activation::Kind::LeakyRelu;
    if (tag->bare) {
      // A bare "elu" says nothing of its alpha, and the parameter's initial 0 is not put in its
      // place: the text is refused.
      if (with_number)
        return read_fail(src.locate(ReadError{msg::invalid_type(msg::found_unit_variant, "newtype variant")},
                                    Closing::None));
      // A bare name has no value after it, so this path returns without end_variant, which closes
      // only the form that carries one.
      return {};
    }
    if (with_number) {
      if (auto r = Codec<double>::read(src, out.parameter); !r) return r;
    } else {
      // A plain activation in the form with a value may hold null and nothing else. The kind is
      // looked at first so that a number or a string is reported as a wrong type. `parameter` is
      // left as it was.
      auto kind = src.peek();
      if (!kind) return read_fail(std::move(kind.error()));
      if (*kind != Kind::Null) return read_fail(src.invalid_type("unit"));
      if (auto r = src.read_null(); !r) return read_fail(std::move(r.error()));
    }
    return src.end_variant();
  }
  static void write(Writer& w, const Activation& value) {
    // Stops at the first name of the kind, so where two names share one, the earlier is written:
    // NewGelu gives "newgelu" and GeluPytorchTanh gives "gelupytorchtanh", whichever spelling was
    // read.
    for (size_t i = 0; i < ActivationNames::kinds.size(); ++i)
      if (ActivationNames::kinds[i] == value.kind) {
        w.string(std::string(ActivationNames::names[i]));
        return;
      }
  }
};

template <>
struct Enum<lumolib::embedding::PositionEmbeddingType> {
  // The place in the array is the only tie to the enumerators: Absolute is 0 and Alibi is 1.
  // Reordering either side alone would change what a name means.
  static constexpr std::array<std::string_view, 2> names = {"absolute", "alibi"};
};
template <>
struct Enum<lumolib::embedding::BertActivation> {
  // In the order of BertActivation. These are far fewer than the names JinaBert accepts, and none
  // carries a number.
  static constexpr std::array<std::string_view, 3> names = {"gelu", "geluapproximate", "relu"};
};
template <>
struct Enum<lumolib::embedding::BertPositionEmbeddingType> {
  // BERT has a type of its own with one name, so "alibi" is listed for JinaBert alone.
  static constexpr std::array<std::string_view, 1> names = {"absolute"};
};

// The five sizes in the order the JinaBert, MPNet, BERT and XLM-RoBERTa
// records list them first (Qwen's record lists them in its own order).
using lumolib::embedding::EncoderSizes;
namespace {
// The pointers are to members of the base struct, which C++ lets be applied to any struct derived
// from it; one tuple therefore serves all the records that join it in. None of the five has a
// default.
constexpr auto kSizeFields = std::tuple{
    required("vocab_size", &EncoderSizes::vocab_size),
    required("hidden_size", &EncoderSizes::hidden_size),
    required("num_hidden_layers", &EncoderSizes::num_hidden_layers),
    required("num_attention_heads", &EncoderSizes::num_attention_heads),
    required("intermediate_size", &EncoderSizes::intermediate_size),
};
// The BERT family's settings, in the order both its records list them.
using lumolib::embedding::BertSettings;
// Usable only for structs that derive from BertSettings as well. MPNet and XLM-RoBERTa do not, and
// list their own settings, several of them with defaults.
constexpr auto kBertSettingFields = std::tuple{
    required("max_position_embeddings", &BertSettings::max_position_embeddings),
    required("type_vocab_size", &BertSettings::type_vocab_size),
    required("initializer_range", &BertSettings::initializer_range),
    required("layer_norm_eps", &BertSettings::layer_norm_eps),
    required("pad_token_id", &BertSettings::pad_token_id),
};
}  // namespace

// tuple_cat joins the shared fields with this record's own at compile time. Every key is required,
// the position embedding type included, whereas BertConfig gives that one a default.
template <>
struct Record<lumolib::embedding::JinaBertConfig> {
  using T = lumolib::embedding::JinaBertConfig;
  static constexpr std::string_view display = "JinaBertConfig";
  static constexpr auto fields =
      std::tuple_cat(kSizeFields, std::tuple{required("hidden_act", &T::hidden_act)}, kBertSettingFields,
                     std::tuple{required("position_embedding_type", &T::position_embedding_type)});
};

template <>
struct Record<lumolib::embedding::MPNetConfig> {
  using T = lumolib::embedding::MPNetConfig;
  static constexpr std::string_view display = "MPNetConfig";
  // The defaults are passed as functions and repeat the member initialisers in the header (1e-5,
  // 32 and 1). Change both together, or a default-built struct and one read from a file will
  // differ.
  static double eps() { return 1e-5; }
  static std::uint64_t buckets() { return 32; }
  static std::uint64_t pad() { return 1; }
  static constexpr auto fields = std::tuple_cat(kSizeFields, std::tuple{
      required("max_position_embeddings", &T::max_position_embeddings),
      defaulted("layer_norm_eps", &T::layer_norm_eps, &eps),
      defaulted("relative_attention_num_buckets", &T::relative_attention_num_buckets, &buckets),
      defaulted("pad_token_id", &T::pad_token_id, &pad),
  });
};

template <>
struct Record<lumolib::embedding::BertConfig> {
  using T = lumolib::embedding::BertConfig;
  static constexpr std::string_view display = "BertConfig";
  // Two keys have a default without a function of their own: position_embedding_type and
  // use_cache. The header starts them as Absolute and false, which are also the zero values of
  // their types.
  static constexpr auto fields = std::tuple_cat(
      kSizeFields,
      std::tuple{required("hidden_act", &T::hidden_act), required("hidden_dropout_prob", &T::hidden_dropout_prob)},
      kBertSettingFields,
      std::tuple{defaulted("position_embedding_type", &T::position_embedding_type),
                 defaulted("use_cache", &T::use_cache), optional("classifier_dropout", &T::classifier_dropout),
                 optional("model_type", &T::model_type)});
};

template <>
struct Record<lumolib::embedding::RobertaConfig> {
  using T = lumolib::embedding::RobertaConfig;
  // Differs from the name of the C++ struct, so a search for one does not find the other.
  static constexpr std::string_view display = "XLMRobertaConfig";
  // A function's address is a constant expression, so the tuple can stay constexpr while the
  // std::string is built only when it is asked for.
  static std::string act() { return "gelu"; }
  // Shared by type_vocab_size and pad_token_id, which merely happen to have the same default;
  // changing one of them needs a second function.
  static std::uint64_t one() { return 1; }
  static double eps() { return 1e-5; }
  static constexpr auto fields = std::tuple_cat(kSizeFields, std::tuple{
      required("max_position_embeddings", &T::max_position_embeddings),
      defaulted("hidden_act", &T::hidden_act, &act),
      defaulted("type_vocab_size", &T::type_vocab_size, &one),
      defaulted("layer_norm_eps", &T::layer_norm_eps, &eps),
      defaulted("pad_token_id", &T::pad_token_id, &one),
  });
};

template <>
struct Record<lumolib::embedding::QwenConfig> {
  using T = lumolib::embedding::QwenConfig;
  static constexpr std::string_view display = "QwenConfig";
  static std::uint64_t positions() { return 32768; }
  static double theta() { return 10000.0; }
  static double eps() { return 1e-6; }
  // The optional keys stay empty when absent instead of getting a number here, because what stands
  // in for them depends on other values, as the header notes: head_dim, for one, on hidden_size
  // and num_attention_heads.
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

namespace {

// The one place that names the codec library's entry point. The readers below are plain functions,
// so their callers need only the header, which does not include the codec.
template <typename T>
wendro::Result<T> read_config(std::string_view text) {
  return wendro::codec::read_json<T>(text);
}

}  // namespace

wendro::Result<ModelConfig> read_model_config(std::string_view text) { return read_config<ModelConfig>(text); }
wendro::Result<JinaBertConfig> read_jina_bert_config(std::string_view text) { return read_config<JinaBertConfig>(text); }
wendro::Result<MPNetConfig> read_mpnet_config(std::string_view text) { return read_config<MPNetConfig>(text); }
wendro::Result<BertConfig> read_bert_config(std::string_view text) { return read_config<BertConfig>(text); }
wendro::Result<RobertaConfig> read_roberta_config(std::string_view text) { return read_config<RobertaConfig>(text); }
wendro::Result<QwenConfig> read_qwen_config(std::string_view text) { return read_config<QwenConfig>(text); }

}  // namespace lumolib::embedding
