// Document fetch and index: a page search over 100,000 stored chunks (their
// vectors in memory, the query vector from a fixed embedder), and the
// conversion of a 5 MB HTML page and of the two-page PDF fixture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/search.hpp"
#include "wendro/memory/embedder.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace {

using namespace wendro;

// 100 pages of 1,000 chunks give the 100,000 chunks that are searched.
constexpr std::size_t kPages = 100;
constexpr std::size_t kChunksPerPage = 1000;
constexpr std::size_t kDim = memory::kEmbeddingDimension;

const char* const kWords[] = {"lantern", "wick", "paraffin", "chimney", "flame", "glass", "fuel", "candle",
                              "travel",  "path", "night",    "smoke",   "trim",  "light", "warm", "colour"};

// A vector of random direction and length 1: each part is drawn from a normal distribution, then
// divided by the root of the summed squares. For two such vectors the dot product is the cosine of
// the angle between them.
std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(kDim);
  float norm = 0;
  for (auto& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

// Stands in for a real model: it ignores the text and returns the stored vector, once for each
// text given, so an empty list gives an empty list. pages() sets the vector.
class FixedEmbedder : public memory::Embedder {
 public:
  std::vector<float> vector;
  Result<std::vector<float>> embed_text(std::string_view) override { return vector; }
  Result<std::vector<std::vector<float>>> embed_texts(const std::vector<std::string>& texts) override {
    return std::vector<std::vector<float>>(texts.size(), vector);
  }
};

// Builds the pages once and, as a side effect, installs the shared embedder. A search that should
// use the fixed query vector therefore has to come after the first call.
const std::vector<fetch::Page>& pages() {
  static const std::vector<fetch::Page> made = [] {
    // The fixed seed repeats the same pages from run to run. Words and vectors draw from this one
    // generator in turn, so changing the number of words in a chunk also changes the vectors after
    // it.
    std::mt19937 rng(7);
    std::vector<fetch::Page> out(kPages);
    for (std::size_t p = 0; p < kPages; ++p) {
      out[p].source = "https://example.org/page/" + std::to_string(p);
      out[p].title = "Page " + std::to_string(p);
      for (std::size_t c = 0; c < kChunksPerPage; ++c) {
        std::string text = out[p].title + " > Section\n\n";
        for (int w = 0; w < 120; ++w) {
          text += kWords[rng() % std::size(kWords)];
          text += ' ';
        }
        out[p].chunks.push_back({std::move(text), std::nullopt, {"Section"}});
        out[p].vectors.push_back(random_unit(rng));
      }
    }
    auto embedder = std::make_shared<FixedEmbedder>();
    // Page 3, chunk 5 becomes the query vector.
    const auto match = out[3].vectors[5];  // one chunk matches exactly
    embedder->vector.assign(match.begin(), match.end());
    memory::install_shared_embedder(embedder);
    return out;
  }();
  return made;
}

void BM_SearchPagePassages(benchmark::State& state) {
  // Holds pointers only. They stay valid because the pages live in a static that is not changed
  // after it is built.
  std::vector<const fetch::Page*> view;
  for (const auto& page : pages()) view.push_back(&page);
  for (auto _ : state) {
    // Q in the environment replaces the query text. The query vector stays the same, so only work
    // that depends on the text can change.
    auto found = fetch::search_page_passages(view, std::getenv("Q") ? std::getenv("Q") : "how is the lantern wick trimmed", 5);
    benchmark::DoNotOptimize(found);
  }
}
// The function gets one value for each repetition. With 15 of them, index 15 / 2 = 7 of the sorted
// copy is the middle one.
BENCHMARK(BM_SearchPagePassages)->Unit(benchmark::kMillisecond)->ComputeStatistics(
    "p50", [](const std::vector<double>& v) {
      std::vector<double> s = v;
      std::sort(s.begin(), s.end());
      return s[s.size() / 2];
    })->Repetitions(15)->ReportAggregatesOnly(true);

std::string big_html() {
  std::string html = "<html><head><title>Big</title></head><body><nav><a href=\"/\">Home</a></nav><article>";
  int section = 0;
  // The size is checked before each section, so the page ends at the first whole section past
  // 5,000,000 bytes, plus the closing tags.
  while (html.size() < 5'000'000) {
    html += "<h2>Section " + std::to_string(section++) + "</h2>";
    for (int p = 0; p < 5; ++p)
      html += "<p>Lanterns have lit the paths of travellers for centuries, and each kind burns its fuel in its own "
              "way, with its own <em>smell</em>, colour and <strong>warmth</strong>. Trim the wick flat.</p>";
  }
  html += "</article></body></html>";
  return html;
}

void BM_ConvertHtml5MB(benchmark::State& state) {
  // Static because the library may call this function several times while it settles on an
  // iteration count, and the page need be built only once.
  static const std::string html = big_html();
  for (auto _ : state) {
    auto doc = fetch::convert_document(fetch::ContentType::Html, html);
    benchmark::DoNotOptimize(doc);
  }
  // Total bytes over all iterations, from which the library reports bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_ConvertHtml5MB)->Unit(benchmark::kMillisecond);

void BM_ConvertPdfFixture(benchmark::State& state) {
  // The file is read into memory before the loop, so disk time stays out of the figure.
  std::ifstream in(WENDRO_SOURCE_DIR "/tests/fixtures/fetch/two_pages.pdf", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string pdf = buffer.str();
  for (auto _ : state) {
    auto doc = fetch::convert_document(fetch::ContentType::Pdf, pdf);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(pdf.size()));
}
BENCHMARK(BM_ConvertPdfFixture)->Unit(benchmark::kMicrosecond);

}  // namespace
