/*
 * Checks the provider catalogue as a whole: the order of its entries, the environment variables
 * and model endpoints they carry, and the default models they offer. The expected values are
 * literals, apart from two cross-checks that walk the key-variable table and the OpenAI price
 * table in step with the catalogue. Tests call list_provider_catalog() themselves and share no
 * state, which the last test relies on when it modifies one result.
 */
#include "lumolib/llm/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lumolib/llm/key_variables.hpp"
#include "lumolib/llm/reference_models.hpp"

namespace lumolib::llm {
namespace {

// Returns a reference into the given vector, so the catalogue must be a named variable that
// outlives the result; passing a temporary would leave the reference dangling. Names are compared
// exactly. A missing name throws, which ends the test with a message.
const ProviderCatalogEntry& find(const std::vector<ProviderCatalogEntry>& catalog, std::string_view name) {
  for (const auto& e : catalog)
    if (e.name == name) return e;
  throw std::runtime_error("no catalog entry " + std::string(name));
}

TEST(ProviderCatalog, EntriesInTheirFixedOrder) {
  auto catalog = list_provider_catalog();
  const char* order[] = {"openrouter", "openai", "chatgpt", "cerebras", "local", "ollama", "anthropic",
                         "google-vertex", "google-studio", "groq", "alibaba", "amazon", "cloudflare", "deepseek",
                         "featherless", "fireworks", "hetzner", "inception", "isoquant", "meta", "minimax",
                         "moonshot", "nvidia", "stavrin", "opencode-zen", "opencode-go", "reflection", "tinker",
                         "together", "webwright", "xai", "xiaomi", "zai", "byteplus"};
  // Stops the test before the loop below indexes 34 entries of a catalogue that may be shorter.
  ASSERT_EQ(catalog.size(), 34u);
  for (size_t i = 0; i < 34; ++i) EXPECT_EQ(catalog[i].name, order[i]);
  for (const auto& e : catalog) {
    EXPECT_NE(e.name, "kimi");
    EXPECT_NE(e.name, "cli");
  }
}

TEST(ProviderCatalog, KeyVariablesAndEndpoints) {
  auto catalog = list_provider_catalog();
  std::vector<std::string_view> keyless, with_url, with_extra;
  for (const auto& e : catalog) {
    if (!e.api_key_env) keyless.push_back(e.name);
    // An entry with a models endpoint must have no built-in models, so a list comes from one
    // source only. The reverse does not hold: "chatgpt" and "local" have neither.
    if (e.models_url) {
      with_url.push_back(e.name);
      EXPECT_TRUE(e.default_models.empty()) << e.name;
      EXPECT_EQ(e.models_url->substr(0, 8), "https://") << e.name;
    }
    if (!e.extra_env_vars.empty()) with_extra.push_back(e.name);
  }
  EXPECT_EQ(keyless, (std::vector<std::string_view>{"chatgpt", "google-vertex"}));
  EXPECT_EQ(with_url, (std::vector<std::string_view>{"openrouter", "ollama", "opencode-zen", "opencode-go"}));
  EXPECT_EQ(with_extra, (std::vector<std::string_view>{"cloudflare"}));
  // The key variable comes first and the extra ones follow; the comparison of whole vectors fixes
  // that order.
  EXPECT_EQ(find(catalog, "cloudflare").env_vars(),
            (std::vector<std::string_view>{"CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID"}));
  EXPECT_TRUE(find(catalog, "chatgpt").env_vars().empty());
  EXPECT_EQ(find(catalog, "amazon").api_key_env, "AWS_BEARER_TOKEN_BEDROCK");
  const auto& zen = find(catalog, "opencode-zen");
  const auto& go = find(catalog, "opencode-go");
  // Both entries read one key variable, so a single key serves them; their endpoints differ in the
  // path.
  EXPECT_EQ(zen.api_key_env, "OPENCODE_API_KEY");
  EXPECT_EQ(go.api_key_env, "OPENCODE_API_KEY");
  EXPECT_TRUE(zen.models_url->ends_with("/zen/v1/models"));
  EXPECT_TRUE(go.models_url->ends_with("/zen/go/v1/models"));
  EXPECT_TRUE(find(catalog, "openrouter").models_url->ends_with("/api/v1/models"));
  EXPECT_TRUE(find(catalog, "ollama").models_url->ends_with("/v1/models"));
}

// The catalogue's variables and order are the key-variable table's, which
// the providers and the configuration read as well.
TEST(ProviderCatalog, FollowsTheKeyVariableTable) {
  auto catalog = list_provider_catalog();
  // Counts catalogue entries, not table rows: it moves on only for rows marked in_catalog.
  // Comparing it with the catalogue's size after the loop catches entries that have no row in the
  // table.
  std::size_t i = 0;
  for (const auto& row : kProviderKeyVariables) {
    if (!row.in_catalog) {
      EXPECT_FALSE(std::ranges::any_of(catalog, [&](const auto& e) { return e.name == row.provider; }));
      continue;
    }
    ASSERT_LT(i, catalog.size());
    const auto& entry = catalog[i++];
    EXPECT_EQ(entry.name, row.provider);
    std::vector<std::string_view> expected;
    // An empty name in the table means there is no such variable, and it must not appear as an
    // empty string in env_vars(). A row with neither name expects an empty list, as "chatgpt" has.
    if (!row.key.empty()) expected.push_back(row.key);
    if (!row.extra.empty()) expected.push_back(row.extra);
    EXPECT_EQ(entry.env_vars(), expected) << row.provider;
  }
  EXPECT_EQ(i, catalog.size());
  // These lookups are checked while compiling, so they must stay usable in constant expressions; a
  // wrong name breaks the build and not a test run.
  static_assert(std::string_view(key_variable_of("cloudflare")) == "CLOUDFLARE_API_KEY");
  static_assert(std::string_view(extra_variable_of("cloudflare")) == "CLOUDFLARE_ACCOUNT_ID");
  EXPECT_EQ(find_key_variables("Cloudflare"), nullptr);  // names are exact
}

TEST(ProviderCatalog, ModelLists) {
  auto catalog = list_provider_catalog();
  struct Case {
    const char* name;
    size_t count;
    const char* first;
    const char* last;
  };
  // Each row fixes the number of models and both ends of the list, so adding, removing or
  // reordering models at the ends means editing the row. The two Google entries have identical
  // rows.
  const Case cases[] = {
      {"openai", 59, "gpt-6-cyber", "o3"},
      {"cerebras", 2, "gpt-oss-120b", "qwen-3.8-27b"},
      {"anthropic", 19, "claude-fable-5-2", "claude-haiku-4-5"},
      {"google-vertex", 19, "gemini-4-argon", "gemini-2.5-pro"},
      {"google-studio", 19, "gemini-4-argon", "gemini-2.5-pro"},
      {"groq", 6, "openai/gpt-oss-120b", "meta-models/muse-spark-open"},
      {"alibaba", 65, "qwen4-max", "macaron-v1-tall"},
      {"amazon", 23, "global.amazon.ergo-1.0", "google.gemma-3-4b-it"},
      {"cloudflare", 40, "@cf/meta/llama-3.2-1b-instruct", "@cf/moonshotai/kimi-k2.7-code"},
      {"deepseek", 3, "deepseek-flash", "deepseek-v4-pro"},
      {"featherless", 45, "RadixArk/DaisyRose-27B", "openai/gpt-oss-20b"},
      {"hetzner", 2, "Qwen3.8-27B", "Qwen/Qwen3.6-35B-A3B-FP8"},
      {"inception", 4, "mercury-3", "mercury-2"},
      {"isoquant", 2, "deepseek-v4.1-flash-1017-fast", "glm-5.3-flash"},
      {"meta", 8, "muse-wonder-1.0", "muse-spark-1.1"},
      {"minimax", 4, "MiniMax-M4", "MiniMax-M3"},
      {"moonshot", 5, "kimi-k3.1-pro-highspeed", "kimi-k2.6"},
      {"stavrin", 1, "auto", "auto"},
      {"reflection", 1, "Beam-1.0-501B-A23B", "Beam-1.0-501B-A23B"},
      {"together", 25, "Qwen/Qwen3.8-Flash", "Tev1-4B-experimental"},
      {"webwright", 2, "wren-r1", "wren-r1-fast"},
      {"xai", 8, "grok-4.20-multi-agent-0309", "grok-4.3"},
      {"xiaomi", 3, "mimo-v2.6-pro-ultraspeed", "mimo-v2.6-flash"},
      {"zai", 26, "glm-5.4", "glm-4-32b-0414-128k"},
      {"byteplus", 5, "dola-seed-2.0-pro", "glm-5-3-flash-260828"},
  };
  for (const auto& c : cases) {
    const auto& models = find(catalog, c.name).default_models;
    // A wrong count leaves the test here, before front() and back() are called, which would be
    // undefined on an empty list.
    ASSERT_EQ(models.size(), c.count) << c.name;
    EXPECT_EQ(models.front(), c.first) << c.name;
    EXPECT_EQ(models.back(), c.last) << c.name;
    // A set drops repeated names, so equal sizes prove that no model is listed twice.
    EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), models.size()) << c.name;
  }
  for (const char* empty : {"openrouter", "chatgpt", "local", "ollama", "fireworks", "nvidia", "opencode-zen",
                            "opencode-go", "tinker"})
    EXPECT_TRUE(find(catalog, empty).default_models.empty()) << empty;

  const auto& openai = find(catalog, "openai").default_models;
  EXPECT_EQ(std::count(openai.begin(), openai.end(), "chat-latest"), 1);
  // The default models follow the price table row by row, so the order of the price rows is also
  // the order users are offered. The table must have at least as many rows as this list.
  for (size_t i = 0; i < openai.size(); ++i) EXPECT_EQ(openai[i], openai_price_table()[i].pattern);
  const auto& moonshot = find(catalog, "moonshot").default_models;
  EXPECT_EQ(std::count(moonshot.begin(), moonshot.end(), "kimi-k2.7"), 0);
}

TEST(ProviderCatalog, EveryCallBuildsFreshLists) {
  auto a = list_provider_catalog();
  // Index 1 is "openai" in the fixed order. Emptying its list in one result must not reach the
  // next call, which has to return all 59 models again; callers may therefore edit what they get.
  a[1].default_models.clear();
  auto b = list_provider_catalog();
  EXPECT_EQ(b[1].default_models.size(), 59u);
}

}  // namespace
}  // namespace lumolib::llm
