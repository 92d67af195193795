// Token counting throughput on the mixed corpus that bench/tokens.sh writes
// (code, prose, CJK, emoji, long white-space runs); bench/tokens.sh also runs
// the npm reference encoder on the same file for comparison. Then the shapes
// that one call of an agent can carry and that take the long-piece paths: a
// run of one letter (alone and after a space), of digits, of white space and
// of punctuation, base64, minified code, a line of CJK without a break, a
// long line of words in several scripts and a run of emoji, each of 1 MiB and of 16 MiB, counted
// exactly (BM_CountShape) and against the authorizer's budget of 23,000
// tokens, which stops once the budget is passed (BM_CountShapeUpTo).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wendro/tokens/cl100k.hpp"
#include "wendro/tokens/token_counter.hpp"

namespace {

// Times counting, encoding and truncation on a corpus file, the creation of a tokenizer, and
// counting on generated texts of ten shapes. The corpus is read once, from the path in
// WENDRO_TOKENS_CORPUS or a default one; an unreadable file gives an empty string, and the
// benchmarks that need it then skip with a message. The shape benchmarks are registered while
// globals are initialized, before main runs. Their texts are made on first use and kept, so the
// exact and the limited count of a shape and size work on the same bytes.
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
  // The assignment inside the call keeps the last count for the counter below.
  for (auto _ : state) benchmark::DoNotOptimize(tokens = wendro::tokens::count_tokens(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_CountTokens)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EncodeTokens(benchmark::State& state) {
  const std::string& text = corpus();
  if (text.empty()) return state.SkipWithError("no corpus: run bench/tokens.sh");
  // Fetched once before the loop, so the loop times encoding and not the lookup or a first
  // creation.
  const wendro::tokens::Cl100k* tokenizer = wendro::tokens::shared_tokenizer();
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeTokens)->Unit(benchmark::kMillisecond);

void BM_TruncateLongText(benchmark::State& state) {
  const std::string& text = corpus();
  if (text.empty()) return state.SkipWithError("no corpus: run bench/tokens.sh");
  // A shorter corpus is used whole, which is why the byte count below takes the size of the slice.
  const std::string slice = text.substr(0, 256 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(wendro::tokens::truncate_to_tokens(slice, 8000));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * slice.size()));
}
BENCHMARK(BM_TruncateLongText)->Unit(benchmark::kMicrosecond);

void BM_CreateTokenizer(benchmark::State& state) {
  // Each iteration makes a new tokenizer and destroys it again, and both are timed.
  for (auto _ : state) benchmark::DoNotOptimize(wendro::tokens::Cl100k::create());
}
BENCHMARK(BM_CreateTokenizer)->Unit(benchmark::kMillisecond);

// The shapes, each `bytes` long (cut back to a character boundary), the same
// on every run.
struct Random {
  // The fixed start value makes each new Random give the same sequence, so the texts do not change
  // between runs.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // `n` must not be zero. The remainder favors small values slightly, which does not matter for
  // the small tables used here.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Creates its own Random, so a text depends only on `bytes` and `unit`, not on which shapes were
// made before it.
std::string repeat_until(std::size_t bytes, const std::function<std::string(Random&)>& unit) {
  Random random;
  std::string text;
  while (text.size() < bytes) text += unit(random);
  // The loop above may overshoot by part of a unit, and this cut can fall inside a character. The
  // lines below then remove trailing continuation bytes and the lead byte before them. With
  // three-byte characters, 1,048,576 bytes leave one lone lead byte, and the result has 1,048,575.
  // ASCII text keeps its full length.
  text.resize(bytes);
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

std::string shape(const std::string& name, std::size_t bytes) {
  // The tables are static, so the lambdas below can use them without a capture, and they are built
  // only once.
  static const std::string kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const std::vector<std::string> kMinified = {
      "function", "(", ")", "{", "}", "return", "var ", "a", "b", "e", "t", "n", "r", "this", ".", ",", ";", "=",
      "==", "===", "!", "&&", "||", "?", ":", "[", "]", "0", "1", "null", "void 0", "typeof ", "length", "push",
      "prototype", "call", "apply", "\"use strict\"", "'x'", "+", "-", "*", "<", ">", "new ", "Object", "Array"};
  static const std::vector<std::string> kCjk = {"\xE6\xBC\xA2", "\xE5\xAD\x97", "\xE3\x81\xAE", "\xE6\x97\xA5",
                                                "\xE6\x9C\xAC", "\xE8\xAA\x9E", "\xE3\x82\xAB", "\xE5\x9B\xBD",
                                                "\xED\x95\x9C", "\xEA\xB5\xAD", "\xE4\xBA\xBA", "\xE5\xA4\xA7"};
  // A hex escape takes in every hex digit that follows it. Where the next letter is an e, the
  // literal is therefore split in two, or the letter would become part of the escape.
  static const std::vector<std::string> kWords = {
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5",
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87",
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xE0\xB8\xAA\xE0\xB8\xA7\xE0\xB8\xB1\xE0\xB8\xAA\xE0\xB8\x94\xE0\xB8\xB5",
      "\xEC\x95\x88\xEB\x85\x95", "caf\xC3\xA9", "stra\xC3\x9F" "e", "z\xC3\xBC" "rich"};
  static const std::vector<std::string> kEmoji = {"\xF0\x9F\x98\x80", "\xF0\x9F\x8E\x89", "\xF0\x9F\x9A\x80",
                                                  "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"};
  if (name == "one letter") return std::string(bytes, 'x');
  // The space counts toward the size, so `bytes` must be at least 1.
  if (name == "letter after a space") return " " + std::string(bytes - 1, 'x');
  if (name == "digits") return repeat_until(bytes, [](Random& r) { return std::string(1, static_cast<char>('0' + r.below(10))); });
  if (name == "white space") return std::string(bytes, ' ');
  if (name == "punctuation") return std::string(bytes, '=');
  if (name == "base64") return repeat_until(bytes, [](Random& r) { return std::string(1, kBase64[r.below(64)]); });
  if (name == "minified code") return repeat_until(bytes, [](Random& r) { return kMinified[r.below(kMinified.size())]; });
  if (name == "CJK line") return repeat_until(bytes, [](Random& r) { return kCjk[r.below(kCjk.size())]; });
  if (name == "scripts line") return repeat_until(bytes, [](Random& r) { return kWords[r.below(kWords.size())] + " "; });
  // Any name not matched above ends here, so a misspelled name gives emoji and no error.
  return repeat_until(bytes, [](Random& r) { return kEmoji[r.below(kEmoji.size())]; });
}

// These names must match the comparisons in shape() exactly; they also become part of the
// benchmark names.
const std::vector<std::string> kShapes = {"one letter",    "letter after a space", "digits",       "white space",
                                          "punctuation",   "base64",               "minified code", "CJK line",
                                          "scripts line",  "emoji"};

const std::string& shape_text(const std::string& name, std::size_t bytes) {
  // References to map entries stay valid when others are added, so a returned text can be held
  // while more are made. When all shapes run, the map grows to about 170 MiB and stays until exit.
  static std::map<std::pair<std::string, std::size_t>, std::string> made;
  // Adds an empty string when the key is new. `fresh` tells the two cases apart, so an existing
  // text is not generated again.
  auto [at, fresh] = made.try_emplace({name, bytes});
  if (fresh) at->second = shape(name, bytes);
  return at->second;
}

void count_shape(benchmark::State& state, const std::string& name, std::size_t bytes, std::uint64_t limit) {
  // Any generation happens here, before the loop, and is not timed.
  const std::string& text = shape_text(name, bytes);
  std::uint64_t tokens = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tokens = wendro::tokens::count_tokens_up_to(text, limit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

// Exists only so that its initializer runs at startup and registers 40 benchmarks: ten shapes, two
// sizes, two limits. Globals in one source file are initialized in order of definition, so kShapes
// has to stay above it.
const bool kShapesRegistered = [] {
  for (const std::string& name : kShapes) {
    for (std::size_t mib : {1, 16}) {
      const std::string size = "/" + std::to_string(mib) + "MiB";
      // The shift turns MiB into bytes: 16 becomes 16,777,216. The limit is the largest 64-bit
      // value, far above any count these texts can reach, so the whole text is counted. A full
      // name reads BM_CountShape/digits/16MiB.
      benchmark::RegisterBenchmark(("BM_CountShape/" + name + size).c_str(), count_shape, name, mib << 20,
                                   ~std::uint64_t{0})
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_CountShapeUpTo/" + name + size).c_str(), count_shape, name, mib << 20,
                                   std::uint64_t{23'000})
          ->Unit(benchmark::kMicrosecond);
    }
  }
  return true;
}();

}  // namespace
