/*
 * Checks the behaviour a provider inherits when it overrides little, plus a few helpers shared
 * between providers. BareProvider stands for such a provider and counts its calls, which shows
 * whether a request was passed on or refused. Model lookups go by name and fall back to cautious
 * defaults for names that are not known.
 */
#include "lumolib/llm/traits.hpp"

#include <gtest/gtest.h>

#include "tests/lumolib/llm/fake_provider.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;

TEST(ProviderDefaultsTest, UnknownAndKnownModels) {
  testing::BareProvider provider;
  // Only the empty name is turned down here; support does not depend on the model being known.
  EXPECT_FALSE(provider.supports_model(""));
  EXPECT_TRUE(provider.supports_model("anything"));
  EXPECT_EQ(provider.max_input_tokens("made-up"), 262144u);
  EXPECT_FALSE(provider.supports_vision("made-up"));
  EXPECT_FALSE(provider.supports_video("made-up"));
  EXPECT_FALSE(provider.supports_structured_output("made-up"));
  EXPECT_FALSE(provider.supports_strict_schema("made-up"));
  // An unknown price is an empty optional, not zero.
  EXPECT_FALSE(provider.model_pricing("made-up"));
  EXPECT_EQ(provider.max_input_tokens("gpt-4o-mini"), 128000u);
  EXPECT_TRUE(provider.supports_vision("gemini-hydrogen-latest"));
  EXPECT_TRUE(provider.supports_video("gemini-hydrogen-latest"));
  EXPECT_TRUE(provider.supports_strict_schema("gpt-5"));
  EXPECT_EQ(provider.model_pricing("gpt-4o"), (ModelPricing{2.5, 10, 2.5, 1.25}));
  // Caching is off by default, so neither lifetime setting may yield a value.
  for (bool long_ttl : {false, true}) {
    EXPECT_FALSE(provider.cache_ttl("gpt-5", long_ttl));
    EXPECT_FALSE(provider.cache_refresh_interval("gpt-5", long_ttl));
  }
  EXPECT_FALSE(provider.supports_async_tools("claude-opus-5"));
  EXPECT_FALSE(provider.supports_caching("x"));
  EXPECT_FALSE(provider.needs_reasoning_replay("x"));
  EXPECT_FALSE(provider.supports_reasoning_effort("x"));
}

// The automatic choice is the same as making no choice, so it goes on to the ordinary call and the
// counter becomes 1. The three others ask for something the default cannot promise and are refused
// up front.
TEST(ProviderDefaultsTest, ToolChoiceOnlyAutoPasses) {
  testing::BareProvider provider;
  EXPECT_TRUE(provider.chat_completion_with_tool_choice(new_chat_request({}, "m", 0), ToolChoice::automatic()));
  EXPECT_EQ(provider.calls, 1);
  for (ToolChoice choice : {ToolChoice::required(), ToolChoice::none(), ToolChoice::function("f")}) {
    auto result = provider.chat_completion_with_tool_choice(new_chat_request({}, "m", 0), choice);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Provider 'anthropic' does not support the requested tool choice");
    // The refusal carries no provider error detail, so code looking for one finds null.
    EXPECT_EQ(provider_error_of(result.error()), nullptr);
  }
  // Still 1, which proves that no refused choice reached the provider.
  EXPECT_EQ(provider.calls, 1);
}

TEST(ProviderDefaultsTest, SharedCacheBodies) {
  EXPECT_EQ(hour_or_five_minute_cache_ttl(false), 300s);
  EXPECT_EQ(hour_or_five_minute_cache_ttl(true), 3600s);
  // The refresh falls at nine tenths of the lifetime: 300 s gives 270 s, and 3600 s gives 3240 s.
  EXPECT_EQ(refresh_before_expiry(false), 270s);
  EXPECT_EQ(refresh_before_expiry(true), 3240s);
  // The vendor prefix and letter case do not matter. The version does: K2.6 and K3 replay
  // reasoning, K2.5 does not.
  EXPECT_TRUE(kimi_model_replays_reasoning("moonshotai/Kimi-K2.6"));
  EXPECT_TRUE(kimi_model_replays_reasoning("kimi-k3"));
  EXPECT_FALSE(kimi_model_replays_reasoning("kimi-k2.5"));
}

}  // namespace
}  // namespace lumolib::llm
