#pragma once
// The decision model's provider, chosen from one `provider:model` text. The
// decision providers are their own family, apart from the chat providers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace lumolib::evaluation {

// Failures of the decision-question client that choosing a provider raises.
struct EvaluationError {
  enum class Kind : uint8_t { InvalidModelFormat, UnsupportedProvider, UnsupportedModel };
  Kind kind = Kind::InvalidModelFormat;
  std::string text;      // InvalidModelFormat: the text
  std::string provider;  // UnsupportedProvider, UnsupportedModel
  std::string model;     // UnsupportedModel
  std::string message() const;
  bool operator==(const EvaluationError&) const = default;
};

// A decision-model provider. Stateless; reads its key and address from the
// environment when used.
class EvaluationProvider {
 public:
  virtual ~EvaluationProvider() = default;
  virtual std::string name() const = 0;
  virtual bool supports_model(std::string_view model) const = 0;
  // (input, output) US dollars per million tokens.
  virtual std::optional<std::pair<double, double>> model_price(std::string_view model) const;
};

struct EvaluationSelection {
  std::unique_ptr<EvaluationProvider> provider;
  std::string model;
};

tl::expected<EvaluationSelection, EvaluationError> create_evaluation_provider(std::string_view text);

// Decision models of each provider (white space around the name is ignored).
bool is_reroziva_model(std::string_view model);

}  // namespace lumolib::evaluation
