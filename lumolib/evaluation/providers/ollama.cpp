// Ollama's hosted decisions service; the key is optional.
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {
// Since `checks_model` is false, `evaluate` does not ask `supports_model`, and unknown names are
// left to the service. An overriding endpoint with different text gets no price.
constexpr HostedMember kOllama{
    .name = "ollama",
    .key_variable = llm::key_variable_of("ollama"),
    .key_required = false,
    .endpoint_variable = "OLLAMA_EVALUATION_API_URL",
    .default_endpoint = "https://ollama.com/v1/systemone",
    .endpoint_is_base = false,
    .accepts_images = false,
    .checks_model = false,
    .cost = HostedMember::Cost::PriceAtDefaultEndpoint,
};
}  // namespace

const HostedMember& OllamaEvaluationProvider::member() const { return kOllama; }

bool OllamaEvaluationProvider::supports_model(std::string_view model) const { return is_nonblank_model(model); }

std::optional<PricePair> OllamaEvaluationProvider::model_price(std::string_view model) const {
  // Other nonblank names are supported but unpriced: the empty value reaches the answer parser as
  // "no price", which differs from a price of zero.
  if (llm::trim_unicode_whitespace(model) != "clef") return std::nullopt;
  return PricePair{0.24, 0.0};
}

}  // namespace lumolib::evaluation
