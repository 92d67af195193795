/*
 * Tests the local transformer embedding stack from the bottom up: weight files, numeric kernels,
 * encoders, and then the provider that downloads a model and embeds text with it. The encoders are
 * compared with stored reference values, and the provider also with an ONNX provider on the same
 * weights. Provider tests publish a model's files on a fake hub and point a cache in a temporary
 * directory at it; many then damage, withhold or replace files and check the message, the download
 * counts and what is left in the cache. The last tests cover the Unigram model and a precompiled
 * character map through small documents built by hand.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/model_config.hpp"
#include "lumolib/embedding/onnx_provider.hpp"
#include "lumolib/embedding/provider.hpp"
#include "lumolib/embedding/safetensors.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "lumolib/embedding/transformer.hpp"
#include "lumolib/embedding/transformer_kernels.hpp"
#include "lumolib/embedding/transformer_provider.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/hub_fake.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::embedding {
namespace transformer_cases {

namespace fs = std::filesystem;
using wendro::testing::HubFake;
using wendro::testing::TempDir;

// The revision the fake hub serves. It also names the snapshot directory in the cache and is what
// model_revision() must return.
constexpr const char* kCommit = "7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f6a7b8c9d";

// Read in binary, since the weights must arrive byte for byte. A file that cannot be opened gives
// an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path fixture(const std::string& variant) { return fs::path(EMBEDDING_FIXTURE_DIR) / variant; }

// Keys are paths relative to the variant's directory, with forward slashes on any platform, as
// files are named on the hub.
std::map<std::string, std::string> repo_files(const std::string& variant) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(fixture(variant))) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), fixture(variant)).generic_string();
    // The reference values lie beside the model but are not part of it, so they are not published.
    if (rel != "expected.json") files[rel] = slurp(entry.path());
  }
  return files;
}

nlohmann::json expected(const std::string& variant) { return nlohmann::json::parse(slurp(fixture(variant) / "expected.json")); }

// Every test publishes under its own model identifier: loaded models live as
// long as the process.
std::string unique_id(const std::string& stem) {
  // Atomic, so that two callers cannot get the same number. The "org/" prefix is relied on
  // elsewhere: the tests that build cache paths cut it off with substr(4).
  static std::atomic<int> counter{0};
  return "org/" + stem + "-" + std::to_string(counter++);
}

// One fake hub with a cache directory of its own, so download counts and cached files belong to a
// single test or case.
struct Hub {
  TempDir dir;
  HubFake hub;
  // Built afresh on each call, so a test may change its copy, for example the endpoint, and still
  // share the cache directory.
  HubOptions options() const {
    HubOptions o;
    o.cache_dir = dir / "hub";
    o.endpoint = hub.url();
    return o;
  }
  std::string publish(const std::string& stem, std::map<std::string, std::string> files) {
    std::string id = unique_id(stem);
    hub.publish(id, kCommit, std::move(files));
    return id;
  }
};

// The size check ends this function, not the calling test, and keeps the loop from reading past
// the shorter list.
void expect_close(const std::vector<float>& got, const nlohmann::json& want, double tolerance, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i].get<double>(), tolerance) << what << " value " << i;
}

// ---- safetensors ----

std::string tensor_file(const std::string& header, const std::string& data) {
  // The layout is an 8-byte little-endian header length, the JSON header, then the data. For the
  // header "{}" the first byte is 2 and the next seven are 0.
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

TEST(Safetensors, ReadsF32F16AndBf16AsFloats) {
  std::string data;
  // Bytes are put down low end first by shifting, so the result does not depend on the byte order
  // of the machine running the test.
  auto put16 = [&](std::uint16_t v) { data += static_cast<char>(v & 0xff), data += static_cast<char>(v >> 8); };
  auto put32 = [&](float f) {
    auto u = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) data += static_cast<char>((u >> (8 * i)) & 0xff);
  };
  put32(1.5f), put32(-2.0f);               // F32 [2] at 0..8
  put16(0x3c00), put16(0xc000), put16(0x0001);  // F16 1, -2, smallest subnormal at 8..14
  put16(0x3fc0);                           // BF16 1.5 at 14..16
  // The ranges follow from shape and width: [1,3] in F16 is 3 × 2 = 6 bytes, from 8 to 14. An
  // empty shape is a single value, so "c" takes 2 bytes.
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
      R"("b":{"dtype":"F16","shape":[1,3],"data_offsets":[8,14]},"c":{"dtype":"BF16","shape":[],"data_offsets":[14,16]}})";
  auto t = parse_safetensors(tensor_file(header, data));
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->at("a").values, (std::vector<float>{1.5f, -2.0f}));
  EXPECT_EQ(t->at("b").shape, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(t->at("b").values[0], 1.0f);
  EXPECT_EQ(t->at("b").values[1], -2.0f);
  // A subnormal has no implicit leading one, so a conversion that only shifts the exponent would
  // get this value wrong.
  EXPECT_FLOAT_EQ(t->at("b").values[2], std::ldexp(1.0f, -24));
  EXPECT_EQ(t->at("c").values, (std::vector<float>{1.5f}));
}

TEST(Safetensors, RefusesUntrustedBytesThatDoNotAddUp) {
  // Eight bytes of data for the entries below whose range claims eight, so that the fault lies in
  // the header and not in a short file.
  const std::string eight(8, 'x');
  // Sizes are the delicate part. Shape [3] in F32 needs 12 bytes against a range of 8. Two
  // dimensions of 2^32 multiply to 2^64, which wraps to 0 in 64 bits and must not pass as small.
  // The range [8,0] has a negative length, which would wrap in unsigned arithmetic.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"shorter than the length", "abc", "shorter than its 8-byte header length"},
      {"header past the end", tensor_file("{}", "").substr(0, 8) + "{", "runs past the end"},
      {"offset past the end", tensor_file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", "1234"),
       "outside the 4 bytes"},
      {"shape against range", tensor_file(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
       "needs 12 bytes but its range holds 8"},
      {"huge shape", tensor_file(R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", eight),
       "too large"},
      {"reversed range", tensor_file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight), "outside"},
      {"other dtype", tensor_file(R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", eight),
       "has dtype I64; only F32, F16 and BF16"},
      {"header not JSON", tensor_file("{nope", ""), "safetensors header is not readable"},
      {"entry without offsets", tensor_file(R"({"a":{"dtype":"F32","shape":[2]}})", eight), "data_offsets"},
  };
  for (const auto& c : cases) {
    auto t = parse_safetensors(c.bytes);
    ASSERT_FALSE(t) << c.name;
    // Looks for a part of the message, so text that an outer layer adds around it does not matter.
    EXPECT_NE(t.error().to_string().find(c.message), std::string::npos) << c.name << ": " << t.error().to_string();
  }
}

// ---- position rules ----

// Both forms of the projection against sums in double precision, over shapes
// that leave rows, weight rows and columns outside the kernels' tiles.
TEST(TransformerKernels, ProjectionMatchesPlainSums) {
  using namespace kernels;
  struct Shape {
    std::size_t rows, inputs, outputs;
  };
  const Shape shapes[] = {{1, 3, 1}, {2, 8, 4}, {3, 13, 7}, {5, 16, 9}, {7, 37, 6}, {16, 384, 12}};
  std::vector<KernelForm> forms{KernelForm::Baseline};
  // The AVX2 form is tried only where the processor has those instructions; elsewhere running it
  // would end the process.
  if (uses_avx2_fma()) forms.push_back(KernelForm::Avx2Fma);
  for (const auto& shape : shapes) {
    std::vector<float> x(shape.rows * shape.inputs), w(shape.outputs * shape.inputs);
    // Sines and cosines give values of both signs that are the same on each run, so a failure can
    // be repeated.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.7f * static_cast<float>(i) + 0.3f);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::cos(1.3f * static_cast<float>(i));
    for (KernelForm form : forms) {
      // Filled with −1, so a cell that the kernel leaves out does not pass for a sum that happens
      // to be near zero.
      std::vector<float> y(shape.rows * shape.outputs, -1.0f);
      // The weights are stored one row per output, so y[r][j] is the product of row r of x with
      // row j of w, as the loops below compute it.
      project_rows_in(form, x.data(), shape.rows, shape.inputs, w.data(), shape.outputs, y.data());
      for (std::size_t r = 0; r < shape.rows; ++r)
        for (std::size_t j = 0; j < shape.outputs; ++j) {
          double want = 0;
          for (std::size_t k = 0; k < shape.inputs; ++k)
            want += static_cast<double>(x[r * shape.inputs + k]) * w[j * shape.inputs + k];
          // The tolerance is absolute: the kernels add up to 384 products in single precision, and
          // their rounding depends on the order of the additions.
          EXPECT_NEAR(y[r * shape.outputs + j], want, 1e-4)
              << "form " << static_cast<int>(form) << ", shape " << shape.rows << "x" << shape.inputs << "x"
              << shape.outputs << ", at " << r << "," << j;
        }
    }
  }
}

TEST(TransformerKernels, AlibiSlopesByHeadCount) {
  // A slope is minus two to the power −e, so the tests can be written in exponents.
  auto p = [](double e) { return static_cast<float>(-std::pow(2.0, -e)); };
  EXPECT_EQ(alibi_slopes(1), (std::vector<float>{p(8)}));
  EXPECT_EQ(alibi_slopes(8), (std::vector<float>{p(1), p(2), p(3), p(4), p(5), p(6), p(7), p(8)}));
  auto twelve = alibi_slopes(12);
  // For 8 heads the exponents are 1 to 8. Twelve is not a power of two, so those eight are
  // followed by every second exponent of the 16-head series 0.5, 1, 1.5, 2 and so on: 0.5, 1.5,
  // 2.5, 3.5.
  std::vector<double> exponents = {1, 2, 3, 4, 5, 6, 7, 8, 0.5, 1.5, 2.5, 3.5};
  ASSERT_EQ(twelve.size(), 12u);
  for (size_t h = 0; h < 12; ++h) EXPECT_FLOAT_EQ(twelve[h], p(exponents[h])) << "head " << h;
}

TEST(TransformerKernels, MpnetBucketsAndPositions) {
  // Half of the 32 buckets serve each sign, and negative distances are shifted by 16: 1 gives 1,
  // −1 gives 17. Small distances have a bucket of their own, larger ones share: 12 gives 8 +
  // 8·ln(12/8)/ln(16) ≈ 9.2, so 9. Far distances stay at 15 and 31.
  const std::pair<std::int64_t, std::uint32_t> buckets[] = {{0, 0},    {1, 1},    {-1, 17},   {7, 7},
                                                            {-7, 23},  {12, 9},   {-12, 25},  {50, 13},
                                                            {100, 15}, {-100, 31}, {1000, 15}, {-1000, 31}};
  for (auto [rel, bucket] : buckets) EXPECT_EQ(relative_position_bucket(rel, 32), bucket) << "rel " << rel;
  std::vector<std::uint32_t> plain = {0, 5, 6, 2}, padded = {0, 1, 6};
  // With padding id 1, numbering starts at 2. A padding token gets 0 and is not counted, so the
  // token after it takes 3, not 4.
  EXPECT_EQ(mpnet_position_ids(plain, 1), (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(mpnet_position_ids(padded, 1), (std::vector<std::uint32_t>{2, 0, 3}));
}

TEST(TransformerKernels, NormalisingAZeroVectorKeepsItZero) {
  // Dividing by a zero norm would give NaN, so the zero vector has to come back unchanged.
  EXPECT_EQ(mean_pool_and_normalize({0, 0, 0, 0}, 2, 2), (Vector{0, 0}));
  // Two tokens of width two, stored one after the other: (1, 2) and (3, 6). The norm of their mean
  // is the root of 4 + 16.
  auto v = mean_pool_and_normalize({1, 2, 3, 6}, 2, 2);  // mean (2, 4)
  EXPECT_NEAR(v[0], 2 / std::sqrt(20.0), 1e-6);
  EXPECT_NEAR(v[1], 4 / std::sqrt(20.0), 1e-6);
}

// ---- every family against its NumPy reference ----

class Families : public ::testing::TestWithParam<std::string> {};

TEST_P(Families, HiddenStatesAndVectorsMatchTheReference) {
  const std::string variant = GetParam();
  const auto want = expected(variant);
  const std::string config = slurp(fixture(variant) / "config.json");
  // Only the architecture is detected from this first reading; the builder gets the configuration
  // text itself and takes its sizes from there.
  auto probe = read_model_config(config);
  ASSERT_TRUE(probe);
  auto architecture = detect_architecture(*probe);
  ASSERT_TRUE(architecture) << architecture.error().to_string();
  auto tensors = read_safetensors_file(fixture(variant) / "model.safetensors");
  ASSERT_TRUE(tensors) << tensors.error().to_string();
  // The tensors are moved into the encoder, so they must not be used after this call.
  auto encoder = build_transformer_encoder(*architecture, config, std::move(*tensors));
  ASSERT_TRUE(encoder) << encoder.error().to_string();

  Hub hub;
  const std::string id = hub.publish(variant, repo_files(variant));
  // The expected width is given to the constructor, so no file needs to be fetched before the
  // first request.
  HuggingFaceEmbeddingProvider provider(id, want["cases"][0]["width"].get<size_t>(), hub.options());
  std::vector<std::string> texts;
  for (const auto& c : want["cases"]) texts.push_back(c["text"].get<std::string>());
  auto batch = provider.embed_texts(texts, EmbeddingInputType::None);
  ASSERT_TRUE(batch) << batch.error().to_string();
  ASSERT_EQ(batch->embeddings.size(), texts.size());
  // The reported count must agree with the library's own counting function over the texts, not
  // with the number of ids that the model saw.
  EXPECT_EQ(batch->tokens, total_embedding_tokens(texts));
  auto tokenizer = provider.model_tokenizer();
  // Two things to check: that the call succeeded and that the pointer it returned is not null.
  ASSERT_TRUE(tokenizer && *tokenizer);

  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& c = want["cases"][i];
    std::vector<std::uint32_t> ids = c["ids"].get<std::vector<std::uint32_t>>();
    // The encoder runs on the reference's ids, without the tokenizer. If the hidden states agree
    // and the vector does not, the fault lies in tokenizing, pooling or the provider and not in
    // the layers.
    auto hidden = (*encoder)->forward(ids);
    ASSERT_TRUE(hidden) << hidden.error().to_string();
    expect_close(hidden->values, c["hidden"], 1e-5, variant + " hidden, text " + std::to_string(i));
    expect_close(batch->embeddings[i], c["vector"], 1e-5, variant + " vector, text " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(Transformer, Families,
                         ::testing::Values("st_bert", "st_roberta", "st_jina", "st_jina_code", "st_mpnet", "st_qwen2",
                                           "st_qwen3"));

// ---- the provider ----

TEST(TransformerProvider, AgreesWithTheOnnxProviderOnTheSameWeights) {
  Hub hub;
  // Both providers use this identifier and the same cache directory, so they work from the same
  // files.
  const std::string id = hub.publish("st-bert", repo_files("st_bert"));
  auto onnx = OnnxEmbeddingProvider::create(id, hub.options());
  ASSERT_TRUE(onnx) << onnx.error().to_string();
  const HubOptions options = hub.options();
  auto made = create_embedding_provider(EmbeddingProviderKind::HuggingFace, id, &options);
  ASSERT_TRUE(made) << made.error().to_string();
  auto& local = **made;
  EXPECT_EQ(local.dimension(), 16u);

  const auto want = expected("st_bert");
  std::vector<std::string> texts;
  for (const auto& c : want["cases"]) texts.push_back(c["text"].get<std::string>());
  // 4000 letters, a space and 400 short words. Both providers have to cut such a text at the same
  // place, or their vectors would differ.
  texts.push_back(std::string(4000, 'a') + " " + [] {  // far longer than the 24 positions: cut, not refused
    std::string s;
    for (int i = 0; i < 200; ++i) s += "one two ";
    return s;
  }());
  auto a = onnx->get()->embed_texts(texts, EmbeddingInputType::Query);
  auto b = local.embed_texts(texts, EmbeddingInputType::Query);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_EQ(a->embeddings.size(), b->embeddings.size());
  // The token counts must match too, also for the text that is cut.
  EXPECT_EQ(a->tokens, b->tokens);
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(a->embeddings[i].size(), b->embeddings[i].size());
    for (size_t k = 0; k < a->embeddings[i].size(); ++k)
      EXPECT_NEAR(a->embeddings[i][k], b->embeddings[i][k], 1e-5) << "text " << i << " value " << k;
  }
  auto one = local.embed_text(texts[1]);
  ASSERT_TRUE(one);
  // The single-text call reports the count of its own text, so nothing of the earlier batch may
  // leak into it.
  EXPECT_EQ(one->tokens, count_embedding_tokens(texts[1]));
  auto revision = local.model_revision();
  ASSERT_TRUE(revision && *revision);
  EXPECT_EQ(**revision, kCommit);
  // An empty batch is a success with no vectors and no tokens, not an error.
  auto none = local.embed_texts({}, EmbeddingInputType::Document);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->embeddings.empty());
  EXPECT_EQ(none->tokens, 0u);
}

TEST(TransformerProvider, Qwen2GivesTheSameVectorWhateverRanBetween) {
  Hub hub;
  const std::string id = hub.publish("qwen2", repo_files("st_qwen2"));
  HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
  auto first = provider.embed_text("hello world");
  ASSERT_TRUE(first) << first.error().to_string();
  // Twenty other embeddings of another length run between the two calls, from four threads, to
  // disturb any state that a forward pass might leave behind.
  std::vector<std::thread> others;
  for (int t = 0; t < 4; ++t)
    others.emplace_back([&] {
      // A failed assertion inside the lambda ends that thread's function and not the test; the
      // failure is still recorded.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(provider.embed_text("the quick brown fox jumps over the lazy dog"));
    });
  for (auto& t : others) t.join();
  auto again = provider.embed_text("hello world");
  ASSERT_TRUE(again);
  // Compared for exact equality: the same text through the same weights has to give the same bits,
  // and a tolerance would hide a small leftover.
  EXPECT_EQ(first->embedding, again->embedding);
}

TEST(TransformerProvider, TwoProvidersAtOnceShareOneDownloadAndOneLoad) {
  Hub hub;
  // The delay stretches each download, so the second provider arrives while the first is still
  // loading.
  hub.hub.set_delay(std::chrono::milliseconds(30));
  const std::string id = hub.publish("shared", repo_files("st_mpnet"));
  HuggingFaceEmbeddingProvider a(id, 16, hub.options()), b(id, 16, hub.options());
  // Each thread writes a result of its own, so no lock is needed; they are read after both joins.
  wendro::Result<std::shared_ptr<const Tokenizer>> ta, tb;
  std::thread one([&] { ta = a.model_tokenizer(); });
  std::thread two([&] { tb = b.model_tokenizer(); });
  one.join();
  two.join();
  ASSERT_TRUE(ta && tb);
  // Comparing addresses is the point: equal contents could also come from two separate loads.
  EXPECT_EQ(ta->get(), tb->get());  // the same loaded model
  for (const char* file : {"config.json", "tokenizer.json", "model.safetensors"})
    EXPECT_EQ(hub.hub.downloads_of(file), 1) << file;
  // With tokenizer.json present, the fallback pair must not even be asked for.
  EXPECT_EQ(hub.hub.downloads_of("vocab.json"), 0);
  EXPECT_EQ(hub.hub.downloads_of("merges.txt"), 0);
}

TEST(TransformerProvider, FallsBackToVocabAndMergesWithoutTokenizerJson) {
  Hub hub;
  auto files = repo_files("st_bert");
  files.erase("tokenizer.json");
  // Byte-level BPE: "Ġ" is the leading space, and no "<unk>" is needed.
  files["vocab.json"] = R"({"<s>":0,"<pad>":1,"</s>":2,"\u0120":3,"h":4,"i":5,"\u0120h":6,"\u0120hi":7})";
  files["merges.txt"] = "#version: 0.2\n\xc4\xa0 h\n\xc4\xa0h i\n";
  const std::string id = hub.publish("bpe", files);
  HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
  auto tokenizer = provider.model_tokenizer();
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  auto encoded = (*tokenizer)->encode("  hi \n", true);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  // The blanks around "hi" add no tokens: one "Ġhi" stands between <s> with 0 and </s> with 2.
  EXPECT_EQ(encoded->ids, (std::vector<std::int64_t>{0, 7, 2}));
  auto vector = provider.embed_text("hi");
  ASSERT_TRUE(vector) << vector.error().to_string();
  // Only the length is checked, since the weights were made for the fixture's own vocabulary and
  // the values mean nothing for this one.
  EXPECT_EQ(vector->embedding.size(), 16u);
}

TEST(TransformerProvider, LoadFailuresCarryTheirMessages) {
  // Takes the map by value, so the caller's set of files stays complete for the next case.
  auto without = [](std::map<std::string, std::string> files, std::initializer_list<const char*> names) {
    for (auto n : names) files.erase(n);
    return files;
  };
  auto bert = repo_files("st_bert");
  auto code = repo_files("st_jina_code");
  auto unsupported = bert;
  unsupported["config.json"] = R"({"architectures":["GPT2LMHeadModel"],"hidden_size":16})";
  auto bin_only = without(bert, {"model.safetensors"});
  bin_only["pytorch_model.bin"] = "PK\x03\x04 pickled";
  // The weights are pickled and the architecture is unsupported as well; the table below expects
  // the architecture to be the fault that is named.
  auto bin_unsupported = without(unsupported, {"model.safetensors"});
  bin_unsupported["pytorch_model.bin"] = "PK\x03\x04 pickled";
  auto broken_code = code;  // a JinaBert code checkpoint missing its key norm of layer 1
  {
    std::string& st = broken_code["model.safetensors"];
    const std::string name = "encoder.layer.1.attention.self.layer_norm_k.weight";
    // The header comes before the data, so the first match is the tensor's name in the JSON.
    auto at = st.find(name);
    ASSERT_NE(at, std::string::npos);
    // "weight" has six letters, so this position is its "w". Replacing a single letter keeps the
    // header's length, and with it the length field and all offsets, valid.
    st[at + name.size() - 6] = 'X';  // "...layer_norm_k.Xeight": the tensor is there under another name
  }
  auto bad_config = bert;
  // The architecture is known here but the other sizes are absent, so detection succeeds and the
  // parsing of the configuration fails.
  bad_config["config.json"] = R"({"architectures":["BertModel"],"hidden_size":16})";

  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::vector<std::string> messages;
  } cases[] = {
      {"no tokenizer files", without(bert, {"tokenizer.json"}),
       {"Could not find tokenizer files for model: {}. Expected either tokenizer.json or (vocab.json + merges.txt). "
        "This model may not be compatible."}},
      {"vocab without merges",
       [&] {
         auto f = without(bert, {"tokenizer.json"});
         f["vocab.json"] = "{}";
         return f;
       }(),
       {"Could not find tokenizer files for model: {}."}},
      {"no weights", without(bert, {"model.safetensors"}),
       {"Could not find model weights in safetensors or pytorch format"}},
      {"pickled weights", bin_only,
       {"PyTorch .bin format not supported in this implementation. Please use a model with safetensors format."}},
      {"pickled weights of an unsupported architecture", bin_unsupported,
       {"Unsupported model architecture: 'GPT2LMHeadModel'"}},
      {"a missing tensor", broken_code,
       {"Failed to load JinaCodeBert (QK-post-norm) model",
        "cannot find tensor encoder.layer.1.attention.self.layer_norm_k.weight"}},
      {"a configuration missing sizes", bad_config, {"Failed to parse config.json as BERT config", "missing field"}},
      {"no config.json", without(bert, {"config.json"}), {"Failed to download config.json for model: {}"}},
  };
  for (auto& c : cases) {
    // A new hub and cache for each case, so the download counts below start from zero.
    Hub hub;
    const std::string id = hub.publish("broken", c.files);
    HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
    auto result = provider.embed_text("hello");
    ASSERT_FALSE(result) << c.name;
    const std::string text = result.error().to_string();
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(text.rfind("Failed to load HuggingFace model: " + id + ": ", 0), 0u) << c.name << ": " << text;
    // Taken by value, because the placeholder {} is replaced by the identifier, which is not known
    // until the model is published.
    for (auto message : c.messages) {
      if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, id);
      EXPECT_NE(text.find(message), std::string::npos) << c.name << ": " << text;
    }
    if (std::string(c.name) == "vocab without merges") {
      // The vocabulary alone is not enough: the merges were asked for once and the hub did not
      // have them.
      EXPECT_EQ(hub.hub.downloads_of("merges.txt"), 1);
    }
    if (std::string(c.name).find("pickled") != std::string::npos) {
      // The pickled file is fetched before the load fails, so the message rests on a file that the
      // hub really has.
      EXPECT_EQ(hub.hub.downloads_of("pytorch_model.bin"), 1);
    }
    // Nothing is kept: the next request loads again.
    auto revision = provider.model_revision();
    // The hub still has the same damaged files, so a second attempt must fail as well. A
    // half-loaded model kept from the first would answer here.
    EXPECT_FALSE(revision) << c.name;
  }
}

TEST(TransformerProvider, AFailedLoadIsTriedAgainOnTheNextRequest) {
  Hub hub;
  // Only the identifier is made here; publishing comes later, so the first request finds nothing.
  const std::string id = unique_id("later");
  HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
  auto first = provider.embed_text("hello");  // the hub does not have it yet
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().to_string().find("Failed to download config.json for model: " + id), std::string::npos);
  hub.hub.publish(id, kCommit, repo_files("st_qwen3"));
  // The same provider object is used again: it must not remember the failure.
  auto later = provider.embed_text("hello");
  ASSERT_TRUE(later) << later.error().to_string();
  double norm = 0;
  for (float v : later->embedding) norm += double(v) * v;
  // A sum of squares near 1 shows that the vector is normalised to unit length.
  EXPECT_NEAR(norm, 1.0, 1e-5);
}

// The weights cut short on the way, then a start whose hub is out of reach
// (it refuses every file): the load says the weights could not be had, not
// that the model has none.
TEST(TransformerProvider, AFileTheHubDoesNotGiveSaysSo) {
  Hub hub;
  const std::string id = hub.publish("away", repo_files("st_qwen3"));
  // No byte of the weights arrives, but the configuration and tokenizer are cached by then. The
  // second load therefore gets as far as the weights without the hub.
  hub.hub.cut_after("model.safetensors", 0);
  ASSERT_FALSE(HuggingFaceEmbeddingProvider(id, 16, hub.options()).embed_text("hello"));
  // Nothing was published on this second hub, so it has no file to give. The options below differ
  // in the endpoint alone and keep the first hub's cache.
  HubFake refusing;
  HubOptions away = hub.options();
  away.endpoint = refusing.url();
  auto offline = HuggingFaceEmbeddingProvider(id, 16, away).embed_text("hello");
  ASSERT_FALSE(offline);
  EXPECT_NE(offline.error().to_string().find("Failed to download the weights of model: " + id), std::string::npos)
      << offline.error().to_string();
  // The other message would tell the user to pick another model, when the trouble is the
  // connection.
  EXPECT_EQ(offline.error().to_string().find("Could not find"), std::string::npos) << offline.error().to_string();
}

// A cache filled by hand without the weights, beside a mirror that answers
// 403 for what it does not hold: the load says that the hub could not be
// asked for them, not that the model has none.
TEST(TransformerProvider, NoWeightsInACacheFilledByHandSaysTheHubCouldNotBeAsked) {
  TempDir dir;
  HubFake mirror;
  // Each path is answered with 403 and not 404: a refusal does not say whether the file exists.
  mirror.refuse("*", 403);
  const std::string id = unique_id("by-hand");
  // The cache spells "/" as "--": org/by-hand-7 lies in models--org--by-hand-7. The first four
  // characters, "org/", are cut off because the prefix already stands there.
  const fs::path repo = dir / "hub" / ("models--org--" + id.substr(4));
  for (const auto& [name, bytes] : repo_files("st_bert"))
    if (name != "model.safetensors") wendro::testing::write_text(repo / "snapshots" / kCommit / name, bytes);
  // The reference names the snapshot to use; the cache is read through it, so a snapshot without
  // it would not be found as the main revision.
  wendro::testing::write_text(repo / "refs" / "main", kCommit);
  HubOptions options;
  options.cache_dir = dir / "hub";
  options.endpoint = mirror.url();
  auto got = HuggingFaceEmbeddingProvider(id, 16, options).embed_text("hello");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("No model weights of " + id +
                                         " are in the model cache, and the model hub could not be asked for them (the "
                                         "model hub at " + mirror.url() + " answered HTTP 403)"),
            std::string::npos)
      << got.error().to_string();
}

// A hub address that answers some files with another body (a proxy's sign-in
// page, with a 200): the file that does not load is not kept, nor are those
// the same load downloaded with it, and the failure names the hub's address;
// the next load, at the hub itself, fetches them again and works. A file that
// does not load, left in the cache from before, goes alone.
TEST(TransformerProvider, AModelFileThatDoesNotLoadIsNotKept) {
  const std::string page = "<html><body>Sign in to go on.</body></html>";
  // A second set of files without tokenizer.json, so the load takes the vocabulary and merges and
  // their failures can be tested.
  auto bpe = repo_files("st_bert");
  bpe.erase("tokenizer.json");
  bpe["vocab.json"] = R"({"<s>":0,"<pad>":1,"</s>":2,"\u0120":3,"h":4,"i":5,"\u0120h":6,"\u0120hi":7})";
  bpe["merges.txt"] = "#version: 0.2\n\xc4\xa0 h\n\xc4\xa0h i\n";
  // When every file is paged, only config.json is listed as removed: the load fails there and
  // fetches nothing after it. The later a file is read, the more files have come with it.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::set<std::string> paged;  // the files the proxy answers with its page
    bool at_construction;         // the provider's construction fails, else its first load
    std::string message;          // {} the model, {hub} the proxy's address
    std::vector<std::string> removed;
  } cases[] = {
      {"every file paged", repo_files("st_bert"), {"config.json", "tokenizer.json", "model.safetensors"}, true,
       "config.json of {} in the model cache does not load: it was removed from the cache, and the next start "
       "downloads it again from the model hub at {hub}",
       {"config.json"}},
      {"the tokenizer paged", repo_files("st_bert"), {"tokenizer.json"}, false,
       "tokenizer.json of {} in the model cache does not load: it was removed from the cache, with config.json that "
       "came with it, and the next start downloads them again from the model hub at {hub}",
       {"config.json", "tokenizer.json"}},
      {"the weights paged", repo_files("st_bert"), {"model.safetensors"}, false,
       "model.safetensors of {} in the model cache does not load: it was removed from the cache, with config.json "
       "and tokenizer.json that came with it, and the next start downloads them again from the model hub at {hub}",
       {"config.json", "tokenizer.json", "model.safetensors"}},
      {"the vocabulary paged", bpe, {"vocab.json"}, false,
       "vocab.json of {} in the model cache does not load: it was removed from the cache, with config.json and "
       "merges.txt that came with it, and the next start downloads them again from the model hub at {hub}",
       {"config.json", "vocab.json", "merges.txt"}},
      {"the merges paged", bpe, {"merges.txt"}, false,
       "vocab.json and merges.txt of {} in the model cache do not load: they were removed from the cache, with "
       "config.json that came with them, and the next start downloads them again from the model hub at {hub}",
       {"config.json", "vocab.json", "merges.txt"}},
  };
  for (auto& c : cases) {
    Hub hub;
    HubFake proxy;
    const std::string id = hub.publish("paged", c.files);
    auto pages = c.files;
    for (const auto& name : c.paged) pages[name] = page;
    // Published under the same commit as on the real hub, so both fill the same snapshot directory
    // and wrong files would be found by the next load.
    proxy.publish(id, kCommit, pages);
    HubOptions through_proxy = hub.options();
    // Only the address changes; the cache directory stays that of the real hub.
    through_proxy.endpoint = proxy.url();
    std::string message = c.message;
    // The lengths 2 and 5 are those of "{}" and "{hub}". The first search cannot hit the second
    // marker, since that has letters between its braces.
    message.replace(message.find("{}"), 2, id);
    message.replace(message.find("{hub}"), 5, proxy.url());

    const wendro::Error error = [&] {
      // create() is given no width, so it has to read the configuration and fails at once when
      // that is a page. The constructor used below is told the width and fails at its first
      // request.
      if (c.at_construction) return HuggingFaceEmbeddingProvider::create(id, through_proxy).error();
      return HuggingFaceEmbeddingProvider(id, 16, through_proxy).embed_text("hello").error();
    }();
    const auto& chain = error.chain();
    // The whole message must be one link of the error chain, so a wrong list of files cannot slip
    // through as it could in a search for a part.
    EXPECT_NE(std::find(chain.begin(), chain.end(), message), chain.end()) << c.name << ": " << error.to_string();
    const fs::path snapshot = hub.dir / "hub" / ("models--org--" + id.substr(4)) / "snapshots" / kCommit;
    for (const auto& name : c.removed) EXPECT_FALSE(fs::exists(snapshot / name)) << c.name << ": " << name;

    // The same cache and the right address: this succeeds only if each page was removed, since a
    // cached file would be used again.
    auto provider = HuggingFaceEmbeddingProvider::create(id, hub.options());
    ASSERT_TRUE(provider) << c.name << ": " << provider.error().to_string();
    auto vector = (*provider)->embed_text("hi");
    EXPECT_TRUE(vector) << c.name << ": " << vector.error().to_string();
  }

  // A cache filled by hand with a tokenizer and weights that do not load:
  // each goes alone, and the files downloaded meanwhile stay.
  Hub hub;
  const std::string id = hub.publish("by-hand", repo_files("st_bert"));
  const fs::path repo = hub.dir / "hub" / ("models--org--" + id.substr(4));
  // All files are placed first, then two are overwritten below, so the cache is complete and the
  // load has no need to download before it fails.
  for (const auto& [name, bytes] : repo_files("st_bert"))
    wendro::testing::write_text(repo / "snapshots" / kCommit / name, bytes);
  wendro::testing::write_text(repo / "refs" / "main", kCommit);
  wendro::testing::write_text(repo / "snapshots" / kCommit / "tokenizer.json", R"({"version": "not a tokenizer"})");
  wendro::testing::write_text(repo / "snapshots" / kCommit / "model.safetensors", page);
  HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
  // The order is that of the load: the tokenizer is read before the weights, so the first request
  // meets one bad file and the second the other.
  for (const char* file : {"tokenizer.json", "model.safetensors"}) {
    auto failed = provider.embed_text("hello");
    ASSERT_FALSE(failed) << file;
    EXPECT_NE(failed.error().to_string().find(std::string(file) + " of " + id + " in the model cache does not load: "
                                              "it was removed from the cache, and the next start downloads it "
                                              "again from the model hub at " + hub.hub.url() + ": "),
              std::string::npos)
        << failed.error().to_string();
  }
  auto loaded = provider.embed_text("hello");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // One download each shows that the fresh tokenizer survived the failure of the weights. None for
  // config.json shows that the good file placed by hand was left alone.
  EXPECT_EQ(hub.hub.downloads_of("tokenizer.json"), 1);
  EXPECT_EQ(hub.hub.downloads_of("model.safetensors"), 1);
  EXPECT_EQ(hub.hub.downloads_of("config.json"), 0);
}

// A load that runs out of memory (here under an address-space limit a
// little above what the process holds, with weights larger than that) says
// so and removes nothing: the next load, with memory, takes the same files
// from the cache.
TEST(TransformerProvider, ALoadThatRunsOutOfMemoryKeepsItsFiles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process rather than fail an allocation under an address-space "
                  "limit";
#endif
  // The weights with one more tensor, which no layer reads, of 48 MiB.
  auto files = repo_files("st_bert");
  std::string& weights = files["model.safetensors"];
  std::uint64_t header_length = 0;
  // The length is stored low byte first, so reading from byte 7 down to 0 and shifting by 8 puts
  // it together: bytes 2, 1, 0 and so on give 1 × 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | static_cast<unsigned char>(weights[i]);
  nlohmann::json header = nlohmann::json::parse(weights.substr(8, header_length));
  std::string data = weights.substr(8 + header_length);
  // 12 × 2^20 floats of 4 bytes are 48 MiB, three times the room the child process gets below.
  constexpr std::size_t kPadFloats = std::size_t{12} << 20;
  // The new tensor begins where the old data ends. Offsets count from the start of the data and
  // not of the file, so those of the other tensors stay right although the header grows.
  header["padding"] = {{"dtype", "F32"}, {"shape", {kPadFloats}}, {"data_offsets", {data.size(), data.size() + 4 * kPadFloats}}};
  data.append(4 * kPadFloats, '\0');
  // The header is longer now, so the file is put together again with a new length field.
  weights = tensor_file(header.dump(), data);

  Hub hub;
  const std::string id = hub.publish("large", files);
  const fs::path repo = hub.dir / "hub" / ("models--org--" + id.substr(4));
  // With the files already in the cache, the child needs no download, and the memory runs out
  // while the model is being loaded.
  for (const auto& [name, bytes] : files) wendro::testing::write_text(repo / "snapshots" / kCommit / name, bytes);
  wendro::testing::write_text(repo / "refs" / "main", kCommit);

  // In a child of its own, whose address space may grow by 16 MiB.
  const std::string said = wendro::testing::said_in_child_with_address_room(std::uint64_t{16} << 20, [&] {
    // The child hands its outcome back as text, since a Result in its memory cannot be seen from
    // the parent.
    auto vector = HuggingFaceEmbeddingProvider(id, 16, hub.options()).embed_text("hello");
    return vector ? std::string("loaded") : vector.error().to_string();
  });
  EXPECT_NE(said.find("the files of " + id +
                       " in the model cache did not load for a cause other than what they hold: they stay in the "
                       "cache: Loading the model " + id + " ran out of memory"),
            std::string::npos)
      << said;
  // Files that failed to load for want of memory are not damaged; removing them would cost a
  // needless download.
  for (const auto& [name, bytes] : files) EXPECT_TRUE(fs::exists(repo / "snapshots" / kCommit / name)) << name;

  auto loaded = HuggingFaceEmbeddingProvider(id, 16, hub.options()).embed_text("hello");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // No download at all: the parent, which has no such limit, loads the very files that the child
  // could not.
  EXPECT_EQ(hub.hub.downloads_of("model.safetensors"), 0);
}

TEST(TransformerProvider, AVectorThatIsNotFiniteFailsTheRequest) {
  auto files = repo_files("st_bert");
  std::string& st = files["model.safetensors"];
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | static_cast<unsigned char>(st[static_cast<size_t>(i)]);
  auto header = nlohmann::json::parse(st.substr(8, header_len));
  // The position in the file is the 8 length bytes, plus the header, plus the tensor's offset,
  // which counts from the end of the header.
  const size_t at = 8 + header_len + header["embeddings.LayerNorm.bias"]["data_offsets"][0].get<size_t>();
  const std::uint32_t nan = 0x7fc00000u;
  // Overwrites the first float of the bias with a NaN, low byte first. The size is unchanged, so
  // the file still loads and the fault shows up only in the computed vector.
  for (int i = 0; i < 4; ++i) st[at + static_cast<size_t>(i)] = static_cast<char>((nan >> (8 * i)) & 0xff);
  Hub hub;
  const std::string id = hub.publish("nan", files);
  HuggingFaceEmbeddingProvider provider(id, 16, hub.options());
  auto result = provider.embed_texts({"hello world"}, EmbeddingInputType::None);
  ASSERT_FALSE(result);
  // A NaN spreads through sums and products, so the request must fail instead of returning a
  // vector that no comparison can use.
  EXPECT_NE(result.error().to_string().find("not finite"), std::string::npos) << result.error().to_string();
}

// ---- the Unigram model with the Metaspace pre-tokeniser ----

TEST(UnigramTokenizer, FindsTheMostLikelySegmentation) {
  // A token's id is its place in this list, and its score is a log probability, so the scores of a
  // segmentation add up and the highest sum wins. The cheap "w" and "o" tempt a greedy search, but
  // "r" is missing, so that way needs an unknown token.
  nlohmann::json vocab = nlohmann::json::array({
      {"<s>", 0.0}, {"<pad>", 0.0}, {"</s>", 0.0}, {"<unk>", 0.0},
      {"\xe2\x96\x81", -2.0}, {"\xe2\x96\x81" "hello", -3.0}, {"\xe2\x96\x81" "he", -2.0}, {"llo", -2.0},
      {"\xe2\x96\x81" "wor", -3.0}, {"ld", -3.0}, {"\xe2\x96\x81" "world", -7.0}, {"w", -1.0}, {"o", -1.0},
  });
  // With "always", each text gets a "▁" in front, so "hello" is looked up as "▁hello". The
  // post-processor then puts <s> and </s> around the ids.
  nlohmann::json doc = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\xe2\x96\x81"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor", {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}}},
  };
  auto tokenizer = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  struct Case {
    const char* text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"hello", {0, 5, 2}},            // ▁hello (−3) beats ▁he + llo (−4)
      {"world", {0, 8, 9, 2}},          // ▁wor + ld (−6) beats ▁world (−7)
      {"hello zz world", {0, 5, 4, 3, 8, 9, 2}},  // "zz": one unknown token for both characters
  };
  for (const auto& c : cases) {
    auto e = tokenizer->encode(c.text, true);
    ASSERT_TRUE(e) << c.text << ": " << e.error().to_string();
    // In the third case "▁" is known by itself and gets 4, while the two unknown letters after it
    // share a single 3.
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
}

// A character map of one entry, "Ａ" (fullwidth A) -> "A", as a double-array
// trie over the key's UTF-8 bytes.
std::string one_entry_charsmap() {
  const std::string key = "\xef\xbc\xa1";
  // Large enough for the positions used: the node bases are 1, 1000, 2000 and 3000, spaced widely
  // so that the nodes cannot collide.
  std::vector<std::uint32_t> units(4000, 0);
  std::uint32_t base = 1;
  // The root carries no label; its offset, from bit 10 up, leads to the base of the first byte.
  units[0] = base << 10;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    // A child lies at the base XOR its byte. For the first byte, 1 ^ 0xef = 238; the next base is
    // 1000.
    const std::uint32_t pos = base ^ c, next = 1000 * static_cast<std::uint32_t>(i + 1);
    // The low byte holds the label for checking the match, bit 8 says that a key ends here, and
    // the offset is stored as position XOR next base: 238 ^ 1000 = 774, and a reader gets 238 ^
    // 774 = 1000 back.
    units[pos] = c | ((pos ^ next) << 10) | (i + 1 == key.size() ? 256u : 0u);
    base = next;
  }
  units[base] = 0x80000000u;  // the value: offset 0 of the texts below
  std::string blob;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // The size is given in bytes and not in units, 4000 × 4 = 16000, so a reader knows where the
  // trie ends and the texts begin.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) put(u);
  // The explicit length 2 keeps the zero byte that ends the replacement text; a plain literal
  // would stop before it.
  blob += std::string("A\0", 2);
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Base64: three bytes become four characters. The blob has 4 + 16000 + 2 = 16006 bytes, one more
  // than a multiple of three, so the output ends in two "=".
  for (size_t i = 0; i < blob.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(blob[i]) << 16;
    if (i + 1 < blob.size()) n |= static_cast<unsigned char>(blob[i + 1]) << 8;
    if (i + 2 < blob.size()) n |= static_cast<unsigned char>(blob[i + 2]);
    out += digits[(n >> 18) & 63];
    out += digits[(n >> 12) & 63];
    out += i + 1 < blob.size() ? digits[(n >> 6) & 63] : '=';
    out += i + 2 < blob.size() ? digits[n & 63] : '=';
  }
  return out;
}

TEST(UnigramTokenizer, PrecompiledCharacterMapReplacesMappedCharacters) {
  // The vocabulary holds "xAy" with a plain A, so the first word is found only if the fullwidth
  // letter has been replaced before the model sees it.
  nlohmann::json doc = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", nlohmann::json::array({
          {{"type", "Precompiled"}, {"precompiled_charsmap", one_entry_charsmap()}}})}}},
      {"pre_tokenizer", {{"type", "WhitespaceSplit"}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", {{"[UNK]", 0}, {"xAy", 1}, {"b", 2}}}}},
  };
  auto tokenizer = Tokenizer::from_json(doc.dump());
  ASSERT_TRUE(tokenizer) << tokenizer.error().to_string();
  auto e = tokenizer->encode("x\xef\xbc\xa1y b \xef\xbc\xa2", false);  // "xＡy b Ｂ": Ｂ is not mapped
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->ids, (std::vector<std::int64_t>{1, 2, 0}));
  // The offsets still refer to the original bytes: x, three for the fullwidth letter and y make 5,
  // though the normalised word has 3.
  EXPECT_EQ(e->offsets.front(), (std::pair<size_t, size_t>{0, 5}));
}

}  // namespace transformer_cases
}  // namespace lumolib::embedding
