#pragma once
// The hosted decisions providers (inception, stavrin, ollama, openrouter): one
// family that speaks the common decisions format and differs only in the
// points of its `HostedMember` description.
#include "lumolib/evaluation/provider.hpp"

namespace lumolib::evaluation {

struct HostedMember {
  std::string_view name;
  const char* key_variable;
  bool key_required;  // false: without a key no Authorization header is sent
  const char* endpoint_variable;
  std::string_view default_endpoint;
  bool endpoint_is_base;  // trailing "/" removed and kEvaluationsPath appended
  bool accepts_images;    // images travel as "assets"; box questions are sent
  bool checks_model;      // `supports_model` is asked inside `evaluate`
  enum class Cost : uint8_t { Price, PriceAtDefaultEndpoint, FromAnswer } cost;
};

inline constexpr std::string_view kEvaluationsPath = "/v1/evaluations";

// A member of the family: `evaluate` runs the shared steps with `member()`.
class HostedEvaluationProvider : public EvaluationProvider {
 public:
  std::string_view name() const override { return member().name; }
  EvaluationResult evaluate(EvaluationRequest request) const override;

 protected:
  virtual const HostedMember& member() const = 0;
};

class InceptionEvaluationProvider final : public HostedEvaluationProvider {
 public:
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;

 protected:
  const HostedMember& member() const override;
};

class StavrinEvaluationProvider final : public HostedEvaluationProvider {
 public:
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;

 protected:
  const HostedMember& member() const override;
};

class OllamaEvaluationProvider final : public HostedEvaluationProvider {
 public:
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;

 protected:
  const HostedMember& member() const override;
};

class OpenRouterEvaluationProvider final : public HostedEvaluationProvider {
 public:
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;

 protected:
  const HostedMember& member() const override;
};

// The "assets" object of image-capable providers that send images inline:
// name to {"data_base64", "format", "type": "image"}.
Json inline_image_assets(const std::map<std::string, ImageAsset>& images);

// A model name that is not blank after trimming.
bool is_nonblank_model(std::string_view model);

}  // namespace lumolib::evaluation
