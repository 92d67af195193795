// Token counting throughput on the mixed corpus that bench/tokens.sh writes
// (code, prose, CJK, emoji, long white-space runs); bench/tokens.sh also runs
// the npm reference encoder on the same file for comparison.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "wendro/tokens/cl100k.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace {

const std::string& corpus() {
  static const std::string text = [] {
    const char* path = std::getenv("WENDRO_TOKENS_CORPUS");
    std::ifstream in(path ? path : "build-bench/tokens-corpus.txt", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text;
}

void BM_CountTokens(benchmark::State& state) {
  const std::string& text = corpus();
  if (text.empty()) return state.SkipWithError("no corpus: run bench/tokens.sh");
  std::uint64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = wendro::tokens::count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeTokens(benchmark::State& state) {
  const std::string& text = corpus();
  if (text.empty()) return state.SkipWithError("no corpus: run bench/tokens.sh");
  const wendro::tokens::Cl100k* tokenizer = wendro::tokens::shared_tokenizer();
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeTokens)->Unit(benchmark::kMillisecond);

void BM_TruncateLongText(benchmark::State& state) {
  const std::string& text = corpus();
  if (text.empty()) return state.SkipWithError("no corpus: run bench/tokens.sh");
  const std::string slice = text.substr(0, 256 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(wendro::tokens::truncate_to_tokens(slice, 8000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slice.size()));
}
BENCHMARK(BM_TruncateLongText)->Unit(benchmark::kMicrosecond);

void BM_CreateTokenizer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wendro::tokens::Cl100k::create());
}
BENCHMARK(BM_CreateTokenizer)->Unit(benchmark::kMillisecond);

}  // namespace
