// Each decision provider against the loopback decisions fake: its route,
// body, headers, image rules and cost.
#include <gtest/gtest.h>

#include <cstdlib>

#include "lumolib/evaluation/providers/cloudflare.hpp"
#include "lumolib/evaluation/providers/hosted.hpp"
#include "lumolib/evaluation/providers/openai.hpp"
#include "lumolib/evaluation/providers/reroziva.hpp"
#include "lumolib/evaluation/providers/shared.hpp"
#include "lumolib/evaluation/selection.hpp"
#include "tests/lumolib/evaluation/image_fixtures.hpp"
#include "tests/support/decisions_fake.hpp"

namespace lumolib::evaluation {
namespace {

using namespace std::chrono_literals;
using wendro::testing::DecisionsFake;
using wendro::testing::DecisionsReply;

// Names cleared before and after each ProviderTest test. A test that sets a variable not listed
// here would leave it behind, and a key exported in the developer's shell could change what a test
// expects.
constexpr const char* kVariables[] = {
    "OPENAI_API_KEY",     "OPENAI_EVALUATION_API_URL",  "INCEPTION_API_KEY",     "INCEPTION_EVALUATION_API_URL",
    "STAVRIN_API_KEY",    "STAVRIN_API_URL",            "OLLAMA_API_KEY",        "OLLAMA_EVALUATION_API_URL",
    "OPENROUTER_API_KEY", "OPENROUTER_EVALUATION_API_URL", "REROZIVA_API_KEY",   "REROZIVA_BASE_URL",
    "CLOUDFLARE_API_KEY", "CLOUDFLARE_ACCOUNT_ID",      "CLOUDFLARE_EVALUATION_API_URL",
};

// Clears every provider variable for the test and restores none (each test
// runs in its own process under ctest).
class ProviderTest : public ::testing::Test {
 protected:
  // The refusal tests expect missing_api_key, which holds only if no key is inherited from the
  // environment the test binary was started in.
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  // Clearing again here keeps one test's keys and endpoints out of the next when the binary is run
  // directly and all tests share a process.
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  // The last argument makes setenv overwrite, so a loop can set the same variable anew for each
  // case. setenv copies the text, so a temporary string is fine as the value.
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  // Builds the smallest request the tests share: a string state and one predicate named "done",
  // the name the canned replies answer. The model is kept exactly as passed, so padded or oddly
  // cased names reach the provider unchanged.
  static EvaluationRequest request(std::string model) {
    EvaluationRequest r;
    r.model = std::move(model);
    r.state = Json("the diff");
    r.questions["done"] = EvaluationQuestion::predicate("Is the task done?");
    return r;
  }

  // GoogleTest builds a new fixture for each test, so recorded requests start at index 0 every
  // time and a test can address its own by position.
  DecisionsFake fake_;
};

// Runs one request per row and checks both what was sent and what was read back. Costs come from
// two sources: a price per token, as in 1,000,000 input tokens giving 0.02, or the "cost" member
// of the usage object. A reported 0 stays a cost of 0.0, while a string such as "0.1" or an absent
// member gives no cost.
TEST_F(ProviderTest, HostedMembersRoutesKeysAndCosts) {
  struct Case {
    std::shared_ptr<const EvaluationProvider> provider;
    const char* model;
    // Differs from `model` only where blanks surround the name: " mercury-decide " must go out as
    // "mercury-decide".
    const char* sent_model;
    const char* key_variable;
    const char* url_variable;
    // Some variables hold the full endpoint, which is used as it stands. STAVRIN_API_URL holds a
    // base: trailing slashes are dropped and the route appended, so "/base///" lands on
    // "/base/v1/evaluations" and an empty suffix on "/v1/evaluations".
    std::string url_value;  // relative to the fake
    std::string path;       // where the request lands
    std::string usage;      // the answer's usage object
    std::optional<double> cost;
  };
  const Case cases[] = {
      {std::make_shared<InceptionEvaluationProvider>(), " mercury-decide ", "mercury-decide", "INCEPTION_API_KEY",
       "INCEPTION_EVALUATION_API_URL", "/v1/decisions", "/v1/decisions",
       R"({"input_tokens":1000000,"output_tokens":5})", 0.02},
      {std::make_shared<StavrinEvaluationProvider>(), "any-model", "any-model", "STAVRIN_API_KEY", "STAVRIN_API_URL", "/base///",
       "/base/v1/evaluations", R"({"input_tokens":10,"output_tokens":5,"cost":0})", 0.0},
      {std::make_shared<StavrinEvaluationProvider>(), "any-model", "any-model", "STAVRIN_API_KEY", "STAVRIN_API_URL", "",
       "/v1/evaluations", R"({"input_tokens":10,"output_tokens":5,"cost":"0.1"})", std::nullopt},
      {std::make_shared<OpenRouterEvaluationProvider>(), "liquid/d1.1", "liquid/d1.1", "OPENROUTER_API_KEY",
       "OPENROUTER_EVALUATION_API_URL", "/api/alpha/decisions", "/api/alpha/decisions",
       R"({"input_tokens":10,"output_tokens":5,"cost":0.25})", 0.25},
      {std::make_shared<OpenRouterEvaluationProvider>(), "liquid/d1.1", "liquid/d1.1", "OPENROUTER_API_KEY",
       "OPENROUTER_EVALUATION_API_URL", "/api/alpha/decisions", "/api/alpha/decisions",
       R"({"input_tokens":10,"output_tokens":5})", std::nullopt},
      // Another server than the default endpoint: no price, even for clef.
      {std::make_shared<OllamaEvaluationProvider>(), "clef", "clef", "OLLAMA_API_KEY", "OLLAMA_EVALUATION_API_URL",
       "/v1/systemone", "/v1/systemone", R"({"input_tokens":1000000,"output_tokens":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider->name()) + " " + c.path);
    set(c.key_variable, "key-1");
    set(c.url_variable, fake_.url() + c.url_value);
    // The fake keeps the requests of all earlier rows, so the count taken before the call is the
    // index of this row's request.
    size_t before = fake_.request_count();
    // The usage text is spliced in as raw JSON, which lets a row give "cost" the wrong type or
    // leave it out.
    fake_.push({.body = R"({"model":"m","answers":{"done":{"type":"noul","noul":0.5}},"usage":)" + c.usage + "}"});
    auto response = c.provider->evaluate(request(c.model));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->answers.at("done"), Answer::make_noul(0.5));
    // Both sides are optionals, so an unknown cost and a cost of zero do not compare equal.
    EXPECT_EQ(response->cost, c.cost);
    auto seen = fake_.requests().at(before);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.header("Authorization"), "Bearer key-1");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.json["model"], c.sent_model);
    EXPECT_EQ(seen.json["state"], "the diff");
    EXPECT_EQ(seen.json["questions"]["done"]["type"], "noul");
    // A request without images must leave the member out altogether, not send it empty.
    EXPECT_FALSE(seen.json.contains("assets"));
  }
}

// Each row breaks one or more rules and names the error that must win. No key is set while the
// rows run, so every row expecting another error also shows that the key is looked up after that
// check.
TEST_F(ProviderTest, RefusalsComeInTheirOrderAndBeforeAnythingIsSent) {
  // Providers that take no images must report the box question first. OpenRouter accepts boxes, so
  // the same request gets as far as the blank model there.
  EvaluationRequest with_box = request("");  // also invalid: blank model
  with_box.questions["where"] = EvaluationQuestion::box("Where?");
  // Differs from the served "mercury-decide" only in its capital letter, so it pins a
  // case-sensitive match; the error must quote the name as it was given.
  EvaluationRequest unserved = request("Mercury-decide");
  EvaluationRequest criteria = request("gpt-6-luna");
  criteria.questions["done"] = EvaluationQuestion::predicate("Q", PredicateCriteria{Json("t"), std::nullopt});
  // request() already holds "done", so adding 400 questions makes 401, one above the limit.
  EvaluationRequest too_many = request("gpt-6-luna");
  for (int i = 0; i < 400; ++i) too_many.questions["q" + std::to_string(i)] = EvaluationQuestion::predicate("Q");
  const std::string images_text(kImagesUnsupported);
  struct Case {
    std::shared_ptr<const EvaluationProvider> provider;
    EvaluationRequest request;
    EvaluationError expected;
  };
  const Case cases[] = {
      {std::make_shared<InceptionEvaluationProvider>(), with_box, EvaluationError::invalid_request(images_text)},
      {std::make_shared<StavrinEvaluationProvider>(), with_box, EvaluationError::invalid_request(images_text)},
      {std::make_shared<OllamaEvaluationProvider>(), with_box, EvaluationError::invalid_request(images_text)},
      {std::make_shared<CloudflareEvaluationProvider>(), with_box, EvaluationError::invalid_request(images_text)},
      {std::make_shared<OpenRouterEvaluationProvider>(), with_box,
       EvaluationError::invalid_request("model must not be empty")},
      {std::make_shared<InceptionEvaluationProvider>(), unserved,
       EvaluationError::unsupported_model("inception", "Mercury-decide")},
      {std::make_shared<OpenAiEvaluationProvider>(), request(" gpt-6-luna-mini"),
       EvaluationError::unsupported_model("openai", " gpt-6-luna-mini")},
      {std::make_shared<OpenAiEvaluationProvider>(), criteria,
       EvaluationError::invalid_request("openai predicates take no true/false criteria; question 'done' sets them")},
      {std::make_shared<OpenAiEvaluationProvider>(), too_many,
       EvaluationError::invalid_request("openai accepts at most 400 questions: 401")},
      {std::make_shared<ReroZivaEvaluationProvider>(), request("Jev-latest"),
       EvaluationError::unsupported_model("reroziva", "Jev-latest")},
      {std::make_shared<CloudflareEvaluationProvider>(), request("clef"),
       EvaluationError::unsupported_model("cloudflare", "clef")},
      {std::make_shared<OpenAiEvaluationProvider>(), request("gpt-6-luna"),
       EvaluationError::missing_api_key("OPENAI_API_KEY")},
      {std::make_shared<InceptionEvaluationProvider>(), request("mercury-decide"),
       EvaluationError::missing_api_key("INCEPTION_API_KEY")},
      {std::make_shared<StavrinEvaluationProvider>(), request("m"), EvaluationError::missing_api_key("STAVRIN_API_KEY")},
      {std::make_shared<OpenRouterEvaluationProvider>(), request("m"),
       EvaluationError::missing_api_key("OPENROUTER_API_KEY")},
      {std::make_shared<ReroZivaEvaluationProvider>(), request("jev-latest"),
       EvaluationError::missing_api_key("REROZIVA_API_KEY")},
      {std::make_shared<CloudflareEvaluationProvider>(), request("reroziva/jev"),
       EvaluationError::missing_api_key("CLOUDFLARE_API_KEY")},
  };
  for (const auto& c : cases) {
    auto result = c.provider->evaluate(c.request);
    ASSERT_FALSE(result) << c.provider->name();
    // The whole error is compared, not just its text, so its kind and provider must match as well.
    EXPECT_EQ(result.error(), c.expected) << c.provider->name() << ": " << result.error().debug();
  }
  set("REROZIVA_API_KEY", "   ");
  // A key made only of blanks counts as missing.
  EXPECT_EQ(ReroZivaEvaluationProvider().evaluate(request("jev-latest")).error(),
            EvaluationError::missing_api_key("REROZIVA_API_KEY"));
  EXPECT_EQ(fake_.request_count(), 0u);
}

// Unlike the providers that answer missing_api_key, this one goes ahead without a key. A blank key
// must behave like none and not produce an empty bearer header.
TEST_F(ProviderTest, OllamaWithoutAKeySendsNoAuthorization) {
  set("OLLAMA_EVALUATION_API_URL", fake_.endpoint("/v1/systemone"));
  set("OLLAMA_API_KEY", "  ");
  auto response = OllamaEvaluationProvider().evaluate(request("clef"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_FALSE(fake_.requests().at(0).has_header("Authorization"));
  // "clef" has a list price, but the endpoint is overridden here, so no cost may be claimed.
  EXPECT_FALSE(response->cost);
}

// Covers both the choice of error by status and the search for its message: error.message in a
// JSON body, then "detail", or the plain body text when it is not JSON. A status without a kind of
// its own, such as 529, becomes a general api error that keeps the number.
TEST_F(ProviderTest, StatusesMapToErrorsNamingTheProvider) {
  set("STAVRIN_API_KEY", "k");
  set("STAVRIN_API_URL", fake_.url());
  // The last row is a success status with an unusable payload, which must surface as
  // invalid_response and not as an answer. In the 429 row the retry-after header "7" must arrive
  // as the number 7.
  const std::pair<DecisionsReply, EvaluationError> cases[] = {
      {{.status = 401, .body = R"({"error":{"message":"bad key"}})"}, EvaluationError::authentication("stavrin", "bad key")},
      {{.status = 403, .body = "no"}, EvaluationError::permission("stavrin", "no")},
      {{.status = 422, .body = R"({"detail":"bad"})"}, EvaluationError::invalid_request("stavrin rejected the request: bad")},
      {{.status = 429, .body = "slow", .headers = {{"retry-after", "7"}}}, EvaluationError::rate_limit("stavrin", "slow", 7)},
      {{.status = 529, .body = "overloaded"}, EvaluationError::api("stavrin", 529, "overloaded")},
      {{.status = 200, .body = R"({"answers":{}})"}, EvaluationError::invalid_response("stavrin", "payload is missing model")},
  };
  for (const auto& [reply, expected] : cases) {
    // One reply is queued just before each call, which keeps replies and rows in step.
    fake_.push(reply);
    auto result = StavrinEvaluationProvider().evaluate(request("m"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), expected) << result.error().debug();
  }
}

// The fake holds its reply for 10 s and the stop comes after about 100 ms, so a return within 2 s
// shows that the running transfer was cut off and not waited out.
TEST_F(ProviderTest, CancellationAbortsTheProvidersTransfer) {
  set("OPENROUTER_API_KEY", "k");
  set("OPENROUTER_EVALUATION_API_URL", fake_.endpoint("/d"));
  fake_.push({.delay = 10s});
  // Must be declared before `trigger`, whose thread uses it by reference. Locals are destroyed in
  // reverse order, so the jthread joins before the stop source goes away.
  std::stop_source stop;
  auto r = request("m");
  r.stop = stop.get_token();
  std::jthread trigger([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = OpenRouterEvaluationProvider().evaluate(r);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled());
  EXPECT_EQ(result.error().message(), "evaluation transport error: request cancelled");
  // The bound leaves wide room for a slow machine, yet stays far below the 10 s delay that a
  // transfer ignoring the stop would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// Here images travel inside the JSON body as base64, in contrast to the multipart form used by
// ReroZivaEvaluationProvider.
TEST_F(ProviderTest, OpenRouterSendsImagesInlineAsAssets) {
  set("OPENROUTER_API_KEY", "k");
  set("OPENROUTER_EVALUATION_API_URL", fake_.endpoint("/api/alpha/decisions"));
  auto r = request("liquid/d1.1");
  // The image names stand inside a sentence. That is accepted here, while the OpenAI body builder
  // refuses such a state.
  r.state = Json::array({"see b and a"});
  // Inserted as "b" then "a" on purpose: the body must list them by name whatever the insertion
  // order.
  r.images["b"] = ImageAsset{testing::jpeg(300, 300), ImageFormat::Jpeg};
  r.images["a"] = ImageAsset{testing::png(300, 300), ImageFormat::Png};
  r.questions["where"] = EvaluationQuestion::box("Where is the button?");
  auto response = OpenRouterEvaluationProvider().evaluate(r);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->answers.at("where").kind, Answer::Kind::Box);
  auto seen = fake_.requests().at(0);
  // Checked on the raw text, since looking members up in the parsed JSON would not show their
  // order.
  EXPECT_TRUE(seen.body.starts_with(R"({"assets":{"a":{"data_base64":")")) << seen.body.substr(0, 80);
  EXPECT_EQ(seen.json["assets"]["a"],
            (Json{{"data_base64", base64_encode(testing::png(300, 300))}, {"format", "png"}, {"type", "image"}}));
  // The wire name of the format is "jpg", although the matching media type elsewhere is
  // "image/jpeg".
  EXPECT_EQ(seen.json["assets"]["b"]["format"], "jpg");
}

// One provider serves three requests in turn: with images, with only a box question, and with
// neither. The form appears only for images, but the flag header is needed for a box question too.
TEST_F(ProviderTest, ReroZivaFormsFlagsAndCosts) {
  set("REROZIVA_API_KEY", "rk");
  set("REROZIVA_BASE_URL", fake_.url() + "//");
  ReroZivaEvaluationProvider provider;

  // Images: a multipart form, "request" first, then the images by name order.
  auto r = request(" jev-latest ");
  r.state = Json("compare B with A");
  r.images["B"] = ImageAsset{testing::jpeg(300, 300), ImageFormat::Jpeg};
  r.images["A"] = ImageAsset{testing::png(300, 300), ImageFormat::Png};
  // 1,000,000 input tokens must cost 0.042, so the 99 output tokens add nothing.
  fake_.set_usage(1'000'000, 99);
  auto response = provider.evaluate(r);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_DOUBLE_EQ(*response->cost, 0.042);
  auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/systemone");
  EXPECT_EQ(seen.header("Authorization"), "Bearer rk");
  EXPECT_EQ(seen.header("ReroZiva-Danger-Zone-Images"), "true");
  EXPECT_TRUE(seen.header("Content-Type").starts_with("multipart/form-data; boundary="));
  // One part for the request and one for each of the two images.
  ASSERT_EQ(seen.parts.size(), 3u);
  EXPECT_EQ(seen.parts[0].name, "request");
  EXPECT_EQ(seen.parts[0].content_type, "application/json");
  EXPECT_EQ(seen.parts[0].filename, "");
  // Part numbers follow the sorted image names, so "A" becomes image-0 although "B" was inserted
  // first. The assets object in the request part ties each name to its part, so the two must stay
  // in agreement.
  EXPECT_EQ(seen.parts[1].name, "image-0");
  EXPECT_EQ(seen.parts[1].content_type, "image/png");
  // The form carries the image bytes as they are, without base64.
  EXPECT_EQ(seen.parts[1].content, testing::png(300, 300));
  EXPECT_EQ(seen.parts[2].name, "image-1");
  EXPECT_EQ(seen.parts[2].content_type, "image/jpeg");
  EXPECT_EQ(seen.parts[2].content, testing::jpeg(300, 300));
  // Compares the exact text: members in alphabetical order, the model stripped of its blanks, and
  // assets that point to parts in place of inline data.
  EXPECT_EQ(seen.parts[0].content,
            R"({"assets":{"A":{"format":"png","part":"image-0","type":"image"},)"
            R"("B":{"format":"jpg","part":"image-1","type":"image"}},"model":"jev-latest",)"
            R"("questions":{"done":{"instructions":"Is the task done?","type":"noul"}},"state":"compare B with A"})");

  // A box question alone: flagged, plain JSON.
  auto box = request("jev-latest");
  box.questions["where"] = EvaluationQuestion::box("Where?");
  ASSERT_TRUE(provider.evaluate(box));
  // Index 1, because the multipart request above is still recorded at index 0. The next check uses
  // index 2 for the same reason.
  seen = fake_.requests().at(1);
  EXPECT_EQ(seen.header("ReroZiva-Danger-Zone-Images"), "true");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.json["questions"]["where"]["type"], "box");

  // Neither: no flag.
  ASSERT_TRUE(provider.evaluate(request("jev-1.2")));
  EXPECT_FALSE(fake_.requests().at(2).has_header("ReroZiva-Danger-Zone-Images"));
}

// Two routes share one provider. Names under "@cf/" are called directly, with the model in the
// path, while "reroziva/jev" goes through the gateway, with the model in the body. Each route
// wraps its answer differently, and the failure rows cover both wrappers.
TEST_F(ProviderTest, CloudflareRoutesAndEnvelopes) {
  set("CLOUDFLARE_API_KEY", "ck");
  set("CLOUDFLARE_EVALUATION_API_URL", fake_.endpoint("/client/v4/accounts/acc/ai/run"));
  CloudflareEvaluationProvider provider;
  // The bare answer that both envelopes wrap. Its 2,000,000 input tokens double the price per
  // million, so 0.076 below stands for 0.038 and 0.084 for 0.042; the 3 output tokens add nothing.
  const Json inner = DecisionsFake::common_answer(Json::parse(R"({"model":"x","questions":{"done":{"type":"noul"}}})"),
                                                  2'000'000, 3);

  fake_.push({.body = Json{{"success", true}, {"result", inner}}.dump()});
  // The upper case and the trailing blank must both be normalized before the name becomes part of
  // the path. The body then carries only the last segment, "clef-flash".
  auto direct = provider.evaluate(request("@CF/CLOUDFLARE/CLEF-FLASH "));
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_DOUBLE_EQ(*direct->cost, 0.076);
  auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.path, "/client/v4/accounts/acc/ai/run/@cf/cloudflare/clef-flash");
  EXPECT_EQ(seen.header("Authorization"), "Bearer ck");
  EXPECT_EQ(seen.body, R"({"model":"clef-flash","questions":{"done":{"instructions":"Is the task done?","type":"noul"}},)"
                       R"("state":"the diff"})");

  // The gateway nests one level deeper: the outer result holds a state, and the answer sits in the
  // result beside it.
  fake_.push({.body = Json{{"success", true}, {"result", {{"state", "Completed"}, {"result", inner}}}}.dump()});
  auto gateway = provider.evaluate(request("reroziva/jev"));
  ASSERT_TRUE(gateway) << gateway.error().message();
  EXPECT_DOUBLE_EQ(*gateway->cost, 0.084);
  seen = fake_.requests().at(1);
  EXPECT_EQ(seen.path, "/client/v4/accounts/acc/ai/run");
  // State and questions move under "input" here, with the model next to it, unlike the flat body
  // of the direct route.
  EXPECT_EQ(seen.body, R"({"input":{"questions":{"done":{"instructions":"Is the task done?","type":"noul"}},)"
                       R"("state":"the diff"},"model":"reroziva/jev"})");

  // The first two rows use the direct route, the rest the gateway. "success": false is an api
  // error even under HTTP status 200. The state must be exactly "Completed": lower case is
  // refused, and a number counts as no state at all.
  const std::tuple<const char*, Json, EvaluationError> failures[] = {
      {"@cf/cloudflare/clef", Json{{"success", false}, {"errors", {{{"message", "M"}}}}},
       EvaluationError::api("cloudflare", 200, "M")},
      {"@cf/cloudflare/clef", Json{{"success", true}},
       EvaluationError::invalid_response("cloudflare", "response has no result field")},
      {"reroziva/jev", Json{{"result", {{"state", "completed"}}}},
       EvaluationError::invalid_response("cloudflare", "gateway reported state 'completed' instead of Completed")},
      {"reroziva/jev", Json{{"result", {{"state", 3}}}},
       EvaluationError::invalid_response("cloudflare", "gateway result carries no state")},
      {"reroziva/jev", Json{{"result", {{"state", "Completed"}}}},
       EvaluationError::invalid_response("cloudflare", "gateway result has no inner result")},
  };
  for (const auto& [model, body, expected] : failures) {
    fake_.push({.body = body.dump()});
    auto result = provider.evaluate(request(model));
    ASSERT_FALSE(result) << body.dump();
    EXPECT_EQ(result.error(), expected) << result.error().debug();
  }
}

// With no endpoint override set, the address depends on the account identifier, so it is checked
// here; the routing test above sets the override and needs no account.
TEST_F(ProviderTest, CloudflareAccountIdentifier) {
  set("CLOUDFLARE_API_KEY", "ck");
  CloudflareEvaluationProvider provider;
  EXPECT_EQ(provider.evaluate(request("reroziva/jev")).error(), EvaluationError::missing_api_key("CLOUDFLARE_ACCOUNT_ID"));
  // A dot, an underscore and blanks at either end are all refused. The blanks are not trimmed away
  // as they are for model names.
  for (const char* bad : {"acc.1", "acc_1", " acc1", "acc1 "}) {
    set("CLOUDFLARE_ACCOUNT_ID", bad);
    EXPECT_EQ(provider.evaluate(request("reroziva/jev")).error(),
              EvaluationError::invalid_request("CLOUDFLARE_ACCOUNT_ID must be an account identifier"))
        << bad;
  }
  EXPECT_EQ(provider.model_price("@cf/cloudflare/clef-omni"), (PricePair{0.15, 0.0}));
  // A longer name that merely starts with a priced one must get no price.
  EXPECT_FALSE(provider.model_price("@cf/cloudflare/clef-omni-2"));
}

// ---- OpenAI ----

TEST(OpenAiBodyTest, InputFromState) {
  EvaluationRequest r;
  r.model = " gpt-6-luna ";
  r.questions["q"] = EvaluationQuestion::predicate("Done?");
  const std::string png = testing::png(300, 300);
  struct Case {
    Json state;
    std::map<std::string, ImageAsset> images;
    std::string input;  // the "input" member, as JSON text
  };
  const std::string data_url = "data:image/png;base64," + base64_encode(png);
  // The last row labels PNG bytes as Jpeg and expects "data:image/jpeg", so the media type comes
  // from the declared format and not from the bytes. The empty array must still give a message,
  // with empty content.
  const Case cases[] = {
      {Json("plain text"), {}, R"("plain text")"},
      {Json{{"k", 1}}, {}, R"([{"content":[{"data":{"k":1},"type":"input_json"}],"role":"user","type":"message"}])"},
      {Json::array(), {}, R"([{"content":[],"role":"user","type":"message"}])"},
      {Json::array({"a sentence", "shot"}),
       {{"shot", ImageAsset{png, ImageFormat::Png}}},
       R"([{"content":[{"text":"a sentence","type":"input_text"},{"image_url":")" + data_url +
           R"(","type":"input_image"}],"role":"user","type":"message"}])"},
      {Json("shot"), {{"shot", ImageAsset{png, ImageFormat::Jpeg}}},
       R"([{"content":[{"image_url":"data:image/jpeg;base64,)" + base64_encode(png) +
           R"(","type":"input_image"}],"role":"user","type":"message"}])"},
  };
  for (const auto& c : cases) {
    // The request is reused, so state and images are both replaced each time; an image left from
    // the previous row would change the result.
    r.state = c.state;
    r.images = c.images;
    auto body = build_openai_decisions_body(r);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ((*body)["input"].dump(), c.input);
    EXPECT_EQ((*body)["model"], "gpt-6-luna");
  }
}

// Checks the JSON of each question kind, then the refusals. Several refused questions break two
// rules at once to fix which one is reported.
TEST(OpenAiBodyTest, QuestionsAndRefusals) {
  // Gives the JSON text on success and the error text on failure, so both outcomes can be compared
  // as plain strings.
  auto one = [](EvaluationQuestion q) {
    auto object = openai_question_object("q", q);
    return object ? object->dump() : object.error().text;
  };
  // Options come out sorted by name, "maybe" before "no", and an option without a description
  // omits that member.
  EXPECT_EQ(one(EvaluationQuestion::choice("Which?", {{"no", std::nullopt}, {"maybe", Json("perhaps")}})),
            R"({"choices":[{"description":"perhaps","value":"maybe"},{"value":"no"}],"instructions":"Which?",)"
            R"("name":"q","type":"choice"})");
  // Levels keep the order given, since their position carries the scale; sorting would put "high"
  // before "low".
  EXPECT_EQ(one(EvaluationQuestion::score("Rate", {Json("low"), Json("high")})),
            R"({"instructions":"Rate","levels":[{"label":"low"},{"label":"high"}],"name":"q","type":"score"})");
  EXPECT_EQ(one(EvaluationQuestion::predicate("Done?")), R"({"instructions":"Done?","name":"q","type":"predicate"})");
  EXPECT_EQ(one(EvaluationQuestion::box("Where?")), "openai does not support box questions");
  // Criteria count as set even when both sides are empty. The instructions are also a number here,
  // so the criteria must be checked first; the next check drops them and gets the complaint about
  // instructions.
  EXPECT_EQ(one(EvaluationQuestion::predicate(3, PredicateCriteria{})),
            "openai predicates take no true/false criteria; question 'q' sets them");
  EXPECT_EQ(one(EvaluationQuestion::predicate(3)), "question 'q' needs string instructions");
  EXPECT_EQ(one(EvaluationQuestion::choice("?", {{"a", Json(1)}, {"b", std::nullopt}})),
            "choice question 'q' option 'a' needs a string description");
  EXPECT_EQ(one(EvaluationQuestion::score("?", {Json("a"), Json(2)})), "score question 'q' needs string levels");
  std::map<std::string, std::optional<Json>> options;
  // 255 options is the largest accepted count, and adding "x" makes 256. The refused question also
  // has numeric instructions, so the count must be checked before them.
  for (int i = 0; i < 255; ++i) options[std::to_string(i)] = std::nullopt;
  EXPECT_TRUE(openai_question_object("q", EvaluationQuestion::choice("?", options)));
  options["x"] = std::nullopt;
  EXPECT_EQ(one(EvaluationQuestion::choice(Json(1), options)), "choice question 'q' has 256 options; openai accepts at most 255");
  // Ten levels is the largest accepted count; the eleventh, pushed below, is refused.
  std::vector<Json> levels(10, Json("l"));
  EXPECT_TRUE(openai_question_object("q", EvaluationQuestion::score("?", levels)));
  levels.push_back(Json("l"));
  EXPECT_EQ(one(EvaluationQuestion::score("?", levels)), "score question 'q' has 11 levels; openai accepts at most 10");
}

TEST(OpenAiBodyTest, ImagesMustBeTopLevelStateItems) {
  EvaluationRequest r;
  r.model = "gpt-6-luna";
  r.questions["q"] = EvaluationQuestion::predicate("Done?");
  r.images["a"] = ImageAsset{testing::png(300, 300), ImageFormat::Png};
  r.images["b"] = ImageAsset{testing::png(300, 300), ImageFormat::Png};
  // The array places "a" twice but never "b". The sentence is not equal to an image name, and the
  // object holds its name one level down, so neither of those places any image.
  for (Json state : {Json::array({"a", "a"}), Json("see a and b"), Json{{"k", "a"}}}) {
    r.state = state;
    auto body = build_openai_decisions_body(r);
    ASSERT_FALSE(body);
    // Images are checked in name order and the first one not placed is reported: "b" for the
    // array, "a" for the other two states.
    EXPECT_EQ(body.error().text,
              std::string("openai reads images only as top-level state items; asset '") +
                  (state.is_array() ? "b" : "a") + "' is referenced elsewhere");
  }
}

// Records may come as objects or as positional arrays, even mixed within one list, and unknown
// members such as "id" and "extra" are ignored. Boolean and numeric values become text keys, so
// true turns into "true" and level 10 into "10".
TEST(OpenAiAnswerTest, ReadsTheDecisionsShape) {
  auto body = Json::parse(R"({
    "model": "gpt-6-luna-2026", "id": "ignored",
    "answers": [
      {"name": "p", "type": "predicate", "probability": 0.8, "extra": 1},
      {"name": "c", "type": "choice", "choice": true,
       "probabilities": [{"value": true, "probability": 0.7}, [false, 0.3]], "confidence": 0.6},
      {"name": "s", "type": "score", "score": 2,
       "probabilities": [{"value": 1, "label": "one", "probability": 0.1}, [10, "ten", 0.2],
                         {"value": 2, "label": "two", "probability": 0.7}], "confidence": 0.9},
      {"name": "r", "type": "refusal"}
    ],
    "usage": {"input_tokens": 1000000, "output_tokens": 50,
              "input_tokens_details": {"cached_tokens": 200000, "cache_write_tokens": 100000}}})");
  auto response = read_openai_decisions_answer(body);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->model, "gpt-6-luna-2026");
  EXPECT_EQ(response->answers.at("p"), Answer::make_noul(0.8));
  EXPECT_EQ(response->answers.at("c"), Answer::make_choice("true", {{"false", 0.3}, {"true", 0.7}}, 0.6));
  EXPECT_EQ(response->answers.at("s"),
            Answer::make_score(2, Json{{"1", "one"}, {"10", "ten"}, {"2", "two"}}, {{"1", 0.1}, {"10", 0.2}, {"2", 0.7}},
                               0.9));
  EXPECT_EQ(response->answers.at("r"), Answer::refusal());
  // Of the 1,000,000 input tokens, 200,000 are cached at 0.01 per million (0.002), 100,000 are
  // cache writes at 0.125 (0.0125) and the other 700,000 cost 0.1 (0.07), 0.0845 in all. Output
  // tokens add nothing.
  EXPECT_NEAR(*response->cost, 0.0845, 1e-12);

  // In the third row, 300,000 cached and 800,000 written tokens exceed the 1,000,000 total. The
  // remainder of -100,000 must count as zero, leaving 0.003 for the cached and 0.1 for the written
  // tokens. Absent or null details mean that all input is charged at the plain rate.
  const std::pair<const char*, double> costs[] = {
      {R"({"input_tokens": 1000000, "output_tokens": 9})", 0.1},
      {R"({"input_tokens": 1000000, "output_tokens": 9, "input_tokens_details": null})", 0.1},
      {R"([1000000, 9, [300000, 800000]])", 0.003 + 0.1},
      {R"([1000000, 9, null])", 0.1},
  };
  for (const auto& [usage, cost] : costs) {
    auto r = read_openai_decisions_answer(
        Json::parse(std::string(R"({"model":"m","answers":[],"usage":)") + usage + "}"));
    ASSERT_TRUE(r) << usage << ": " << r.error().message();
    EXPECT_NEAR(*r->cost, cost, 1e-12) << usage;
  }
}

// An object may omit input_tokens_details, but a positional usage must have all three elements,
// with null in the last place if there are no details. A repeated answer name is refused, so
// neither answer silently replaces the other.
TEST(OpenAiAnswerTest, RefusesOtherShapesAndDuplicates) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"model":"m","answers":[]})", "response did not match the Decisions shape: missing field `usage`"},
      {R"({"model":"m","answers":[{"name":"a","type":"box"}],"usage":[1,1,null]})",
       "response did not match the Decisions shape: unknown variant `box`, expected one of `predicate`, `choice`, "
       "`score`, `refusal`"},
      {R"({"model":"m","answers":[{"name":"a","type":"choice","choice":3,"probabilities":[],"confidence":1}],"usage":[1,1,null]})",
       "response did not match the Decisions shape: data did not match any variant of untagged enum WireChoiceValue"},
      {R"({"model":"m","answers":[],"usage":[1,1]})",
       "response did not match the Decisions shape: invalid length 2, expected struct WireUsage with 3 elements"},
      {R"({"model":"m","answers":[],"usage":[1,1,[1,2,3]]})",
       "response did not match the Decisions shape: invalid length 3, expected struct WireInputDetails with 2 elements"},
      {R"({"model":"m","answers":[{"name":"a","type":"refusal"},{"name":"a","type":"refusal"}],"usage":[1,1,null]})",
       "duplicate answer 'a'"},
  };
  for (const auto& [body, message] : cases) {
    auto r = read_openai_decisions_answer(Json::parse(body));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), EvaluationError::invalid_response("openai", message)) << body;
  }
}

// The endpoint is used exactly as set, so its trailing slash must survive, unlike in the providers
// that take a base address.
TEST_F(ProviderTest, OpenAiRouteAndPrice) {
  set("OPENAI_API_KEY", "ok");
  set("OPENAI_EVALUATION_API_URL", fake_.endpoint("/v1/decisions/"));
  fake_.push({.body = R"({"model":"gpt-6-luna","answers":[{"name":"done","type":"predicate","probability":1}],)"
                      R"("usage":{"input_tokens":10,"output_tokens":2}})"});
  OpenAiEvaluationProvider provider;
  auto response = provider.evaluate(request("gpt-6-luna"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->answers.at("done"), Answer::make_noul(1));
  // Ten input tokens at 0.1 per million; the two output tokens are free.
  EXPECT_DOUBLE_EQ(*response->cost, 10 * 0.1 / 1e6);
  auto seen = fake_.requests().at(0);
  EXPECT_EQ(seen.path, "/v1/decisions/");
  EXPECT_EQ(seen.header("Authorization"), "Bearer ok");
  // Questions go out as an array whose entries carry their own "name", not as an object keyed by
  // name as the other providers send them.
  EXPECT_EQ(seen.body,
            R"({"input":"the diff","model":"gpt-6-luna","questions":[{"instructions":"Is the task done?","name":"done",)"
            R"("type":"predicate"}]})");
  // Surrounding blanks are ignored, but case, suffixes and a vendor prefix are not. The price
  // lookup must refuse the same names as the support check.
  EXPECT_TRUE(provider.supports_model(" gpt-6-luna "));
  for (const char* other : {"GPT-6-Luna", "gpt-6-luna-decisions", "openai/gpt-6-luna"}) {
    EXPECT_FALSE(provider.supports_model(other));
    EXPECT_FALSE(provider.model_price(other));
  }
}

// Matching differs by provider: OpenRouter prices ignore case but need the full name, while
// ReroZivaEvaluationProvider accepts names starting with "jev-", even the bare prefix, but not
// "jev".
TEST(ModelTablesTest, ServedModelsAndPrices) {
  EXPECT_EQ(OpenRouterEvaluationProvider().model_price("PERPLEXITY/PPLX-DECIDER-V1.2"), (PricePair{0.02, 0}));
  EXPECT_FALSE(OpenRouterEvaluationProvider().model_price("perplexity/pplx-decider-v1.2-beta"));
  EXPECT_EQ(OllamaEvaluationProvider().model_price(" clef "), (PricePair{0.24, 0}));
  EXPECT_FALSE(StavrinEvaluationProvider().model_price("clef"));
  EXPECT_FALSE(StavrinEvaluationProvider().supports_model("  "));
  EXPECT_TRUE(ReroZivaEvaluationProvider().supports_model("jev-"));
  EXPECT_FALSE(ReroZivaEvaluationProvider().supports_model("jev"));
  auto chosen = create_evaluation_provider("Cloudflare: reroziva/jev");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->provider->name(), "cloudflare");
  // Case and the blank after the colon do not matter, and both spellings must yield the very same
  // provider object, since this compares pointers.
  EXPECT_EQ(chosen->provider, create_evaluation_provider("cloudflare:reroziva/jev")->provider);
}

}  // namespace
}  // namespace lumolib::evaluation
