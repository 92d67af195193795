// OpenRouter's decisions endpoint: any model, images inline as "assets", cost
// as the service reports it.
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

// The settings `member()` hands out by reference. Static storage keeps that reference valid for
// the whole run of the program.
constexpr HostedMember kOpenRouter{
    .name = "openrouter",
    .key_variable = llm::key_variable_of("openrouter"),
    .key_required = true,
    .endpoint_variable = "OPENROUTER_EVALUATION_API_URL",
    .default_endpoint = "https://openrouter.ai/api/alpha/decisions",
    .endpoint_is_base = false,
    .accepts_images = true,
    .checks_model = false,
    .cost = HostedMember::Cost::FromAnswer,
};

// One model's input price, in the unit of a `PricePair`'s first value: cost per million input
// tokens.
struct PriceRow {
  // Has to be written in lower case, since only the name asked for is lowered before the
  // comparison.
  std::string_view model;
  double input;
};

// Whole names, compared without regard to ASCII case; the output price is 0.
constexpr PriceRow kPrices[] = {
    {"openai/gpt-6-luna-decisions", 0.1},    {"perplexity/pplx-decider-v1.2", 0.02},
    {"perplexity/pplx-decider-flash-v1.2", 0.01}, {"liquid/d1.1", 0.02},
    {"liquid/d1-ultra", 0.042},              {"upstage/solar-decide", 0.05},
    {"nace-ai/drex-max", 0.06},              {"microsoft/microsoft-decision-1", 0.042},
};

}  // namespace

const HostedMember& OpenRouterEvaluationProvider::member() const { return kOpenRouter; }

bool OpenRouterEvaluationProvider::supports_model(std::string_view model) const { return is_nonblank_model(model); }

// Looks the trimmed, lowercased name up in `kPrices`: " Liquid/D1.1 " becomes "liquid/d1.1" and
// gives {0.02, 0.0}. `supports_model` does not consult this table, so a model without a row can be
// supported and still have no price here.
std::optional<PricePair> OpenRouterEvaluationProvider::model_price(std::string_view model) const {
  std::string name = llm::ascii_lowercase(llm::trim_unicode_whitespace(model));
  for (const auto& row : kPrices)
    if (name == row.model) return PricePair{row.input, 0.0};
  return std::nullopt;
}

}  // namespace lumolib::evaluation
