/*
 * Exercises the path from a model name to a usable local file and its parsed settings. The first
 * tests check names, cache paths and config.json readers as plain functions on text or temporary
 * files. The later ones run a HubClient against a fake hub with a temporary cache folder, and look
 * at both the returned result and what is left on disk. State passes between clients through that
 * folder, so several tests depend on the order of their fetches: one fills the cache or leaves a
 * trace, the next must react to it.
 */
#include "lumolib/embedding/hub.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lumolib/embedding/model_config.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "wendro/core/sha256.hpp"

namespace lumolib::embedding {
namespace {

namespace fs = std::filesystem;
using wendro::testing::HubFake;
using wendro::testing::TempDir;

// Forty lowercase hexadecimal digits, the form is_commit_id accepts. The two ids differ so that a
// test can tell which snapshot folder answered.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOtherCommit = "89abcdef0123456789abcdef0123456789abcdef";

// These strings become parts of cache paths and of hub requests, so a parent step, an empty
// component, a backslash or a line break must be refused. A repository id needs exactly an owner
// and a name, while a file path may have one or more components.
TEST(HubNames, AreCheckedBeforeTheyReachAPath) {
  for (const char* good : {"zanth/sentrel-embed", "a/b", "Owner_1/name.v2-x"}) EXPECT_TRUE(check_repo_id(good)) << good;
  for (const char* bad : {"", "zanth", "/x", "x/", "../x", "x/..", "a/b/c", "a b/c", "a/.", "a\\b/c", "a/b\n"})
    EXPECT_FALSE(check_repo_id(bad)) << bad;
  // In "a..b" the dots are part of a longer name and do not step to a parent folder, so a check
  // that merely searched for ".." would refuse too much.
  for (const char* good : {"config.json", "onnx/model.onnx", "1_Pooling/config.json", "a..b"})
    EXPECT_TRUE(check_repo_path(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "onnx/../../x", "a//b", "a/./b", "a/", "a\\..\\b", "a\nb"})
    EXPECT_FALSE(check_repo_path(bad)) << bad;
  // A revision may contain slashes, as refs/pr/1 does, but the components obey the same rules as a
  // path, and a leading dash is refused.
  for (const char* good : {"main", "v1.0", "refs/pr/1", kCommit}) EXPECT_TRUE(check_revision(good)) << good;
  for (const char* bad : {"", "..", "a/../b", "/main", "main/", "-x", "a b", "a//b"})
    EXPECT_FALSE(check_revision(bad)) << bad;
  EXPECT_TRUE(is_commit_id(kCommit));
  // Uppercase digits disqualify an id even at the right length, so the same commit cannot appear
  // in two spellings.
  EXPECT_FALSE(is_commit_id("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_FALSE(is_commit_id("main"));
}

TEST(HubCacheFolder, FollowsXdgCacheHome) {
  TempDir dir;
  // The variable points into the temporary folder for the length of the test, which keeps the real
  // user cache untouched.
  wendro::testing::ScopedEnv env({{"XDG_CACHE_HOME", dir.path().string()}});
  auto folder = model_cache_dir();
  ASSERT_TRUE(folder) << folder.error().to_string();
  EXPECT_EQ(*folder, dir.path() / "lumolib" / "huggingface");
  // model_cache_dir creates the folder as well as naming it: nothing else here makes the lumolib
  // directory.
  EXPECT_TRUE(fs::is_directory(*folder));
}

TEST(SnapshotRevision, IsTheFolderHoldingConfigJson) {
  // The revision is read from the path alone, as the name of the folder directly above
  // config.json. Nothing has to exist on disk for this.
  auto rev = snapshot_revision(fs::path("/c/models--a--b/snapshots") / kCommit / "config.json", "a/b");
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, kCommit);
  // A bare file name has no folder above it to take a revision from, so the answer is an error
  // naming the model and the path.
  auto bad = snapshot_revision("config.json", "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Unexpected model hub cache layout for model a/b: config.json");
}

TEST(ConfigDimension, TakesTheFirstQualifyingKey) {
  // Keys are tried in the order hidden_size, d_model, embedding_size, dim, whatever their order in
  // the document. A value that is not a non-negative integer is passed over and the search goes
  // on: "768" is a string, so dim gives 384. Zero does qualify, while 768.0 does not, because it
  // is written as a float.
  struct Case {
    const char* json;
    std::optional<std::uint64_t> dimension;
  } cases[] = {
      {R"({"hidden_size": 768, "d_model": 1024})", 768},
      {R"({"hidden_size": "768", "dim": 384})", 384},
      {R"({"d_model": 512, "embedding_size": 128})", 512},
      {R"({"hidden_size": 768.0})", std::nullopt},
      {R"({"hidden_size": -1})", std::nullopt},
      {R"({"hidden_size": null, "embedding_size": 0})", 0},
      {R"([768])", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Each document goes through both readers, the one for text and the one for a file, so that
    // their rules cannot drift apart. The file is overwritten on each pass.
    auto parsed = parse_config_dimension(c.json, "m");
    wendro::testing::write_text(dir / "config.json", c.json);
    auto read = read_config_dimension(dir / "config.json");
    ASSERT_EQ(parsed.has_value(), c.dimension.has_value()) << c.json;
    ASSERT_EQ(read.has_value(), c.dimension.has_value()) << c.json;
    if (c.dimension) {
      EXPECT_EQ(*parsed, *c.dimension);
      EXPECT_EQ(*read, *c.dimension);
    } else {
      // The file reader knows no model id, so its message gives the path instead.
      EXPECT_EQ(read.error().to_string(), "No embedding dimension found in config.json (" + (dir / "config.json").string() + ")");
    }
  }
}

TEST(ConfigDimension, MessagesNameWhatWasSearchedAndFound) {
  // An array is valid JSON but has no keys, so it ends in the missing-field message with an empty
  // list and not in a parse error.
  auto array = parse_config_dimension("[1, 2]", "org/m");
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error().to_string(),
            "No dimension field found in config.json for model 'org/m'. Searched for fields: [\"hidden_size\", "
            "\"d_model\", \"embedding_size\", \"dim\"]. Available fields: []");
  auto object = parse_config_dimension(R"({"vocab_size": 5, "architectures": []})", "org/m");
  ASSERT_FALSE(object);
  // The available fields are listed in sorted order: vocab_size comes first in the document but
  // last in the message.
  EXPECT_NE(object.error().to_string().find("Available fields: [\"architectures\", \"vocab_size\"]"), std::string::npos);
  auto broken = parse_config_dimension("{", "org/m");
  ASSERT_FALSE(broken);
  // Only the outermost link of the error chain is compared, which leaves the wording of the
  // parser's own message free.
  EXPECT_EQ(broken.error().chain().front(), "Failed to parse config.json as JSON for model: org/m");

  TempDir dir;
  auto missing = read_config_dimension(dir / "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().front(), "Failed to read " + (dir / "nope.json").string());
  wendro::testing::write_text(dir / "bad.json", "{,");
  auto bad = read_config_dimension(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain().front(), "Failed to parse config.json");
}

TEST(DetectArchitecture, FollowsTheTableAndTheJinaRules) {
  // The first entry of architectures decides, and its case matters. For the Bert names,
  // position_embedding_type "alibi" turns the result into JinaBert, and a _name_or_path containing
  // "qk-post-norm" then turns that into JinaCodeBert. Without alibi the name has no effect on a
  // Bert model, whereas a JinaBert architecture needs no alibi for the name to count.
  struct Case {
    const char* json;
    std::optional<ModelArchitecture> architecture;
    const char* message;
  } cases[] = {
      {R"({"architectures": ["XLMRobertaModel", "BertModel"]})", ModelArchitecture::Roberta, nullptr},
      {R"({"architectures": ["BertModel"]})", ModelArchitecture::Bert, nullptr},
      {R"({"architectures": ["BertModel"], "position_embedding_type": "alibi"})", ModelArchitecture::JinaBert, nullptr},
      {R"({"architectures": ["BertForMaskedLM"], "position_embedding_type": "alibi", "_name_or_path": "x/qk-post-norm-y"})",
       ModelArchitecture::JinaCodeBert, nullptr},
      {R"({"architectures": ["BertModel"], "position_embedding_type": "absolute", "_name_or_path": "qk-post-norm"})",
       ModelArchitecture::Bert, nullptr},
      {R"({"architectures": ["BertModel"], "position_embedding_type": "ALIBI"})", ModelArchitecture::Bert, nullptr},
      {R"({"architectures": ["JinaBertModel"]})", ModelArchitecture::JinaBert, nullptr},
      {R"({"architectures": ["JinaBertForMaskedLM"], "_name_or_path": "qk-post-norm"})", ModelArchitecture::JinaCodeBert, nullptr},
      {R"({"architectures": ["Qwen3Model"]})", ModelArchitecture::Qwen3, nullptr},
      {R"({"architectures": ["Qwen2ForSequenceClassification"]})", ModelArchitecture::Qwen2, nullptr},
      {R"({"architectures": ["MPNetForTokenClassification"]})", ModelArchitecture::MPNet, nullptr},
      {R"({})", std::nullopt, "No 'architectures' field in config.json"},
      {R"({"architectures": null})", std::nullopt, "No 'architectures' field in config.json"},
      {R"({"architectures": []})", std::nullopt, "Empty 'architectures' field in config.json"},
      {R"({"architectures": ["bertmodel"]})", std::nullopt,
       "Unsupported model architecture: 'bertmodel'. Supported: BertModel, RobertaModel, XLMRobertaModel, "
       "JinaBertModel, MPNetModel, Qwen2ForCausalLM, Qwen3ForCausalLM"},
  };
  for (const auto& c : cases) {
    // Reading must succeed even for the rows that expect an error: an absent, null or empty list
    // is refused by detect_architecture, not by the reader.
    auto config = read_model_config(c.json);
    ASSERT_TRUE(config) << c.json << ": " << config.error().to_string();
    auto arch = detect_architecture(*config);
    if (c.architecture) {
      ASSERT_TRUE(arch) << c.json << ": " << arch.error().to_string();
      EXPECT_EQ(*arch, *c.architecture) << c.json;
    } else {
      ASSERT_FALSE(arch) << c.json;
      EXPECT_EQ(arch.error().to_string(), c.message);
    }
  }
}

TEST(ModelConfigs, ReadWithTheirDefaultsAndRefusals) {
  auto empty = read_model_config("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->architectures || empty->name_or_path || empty->position_embedding_type);
  // A repeated key is an error, not a case of the last value winning, and text after the closing
  // brace is refused too.
  EXPECT_FALSE(read_model_config(R"({"architectures": ["A"], "architectures": ["B"]})"));
  EXPECT_FALSE(read_model_config("{} x"));

  auto mpnet = read_mpnet_config(R"({"vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 1,
      "num_attention_heads": 2, "intermediate_size": 16, "max_position_embeddings": 64, "other": [1]})");
  ASSERT_TRUE(mpnet) << mpnet.error().to_string();
  EXPECT_EQ(mpnet->layer_norm_eps, 1e-5);
  EXPECT_EQ(mpnet->relative_attention_num_buckets, 32u);
  EXPECT_EQ(mpnet->pad_token_id, 1u);
  // A default stands in for an absent key only. With pad_token_id left out the value is 1, but an
  // explicit null is an error.
  auto mpnet_null = read_mpnet_config(R"({"vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 1,
      "num_attention_heads": 2, "intermediate_size": 16, "max_position_embeddings": 64, "pad_token_id": null})");
  EXPECT_FALSE(mpnet_null);

  // The braces are left out so that each case can append its own fields before the object is
  // closed; an appended piece therefore starts with a comma.
  const std::string jina_base = R"("vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 1,
      "num_attention_heads": 2, "intermediate_size": 16, "max_position_embeddings": 64, "type_vocab_size": 2,
      "initializer_range": 0.02, "layer_norm_eps": 1e-12, "pad_token_id": 0)";
  auto jina = [&](const std::string& extra) { return read_jina_bert_config("{" + jina_base + extra + "}"); };
  // Unlike the Bert reader further down, which falls back to Absolute, this reader has no default
  // for position_embedding_type.
  auto missing_position = jina(R"(, "hidden_act": "gelu")");
  ASSERT_FALSE(missing_position);
  EXPECT_NE(missing_position.error().to_string().find("missing field `position_embedding_type`"), std::string::npos);
  auto gelu_new = jina(R"(, "hidden_act": "gelu_new", "position_embedding_type": "alibi")");
  auto newgelu = jina(R"(, "hidden_act": "newgelu", "position_embedding_type": "absolute")");
  ASSERT_TRUE(gelu_new && newgelu);
  // Two spellings of one activation must give equal values, or code that compares or switches on
  // hidden_act would treat them differently.
  EXPECT_EQ(gelu_new->hidden_act, newgelu->hidden_act);
  EXPECT_EQ(gelu_new->position_embedding_type, PositionEmbeddingType::Alibi);
  // An activation that carries a parameter cannot be given as a bare string. It takes the object
  // form used next, where the key names the activation and the value is its parameter, so {"elu":
  // 1.0} reads as Elu with 1.0.
  EXPECT_FALSE(jina(R"(, "hidden_act": "elu", "position_embedding_type": "alibi")"));
  auto elu = jina(R"(, "hidden_act": {"elu": 1.0}, "position_embedding_type": "alibi")");
  ASSERT_TRUE(elu) << elu.error().to_string();
  EXPECT_EQ(elu->hidden_act.kind, Activation::Kind::Elu);
  EXPECT_EQ(elu->hidden_act.parameter, 1.0);
  // An activation without a parameter may use the object form as well, with null in the
  // parameter's place.
  EXPECT_TRUE(jina(R"(, "hidden_act": {"relu": null}, "position_embedding_type": "alibi")"));
  auto unknown = jina(R"(, "hidden_act": "tanh", "position_embedding_type": "alibi")");
  ASSERT_FALSE(unknown);
  // The refusal lists the accepted names, and finding one of them is enough to show that the list
  // is there.
  EXPECT_NE(unknown.error().to_string().find("`leakyrelu`"), std::string::npos);

  const std::string bert_base = R"("vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 1,
      "num_attention_heads": 2, "intermediate_size": 16, "hidden_act": "gelu", "hidden_dropout_prob": 0.1,
      "max_position_embeddings": 64, "type_vocab_size": 2, "initializer_range": 0.02, "layer_norm_eps": 1e-12,
      "pad_token_id": 0)";
  auto bert = read_bert_config("{" + bert_base + "}");
  ASSERT_TRUE(bert) << bert.error().to_string();
  EXPECT_EQ(bert->position_embedding_type, BertPositionEmbeddingType::Absolute);
  EXPECT_FALSE(bert->use_cache);
  EXPECT_FALSE(bert->classifier_dropout);
  // The Bert reader does not know alibi. Such a model is told apart by detect_architecture and
  // belongs to the Jina reader, which accepts the value.
  EXPECT_FALSE(read_bert_config("{" + bert_base + R"(, "position_embedding_type": "alibi"})"));
}

// Each encoder names the first size it misses in its own field order, and
// reads the array form in that order.
TEST(ModelConfigs, EncoderSizesInTheirOrder) {
  // Turns a result into one string, so a read that unexpectedly succeeds shows up as "read" in the
  // comparison.
  auto error = [](const auto& result) { return result ? std::string("read") : result.error().to_string(); };
  const std::string two = R"({"vocab_size": 10, "hidden_size": 8})";
  // The column is where the closing brace stands, since only there is it certain that a field is
  // missing: 2 for "{}" and 36 for the two-field document.
  EXPECT_EQ(error(read_jina_bert_config("{}")), "missing field `vocab_size` at line 1 column 2");
  EXPECT_EQ(error(read_mpnet_config(two)), "missing field `num_hidden_layers` at line 1 column 36");
  EXPECT_EQ(error(read_bert_config(two)), "missing field `num_hidden_layers` at line 1 column 36");
  EXPECT_EQ(error(read_roberta_config(two)), "missing field `num_hidden_layers` at line 1 column 36");
  // Qwen has intermediate_size in third place, ahead of the layer and head counts, so the same
  // document lacks a different field first.
  EXPECT_EQ(error(read_qwen_config(two)), "missing field `intermediate_size` at line 1 column 36");
  // The reported length is the number of values found, while the expected one counts the optional
  // fields too, even though six values are enough for this reader.
  EXPECT_EQ(error(read_roberta_config("[10, 8, 1, 2]")),
            "invalid length 4, expected struct XLMRobertaConfig with 10 elements at line 1 column 13");

  // Position alone gives the meaning here: vocabulary, hidden size, layers, heads, intermediate
  // size, positions. The four fields after them take their defaults.
  auto roberta = read_roberta_config("[10, 8, 1, 2, 16, 64]");
  ASSERT_TRUE(roberta) << roberta.error().to_string();
  EXPECT_EQ(roberta->num_hidden_layers, 1u);
  EXPECT_EQ(roberta->intermediate_size, 16u);
  EXPECT_EQ(roberta->max_position_embeddings, 64u);
  EXPECT_EQ(roberta->hidden_act, "gelu");
  EXPECT_EQ(roberta->type_vocab_size, 1u);
  EXPECT_EQ(roberta->layer_norm_eps, 1e-5);
  EXPECT_EQ(roberta->pad_token_id, 1u);

  // Five values are too few in the array form, yet the same five sizes are enough as an object
  // below, where the absent fields are either left empty or given defaults.
  EXPECT_EQ(error(read_qwen_config("[10, 8, 16, 1, 2]")),
            "invalid length 5, expected struct QwenConfig with 11 elements at line 1 column 17");
  auto qwen = read_qwen_config(R"({"vocab_size": 10, "hidden_size": 8, "intermediate_size": 16,
      "num_hidden_layers": 1, "num_attention_heads": 2})");
  ASSERT_TRUE(qwen) << qwen.error().to_string();
  EXPECT_EQ(qwen->intermediate_size, 16u);
  EXPECT_EQ(qwen->num_hidden_layers, 1u);
  EXPECT_EQ(qwen->num_attention_heads, 2u);
  // These optional fields stay empty when absent, so a caller can tell "not given" from a chosen
  // value.
  EXPECT_FALSE(qwen->num_key_value_heads || qwen->head_dim || qwen->attention_bias);
  EXPECT_EQ(qwen->max_position_embeddings, 32768u);
  EXPECT_EQ(qwen->rope_theta, 10000.0);
  EXPECT_EQ(qwen->rms_norm_eps, 1e-6);
}

// A hub cache folder and a client of the fake hub.
struct HubFixture {
  TempDir dir;
  HubFake hub;
  HubOptions options() const {
    HubOptions o;
    o.cache_dir = dir / "hub";
    o.endpoint = hub.url();
    return o;
  }
  HubClient client() const { return *HubClient::open(options()); }
};

TEST(HubClientFetch, DownloadsIntoTheStandardLayoutThenAnswersFromTheCache) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"config.json", "{}"}, {"onnx/model.onnx", "graph"}});
  auto client = f.client();
  auto path = client.fetch({"org/model", "main"}, "onnx/model.onnx");
  ASSERT_TRUE(path) << path.error().to_string();
  // The slash of the repository id becomes "--" in the folder name, while the slash inside the
  // file path stays a real subfolder.
  EXPECT_EQ(*path, f.dir / "hub" / "models--org--model" / "snapshots" / kCommit / "onnx" / "model.onnx");
  EXPECT_EQ(wendro::testing::read_text(*path), "graph");
  // The branch is stored as a small file holding its commit, which lets a later fetch of "main"
  // find the snapshot without asking the hub.
  EXPECT_EQ(wendro::testing::read_text(f.dir / "hub" / "models--org--model" / "refs" / "main"), kCommit);

  // A missing file is remembered at its commit.
  auto missing = client.fetch({"org/model", "main"}, "onnx/model_int8.onnx");
  ASSERT_FALSE(missing);
  // Counted after the failed fetch, so that its requests are included. The three fetches that
  // follow, by branch, by commit and for the missing file, must add none.
  size_t before = f.hub.request_count();
  EXPECT_TRUE(client.fetch({"org/model", "main"}, "onnx/model.onnx"));
  EXPECT_TRUE(client.fetch({"org/model", kCommit}, "onnx/model.onnx"));
  EXPECT_FALSE(client.fetch({"org/model", "main"}, "onnx/model_int8.onnx"));
  EXPECT_EQ(f.hub.request_count(), before);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(f.dir / "hub" / "models--org--model"))
    EXPECT_EQ(entry.path().filename().string().find(".incomplete"), std::string::npos);
}

TEST(HubClientFetch, AFileIsDownloadedOnceByConcurrentFetches) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"model.onnx", std::string(100000, 'x')}});
  // The delay keeps the first download running while the other threads arrive; without it they
  // might simply find a finished file and prove nothing about waiting.
  f.hub.set_delay(std::chrono::milliseconds(100));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // Each thread opens its own client, so the threads have no client object in common and must
      // coordinate through the cache folder.
      auto client = f.client();
      if (client.fetch({"org/model", "main"}, "model.onnx")) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(f.hub.downloads_of("model.onnx"), 1);
}

TEST(HubClientFetch, FollowsRedirectsAndChecksTheAnnouncedDigest) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"big.onnx", "large bytes"}, {"bad.onnx", "tampered"}});
  // Both files are redirected, so the good one shows that a redirect works and the bad one that
  // the digest is still checked after it.
  f.hub.redirect("big.onnx");
  f.hub.redirect("bad.onnx");
  f.hub.announce_wrong_digest("bad.onnx");
  auto client = f.client();
  auto big = client.fetch({"org/model", "main"}, "big.onnx");
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(wendro::testing::read_text(*big), "large bytes");
  auto bad = client.fetch({"org/model", "main"}, "bad.onnx");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("does not match its SHA-256"), std::string::npos);
  // A mismatch must leave nothing at the final path, because a file found there is later served
  // from the cache without a new request.
  EXPECT_FALSE(fs::exists(f.dir / "hub" / "models--org--model" / "snapshots" / kCommit / "bad.onnx"));
}

// A body the hub ends before the length it announced: the error says the
// download was cut and that nothing of it was kept; the next fetch downloads
// it whole.
TEST(HubClientFetch, ACutDownloadSaysSoAndKeepsNothing) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"model.onnx", std::string(100000, 'x')}});
  auto client = f.client();
  // Covers a body that ends before its first byte and one that ends partway. The second round also
  // shows that the first cut did not block a new download.
  for (const std::size_t sent : {std::size_t{0}, std::size_t{40000}}) {
    f.hub.cut_after("model.onnx", sent);
    auto cut = client.fetch({"org/model", "main"}, "model.onnx");
    ASSERT_FALSE(cut) << sent;
    EXPECT_TRUE(is_download_cut(cut.error())) << cut.error().to_string();
    // Index 1 is the link just below the outermost context, where the description of the cut is
    // expected.
    EXPECT_EQ(cut.error().chain().at(1),
              "the download of model.onnx of org/model was cut short after " + std::to_string(sent) +
                  " of the 100000 bytes its answer announced: nothing of it is kept in the model cache, and the next "
                  "start downloads it again")
        << cut.error().to_string();
    EXPECT_FALSE(fs::exists(f.dir / "hub" / "models--org--model" / "snapshots" / kCommit / "model.onnx"));
  }
  // The 40000-byte cut is still in force, so this fetch fails as well. A cut shows that the file
  // exists, so it must not count as missing from the repository.
  EXPECT_FALSE(is_not_in_repository(client.fetch({"org/model", "main"}, "model.onnx").error()));
  // Passing nullopt lifts the cut, and the same client must then get all 100000 bytes.
  f.hub.cut_after("model.onnx", std::nullopt);
  auto whole = client.fetch({"org/model", "main"}, "model.onnx");
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(fs::file_size(*whole), 100000u);
  auto missing = client.fetch({"org/model", "main"}, "other.onnx");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_in_repository(missing.error()));
  for (const auto& entry : fs::directory_iterator(f.dir / "hub" / "models--org--model"))
    EXPECT_EQ(entry.path().filename().string().find(".incomplete"), std::string::npos);
}

TEST(HubClientFetch, RefusesPlainHttpAwayFromTheLoopback) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"a.onnx", "x"}});
  // The first request goes to the fake hub as usual; it is the redirect's target that has to be
  // refused, so the rule applies to each hop and not just to the configured endpoint.
  f.hub.redirect_elsewhere("a.onnx", "http://example.invalid/a.onnx");
  auto fetched = f.client().fetch({"org/model", "main"}, "a.onnx");
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().to_string().find("only https is allowed"), std::string::npos);
  HubOptions plain;
  plain.cache_dir = f.dir / "hub";
  plain.endpoint = "http://hub.example";
  // A plain http endpoint on another host is refused when the client is opened, before there is
  // anything to fetch with.
  EXPECT_FALSE(HubClient::open(plain));
}

TEST(HubClientFetch, EnforcesTheByteCapAndTheNameChecks) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"model.onnx", std::string(5000, 'x')}});
  auto options = f.options();
  // The body has 5000 bytes, well above this cap, so the download must be refused and not cut down
  // to 1000 bytes.
  options.max_file_bytes = 1000;
  auto capped = HubClient::open(options)->fetch({"org/model", "main"}, "model.onnx");
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().to_string().find("larger than the 1000 bytes"), std::string::npos);
  auto client = f.client();
  EXPECT_FALSE(client.fetch({"org/../x", "main"}, "model.onnx"));
  EXPECT_FALSE(client.fetch({"org/model", "../main"}, "model.onnx"));
  EXPECT_FALSE(client.fetch({"org/model", "main"}, "../../model.onnx"));
  // The single request belongs to the capped fetch. The three bad names must fail before anything
  // is sent.
  EXPECT_EQ(f.hub.request_count(), 1u);
}

TEST(HubClientFetch, AFilledCacheNeedsNoHub) {
  TempDir dir;
  // Lays out by hand what a download would leave: the snapshot folder and a ref file naming its
  // commit. Both are needed, since the fetch asks for "main" and has to get from there to the
  // folder.
  fs::path snap = dir / "hub" / "models--org--model" / "snapshots" / kOtherCommit;
  wendro::testing::write_text(snap / "config.json", "{\"hidden_size\": 4}");
  wendro::testing::write_text(dir / "hub" / "models--org--model" / "refs" / "main", kOtherCommit);
  HubOptions options;
  options.cache_dir = dir / "hub";
  options.endpoint = "http://127.0.0.1:9";  // nothing listens there
  auto client = HubClient::open(options);
  ASSERT_TRUE(client);
  auto path = client->fetch({"org/model", "main"}, "config.json");
  ASSERT_TRUE(path) << path.error().to_string();
  // Taking the revision back out of the returned path shows that the ref led to the right
  // snapshot.
  EXPECT_EQ(*snapshot_revision(*path, "org/model"), kOtherCommit);
}


// What each answer tells of a file: only the hub's own 404 is the
// repository's lack of it; a refusal, a hub out of reach or a proxy that
// refuses the tunnel tell nothing of it, and say what happened; a failure
// after a redirect that named the file is never its absence.
TEST(HubClientFetch, WhatEachAnswerTellsOfAFile) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"a.onnx", "x"}, {"moved.onnx", "y"}});
  // The target is a path the hub does not serve. The hub itself knew the file and redirected, so
  // the failure behind the redirect must not be read as absence.
  f.hub.redirect_elsewhere("moved.onnx", f.hub.url() + "/cdn/nowhere");
  wendro::testing::ConnectProxy proxy;
  proxy.refuse(403);
  const std::string closed = "http://127.0.0.1:" + std::to_string(wendro::testing::RefusingPort().port());
  // The https scheme sends this endpoint through the proxy set below. The proxy answers 403 to the
  // tunnel request, so no server is needed behind this port.
  const std::string tunnelled = "https://localhost:" + std::to_string(wendro::testing::free_port());
  struct Case {
    std::string name;
    std::string endpoint;
    std::string file;
    int refusal;  // the hub's answer for every file, or 0
    bool absent;
    // The expected text when the error tells nothing of the file, or nullopt when it is of another
    // kind. with_status says whether that text rests on an HTTP status.
    std::optional<std::string> untold;
    bool with_status;
  } cases[] = {
      {"a file the commit lacks", f.hub.url(), "none.onnx", 0, true, std::nullopt, false},
      {"a mirror's 403", f.hub.url(), "none.onnx", 403, false, "the model hub at " + f.hub.url() + " answered HTTP 403", true},
      {"a hub's 401", f.hub.url(), "a.onnx", 401, false, "the model hub at " + f.hub.url() + " answered HTTP 401", true},
      {"a hub in trouble", f.hub.url(), "a.onnx", 503, false, "the model hub at " + f.hub.url() + " answered HTTP 503", true},
      {"a redirect's target that lacks it", f.hub.url(), "moved.onnx", 0, false, std::nullopt, false},
      {"the proxy's refusal", tunnelled, "a.onnx", 0, false,
       "the proxy at " + proxy.url() + " refused the tunnel to " + tunnelled + ": 403", true},
  };
  // Both spellings of the exemption variable are unset, since a value inherited from the
  // environment could let localhost bypass the proxy.
  wendro::testing::ScopedEnv env({{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, because absence is remembered there: the first row's answer for
    // none.onnx would otherwise reach the mirror row, which asks for the same file.
    TempDir cache;
    HubOptions options = f.options();
    options.cache_dir = cache / "hub";
    options.endpoint = c.endpoint;
    f.hub.refuse("*", c.refusal);
    auto fetched = HubClient::open(options)->fetch({"org/model", "main"}, c.file);
    // Zero ends the refusal. It is reset before the assertions, so a failing check cannot leave it
    // set.
    f.hub.refuse("*", 0);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(is_not_in_repository(fetched.error()), c.absent) << fetched.error().to_string();
    EXPECT_EQ(untold_of_the_file(fetched.error()), c.untold) << fetched.error().to_string();
    EXPECT_EQ(untold_with_a_status(fetched.error()), c.with_status);
    EXPECT_FALSE(is_download_cut(fetched.error()));
  }
  // No answer at all.
  HubOptions away = f.options();
  // The fixture's own cache folder is still unused at this point, as the cases above had their
  // own, so no stored answer can hide the failed connection.
  away.endpoint = closed;
  auto out_of_reach = HubClient::open(away)->fetch({"org/model", "main"}, "other.onnx");
  ASSERT_FALSE(out_of_reach);
  EXPECT_TRUE(is_hub_out_of_reach(out_of_reach.error()));
  EXPECT_TRUE(untold_of_the_file(out_of_reach.error()));
  // Nobody answered, so there is no status to report, even though the error does count as telling
  // nothing of the file.
  EXPECT_FALSE(untold_with_a_status(out_of_reach.error()));
}

// A download cut short is remembered in the cache: a later fetch that
// cannot download the file again, from a hub out of reach or one that
// refuses, says that cut, not that the hub told nothing; the whole file,
// once downloaded, ends the memory.
TEST(HubClientFetch, ACutIsRememberedUntilTheFileComesWhole) {
  HubFixture f;
  f.hub.publish("org/model", kCommit, {{"config.json", "{}"}, {"model.onnx", std::string(100000, 'x')}});
  auto client = f.client();
  // This first fetch stores the commit of "main" in the cache. The branch can then be resolved,
  // and the remembered cut found under that commit, while the hub is out of reach.
  ASSERT_TRUE(client.fetch({"org/model", "main"}, "config.json"));
  f.hub.cut_after("model.onnx", 40000);
  ASSERT_FALSE(client.fetch({"org/model", "main"}, "model.onnx"));
  // The hub could now send the whole file, so the failures below come from the closed port or the
  // refusal and not from a second cut.
  f.hub.cut_after("model.onnx", std::nullopt);

  HubOptions away = f.options();
  away.endpoint = "http://127.0.0.1:" + std::to_string(wendro::testing::RefusingPort().port());
  // The memory has to survive being reported: the second round, with a refusing hub, must still
  // find the cut the first round told of.
  for (const bool refusing : {false, true}) {
    if (refusing) f.hub.refuse("*", 403);
    auto later = HubClient::open(refusing ? f.options() : away)->fetch({"org/model", "main"}, "model.onnx");
    f.hub.refuse("*", 0);
    ASSERT_FALSE(later);
    EXPECT_TRUE(is_download_cut(later.error())) << later.error().to_string();
    // The remembered cut takes precedence over what the hub's failure would say by itself, so a
    // caller sees one kind of error and not both.
    EXPECT_FALSE(untold_of_the_file(later.error()));
    EXPECT_EQ(later.error().chain().at(1),
              "model.onnx of org/model is not in the model cache: its download at an earlier start did not end (it "
              "was cut short after 40000 of the 100000 bytes its answer announced), and the model hub at " +
                  (refusing ? f.hub.url() : away.endpoint) + " could not give it now")
        << later.error().to_string();
  }
  auto whole = client.fetch({"org/model", "main"}, "model.onnx");
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(fs::file_size(*whole), 100000u);
  // The memory is a file under .cut, placed by commit and file name. It must go once the download
  // is complete, or a later failure could report a cut that no longer matters.
  EXPECT_FALSE(fs::exists(f.dir / "hub" / "models--org--model" / ".cut" / kCommit / "model.onnx"));
}

}  // namespace
}  // namespace lumolib::embedding
