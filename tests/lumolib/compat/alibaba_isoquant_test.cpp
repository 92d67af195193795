/*
 * Drives two providers that can speak either the OpenAI or the Anthropic protocol, from endpoint
 * selection to the request actually sent and the cost computed from the reply. Settings come from
 * process-wide environment variables, which the tests set before a call and clear at the end.
 * Network calls go to a fake server whose recorded requests are then inspected. The Isoquant
 * catalogue is stored for the whole process, so the steps of its test depend on their order.
 */
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/alibaba.hpp"
#include "lumolib/llm/providers/isoquant.hpp"
#include "tests/support/anthropic_fake.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::AnthropicFake;
using Env = std::vector<std::pair<const char*, const char*>>;

// Clears every listed variable before setting the given ones, so neither the shell nor an earlier
// case leaks in. A variable set through `env` but missing from `names` would not be removed by
// later calls; keep the name lists complete.
void set_only(const std::vector<const char*>& names, const Env& env) {
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : env) setenv(name, value, 1);
}

ChatRequest request(std::string model, uint32_t max_tokens = 100, bool cached = false) {
  Message user;
  user.role = "user";
  user.content = "hi";
  user.cached = cached;
  ChatRequest r = new_chat_request({user}, model, max_tokens);
  // Without retries one call makes one request, so an error shows at once and indexes into the
  // fake's recorded requests match the order of calls.
  r.max_retries = 0;
  return r;
}

// ---- Alibaba ----

const std::vector<const char*> kAlibabaVars = {"ALIBABA_API_KEY", "ALIBABA_API_MODE", "ALIBABA_API_URL",
                                               "ALIBABA_WORKSPACE_ID"};

TEST(AlibabaProviderTest, EndpointResolution) {
  const std::string needs =
      "Configuration error: ALIBABA_API_MODE=anthropic needs ALIBABA_API_URL or ALIBABA_WORKSPACE_ID: Model "
      "Studio's Messages endpoint is per workspace or per plan, so no default host can be selected without one";
  auto label = [](const char* id) {
    return std::string("Configuration error: ALIBABA_WORKSPACE_ID must be a single DNS label (lowercase letters, "
                       "digits and hyphens, 1-63 characters, no dot or slash), got \"") + id + "\"";
  };
  // One character over the limit of 63. The case below keeps only a pointer into this string, so
  // it must live as long as the table.
  std::string long_id(64, 'a');
  struct Case {
    Env env;
    std::string expected;  // "mode url" or the error
  };
  // The rows show what decides the mode. A workspace ID alone selects Anthropic and becomes part
  // of the host, so it must be a valid label. An explicit "openai" mode wins over it, and then
  // even "Bad.Id" is not checked. With only a URL given, an ending of "/messages" means Anthropic.
  // An empty workspace ID counts as unset.
  const Case cases[] = {
      {{{"ALIBABA_API_KEY", "k"}}, "openai https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions"},
      {{{"ALIBABA_WORKSPACE_ID", "team-1"}},
       "anthropic https://team-1.ap-southeast-1.maas.aliyuncs.com/apps/anthropic/v1/messages"},
      {{{"ALIBABA_API_MODE", "anthropic"}}, needs},
      {{{"ALIBABA_API_MODE", "anthropic"}, {"ALIBABA_WORKSPACE_ID", ""}}, needs},
      {{{"ALIBABA_WORKSPACE_ID", "Team"}}, label("Team")},
      {{{"ALIBABA_WORKSPACE_ID", "-team"}}, label("-team")},
      {{{"ALIBABA_WORKSPACE_ID", "team-"}}, label("team-")},
      {{{"ALIBABA_WORKSPACE_ID", "a.b"}}, label("a.b")},
      {{{"ALIBABA_WORKSPACE_ID", long_id.c_str()}}, label(long_id.c_str())},
      {{{"ALIBABA_API_MODE", "openai"}, {"ALIBABA_WORKSPACE_ID", "Bad.Id"}},
       "openai https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions"},
      {{{"ALIBABA_API_URL", "https://a.test/x/messages"}}, "anthropic https://a.test/x/messages"},
      {{{"ALIBABA_API_URL", "https://a.test/v2/generate"}}, "openai https://a.test/v2/generate"},
  };
  for (const auto& c : cases) {
    set_only(kAlibabaVars, c.env);
    auto endpoint = resolve_alibaba_endpoint();
    std::string got = endpoint ? (endpoint->mode == ApiMode::Anthropic ? "anthropic " : "openai ") + endpoint->url
                               : endpoint.error().to_string();
    EXPECT_EQ(got, c.expected);
  }
  set_only(kAlibabaVars, {{"ALIBABA_WORKSPACE_ID", "bad.id"}});
  EXPECT_TRUE(alibaba_openai_mode());  // unresolved settings answer as the OpenAI mode
  set_only(kAlibabaVars, {});
}

TEST(AlibabaProviderTest, CacheLifetimesAndCosts) {
  AlibabaProvider provider;
  struct Case {
    std::string model;
    bool long_ttl;
    int64_t seconds;
  };
  // The long lifetime is granted by model: "Qwen4-Max" goes from 300 to 3600 seconds, but its
  // preview stays at 900 and "qwen3.8-max-0902" at 300 even when asked. An unknown name falls back
  // to 900.
  const Case cases[] = {
      {"qwen3.8-max-0902", true, 300}, {"qwen4-max-preview", true, 900}, {"qwen4-max-preview", false, 900},
      {"Qwen4-Max", true, 3600},       {"qwen4-max", false, 300},        {"glm-5.3-prime", false, 600},
      {"deepseek-v4.1-flash-2", false, 1800}, {"qwen-plus-2025", false, 300}, {"llama", false, 900},
  };
  for (const auto& c : cases) EXPECT_EQ(provider.cache_ttl(c.model, c.long_ttl), seconds(c.seconds)) << c.model;

  EXPECT_NEAR(*alibaba_call_cost("qwen3.7-plus", 200000, 0, 57000, 1000, 2), 0.25848, 1e-12);
  // The last argument selects the cache-write rate. A million written tokens cost 0.625 with 0 and
  // 1.0 with 1, which is 1.25 and 2 times the 0.5 that the call without cached messages pays
  // further below. The 0.05 in the next check is the price of a million cache reads.
  EXPECT_NEAR(*alibaba_call_cost("qwen3.6-plus", 0, 1000000, 0, 0, 0), 0.625, 1e-12);
  EXPECT_NEAR(*alibaba_call_cost("qwen3.6-plus", 0, 1000000, 1000000, 0, 1), 1.0 + 0.05, 1e-12);
  EXPECT_EQ(provider.model_pricing("qwen3.8-max-0902-preview"), (ModelPricing{2, 6, 2, 0.25}));
  EXPECT_FALSE(alibaba_call_cost("unknown-model", 1, 1, 1, 1, 2));

  Json body = Json::object();
  // Levels are mapped to what the model takes: XHigh becomes "max" here and Medium becomes "high"
  // for "qwen4-max". A model without effort support leaves the body untouched. The function adds
  // to the body it is given, hence the fresh object before each call.
  apply_alibaba_effort("GLM-5.3", ReasoningEffort::XHigh, body);
  EXPECT_EQ(body, Json::parse(R"({"output_config":{"effort":"max"}})"));
  body = Json::object();
  apply_alibaba_effort("qwen4-max", ReasoningEffort::Medium, body);
  EXPECT_EQ(body["output_config"]["effort"], "high");
  body = Json::object();
  apply_alibaba_effort("llama", ReasoningEffort::High, body);
  EXPECT_EQ(body, Json::object());
}

TEST(AlibabaProviderTest, ExplicitCacheCallIsRepriced) {
  AnthropicFake fake;
  // The pointer from the temporary URL string is valid until the end of this statement, and setenv
  // copies the value, so nothing dangles afterwards.
  set_only(kAlibabaVars, {{"ALIBABA_API_KEY", "ak"}, {"ALIBABA_API_URL", fake.url().c_str()}});
  // One answer is queued for three calls; the fake repeats its last one. The million cache-write
  // tokens make the cost equal to the price per million.
  fake.push(AnthropicFake::plain(AnthropicFake::message(
      {{{"type", "text"}, {"text", "ok"}}},
      {{"input_tokens", 0}, {"output_tokens", 0}, {"cache_creation_input_tokens", 1000000}})));
  AlibabaProvider provider;
  auto answer = provider.chat_completion(request("qwen3.6-plus", 100, true));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_NEAR(*answer->exchange.usage.cost, 0.625, 1e-12);
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer ak");
  EXPECT_EQ(fake.body(0)["messages"][0]["content"][0]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));

  // Without cached messages the table's cache-write price applies.
  auto plain = provider.chat_completion(request("qwen3.6-plus"));
  ASSERT_TRUE(plain);
  EXPECT_NEAR(*plain->exchange.usage.cost, 0.5, 1e-12);

  // Extended retention changes the cache marker itself: it gains a "ttl" of "1h", while the first
  // call sent the bare type.
  ChatRequest long_cache = request("qwen4-max", 100, true);
  long_cache.extended_cache_retention = true;
  ASSERT_TRUE(provider.chat_completion(long_cache));
  EXPECT_EQ(fake.body(2)["messages"][0]["content"][0]["cache_control"],
            Json::parse(R"({"type":"ephemeral","ttl":"1h"})"));
  set_only(kAlibabaVars, {});
}

// ---- Isoquant ----

const std::vector<const char*> kIsoquantVars = {"ISOQUANT_API_KEY", "ISOQUANT_API_MODE", "ISOQUANT_API_URL"};

TEST(IsoquantProviderTest, ModelsUrl) {
  struct Case {
    std::string base;
    std::string models;
  };
  // A known endpoint path is replaced by "/models", also with a trailing slash; on another path
  // "/models" is appended. User name, password, query and fragment are dropped. Text that is no
  // URL just gets the suffix.
  const Case cases[] = {
      {"https://api.isoquant.ai/v1/chat/completions", "https://api.isoquant.ai/v1/models"},
      {"https://i.test/v1/messages/", "https://i.test/v1/models"},
      {"https://user:pw@i.test/base?x=1#f", "https://i.test/base/models"},
      {"not a url", "not a url/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(isoquant_models_url(c.base), c.models);
}

TEST(IsoquantProviderTest, CatalogFetchedOnceWithBuiltInFallback) {
  // Before any catalog is stored, the built-in entries answer.
  set_only(kIsoquantVars, {{"ISOQUANT_API_KEY", "iq"}});
  auto builtin = resolve_isoquant_endpoint("glm-5.3-flash");
  EXPECT_EQ(builtin->mode, ApiMode::Anthropic);
  EXPECT_EQ(builtin->url, "https://api.isoquant.ai/v1/messages");
  IsoquantProvider provider;
  EXPECT_EQ(provider.max_input_tokens("GLM-5.3-flash"), 1048576u);
  EXPECT_EQ(provider.model_pricing("glm-5.3-flash"), (ModelPricing{0.07, 0.15, 0.07, 0.025}));
  EXPECT_TRUE(provider.supports_caching("glm-5.3-flash"));

  // Atomic because the handler runs on the server's thread while the test reads the count. The
  // handler captures this and `catalog` by reference, so both are declared before the fake and
  // outlive it.
  std::atomic<int> gets{0};
  const std::string catalog = R"({"data":[
      {"id":"chat-only","isoquant":{"apis":{"chat_completions":{"tool_choice":["required"]}},"context_length":4096,
       "pricing":{"input_nano_usd_per_token":"350","output_nano_usd_per_token":"3700"}}},
      {"id":"glm-5.3-flash","isoquant":{"apis":{"messages":{"input_modalities":["image"]}},"context_length":2000,
       "reasoning":{"efforts":["low","high"]}}}]})";
  AnthropicFake fake("/v1/messages", [&](httplib::Server& server) {
    server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
      int n = ++gets;
      // The replies are scripted by request number: first a server error, then a catalogue whose
      // single entry does not count as a model, then the real one. The two direct fetches below
      // use up the first two.
      if (n == 1) res.status = 503, res.set_content("busy", "text/plain");
      else if (n == 2) res.set_content(R"({"data":[{"id":"x","isoquant":{"apis":{"messages":{}}}}]})", "application/json");
      else res.set_content(catalog, "application/json");
    });
  });
  set_only(kIsoquantVars, {{"ISOQUANT_API_KEY", "iq"}, {"ISOQUANT_API_URL", fake.url().c_str()}});
  auto failed = fetch_isoquant_catalog();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Isoquant models API error 503 Service Unavailable: busy");
  auto empty = fetch_isoquant_catalog();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Isoquant model catalog lists no models");

  ChatRequest r = request("glm-5.3-flash", 0, true);
  // The provider's own headers win over the caller's, whatever their case: authorization, key,
  // retention and version entries are replaced or dropped, and only "X-Keep" gets through.
  r.extra_headers = std::map<std::string, std::string>{
      {"Authorization", "Bearer x"}, {"X-API-KEY", "y"}, {"ISOQUANT-zdr", "no"}, {"anthropic-version", "1"}, {"X-Keep", "1"}};
  r.reasoning_effort = ReasoningEffort::Medium;
  auto answer = provider.chat_completion(r);
  ASSERT_TRUE(answer) << answer.error().to_string();
  // The third request shows that neither failure was stored: the chat call had to fetch the
  // catalogue itself.
  EXPECT_EQ(gets.load(), 3);
  auto sent = fake.requests();
  EXPECT_EQ(sent[0].header("x-api-key"), "iq");
  // A count of one matters as much as the value: header names ignore case, so the caller's
  // "ISOQUANT-zdr: no" would show up here as a second entry.
  EXPECT_EQ(sent[0].headers.count("Isoquant-ZDR"), 1u);
  EXPECT_EQ(sent[0].header("Isoquant-ZDR"), "required");
  EXPECT_FALSE(sent[0].headers.count("Authorization"));
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent[0].header("X-Keep"), "1");
  Json body = fake.body(0);
  // A limit of 0 in the request means none was chosen, and the provider sends its own default.
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_EQ(body["output_config"], Json::parse(R"({"effort":"low"})"));  // the fetched efforts: low, high
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));

  // Stored for the process: no second fetch; the fetched entries come first.
  ASSERT_TRUE(provider.chat_completion(request("glm-5.3-flash")));
  EXPECT_EQ(gets.load(), 3);
  // The same model reported 1048576 before the fetch, so this value can only come from the stored
  // catalogue.
  EXPECT_EQ(provider.max_input_tokens("glm-5.3-flash"), 2000u);
  // Prices arrive as nano-dollars per token and are kept as dollars per million: 350 * 1e-9 * 1e6
  // = 0.35. The entry gives no cache prices, so both take the input price.
  EXPECT_EQ(provider.model_pricing("chat-only"), (ModelPricing{0.35, 3.7, 0.35, 0.35}));
  EXPECT_EQ(provider.max_input_tokens("deepseek-v4.1-flash-1017-fast"), 1048576u);  // built-in still answers
  // Removing the URL does not discard the stored catalogue. "chat-only" lists just chat
  // completions there and so resolves to the OpenAI mode.
  set_only(kIsoquantVars, {{"ISOQUANT_API_KEY", "iq"}});
  EXPECT_EQ(resolve_isoquant_endpoint("chat-only")->mode, ApiMode::OpenAi);
  EXPECT_TRUE(provider.supports_reasoning_effort("chat-only"));
  EXPECT_EQ(resolve_isoquant_endpoint("glm-5.3-flash")->mode, ApiMode::Anthropic);
  EXPECT_TRUE(provider.supports_vision("glm-5.3-flash"));
  set_only(kIsoquantVars, {{"ISOQUANT_API_MODE", "openai"}});
  EXPECT_FALSE(provider.supports_vision("glm-5.3-flash"));  // no chat-completions entry: the reference table
  set_only(kIsoquantVars, {});
}

TEST(DualModeFactoryTest, AlibabaAndIsoquantAreWired) {
  for (const char* text : {"alibaba:qwen4-max", "isoquant:glm-5.3-flash"}) {
    auto selection = ProviderFactory::get_provider_for_model(text);
    ASSERT_TRUE(selection) << text;
    // rfind with position 0 can match only at the start, so this checks that the text begins with
    // the name of the selected provider.
    EXPECT_EQ(std::string(text).rfind(selection->provider->provider_name(), 0), 0u);
  }
}

}  // namespace
}  // namespace lumolib::llm
