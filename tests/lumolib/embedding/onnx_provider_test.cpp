#include "lumolib/embedding/onnx_provider.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/onnx_runtime.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::embedding {
namespace {

namespace fs = std::filesystem;
using wendro::testing::HubFake;
using wendro::testing::TempDir;

constexpr const char* kModelCommit = "3f2a9c1e5b7d4f6a8c0e2b4d6f8a0c2e4b6d8f0a";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The repository files of one fixture model (its expected.json left out).
std::map<std::string, std::string> repo_files(const std::string& variant) {
  fs::path root = fs::path(EMBEDDING_FIXTURE_DIR) / variant;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), root).generic_string();
    if (rel != "expected.json") files[rel] = slurp(entry.path());
  }
  return files;
}

nlohmann::json expected(const std::string& variant) {
  return nlohmann::json::parse(slurp(fs::path(EMBEDDING_FIXTURE_DIR) / variant / "expected.json"));
}

struct Fixture {
  TempDir dir;
  HubFake hub;
  explicit Fixture(const std::string& variant = "bert") { hub.publish("org/tiny", kModelCommit, repo_files(variant)); }
  HubOptions options() const {
    HubOptions o;
    o.cache_dir = dir / "hub";
    o.endpoint = hub.url();
    return o;
  }
  wendro::Result<std::unique_ptr<OnnxEmbeddingProvider>> make(const std::string& reference = "org/tiny") const {
    return OnnxEmbeddingProvider::create(reference, options());
  }
};

void expect_vectors(const std::vector<Vector>& got, const nlohmann::json& want, double tolerance = 1e-5) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << "text " << i;
    double norm = 0;
    for (size_t k = 0; k < got[i].size(); ++k) {
      EXPECT_NEAR(got[i][k], want[i][k].get<double>(), tolerance) << "text " << i << " value " << k;
      norm += double(got[i][k]) * got[i][k];
    }
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5) << "text " << i;
  }
}

// The vectors `provider` gives the texts of the fixture `variant` are its
// reference's.
void expect_reference_vectors(const OnnxEmbeddingProvider& provider, const std::string& variant) {
  auto want = expected(variant);
  auto got = provider.embed_texts(want["texts"].get<std::vector<std::string>>(), EmbeddingInputType::None);
  ASSERT_TRUE(got) << got.error().to_string();
  expect_vectors(got->embeddings, want["vectors"]);
}

TEST(OnnxProvider, EmbedsLikeTheReferenceInInputOrder) {
  Fixture f;
  auto provider = f.make();
  ASSERT_TRUE(provider) << provider.error().to_string();
  auto want = expected("bert");
  EXPECT_EQ((*provider)->dimension(), 16u);
  EXPECT_EQ(*(*provider)->model_revision(), std::optional<std::string>(kModelCommit));

  auto texts = want["texts"].get<std::vector<std::string>>();
  auto result = (*provider)->embed_texts(texts, EmbeddingInputType::None);
  ASSERT_TRUE(result) << result.error().to_string();
  expect_vectors(result->embeddings, want["vectors"]);
  EXPECT_EQ(result->tokens, total_embedding_tokens(texts));
  EXPECT_FALSE(result->cost);

  // 33 texts of mixed lengths: a batch of 32 and one of 1, back in input order.
  auto many = want["many_texts"].get<std::vector<std::string>>();
  ASSERT_EQ(many.size(), 33u);
  auto all = (*provider)->embed_texts(many, EmbeddingInputType::None);
  ASSERT_TRUE(all) << all.error().to_string();
  expect_vectors(all->embeddings, want["many_vectors"]);

  // The tokenizer handle gives the ids the reference used.
  auto tokenizer = (*provider)->model_tokenizer();
  ASSERT_TRUE(tokenizer && *tokenizer);
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    if (texts[i].size() > 100) continue;  // the long text is cut by the model's settings, not the handle's
    auto encoded = (*tokenizer)->encode(texts[i], true);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->ids, want["ids"][i].get<std::vector<int64_t>>()) << texts[i];
  }
}

TEST(OnnxProvider, PaddingNeverChangesAMeanPooledVector) {
  Fixture f;
  auto provider = f.make();
  ASSERT_TRUE(provider) << provider.error().to_string();
  auto want = expected("bert");
  auto texts = want["texts"].get<std::vector<std::string>>();
  const std::string& longest = texts[9];
  auto alone = (*provider)->embed_text("tiny");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->tokens, count_embedding_tokens("tiny"));
  auto padded = (*provider)->embed_texts({longest, "tiny", longest}, EmbeddingInputType::None);
  ASSERT_TRUE(padded);
  for (size_t k = 0; k < alone->embedding.size(); ++k) EXPECT_NEAR(padded->embeddings[1][k], alone->embedding[k], 1e-6);
  EXPECT_EQ(padded->embeddings[0], padded->embeddings[2]);

  auto empty = (*provider)->embed_texts({}, EmbeddingInputType::Query);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->embeddings.empty());
  EXPECT_EQ(empty->tokens, 0u);

  // The input type's instruction is part of the embedded text.
  auto query = (*provider)->embed_texts({"a dog"}, EmbeddingInputType::Query);
  auto by_hand = (*provider)->embed_texts({std::string(kQueryInstruction) + "a dog"}, EmbeddingInputType::None);
  ASSERT_TRUE(query && by_hand);
  EXPECT_EQ(query->embeddings, by_hand->embeddings);
  EXPECT_EQ(query->tokens, count_embedding_tokens(std::string(kQueryInstruction) + "a dog"));
}

TEST(OnnxProvider, TwoDimensionalOutputAndPoolingConfigVariants) {
  // A single 2-D output (whatever its name), no token_type_ids input, the graph at the repository's root.
  Fixture dense("dense");
  auto d = dense.make();
  ASSERT_TRUE(d) << d.error().to_string();
  auto want_d = expected("dense");
  auto rd = (*d)->embed_texts(want_d["texts"].get<std::vector<std::string>>(), EmbeddingInputType::None);
  ASSERT_TRUE(rd) << rd.error().to_string();
  expect_vectors(rd->embeddings, want_d["vectors"]);

  // 1_Pooling/config.json picks CLS; the weights live in external data.
  Fixture pooled("pooled");
  auto p = pooled.make();
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ((*p)->dimension(), 16u);
  auto want_p = expected("pooled");
  auto rp = (*p)->embed_texts(want_p["texts"].get<std::vector<std::string>>(), EmbeddingInputType::Document);
  ASSERT_TRUE(rp) << rp.error().to_string();
  auto prefixed = apply_input_prefixes(want_p["texts"].get<std::vector<std::string>>(), EmbeddingInputType::Document);
  auto rp_none = (*p)->embed_texts(prefixed, EmbeddingInputType::None);
  ASSERT_TRUE(rp_none);
  EXPECT_EQ(rp->embeddings, rp_none->embeddings);
  auto plain = (*p)->embed_texts(want_p["texts"].get<std::vector<std::string>>(), EmbeddingInputType::None);
  ASSERT_TRUE(plain);
  expect_vectors(plain->embeddings, want_p["vectors"]);
}

TEST(OnnxProvider, ANonFiniteAnswerFailsTheRequest) {
  Fixture f("broken");
  auto provider = f.make();
  ASSERT_TRUE(provider) << provider.error().to_string();
  auto result = (*provider)->embed_texts({"hello world"}, EmbeddingInputType::None);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "The ONNX model returned a vector with a value that is not finite");
}

TEST(OnnxProvider, AFilledCacheIsUsedWithoutAnyRequest) {
  TempDir cache;
  {
    Fixture f;
    auto options = f.options();
    options.cache_dir = cache / "hub";
    auto first = OnnxEmbeddingProvider::create(std::string("org/tiny@") + kModelCommit, options);
    ASSERT_TRUE(first) << first.error().to_string();
  }
  HubFake empty;
  HubOptions options;
  options.cache_dir = cache / "hub";
  options.endpoint = empty.url();
  auto second = OnnxEmbeddingProvider::create(std::string("org/tiny@") + kModelCommit, options);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(empty.request_count(), 0u);
  EXPECT_EQ(*(*second)->model_revision(), std::optional<std::string>(kModelCommit));
  EXPECT_TRUE((*second)->embed_text("hello"));
}

// A cache filled by hand with the repository's files (no record of what
// the repository lacks) on a machine that cannot reach the hub: the graph
// under onnx/ is found past the candidates before it, and a model without
// a pooling file pools by the mean.
TEST(OnnxProvider, ACacheFilledByHandLoadsWhereTheHubIsOutOfReach) {
  TempDir cache;
  const fs::path snapshot = cache / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
  for (const auto& [name, bytes] : repo_files("bert")) wendro::testing::write_text(snapshot / name, bytes);
  ASSERT_TRUE(fs::exists(snapshot / "onnx" / "model.onnx"));
  ASSERT_FALSE(fs::exists(snapshot / "1_Pooling"));
  HubOptions away;
  away.cache_dir = cache / "hub";
  away.endpoint = "http://127.0.0.1:" + std::to_string(wendro::testing::free_port());
  auto provider = OnnxEmbeddingProvider::create(std::string("org/tiny@") + kModelCommit, away);
  ASSERT_TRUE(provider) << provider.error().to_string();
  expect_reference_vectors(**provider, "bert");
}

// A cache filled by hand beside a hub whose answers tell nothing of the
// files it lacks: a mirror (or an object store) that answers 401, 403 or
// 500 for what it does not hold, a proxy that refuses the tunnel. The load
// goes on without them, as with no network, and says each, with the file
// and the status, where it went without.
TEST(OnnxProvider, ACacheFilledByHandLoadsBesideAHubThatTellsNothingOfWhatItLacks) {
  HubFake mirror;
  wendro::testing::ConnectProxy proxy;
  proxy.refuse(403);
  const std::string tunnelled = "https://localhost:" + std::to_string(wendro::testing::free_port());
  struct Case {
    std::string endpoint;
    int refusal;
    std::string said;
  } cases[] = {
      {mirror.url(), 401, "the model hub at " + mirror.url() + " answered HTTP 401"},
      {mirror.url(), 403, "the model hub at " + mirror.url() + " answered HTTP 403"},
      {mirror.url(), 500, "the model hub at " + mirror.url() + " answered HTTP 500"},
      {tunnelled, 0, "the proxy at " + proxy.url() + " refused the tunnel to " + tunnelled + ": 403"},
  };
  wendro::testing::ScopedEnv env({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    TempDir cache;
    const fs::path snapshot = cache / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
    for (const auto& [name, bytes] : repo_files("bert")) wendro::testing::write_text(snapshot / name, bytes);
    HubOptions options;
    options.cache_dir = cache / "hub";
    options.endpoint = c.endpoint;
    mirror.refuse("*", c.refusal);
    wendro::log::set_level(wendro::log::Level::info);
    ::testing::internal::CaptureStderr();
    auto provider = OnnxEmbeddingProvider::create(std::string("org/tiny@") + kModelCommit, options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    wendro::log::set_level(wendro::log::Level::none);
    ASSERT_TRUE(provider) << provider.error().to_string();
    expect_reference_vectors(**provider, "bert");
    for (const char* file : {"onnx/model_quantized.onnx", "1_Pooling/config.json"})
      EXPECT_NE(err.find(std::string(file) + " of org/tiny is not in the model cache, and " + c.said +
                         ", which tells nothing of the file: the load goes on without it"),
                std::string::npos)
          << err;
  }
}

// The graph's download cut short, then later starts that cannot download
// it again (no hub, or one that refuses): each says that the earlier
// download did not end, never that the repository publishes no graph; at
// the hub again, the model loads.
TEST(OnnxProvider, AStartAfterACutDownloadSaysTheCut) {
  Fixture f;
  f.hub.cut_after("onnx/model.onnx", 64);
  ASSERT_FALSE(f.make());
  f.hub.cut_after("onnx/model.onnx", std::nullopt);
  HubOptions away = f.options();
  away.endpoint = "http://127.0.0.1:" + std::to_string(wendro::testing::RefusingPort().port());
  for (const bool refusing : {false, true}) {
    f.hub.refuse("*", refusing ? 403 : 0);
    auto later = OnnxEmbeddingProvider::create("org/tiny", refusing ? f.options() : away);
    f.hub.refuse("*", 0);
    ASSERT_FALSE(later);
    const std::string text = later.error().to_string();
    EXPECT_EQ(text.find("No ONNX graph"), std::string::npos) << text;
    const std::vector<std::string> chain = later.error().chain();
    ASSERT_GE(chain.size(), 3u) << text;
    EXPECT_EQ(chain[0], "Failed to download onnx/model.onnx for ONNX model: org/tiny");
    EXPECT_TRUE(chain[2].starts_with("onnx/model.onnx of org/tiny is not in the model cache: its download at an "
                                     "earlier start did not end (it was cut short after 64 of the "))
        << chain[2];
  }
  auto whole = f.make();
  ASSERT_TRUE(whole) << whole.error().to_string();
  expect_reference_vectors(**whole, "bert");
}

// A cache with no graph at all beside a hub out of reach: the hub could not
// be asked, which is said, not that the repository publishes none.
TEST(OnnxProvider, NoGraphInTheCacheAndNoHubSaysTheHubCouldNotBeAsked) {
  TempDir cache;
  const fs::path snapshot = cache / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
  for (const auto& [name, bytes] : repo_files("bert"))
    if (name != "onnx/model.onnx") wendro::testing::write_text(snapshot / name, bytes);
  HubFake mirror;
  mirror.refuse("*", 403);
  HubOptions options;
  options.cache_dir = cache / "hub";
  options.endpoint = mirror.url();
  auto none = OnnxEmbeddingProvider::create(std::string("org/tiny@") + kModelCommit, options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "No ONNX graph of 'org/tiny' is in the model cache, and the model hub could not be asked for one (the "
            "model hub at " + mirror.url() + " answered HTTP 403). Looked for: onnx/model_quantized.onnx, "
            "onnx/model_int8.onnx, onnx/model.onnx, model_quantized.onnx, model.onnx.");
}

// Where the load downloads from the hub, a refusal of a file it may lack
// is no sign of the file's absence: the load ends with it, as before.
TEST(OnnxProvider, ARefusalInALoadThatDownloadsEndsIt) {
  Fixture f("pooled");
  f.hub.refuse("1_Pooling/config.json", 500);
  auto refused = f.make();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().at(0), "Failed to download 1_Pooling/config.json for: org/tiny");
  EXPECT_EQ(refused.error().chain().back(),
            "the model hub at " + f.hub.url() + " answered HTTP 500 for 1_Pooling/config.json of org/tiny");
  f.hub.refuse("1_Pooling/config.json", 0);
  auto loaded = f.make();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  expect_reference_vectors(**loaded, "pooled");
}

// A hub address that answers every file with another body (a proxy's sign-in
// page, with a 200): the file that does not load is not kept, nor are those
// downloaded with it, and the failure names the hub's address; the next
// start, at the hub itself, fetches them again and loads. A file that does
// not load, left in the cache from before, goes the same way, alone.
TEST(OnnxProvider, AModelFileThatDoesNotLoadIsNotKept) {
  Fixture f;
  HubFake proxy;
  std::map<std::string, std::string> pages;
  for (const auto& [path, bytes] : repo_files("bert")) pages[path] = "<html><body>Sign in to go on.</body></html>";
  proxy.publish("org/tiny", kModelCommit, pages);
  const std::string reference = std::string("org/tiny@") + kModelCommit;
  HubOptions through_proxy = f.options();
  through_proxy.endpoint = proxy.url();
  const fs::path snapshot = f.dir / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;

  auto first = OnnxEmbeddingProvider::create(reference, through_proxy);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outermost(),
            "tokenizer.json of org/tiny in the model cache does not load: it was removed from the cache, with "
            "config.json, onnx/model.onnx, special_tokens_map.json and tokenizer_config.json that came with it, and "
            "the next start downloads them again from the model hub at " +
                proxy.url());
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(snapshot))
    if (entry.is_regular_file()) left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << left.front();

  auto second = OnnxEmbeddingProvider::create(reference, f.options());
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_TRUE((*second)->embed_text("hello"));

  wendro::testing::write_text(snapshot / "tokenizer.json", "{\"version\": \"not a tokenizer\"}");
  auto third = OnnxEmbeddingProvider::create(reference, f.options());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().outermost(),
            "tokenizer.json of org/tiny in the model cache does not load: it was removed from the cache, and the next "
            "start downloads it again from the model hub at " +
                f.hub.url());
  EXPECT_TRUE(fs::exists(snapshot / "config.json"));
  auto fourth = OnnxEmbeddingProvider::create(reference, f.options());
  ASSERT_TRUE(fourth) << fourth.error().to_string();
  EXPECT_EQ(f.hub.downloads_of("tokenizer.json"), 2);
  EXPECT_EQ(f.hub.downloads_of("onnx/model.onnx"), 1);
}

// Which failures of the runtime to open a graph lay it to the file: the
// statuses it gives a file that is no model (a page, a file cut short, an
// empty one) and a graph it finds invalid; not those of memory, threads or
// its own failure, nor a status that can mean either.
TEST(OnnxRuntimeFailures, OnlyAWrongFileIsTheFilesFault) {
  struct Case {
    int code;
    const char* message;  // as the runtime gives them
    bool file_at_fault;
  } cases[] = {
      {7, "Failed to load model because protobuf parsing failed.", true},  // ORT_INVALID_PROTOBUF
      {2, "No graph was found in the protobuf.", true},                    // ORT_INVALID_ARGUMENT
      {2, "Invalid model. Node input 'w' is not a graph input, initializer, or output of a previous node.", true},
      {10, "This is an invalid model. In Node, (\"\", NoSuchOp, \"\", -1) : Error No Op registered for NoSuchOp", true},
      {4, "No model", true},                                               // ORT_NO_MODEL
      {2, "Failed to load model with error: std::bad_alloc", false},
      {7, "Failed to load model because protobuf parsing failed: std::bad_alloc", false},
      {1, "Exception during initialization: Resource temporarily unavailable", false},
      {1, "Type Error: Type (tensor(int64)) of output arg (y) of node () does not match expected type", false},
      {6, "Exception during initialization: failed to allocate memory", false},  // ORT_RUNTIME_EXCEPTION
      {6, "std::system_error: Resource temporarily unavailable", false},
      {5, "the device failed", false},  // ORT_ENGINE_ERROR
      {2, "Unknown option: session.disable_prepacking", false},
      {9, "Could not find an implementation for Relu(14) node", false},  // ORT_NOT_IMPLEMENTED
  };
  for (const auto& c : cases) EXPECT_EQ(ort::graph_file_at_fault(c.code, c.message), c.file_at_fault) << c.message;
}

// A graph in the cache that the runtime cannot open for a cause of its own
// or of the machine (out of memory, a thread that could not start, its own
// failure) stays there, and the error says so; the next start loads it
// without downloading it. A graph in the cache that is no model (a page
// answered with a 200) goes, alone, and the next start downloads it again.
TEST(OnnxProvider, AGraphIsRemovedFromTheCacheOnlyWhenItIsWrong) {
  Fixture f;
  const std::string reference = std::string("org/tiny@") + kModelCommit;
  const fs::path snapshot = f.dir / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
  ASSERT_TRUE(OnnxEmbeddingProvider::create(reference, f.options()));
  const std::pair<int, std::string> statuses[] = {
      {2, "Failed to load model with error: std::bad_alloc"},
      {1, "Exception during initialization: Resource temporarily unavailable"},
      {6, "Exception during initialization: the runtime failed"},
  };
  for (const auto& status : statuses) {
    ort::fail_graph_opens_for_tests(status);
    auto failed = OnnxEmbeddingProvider::create(reference, f.options());
    ort::fail_graph_opens_for_tests(std::nullopt);
    ASSERT_FALSE(failed) << status.second;
    EXPECT_EQ(failed.error().chain(),
              (std::vector<std::string>{"Failed to initialize ONNX session for org/tiny",
                                        "onnx/model.onnx of org/tiny in the model cache did not load for a cause other "
                                        "than what it holds: it stays in the cache",
                                        status.second}));
    EXPECT_TRUE(fs::exists(snapshot / "onnx" / "model.onnx")) << status.second;
  }
  ASSERT_TRUE(OnnxEmbeddingProvider::create(reference, f.options()));
  EXPECT_EQ(f.hub.downloads_of("onnx/model.onnx"), 1);

  wendro::testing::write_text(snapshot / "onnx" / "model.onnx", "<html><body>Sign in to go on.</body></html>");
  auto wrong = OnnxEmbeddingProvider::create(reference, f.options());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain().at(1),
            "onnx/model.onnx of org/tiny in the model cache does not load: it was removed from the cache, and the "
            "next start downloads it again from the model hub at " +
                f.hub.url());
  EXPECT_FALSE(fs::exists(snapshot / "onnx" / "model.onnx"));
  EXPECT_TRUE(fs::exists(snapshot / "tokenizer.json"));
  auto again = OnnxEmbeddingProvider::create(reference, f.options());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE((*again)->embed_text("hello"));
  EXPECT_EQ(f.hub.downloads_of("onnx/model.onnx"), 2);
}

// A graph whose body the hub ends early: the load says that its download
// was cut and that the next start fetches it again (not that the repository
// has no graph), keeps nothing of it, and the next load downloads it whole.
TEST(OnnxProvider, AGraphWhoseDownloadIsCutSaysSo) {
  Fixture f;
  const fs::path snapshot = f.dir / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
  f.hub.cut_after("onnx/model.onnx", 64);
  auto cut = f.make();
  ASSERT_FALSE(cut);
  const std::vector<std::string> chain = cut.error().chain();
  ASSERT_GE(chain.size(), 3u) << cut.error().to_string();
  EXPECT_EQ(chain[0], "Failed to download onnx/model.onnx for ONNX model: org/tiny");
  EXPECT_EQ(chain[1], "Failed to download onnx/model.onnx of org/tiny");
  EXPECT_TRUE(chain[2].starts_with("the download of onnx/model.onnx of org/tiny was cut short after 64 of the "))
      << chain[2];
  EXPECT_TRUE(chain[2].ends_with(" bytes its answer announced: nothing of it is kept in the model cache, and the next "
                                 "start downloads it again"))
      << chain[2];
  EXPECT_EQ(cut.error().to_string().find("No ONNX graph found"), std::string::npos);
  EXPECT_FALSE(fs::exists(snapshot / "onnx" / "model.onnx"));
  f.hub.cut_after("onnx/model.onnx", std::nullopt);
  auto whole = f.make();
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_TRUE((*whole)->embed_text("hello"));
  EXPECT_EQ(f.hub.downloads_of("onnx/model.onnx"), 2);
}

// A pooling file cut short on the way, then a start whose hub is out of
// reach (it refuses every file): the load says the pooling file could not be
// had rather than take the mean of a model that pools otherwise; at the hub
// again, it loads and pools as the file says.
TEST(OnnxProvider, AFileTheHubDoesNotGiveFailsTheLoad) {
  Fixture f("pooled");
  f.hub.cut_after("1_Pooling/config.json", 0);
  ASSERT_FALSE(f.make());
  HubFake refusing;
  HubOptions away = f.options();
  away.endpoint = refusing.url();
  auto offline = OnnxEmbeddingProvider::create("org/tiny", away);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().chain().at(0), "Failed to download 1_Pooling/config.json for: org/tiny")
      << offline.error().to_string();
  f.hub.cut_after("1_Pooling/config.json", std::nullopt);
  auto loaded = f.make();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  expect_reference_vectors(**loaded, "pooled");
}

// A load whose runtime cannot start the threads it runs the model on (too
// little address space, a limit on processes): it ends at once with an
// error saying so and that the files stay in the cache (the runtime's pool
// would wait for ever on a thread that cannot start, were its threads not
// started before it), nothing is removed, and the next load runs.
TEST(OnnxProvider, ALoadShortOfThreadsSaysItsFilesStay) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < 2)
    GTEST_SKIP() << "on one CPU the runtime starts no thread of its own";
  Fixture f;
  const fs::path snapshot = f.dir / "hub" / "models--org--tiny" / "snapshots" / kModelCommit;
  ASSERT_TRUE(f.make());
  ort::fail_thread_starts_for_tests(0);
  auto failed = f.make();
  ort::fail_thread_starts_for_tests(std::nullopt);
  ASSERT_FALSE(failed);
  const std::vector<std::string> chain = failed.error().chain();
  ASSERT_EQ(chain.size(), 3u) << failed.error().to_string();
  EXPECT_EQ(chain[1], "onnx/model.onnx of org/tiny in the model cache did not load for a cause other than what it "
                      "holds: it stays in the cache");
  EXPECT_TRUE(chain[2].starts_with("onnxruntime could not start the ")) << chain[2];
  EXPECT_TRUE(chain[2].ends_with(" threads it runs the model on (thread 2 did not start: Resource temporarily "
                                 "unavailable)"))
      << chain[2];
  EXPECT_TRUE(fs::exists(snapshot / "onnx" / "model.onnx"));
  auto again = f.make();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE((*again)->embed_text("hello"));
  EXPECT_EQ(f.hub.downloads_of("onnx/model.onnx"), 1);
}

TEST(OnnxProvider, TwoProvidersBuiltAtOnceDownloadEachFileOnce) {
  Fixture f;
  f.hub.set_delay(std::chrono::milliseconds(30));
  std::vector<std::thread> threads;
  std::atomic<int> built{0};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      if (f.make("org/tiny@main")) ++built;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(built, 2);
  for (const char* file : {"config.json", "onnx/model.onnx", "tokenizer.json", "tokenizer_config.json",
                           "special_tokens_map.json", "onnx/model_quantized.onnx", "1_Pooling/config.json"})
    EXPECT_EQ(f.hub.downloads_of(file), 1) << file;
}

TEST(OnnxProvider, ConstructionMessages) {
  struct Case {
    const char* reference;
    const char* message;
  } cases[] = {
      {"", "onnx provider needs a HuggingFace repo id, e.g. onnx:zanth/sentrel-embed"},
      {"   @abc", "onnx provider needs a HuggingFace repo id, e.g. onnx:zanth/sentrel-embed"},
      {"#model.onnx", "onnx provider needs a HuggingFace repo id, e.g. onnx:zanth/sentrel-embed"},
      {"zanth/sentrel-embed@", "onnx model 'zanth/sentrel-embed@' names no revision after '@'"},
      {"zanth/sentrel-embed@ #x.onnx", "onnx model 'zanth/sentrel-embed@ #x.onnx' names no revision after '@'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_onnx_reference(c.reference);
    ASSERT_FALSE(parsed) << c.reference;
    EXPECT_EQ(parsed.error().to_string(), c.message);
  }
  auto full = parse_onnx_reference(" org/m @ v1 # onnx/x.onnx ");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->repository, "org/m");
  EXPECT_EQ(full->revision, "v1");
  EXPECT_EQ(full->graph_path, "onnx/x.onnx");
  EXPECT_FALSE(parse_onnx_reference("../m"));

  // No graph anywhere; and a pinned graph path that is missing.
  auto files = repo_files("bert");
  files.erase("onnx/model.onnx");
  Fixture f;
  f.hub.publish("org/nograph", kModelCommit, files);
  auto none = f.make("org/nograph");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "No ONNX graph found in 'org/nograph'. Looked for: onnx/model_quantized.onnx, onnx/model_int8.onnx, "
            "onnx/model.onnx, model_quantized.onnx, model.onnx. Publish an `onnx/` export in the repo, or pin one "
            "with `onnx:org/nograph#<path-to.onnx>`.");
  auto pinned = f.make("org/tiny#custom/graph.onnx");
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().to_string().find("Looked for: custom/graph.onnx. Publish"), std::string::npos);
  size_t requests = f.hub.request_count();
  auto escaping = f.make("org/tiny#../../../etc/passwd");
  ASSERT_FALSE(escaping);
  EXPECT_NE(escaping.error().to_string().find("Looked for: ../../../etc/passwd. Publish"), std::string::npos);
  EXPECT_EQ(f.hub.request_count(), requests);  // refused before any request or path

  auto broken_config = repo_files("bert");
  broken_config["tokenizer_config.json"] = R"({"pad_token": "[PAD]", "model_max_length": "512"})";
  f.hub.publish("org/nomax", kModelCommit, broken_config);
  auto nomax = f.make("org/nomax");
  ASSERT_FALSE(nomax);
  EXPECT_EQ(nomax.error().chain().front(), "Failed to initialize ONNX session for org/nomax");
  EXPECT_EQ(nomax.error().chain().back(), "tokenizer_config.json is missing a numeric `model_max_length` field");
  broken_config["tokenizer_config.json"] = R"({"pad_token": {"content": 5}, "model_max_length": 512})";
  f.hub.publish("org/nopad", kModelCommit, broken_config);
  auto nopad = f.make("org/nopad");
  ASSERT_FALSE(nopad);
  EXPECT_EQ(nopad.error().chain().back(), "tokenizer_config.json is missing a string `pad_token` field");

  HubOptions plain_http = f.options();
  plain_http.endpoint = "http://hub.example";
  auto refused = OnnxEmbeddingProvider::create("org/tiny", plain_http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain().front(), "Failed to initialize HuggingFace API");

  auto unknown = f.make("org/absent");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().chain().front(), "Failed to download config.json for ONNX model: org/absent");

  // A branch reports the commit it resolved to.
  f.hub.publish("org/tiny", kModelCommit, repo_files("bert"), "stable");
  auto branch = f.make("org/tiny@stable");
  ASSERT_TRUE(branch) << branch.error().to_string();
  EXPECT_EQ(*(*branch)->model_revision(), std::optional<std::string>(kModelCommit));
}

TEST(OnnxPooling, PoolingConfigAndOutputChoice) {
  struct Case {
    const char* json;
    PoolingMode mode;
    std::optional<std::uint64_t> dimension;
  } cases[] = {
      {R"({"pooling_mode": "CLS"})", PoolingMode::Cls, std::nullopt},
      {R"({"pooling_mode": "max", "pooling_mode_cls_token": true})", PoolingMode::Cls, std::nullopt},
      {R"({"pooling_mode": "Mean", "pooling_mode_cls_token": true})", PoolingMode::Mean, std::nullopt},
      {R"({"pooling_mode_cls_token": "yes", "embedding_dimension": 384})", PoolingMode::Mean, 384},
      {R"({"embedding_dimension": -5})", PoolingMode::Mean, std::nullopt},
      {R"({"embedding_dimension": 7.5})", PoolingMode::Mean, std::nullopt},
      {R"([1, 2])", PoolingMode::Mean, std::nullopt},
      {R"(not json)", PoolingMode::Mean, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = parse_pooling_config(c.json);
    EXPECT_EQ(config.mode, c.mode) << c.json;
    EXPECT_EQ(config.dimension, c.dimension) << c.json;
  }
  EXPECT_EQ(*select_output({"anything"}), 0u);
  EXPECT_EQ(*select_output({"pooler_output", "last_hidden_state"}), 1u);
  EXPECT_EQ(*select_output({"last_hidden_state", "text_embeds"}), 1u);
  EXPECT_EQ(*select_output({"a", "sentence_embedding"}), 1u);
  auto none = select_output({"logits", "pooler_output"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(),
            "No suitable output found in the outputs. Available outputs: [\"logits\", \"pooler_output\"]");
}

TEST(OnnxPooling, MaskedMeanClsAndNormalisation) {
  // Two texts, three positions, two values; the second text has one padded position.
  ort::FloatTensor out{true, {2, 3, 2}, {1, 2, 3, 4, 5, 6, /**/ 7, 8, 9, 10, 1000, -1000}};
  std::vector<std::int64_t> mask{1, 1, 1, 1, 1, 0};
  auto mean = pool_output(out, mask, 3, PoolingMode::Mean);
  ASSERT_TRUE(mean);
  EXPECT_EQ((*mean)[0], (Vector{3, 4}));
  EXPECT_EQ((*mean)[1], (Vector{8, 9}));
  auto cls = pool_output(out, mask, 3, PoolingMode::Cls);
  ASSERT_TRUE(cls);
  EXPECT_EQ((*cls)[1], (Vector{7, 8}));
  // A row whose mask is all zeros divides by 1.
  auto unmasked = pool_output(out, {0, 0, 0, 1, 1, 1}, 3, PoolingMode::Mean);
  ASSERT_TRUE(unmasked);
  EXPECT_EQ((*unmasked)[0], (Vector{0, 0}));
  auto mismatch = pool_output(out, {1, 1, 1, 1}, 2, PoolingMode::Mean);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "Could not broadcast attention mask from [2, 2] to [2, 3, 2]");
  auto empty_tokens = pool_output(ort::FloatTensor{true, {2, 0, 2}, {}}, {}, 0, PoolingMode::Cls);
  ASSERT_FALSE(empty_tokens);
  EXPECT_EQ(empty_tokens.error().to_string(), "The output has no token to take the CLS embedding from");
  auto flat = pool_output(ort::FloatTensor{true, {4}, {1, 2, 3, 4}}, {}, 0, PoolingMode::Mean);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().to_string(), "Invalid output shape: [4]. Expected 2D or 3D tensor.");
  auto two_d = pool_output(ort::FloatTensor{true, {2, 2}, {1, 2, 3, 4}}, {}, 0, PoolingMode::Cls);
  ASSERT_TRUE(two_d);
  EXPECT_EQ((*two_d)[1], (Vector{3, 4}));

  Vector zero(4, 0.0f);
  normalise(zero);
  EXPECT_EQ(zero, Vector(4, 0.0f));
  Vector row{3, 4};
  normalise(row);
  EXPECT_NEAR(row[0], 0.6f, 1e-7);
  EXPECT_NEAR(row[1], 0.8f, 1e-7);
}

TEST(OnnxRuntimeEnvironment, IsCreatedOnce) {
  EXPECT_TRUE(ort::shared_onnx_environment());
  EXPECT_TRUE(ort::shared_onnx_environment());
}

}  // namespace
}  // namespace lumolib::embedding
