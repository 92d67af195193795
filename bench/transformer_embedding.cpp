// Texts per second of the in-process transformer provider against the ONNX
// provider on one BERT checkpoint (6 layers, hidden size 384, generated
// weights in both forms by bench/transformer_embedding.sh), one text at a
// time and 32 texts of mixed length per call. Run pinned to one CPU (the .sh
// does) for the single-threaded comparison: both engines then use one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "lumolib/embedding/onnx_provider.hpp"
#include "lumolib/embedding/transformer_provider.hpp"
#include "tests/support/hub_fake.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lumolib::embedding;

// Forty lower-case hexadecimal digits, the only form the hub client accepts as a commit id.
constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";

// The fake hub, the cache folder and both providers, held together for as long as the process
// runs. A non-empty error means that the providers may be null, so it has to be looked at before
// either is used.
struct Setup {
  std::unique_ptr<wendro::testing::HubFake> hub;
  fs::path cache;
  std::unique_ptr<EmbeddingProvider> onnx, local;
  std::string error;
};

// The static local is filled on the first call and shared by the four benchmarks, so the model is
// published and loaded once. A failed setup is kept as well, and each benchmark then reports the
// same error.
Setup& setup() {
  static Setup s = [] {
    Setup out;
    const char* dir = std::getenv("WENDRO_TRANSFORMER_BENCH_MODEL");
    fs::path root = dir ? dir : "build-bench/transformer-bench/model";
    if (!fs::exists(root / "model.safetensors")) {
      out.error = "no model: run bench/transformer_embedding.sh";
      return out;
    }
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      // Files are published under their path relative to the model folder, with forward slashes,
      // as a repository names them.
      files[fs::relative(e.path(), root).generic_string()] = ss.str();
    }
    out.hub = std::make_unique<wendro::testing::HubFake>();
    out.hub->publish("bench/bert6", kCommit, std::move(files));
    // The process id in the name gives each running benchmark its own cache folder.
    out.cache = fs::temp_directory_path() / ("wendro-transformer-bench-" + std::to_string(::getpid()));
    HubOptions options;
    options.cache_dir = out.cache;
    options.endpoint = out.hub->url();
    auto onnx = OnnxEmbeddingProvider::create("bench/bert6", options);
    auto local = HuggingFaceEmbeddingProvider::create("bench/bert6", options);
    // Both providers are created before either result is judged; when both fail, the ONNX error is
    // the one reported.
    if (!onnx || !local) {
      out.error = !onnx ? onnx.error().to_string() : local.error().to_string();
      return out;
    }
    out.onnx = std::move(*onnx);
    out.local = std::move(*local);
    // Load both before timing.
    (void)out.onnx->embed_text("warm up");
    (void)out.local->embed_text("warm up");
    return out;
  }();
  return s;
}

// The texts are the same in each run. Text 0 has 3 words, text 1 has 40 and text 3 has 3 + 111 =
// 114. The word index moves by 7 modulo 19, which share no factor, so 19 words in a row are all
// different.
std::vector<std::string> mixed_texts() {
  static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "hello", "world",
                                "model", "text", "vector", "small", "tiny", "batch", "order", "long", "short"};
  std::vector<std::string> out;
  for (int i = 0; i < 32; ++i) {
    const int n = 3 + (i * 37) % 120;  // 3 to 122 words
    std::string t;
    for (int k = 0; k < n; ++k) t += std::string(k ? " " : "") + words[(i + k * 7) % 19];
    out.push_back(t);
  }
  return out;
}

// Setup and text building stay outside the timed loop. The two flags choose the provider and the
// input: one nine-word sentence, or the 32 mixed texts in one call.
void run(benchmark::State& state, bool local, bool batch) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  EmbeddingProvider& p = local ? *s.local : *s.onnx;
  const auto texts = batch ? mixed_texts() : std::vector<std::string>{"the quick brown fox jumps over the lazy dog"};
  for (auto _ : state) {
    auto r = p.embed_texts(texts, EmbeddingInputType::None);
    // A failed call ends the benchmark at once, so no rate is reported from runs that did not
    // embed.
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
    benchmark::DoNotOptimize(r->embeddings.data());
  }
  // An iteration counts as many items as it has texts, 32 for the batch, so the items per second
  // are texts per second in both forms.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

void BM_Transformer_OneText(benchmark::State& s) { run(s, true, false); }
void BM_Onnx_OneText(benchmark::State& s) { run(s, false, false); }
void BM_Transformer_32MixedTexts(benchmark::State& s) { run(s, true, true); }
void BM_Onnx_32MixedTexts(benchmark::State& s) { run(s, false, true); }
BENCHMARK(BM_Transformer_OneText)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Onnx_OneText)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The batch runs get twice the minimum time, as one iteration embeds 32 texts.
BENCHMARK(BM_Transformer_32MixedTexts)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Onnx_32MixedTexts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
