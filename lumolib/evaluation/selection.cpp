#include "lumolib/evaluation/selection.hpp"

#include <fmt/format.h>

#include "lumolib/llm/reference_models.hpp"
#include "lumolib/llm/text_helpers.hpp"

namespace lumolib::evaluation {

namespace {

using llm::trim_unicode_whitespace;

bool non_blank(std::string_view model) { return !trim_unicode_whitespace(model).empty(); }

bool cloudflare_model(std::string_view model) {
  std::string name = llm::ascii_lowercase(trim_unicode_whitespace(model));
  for (std::string_view row : {"reroziva/jev", "@cf/cloudflare/clef", "@cf/cloudflare/clef-omni",
                               "@cf/cloudflare/clef-flash"})
    if (name == row) return true;
  return false;
}

// The decision providers are built by their own subsystem; until then each
// knows its name and the models it serves.
class NamedEvaluationProvider : public EvaluationProvider {
 public:
  NamedEvaluationProvider(std::string name, bool (*rule)(std::string_view)) : name_(std::move(name)), rule_(rule) {}
  std::string name() const override { return name_; }
  bool supports_model(std::string_view model) const override { return rule_(model); }

 private:
  std::string name_;
  bool (*rule_)(std::string_view);
};

struct Row {
  std::string_view name;
  bool (*rule)(std::string_view);
};

constexpr Row kProviders[] = {
    {"reroziva", is_reroziva_model},
    {"openrouter", non_blank},
    {"openai", [](std::string_view m) { return trim_unicode_whitespace(m) == "gpt-6-luna"; }},
    {"ollama", non_blank},
    {"stavrin", non_blank},
    {"inception", [](std::string_view m) { return trim_unicode_whitespace(m) == "mercury-decide"; }},
    {"cloudflare", cloudflare_model},
};

}  // namespace

std::string EvaluationError::message() const {
  switch (kind) {
    case Kind::InvalidModelFormat: return fmt::format("invalid evaluation model '{}'; expected provider:model", text);
    case Kind::UnsupportedProvider: return fmt::format("unsupported evaluation provider: {}", provider);
    case Kind::UnsupportedModel: return fmt::format("provider {} does not serve evaluation model {}", provider, model);
  }
  return text;
}

std::optional<std::pair<double, double>> EvaluationProvider::model_price(std::string_view) const { return std::nullopt; }

bool is_reroziva_model(std::string_view model) {
  std::string_view name = trim_unicode_whitespace(model);
  if (!name.starts_with("jev-")) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

tl::expected<EvaluationSelection, EvaluationError> create_evaluation_provider(std::string_view text) {
  std::string_view trimmed = trim_unicode_whitespace(text);
  auto invalid = [&] {
    return tl::unexpected(EvaluationError{EvaluationError::Kind::InvalidModelFormat, std::string(trimmed), {}, {}});
  };
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return invalid();
  std::string provider = llm::ascii_lowercase(trim_unicode_whitespace(trimmed.substr(0, colon)));
  std::string_view model = trim_unicode_whitespace(trimmed.substr(colon + 1));
  if (provider.empty() || model.empty()) return invalid();
  for (const auto& row : kProviders) {
    if (row.name != provider) continue;
    if (!row.rule(model))
      return tl::unexpected(
          EvaluationError{EvaluationError::Kind::UnsupportedModel, {}, provider, std::string(model)});
    return EvaluationSelection{std::make_unique<NamedEvaluationProvider>(provider, row.rule), std::string(model)};
  }
  return tl::unexpected(EvaluationError{EvaluationError::Kind::UnsupportedProvider, {}, provider, {}});
}

}  // namespace lumolib::evaluation
