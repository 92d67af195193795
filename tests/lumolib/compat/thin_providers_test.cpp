// The twelve thin OpenAI-compatible providers: keys, URLs, catalogues, windows,
// price tables and cost rules, against the loopback vendor.
#include "lumolib/llm/providers/thin_provider.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "lumolib/llm/factory.hpp"
#include "tests/support/openai_fake.hpp"

namespace lumolib::llm {
namespace {

using namespace std::chrono_literals;
using wendro::testing::ChatAnswer;
using wendro::testing::OpenAiFake;

// Builds each provider through the factory from a "vendor:model" reference and checks its
// refusals, outgoing requests, costs and model tables. Settings travel through environment
// variables, which the fixture clears around each test. For the network tests a fake vendor is
// started first, then a URL variable is pointed at it, and the provider is called; what the fake
// recorded shows what was sent. Token counts in the queued answers are chosen so that the expected
// cost can be worked out by hand from the price per million.
constexpr const char* kThinVariables[] = {
    "CEREBRAS_API_KEY", "CEREBRAS_API_URL", "OLLAMA_API_KEY",  "OLLAMA_API_URL",     "BYTEPLUS_API_KEY",
    "BYTEPLUS_API_URL", "GROQ_API_KEY",     "GROQ_API_URL",    "HETZNER_API_KEY",    "HETZNER_API_URL",
    "META_API_KEY",     "MODEL_API_KEY",    "META_API_URL",    "WEBWRIGHT_API_KEY",  "WEBWRIGHT_API_URL",
    "INCEPTION_API_KEY", "INCEPTION_API_URL"};

// Holds one fake vendor per test. Several providers can share it, since each has its own URL
// variable.
class ThinProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kThinVariables) unsetenv(name);
  }
  // The same clearing serves both ends, so a variable added to the list is covered before and
  // after a test.
  void TearDown() override { SetUp(); }

  static ChatRequest ask(std::string model) {
    Message user;
    user.role = "user";
    user.content = "hi";
    ChatRequest r = new_chat_request({user}, model, 0);
    r.max_retries = 0;
    return r;
  }
  // Moves the provider out of the factory's selection and hands ownership to the caller. Where a
  // test calls straight through the returned pointer, the provider lives until the end of that
  // full expression, so results must not point into it.
  static std::unique_ptr<LlmProvider> provider(const std::string& reference) {
    auto selection = ProviderFactory::get_provider_for_model(reference);
    EXPECT_TRUE(selection) << reference;
    return selection ? std::move(selection->provider) : nullptr;
  }
  // Points the provider's URL variable at the fake.
  void at_fake(const char* url_variable) {
    setenv(url_variable, (fake.base_url() + "/chat/completions").c_str(), 1);
  }
  OpenAiFake fake;
};

TEST_F(ThinProvidersTest, RefusalsSendNothing) {
  fake.start();
  // The URLs lead to the fake even though no request is expected; a request that slipped out would
  // be recorded and fail the last check.
  at_fake("CEREBRAS_API_URL");
  at_fake("WEBWRIGHT_API_URL");
  at_fake("META_API_URL");
  auto cerebras = provider("cerebras:gpt-oss-120b")->chat_completion(ask("gpt-oss-120b"));
  ASSERT_FALSE(cerebras);
  EXPECT_EQ(cerebras.error().to_string(), "API key not found for provider cerebras: set CEREBRAS_API_KEY");

  // The key is set so that the refusal below can come from the tool choice alone and not from a
  // missing key.
  setenv("WEBWRIGHT_API_KEY", "w", 1);
  auto choice = provider("webwright:wren-r1")->chat_completion_with_tool_choice(ask("wren-r1"), ToolChoice::required());
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().to_string(), "Provider 'webwright' does not support the requested tool choice");

  auto meta = provider("meta:muse-spark-1.3");
  auto missing = meta->api_key();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Meta Model API key not found in environment variables: META_API_KEY or MODEL_API_KEY");
  // The same provider object now finds a key, so the environment is read on each api_key() call
  // and not at construction. META_API_KEY is still unset, which makes this the fallback name.
  setenv("MODEL_API_KEY", "model-key", 1);
  EXPECT_EQ(*meta->api_key(), "model-key");

  // A key that cannot go into a header is refused naming its variable, not its value.
  setenv("MODEL_API_KEY", "sk-line\nbreak", 1);
  auto broken = meta->chat_completion(ask("muse-spark-1.3"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "MODEL_API_KEY holds a character that cannot be sent in a request header");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(ThinProvidersTest, CatalogueNamesKeylessOllamaAndTheirCosts) {
  ChatAnswer answer;
  answer.content = "ok";
  // One million tokens each way makes the cost equal to the input price plus the output price per
  // million.
  answer.prompt_tokens = 1000000;
  answer.completion_tokens = 1000000;
  // Queued once but used for three calls: the Ollama and Groq costs below also depend on these
  // token counts, so the fake has to repeat its last answer.
  fake.then(answer);
  fake.start();

  at_fake("HETZNER_API_URL");
  setenv("HETZNER_API_KEY", "h-key", 1);
  auto hetzner = provider("hetzner:qwen3.8-27b")->chat_completion(ask("qwen3.8-27b"));
  ASSERT_TRUE(hetzner) << hetzner.error().to_string();
  // The request said qwen3.8-27b; the provider sends the catalogue's spelling.
  EXPECT_EQ(fake.requests().back().body["model"], "Qwen3.8-27B");
  EXPECT_FALSE(fake.requests().back().body.contains("stream"));
  // The cost is a present 0.0, which differs from an empty optional meaning that no cost is known.
  EXPECT_EQ(hetzner->exchange.usage.cost, 0.0);

  at_fake("OLLAMA_API_URL");
  ChatRequest prewarm = ask("glm-5.3-flash");
  // The 4000 token limit set next goes out as 1, and the requested answer format does not appear
  // in the body as "format". No Ollama key is set, so the call must also work without an
  // Authorization header.
  prewarm.cache_prewarm = true;
  prewarm.max_tokens = 4000;
  prewarm.response_format = ResponseFormat{std::nullopt, ResponseFormat::Kind::AnyObject, false};
  auto ollama = provider("ollama:glm-5.3-flash")->chat_completion(prewarm);
  ASSERT_TRUE(ollama) << ollama.error().to_string();
  const auto sent = fake.requests().back();
  EXPECT_EQ(sent.header("Authorization"), "");
  EXPECT_EQ(sent.body["max_tokens"], 1);
  EXPECT_FALSE(sent.body.contains("format"));
  // Rule A with the glm-5.3-flash row: input 0.15 + output 0.5 per million.
  EXPECT_NEAR(*ollama->exchange.usage.cost, 0.65, 1e-9);

  setenv("GROQ_API_URL", (fake.base_url() + "/chat/completions").c_str(), 1);
  setenv("GROQ_API_KEY", "g", 1);
  auto groq = provider("groq:openai/gpt-oss-20b")->chat_completion(ask("openai/gpt-oss-20b"));
  ASSERT_TRUE(groq) << groq.error().to_string();
  // The variable held base_url() plus "/chat/completions", so the /v1 part comes from the fake's
  // base URL and the provider uses the configured URL as it is.
  EXPECT_EQ(fake.requests().back().path, "/v1/chat/completions");
  EXPECT_NEAR(*groq->exchange.usage.cost, 0.17 + 0.36, 1e-9);
}

TEST_F(ThinProvidersTest, PromptSizeSurchargesOfBytePlusAndMeta) {
  struct Case {
    std::string reference;
    const char* key_variable;
    const char* url_variable;
    uint64_t prompt_tokens;
    double expected;
  };
  // Each limit is tested on both sides. BytePlus charges 0.064 for 128000 tokens and 0.128001 for
  // 128001: past the limit the whole prompt is billed at the doubled rate, not just the excess.
  // Meta goes from 0.02 at 200000 to 0.0600003 at 200001, three times the rate. The last row has
  // 300000 tokens and no surcharge, so the rule depends on the model.
  const Case cases[] = {
      {"byteplus:seed-2-0-pro", "BYTEPLUS_API_KEY", "BYTEPLUS_API_URL", 128000, 128000 * 0.5 / 1e6},
      {"byteplus:seed-2-0-pro", "BYTEPLUS_API_KEY", "BYTEPLUS_API_URL", 128001, 128001 * 1.0 / 1e6},
      {"meta:muse-ember-1.0", "META_API_KEY", "META_API_URL", 200000, 200000 * 0.1 / 1e6},
      {"meta:muse-ember-1.0", "META_API_KEY", "META_API_URL", 200001, 3 * 200001 * 0.1 / 1e6},
      {"meta:muse-ember-1.1", "META_API_KEY", "META_API_URL", 300000, 300000 * 0.07 / 1e6},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so that each answer carries its own prompt count and no queue is
    // shared between rows.
    OpenAiFake vendor;
    ChatAnswer answer;
    answer.prompt_tokens = c.prompt_tokens;
    // Without output tokens the cost is the prompt's share alone.
    answer.completion_tokens = 0;
    vendor.then(answer);
    vendor.start();
    setenv(c.key_variable, "k", 1);
    setenv(c.url_variable, (vendor.base_url() + "/chat/completions").c_str(), 1);
    // Keeps what follows the first colon: "byteplus:seed-2-0-pro" gives "seed-2-0-pro".
    std::string model = c.reference.substr(c.reference.find(':') + 1);
    auto result = provider(c.reference)->chat_completion(ask(model));
    ASSERT_TRUE(result) << c.reference << ": " << result.error().to_string();
    // A missing cost turns into -1, which fails the comparison with a readable message instead of
    // reading an empty optional.
    EXPECT_NEAR(result->exchange.usage.cost.value_or(-1), c.expected, 1e-12) << c.reference << " " << c.prompt_tokens;
  }
}

TEST_F(ThinProvidersTest, ModelsWindowsAndPriceRows) {
  auto cerebras = provider("cerebras:gpt-oss-120b");
  // Names match whole and without regard to case, so an added "-x" is not supported.
  EXPECT_TRUE(cerebras->supports_model("GPT-OSS-120B"));
  EXPECT_FALSE(cerebras->supports_model("gpt-oss-120b-x"));
  EXPECT_EQ(cerebras->max_input_tokens("Qwen-3.8-27B"), 131072u);
  EXPECT_FALSE(cerebras->supports_video("qwen-3.8-27b"));

  auto fireworks = provider("fireworks:any");
  EXPECT_EQ(fireworks->max_input_tokens("accounts/x/minimax-m3p1-flash"), 1040000u);
  EXPECT_EQ(fireworks->max_input_tokens("minimax-m3"), 512000u);
  // The name contains two model names; the gpt-oss window applies.
  EXPECT_EQ(fireworks->max_input_tokens("gpt-oss-120b-kimi-k3"), 131072u);
  EXPECT_EQ(fireworks->model_pricing("kimi-k3p1-pro-us")->input_price, 2.5);
  // The spot suffix halves the input price, 1.5 against 3 for plain kimi-k3, and the path before
  // the slash in the next check does not get in the way.
  EXPECT_EQ(fireworks->model_pricing("kimi-k3-spot")->input_price, 1.5);
  EXPECT_EQ(fireworks->model_pricing("x/kimi-k3")->input_price, 3);

  auto featherless = provider("featherless:any");
  EXPECT_EQ(featherless->max_input_tokens("Qwen/Qwen4-35B-A3B"), 1048576u);
  // An extra suffix misses the table and falls back to the default window.
  EXPECT_EQ(featherless->max_input_tokens("Qwen/Qwen4-35B-A3B-x"), kDefaultMaxInputTokens);
  EXPECT_EQ(featherless->model_pricing("zai-org/glm-5.3")->input_price, 1.4);
  EXPECT_FALSE(featherless->supports_caching("RadixArk/DaisyRose-27B"));
  EXPECT_TRUE(featherless->supports_caching("zai-org/GLM-5.3"));

  auto inception = provider("inception:mercury-2");
  EXPECT_FALSE(inception->supports_model("mercury"));
  // A model that is not supported still gets a window, but no price. A window is therefore no
  // proof of support.
  EXPECT_EQ(inception->max_input_tokens("mercury"), 128000u);
  EXPECT_FALSE(inception->model_pricing("mercury"));
  EXPECT_EQ(inception->model_pricing("mercury-2.5")->input_price, 0.2);

  auto hetzner = provider("hetzner:qwen3.8-27b");
  EXPECT_TRUE(hetzner->supports_vision("QWEN3.8-27B"));
  EXPECT_FALSE(hetzner->supports_vision("other"));
  EXPECT_EQ(hetzner->max_input_tokens("other"), 262144u);

  EXPECT_EQ(provider("ollama:x")->model_pricing("kimi-k3.1-pro")->input_price, 2);
  // The lifetime is compared as a filled optional, so an empty result fails too. The model name
  // "m" shows that no known model is needed here.
  EXPECT_EQ(provider("ollama:x")->cache_ttl("m", true), std::optional<Duration>(3600s));
  EXPECT_EQ(provider("webwright:wren-r1")->model_pricing("wren-r1-fast")->input_price, 0.8);
  EXPECT_EQ(provider("byteplus:x")->model_pricing("dola-seed-2.0-pro")->output_price, 3);
  EXPECT_TRUE(provider("groq:x")->supports_strict_schema("qwen/qwen3.8-27b"));
  EXPECT_EQ(provider("reflection:beam-1.0-501b-a23b")->cache_ttl("m", false), std::optional<Duration>(600s));
}

}  // namespace
}  // namespace lumolib::llm
