/*
 * Runs the Cloudflare provider against a scripted HTTP server and checks the model catalog, the
 * choice of reasoning effort, the refusals and the built-in model tables. A chat call first loads
 * the catalog from the paged search and then posts to the chat address. The catalog is shared by
 * the whole process, not held by one provider, so the fixture forgets it before and after each of
 * its tests. The tests without the fixture rely on that: they expect the built-in tables to
 * answer.
 */
#include "lumolib/llm/providers/cloudflare.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/scripted_http.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::ScriptedHttp;

// Made of the search base set in SetUp and the account id in env; if either changes, this path
// must follow or the scripted answers are not found.
constexpr const char* kSearchPath = "/accounts/acc-1/ai/models/search";
constexpr const char* kChatPath = "/chat";

// The values have the forms the reader must cope with: the context window is a string with a plus
// sign and vision is the string "true". With the default arguments the model has the effort
// property but supports no effort.
Json text_model(std::string name, Json efforts = Json::array(), Json normalizes = Json::object()) {
  return {{"name", std::move(name)},
          {"task", {{"name", "Text Generation"}}},
          {"properties",
           {{{"property_id", "reasoning_effort"},
             {"value", {{"supported_efforts", std::move(efforts)}, {"normalizes_to", std::move(normalizes)}}}},
            {{"property_id", "context_window"}, {"value", "+131072"}},
            {{"property_id", "vision"}, {"value", "true"}},
            {{"property_id", "price"},
             {"value", {{{"unit", "per M input tokens"}, {"price", 0.5}}, {{"unit", "per M output tokens"}, {"price", 1.5}}}}}}}};
}

std::string page_of(const Json& entries) { return Json{{"result", entries}}.dump(); }

// One million tokens each way make the cost of a call equal to the input price plus the output
// price per million.
std::string chat_answer() {
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
              {"usage", {{"prompt_tokens", 1000000}, {"completion_tokens", 1000000}}}}
      .dump();
}

class CloudflareTest : public ::testing::Test {
 protected:
  // Tests read the catalog through free functions and through fresh providers, so a catalog left
  // by an earlier test would change their answers.
  void SetUp() override {
    forget_cloudflare_catalog();
    declare_cloudflare_search_base(fake.url() + "/accounts");
  }
  void TearDown() override {
    declare_cloudflare_search_base(std::nullopt);
    forget_cloudflare_catalog();
  }
  ChatRequest request(std::string model, std::optional<ReasoningEffort> effort = std::nullopt) {
    Message m;
    m.role = "user";
    m.content = "hi";
    ChatRequest r = new_chat_request({m}, model, 0);
    r.retry_base_delay = Duration::zero();
    r.max_retries = 0;
    r.reasoning_effort = effort;
    return r;
  }

  // Must be declared before env, which builds the chat address from fake.url().
  ScriptedHttp fake;
  ScopedEnv env{{"CLOUDFLARE_API_KEY", "cf-token"},
                {"CLOUDFLARE_ACCOUNT_ID", "acc-1"},
                {"CLOUDFLARE_API_URL", fake.url() + kChatPath}};
};

TEST_F(CloudflareTest, PagedSearchFillsTheCatalogOnce) {
  Json first = Json::array();
  first.push_back(text_model("@cf/x/effortful", {"low", "high"}));
  // Fills the page to 100 entries with just one text model. Paging has to count the entries
  // received, not the models kept: 1 kept of 100 must still lead to page 2, whose 37 entries end
  // the search.
  for (int i = 1; i < 100; ++i) first.push_back({{"name", "img-" + std::to_string(i)}, {"task", {{"name", "Text-to-Image"}}}});
  Json second = Json::array();
  for (int i = 0; i < 37; ++i) second.push_back(text_model("@cf/y/m" + std::to_string(i)));
  fake.on(kSearchPath, {200, page_of(first)}).on(kSearchPath, {200, page_of(second)});
  fake.on(kChatPath, {200, chat_answer()});

  CloudflareProvider provider;
  ASSERT_TRUE(provider.chat_completion(request("@cf/x/effortful")));
  // The name in capitals finds the same catalog entry. Medium lies between the supported low and
  // high, and the lower one is sent. The catalog is already loaded, so the two searches counted
  // below both belong to the first call.
  ASSERT_TRUE(provider.chat_completion(request("@CF/X/EFFORTFUL", ReasoningEffort::Medium)));
  auto searches = fake.requests(kSearchPath);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].query, "task=Text+Generation&per_page=100&page=1");
  EXPECT_EQ(searches[1].query, "task=Text+Generation&per_page=100&page=2");
  EXPECT_EQ(searches[0].header("Authorization"), "Bearer cf-token");

  auto posts = fake.requests(kChatPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(Json::parse(posts[1].body)["reasoning_effort"], "low");
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer cf-token");

  EXPECT_TRUE(provider.supports_model("@cf/y/m36"));
  EXPECT_FALSE(provider.supports_model("img-1"));
  EXPECT_EQ(provider.max_input_tokens("@cf/y/m0"), 131072u);
  EXPECT_TRUE(provider.supports_vision("@cf/y/m0"));
  // The search gives just an input and an output price; the last two fields take the input price
  // of 0.5.
  EXPECT_EQ(provider.model_pricing("@cf/y/m0"), (ModelPricing{0.5, 1.5, 0.5, 0.5}));
}

TEST_F(CloudflareTest, EffortChoice) {
  Json models = Json::array({text_model("lh", {"low", "high"}), text_model("h", {"high"}),
                             text_model("nh", {"none", "high"}),
                             text_model("lmh", {"low", "medium", "high"}, {{"xhigh", "high"}}),
                             text_model("mh", {"medium", "high"}, {{"low", "high"}}), text_model("plain")});
  fake.on(kSearchPath, {200, page_of(models)});
  fake.on(kChatPath, {200, chat_answer()});
  // This call is made to load the catalog, which cloudflare_effort_for_model then reads without a
  // provider.
  ASSERT_TRUE(CloudflareProvider().chat_completion(request("lh")));
  using E = ReasoningEffort;
  struct Case {
    std::string model;
    E effort;
    std::optional<std::string> answer;
  };
  // A level that is not supported moves to the next lower one, or to the lowest there is: "lh"
  // turns None into low. For "lmh", xhigh normalises to high, the nearest supported level, and is
  // sent as it stands. For "mh", low normalises to high, past the nearer medium, so medium is
  // sent. An empty effort list or an unknown model gives no value.
  const Case cases[] = {
      {"lh", E::Medium, "low"},  {"lh", E::XHigh, "high"}, {"lh", E::None, "low"},     {"lh", E::Low, "low"},
      {"h", E::Low, "high"},     {"h", E::None, "high"},   {"nh", E::None, "none"},    {"lmh", E::XHigh, "xhigh"},
      {"mh", E::Low, "medium"},  {"plain", E::High, std::nullopt}, {"absent", E::None, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloudflare_effort_for_model(c.model, c.effort), c.answer) << c.model << " " << int(c.effort);
}

TEST_F(CloudflareTest, RefusedSearchLeavesTheCatalogUnsetAndTheCallGoesOn) {
  fake.on(kSearchPath, {403, "denied"});
  fake.on(kChatPath, {200, chat_answer()});
  CloudflareProvider provider;
  auto response = provider.chat_completion(request("@cf/openai/gpt-oss-120b"));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_DOUBLE_EQ(*response->exchange.usage.cost, 1.1);  // built-in prices: 0.35 + 0.75
  ASSERT_TRUE(provider.chat_completion(request("@cf/openai/gpt-oss-120b")));
  // A failed search is not remembered: each of the two chat calls tried again. While the catalog
  // is unset, supports_model accepts even an unknown name.
  EXPECT_EQ(fake.requests(kSearchPath).size(), 2u);
  EXPECT_TRUE(provider.supports_model("anything"));
  // Called directly, the fetch returns the error that the chat calls above passed over.
  auto direct = fetch_cloudflare_model_catalog("cf-token", "acc-1", std::chrono::seconds(5), {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(), "Cloudflare models API error 403 Forbidden: denied");
}

TEST_F(CloudflareTest, RefusalsSendNothing) {
  CloudflareProvider provider;
  ChatRequest keyed = request("m");
  keyed.per_call_api_key = "k";
  auto per_call = provider.chat_completion(keyed);
  ASSERT_FALSE(per_call);
  EXPECT_EQ(per_call.error().to_string(), "Unsupported operation for provider cloudflare: per-call API key authentication");
  auto choice = provider.chat_completion_with_tool_choice(request("m"), ToolChoice{});
  ASSERT_FALSE(choice);
  EXPECT_EQ(choice.error().to_string(), "Provider 'cloudflare' does not support the requested tool choice");
  // The account id becomes part of the search path, so a value with slashes is refused before a
  // request is built.
  env.set("CLOUDFLARE_ACCOUNT_ID", "acc/../other");
  auto bad_account = provider.chat_completion(request("m"));
  ASSERT_FALSE(bad_account);
  EXPECT_NE(bad_account.error().to_string().find("CLOUDFLARE_ACCOUNT_ID"), std::string::npos);
  env.set("CLOUDFLARE_ACCOUNT_ID", std::nullopt);
  // Asking for the key fails on the missing account id although the key itself is set.
  auto no_account = provider.api_key();
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error().to_string().rfind("Cloudflare Account ID not found. Set CLOUDFLARE_ACCOUNT_ID", 0), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST(CloudflareSearchTest, EntriesAreNormalised) {
  // Of the two context windows in "a" the first wins. Vision as a bare true does not count, while
  // function_calling as the string "true" does. A price without an output part gives no pricing,
  // and the "max" mapping is dropped because 5 is not a string.
  auto page = read_cloudflare_search_page(R"({"result":[
    {"name":"a","task":{"name":"Text Generation"},"properties":[
      {"property_id":"context_window","value":"8000"},{"property_id":"context_window","value":"16000"},
      {"property_id":"vision","value":true},{"property_id":"function_calling","value":"true"},
      {"property_id":"price","value":[{"unit":"per M input tokens","price":0.5}]},
      {"property_id":"reasoning_effort","value":{"normalizes_to":{"minimal":"low","max":5}}}]},
    {"name":"b","task":{"name":"Text Generation"},"properties":[{"property_id":"context_window","value":131072}]},
    {"name":"c","task":{"name":"text generation"}},
    {"name":"d"}]})");
  ASSERT_TRUE(page) << page.error().to_string();
  // The second value counts the entries received, here 4, and is what paging needs. Just "a" and
  // "b" are kept: the task name must match by exact case, and "d" has no task.
  ASSERT_EQ(page->second, 4u);
  ASSERT_EQ(page->first.size(), 2u);
  const CloudflareModel& a = page->first[0];
  EXPECT_EQ(a.context_window, 8000u);
  EXPECT_FALSE(a.vision);
  EXPECT_TRUE(a.function_calling);
  EXPECT_FALSE(a.pricing);
  EXPECT_EQ(a.normalizes_to, (std::vector<std::pair<std::string, std::string>>{{"minimal", "low"}}));
  // The window of "b" is a number, not a string, and is left unset. Below, a single entry without
  // a name fails its whole page.
  EXPECT_FALSE(page->first[1].context_window);
  EXPECT_FALSE(read_cloudflare_search_page(R"({"result":[{"task":{"name":"Text Generation"}}]})"));
  EXPECT_FALSE(read_cloudflare_search_page(R"({"result":null})"));
}

TEST(CloudflareOperationsTest, BuiltInTables) {
  CloudflareProvider p;
  EXPECT_EQ(p.max_input_tokens("@cf/zai-org/glm-5.3-flash"), 1310720u);
  EXPECT_EQ(p.max_input_tokens("@cf/meta/llama-3.1-8b-instruct-fp8-fast"), 32000u);
  EXPECT_TRUE(p.supports_vision("@cf/LLaVA-hf/llava-1.5-7b-hf"));
  EXPECT_TRUE(p.supports_caching("@cf/zai-org/glm-5.3"));
  EXPECT_FALSE(p.supports_caching("@cf/openai/gpt-oss-120b"));
  EXPECT_TRUE(p.supports_reasoning_effort("@cf/moonshotai/kimi-k2.6"));
  // One name is the beginning of the other, yet the answers differ, so the shorter name must not
  // decide for the "-flash" model.
  EXPECT_FALSE(p.supports_strict_schema("@cf/zai-org/glm-5.3"));
  EXPECT_TRUE(p.supports_strict_schema("@cf/zai-org/glm-5.3-flash"));
  EXPECT_EQ(p.model_pricing("@cf/meta/llama-3.1-8b-instruct-awq"), (ModelPricing{0.123, 0.266, 0.123, 0.123}));
  // The empty name is refused even with no catalog loaded, when other unknown names are accepted.
  EXPECT_FALSE(p.supports_model(""));
}

}  // namespace
}  // namespace lumolib::llm
