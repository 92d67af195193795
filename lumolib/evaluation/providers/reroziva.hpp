#pragma once
// ReroZiva's decisions service (the jev models): images travel as files of a
// multipart form beside the JSON request that describes them.
#include "lumolib/evaluation/provider.hpp"

namespace lumolib::evaluation {

class ReroZivaEvaluationProvider final : public EvaluationProvider {
 public:
  std::string_view name() const override { return "reroziva"; }
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;
  EvaluationResult evaluate(EvaluationRequest request) const override;
};

inline constexpr std::string_view kReroZivaImagesHeader = "ReroZiva-Danger-Zone-Images";

}  // namespace lumolib::evaluation
