/*
 * Turns one `provider:model` text into a provider object and a model name. The provider half is
 * looked up by lower-case name in a constant table, the row's function hands out the one shared
 * instance, and that instance then decides whether it serves the model. Failures come back as
 * EvaluationError values built from the text that was refused, so nothing is thrown for a bad
 * name.
 */
#include "lumolib/evaluation/selection.hpp"

#include "lumolib/evaluation/providers/cloudflare.hpp"
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/evaluation/providers/openai.hpp"
#include "lumolib/evaluation/providers/reroziva.hpp"
#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

using llm::trim_unicode_whitespace;

// The providers hold no state: one shared value each serves every request.
template <typename P>
std::shared_ptr<const EvaluationProvider> shared_provider() {
  static const auto provider = std::make_shared<const P>();
  return provider;
}

struct Row {
  std::string_view name;
  std::shared_ptr<const EvaluationProvider> (*make)();
};

// Names must be lower case here: create_evaluation_provider lower-cases its input before
// comparing, and is_evaluation_provider compares exactly. An instance is built on the first use of
// its row, not at start-up.
constexpr Row kProviders[] = {
    {"reroziva", shared_provider<ReroZivaEvaluationProvider>},
    {"openrouter", shared_provider<OpenRouterEvaluationProvider>},
    {"openai", shared_provider<OpenAiEvaluationProvider>},
    {"ollama", shared_provider<OllamaEvaluationProvider>},
    {"stavrin", shared_provider<StavrinEvaluationProvider>},
    {"inception", shared_provider<InceptionEvaluationProvider>},
    {"cloudflare", shared_provider<CloudflareEvaluationProvider>},
};

}  // namespace

bool is_evaluation_provider(std::string_view name) {
  for (const auto& row : kProviders)
    if (row.name == name) return true;
  return false;
}

bool is_reroziva_model(std::string_view model) {
  std::string_view name = trim_unicode_whitespace(model);
  if (!name.starts_with("jev-")) return false;
  // Keeps out slashes, colons and inner spaces: "jev-1.5" passes, "jev-1/5" does not.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

tl::expected<EvaluationSelection, EvaluationError> create_evaluation_provider(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  // Only the first colon splits, so a model name may hold colons itself: " OpenAI : a:b " gives
  // provider "openai" and model "a:b".
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return tl::unexpected(EvaluationError::invalid_model_format(std::string(trimmed)));
  std::string provider = llm::ascii_lowercase(trim_unicode_whitespace(trimmed.substr(0, colon)));
  std::string_view model = trim_unicode_whitespace(trimmed.substr(colon + 1));
  if (provider.empty() || model.empty())
    return tl::unexpected(EvaluationError::invalid_model_format(std::string(trimmed)));
  for (const auto& row : kProviders) {
    if (row.name != provider) continue;
    auto chosen = row.make();
    if (!chosen->supports_model(model))
      return tl::unexpected(EvaluationError::unsupported_model(std::move(provider), std::string(model)));
    return EvaluationSelection{std::move(chosen), std::string(model)};
  }
  return tl::unexpected(EvaluationError::unsupported_provider(std::move(provider)));
}

}  // namespace lumolib::evaluation
