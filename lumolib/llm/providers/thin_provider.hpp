#pragma once
// The thin OpenAI-compatible providers: hosted services that speak the
// chat-completions dialect and need nothing of their own on the wire. Each
// knows its name, its key and URL variables, its default endpoint, the
// engine's four switches, its models and their prices; the OpenAI-compatible
// engine does the rest. Keys and URLs are read from the environment at every
// call.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumolib/llm/providers/dual_mode.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

struct ThinSettings {
  std::string_view name;
  const char* key_variable;
  const char* url_variable;
  std::string_view default_url;
  bool use_reported_cost = false;
  bool strict_schema = false;
  bool strict_by_model = false;  // the strict switch is the provider's own answer for the model
  bool reasoning_effort = false;
  bool parallel_tool_calls = false;
};

class ThinProvider : public LlmProvider {
 public:
  explicit ThinProvider(const ThinSettings& settings) : settings_(settings) {}
  std::string provider_name() const override { return std::string(settings_.name); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  // Any tool choice is refused: "Provider '{}' does not support the requested tool choice".
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  // The key variable's value (an empty one included); else ApiKeyNotFound.
  wendro::Result<std::string> api_key() const override;
  const ThinSettings& settings() const { return settings_; }

 protected:
  // The model as the service spells it (catalogue providers).
  virtual std::string canonical_model(std::string_view model) const { return std::string(model); }
  // The variable the key is read from.
  virtual const char* key_variable_in_use() const { return settings_.key_variable; }
  // Adjustments of the request before it is handed to the engine.
  virtual void prepare(ChatRequest&) const {}
  // The cost of an answer that came back without one.
  virtual std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const = 0;

 private:
  const ThinSettings& settings_;
};

// "Provider '{}' does not support the requested tool choice".
wendro::Error tool_choice_unsupported(std::string_view provider);

// A row of a provider's model catalogue.
struct KnownModel {
  std::string_view name;
  uint64_t context_window = 0;
  bool image_input = false;
};
// The row whose name equals the model ignoring ASCII case.
const KnownModel* find_known_model(std::span<const KnownModel> catalogue, std::string_view model);

// A provider with a model catalogue: it takes the catalogue's models, sends
// them as the service spells them, and prices from its own table only (all
// four kinds, reasoning as output).
class CatalogueProvider : public ThinProvider {
 public:
  CatalogueProvider(const ThinSettings& settings, std::span<const KnownModel> catalogue, uint64_t fallback_window,
                    std::span<const PriceRow> prices)
      : ThinProvider(settings), catalogue_(catalogue), fallback_window_(fallback_window), prices_(prices) {}
  bool supports_model(std::string_view model) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::string canonical_model(std::string_view model) const override;
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
  const KnownModel* known(std::string_view model) const { return find_known_model(catalogue_, model); }

 private:
  std::span<const KnownModel> catalogue_;
  uint64_t fallback_window_;
  std::span<const PriceRow> prices_;
};

// Rule A: input, cache reads and output plus reasoning at the table's row; cache writes free.
std::optional<double> price_table_cost(std::string_view model, std::span<const PriceRow> table, const TokenUsage& usage);
// The reference estimate (cache writes not charged).
std::optional<double> reference_usage_cost(std::string_view model, const TokenUsage& usage);

// ---- the twelve providers ----

class CerebrasProvider final : public ThinProvider {
 public:
  CerebrasProvider();
  bool supports_model(std::string_view model) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_video(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class OllamaProvider final : public ThinProvider {
 public:
  OllamaProvider();
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  bool needs_reasoning_replay(std::string_view model) const override { return kimi_model_replays_reasoning(model); }
  std::optional<Duration> cache_ttl(std::string_view model, bool long_ttl) const override;
  std::optional<Duration> cache_refresh_interval(std::string_view model, bool long_ttl) const override;
  bool supports_video(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  void prepare(ChatRequest& request) const override;
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class BytePlusProvider final : public ThinProvider {
 public:
  BytePlusProvider();
  bool supports_caching(std::string_view) const override { return true; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class GroqProvider final : public ThinProvider {
 public:
  GroqProvider();
  bool supports_caching(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view model) const override;
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class FeatherlessProvider final : public ThinProvider {
 public:
  FeatherlessProvider();
  bool supports_caching(std::string_view model) const override;
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return false; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class FireworksProvider final : public ThinProvider {
 public:
  FireworksProvider();
  bool supports_caching(std::string_view) const override { return true; }
  uint64_t max_input_tokens(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class HetznerProvider final : public CatalogueProvider {
 public:
  HetznerProvider();
  bool supports_vision(std::string_view model) const override;
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view) const override { return ModelPricing{}; }

 protected:
  std::optional<double> answer_cost(std::string_view, const TokenUsage&) const override { return 0.0; }
};

class InceptionProvider final : public CatalogueProvider {
 public:
  InceptionProvider();
  bool supports_reasoning_effort(std::string_view) const override { return true; }
  bool supports_caching(std::string_view) const override { return true; }
  bool supports_vision(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return false; }
};

class MetaProvider final : public ThinProvider {
 public:
  MetaProvider();
  bool supports_model(std::string_view model) const override;
  // META_API_KEY, else MODEL_API_KEY.
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return true; }
  uint64_t max_input_tokens(std::string_view) const override { return 1048576; }
  bool supports_vision(std::string_view) const override { return true; }
  bool supports_video(std::string_view) const override { return true; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
  std::optional<ModelPricing> model_pricing(std::string_view model) const override;

 protected:
  const char* key_variable_in_use() const override;
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class NvidiaProvider final : public ThinProvider {
 public:
  NvidiaProvider();
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return false; }

 protected:
  std::optional<double> answer_cost(std::string_view model, const TokenUsage& usage) const override;
};

class ReflectionProvider final : public CatalogueProvider {
 public:
  ReflectionProvider();
  bool supports_reasoning_effort(std::string_view) const override { return true; }
  bool supports_caching(std::string_view) const override { return true; }
  std::optional<Duration> cache_ttl(std::string_view, bool) const override { return std::chrono::seconds(600); }
  bool supports_vision(std::string_view) const override { return false; }
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view) const override { return true; }
  bool supports_strict_schema(std::string_view) const override { return true; }
};

class WebwrightProvider final : public CatalogueProvider {
 public:
  WebwrightProvider();
  bool supports_caching(std::string_view) const override { return true; }
  bool supports_vision(std::string_view) const override { return true; }
  bool supports_video(std::string_view) const override { return false; }
  bool supports_structured_output(std::string_view) const override { return false; }
  bool supports_strict_schema(std::string_view) const override { return false; }
};

// The price tables, in lookup order.
std::span<const PriceRow> cerebras_price_table();
std::span<const PriceRow> ollama_price_table();
std::span<const PriceRow> byteplus_price_table();
std::span<const PriceRow> groq_price_table();
std::span<const PriceRow> featherless_price_table();
std::span<const PriceRow> fireworks_price_table();
std::span<const PriceRow> inception_price_table();
std::span<const PriceRow> meta_price_table();
std::span<const PriceRow> reflection_price_table();
std::span<const PriceRow> webwright_price_table();

}  // namespace lumolib::llm
