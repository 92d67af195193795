/*
 * Pins the rules that map model names and reasoning levels to what each vendor accepts, plus
 * context windows, request costs and the name lists that feed the provider catalogue. Most tests
 * are tables of literal cases run through free functions, and a missing value (an empty optional)
 * means that nothing is to be sent or nothing is known. The filter tests empty a stateful iterator
 * through one helper and compare the names that come out. Several table sizes are fixed here as
 * well, so adding or removing a row in the library means changing the count.
 */
#include "lumolib/llm/capabilities.hpp"

#include <gtest/gtest.h>

namespace lumolib::llm {
namespace {

using E = ReasoningEffort;
// Index i here is also the index into `texts` in the next test's table, so the order must stay
// None to Max. A level put in the middle would shift the expectations after it.
constexpr E kLevels[] = {E::None, E::Low, E::Medium, E::High, E::XHigh, E::Max};

TEST(OpenAiEffort, TableOfModelsAndLevels) {
  struct Case {
    const char* model;
    std::array<const char*, 6> texts;  // none … max; nullptr: left out
  };
  // Each row shows where a model folds levels together. "gpt-5.1" has its own "none" but sends
  // "high" for XHigh and Max, while "gpt-5-pro" sends "high" whatever is asked. Dated names such
  // as "gpt-5-2025-08-07" share the row of their base name, but "gpt-5-mini" differs from "gpt-5"
  // at None, XHigh and Max, so a plain prefix match on "gpt-5" would give wrong values.
  const Case cases[] = {
      {"gpt-5-pro", {"high", "high", "high", "high", "high", "high"}},
      {"gpt-5-pro-2025-10-06", {"high", "high", "high", "high", "high", "high"}},
      {"gpt-5.4-pro", {"medium", "medium", "medium", "high", "xhigh", "xhigh"}},
      {"gpt-5.2-pro", {"medium", "medium", "medium", "high", "xhigh", "xhigh"}},
      {"gpt-5", {"minimal", "low", "medium", "high", "high", "high"}},
      {"gpt-5-2025-08-07", {"minimal", "low", "medium", "high", "high", "high"}},
      {"gpt-5.1", {"none", "low", "medium", "high", "high", "high"}},
      {"gpt-5.1-2025-11-13", {"none", "low", "medium", "high", "high", "high"}},
      {"gpt-5-mini", {"none", "low", "medium", "high", "xhigh", "xhigh"}},
      {"gpt-5.5", {"none", "low", "medium", "high", "xhigh", "xhigh"}},
      {"gpt-5.6", {"none", "low", "medium", "high", "xhigh", "max"}},
      {"gpt-6-sol", {"low", "low", "medium", "high", "xhigh", "max"}},
      {"gpt-6.1-terra", {"none", "low", "medium", "high", "xhigh", "max"}},
      {"gpt-daybreak-1", {"none", "low", "medium", "high", "xhigh", "max"}},
      {"o3", {"low", "low", "medium", "high", "xhigh", "xhigh"}},
      {"o3-mini", {"low", "low", "medium", "high", "xhigh", "xhigh"}},
      {"gpt-4o", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"GPT-5", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},  // the prefix test is case-sensitive
      {"o", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    for (size_t i = 0; i < 6; ++i) {
      auto got = openai_reasoning_effort_value(c.model, kLevels[i]);
      if (c.texts[i]) {
        // The assertion has to come before the dereference: it leaves the test when the optional
        // is empty. A failure here therefore also skips the remaining rows.
        ASSERT_TRUE(got) << c.model << " level " << i;
        EXPECT_EQ(*got, c.texts[i]) << c.model << " level " << i;
      } else {
        EXPECT_FALSE(got) << c.model << " level " << i;
      }
    }
    // With no effort requested there is no value, even for "gpt-5-pro", which has "high" at every
    // level. The absence of a request must not turn into a default.
    EXPECT_FALSE(openai_reasoning_effort_value(c.model, std::nullopt)) << c.model;
  }
  // A mixed-case tail still takes its row: the row test runs on the lower-cased name.
  EXPECT_EQ(openai_reasoning_effort_value("gpt-5-PRO", E::Low), "high");
}

TEST(OpenAiEffort, BaseModelAndMaxEffortTests) {
  EXPECT_TRUE(is_gpt5_base_model("gpt-5"));
  // The tail "-20" is enough to count as a dated base model, while "-2" is not. That keeps dated
  // names in and variants such as "-mini" out.
  EXPECT_TRUE(is_gpt5_base_model("gpt-5-20"));
  EXPECT_FALSE(is_gpt5_base_model("gpt-5-2"));
  EXPECT_FALSE(is_gpt5_base_model("gpt-5-mini"));
  EXPECT_TRUE(openai_model_takes_max_effort("gpt-5.6-x"));
  EXPECT_TRUE(openai_model_takes_max_effort("gpt-daybreak"));
  EXPECT_FALSE(openai_model_takes_max_effort("gpt-5.5"));
}

// Looks a model up by name without regard to case, then picks the highest listed level that does
// not exceed the request. With low and high listed, Medium gives "low" and Max gives "high".
TEST(CatalogEffort, NearestListedLevelNotAbove) {
  std::vector<EffortCatalogEntry> builtin = {
      {"glm-5.3-flash", {{E::Low, "low"}, {E::High, "high"}}},
      {"plain", {}},
  };
  // This entry has the same name in another case but only the medium level, so the answer reveals
  // which list was used. Max would give "high" from the built-in list and gives "medium" here; Low
  // also gives "medium", because the only listed level lies above it.
  std::vector<EffortCatalogEntry> fetched = {{"GLM-5.3-FLASH", {{E::Medium, "medium"}}}};
  EXPECT_EQ(catalog_effort_name({}, builtin, "GLM-5.3-Flash", E::Medium), "low");
  EXPECT_EQ(catalog_effort_name({}, builtin, "glm-5.3-flash", E::None), "low");  // every level above: the first
  EXPECT_EQ(catalog_effort_name({}, builtin, "glm-5.3-flash", E::Max), "high");
  EXPECT_EQ(catalog_effort_name({}, builtin, "glm-5.3-flash", E::High), "high");
  EXPECT_EQ(catalog_effort_name(fetched, builtin, "glm-5.3-flash", E::Max), "medium");  // registered first
  EXPECT_EQ(catalog_effort_name(fetched, builtin, "glm-5.3-flash", E::Low), "medium");
  // A model listed with no levels gives no name, just like an unknown model, so callers cannot
  // tell the two apart from this result.
  EXPECT_FALSE(catalog_effort_name({}, builtin, "plain", E::High));
  EXPECT_FALSE(catalog_effort_name(fetched, builtin, "unknown", E::High));
  EXPECT_FALSE(catalog_effort_name(fetched, builtin, "glm-5.3", E::High));  // exact names only
}

TEST(ReasoningOnlyModels, RaiseNoneToLow) {
  EXPECT_EQ(reasoning_only_models().size(), 12u);
  struct Case {
    const char* provider;
    const char* model;
    std::optional<E> effort;
    std::optional<E> expected;
  };
  // Only an explicit None is changed, and only for certain pairs of provider and model: "glm-5.3"
  // is raised in neither the "openai" nor the "amazon" row. An absent effort stays absent instead
  // of becoming Low, and High passes through unchanged.
  const Case cases[] = {
      {"Alibaba", "GLM-5.3-Preview", E::None, E::Low},
      {"alibaba", "kimi-k3", E::Low, E::Low},
      {"zai", "glm-5.3", E::High, E::High},
      {"openai", "glm-5.3", E::None, E::None},
      {"zai", "glm-5.3", std::nullopt, std::nullopt},
      {"fireworks", "accounts/fireworks/models/glm-5p3", E::None, E::Low},
      {"REFLECTION", "Beam-1.0-501B-A23B", E::None, E::Low},
      {"amazon", "global.amazon.ergo-1.0", E::None, E::Low},
      {"amazon", "glm-5.3", E::None, E::None},
  };
  for (const auto& c : cases)
    EXPECT_EQ(raise_effort_for_reasoning_only_models(c.provider, c.model, c.effort), c.expected)
        << c.provider << " " << c.model;
}

// None becomes "low" for the first model, so a request to switch reasoning off still sends a
// level. Tails are not matched freely: "-Preview" after "M3.1-Flash" still gets a value, but
// "m4-turbo" gets none. In the same way "MiniMax-M3.1-Flash" does not count as an M3 model,
// although its name starts with "MiniMax-M3".
TEST(VendorRules, MinimaxAndAlibaba) {
  EXPECT_EQ(minimax_reasoning_effort_value("MiniMax-M4", E::None), "low");
  EXPECT_EQ(minimax_reasoning_effort_value("minimax-m3.1-flash", E::XHigh), "xhigh");
  EXPECT_EQ(minimax_reasoning_effort_value("MiniMax-M3.1-Flash-Preview", E::Max), "max");
  EXPECT_FALSE(minimax_reasoning_effort_value("minimax-m4-turbo", E::High));
  EXPECT_FALSE(minimax_reasoning_effort_value("MiniMax-M3", E::High));
  EXPECT_TRUE(is_minimax_m3_model("MiniMax-M3"));
  EXPECT_FALSE(is_minimax_m3_model("MiniMax-M3.1-Flash"));
  EXPECT_TRUE(alibaba_model_replays_reasoning("glm-4.5"));
  EXPECT_TRUE(alibaba_model_replays_reasoning("THUDM-GLM"));
  EXPECT_TRUE(alibaba_model_replays_reasoning("qwen4-max-preview"));
  EXPECT_FALSE(alibaba_model_replays_reasoning("qwen3.8-max"));
}

TEST(Gemini, ContextWindows) {
  struct Case {
    const char* model;
    uint64_t tokens;
  };
  // Image models have smaller windows than text models of the same family:
  // "gemini-2.5-flash-image-preview" gets 32,768 where "gemini-2.5-pro" gets 1,048,576. The more
  // specific name must therefore win over the family. A name outside these families, such as
  // "llama-3", still gets a number and not an error.
  const Case cases[] = {
      {"gemini-2.5-flash-image-preview", 32'768}, {"gemini-3.1-flash-lite-image", 65'536},
      {"gemini-2.5-pro", 1'048'576},             {"Gemini-4-Neon", 1'048'576},
      {"gemini-nano-banana-2.1", 131'072},       {"gemini-3-pro-image", 65'536},
      {"gemini-1.5-pro", 1'000'000},             {"gemini-1.0-pro", 32'768},
      {"chat-bison-32k", 32'768},                {"chat-bison-001", 8'192},
      {"llama-3", 32'768},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_context_window(c.model), c.tokens) << c.model;
  EXPECT_TRUE(gemini_supports_caching("gemini-2.5-flash"));
  EXPECT_FALSE(gemini_supports_caching("gemini-2.0-flash"));
  EXPECT_TRUE(gemini_supports_vision("GEMINI-anything"));
  EXPECT_FALSE(gemini_supports_vision("gemma-3"));
}

TEST(Gemini, CatalogLookups) {
  // A default-constructed catalogue means that none was fetched, which differs from one that lacks
  // the model. The first answers Unknown, the second NotListed, so a caller need not reject a
  // model merely because the list is absent.
  GoogleModelCatalog absent;
  GoogleModelCatalog fetched = std::vector<GoogleCatalogModel>{{"gemini-2.5-pro", 2'000'000}, {"gemini-x", std::nullopt}};
  EXPECT_EQ(google_catalog_has_model(absent, "gemini-2.5-pro"), CatalogListing::Unknown);
  EXPECT_EQ(google_catalog_has_model(fetched, "GEMINI-2.5-PRO"), CatalogListing::Listed);
  EXPECT_EQ(google_catalog_has_model(fetched, "gemini-2.5"), CatalogListing::NotListed);
  EXPECT_FALSE(google_catalog_token_limit(absent, "gemini-2.5-pro"));
  EXPECT_EQ(google_catalog_token_limit(fetched, "Gemini-2.5-Pro"), 2'000'000u);
  // A listed model without a limit gives the same empty result as an unlisted one.
  EXPECT_FALSE(google_catalog_token_limit(fetched, "gemini-x"));
  EXPECT_FALSE(google_catalog_token_limit(fetched, "gemini-y"));
}

TEST(Gemini, PricesAndLongPromptCost) {
  EXPECT_EQ(google_price_table().size(), 23u);
  auto flash_lite = google_model_pricing("models/gemini-2.5-flash-lite-001");
  ASSERT_TRUE(flash_lite);
  EXPECT_EQ(flash_lite->input_price, 0.1);
  EXPECT_FALSE(google_model_pricing("gpt-5"));
  EXPECT_FALSE(google_request_cost("gpt-5", 1, 1, 1, 1));

  // The arguments after the model are input, cache write, cache read and output tokens. At exactly
  // 200,000 prompt tokens the lower prices hold: 0.2 * 1.25 + 10 = 10.25. One token more moves the
  // whole request, output included, to the higher prices, not just the excess: about 0.5 + 15.
  EXPECT_DOUBLE_EQ(*google_request_cost("gemini-2.5-pro", 200'000, 0, 0, 1'000'000), 0.2 * 1.25 + 10);
  EXPECT_DOUBLE_EQ(*google_request_cost("gemini-2.5-pro", 200'001, 0, 0, 1'000'000), 200'001 / 1e6 * 2.5 + 15);
  // Cache tokens count towards the prompt size, and their prices double too.
  EXPECT_DOUBLE_EQ(*google_request_cost("gemini-2.5-pro", 100'000, 50'000, 50'001, 0),
                   0.1 * 2.5 + 0.05 * 2.5 + 50'001 / 1e6 * 0.25);
  // This model has no long-prompt step: a million input tokens still cost 0.3 and the output 2.5.
  EXPECT_DOUBLE_EQ(*google_request_cost("gemini-2.5-flash", 1'000'000, 0, 0, 1'000'000), 0.3 + 2.5);
  // Saturating sums: huge counts still take the long-prompt prices, never wrap.
  constexpr uint64_t top = std::numeric_limits<uint64_t>::max();
  EXPECT_GT(*google_request_cost("gemini-2.5-pro", top, top, 0, 0), 0);
}

// Takes the filter by value because next() advances it, and collects names until it returns
// nothing. The same `listed` set is handed to each step.
std::vector<std::string> drain(CatalogModelFilter filter, const ListedNames& listed = {}) {
  std::vector<std::string> out;
  while (auto n = filter.next(listed)) out.emplace_back(*n);
  return out;
}

TEST(CatalogFilters, SkipTheirExclusionsAndListedNames) {
  auto moonshot = drain(moonshot_catalog_models());
  EXPECT_EQ(moonshot, (std::vector<std::string>{"kimi-k3.1-pro-highspeed", "kimi-k3.1-pro", "kimi-k3",
                                                 "kimi-k2.7-code-highspeed", "kimi-k2.6"}));
  EXPECT_EQ(drain(byteplus_catalog_models()),
            (std::vector<std::string>{"dola-seed-2.0-pro", "dola-seed-2.0-lite", "dola-seed-2.0-code",
                                      "bytedance-seed-code", "glm-5-3-flash-260828"}));
  auto amazon = drain(amazon_catalog_models());
  // The price table has 31 patterns but the filter yields 23 names, so a priced model is not
  // necessarily offered. Both numbers are pinned to make a change on either side visible.
  EXPECT_EQ(amazon_price_patterns().size(), 31u);
  EXPECT_EQ(amazon.size(), 23u);
  EXPECT_EQ(amazon.front(), "global.amazon.ergo-1.0");
  EXPECT_EQ(std::count(amazon.begin(), amazon.end(), "deepseek.r1"), 0);
  auto featherless = drain(featherless_catalog_models());
  EXPECT_EQ(featherless_price_patterns().size(), 47u);
  EXPECT_EQ(featherless.size(), 45u);
  // The shorter name is left out while a longer one that begins with it stays, so exclusions must
  // not work as prefixes.
  EXPECT_EQ(std::count(featherless.begin(), featherless.end(), "google/gemma-4-31B"), 0);
  EXPECT_EQ(std::count(featherless.begin(), featherless.end(), "google/gemma-4-31B-it-qat-q4_0-unquantized"), 1);
  auto google = drain(google_catalog_models());
  EXPECT_EQ(google.size(), 19u);
  EXPECT_EQ(std::count(google.begin(), google.end(), "gemini-3.1-pro"), 0);

  // Names listed already are skipped; with everything listed or excluded, nothing comes.
  ListedNames listed = {"kimi-k3", "kimi-k2.6"};
  EXPECT_EQ(drain(moonshot_catalog_models(), listed),
            (std::vector<std::string>{"kimi-k3.1-pro-highspeed", "kimi-k3.1-pro", "kimi-k2.7-code-highspeed"}));
  ListedNames all(moonshot.begin(), moonshot.end());
  EXPECT_TRUE(drain(moonshot_catalog_models(), all).empty());
}

}  // namespace
}  // namespace lumolib::llm
