/*
 * Pins the built-in price and limit tables together with the rules that map a model name to a row.
 * Names are normalized and then tried against the patterns in table order, so the position of a
 * row matters as much as its content. Price and limits are looked up independently, and either may
 * be missing. The OpenAI and DeepSeek tables are checked separately, the latter with a choice of
 * table by time of day, and the cost formulas build on these prices.
 */
#include "lumolib/llm/reference_models.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumolib::llm {
namespace {

// Compares the raw pattern text, without the normalizing and prefix rules of the real lookup, so a
// test can name one exact row. The pointer refers into the table, which has to outlive the call.
// Null means there is no such row.
const ReferenceModel* row(std::string_view pattern) {
  for (const auto& r : reference_models())
    if (r.pattern == pattern) return &r;
  return nullptr;
}

TEST(ReferenceTableTest, ShapeOfTheTable) {
  auto rows = reference_models();
  // The totals are exact, so adding or removing a row means updating them. With 465 priced and 481
  // limited rows out of 494, 452 carry both.
  ASSERT_EQ(rows.size(), 494u);
  size_t priced = 0, limited = 0, zero = 0;
  std::set<std::string_view> seen;
  for (const auto& r : rows) {
    EXPECT_TRUE(seen.insert(r.pattern).second) << r.pattern;
    EXPECT_TRUE(r.pricing || r.limits) << r.pattern;
    priced += r.pricing.has_value();
    limited += r.limits.has_value();
    // Counts rows whose price is known to be zero, as opposed to rows with no price.
    if (r.pricing && *r.pricing == ModelPricing{}) ++zero;
    if (r.limits) {
      EXPECT_GE(r.limits->context_window, 2048u) << r.pattern;
      EXPECT_LE(r.limits->context_window, 1050000u) << r.pattern;
      // A model that takes video must also be marked as taking images.
      EXPECT_FALSE(r.limits->video && !r.limits->vision) << r.pattern;
    }
  }
  EXPECT_EQ(priced, 465u);
  EXPECT_EQ(limited, 481u);
  EXPECT_EQ(zero, 8u);
  EXPECT_EQ(row("codegen")->limits->context_window, 2048u);
  // The first and last patterns guard the table's order, on which matching depends.
  EXPECT_EQ(rows.front().pattern, "daisyrose-27b");
  EXPECT_EQ(rows.back().pattern, "o1");
}

// A model named exactly like a row's pattern must take that row: no earlier
// row may shadow it.
TEST(ReferenceTableTest, NoRowIsShadowedForItsOwnName) {
  auto rows = reference_models();
  for (size_t i = 0; i < rows.size(); ++i) {
    // The matcher expects a normalized name, so the pattern is first treated like a name typed by
    // a user.
    std::string name = normalize_model_name(rows[i].pattern);
    // Looks at earlier rows alone: a general pattern may also match the name, provided it stands
    // after the specific one.
    for (size_t j = 0; j < i; ++j)
      EXPECT_FALSE(model_pattern_matches(name, rows[j].pattern)) << rows[i].pattern << " shadowed by " << rows[j].pattern;
  }
}

TEST(ReferenceTableTest, ToldRows) {
  struct Case {
    const char* pattern;
    std::optional<ModelPricing> pricing;
    std::optional<ModelLimits> limits;
  };
  // A nullopt here asserts that the row lacks that half, not that it is left unchecked. `1.0 /
  // 12.0` is written as a quotient because a shortened decimal would be a different double.
  const Case cases[] = {
      {"daisyrose-27b", ModelPricing{0.15, 1.875, 0.15, 0.0375}, ModelLimits{262144, true, false, true}},
      {"flint-v1.1:free", ModelPricing{0, 0, 0, 0}, ModelLimits{262144, false, false, false}},
      {"gemini-hydrogen-latest", ModelPricing{1.5, 7.5, 1.0 / 12.0, 0.075}, ModelLimits{1048576, true, true, true}},
      {"gpt-6-cyber", ModelPricing{20, 100, 25, 2}, ModelLimits{922000, true, false, true}},
      {"scaledown/summarize", ModelPricing{0.04, 0, 0.04, 0.04}, ModelLimits{1000000, true, false, false}},
      {"us.amazon.nova-2-lite", ModelPricing{0.33, 2.75, 0, 0.0825}, ModelLimits{1000000, true, true, false}},
      {"nova-2-pro", ModelPricing{1.25, 10, 1.25, 1.25}, std::nullopt},
      {"claude-sonnet-4-6", ModelPricing{3, 15, 3.75, 0.3}, ModelLimits{1000000, true, false, true}},
      {"claude-3-5-sonnet", ModelPricing{3, 15, 3.75, 0.3}, ModelLimits{200000, true, false, false}},
      {"claude-haiku-5-5", ModelPricing{0.1, 0.5, 0.125, 0.01}, ModelLimits{1000000, true, false, true}},
      {"claude-opus-4-5", ModelPricing{5, 25, 6.25, 0.5}, ModelLimits{200000, true, false, true}},
      {"claude-haiku-4", std::nullopt, ModelLimits{200000, true, false, false}},
      {"gpt-4o-mini-realtime-preview", ModelPricing{0.6, 2.4, 0.6, 0.3}, ModelLimits{16000, false, false, true}},
      {"gpt-4o-mini", ModelPricing{0.15, 0.6, 0.15, 0.075}, ModelLimits{128000, true, false, true}},
      {"gpt-5.5-cyber", ModelPricing{12.5, 75, 12.5, 1.25}, std::nullopt},
      {"gpt-5.5", ModelPricing{5, 30, 5, 0.5}, ModelLimits{1050000, true, false, true}},
      {"gpt-5.3", std::nullopt, ModelLimits{400000, false, false, true}},
      {"gpt-4o", ModelPricing{2.5, 10, 2.5, 1.25}, ModelLimits{128000, true, false, true}},
      {"gpt-5", ModelPricing{1.25, 10, 1.25, 0.125}, ModelLimits{272000, false, false, true}},
      {"o1", ModelPricing{15, 60, 15, 7.5}, ModelLimits{200000, false, false, true}},
  };
  for (const auto& c : cases) {
    const ReferenceModel* r = row(c.pattern);
    ASSERT_NE(r, nullptr) << c.pattern;
    EXPECT_EQ(r->pricing, c.pricing) << c.pattern;
    EXPECT_EQ(r->limits, c.limits) << c.pattern;
  }
}

TEST(ReferenceLookupTest, MatchingRules) {
  EXPECT_EQ(normalize_model_name("claude-3.5-sonnet-20241022"), "claude-3-5-sonnet-20241022");
  // Dots and the borders between letters and digits become hyphens, so `gpt4o` and `gpt-4o` both
  // end up as `gpt-4-o` and find the same row.
  EXPECT_EQ(normalize_model_name("gpt4o"), "gpt-4-o");
  EXPECT_EQ(normalize_model_name("llama3.1-8b"), "llama-3-1-8-b");
  EXPECT_EQ(normalize_model_separators("flint-v1.1:free"), "flint-v-1-1-free");

  auto limits = reference_model_limits("claude-3.5-sonnet-20241022");
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (ModelLimits{200000, true, false, false}));
  EXPECT_EQ(reference_model_pricing("claude-3.5-sonnet-20241022"), (ModelPricing{3, 15, 3.75, 0.3}));
  EXPECT_EQ(reference_model_pricing("Claude-Opus-4-5-20251101"), row("claude-opus-4-5")->pricing);
  EXPECT_EQ(reference_model_pricing("gpt4o"), row("gpt-4o")->pricing);
  // A vendor prefix does not hinder the match.
  EXPECT_EQ(reference_model_pricing("openai/gpt-4o"), row("gpt-4o")->pricing);
  EXPECT_EQ(reference_model_pricing("gpt-4o-mini"), row("gpt-4o-mini")->pricing);
  // Prices and limits may come from different rows.
  EXPECT_EQ(reference_model_pricing("gpt-5.5-cyber"), (ModelPricing{12.5, 75, 12.5, 1.25}));
  // The `gpt-5.5-cyber` row has a price but no limits, so the limit search goes on to the
  // `gpt-5.5` row.
  EXPECT_EQ(reference_model_limits("gpt-5.5-cyber")->context_window, 1050000u);
  EXPECT_TRUE(reference_model_limits("claude-haiku-4-20250101"));
  // This row has limits but no price. The cost is then empty as well, so a caller can tell unknown
  // from free.
  EXPECT_FALSE(reference_model_pricing("claude-haiku-4-20250101"));
  EXPECT_FALSE(estimate_request_cost("claude-haiku-4-20250101", 1, 1, 1, 1));
  // `gpt-50` must not match `gpt-5`, nor `o30` match `o3`: a pattern has to end where a part of
  // the name ends.
  for (const char* unknown : {"made-up-model", "deepseek-chat", "gpt-50", "o30"}) {
    EXPECT_FALSE(reference_model_limits(unknown)) << unknown;
    EXPECT_FALSE(reference_model_pricing(unknown)) << unknown;
  }
}

TEST(PriceTableTest, OpenAiTable) {
  auto table = openai_price_table();
  ASSERT_EQ(table.size(), 59u);
  size_t shared = 0;
  for (const auto& r : table)
    if (const ReferenceModel* ref = row(r.pattern)) {
      ++shared;
      ASSERT_TRUE(ref->pricing) << r.pattern;
      EXPECT_EQ(r.pricing, *ref->pricing) << r.pattern;
    }
  EXPECT_EQ(shared, 55u);
  // These lookups are stricter than a prefix match: `o3-mini` does not take the price of `o3`, and
  // one dated `gpt-4o` is left unpriced while a later one below gets the family price.
  EXPECT_FALSE(openai_model_pricing("gpt-4o-2024-05-13"));
  EXPECT_FALSE(openai_model_pricing("o3-mini"));
  EXPECT_FALSE(openai_model_pricing("gpt-5.1-codex-mini"));
  EXPECT_EQ(openai_model_pricing("gpt-4o-2024-11-20"), row("gpt-4o")->pricing);
  EXPECT_EQ(openai_model_pricing("o3-2025-04-16"), row("o3")->pricing);
  EXPECT_EQ(openai_model_pricing("gpt-5.4-chat-latest"), row("gpt-5.4")->pricing);
  // `chat-latest` also matches at the end of an unknown name, but the line above shows that a
  // known model in front takes precedence.
  EXPECT_EQ(openai_model_pricing("my-chat-latest"), row("chat-latest")->pricing);
  EXPECT_EQ(openai_model_pricing("gpt-daybreak-red-latest"), (ModelPricing{12.5, 75, 15.625, 1.25}));
}

// Builds the moment in UTC, so the hours below do not depend on the time zone of the machine.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{hour} + minutes{minute};
}

TEST(PriceTableTest, DeepseekTimeWindow) {
  // The test compares data pointers, so it checks which table was chosen even if two tables held
  // equal prices.
  auto window = deepseek_window_prices().data();
  auto base = deepseek_base_prices().data();
  struct Case {
    std::chrono::system_clock::time_point at;
    const PriceRow* want;
  };
  // On the first day, 01:00 is already inside the window, while 04:00 and 10:00 are just outside,
  // so each end is exclusive. A Saturday at 02:00 gets base prices, and so does one Monday in
  // February, so hour and weekday do not decide alone. The last case lies before the epoch, where
  // the count of seconds is negative.
  const Case cases[] = {
      {utc(2026, 3, 2, 1, 0), window},  {utc(2026, 3, 2, 9, 59), window}, {utc(2026, 3, 2, 0, 59), base},
      {utc(2026, 3, 2, 4, 0), base},    {utc(2026, 3, 2, 5, 59), base},   {utc(2026, 3, 2, 10, 0), base},
      {utc(2026, 3, 7, 2, 0), base},    {utc(2026, 2, 16, 2, 0), base},   {utc(2026, 10, 8, 2, 0), window},
      {std::chrono::system_clock::time_point(std::chrono::seconds(-5)), base},
  };
  for (const auto& c : cases) EXPECT_EQ(time_window_price_table(c.at).data(), c.want);
}

TEST(CostTest, Formulas) {
  // Prices are per million tokens: 100000 x 0.1 + 1000 x 0.5 gives 0.0105. One more prompt token
  // crosses this model's threshold, and the whole request, output included, costs five times as
  // much: 0.0105001 x 5 = 0.0525005.
  EXPECT_NEAR(*estimate_request_cost("claude-haiku-5-5", 100000, 0, 0, 1000), 0.0105, 1e-12);
  EXPECT_NEAR(*estimate_request_cost("claude-haiku-5-5", 100001, 0, 0, 1000), 0.0525005, 1e-12);
  EXPECT_NEAR(*estimate_request_cost("anthropic/claude-haiku-5.5", 100001, 0, 0, 1000), 0.0525005, 1e-12);
  // The three prompt counts are added for the threshold: 50000 + 30000 + 20001 = 100001, although
  // none of them exceeds it alone.
  EXPECT_NEAR(*estimate_request_cost("claude-haiku-5-5", 50000, 30000, 20001, 0),
              5 * (0.05 * 0.1 + 0.03 * 0.125 + 0.020001 * 0.01), 1e-12);
  EXPECT_NEAR(*cost_from_price_table("deepseek-v4-pro", deepseek_base_prices(), 1000000, 1000000, 1000000), 2.662,
              1e-12);
  // A model missing from the given table has no cost, even though the reference table prices
  // `gpt-5`.
  EXPECT_FALSE(cost_from_price_table("gpt-5", deepseek_base_prices(), 1, 1, 1));
  // Huge counts do not wrap round into a small prompt.
  EXPECT_TRUE(estimate_request_cost("claude-haiku-5-5", UINT64_MAX, UINT64_MAX, 0, 0));
}

}  // namespace
}  // namespace lumolib::llm
