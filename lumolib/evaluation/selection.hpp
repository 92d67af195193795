#pragma once
// The decision model's provider, chosen from one `provider:model` text. The
// decision providers are their own family, apart from the chat providers.
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lumolib/evaluation/provider.hpp"

namespace lumolib::evaluation {

struct EvaluationSelection {
  std::shared_ptr<const EvaluationProvider> provider;
  std::string model;  // trimmed
};

// Trims the text and splits it at its first ":"; the provider name is matched
// after ASCII lower-casing and the model must be one the provider serves.
// Reads no environment and sends nothing.
tl::expected<EvaluationSelection, EvaluationError> create_evaluation_provider(std::string_view text);

// Whether a decision provider has this name (exact, lower case).
bool is_evaluation_provider(std::string_view name);

// Decision models of each provider (white space around the name is ignored).
bool is_reroziva_model(std::string_view model);

}  // namespace lumolib::evaluation
