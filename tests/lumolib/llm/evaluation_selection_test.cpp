/*
 * Runs create_evaluation_provider over accepted and refused `provider:model` texts and compares
 * the chosen provider and model, or the error message.
 */
#include "lumolib/evaluation/selection.hpp"

#include <gtest/gtest.h>

namespace lumolib::evaluation {
namespace {

TEST(EvaluationSelectionTest, ChoosesOrRefuses) {
  struct Case {
    const char* text;
    const char* provider;  // empty: refused
    std::string result;    // model, or the message
  };
  // The text is trimmed and split at the first colon, so `ollama:llama3:8b` gives the model
  // `llama3:8b`. The provider is lowercased, as the message for `KIMI:x` shows, but the model
  // keeps its case: for openai, `gpt-6-luna` is served and `GPT-6-Luna` is not.
  const Case cases[] = {
      {"OpenRouter : some/model ", "openrouter", "some/model"},
      {"ollama:llama3:8b", "ollama", "llama3:8b"},
      {"reroziva:jev-latest", "reroziva", "jev-latest"},
      {"openai:gpt-6-luna", "openai", "gpt-6-luna"},
      {"cloudflare:@CF/Cloudflare/Clef-Omni", "cloudflare", "@CF/Cloudflare/Clef-Omni"},
      {"openai", "", "invalid evaluation model 'openai'; expected provider:model"},
      {" openai: ", "", "invalid evaluation model 'openai:'; expected provider:model"},
      {":gpt-6-luna", "", "invalid evaluation model ':gpt-6-luna'; expected provider:model"},
      {"anthropic:claude", "", "unsupported evaluation provider: anthropic"},
      {"KIMI:x", "", "unsupported evaluation provider: kimi"},
      {"inception:mercury-2", "", "provider inception does not serve evaluation model mercury-2"},
      {"openai:GPT-6-Luna", "", "provider openai does not serve evaluation model GPT-6-Luna"},
      {"reroziva:jev_1", "", "provider reroziva does not serve evaluation model jev_1"},
      {"cloudflare:clef", "", "provider cloudflare does not serve evaluation model clef"},
  };
  for (const auto& c : cases) {
    auto selection = create_evaluation_provider(c.text);
    // The result column holds the model on success and the message on refusal, so the empty
    // provider decides how to read it.
    if (std::string(c.provider).empty()) {
      ASSERT_FALSE(selection) << c.text;
      EXPECT_EQ(selection.error().message(), c.result);
    } else {
      ASSERT_TRUE(selection) << c.text << ": " << selection.error().message();
      EXPECT_EQ(selection->provider->name(), c.provider);
      EXPECT_EQ(selection->model, c.result);
    }
  }
}

}  // namespace
}  // namespace lumolib::evaluation
