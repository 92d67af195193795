/*
 * Checks the providers that can speak either the Anthropic or the OpenAI wire format: how
 * environment variables choose mode and URL, what the model tables answer, how reasoning effort is
 * written into a body, and complete calls against fake servers. Settings reach the providers
 * through the process environment, so each test calls set_only before resolving or calling, and
 * clears the variables at its end. That environment is shared by the whole process, so tests
 * running at the same time in one process would disturb each other. Costs are checked by letting
 * the fake report round token counts.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/minimax.hpp"
#include "lumolib/llm/providers/tinker.hpp"
#include "lumolib/llm/providers/xiaomi.hpp"
#include "tests/support/anthropic_fake.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace dual_mode_cases {

using wendro::testing::AnthropicFake;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;
using Env = std::vector<std::pair<const char*, const char*>>;

// Clears all the provider's variables before setting any, so nothing from the surrounding shell or
// an earlier case leaks in. A variable set through env should also be in names, or a later call
// will not clear it. setenv copies the value, so the pointer need not outlive the call.
void set_only(const std::vector<const char*>& names, const Env& env) {
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : env) setenv(name, value, 1);
}

// The message is marked as cached so that each call test can see whether the provider sends a
// cache marker. Retries are off, which keeps the request counts exact.
ChatRequest request(std::string model, uint32_t max_tokens = 100) {
  Message user;
  user.role = "user";
  user.content = "hi";
  user.cached = true;
  ChatRequest r = new_chat_request({user}, model, max_tokens);
  r.max_retries = 0;
  return r;
}

// An answered call has no error to read, so a fixed text stands in; comparing it with an expected
// error then fails readably.
std::string error_text(const wendro::Result<ProviderResponse>& result) {
  return result ? std::string("(answered)") : result.error().to_string();
}

// ---- MiniMax ----

const std::vector<const char*> kMinimaxVars = {"MINIMAX_API_KEY", "MINIMAX_API_MODE", "MINIMAX_API_URL"};

TEST(MinimaxProviderTest, EndpointResolution) {
  struct Case {
    Env env;
    ApiMode mode;
    std::string url;
  };
  // The mode variable decides if it has text, and it is trimmed and compared without regard to
  // case: " OpenAI " works, and an empty value counts as unset. Otherwise the URL decides: one
  // ending in /chat/completions means OpenAI, any other here means Anthropic. A configured URL is
  // used as written; without one, the mode picks the default.
  const Case cases[] = {
      {{}, ApiMode::Anthropic, "https://api.minimax.io/anthropic/v1/messages"},
      {{{"MINIMAX_API_URL", "https://x.test/v2/text"}}, ApiMode::Anthropic, "https://x.test/v2/text"},
      {{{"MINIMAX_API_URL", "https://x.test/v1/chat/completions"}}, ApiMode::OpenAi, "https://x.test/v1/chat/completions"},
      {{{"MINIMAX_API_MODE", " OpenAI "}}, ApiMode::OpenAi, "https://api.minimax.io/v1/chat/completions"},
      {{{"MINIMAX_API_MODE", ""}}, ApiMode::Anthropic, "https://api.minimax.io/anthropic/v1/messages"},
  };
  for (const auto& c : cases) {
    set_only(kMinimaxVars, c.env);
    auto endpoint = resolve_minimax_endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->mode, c.mode) << c.url;
    EXPECT_EQ(endpoint->url, c.url);
  }
  // The error quotes the value after trimming, as "grpc" without its spaces.
  set_only(kMinimaxVars, {{"MINIMAX_API_MODE", " grpc "}});
  EXPECT_EQ(resolve_minimax_endpoint().error().to_string(),
            "Configuration error: MINIMAX_API_MODE must be `anthropic` or `openai`, got `grpc`");
  set_only(kMinimaxVars, {});
}

TEST(MinimaxProviderTest, ModelsCostsAndEffort) {
  MinimaxProvider provider;
  EXPECT_TRUE(provider.supports_model("MiniMax-M3.1-Flash"));
  EXPECT_FALSE(provider.supports_model("abab-7"));
  EXPECT_EQ(provider.max_input_tokens("MiniMax-M3.1-Flash"), 1000000u);
  // The mini model's name begins with the full name of its larger sibling, so it has to find its
  // own row: no vision and a window of 128,000.
  EXPECT_TRUE(provider.supports_vision("minimax-m4"));
  EXPECT_FALSE(provider.supports_vision("minimax-m4-mini"));
  EXPECT_EQ(provider.model_pricing("minimax-m4-mini"), (ModelPricing{0.8, 3.1, 0, 0.05}));
  EXPECT_EQ(provider.max_input_tokens("minimax-m4-mini"), 128000u);
  // The 400,000 and 150,000 tokens together are above the 512,000 mark, so M3's rates double: the
  // input part alone is 0.4 x 0.3 x 2 = 0.24 of the 0.2604. The next check uses the same counts on
  // the Flash model, whose rates stay single.
  EXPECT_NEAR(*minimax_call_cost("minimax-m3", 400000, 1000, 0, 150000), 0.2604, 1e-12);
  EXPECT_NEAR(*minimax_call_cost("MiniMax-M3.1-Flash", 400000, 1000, 0, 150000),
              0.4 * 0.15 + 0.001 * 0.6 + 0.15 * 0.015, 1e-12);
  // An unknown model has no cost at all, which differs from a cost of zero.
  EXPECT_FALSE(minimax_call_cost("other", 1, 1, 1, 1));

  Json body = Json::object();
  // For M3 no effort leaves the body untouched, and High asks for adaptive thinking without naming
  // a level.
  apply_minimax_effort("minimax-m3", ReasoningEffort::None, body);
  EXPECT_EQ(body, Json::object());
  apply_minimax_effort("minimax-m3", ReasoningEffort::High, body);
  EXPECT_EQ(body, Json::parse(R"({"thinking":{"type":"adaptive"}})"));
  // M4 takes a level instead. The effort replaces the whole output_config, so the format entry
  // placed there first is gone afterwards.
  body = Json{{"output_config", {{"format", 1}}}};
  apply_minimax_effort("MiniMax-M4", ReasoningEffort::XHigh, body);
  EXPECT_EQ(body, Json::parse(R"({"output_config":{"effort":"xhigh"}})"));
}

TEST(MinimaxProviderTest, AnthropicCallThroughTheEngine) {
  AnthropicFake fake("/anthropic/v1/messages");
  // The fake's URL does not end in /chat/completions and no mode is set, so the call goes out in
  // Anthropic mode.
  set_only(kMinimaxVars, {{"MINIMAX_API_KEY", "mm-key"}, {"MINIMAX_API_URL", fake.url().c_str()}});
  // One million input tokens and no output make the cost equal to the input rate per million: 0.3,
  // doubled to 0.6.
  fake.push(AnthropicFake::stream(AnthropicFake::message({{{"type", "text"}, {"text", "hello"}}},
                                                         {{"input_tokens", 1000000}, {"output_tokens", 0}})));
  MinimaxProvider provider;
  auto answer = provider.chat_completion(request("MiniMax-M3", 0));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(answer->content, "hello");
  EXPECT_NEAR(*answer->exchange.usage.cost, 0.6, 1e-12);  // over 512,000: doubled
  auto sent = fake.requests();
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer mm-key");
  Json body = Json::parse(sent[0].body);
  // The request's max_tokens of 0 means the key is left out, not sent as 0.
  EXPECT_FALSE(body.contains("max_tokens"));
  // The request has no system message, so this text is supplied by the provider.
  EXPECT_EQ(body["system"], "You are a helpful assistant.");
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));

  set_only(kMinimaxVars, {});
  // Without a key the call fails before it reaches the network; the request count below stays at
  // 1.
  auto no_key = provider.chat_completion(request("MiniMax-M3"));
  EXPECT_TRUE(has_provider_error(no_key.error(), ProviderError::Kind::ApiKeyNotFound)) << error_text(no_key);
  EXPECT_EQ(fake.requests().size(), 1u);
}

// ---- Xiaomi ----

const std::vector<const char*> kXiaomiVars = {"XIAOMI_API_KEY", "XIAOMI_API_MODE", "XIAOMI_API_URL"};

TEST(XiaomiProviderTest, EndpointResolution) {
  struct Case {
    Env env;
    ApiMode mode;
    std::string url;
  };
  // Unlike MiniMax, the default here is OpenAI, and base URLs are completed. A path ending in
  // /anthropic selects Anthropic and gains /v1/messages; one ending in /v1 gains
  // /chat/completions. With the mode forced to anthropic, "/api/v1/" loses its "v1/" and becomes
  // "/api/anthropic/v1/messages". A bare host is used as written.
  const Case cases[] = {
      {{}, ApiMode::OpenAi, "https://api.xiaomimimo.com/v1/chat/completions"},
      {{{"XIAOMI_API_URL", "https://m.test/anthropic"}}, ApiMode::Anthropic, "https://m.test/anthropic/v1/messages"},
      {{{"XIAOMI_API_URL", "https://m.test/api/v1/"}, {"XIAOMI_API_MODE", "anthropic"}}, ApiMode::Anthropic,
       "https://m.test/api/anthropic/v1/messages"},
      {{{"XIAOMI_API_URL", "https://m.test/v1/chat/completions"}}, ApiMode::OpenAi, "https://m.test/v1/chat/completions"},
      {{{"XIAOMI_API_URL", "https://m.test"}}, ApiMode::OpenAi, "https://m.test"},
      {{{"XIAOMI_API_URL", "https://m.test/v1"}}, ApiMode::OpenAi, "https://m.test/v1/chat/completions"},
      {{{"XIAOMI_API_MODE", "anthropic"}}, ApiMode::Anthropic, "https://api.xiaomimimo.com/anthropic/v1/messages"},
  };
  for (const auto& c : cases) {
    set_only(kXiaomiVars, c.env);
    auto endpoint = resolve_xiaomi_endpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->mode, c.mode) << c.url;
    EXPECT_EQ(endpoint->url, c.url);
  }
  XiaomiProvider provider;
  // Cache lifetime and strict schema support depend on the mode in force when they are asked, not
  // on the model alone.
  set_only(kXiaomiVars, {{"XIAOMI_API_MODE", "anthropic"}});
  EXPECT_EQ(provider.cache_ttl("mimo-v2.6-pro", false), seconds(300));
  EXPECT_FALSE(provider.supports_strict_schema("mimo-v2.6-pro"));
  // A mode that cannot be resolved raises no error from these two queries; they give 3600 seconds
  // and strict schemas, not the Anthropic mode's answers.
  set_only(kXiaomiVars, {{"XIAOMI_API_MODE", "bogus"}});
  EXPECT_EQ(provider.cache_ttl("mimo-v2.6-pro", false), seconds(3600));
  EXPECT_TRUE(provider.supports_strict_schema("mimo-v2.6-pro"));
  set_only(kXiaomiVars, {});
}

TEST(XiaomiProviderTest, ModelsThinkingAndCall) {
  XiaomiProvider provider;
  EXPECT_TRUE(provider.supports_model("MiMo-V2.6-Pro"));
  // Names are matched whole apart from case, so an added "-2" is not taken for the same model.
  EXPECT_FALSE(provider.supports_model("mimo-v2.6-pro-2"));
  EXPECT_EQ(provider.model_pricing("MiMo-V2.6-Pro"), (ModelPricing{0.435, 0.87, 0.435, 0.0036}));
  Json body = Json::object();
  // None is written out as "disabled" here, where MiniMax M3 leaves the body alone. The second
  // call reuses the body and must overwrite that entry.
  apply_xiaomi_thinking("m", ReasoningEffort::None, body);
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"disabled"})"));
  apply_xiaomi_thinking("m", ReasoningEffort::Max, body);
  EXPECT_EQ(body["thinking"], Json::parse(R"({"type":"enabled"})"));

  AnthropicFake fake("/anthropic/v1/messages");
  // Just the base is configured; the provider has to add /v1/messages to arrive at the path the
  // fake was given.
  std::string base = fake.base_url() + "/anthropic";
  set_only(kXiaomiVars, {{"XIAOMI_API_KEY", "xk"}, {"XIAOMI_API_URL", base.c_str()}});
  ChatRequest r = request("MiMo-V2.6-Pro", 0);
  // The tool and the message both ask for caching, yet this provider must send neither marker.
  r.tools = std::vector<ToolDefinition>{{"t", "d", std::nullopt, Json::object(), Json{{"type", "ephemeral"}}}};
  auto answer = provider.chat_completion(r);
  ASSERT_TRUE(answer) << error_text(answer);
  Json sent = fake.body(0);
  // The name goes out in lower case, whatever case the caller used.
  EXPECT_EQ(sent["model"], "mimo-v2.6-pro");
  EXPECT_FALSE(sent["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_FALSE(sent["tools"][0].contains("cache_control"));
  EXPECT_FALSE(sent.contains("max_tokens"));
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer xk");
  set_only(kXiaomiVars, {});
}

// ---- Tinker ----

const std::vector<const char*> kTinkerVars = {"TINKER_API_KEY", "TINKER_API_MODE", "TINKER_API_URL"};

TEST(TinkerProviderTest, RowsAliasesAndEffort) {
  // Each name against the row the table itself gives it.
  struct Case {
    std::string model;
    std::string_view pattern;
  };
  // Short names go through the alias to a full row. Rows whose names begin alike must stay apart:
  // the 9B model and its "-base" variant each find their own, and "inkling-small" is not taken for
  // "inkling".
  const Case cases[] = {
      {"INKLING", "thinkingmachines/inkling:peft:262144:sampling-nvfp4"},
      {"inkling-small", "thinkingmachines/inkling-small:peft:262144:sampling-nvfp4"},
      {"thinkingmachines/inkling-2-mini:peft:262144", "thinkingmachines/inkling-2-mini:peft:262144"},
      {"qwen/qwen3.5-9b-base", "qwen/qwen3.5-9b-base"},
      {"Qwen/Qwen3.5-9B", "qwen/qwen3.5-9b"},
  };
  TinkerProvider provider;
  for (const auto& c : cases) {
    const TinkerModelRow* row = find_tinker_model_row(c.model);
    // A null row means the name is unknown. ASSERT ends the test here, as the lines below follow
    // the pointer.
    ASSERT_NE(row, nullptr) << c.model;
    EXPECT_EQ(row->pattern, c.pattern);
    EXPECT_EQ(provider.max_input_tokens(c.model), row->context_window);
    EXPECT_EQ(provider.model_pricing(c.model), row->pricing);
  }
  EXPECT_EQ(provider.max_input_tokens("INKLING"), 262144u);
  EXPECT_EQ(provider.model_pricing("INKLING"), (ModelPricing{1, 4.05, 1, 0.17}));
  // The window comes from the table row, not from the 262144 in the name.
  EXPECT_EQ(provider.max_input_tokens("thinkingmachines/inkling-2-mini:peft:262144"), 1048576u);
  // An unknown model has no price but still gets a window of 262,144 tokens.
  EXPECT_FALSE(provider.model_pricing("mystery"));
  EXPECT_EQ(provider.max_input_tokens("mystery"), 262144u);
  EXPECT_EQ(resolve_tinker_model_alias("Inkling"), "thinkingmachines/Inkling:peft:262144:sampling-nvfp4");

  struct EffortCase {
    std::string model;
    ReasoningEffort effort;
    Json body;
  };
  // Max is lowered to the highest level the model family takes: "xhigh" for Inkling, "high" for
  // GPT-OSS. None disables thinking for Inkling but writes nothing for GPT-OSS, and the Qwen model
  // gets no entry even for High.
  const EffortCase efforts[] = {
      {"thinkingmachines/Inkling:peft:262144:sampling-nvfp4", ReasoningEffort::None,
       Json::parse(R"({"thinking":{"type":"disabled"}})")},
      {"thinkingmachines/Inkling", ReasoningEffort::Max, Json::parse(R"({"output_config":{"effort":"xhigh"}})")},
      {"OpenAI/GPT-OSS-120b", ReasoningEffort::Max, Json::parse(R"({"output_config":{"effort":"high"}})")},
      {"openai/gpt-oss-120b", ReasoningEffort::None, Json::object()},
      {"qwen/qwen3-8b", ReasoningEffort::High, Json::object()},
  };
  for (const auto& c : efforts) {
    Json body = Json::object();
    apply_tinker_effort(c.model, c.effort, body);
    EXPECT_EQ(body, c.body) << c.model;
  }
}

TEST(TinkerProviderTest, EndpointAndCall) {
  TinkerProvider provider;
  set_only(kTinkerVars, {});
  // The result is read without a check, so an endpoint must resolve with no variables set.
  EXPECT_EQ(resolve_tinker_endpoint()->url,
            "https://tinker.thinkingmachines.dev/services/tinker-prod/anthropic/api/v1/messages");
  // This path selects the OpenAI mode, and in that mode the same model reports no vision support.
  set_only(kTinkerVars, {{"TINKER_API_URL", "https://t.test/v1/generate"}});
  EXPECT_EQ(resolve_tinker_endpoint()->mode, ApiMode::OpenAi);
  EXPECT_FALSE(provider.supports_vision("inkling"));
  set_only(kTinkerVars, {{"TINKER_API_MODE", "nonsense"}});
  EXPECT_TRUE(provider.supports_vision("inkling"));  // unresolved settings: Anthropic mode

  AnthropicFake fake;
  set_only(kTinkerVars, {{"TINKER_API_KEY", "tk"}, {"TINKER_API_URL", fake.url().c_str()}});
  // A million tokens each way make the cost the plain sum of the two rates, 1 + 4.05, matching the
  // pricing row checked above.
  fake.push(AnthropicFake::plain(AnthropicFake::message({{{"type", "text"}, {"text", "x"}}},
                                                        {{"input_tokens", 1000000}, {"output_tokens", 1000000}})));
  auto answer = provider.chat_completion(request("inkling"));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_NEAR(*answer->exchange.usage.cost, 1 + 4.05, 1e-12);
  // The key travels in x-api-key here, where the MiniMax and Xiaomi calls send it as a bearer
  // token.
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "tk");
  Json body = fake.body(0);
  // The caller wrote the short name; the server gets the full one.
  EXPECT_EQ(body["model"], "thinkingmachines/Inkling:peft:262144:sampling-nvfp4");
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], Json::parse(R"({"type":"ephemeral"})"));
  // A model outside the table can still be called. Its answer has no cost, rather than a cost of
  // zero.
  auto unpriced = provider.chat_completion(request("my/adapter"));
  ASSERT_TRUE(unpriced) << error_text(unpriced);
  EXPECT_FALSE(unpriced->exchange.usage.cost);
  // MiniMax and Xiaomi leave max_tokens out when it is 0; this provider refuses the call instead.
  auto zero = provider.chat_completion(request("inkling", 0));
  EXPECT_EQ(error_text(zero), "Configuration error: tinker's Messages endpoint requires max_tokens above 0");
  set_only(kTinkerVars, {});
}

TEST(DualModeFactoryTest, ProvidersAreWired) {
  for (const char* text : {"minimax:MiniMax-M4", "xiaomi:mimo-v2.6-flash", "tinker:inkling"}) {
    auto selection = ProviderFactory::get_provider_for_model(text);
    ASSERT_TRUE(selection) << text;
    // rfind with position 0 tests for a prefix: the provider found must carry the name in front of
    // the colon.
    EXPECT_EQ(std::string(text).rfind(selection->provider->provider_name(), 0), 0u);
  }
  // A known provider with a model it does not support is refused when it is selected, before any
  // call.
  EXPECT_FALSE(ProviderFactory::get_provider_for_model("xiaomi:mimo-v9"));
  EXPECT_FALSE(ProviderFactory::get_provider_for_model("minimax:abab"));
}

// ---- the OpenAI mode of every dual-mode provider ----

TEST(DualModeOpenAiTest, EachProviderRunsTheOpenAiCompatibleEngineAndPricesTheAnswer) {
  struct Case {
    const char* provider;
    std::vector<const char*> variables;  // key, mode, URL
    std::string model;
    // False skips the cost check; it does not claim that the answer has no cost.
    bool priced;
  };
  const Case cases[] = {
      {"minimax", {"MINIMAX_API_KEY", "MINIMAX_API_MODE", "MINIMAX_API_URL"}, "MiniMax-M3", true},
      {"xiaomi", {"XIAOMI_API_KEY", "XIAOMI_API_MODE", "XIAOMI_API_URL"}, "mimo-v2.6-pro", true},
      {"tinker", {"TINKER_API_KEY", "TINKER_API_MODE", "TINKER_API_URL"}, "openai/gpt-oss-120b", true},
      {"alibaba", {"ALIBABA_API_KEY", "ALIBABA_API_MODE", "ALIBABA_API_URL"}, "qwen3-coder-plus", false},
      {"isoquant", {"ISOQUANT_API_KEY", "ISOQUANT_API_MODE", "ISOQUANT_API_URL"}, "chat-only", false},
  };
  for (const auto& c : cases) {
    // A new fake for each provider, so its log holds that provider's requests alone and one is the
    // exact count. The answer is queued before the server starts.
    OpenAiFake fake;
    ChatAnswer answer;
    answer.content = "fine";
    answer.prompt_tokens = 1000;
    answer.completion_tokens = 100;
    fake.then(answer);
    fake.start();
    // Kept in a named string because set_only is handed a pointer into it.
    const std::string url = fake.base_url() + "/chat/completions";
    set_only(c.variables, {{c.variables[0], "dm-key"}, {c.variables[1], "openai"}, {c.variables[2], url.c_str()}});
    // Selected through the factory by its "provider:model" name, so the wiring is tested along
    // with the call.
    auto selection = ProviderFactory::get_provider_for_model(std::string(c.provider) + ":" + c.model);
    ASSERT_TRUE(selection) << c.provider << ": " << selection.error().to_string();
    auto result = selection->provider->chat_completion(request(c.model));
    ASSERT_TRUE(result) << c.provider << ": " << error_text(result);
    EXPECT_EQ(result->content, "fine") << c.provider;
    if (c.priced) {
      // A missing cost becomes 0 and fails as well. The amount itself is not checked, just that it
      // is above zero.
      EXPECT_GT(result->exchange.usage.cost.value_or(0), 0) << c.provider;
    }
    auto sent = fake.requests();
    ASSERT_EQ(sent.size(), 1u) << c.provider;
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer dm-key") << c.provider;
    EXPECT_EQ(sent[0].body["messages"][0]["role"], "user") << c.provider;
    // Only Alibaba sends cache marks in this mode.
    EXPECT_EQ(sent[0].body["messages"][0]["content"].is_array(), std::string(c.provider) == "alibaba") << c.provider;
    set_only(c.variables, {});
  }
}

}  // namespace dual_mode_cases
}  // namespace lumolib::llm
