// Loading and saving a session record with every block filled: the session
// info with its accounting, authorization and ledger, and a full turn block.
#include <string>

#include <benchmark/benchmark.h>

#include "tests/wendro/record/full_fixture.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/record/session_info.hpp"
#include "wendro/record/turn_state.hpp"

namespace {

using namespace wendro;
using namespace wendro::record;

struct Blocks {
  SessionInfo info;
  TurnState turn;
};

}  // namespace

template <>
struct wendro::codec::Record<Blocks> {
  static constexpr std::string_view display = "Blocks";
  static constexpr auto fields = std::tuple{
      required("info", &Blocks::info),
      required("turn", &Blocks::turn),
  };
};

namespace {

Blocks full_blocks() { return Blocks{fixture::full_info(), fixture::full_turn()}; }

void BM_SaveFullBlocks(benchmark::State& state) {
  Blocks blocks = full_blocks();
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto r = codec::write_json(out, blocks);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SaveFullBlocks)->Unit(benchmark::kMicrosecond);

void BM_LoadFullBlocks(benchmark::State& state) {
  std::string text;
  (void)codec::write_json(text, full_blocks());
  for (auto _ : state) {
    auto blocks = codec::read_json<Blocks>(text);
    if (!blocks) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadFullBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
