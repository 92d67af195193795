#pragma once
// Decision models Cloudflare runs for an account: three of its own, run
// directly, and ReroZiva's jev through Cloudflare's gateway.
#include "lumolib/evaluation/provider.hpp"

namespace lumolib::evaluation {

struct CloudflareDecisionModel {
  std::string_view name;  // the table's spelling, used on the wire
  double input_price;
  double output_price;
  bool gateway;
};

// The row whose name equals the trimmed model without regard to ASCII case.
const CloudflareDecisionModel* find_cloudflare_decision_model(std::string_view model);

class CloudflareEvaluationProvider final : public EvaluationProvider {
 public:
  std::string_view name() const override { return "cloudflare"; }
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;
  EvaluationResult evaluate(EvaluationRequest request) const override;
};

}  // namespace lumolib::evaluation
