// Inception's decisions service: one model, mercury-decide.
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {
// With `checks_model` set, another model name is refused before the key is read. `Cost::Price`
// applies the price at an overriding endpoint too.
constexpr HostedMember kInception{
    .name = "inception",
    .key_variable = llm::key_variable_of("inception"),
    .key_required = true,
    .endpoint_variable = "INCEPTION_EVALUATION_API_URL",
    .default_endpoint = "https://api.inceptionlabs.ai/v1/decisions",
    .endpoint_is_base = false,
    .accepts_images = false,
    .checks_model = true,
    .cost = HostedMember::Cost::Price,
};
}  // namespace

const HostedMember& InceptionEvaluationProvider::member() const { return kInception; }

bool InceptionEvaluationProvider::supports_model(std::string_view model) const {
  // Case counts here: " mercury-decide " matches after trimming, "Mercury-Decide" does not.
  return llm::trim_unicode_whitespace(model) == "mercury-decide";
}

std::optional<PricePair> InceptionEvaluationProvider::model_price(std::string_view model) const {
  // Shares the test of `supports_model`, so a supported model is also a priced one.
  if (!supports_model(model)) return std::nullopt;
  return PricePair{0.02, 0.0};
}

}  // namespace lumolib::evaluation
