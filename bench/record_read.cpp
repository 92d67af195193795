// Reading a 1 MB session record: the record codec straight from the text,
// against parsing into nlohmann::json and converting that value.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "wendro/record/record_file.hpp"

namespace {

// Compares two ways to turn the same JSON text into a RecordFile, and times writing the record
// back. The text is made once, by adding messages and serializing the whole record after each
// until it reaches 1,000,000 bytes. The benchmarks share it through record_text, so their
// throughput figures refer to the same input.
std::string make_record() {
  using namespace wendro::record;
  RecordFile record = default_record_file();
  record.info.name = "bench";
  record.workdir = "/work/project";
  std::string body;
  for (int i = 0; i < 40; ++i) body += "Line of conversation text with \"quotes\", tabs\t and some é ü characters. ";
  std::uint64_t t = 1700000000;
  while (true) {
    Message m;
    m.role = (t % 2) ? "user" : "assistant";
    m.content = body;
    m.timestamp = t++;
    if (t % 5 == 0) {
      m.tool_calls = wendro::codec::JsonValue(nlohmann::json::parse(
          R"([{"id":"c1","name":"shell","arguments":{"command":"ls -la","timeout":30}}])"));
    }
    record.messages.push_back(std::move(m));
    std::string out;
    (void)serialize_record_file(record, out);
    if (out.size() >= 1'000'000) return out;
  }
}

const std::string& record_text() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static const std::string text = make_record();
  return text;
}

void BM_CodecRead(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    auto r = wendro::record::read_record_file(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParseAndConvert(benchmark::State& state) {
  const std::string& text = record_text();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    // Both steps are timed together: the generic JSON value is built in full and then converted,
    // while BM_CodecRead goes from the text in one call.
    auto r = wendro::codec::read_value<wendro::record::RecordFile>(j);
    if (!r) state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CodecWrite(benchmark::State& state) {
  auto record = wendro::record::read_record_file(record_text());
  for (auto _ : state) {
    std::string out;
    // A new string with little reserved space in each iteration, so growing it to about 1 MB is
    // part of the measured time.
    out.reserve(128);
    (void)wendro::record::serialize_record_file(*record, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_text().size()));
}

BENCHMARK(BM_CodecRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NlohmannParseAndConvert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CodecWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
