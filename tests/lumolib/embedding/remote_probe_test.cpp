/*
 * Checks how an embedding provider finds its vector length by asking: it sends a probe text to a
 * fake server, or reads config.json from a fake hub. A test points the code at its fake through a
 * variable or an options struct, builds a provider or calls the probe, then compares the result
 * with what the fake received. Learned dimensions and OpenRouter's model list stay in process-wide
 * caches, so the fixture clears them around each test. Request counts matter as much as results,
 * because a cached answer shows up as a request that did not happen.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/remote.hpp"
#include "tests/support/embedding_fake.hpp"
#include "tests/support/hub_fake.hpp"

namespace lumolib::embedding {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wendro::testing::EmbedDialect;
using wendro::testing::EmbeddingFake;
using wendro::testing::EmbedReply;
using wendro::testing::HubFake;

// Variables and probe caches belong to the process and outlive a test, so a dimension or model
// list learned in one test would otherwise answer the next one.
class DimensionProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cover the three kinds that probe over HTTP here. A value left in the shell would add a
    // key or redirect the address.
    for (const char* name : {"OPENROUTER_API_KEY", "LOCAL_EMBED_API_URL", "LOCAL_EMBED_API_KEY", "STAVRIN_API_URL",
                             "STAVRIN_API_KEY"})
      ::unsetenv(name);
    reset_probe_caches_for_tests();
  }
  // Runs even when a failed ASSERT leaves the test body before its own unsetenv.
  void TearDown() override { SetUp(); }
};

TEST_F(DimensionProbe, TheGatewayAndTheLocalServerProbeOncePerEndpointAndModel) {
  struct Case {
    EmbeddingProviderKind kind;
    EmbedDialect dialect;
    const char* variable;
    // Appended to the fake's address. The gateway's variable holds a base, whose trailing slash
    // must not double in the path; the local server's holds the whole endpoint. Both must arrive
    // at /v1/embeddings.
    std::string suffix;
    // Compared as raw text, so key order and spacing count too. The gateway gets the probe text
    // bare, the local server gets it in a one-element array.
    const char* probe_body;
  } cases[] = {
      {EmbeddingProviderKind::Stavrin, EmbedDialect::Gateway, "STAVRIN_API_URL", "/",
       R"({"input":"dimension probe","model":"m1"})"},
      {EmbeddingProviderKind::LocalServer, EmbedDialect::OpenAi, "LOCAL_EMBED_API_URL", "/v1/embeddings",
       R"({"input":["dimension probe"],"model":"m1"})"},
  };
  for (const auto& c : cases) {
    // The fake's vectors have 5 components, so the dimension of 5 expected below has to come from
    // the probe's answer.
    EmbeddingFake fake(c.dialect, 5);
    ::setenv(c.variable, (fake.url() + c.suffix).c_str(), 1);
    auto first = create_embedding_provider(c.kind, "m1");
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ((*first)->dimension(), 5u);
    // Fatal, because the next lines index the first request.
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].body, c.probe_body);
    EXPECT_EQ(fake.requests()[0].path, "/v1/embeddings");

    auto again = create_embedding_provider(c.kind, "m1");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->dimension(), 5u);
    // Two separate objects: the cache holds the dimension, not the provider.
    EXPECT_NE(again->get(), first->get());
    EXPECT_EQ(fake.request_count(), 1u);  // served from the process's cache

    ASSERT_TRUE(create_embedding_provider(c.kind, "m2"));
    EXPECT_EQ(fake.request_count(), 2u);  // another model is probed

    // Another endpoint is another key.
    EmbeddingFake other(c.dialect, 7);
    ::setenv(c.variable, (other.url() + c.suffix).c_str(), 1);
    // If the model alone were the key, this would return the 5 cached for the first address.
    auto moved = create_embedding_provider(c.kind, "m1");
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)->dimension(), 7u);
    ::unsetenv(c.variable);
  }
}

// The order of the constructions matters: empty name, zero-length vector, HTTP 400, then a good
// answer. Each failure is followed by another attempt with the same fake, so a cached failure
// would surface in a later step.
TEST_F(DimensionProbe, ProbeFailuresSayWhatWasProbedAndCacheNothing) {
  struct Case {
    EmbeddingProviderKind kind;
    EmbedDialect dialect;
    const char* variable;
    // A well-formed success in the kind's own response shape, but with no components.
    const char* empty_answer;
    const char* zero_length;
    // Outer message of the error chain; `cause` is the one beneath it.
    const char* context;
    const char* cause;
  } cases[] = {
      {EmbeddingProviderKind::Stavrin, EmbedDialect::Gateway, "STAVRIN_API_URL", "[]",
       "Stavrin embedding model 'tiny' returned a zero-length embedding while probing dimension",
       "Failed to probe embedding dimension from Stavrin", "Provider API error: stavrin - 400: nope"},
      {EmbeddingProviderKind::LocalServer, EmbedDialect::OpenAi, "LOCAL_EMBED_API_URL",
       R"({"data":[{"embedding":[],"index":0}]})",
       "Local embedding model 'tiny' returned a zero-length embedding while probing dimension",
       "Failed to probe embedding dimension from the local server", "Provider API error: local - 400: nope"},
  };
  for (const auto& c : cases) {
    EmbeddingFake fake(c.dialect, 4);
    ::setenv(c.variable, c.kind == EmbeddingProviderKind::Stavrin ? fake.url().c_str()
                                                                   : (fake.url() + "/v1/embeddings").c_str(),
             1);
    auto empty = create_embedding_provider(c.kind, "");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "Model name cannot be empty");
    // The empty name is refused before any probe, so the later total counts probes alone.
    EXPECT_EQ(fake.request_count(), 0u);

    // Status 200 is not enough: a length of 0 must become an error, not a provider of dimension 0.
    fake.then(EmbedReply::with(200, c.empty_answer));
    auto zero = create_embedding_provider(c.kind, "tiny");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), c.zero_length);

    fake.then(EmbedReply::with(400, "nope"));
    auto failed = create_embedding_provider(c.kind, "tiny");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{c.context, c.cause}));

    // Nothing was cached: the next construction probes again.
    auto works = create_embedding_provider(c.kind, "tiny");
    ASSERT_TRUE(works) << works.error().to_string();
    EXPECT_EQ((*works)->dimension(), 4u);
    // One request each for the zero-length answer, the 400 and the success, so the 400 was not
    // retried either.
    EXPECT_EQ(fake.request_count(), 3u);
    ::unsetenv(c.variable);
  }
}

TEST_F(DimensionProbe, OpenRouterChecksTheListedModelsThenProbes) {
  EmbeddingFake fake(EmbedDialect::OpenAi, 6);
  // Entries with no id, a numeric id or no object at all sit before "org/other". Its acceptance
  // below shows that such entries are skipped without ending the read.
  fake.on_get("/api/v1/embeddings/models",
              EmbedReply::with(200, R"({"data":[{"id":"org/listed"},{"name":"no id"},{"id":5},"odd",{"id":"org/other"}]})"));
  ::setenv("OPENROUTER_API_KEY", "or-key", 1);
  RemoteOptions options;
  options.base_url = fake.url();

  auto refused = create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "org/unlisted", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Unsupported OpenRouter embedding model 'org/unlisted'. Run `curl " +
                                             fake.url() + "/api/v1/embeddings/models` to see available models.");
  ASSERT_EQ(fake.request_count(), 1u);  // the list, and no probe
  EXPECT_EQ(fake.requests()[0].method, "GET");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer or-key");

  auto listed = create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "org/other", options);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ((*listed)->dimension(), 6u);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);  // the list is fetched once per process
  EXPECT_EQ(requests[1].path, "/api/v1/embeddings");
  // This kind probes with "probe", not with the "dimension probe" the other two send.
  EXPECT_EQ(requests[1].body, R"({"encoding_format":"float","input":["probe"],"model":"org/other"})");

  // Every construction probes again.
  ASSERT_TRUE(create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "org/other", options));
  // One GET and two probes: the dimension is not kept, while the list still is.
  EXPECT_EQ(fake.request_count(), 3u);

  fake.then(EmbedReply::with(200, R"({"data":[{"embedding":[]}]})"));
  auto zero = create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "org/listed", options);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().to_string(), "openrouter embedding 0 is empty");
}

// The order is the point: the keyless attempt comes first and settles the list for the process,
// and the second attempt has to live with that.
TEST_F(DimensionProbe, OpenRouterWithoutAKeyAcceptsAnyModelButCannotProbe) {
  EmbeddingFake fake(EmbedDialect::OpenAi, 6);
  fake.on_get("/api/v1/embeddings/models", EmbedReply::with(200, R"({"data":[{"id":"org/listed"}]})"));
  RemoteOptions options;
  options.base_url = fake.url();
  // "anything" is not in the fake's list, so an "Unsupported" message here would mean that the
  // list had been consulted.
  auto missing = create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "anything", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "OPENROUTER_API_KEY environment variable not set");
  EXPECT_EQ(fake.request_count(), 0u);
  // The empty list stays for the process: with a key, any model is probed.
  ::setenv("OPENROUTER_API_KEY", "k", 1);
  auto any = create_remote_embedding_provider(EmbeddingProviderKind::OpenRouter, "anything", options);
  ASSERT_TRUE(any) << any.error().to_string();
  EXPECT_EQ(fake.request_count(), 1u);
  // The sole request is the probe itself; setting a key later does not trigger the GET of the
  // list.
  EXPECT_EQ(fake.requests()[0].method, "POST");
}

// ---- the transformer kind's config.json ----

TEST_F(DimensionProbe, TheTransformerKindReadsTheHubsConfig) {
  // Either hidden_size or d_model gives the dimension. A config with neither is an error that
  // names the model, never a guessed default.
  HubFake hub;
  hub.publish("org/bert-ish", std::string(40, 'a'),
              {{"config.json", R"({"architectures":["BertModel"],"hidden_size":384,"num_hidden_layers":6})"}});
  hub.publish("org/t5-ish", std::string(40, 'b'), {{"config.json", R"({"d_model":512})"}});
  hub.publish("org/nothing", std::string(40, 'c'), {{"config.json", R"({"vocab_size":10})"}});
  HubOptions options;
  options.endpoint = hub.url() + "/";

  auto bert = probe_transformer_dimension("org/bert-ish", options);
  ASSERT_TRUE(bert) << bert.error().to_string();
  EXPECT_EQ(*bert, 384u);
  EXPECT_EQ(hub.downloads_of("config.json"), 1);
  auto t5 = probe_transformer_dimension("org/t5-ish", options);
  ASSERT_TRUE(t5) << t5.error().to_string();
  EXPECT_EQ(*t5, 512u);
  // vocab_size is a number as well, but it must not be taken for a dimension.
  auto nothing = probe_transformer_dimension("org/nothing", options);
  ASSERT_FALSE(nothing);
  EXPECT_THAT(nothing.error().to_string(), ::testing::StartsWith("No dimension field found in config.json for model "
                                                                 "'org/nothing'"));

  // Never published, so the hub answers 401; a published repository that lacks the file answers
  // 404 further down. Both statuses lead to the same list of possible causes.
  auto missing = probe_transformer_dimension("org/absent-file", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Failed to download config.json for model 'org/absent-file'. HTTP status: 401 Unauthorized. This could be "
            "due to:\n1. Model doesn't exist on HuggingFace Hub\n2. Network connectivity issues\n3. Model is private "
            "and requires authentication\n4. Model doesn't have a config.json file");
  hub.publish("org/no-config", std::string(40, 'd'), {{"model.onnx", "x"}});
  auto not_found = probe_transformer_dimension("org/no-config", options);
  ASSERT_FALSE(not_found);
  EXPECT_THAT(not_found.error().to_string(), ::testing::HasSubstr("HTTP status: 404 Not Found. This could be"));
}

TEST_F(DimensionProbe, TheTransformerModelIdIsCheckedBeforeAnythingIsSent) {
  HubFake hub;
  HubOptions options;
  options.endpoint = hub.url();
  // Each id breaks the owner/name form in its own way: path steps, a third segment, a space, no
  // name, query or fragment marks, or nothing at all. Unchecked, "org/a?b=c" would turn part of
  // the name into a query.
  for (const char* id : {"../etc/passwd", "org/name/extra", "org/na me", "org", "org/..", "org/a?b=c", "org/a#b", ""}) {
    auto refused = probe_transformer_dimension(id, options);
    ASSERT_FALSE(refused) << id;
    EXPECT_THAT(refused.error().to_string(), ::testing::StartsWith("invalid model repository")) << id;
  }
  EXPECT_EQ(hub.request_count(), 0u);
}

// The reply is held for 20 s while the exchange limit is 300 ms. The 5 s bound leaves room for a
// slow machine, yet waiting for the reply would still fail it.
TEST_F(DimensionProbe, TheConfigDownloadHasATimeLimit) {
  EmbeddingFake stalled;
  stalled.on_get("/org/slow/raw/main/config.json", EmbedReply::stall(20s));
  HubOptions options;
  options.endpoint = stalled.url();
  SenderLimits limits;
  limits.exchange = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto timed_out = probe_transformer_dimension("org/slow", options, limits);
  ASSERT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The start is compared and the rest left open, since the underlying cause follows the colon.
  EXPECT_THAT(timed_out.error().to_string(),
              ::testing::StartsWith("Failed to download config.json from " + stalled.url() +
                                    "/org/slow/raw/main/config.json: "));
}

}  // namespace
}  // namespace lumolib::embedding
