#pragma once
// The decision-model provider: puts a batch of questions to one vendor's
// decisions endpoint.
//
// Providers hold no state; one value serves any number of threads at once.
// `evaluate` runs on the caller's thread and blocks until the answer is read
// or the request fails; it reads the environment (key, address) and sends
// nothing before it is called. To abandon a request, trigger the request's
// stop token: the transfer in flight and any wait between attempts end at once.
#include <optional>
#include <string_view>
#include <utility>

#include "lumolib/evaluation/questions.hpp"

namespace lumolib::evaluation {

// (input, output) US dollars per million tokens.
using PricePair = std::pair<double, double>;

class EvaluationProvider {
 public:
  virtual ~EvaluationProvider() = default;
  // The provider's fixed lower-case name; names it in errors and log lines.
  virtual std::string_view name() const = 0;
  virtual bool supports_model(std::string_view model) const = 0;
  virtual std::optional<PricePair> model_price(std::string_view model) const = 0;
  virtual EvaluationResult evaluate(EvaluationRequest request) const = 0;
};

}  // namespace lumolib::evaluation
