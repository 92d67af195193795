#pragma once
// The OpenAI decisions provider: one model, gpt-6-luna, spoken to in OpenAI's
// own request body and answer shape (the Decisions shape) instead of the
// common decisions format.
#include <set>

#include "lumolib/evaluation/provider.hpp"

namespace lumolib::evaluation {

class OpenAiEvaluationProvider final : public EvaluationProvider {
 public:
  std::string_view name() const override { return "openai"; }
  bool supports_model(std::string_view model) const override;
  std::optional<PricePair> model_price(std::string_view model) const override;
  EvaluationResult evaluate(EvaluationRequest request) const override;
};

inline constexpr size_t kOpenAiMaxQuestions = 400;

// The request body {"input", "model", "questions"}, or the `InvalidRequest`
// refusing what OpenAI cannot take.
tl::expected<Json, EvaluationError> build_openai_decisions_body(const EvaluationRequest& request);
tl::expected<Json, EvaluationError> openai_question_object(const std::string& id, const EvaluationQuestion& question);
// One state item as a content item; records the image names it uses.
Json openai_content_item(const Json& item, const std::map<std::string, ImageAsset>& images,
                         std::set<std::string>& used);

// Reads a Decisions-shape answer body and prices its usage.
EvaluationResult read_openai_decisions_answer(const Json& body);

}  // namespace lumolib::evaluation
