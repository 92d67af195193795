/*
 * Pins down how the remote embedding providers talk HTTP: the exact request per vendor, the checks
 * on the answer, token counts and costs, and the errors for missing keys, plain http and unknown
 * models. Most tests set the vendor's variables, build a provider aimed at an EmbeddingFake, queue
 * replies where the default answer will not do, embed, and compare the result with the requests
 * the fake recorded. The variables are process-wide, so the fixture clears them around each test.
 * A vendor that needs a key can be built without one; the lack shows when texts are embedded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/remote.hpp"
#include "lumolib/llm/error.hpp"
#include "tests/support/embedding_fake.hpp"

namespace lumolib::embedding {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wendro::testing::EmbedDialect;
using wendro::testing::EmbeddingFake;
using wendro::testing::EmbedReply;

// A provider that starts reading another variable needs an entry here, or a value from the shell
// or an earlier test leaks into these cases.
constexpr const char* kKeyVariables[] = {"OPENAI_API_KEY",      "OPENROUTER_API_KEY", "JINA_API_KEY",
                                         "GOOGLE_API_KEY",      "VOYAGE_API_KEY",     "LOCAL_EMBED_API_URL",
                                         "LOCAL_EMBED_API_KEY", "STAVRIN_API_URL",    "STAVRIN_API_KEY"};

// Every test starts with none of the vendors' variables set.
class RemoteProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kKeyVariables) ::unsetenv(name);
  }
  // Also runs after a failed ASSERT, so tests of other fixtures in the same process do not inherit
  // keys or addresses.
  void TearDown() override { SetUp(); }
  // Aims a provider at the fake's root, to which the provider adds its own path. The 1 ms backoff
  // base keeps a retried request from slowing the tests.
  static RemoteOptions at(const EmbeddingFake& fake) {
    RemoteOptions options;
    options.base_url = fake.url();
    options.limits.backoff_base = 1ms;
    return options;
  }
};

// The instruction that some vendors get in front of each query text. Being a std::string, it can
// be joined by + with the raw literals in the expected bodies.
const std::string kQuery(kQueryInstruction);

// ---- the wire: request line, headers and body per vendor ----

TEST_F(RemoteProviders, EachVendorSendsItsWireForm) {
  // One row holds a vendor's setup and the requests it must cause. The loop below embeds the same
  // two texts, "a" and "b", as a query for each row, so differences between rows are differences
  // between vendors.
  struct Case {
    const char* vendor;
    EmbedDialect dialect;
    // Length of the fake's vectors. Table models of OpenAI, Jina and Voyage accept 3 components
    // here although their real vectors are longer; Google's length is checked, so its row needs
    // the full 3072.
    std::size_t dimension;
    // Runs before `make` and takes the fake, because some variables hold its address.
    std::function<void(const EmbeddingFake&)> environment;
    // A function rather than a ready provider, since the fake's address exists only once the loop
    // has started it.
    std::function<std::unique_ptr<EmbeddingProvider>(const EmbeddingFake&)> make;
    std::vector<std::string> targets;  // one per request, path and query
    // nullopt means the header must be absent, which is not the same as empty.
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
    // Must be as long as `targets` and in the same order: the loop checks the request count
    // against `targets` and then uses one index for both lists.
    std::vector<std::string> bodies;
  };
  auto opts = [](const EmbeddingFake& fake) { return at(fake); };
  // The query type travels in three ways: as an instruction before each text (OpenAI, OpenRouter,
  // Jina, local, Google), as the input_type member (Voyage), or not at all (gateway). Addresses
  // differ too. LOCAL_EMBED_API_URL is used whole, so "/embed/here" stays as it is, while without
  // it base_url gains /v1/embeddings. The gateway's variable is a base whose trailing "//" is
  // dropped before the path is added.
  Case cases[] = {
      {"openai", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake&) { ::setenv("OPENAI_API_KEY", "sk-o", 1); },
       [&](const EmbeddingFake& f) { return std::move(*OpenAiEmbeddingProvider::create("text-embedding-3-small", opts(f))); },
       {"/v1/embeddings"},
       {{"Authorization", "Bearer sk-o"}, {"Content-Type", "application/json"}},
       {R"({"encoding_format":"float","input":[")" + kQuery + R"(a",")" + kQuery + R"(b"],"model":"text-embedding-3-small"})"}},
      {"openrouter", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake&) { ::setenv("OPENROUTER_API_KEY", "sk-r", 1); },
       [&](const EmbeddingFake& f) { return std::make_unique<OpenRouterEmbeddingProvider>("org/model", 3, opts(f)); },
       {"/api/v1/embeddings"},
       {{"Authorization", "Bearer sk-r"}, {"Content-Type", "application/json"}},
       {R"({"encoding_format":"float","input":[")" + kQuery + R"(a",")" + kQuery + R"(b"],"model":"org/model"})"}},
      {"jina", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake&) { ::setenv("JINA_API_KEY", "jk", 1); },
       [&](const EmbeddingFake& f) { return std::move(*JinaEmbeddingProvider::create("jina-embeddings-v3", opts(f))); },
       {"/v1/embeddings"},
       {{"Authorization", "Bearer jk"}, {"Content-Type", "application/json"}},
       {R"({"input":[")" + kQuery + R"(a",")" + kQuery + R"(b"],"model":"jina-embeddings-v3"})"}},
      {"local, address used as it stands", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake& f) { ::setenv("LOCAL_EMBED_API_URL", (f.url() + "/embed/here").c_str(), 1); },
       [&](const EmbeddingFake& f) { return std::make_unique<LocalEmbeddingProvider>("nomic", 3, opts(f)); },
       {"/embed/here"},
       {{"Authorization", std::nullopt}, {"Content-Type", "application/json"}},
       {R"({"input":[")" + kQuery + R"(a",")" + kQuery + R"(b"],"model":"nomic"})"}},
      {"local with a key", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake&) { ::setenv("LOCAL_EMBED_API_KEY", "lk", 1); },
       [&](const EmbeddingFake& f) { return std::make_unique<LocalEmbeddingProvider>("nomic", 3, opts(f)); },
       {"/v1/embeddings"},
       {{"Authorization", "Bearer lk"}},
       {R"({"input":[")" + kQuery + R"(a",")" + kQuery + R"(b"],"model":"nomic"})"}},
      {"gateway ignores the input type", EmbedDialect::Gateway, 3,
       [](const EmbeddingFake& f) { ::setenv("STAVRIN_API_URL", (f.url() + "//").c_str(), 1); },
       [&](const EmbeddingFake& f) { return std::make_unique<StavrinEmbeddingProvider>("auto", 3, opts(f)); },
       {"/v1/embeddings"},
       {{"Authorization", std::nullopt}, {"Content-Type", "application/json"}},
       {R"({"input":["a","b"],"model":"auto"})"}},
      {"google, one request per text, key in a header", EmbedDialect::Google, 3072,
       [](const EmbeddingFake&) { ::setenv("GOOGLE_API_KEY", "gk", 1); },
       [&](const EmbeddingFake& f) { return std::move(*GoogleEmbeddingProvider::create("gemini-embedding-001", opts(f))); },
       {"/v1beta/models/gemini-embedding-001:embedContent", "/v1beta/models/gemini-embedding-001:embedContent"},
       {{"x-goog-api-key", "gk"}, {"Authorization", std::nullopt}, {"Content-Type", "application/json"}},
       {R"({"content":{"parts":[{"text":")" + kQuery + R"(a"}]}})",
        R"({"content":{"parts":[{"text":")" + kQuery + R"(b"}]}})"}},
      {"voyage sends the input type as a member", EmbedDialect::OpenAi, 3,
       [](const EmbeddingFake&) { ::setenv("VOYAGE_API_KEY", "vk", 1); },
       [&](const EmbeddingFake& f) { return std::move(*VoyageEmbeddingProvider::create("voyage-code-3", opts(f))); },
       {"/v1/embeddings"},
       {{"Authorization", "Bearer vk"}, {"Content-Type", "application/json"}},
       {R"({"input":["a","b"],"input_type":"query","model":"voyage-code-3"})"}},
  };
  for (auto& c : cases) {
    // Drops the previous row's variables. Otherwise the LOCAL_EMBED_API_URL of the first local row
    // would still decide the address in "local with a key", and its path would be wrong.
    SetUp();
    EmbeddingFake fake(c.dialect, c.dimension);
    c.environment(fake);
    auto provider = c.make(fake);
    auto result = provider->embed_texts({"a", "b"}, EmbeddingInputType::Query);
    ASSERT_TRUE(result) << c.vendor << ": " << result.error().to_string();
    auto requests = fake.requests();
    // Two requests for Google, one for the others. Fatal, because the loop indexes the expected
    // lists by request number.
    ASSERT_EQ(requests.size(), c.targets.size()) << c.vendor;
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "POST") << c.vendor;
      EXPECT_EQ(requests[i].target, c.targets[i]) << c.vendor;
      EXPECT_EQ(requests[i].body, c.bodies[i]) << c.vendor;
      for (const auto& [name, value] : c.headers) EXPECT_EQ(requests[i].header(name), value) << c.vendor << " " << name;
    }
    // One vector per text, in order: the fake's vector of each text as it was sent.
    ASSERT_EQ(result->embeddings.size(), 2u) << c.vendor;
    // Google carries the second text in a request of its own; for the others it is the second
    // element of the one input array.
    std::string sent = c.dialect == EmbedDialect::Google ? requests[1].json["content"]["parts"][0]["text"].get<std::string>()
                                                         : requests[0].json["input"][1].get<std::string>();
    // The fake derives each vector from the text it received, so the comparison uses the text as
    // sent, instruction included. Swapped vectors would fail here.
    EXPECT_EQ(result->embeddings[1], EmbeddingFake::vector_for(sent, c.dimension)) << c.vendor;
    EXPECT_EQ(result->embeddings[0].size(), c.dimension) << c.vendor;
  }
}

// OpenAI and Voyage pass an empty input array on to the vendor, whereas the local server, the
// gateway and Google answer at once with no vectors and 0 tokens.
TEST_F(RemoteProviders, AnEmptyListIsSentOnlyWhereTheVendorExpectsIt) {
  EmbeddingFake fake;
  ::setenv("OPENAI_API_KEY", "k", 1);
  ::setenv("VOYAGE_API_KEY", "k", 1);
  ::setenv("GOOGLE_API_KEY", "k", 1);
  ::setenv("LOCAL_EMBED_API_URL", (fake.url() + "/v1/embeddings").c_str(), 1);
  ::setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  auto openai = *OpenAiEmbeddingProvider::create("text-embedding-3-large", at(fake));
  auto sent = openai->embed_texts({}, EmbeddingInputType::None);
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(fake.requests().back().body, R"({"encoding_format":"float","input":[],"model":"text-embedding-3-large"})");
  auto voyage = *VoyageEmbeddingProvider::create("voyage-4", at(fake));
  ASSERT_TRUE(voyage->embed_texts({}, EmbeddingInputType::Document));
  EXPECT_EQ(fake.requests().back().body, R"({"input":[],"input_type":"document","model":"voyage-4"})");
  // Taken after the two requests above, so that the later comparison counts just the providers
  // that should stay quiet.
  const auto before = fake.request_count();
  std::vector<std::unique_ptr<EmbeddingProvider>> quiet_ones;
  quiet_ones.push_back(std::make_unique<LocalEmbeddingProvider>("m", 3, at(fake)));
  quiet_ones.push_back(std::make_unique<StavrinEmbeddingProvider>("m", 3, at(fake)));
  quiet_ones.push_back(std::move(*GoogleEmbeddingProvider::create("gemini-embedding-2", at(fake))));
  for (const auto& quiet : quiet_ones) {
    auto none = quiet->embed_texts({}, EmbeddingInputType::Query);
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_TRUE(none->embeddings.empty());
    EXPECT_EQ(none->tokens, 0u);
  }
  EXPECT_EQ(fake.request_count(), before);
  // Google still needs its key for an empty list.
  ::unsetenv("GOOGLE_API_KEY");
  auto google = *GoogleEmbeddingProvider::create("gemini-embedding-2", at(fake));
  // The key is looked up before the shortcut for an empty list, so the same call that succeeded in
  // the loop fails once the variable is gone.
  auto refused = google->embed_texts({}, EmbeddingInputType::None);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "GOOGLE_API_KEY environment variable not set");
}

// For one text the gateway changes shape in both directions: "input" is a plain string, and the
// answer is a flat array of numbers instead of an array of arrays.
TEST_F(RemoteProviders, ASingleTextGoesBareAndAloneForTheGateway) {
  EmbeddingFake fake(EmbedDialect::Gateway);
  ::setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  ::setenv("STAVRIN_API_KEY", "gw", 1);
  fake.then(EmbedReply::with(200, "[1, 2.5, -3]"));
  StavrinEmbeddingProvider gateway("auto", 3, at(fake));
  auto one = gateway.embed_text("hello");
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->embedding, (std::vector<float>{1.0f, 2.5f, -3.0f}));
  // The gateway's bare array has no room for usage, so the token count is the local estimate.
  EXPECT_EQ(one->tokens, count_embedding_tokens("hello"));
  auto request = fake.requests().at(0);
  EXPECT_EQ(request.body, R"({"input":"hello","model":"auto"})");
  EXPECT_EQ(request.header("Authorization"), "Bearer gw");

  // embed_text of the other vendors sends the text without an instruction.
  EmbeddingFake plain;
  ::setenv("OPENAI_API_KEY", "k", 1);
  auto openai = *OpenAiEmbeddingProvider::create("text-embedding-3-small", at(plain));
  ASSERT_TRUE(openai->embed_text("hello"));
  // Here a single text still goes out as a list of one.
  EXPECT_EQ(plain.requests().at(0).json["input"], json::array({"hello"}));
}

// ---- what comes back ----

TEST_F(RemoteProviders, TheLocalServerIsReadByIndexAndMustPlaceEveryInput) {
  // Vectors are placed by their `index` member, not by their position in the answer. For n inputs
  // the answer must have n entries, each index below n and none used twice; together these rules
  // leave no input without a vector.
  EmbeddingFake fake;
  ::setenv("LOCAL_EMBED_API_URL", (fake.url() + "/v1/embeddings").c_str(), 1);
  // With dimension 1, the single component can name the slot its vector belongs in.
  LocalEmbeddingProvider local("m", 1, at(fake));
  // Arrives in the order 2, 0, 1 and must come back as 0, 1, 2.
  fake.then(EmbedReply::with(
      200, R"({"data":[{"embedding":[2],"index":2},{"embedding":[0],"index":0},{"embedding":[1],"index":1}]})"));
  auto ordered = local.embed_texts({"x", "y", "z"}, EmbeddingInputType::None);
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  EXPECT_EQ(ordered->embeddings, (std::vector<std::vector<float>>{{0}, {1}, {2}}));
  EXPECT_EQ(ordered->tokens, total_embedding_tokens({"x", "y", "z"}));  // the estimate, usage is never read
  // With no LOCAL_EMBED_API_KEY set, the header is left out and the request still goes through:
  // this key is optional.
  EXPECT_FALSE(fake.requests().at(0).header("Authorization"));

  // Indexes count from 0, so 3 is the first one outside 3 inputs. Several rows hold a single entry
  // for three inputs and still expect a parse message, which shows that the whole answer is parsed
  // before its entries are counted. An index of -1 already fails in parsing, not in the range
  // check.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"data":[{"embedding":[0],"index":0},{"embedding":[1],"index":1}]})", "local returned 2 embeddings for 3 inputs"},
      {R"({"data":[{"embedding":[0],"index":0},{"embedding":[1],"index":1},{"embedding":[2],"index":3}]})",
       "local embedding 2 has index 3, outside the 3 inputs"},
      {R"({"data":[{"embedding":[0],"index":0},{"embedding":[1],"index":0},{"embedding":[2],"index":1}]})",
       "local embedding 1 repeats index 0"},
      {R"({"data":[{"embedding":[0]}]})", "Failed to parse local embedding response: missing field `index`"},
      {R"({"vectors":[]})", "Failed to parse local embedding response: missing field `data`"},
      {R"({"data":[{"embedding":[0],"index":-1}]})", "Failed to parse local embedding response: "},
      {R"({"data":[{"embedding":["a"],"index":0}]})", "Failed to parse local embedding response: "},
  };
  for (const auto& c : cases) {
    fake.then(EmbedReply::with(200, c.body));
    auto bad = local.embed_texts({"x", "y", "z"}, EmbeddingInputType::None);
    ASSERT_FALSE(bad) << c.body;
    // Compared by prefix, because some parse messages end in further detail that the rows leave
    // open.
    EXPECT_THAT(bad.error().to_string(), ::testing::StartsWith(c.message)) << c.body;
  }
}

TEST_F(RemoteProviders, TheGatewayMustAnswerOneVectorPerText) {
  // The gateway's arrays carry no index, so vectors match texts by position and a wrong count has
  // to be an error: nothing in the answer tells which text was left out.
  EmbeddingFake fake(EmbedDialect::Gateway);
  ::setenv("STAVRIN_API_URL", fake.url().c_str(), 1);
  StavrinEmbeddingProvider gateway("auto", 2, at(fake));
  struct Case {
    // Selects embed_text, which reads a flat array, or embed_texts, which reads an array of
    // arrays.
    bool single;
    const char* body;
    const char* message;
  } cases[] = {
      {false, "[[1,2],[3,4]]", "stavrin returned 2 embeddings for 3 inputs"},
      {false, R"({"data":[]})", "Expected a JSON array for batch embedding response"},
      {false, "[[1,2],5,[3]]", "Expected inner array in batch embedding response"},
      {false, R"([[1,"2"],[1],[1]])", "Embedding value is not a number"},
      {true, R"({"embedding":[1]})", "Expected a JSON array for single embedding response"},
      {true, "[1,null]", "Embedding value is not a number"},
      {true, "[]", "stavrin embedding 0 is empty"},
  };
  // Values of the wrong type are refused, not converted: "2" and null do not become numbers. The
  // object with a "data" member, which the local server's reader accepts, is refused here as well.
  for (const auto& c : cases) {
    fake.then(EmbedReply::with(200, c.body));
    if (c.single) {
      auto one = gateway.embed_text("a");
      ASSERT_FALSE(one) << c.body;
      EXPECT_EQ(one.error().to_string(), c.message) << c.body;
    } else {
      auto batch = gateway.embed_texts({"a", "b", "c"}, EmbeddingInputType::None);
      ASSERT_FALSE(batch) << c.body;
      EXPECT_EQ(batch.error().to_string(), c.message) << c.body;
    }
  }
}

// Google answers one text per request, so a problem in any answer has to fail the whole batch, and
// the message has to say which text it belonged to.
TEST_F(RemoteProviders, GoogleRefusesAnythingButOneFullVectorOfNumbers) {
  EmbeddingFake fake(EmbedDialect::Google, 3072);
  ::setenv("GOOGLE_API_KEY", "gk", 1);
  auto google = *GoogleEmbeddingProvider::create("gemini-embedding-2", at(fake));
  std::vector<double> values(3072, 0.5);
  // A vector of the right length in which component 7 alone is text. The length check has nothing
  // to object to, so the type check must catch it.
  json with_text = {{"embedding", {{"values", values}}}};
  with_text["embedding"]["values"][7] = "x";
  struct Case {
    std::string body;
    const char* message;
  } cases[] = {
      {with_text.dump(), "google embedding 1 has a non-numeric component"},
      {R"({"embedding":{"values":[1,2,3]}})", "google embedding 1 has 3 components; the model's vectors have 3072"},
      {R"({"embedding":{"vals":[]}})", "Failed to get embedding values"},
      {R"({"values":[]})", "Failed to get embedding values"},
  };
  for (const auto& c : cases) {
    // The bad answer therefore lands on the second text, which the messages call embedding 1,
    // counting from 0.
    fake.then(EmbedReply{});  // the first text is answered in full
    fake.then(EmbedReply::with(200, c.body));
    // Measured afresh in each round, because one fake serves all the rows and its count keeps
    // growing.
    const auto before = fake.request_count();
    auto bad = google->embed_texts({"one", "two", "three"}, EmbeddingInputType::None);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), c.message);
    EXPECT_EQ(fake.request_count(), before + 2);  // the third text is never sent
  }
  // The key never rides in the address.
  for (const auto& request : fake.requests()) EXPECT_EQ(request.target.find('?'), std::string::npos);
}

// A total_tokens of 17 replaces the local estimate. With -4, 4.5, a string or null the estimate
// stays, and the call still succeeds: unusable usage data is no reason to lose the vectors.
TEST_F(RemoteProviders, TheVendorsTokenCountWinsWhenItIsAWholeNumber) {
  EmbeddingFake fake;
  ::setenv("VOYAGE_API_KEY", "k", 1);
  ::setenv("JINA_API_KEY", "k", 1);
  auto voyage = *VoyageEmbeddingProvider::create("voyage-4", at(fake));
  auto jina = *JinaEmbeddingProvider::create("jina-clip-v2", at(fake));
  const std::uint64_t estimate = count_embedding_tokens("hello there");
  struct Case {
    const char* usage;
    std::uint64_t tokens;
  } cases[] = {{R"({"total_tokens":17})", 17}, {R"({"total_tokens":-4})", estimate},
               {R"({"total_tokens":4.5})", estimate}, {R"("17")", estimate}, {"null", estimate}};
  for (const auto& c : cases) {
    const std::string body = std::string(R"({"data":[{"embedding":[1]}],"usage":)") + c.usage + "}";
    // Queued twice, since the Voyage call takes the first copy and the Jina call the second.
    fake.then(EmbedReply::with(200, body)).then(EmbedReply::with(200, body));
    auto v = voyage->embed_text("hello there");
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->tokens, c.tokens) << c.usage;
    // The cost follows whichever count was used, the vendor's or the estimate.
    EXPECT_EQ(v->cost, embedding_cost("voyage-4", c.tokens));
    auto j = jina->embed_text("hello there");
    ASSERT_TRUE(j);
    EXPECT_EQ(j->tokens, c.tokens) << c.usage;
    // A model without a price yields no cost at all, which differs from a cost of 0.
    EXPECT_FALSE(j->cost);  // jina-clip-v2 has no price
  }
}

// ---- keys and addresses ----

TEST_F(RemoteProviders, AMissingKeyFailsBeforeAnythingIsSent) {
  // Building the provider succeeds without a key in each row, and the error comes from the embed
  // calls. The local server and the gateway have no row because their keys are optional.
  EmbeddingFake fake;
  struct Case {
    const char* message;
    std::function<std::unique_ptr<EmbeddingProvider>()> make;
  } cases[] = {
      {"OPENAI_API_KEY environment variable not set",
       [&] { return std::move(*OpenAiEmbeddingProvider::create("text-embedding-ada-002", at(fake))); }},
      {"OPENROUTER_API_KEY environment variable not set",
       [&] { return std::make_unique<OpenRouterEmbeddingProvider>("a/b", 3, at(fake)); }},
      {"JINA_API_KEY environment variable not set",
       [&] { return std::move(*JinaEmbeddingProvider::create("jina-colbert-v2", at(fake))); }},
      {"GOOGLE_API_KEY environment variable not set",
       [&] { return std::move(*GoogleEmbeddingProvider::create("gemini-embedding-001", at(fake))); }},
      {"VOYAGE_API_KEY environment variable not set",
       [&] { return std::move(*VoyageEmbeddingProvider::create("voyage-law-2", at(fake))); }},
  };
  for (const auto& c : cases) {
    auto provider = c.make();
    auto batch = provider->embed_texts({"a"}, EmbeddingInputType::None);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().to_string(), c.message);
    // The single-text call is tried separately, so that neither entry point can skip the key
    // check.
    auto one = provider->embed_text("a");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().to_string(), c.message);
  }
  // Ten calls, two for each of five providers, and none reached the fake.
  EXPECT_EQ(fake.request_count(), 0u);
}

// The refusal needs a key, a plain http address and a host elsewhere all at once. The fakes in the
// other tests receive keys over http too, which works because they run on this machine.
TEST_F(RemoteProviders, NoKeyGoesOverPlainHttpToAnotherMachine) {
  ::setenv("LOCAL_EMBED_API_URL", "http://10.255.0.1:8080/v1/embeddings", 1);
  ::setenv("LOCAL_EMBED_API_KEY", "lk", 1);
  // Built without options, so the address comes from the variable.
  LocalEmbeddingProvider local("m", 3);
  auto refused = local.embed_texts({"a"}, EmbeddingInputType::None);
  ASSERT_FALSE(refused);
  // The message names the variable, not the key's value, and cuts the address down to scheme, host
  // and port.
  EXPECT_EQ(refused.error().to_string(),
            "Refusing to send LOCAL_EMBED_API_KEY over plain http to http://10.255.0.1:8080; use an https address "
            "or a host on this machine.");

  ::setenv("STAVRIN_API_URL", "http://gateway.example:80/", 1);
  ::setenv("STAVRIN_API_KEY", "sk", 1);
  StavrinEmbeddingProvider gateway("auto", 3);
  auto also = gateway.embed_text("a");
  ASSERT_FALSE(also);
  // The start is enough to show whose key was held back; embed_text is covered here, embed_texts
  // above.
  EXPECT_THAT(also.error().to_string(), ::testing::StartsWith("Refusing to send STAVRIN_API_KEY over plain http"));
}

// A 401 or 403 gains an outer sentence telling the user what to do, while the vendor's status and
// body stay beneath it as the cause.
TEST_F(RemoteProviders, TheGatewayExplainsARejectedKey) {
  EmbeddingFake fake(EmbedDialect::Gateway);
  ::setenv("STAVRIN_API_URL", (fake.url() + "//").c_str(), 1);
  for (int status : {401, 403}) {
    fake.then(EmbedReply::with(status, R"({"error":"unauthorized"})"));
    StavrinEmbeddingProvider gateway("auto", 3, at(fake));
    auto refused = gateway.embed_texts({"a"}, EmbeddingInputType::None);
    ASSERT_FALSE(refused);
    const auto& chain = refused.error().chain();
    // Fatal, since the first two entries are read next. A longer chain is allowed.
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "Stavrin key missing or rejected — run `sentrel login` to sign in again");
    EXPECT_EQ(chain[1], "Provider API error: stavrin - " + std::to_string(status) + R"(: {"error":"unauthorized"})");
    // The typed provider error must still be reachable under the added sentence, so that code can
    // act on the status without parsing text.
    const auto* cause = lumolib::llm::provider_error_of(refused.error());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->status, status);
  }
  EXPECT_EQ(fake.requests().at(0).path, "/v1/embeddings");
  EXPECT_EQ(fake.request_count(), 2u);  // neither is retried
}

// ---- construction ----

TEST_F(RemoteProviders, TableModelsAreCheckedExactly) {
  // For these kinds the dimension comes from a built-in table. The fixture has cleared the
  // variables, so the rows also show that construction needs no key.
  struct Case {
    EmbeddingProviderKind kind;
    const char* model;
    // nullopt marks a model that must be refused; `message` is then the complete expected text.
    std::optional<std::size_t> dimension;
    // Names must match exactly: other capitals, or the trailing space in "gemini-embedding-2 ",
    // are enough for a refusal. The text lists the supported models in order, so adding a model to
    // a table means updating it here.
    const char* message;
  } cases[] = {
      {EmbeddingProviderKind::OpenAi, "text-embedding-3-large", 3072, ""},
      {EmbeddingProviderKind::OpenAi, "Text-Embedding-3-Small", std::nullopt,
       R"(Unsupported OpenAI model: 'Text-Embedding-3-Small'. Supported models: ["text-embedding-3-small", "text-embedding-3-large", "text-embedding-ada-002"])"},
      {EmbeddingProviderKind::Jina, "jina-colbert-v2", 128, ""},
      {EmbeddingProviderKind::Jina, "jina-code-embeddings-0.5b", 896, ""},
      {EmbeddingProviderKind::Jina, "jina-x", std::nullopt,
       R"(Unsupported Jina model: 'jina-x'. Supported models: ["jina-embeddings-v5-text-small", "jina-embeddings-v5-text-nano", "jina-embeddings-v5-omni-small", "jina-embeddings-v5-omni-nano", "jina-embeddings-v4", "jina-clip-v2", "jina-embeddings-v3", "jina-clip-v1", "jina-embeddings-v2-base-es", "jina-embeddings-v2-base-code", "jina-embeddings-v2-base-de", "jina-embeddings-v2-base-zh", "jina-embeddings-v2-base-en", "jina-colbert-v2", "jina-code-embeddings-0.5b", "jina-code-embeddings-1.5b"])"},
      {EmbeddingProviderKind::Google, "gemini-embedding-001", 3072, ""},
      {EmbeddingProviderKind::Google, "x", std::nullopt,
       "Unsupported Google model: 'x'. Supported models: gemini-embedding-2 (3072d), gemini-embedding-001 (3072d)"},
      {EmbeddingProviderKind::Google, "gemini-embedding-2 ", std::nullopt,
       "Unsupported Google model: 'gemini-embedding-2 '. Supported models: gemini-embedding-2 (3072d), "
       "gemini-embedding-001 (3072d)"},
      {EmbeddingProviderKind::Voyage, "voyage-code-2", 1536, ""},
      {EmbeddingProviderKind::Voyage, "voyage-multimodal-3.5", 1024, ""},
      {EmbeddingProviderKind::Voyage, "voyage-5", std::nullopt,
       R"(Unsupported Voyage model: 'voyage-5'. Supported models: ["voyage-4-large", "voyage-4", "voyage-4-lite", "voyage-3.5", "voyage-3.5-lite", "voyage-3-large", "voyage-code-2", "voyage-code-3", "voyage-code-4", "voyage-finance-2", "voyage-law-2", "voyage-2", "voyage-context-4", "voyage-context-3", "voyage-multimodal-3.5"])"},
  };
  for (const auto& c : cases) {
    auto made = create_embedding_provider(c.kind, c.model);
    if (c.dimension) {
      ASSERT_TRUE(made) << c.model << ": " << made.error().to_string();
      EXPECT_EQ((*made)->dimension(), *c.dimension);
      EXPECT_TRUE((*made)->supports_model());
      // The outer * opens the call's result, which must be a success, and what it holds is an
      // empty optional. The tokenizer below follows the same pattern with a null pointer: having
      // none is a normal answer, not an error.
      EXPECT_EQ(*(*made)->model_revision(), std::optional<std::string>());
      EXPECT_EQ(*(*made)->model_tokenizer(), nullptr);
    } else {
      ASSERT_FALSE(made) << c.model;
      EXPECT_EQ(made.error().to_string(), c.message);
    }
  }
}

}  // namespace
}  // namespace lumolib::embedding
